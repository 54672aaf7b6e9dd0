/*
 * Takes an update from the server's answer to a new executable in place of the old one.
 * check_for_update asks the endpoint, and read_update_answer turns the body into an offer or none.
 * install_update then downloads into memory, verifies the signature and hands the bytes to
 * replace_executable, so the disk is untouched until they have passed. The new program is written
 * beside the target under a name that tells the running process, then renamed over it; the same
 * name lets a later sweep recognise files whose process is gone.
 */
#include "framework_core/updater.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "fsx/capped_read.h"
#include "fsx/pinned_folder.h"
#include "fsx/working_names.h"
#include "json/json_io.h"
#include "log/log.h"
#include "net/downloads.h"
#include "net/http_client.h"
#include "releases/minisign.h"
#include "text/decimal.h"
#include "text/utf8.h"

namespace velkaro {
namespace {

std::string origin_of(const Url& url) {
  return url.scheme() + "://" + url.host() + (url.port() ? ":" + *url.port() : "");
}

AppError json_error(std::string_view what) { return AppError::json(fmt::format("update answer: {}", what)); }

// The word goes both into the failure's text and, as the reason, into its wire form.
std::string_view step_name(UpdateStep step) {
  return step == UpdateStep::Download ? "download" : step == UpdateStep::Signature ? "signature" : "install";
}

// A process as the update file's name tells it: its id and its start time in clock ticks
// after boot, which a later process of that id shares only by chance after a reboot (and
// then its file is kept, not removed).
struct Maker {
  std::uint64_t pid = 0;
  std::uint64_t start = 0;
  bool operator==(const Maker&) const = default;
};

// The process of that id as it runs now; none when no process has it.
std::optional<Maker> running_process(std::uint64_t pid) {
  auto stat = fsx::read_file_bytes(fmt::format("/proc/{}/stat", pid), 4096);
  if (!stat) return std::nullopt;
  // The fields follow the program's name in parentheses, which may hold either; the
  // start time is the 22nd field, the 20th after the name.
  std::string_view rest(*stat);
  auto name_end = rest.rfind(')');
  if (name_end == std::string_view::npos) return std::nullopt;
  rest.remove_prefix(name_end + 1);
  std::string_view field;
  // The first round takes the 3rd field of the line, so after round 20 the 22nd is in field. A
  // line with fewer fields gives none.
  for (int i = 0; i < 20; ++i) {
    auto begin = rest.find_first_not_of(' ');
    if (begin == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(begin);
    auto end = rest.find(' ');
    field = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
  }
  auto start = parse_decimal(field);
  if (!start) return std::nullopt;
  return Maker{pid, *start};
}

// `<program>.<pid>-<start>`: the update file's name before its counter and suffix.
std::string update_file_base(const std::string& program, const Maker& maker) {
  return fmt::format("{}.{}-{}", program, maker.pid, maker.start);
}

// The process whose update of `program` an entry of this name is, when the name has that
// form (fsx::working_name of update_file_base and kUpdateSuffix).
std::optional<Maker> update_file_maker(std::string_view name, const std::string& program) {
  if (!name.starts_with(program + ".") || !name.ends_with(fsx::kUpdateSuffix)) return std::nullopt;
  name.remove_prefix(program.size() + 1);
  name.remove_suffix(fsx::kUpdateSuffix.size());
  std::vector<std::string_view> parts;
  // What is left of the name is split at each dash: "812-5530" gives two parts, "812-5530-2"
  // three, the last being the counter.
  for (std::size_t at = 0;;) {
    std::size_t dash = name.find('-', at);
    parts.push_back(name.substr(at, dash == std::string_view::npos ? std::string_view::npos : dash - at));
    if (dash == std::string_view::npos) break;
    at = dash + 1;
  }
  if (parts.size() != 2 && parts.size() != 3) return std::nullopt;
  auto pid = parse_decimal(parts[0]);
  auto start = parse_decimal(parts[1]);
  // A process id or counter of 0 is refused, as is a part that is not a number, so a file with a
  // merely similar name is not taken for an update.
  if (!pid || *pid == 0 || !start || (parts.size() == 3 && parse_decimal(parts[2]).value_or(0) == 0)) {
    return std::nullopt;
  }
  return Maker{*pid, *start};
}

}  // namespace

// Removes update files beside the program whose maker no longer runs. Entries are examined and
// removed relative to the open folder, so both steps act in the same folder even if its path is
// renamed meanwhile.
Status sweep_update_leftovers(const std::filesystem::path& program) {
  const std::string name = program.filename().native();
  auto folder = fsx::FolderHandle::open(program.parent_path().empty() ? "." : program.parent_path());
  if (!folder) return std::unexpected(folder.error());
  auto names = folder->entry_names();
  if (!names) return std::unexpected(names.error());
  Status swept;
  for (const std::string& entry : *names) {
    auto maker = update_file_maker(entry, name);
    // Id and start time must both match for a file to stay: one marked 812-5530 is swept when
    // process 812 is gone or when the present 812 started at 9000.
    if (!maker || running_process(maker->pid) == maker) continue;
    // Only a file the manager could have written: never a link, a folder or another's file.
    struct stat st {};
    if (::fstatat(folder->fd(), entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) continue;
    // An entry that has already vanished counts as removed. The first other error becomes the
    // result, and the loop still goes on to the remaining entries.
    if (::unlinkat(folder->fd(), entry.c_str(), 0) != 0 && errno != ENOENT && swept) {
      swept = std::unexpected(io_error_at(errno, folder->path() / entry));
    }
  }
  return swept;
}

// The base URL goes in unescaped and is followed by a slash, so it should not end in one; the
// three values are escaped for the query.
std::string updater_endpoint(const UpdaterConfig& config) {
  return fmt::format("{}/modpack/manager/update?target={}&arch={}&current={}", config.base_url,
                     form_urlencode(config.target), form_urlencode(config.arch),
                     form_urlencode(config.current_version));
}

Result<std::optional<UpdateOffer>> read_update_answer(std::string_view body, const UpdaterConfig& config) {
  auto value = parse_json_strict(body);
  if (!value) return std::unexpected(value.error());
  // A JSON null is the server's way to say there is no update, as is status 204 in
  // check_for_update.
  if (value->is_null()) return std::optional<UpdateOffer>{};
  if (!value->is_object()) return std::unexpected(json_error("not an object"));
  UpdateOffer offer;
  // Each key is paired with the field it fills; these three must be present and be text, while the
  // two below may be missing or null.
  for (auto [key, field] : {std::pair{"version", &offer.version}, {"url", &offer.url}, {"signature", &offer.signature}}) {
    auto it = value->find(key);
    if (it == value->end() || !it->is_string()) return std::unexpected(json_error(fmt::format("no text \"{}\"", key)));
    *field = it->get<std::string>();
  }
  for (auto [key, field] : {std::pair{"date", &offer.date}, {"notes", &offer.notes}}) {
    auto it = value->find(key);
    if (it == value->end() || it->is_null()) continue;
    if (!it->is_string()) return std::unexpected(json_error(fmt::format("\"{}\" is not text", key)));
    *field = it->get<std::string>();
  }
  auto offered = parse_semver(offer.version);
  if (!offered) return std::unexpected(json_error("the version is not a semantic version"));
  auto current = parse_semver(config.current_version);
  // The same or an older version counts as no update. When the current version cannot be parsed
  // there is nothing to compare with, and the offer stands.
  if (current && compare_semver(*offered, *current) <= 0) return std::optional<UpdateOffer>{};
  return std::optional<UpdateOffer>(std::move(offer));
}

Result<std::optional<UpdateOffer>> check_for_update(const HttpClient& http, const UpdaterConfig& config) {
  HttpRequest request;
  request.url = updater_endpoint(config);
  request.headers.push_back("Accept: application/json");
  auto response = get_bounded(http, std::move(request), kMaxUpdateAnswerBytes);
  if (!response) return std::unexpected(response.error());
  // A 204 has no body, so it is settled here, before the JSON parser would refuse the empty text.
  if (response->status == 204) return std::optional<UpdateOffer>{};
  if (response->status != 200) return std::unexpected(http_status_error(*response));
  return read_update_answer(response->body, config);
}

// Checks the bytes against the configured key and ties them to this offer. Both the key and the
// signature are base64 around a minisign file, and each failure gets the code SignatureInvalid, by
// which install_update tells this step from the download.
Status verify_update(std::string_view bytes, const UpdaterConfig& config, const UpdateOffer& offer) {
  auto invalid = [](std::string_view why) {
    return std::unexpected(new_coded_error(ErrorCode::SignatureInvalid, fmt::format("update signature: {}", why)));
  };
  auto key_file = decode_base64(config.public_key);
  if (!key_file) return invalid(key_file.error());
  auto key = parse_minisign_public_key(*key_file);
  if (!key) return invalid(key.error());
  auto signature_file = decode_base64(offer.signature);
  if (!signature_file) return invalid(signature_file.error());
  auto signature = parse_minisign_signature(*signature_file);
  if (!signature) return invalid(signature.error());
  if (auto ok = verify_minisign(*key, *signature, bytes); !ok) return invalid(ok.error());
  // For version 1.4.0, target "linux" and arch "x86_64" the comment must read "velkaro-manager
  // 1.4.0 linux x86_64". Bytes rightly signed for another version or machine are thus refused
  // under this offer.
  std::string expected = fmt::format("velkaro-manager {} {} {}", offer.version, config.target, config.arch);
  if (signature->trusted_comment != expected) return invalid("the signed version does not match the offer");
  // The version is compared again here, so the result does not depend on the offer having come
  // through read_update_answer.
  auto offered = parse_semver(offer.version);
  auto current = parse_semver(config.current_version);
  if (!offered || (current && compare_semver(*offered, *current) <= 0)) return invalid("not a newer version");
  return {};
}

// Fetches the program into memory, within max_bytes, and returns it only after verify_update has
// accepted it.
Result<std::string> download_update(const HttpClient& http, const UpdaterConfig& config, const UpdateOffer& offer) {
  auto url = Url::parse(offer.url);
  if (!url) return std::unexpected(url.error());
  auto endpoint = Url::parse(config.base_url);
  // An https address may name any host; another scheme passes only when scheme, host and port
  // equal those of the base URL. A base URL that does not parse matches nothing.
  bool same_origin = endpoint && origin_of(*endpoint) == origin_of(*url);
  if (url->scheme() != "https" && !same_origin) {
    return std::unexpected(new_coded_error(ErrorCode::UntrustedHost, fmt::format("update download {} is not https", offer.url)));
  }
  std::string bytes;
  bool too_large = false;
  HttpRequest request;
  request.url = url->href();
  request.on_length = [&](const HttpResponse& head, std::optional<std::uint64_t> length) {
    // The announced length matters only for a 200; other answers are reported by their status
    // below.
    if (head.status != 200) return true;
    if (length && *length > config.max_bytes) too_large = true;
    return !too_large;
  };
  request.on_chunk = [&](std::string_view chunk) {
    // The length may be absent or wrong, so the bytes are counted as they come. With a limit of
    // 100 and 90 held, a chunk of 11 is refused whole.
    if (bytes.size() + chunk.size() > config.max_bytes) {
      too_large = true;
      return false;
    }
    bytes.append(chunk);
    return true;
  };
  auto response = http.get(request);
  // The flag is read before the response, so the size is the reported cause whatever http.get
  // returns for a transfer the callbacks stopped.
  if (too_large) return std::unexpected(AppError::http(fmt::format("update download {} is too large", offer.url)));
  if (!response) return std::unexpected(response.error());
  if (response->status != 200) return std::unexpected(http_status_error(*response));
  if (auto ok = verify_update(bytes, config, offer); !ok) return std::unexpected(ok.error());
  return bytes;
}

// Writes the program to a new file in the target's own folder and renames it over the target.
// Being in one folder keeps both names on one file system, which a rename needs.
Status replace_executable(const std::filesystem::path& target, std::string_view bytes) {
  // What killed updates left is no reason to fail this one.
  if (auto swept = sweep_update_leftovers(target); !swept) {
    log_warn(log_target::kLib, fmt::format("update leftovers: {}", swept.error().text()));
  }
  const std::filesystem::path parent = target.parent_path().empty() ? "." : target.parent_path();
  auto folder = fsx::FolderHandle::open(parent);
  if (!folder) return std::unexpected(folder.error());
  // The name carries this process's id and start time, so a sweep by another process sees its
  // maker running and leaves the file alone.
  auto self = running_process(static_cast<std::uint64_t>(::getpid()));
  if (!self) return std::unexpected(io_error_at(ESRCH, "/proc/self/stat"));
  const int dir = folder->fd();
  int fd = -1;
  auto none = [](const std::string&) -> Status { return {}; };
  auto made = fsx::make_working_entry(
      dir, folder->path(), update_file_base(target.filename().native(), *self), fsx::kUpdateSuffix, none,
      [&](const std::string& name) -> Status {
        // O_EXCL makes the open fail on a name that exists, so the file is new and belongs to this
        // call. The descriptor leaves through the captured fd and stays open until the bytes are
        // written.
        fd = ::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0755);
        if (fd < 0) return std::unexpected(io_error_at(errno, folder->path() / name));
        return {};
      },
      none);
  if (!made) return std::unexpected(made.error());
  const std::string temp = *made;
  const std::filesystem::path temp_path = folder->path() / temp;
  // Only the file made here goes on failure.
  auto fail = [&](int err, const std::filesystem::path& at) -> Status {
    ::unlinkat(dir, temp.c_str(), 0);
    return std::unexpected(io_error_at(err, at));
  };
  std::size_t written = 0;
  while (written < bytes.size()) {
    // A write may take only part: if 60 of 100 bytes go out, the next round starts at byte 60. An
    // interrupted call is simply repeated.
    ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, because close may change errno.
      int err = errno;
      ::close(fd);
      return fail(err, temp_path);
    }
    written += static_cast<std::size_t>(n);
  }
  // The mode asked of open is narrowed by the umask; the new program must be runnable.
  int err = ::fchmod(fd, 0755) == 0 ? 0 : errno;
  // Closing can report a write error that came late, so it is checked before the rename; an
  // earlier error from fchmod is kept over it.
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err != 0) return fail(err, temp_path);
  // The rename swaps the file in one step: the target's name leads to the old program or the
  // complete new one, and a process running the old one keeps it. On failure errno is read before
  // fail unlinks the temporary file.
  if (::renameat(dir, temp.c_str(), dir, target.filename().c_str()) != 0) return fail(errno, target);
  return {};
}

