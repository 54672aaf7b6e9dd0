import { createIntl } from "react-intl";
import { describe, expect, it } from "vitest";

import { messagesFor, type Locale, type MessageKey } from "../../i18n/dictionaries";
import { formatDateTime } from "../../helpers/dates";
import type { MessageValues } from "../../helpers/text";
import {
  copyName,
  currentSet,
  importFormSchema,
  importNames,
  importOutcome,
  importToast,
  nameFormSchema,
  saveHint,
  setDetails,
  setFileName,
} from "./setRules";

function textsOf(locale: Locale) {
  const intl = createIntl({ locale, messages: messagesFor(locale), timeZone: "Europe/Moscow" });
  const t = (key: MessageKey, values?: MessageValues) => intl.formatMessage({ id: key }, values);
  return { t, formatDate: (date: Date) => formatDateTime(intl, date) };
}

describe("setFileName", () => {
  it.each([
    ["Турнир: 1.", "dvset", "Турнир_ 1.dvset"],
    [" . . ", "dvset", "set.dvset"],
    ["...", "json", "set.json"],
    ["", "dvset", "set.dvset"],
    ["tab\there", "dvset", "tab_here.dvset"],
    ["line\nbreak\r", "dvset", "line_break_.dvset"],
    ['a\\b/c:d*e?f"g<h>i|j', "dvset", "a_b_c_d_e_f_g_h_i_j.dvset"],
    ["\u0085C1 control\u007f", "dvset", "_C1 control_.dvset"],
    ["\u00a0 Main \u3000", "dvset", "Main.dvset"],
    ["Main. . x", "dvset", "Main. . x.dvset"],
    ["Я".repeat(3), "json", "ЯЯЯ.json"],
  ])("%j with %s gives %j", (name, extension, expected) => {
    expect(setFileName(name, extension)).toBe(expected);
  });
});

describe("row texts", () => {
  // 2025-01-15 09:00 UTC is 12:00 in Moscow, whatever the zone of the machine.
  const set = { id: "a", name: "Main", components: ["x", "y"], created: 0, updated: 1736931600.5 };

  it.each([
    ["ru", 0, "0 компонентов · изменена 15 янв. 2025 г., 12:00"],
    ["ru", 1, "1 компонент · изменена 15 янв. 2025 г., 12:00"],
    ["ru", 2, "2 компонента · изменена 15 янв. 2025 г., 12:00"],
    ["ru", 5, "5 компонентов · изменена 15 янв. 2025 г., 12:00"],
    ["ru", 21, "21 компонент · изменена 15 янв. 2025 г., 12:00"],
    ["en", 0, "0 components · changed Jan 15, 2025, 12:00 PM"],
    ["en", 1, "1 component · changed Jan 15, 2025, 12:00 PM"],
  ] as const)("%s with %i components", (locale, count, expected) => {
    const { t, formatDate } = textsOf(locale);
    const components = Array.from({ length: count }, (_, i) => `c${i}`);
    expect(setDetails(t, formatDate, { ...set, components }).replace(/\u202f/g, " ")).toBe(expected);
  });

  it("the copy's name is cut at 40 characters", () => {
    const { t } = textsOf("en");
    expect(copyName(t, "Main")).toBe("Main (copy)");
    const long = "x".repeat(38);
    expect(copyName(t, long)).toBe(`${long} (`);
    expect([...copyName(t, "Я".repeat(38))].length).toBe(40);
  });
});

