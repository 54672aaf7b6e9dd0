import { describe, expect, it } from "vitest";

import type { Language } from "../api/schemas";
import { pageLanguage } from "./pageLanguage";

describe("pageLanguage", () => {
  it.each<[Language, string | null | undefined, "ru" | "en"]>([
    ["auto", "ru-RU", "ru"],
    ["auto", "RU", "ru"],
    ["auto", "en-US", "en"],
    ["auto", "uk-UA", "en"],
    ["auto", "de", "en"],
    ["auto", "", "ru"],
    ["auto", null, "ru"],
    ["en", "ru-RU", "en"],
    ["ru", "en-US", "ru"],
  ])("language %s with system language %j gives %s", (language, system, locale) => {
    expect(pageLanguage(language, system)).toBe(locale);
  });
});
