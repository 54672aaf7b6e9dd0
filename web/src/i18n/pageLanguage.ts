import type { Language } from "../api/schemas";
import type { Locale } from "./dictionaries";

/**
 * The page locale: "ru" and "en" as set; for "auto" English when the web view
 * reports a non-empty language that does not start with "ru", else Russian.
 */
export function pageLanguage(language: Language, systemLanguage: string | null | undefined): Locale {
  if (language === "ru" || language === "en") return language;
  if (systemLanguage && !systemLanguage.toLowerCase().startsWith("ru")) return "en";
  return "ru";
}
