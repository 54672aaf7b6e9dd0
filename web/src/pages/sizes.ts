import { useCallback } from "react";
import { useIntl, type IntlShape } from "react-intl";

export const bytesPerMegabyte = 1_048_576;

/** Bytes as megabytes in the locale's unit, with at most one fraction digit. */
export function formatMegabytes(intl: IntlShape, bytes: number): string {
  return intl.formatNumber(bytes / bytesPerMegabyte, {
    style: "unit",
    unit: "megabyte",
    maximumFractionDigits: 1,
  });
}

export function useFormatMegabytes(): (bytes: number) => string {
  const intl = useIntl();
  return useCallback((bytes) => formatMegabytes(intl, bytes), [intl]);
}