describe("form rules", () => {
  it("names are trimmed and 1 to 40 characters", () => {
    expect(nameFormSchema.safeParse({ name: "  Main  " }).data).toEqual({ name: "Main" });
    expect(nameFormSchema.safeParse({ name: "Я".repeat(40) }).success).toBe(true);
    for (const name of ["", "   ", "x".repeat(41), "Я".repeat(41)]) {
      const result = nameFormSchema.safeParse({ name });
      expect(result.success).toBe(false);
      expect(result.error?.issues[0]?.message).toBe("sets.validation.name");
    }
  });

  it("codes are trimmed, start with DS1. and have at most 16,384 characters", () => {
    const code = `DS1.${"A".repeat(16_380)}`;
    expect(importFormSchema.parse({ code: ` ${code}\n`, name: "" })).toEqual({ code, name: null });
    expect(importFormSchema.parse({ code: "DS1.x", name: "  Mine " })).toEqual({ code: "DS1.x", name: "Mine" });
    for (const bad of ["ds1.abc", "DS1", `${code}A`, "", " DV1.x"]) {
      const result = importFormSchema.safeParse({ code: bad, name: "" });
      expect(result.success, bad).toBe(false);
      expect(result.error?.issues[0]?.message).toBe("sets.validation.code");
    }
    expect(importFormSchema.safeParse({ code: "DS1.x", name: "x".repeat(41) }).error?.issues[0]?.message).toBe(
      "sets.validation.name",
    );
  });

  it("the current set is the enabled components in installation order", () => {
    const component = (id: string, state: "enabled" | "disabled") => ({ id, state, file: null, version: null });
    const installation = {
      installed: true,
      clientPath: "/c",
      gameVersion: "1",
      manifestGameVersion: null,
      modsDir: "/c/mods",
      modpackVersion: null,
      installedAt: null,
      needsMigration: false,
      components: [component("b", "enabled"), component("a", "disabled"), component("c", "enabled")],
    };
    expect(currentSet(installation)).toEqual(["b", "c"]);
    expect(currentSet(undefined)).toEqual([]);
    // Waiting to be moved, a missing component is on; a parked one stays off.
    const waiting = {
      ...installation,
      manifestGameVersion: "0",
      needsMigration: true,
      components: [component("b", "disabled"), { id: "a", state: "missing" as const, file: null, version: null }],
    };
    expect(currentSet(waiting)).toEqual(["a"]);
    expect(currentSet({ ...waiting, needsMigration: false })).toEqual([]);
  });

  it("a client without the mod pack is told so, not that the set gets no components", () => {
    const { t } = textsOf("ru");
    const installation = {
      installed: false,
      clientPath: "/c",
      gameVersion: "1",
      manifestGameVersion: null,
      modsDir: "/c/mods",
      modpackVersion: null,
      installedAt: null,
      needsMigration: false,
      components: [],
    };
    expect(saveHint(t, installation)).toBe("В выбранном клиенте модпак не установлен: сохранять пока нечего");
    const enabled = { id: "a", state: "enabled" as const, file: null, version: null };
    expect(saveHint(t, { ...installation, installed: true, components: [enabled] })).toBe("В сборку попадут 1 компонент");
    // While it loads the count stands.
    expect(saveHint(t, undefined)).toBe("В сборку попадут 0 компонентов");
  });
});

describe("importToast", () => {
  const set = (id: string, updated = 1) => ({ id, name: id.toUpperCase(), components: [], created: 1, updated });
  const list = (...sets: ReturnType<typeof set>[]) => ({ max: 12, sets });
  const { t } = textsOf("en");
  it.each([
    ["a new set from a code", list(set("a")), list(set("a"), set("b")), null, ["success", "1 set added"], []],
    [
      "a code of a set that is here",
      list(set("a")),
      list(set("a")),
      null,
      ["success", "This set is already in the library"],
      [],
    ],
    [
      "a library of sets all here, one newer",
      list(set("a"), set("b")),
      list(set("a"), set("b", 2)),
      [set("a"), set("b", 2)],
      ["success", "No set added: all of them are here already"],
      [],
    ],
    [
      "a merge into a full library that took two and dropped two",
      list(set("a"), set("b"), set("c")),
      list(set("c"), set("x"), set("y")),
      [set("x"), set("y")],
      ["success", "2 sets added", "2 sets removed."],
      ["Added: «X», «Y».", "Removed: «A», «B»."],
    ],
    [
      "a library whose sets did not fit",
      list(set("a")),
      list(set("a")),
      [set("x"), set("a")],
      ["warning", "No set added", "1 set not added."],
      ["Not added: «X» — deleted here before, or older than the 12 sets the library keeps."],
    ],
  ])("tells %s", (_case, before, after, incoming, expected, names) => {
    const outcome = importOutcome(before, after, incoming);
    const shown = importToast(t, outcome, incoming === null);
    expect([shown.tone, shown.title, shown.description].filter((x) => x !== undefined)).toEqual(expected);
    if (incoming !== null) expect(importNames(t, outcome, 12)).toEqual(names);
  });
});
