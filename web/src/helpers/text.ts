import { useCallback } from "react";
import { useIntl } from "react-intl";

import type { Localized } from "../api/schemas";
import type { Locale, MessageKey } from "../i18n/dictionaries";

export type MessageValues = Record<string, string | number>;

/** The text of the page locale when not empty, else the Russian one when not empty, else the English one. */
export function localizedText(value: Localized, locale: Locale): string {
  const own = value[locale];
  if (typeof own === "string" && own !== "") return own;
  if (value.ru !== "") return value.ru;
  return value.en;
}

/** The page's texts by key, formatted with their values. */
export function useText(): (key: MessageKey, values?: MessageValues) => string {
  const intl = useIntl();
  return useCallback((key, values) => intl.formatMessage({ id: key }, values), [intl]);
}

/** The current page locale. */
export function usePageLocaleName(): Locale {
  return useIntl().locale === "en" ? "en" : "ru";
}

/** `localizedText` in the current page locale. */
export function useLocalizedText(): (value: Localized) => string {
  const locale = usePageLocaleName();
  return useCallback((value) => localizedText(value, locale), [locale]);
}