std::string UpdateFailure::text() const { return fmt::format("{}: {}", step_name(step), error.text()); }

// The step goes out as the reason, and the message is replaced by the text that names the step
// too.
nlohmann::ordered_json UpdateFailure::wire() const {
  auto out = serialize_app_error(AppError(error).with_reason(std::string(step_name(step))));
  // Error texts can contain path bytes that are not UTF-8, which JSON text cannot carry.
  out["message"] = utf8_lossy(text());
  return out;
}

// Runs the steps in order and stops at the first failure, labelled with its step; the target is
// touched only by the last one.
std::expected<void, UpdateFailure> install_update(const HttpClient& http, const UpdaterConfig& config,
                                                  const UpdateOffer& offer, const std::filesystem::path& target) {
  auto bytes = download_update(http, config, offer);
  if (!bytes) {
    // The download verifies what it got: a refused signature or version is its own step.
    bool refused = error_code(bytes.error()) == ErrorCode::SignatureInvalid;
    return std::unexpected(UpdateFailure{refused ? UpdateStep::Signature : UpdateStep::Download, bytes.error()});
  }
  if (auto replaced = replace_executable(target, *bytes); !replaced) {
    return std::unexpected(UpdateFailure{UpdateStep::Install, replaced.error()});
  }
  return {};
}

}  // namespace velkaro
