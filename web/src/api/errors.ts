import { z } from "zod";

/**
 * Every error code the page knows: the 33 native codes in byte order, then the
 * two codes that only the page gives ("contract", "unknown").
 */
export const errorCodes = [
  "io",
  "json",
  "http",
  "client_not_found",
  "client_running",
  "not_installed",
  "unknown_component",
  "required_component",
  "profile_limit",
  "profile_name",
  "profile_missing",
  "profile_code",
  "snapshot_missing",
  "snapshot_failed",
  "checksum_mismatch",
  "release_unavailable",
  "invalid_path",
  "autostart",
  "busy",
  "client_unsupported",
  "signature_invalid",
  "untrusted_host",
  "disk_full",
  "file_locked",
  "not_enough_space",
  "rollback_failed",
  "nothing_to_restore",
  "set_limit",
  "set_name",
  "set_missing",
  "set_code",
  "offline",
  "invalid_data",
  "contract",
  "unknown",
] as const;

export type ErrorCode = (typeof errorCodes)[number];

const knownCodes: ReadonlySet<string> = new Set(errorCodes);

/** The code itself when the page knows it, else "unknown". */
export function toErrorCode(code: string): ErrorCode {
  return knownCodes.has(code) ? (code as ErrorCode) : "unknown";
}

/** The page's one error type. The message is for logs only and never shown. */
export class ManagerError extends Error {
  readonly code: ErrorCode;
  /** The host whose request failed, where the native side names one (a library's). */
  readonly host: string | null;
  /**
   * A word the native side sends where the code alone does not say enough: the step of
   * a manager update that failed, "ini_syntax" for a file that does not read as INI.
   */
  readonly reason: string | null;

  constructor(code: ErrorCode, message: string, host: string | null = null, reason: string | null = null) {
    super(message);
    this.name = "ManagerError";
    this.code = code;
    this.host = host;
    this.reason = reason;
  }
}

function isCommandError(
  value: unknown,
): value is { code: string; message: string; host?: unknown; reason?: unknown } {
  if (typeof value !== "object" || value === null) return false;
  const record = value as Record<string, unknown>;
  return typeof record.code === "string" && typeof record.message === "string";
}

function describe(value: unknown): string {
  if (typeof value === "string") return value;
  if (value === undefined) return "undefined";
  if (typeof value === "object" && value !== null) {
    try {
      const text = JSON.stringify(value);
      if (typeof text === "string") return text;
    } catch {
      // fall through to the plain conversion
    }
  }
  return String(value);
}

const textOrNull = (value: unknown) => (typeof value === "string" && value !== "" ? value : null);

/** Turns any failure of a call into a `ManagerError`. */
export function toManagerError(failure: unknown): ManagerError {
  if (failure instanceof ManagerError) return failure;
  if (failure instanceof z.core.$ZodError) {
    return new ManagerError("contract", z.prettifyError(failure));
  }
  if (isCommandError(failure)) {
    return new ManagerError(toErrorCode(failure.code), failure.message, textOrNull(failure.host), textOrNull(failure.reason));
  }
  if (failure instanceof Error) {
    return new ManagerError("unknown", failure.message);
  }
  return new ManagerError("unknown", describe(failure));
}
