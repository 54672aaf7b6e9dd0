import { isValid, parse } from "date-fns";
import { useCallback } from "react";
import { useIntl, type IntlShape } from "react-intl";

import { localDatePattern, pageTimeZone } from "./constants";

const localDateShape = /^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}$/;

/** A native local time "yyyy-MM-dd HH:mm:ss" read in the machine's zone; null when it is not one. */
export function parseLocalDateTime(text: string | null | undefined): Date | null {
  if (!text || !localDateShape.test(text)) return null;
  const date = parse(text, localDatePattern, new Date(0));
  return isValid(date) ? date : null;
}

/**
 * The date that many Unix seconds after 1970; null for null and for a time no date can
 * hold (profiles.json is written by others too), which would be shown as "Invalid Date".
 */
export function fromUnixSeconds(seconds: number | null | undefined): Date | null {
  if (seconds === null || seconds === undefined || !Number.isFinite(seconds)) return null;
  const date = new Date(seconds * 1000);
  return Number.isNaN(date.getTime()) ? null : date;
}

/** An RFC 3339 date-time with offset (the patch report's checkedAt); null when it does not parse. */
export function parseOffsetDateTime(text: string | null | undefined): Date | null {
  if (!text) return null;
  const date = new Date(text);
  return Number.isNaN(date.getTime()) ? null : date;
}

/** The locale's medium date followed by its short time, in Moscow time. */
export function formatDateTime(intl: IntlShape, date: Date): string {
  return intl.formatDate(date, { dateStyle: "medium", timeStyle: "short", timeZone: pageTimeZone });
}

export function useFormatDateTime(): (date: Date) => string {
  const intl = useIntl();
  return useCallback((date) => formatDateTime(intl, date), [intl]);
}
