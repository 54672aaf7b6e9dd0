import { createIntl } from "react-intl";
import { describe, expect, it } from "vitest";

import { pageTimeZone } from "./constants";
import { formatDateTime, fromUnixSeconds, parseLocalDateTime, parseOffsetDateTime } from "./dates";
import { previewSource } from "./previews";
import { localizedText } from "./text";

describe("localizedText", () => {
  it.each<[string, { ru: string; en: string }, "ru" | "en", string]>([
    ["the page locale's text", { ru: "Прицел", en: "Crosshair" }, "en", "Crosshair"],
    ["ru when en is empty on an English page", { ru: "Прицел", en: "" }, "en", "Прицел"],
    ["en when the locale's text and ru are empty", { ru: "", en: "Crosshair" }, "ru", "Crosshair"],
    ["an empty text when both are empty", { ru: "", en: "" }, "ru", ""],
  ])("gives %s", (_name, value, locale, text) => {
    expect(localizedText(value, locale)).toBe(text);
  });
});

describe("dates", () => {
  // The tests run in a zone one hour ahead of UTC, two hours behind Moscow.
  const intl = (locale: "ru" | "en") => createIntl({ locale, timeZone: pageTimeZone, messages: {} });

  it("shows a local time of the machine in Moscow time", () => {
    const date = parseLocalDateTime("2025-01-15 12:00:00");
    expect(date?.toISOString()).toBe("2025-01-15T11:00:00.000Z");
    expect(formatDateTime(intl("ru"), date!)).toMatch(/15 янв\.? 2025.*14:00/);
    expect(formatDateTime(intl("en"), date!)).toMatch(/Jan 15, 2025.*2:00\s?PM/);
  });

  it.each([
    null,
    "",
    "2025-01-15",
    "2025-01-15T12:00:00",
    "2025-1-5 12:00:00",
    "2025-02-30 12:00:00",
    "2025-01-15 25:00:00",
    "20250115-120000",
  ])("reads no date from %j", (text) => {
    expect(parseLocalDateTime(text)).toBeNull();
  });

  it("reads Unix seconds, fractions included, and no date from null", () => {
    expect(fromUnixSeconds(1736935200.5)?.toISOString()).toBe("2025-01-15T10:00:00.500Z");
    expect(fromUnixSeconds(0)?.getTime()).toBe(0);
    expect(fromUnixSeconds(null)).toBeNull();
    // Past the last date a Date holds (8.64e12 s): no date rather than "Invalid Date".
    expect(fromUnixSeconds(8.64e12)?.toISOString()).toBe("+275760-09-13T00:00:00.000Z");
    expect(fromUnixSeconds(1e20)).toBeNull();
  });

  it("reads the offset of an RFC 3339 time", () => {
    expect(parseOffsetDateTime("2025-01-15T12:00:00+03:00")?.toISOString()).toBe("2025-01-15T09:00:00.000Z");
    expect(parseOffsetDateTime("yesterday")).toBeNull();
    expect(parseOffsetDateTime(null)).toBeNull();
  });
});

describe("previewSource", () => {
  it.each<[string | null, string | null, "/" | "\\", string | null]>([
    ["C:\\data\\previews\\", "img/a.png", "\\", "C:\\data\\previews\\img\\a.png"],
    ["C:\\data\\previews", "img/sub/a.png", "\\", "C:\\data\\previews\\img\\sub\\a.png"],
    ["/home/u/.local/share/Durnevaro/manager/previews//", "img/a.png", "/", "/home/u/.local/share/Durnevaro/manager/previews/img/a.png"],
    ["/previews", "../x.png", "/", null],
    ["/previews", "a..b.png", "/", null],
    ["/previews", "img/..", "\\", null],
    [null, "img/a.png", "/", null],
    ["", "img/a.png", "/", null],
    ["/previews", null, "/", null],
    ["/previews", "", "/", null],
  ])("joins %j and %j with %j", (folder, file, separator, expected) => {
    expect(previewSource(folder, file, separator)).toBe(expected);
  });
});
