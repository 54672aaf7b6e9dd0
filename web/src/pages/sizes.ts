import { useCallback } from "react";
import { useIntl, type IntlShape } from "react-intl";

export const bytesPerKilobyte = 1024;
export const bytesPerMegabyte = 1_048_576;

/**
 * Bytes in the locale's unit with at most one fraction digit: kilobytes below a
 * megabyte (a few bytes count as 0.1 KB, not as nothing), megabytes from there on.
 */
export function formatSize(intl: IntlShape, bytes: number): string {
  const unit = (value: number, name: "kilobyte" | "megabyte") =>
    intl.formatNumber(value, { style: "unit", unit: name, maximumFractionDigits: 1 });
  const kilobytes = bytes / bytesPerKilobyte;
  // Rounded as it is written: 1023.96 KB would read as 1024 KB.
  if (Math.round(kilobytes * 10) < 10 * bytesPerKilobyte) {
    return unit(bytes > 0 ? Math.max(kilobytes, 0.1) : 0, "kilobyte");
  }
  return unit(bytes / bytesPerMegabyte, "megabyte");
}

export function useFormatSize(): (bytes: number) => string {
  const intl = useIntl();
  return useCallback((bytes) => formatSize(intl, bytes), [intl]);
}
