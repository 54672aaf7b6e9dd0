/*
 * Turns the result of an update check into one event for the page and, where the settings allow,
 * desktop notifications. check_and_publish runs the check and passes its outcome to
 * publish_patch_report, which emits the current report first and then words each report due for a
 * notification. The wording depends on nothing but the status and the language, so it can be
 * tested without an application. A failed emit or notification ends in the log and stops neither
 * the remaining notifications nor the check's return value.
 */
#include "updates/patch_publish.h"

#include <fmt/format.h>

#include "log/log.h"
#include "state/manager.h"

namespace velkaro {

namespace {

// Russian is the one language singled out; any other value of TextLanguage gets the English texts.
bool ru(TextLanguage language) { return language == TextLanguage::Russian; }

}  // namespace

std::string_view notification_title(TextLanguage language) { return ru(language) ? "Дурневаро" : "Durnevaro"; }

// Several codes share one text, and a code without a case gets the general one that points to the
// log. The texts start in lower case because notification_body puts them after a colon. The views
// refer to string literals, so they stay valid after the call.
std::string_view error_text(ErrorCode code, TextLanguage language) {
  bool r = ru(language);
  switch (code) {
    case ErrorCode::Http:
    case ErrorCode::ReleaseUnavailable:
      return r ? "нет связи с сервером." : "the server is unreachable.";
    case ErrorCode::ClientRunning:
    case ErrorCode::FileLocked:
      return r ? "файлы модпака заняты игрой или антивирусом." : "the modpack files are in use by the game or an antivirus.";
    case ErrorCode::ChecksumMismatch:
    case ErrorCode::SignatureInvalid:
    case ErrorCode::UntrustedHost:
      return r ? "загрузка не прошла проверку подлинности." : "the download failed its authenticity check.";
    case ErrorCode::DiskFull:
    case ErrorCode::NotEnoughSpace:
      return r ? "на диске не хватает места." : "the disk is full.";
    case ErrorCode::RollbackFailed:
      return r ? "откат не удался, восстановите снимок на вкладке «Бэкапы»."
               : "the rollback failed, restore a snapshot on the Backups page.";
    default:
      return r ? "ошибка файловой системы, подробности в журнале." : "a file system error, see the log.";
  }
}

std::optional<std::string> notification_body(const PatchStatus& s, TextLanguage language) {
  bool r = ru(language);
  switch (s.kind) {
    case PatchKind::UpdateAvailable:
      return r ? fmt::format("Доступна новая версия модпака {}.", s.latest) : fmt::format("Modpack {} is available.", s.latest);
    case PatchKind::Migrated:
      return r ? fmt::format("Модпак перенесён под клиент {}.", s.to) : fmt::format("The modpack moved to client {}.", s.to);
    case PatchKind::Updated:
      return r ? fmt::format("Модпак обновлён до {} под клиент {}.", s.to, s.game_version)
               : fmt::format("The modpack is updated to {} for client {}.", s.to, s.game_version);
    case PatchKind::MigrationReady:
      return r ? fmt::format("Модпак можно перенести под клиент {}.", s.game_version)
               : fmt::format("The modpack can be moved to client {}.", s.game_version);
    case PatchKind::UpdateReady:
      // The two sentences name the client and the pack in opposite order, so the arguments change
      // places with the language.
      return r ? fmt::format("Для клиента {} готов модпак {}.", s.game_version, s.latest)
               : fmt::format("Modpack {} is ready for client {}.", s.latest, s.game_version);
    case PatchKind::Deferred:
      return r ? fmt::format("Закройте игру — модпак обновится под {} сразу после выхода.", s.game_version)
               : fmt::format("Close the game: the modpack updates for {} right after it exits.", s.game_version);
    case PatchKind::Waiting:
      return r ? fmt::format("Ждём обновления модпака под {}.", s.game_version)
               : fmt::format("Waiting for a modpack update for {}.", s.game_version);
    case PatchKind::Failed:
      return r ? fmt::format("Не удалось обновить модпак: {}", error_text(s.code, language))
               : fmt::format("The modpack update failed: {}", error_text(s.code, language));
    // publish_patch_report reads the empty result as "show nothing", so a new kind stays silent
    // until it gets a case here.
    default:
      return std::nullopt;
  }
}

void publish_patch_report(AppHandle& app, const Manager& manager, const CheckOutcome& outcome) {
  if (auto sent = app.emit(kPatchReportEvent, patch_report_to_json(outcome.current)); !sent) {
    log_warn(log_target::kBackground, fmt::format("emit {}: {}", kPatchReportEvent, sent.error().text()));
  }
  // Tested after the emit, so a user who turned notifications off still sees the page follow each
  // check.
  if (!current_settings(manager).notifications) return;
  // The pointers lead into outcome, which outlives the loop. The current report comes first when
  // it changed, then the others in their order.
  std::vector<const PatchReport*> reports;
  if (outcome.changed) reports.push_back(&outcome.current);
  for (const auto& other : outcome.others) reports.push_back(&other);
  for (const PatchReport* report : reports) {
    TextLanguage language = effective_language(manager);
    auto body = notification_body(report->status, language);
    if (!body) continue;
    if (auto shown = app.notify(std::string(notification_title(language)), *body); !shown) {
      log_warn(log_target::kBackground, fmt::format("notification: {}", shown.error().text()));
    }
  }
}

CheckOutcome check_and_publish(Manager& manager) {
  CheckOutcome outcome = run_update_check(manager);
  // Without an application nothing is sent, but the check has already stored its results in the
  // manager.
  if (manager.app != nullptr) publish_patch_report(*manager.app, manager, outcome);
  return outcome;
}

}  // namespace velkaro
