import { useMemo } from "react";

import { messagesFor, type Locale, type MessageKey } from "../i18n/dictionaries";
import { pageLanguage } from "../i18n/pageLanguage";
import { useSettingsQuery } from "../data/queries";

export interface PageLocale {
  locale: Locale;
  messages: Record<MessageKey, string>;
}

/** The locale and dictionary by the language setting ("auto" while not loaded) and the web view's language. */
export function usePageLocale(): PageLocale {
  const language = useSettingsQuery().data?.language ?? "auto";
  const systemLanguage = typeof navigator === "undefined" ? null : navigator.language;
  const locale = pageLanguage(language, systemLanguage);
  return useMemo(() => ({ locale, messages: messagesFor(locale) }), [locale]);
}
