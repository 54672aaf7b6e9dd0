import { parse, TYPE, type MessageFormatElement } from "@formatjs/icu-messageformat-parser";
import { createIntl } from "react-intl";
import { describe, expect, it } from "vitest";

import { errorCodes } from "../api/errors";
import { patchStatusKinds, snapshotPartNames } from "../api/schemas";
import { pageNames } from "../chrome/navigation";
import { dictionaries, flattenDictionary, messagesFor, type Locale } from "./dictionaries";

const ru = flattenDictionary(dictionaries.ru);
const en = flattenDictionary(dictionaries.en);

function argumentsOf(elements: MessageFormatElement[], into = new Set<string>()): Set<string> {
  for (const element of elements) {
    if (element.type === TYPE.argument || element.type === TYPE.number) into.add(element.value);
    if (element.type === TYPE.plural || element.type === TYPE.select) {
      into.add(element.value);
      for (const option of Object.values(element.options)) argumentsOf(option.value, into);
    }
  }
  return into;
}

function format(locale: Locale, key: string, values: Record<string, string | number>) {
  const intl = createIntl({ locale, messages: messagesFor(locale), onError: (e) => { throw e; } });
  return intl.formatMessage({ id: key }, values);
}

describe("dictionaries", () => {
  it("hold the same 410 keys in the same order, by namespace", () => {
    expect(Object.keys(en)).toEqual(Object.keys(ru));
    expect(Object.keys(ru)).toHaveLength(410);
    const counts: Record<string, number> = {};
    for (const key of Object.keys(ru)) {
      const namespace = key.split(".")[0];
      counts[namespace] = (counts[namespace] ?? 0) + 1;
    }
    expect(counts).toEqual({
      common: 11, nav: 8, client: 13, home: 11, patch: 39, components: 32, conflicts: 21, sets: 56,
      profiles: 32, backups: 22, settings: 39, about: 28, errors: 35, install: 52, uninstall: 11,
    });
    expect(Object.keys(counts)).toEqual([
      "common", "nav", "client", "home", "patch", "components", "conflicts", "sets", "profiles",
      "backups", "settings", "about", "errors", "install", "uninstall",
    ]);
  });

  it("parse as ICU messages with the same values in both languages", () => {
    for (const key of Object.keys(ru)) {
      const ruArgs = argumentsOf(parse(ru[key as keyof typeof ru]));
      const enArgs = argumentsOf(parse(en[key as keyof typeof en]));
      expect([key, [...enArgs].sort()]).toEqual([key, [...ruArgs].sort()]);
    }
  });

  it("have a non-empty text for every wire value they mirror", () => {
    const expected = [
      ...errorCodes.map((code) => `errors.${code}`),
      ...patchStatusKinds.flatMap((kind) => [`patch.status.${kind}`, `patch.hint.${kind}`]),
      ...pageNames.filter((page) => page !== "install").map((page) => `nav.${page}`),
      ...snapshotPartNames.map((part) => `backups.part.${part}`),
      ...pageNames.map((page) => `${page}.title`),
    ];
    for (const flat of [ru, en]) {
      for (const key of expected) expect([key, flat[key as keyof typeof flat]?.length > 0]).toEqual([key, true]);
    }
  });

  it.each<[Locale, string, number, string]>([
    ["ru", "conflicts.restoreTitle", 1, "Восстановить 1 файл из последнего снимка?"],
    ["ru", "conflicts.restoreTitle", 3, "Восстановить 3 файла из последнего снимка?"],
    ["ru", "conflicts.restoreTitle", 5, "Восстановить 5 файлов из последнего снимка?"],
    ["ru", "conflicts.restoreTitle", 21, "Восстановить 21 файл из последнего снимка?"],
    ["ru", "conflicts.restoreTitle", 12, "Восстановить 12 файлов из последнего снимка?"],
    ["en", "conflicts.restoreTitle", 1, "Restore 1 file from the latest snapshot?"],
    ["en", "conflicts.restoreTitle", 2, "Restore 2 files from the latest snapshot?"],
    ["ru", "install.confirmRemoveTitle", 1, "Удалить 1 чужой мод?"],
    ["ru", "install.confirmRemoveTitle", 2, "Удалить 2 чужих мода?"],
    ["ru", "install.confirmRemoveTitle", 5, "Удалить 5 чужих модов?"],
    ["en", "install.confirmRemoveTitle", 1, "Remove 1 other mod?"],
    ["en", "install.confirmRemoveTitle", 3, "Remove 3 other mods?"],
    ["ru", "uninstall.snapshotsGo", 1, "Снимки этого клиента удаляются вместе с ним: 1 снимок."],
    ["ru", "uninstall.snapshotsGo", 3, "Снимки этого клиента удаляются вместе с ним: 3 снимка."],
    ["ru", "uninstall.snapshotsGo", 11, "Снимки этого клиента удаляются вместе с ним: 11 снимков."],
    ["ru", "sets.components", 0, "0 компонентов"],
    ["en", "sets.components", 0, "0 components"],
    ["ru", "sets.components", 22, "22 компонента"],
    ["ru", "settings.cache.confirmTitle", 2, "Очистить 2 папки кеша (1,5 МБ)?"],
    ["ru", "sets.imported", 0, "Новых сборок нет: все они уже есть"],
    ["ru", "sets.imported", 1, "Добавлена 1 сборка"],
    ["ru", "sets.imported", 3, "Добавлены 3 сборки"],
    ["ru", "sets.imported", 5, "Добавлено 5 сборок"],
    ["en", "sets.imported", 0, "No set added: all of them are here already"],
    ["en", "sets.imported", 1, "1 set added"],
    ["en", "sets.imported", 2, "2 sets added"],
    ["ru", "home.awaitingMove", 1, "1 компонент ждёт переноса из папки клиента 1.36.0.1: перенос — в карточке «Обновления»"],
    ["ru", "home.awaitingMove", 5, "5 компонентов ждут переноса из папки клиента 1.36.0.1: перенос — в карточке «Обновления»"],
    ["en", "home.awaitingMove", 1, "1 component waits to be moved from the folder of client 1.36.0.1: Move is on the Updates card"],
  ])("%s %s with count %i", (locale, key, count, text) => {
    expect(format(locale, key, { count, size: "1,5 МБ", from: "1.36.0.1" })).toBe(text);
  });

  it("write values and quotes as they stand", () => {
    expect(format("en", "patch.hint.unsupported", { gameVersion: "1.36" })).toBe(
      "Client 1.36 is not supported: choose Lesta's Мир танков in the settings.",
    );
    expect(format("ru", "patch.hint.failed", { reason: "Закройте игру и повторите" })).toBe(
      "Закройте игру и повторите. Подробности — в журнале (О программе → Собрать логи).",
    );
    expect(format("en", "uninstall.removeConfigDescription", {})).toContain("~/.config/Durnevaro,");
  });

  it("say a component is on or off in Russian in a form that fits a title of any gender", () => {
    expect(format("ru", "components.enabledToast", { title: "Озвучка" })).toBe("Включено: Озвучка");
    expect(format("ru", "components.disabledToast", { title: "Прицел" })).toBe("Выключено: Прицел");
    expect(format("ru", "components.enabledWithLibrariesToast", { title: "Озвучка", list: "ModsList" })).toBe(
      "Включено: Озвучка, библиотеки на месте (ModsList)",
    );
  });

  it("speak of this system's facilities, not of Windows ones", () => {
    const windowsWords = /Windows|%APPDATA%|AppData|Explorer|Проводник|antivirus|антивирус|реестр|registry/i;
    for (const flat of [ru, en]) {
      for (const [key, text] of Object.entries(flat)) expect([key, windowsWords.test(text)]).toEqual([key, false]);
    }
    const texts = (key: string) => [format("ru", key, {}), format("en", key, {})];
    expect(texts("settings.autostart")).toEqual(["Запускать при входе в систему", "Start when you log in"]);
    expect(texts("settings.autostartPromptTitle")).toEqual([
      "Запускать менеджер при входе в систему?",
      "Start the manager when you log in?",
    ]);
    expect(texts("settings.cache.location.app_data")).toEqual(["Профиль Wine", "Wine profile"]);
    for (const key of ["sets.description", "uninstall.removeConfigDescription"]) {
      for (const text of texts(key)) expect(text).toContain("~/.config/Durnevaro");
    }
  });

  it("name the install wizard's four steps", () => {
    const steps = (locale: Locale) =>
      ["client", "components", "otherMods", "review"].map((step) => format(locale, `install.steps.${step}`, {}));
    expect(steps("en")).toEqual(["Client", "Components", "Other mods", "Install"]);
    expect(steps("ru")).toEqual(["Клиент", "Компоненты", "Чужие моды", "Установка"]);
  });
});
