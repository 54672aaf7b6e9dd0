import { describe, expect, it } from "vitest";
import { z } from "zod";

import { errorCodes, ManagerError, toErrorCode, toManagerError } from "./errors";

describe("toManagerError", () => {
  it("returns a ManagerError unchanged", () => {
    const error = new ManagerError("busy", "another operation is running");
    expect(toManagerError(error)).toBe(error);
  });

  it("turns a validation failure into contract", () => {
    const failure = z.object({ a: z.string() }).safeParse({ a: 1 }).error;
    const error = toManagerError(failure);
    expect(error.code).toBe("contract");
    expect(error.message).not.toBe("");
  });

  it.each<[string, unknown, string, string]>([
    ["a native error", { code: "busy", message: "another operation is running" }, "busy", "another operation is running"],
    ["a native error with further keys", { code: "disk_full", message: "no space", os: 28 }, "disk_full", "no space"],
    ["a native code the page does not know", { code: "meteor_strike", message: "boom" }, "unknown", "boom"],
    ["a plain text", "Command get_catalog not found", "unknown", "Command get_catalog not found"],
    ["an Error", new TypeError("x is undefined"), "unknown", "x is undefined"],
    ["a code that is not a text", { code: 18, message: "busy" }, "unknown", '{"code":18,"message":"busy"}'],
    ["an object without a message", { code: "busy" }, "unknown", '{"code":"busy"}'],
    ["null", null, "unknown", "null"],
  ])("converts %s", (_name, failure, code, message) => {
    const error = toManagerError(failure);
    expect(error).toBeInstanceOf(ManagerError);
    expect(error.name).toBe("ManagerError");
    expect({ code: error.code, message: error.message, host: error.host }).toEqual({ code, message, host: null });
  });

  it.each<[string, unknown, string | null, string | null]>([
    ["a library's failed host", { code: "http", message: "https://github.com/x: timed out", host: "github.com" }, "github.com", null],
    ["an empty host", { code: "http", message: "timed out", host: "" }, null, null],
    ["a host that is not a text", { code: "http", message: "timed out", host: 443 }, null, null],
    ["an update's failed step", { code: "http", message: "download: timed out", reason: "download" }, null, "download"],
    ["an empty reason", { code: "io", message: "ini: 1:1 broken", reason: "" }, null, null],
    ["a reason that is not a text", { code: "io", message: "ini: 1:1 broken", reason: 1 }, null, null],
  ])("keeps %s only when it names one", (_name, failure, host, reason) => {
    const error = toManagerError(failure);
    expect([error.host, error.reason]).toEqual([host, reason]);
  });
});

describe("errorCodes", () => {
  it("lists the 33 native codes in byte order, then contract and unknown", () => {
    expect(errorCodes).toHaveLength(35);
    expect(errorCodes[0]).toBe("io");
    expect(errorCodes[18]).toBe("busy");
    expect(errorCodes[31]).toBe("offline");
    expect(errorCodes[32]).toBe("invalid_data");
    expect(errorCodes.slice(33)).toEqual(["contract", "unknown"]);
  });

  it("maps only its own members to themselves", () => {
    for (const code of errorCodes) expect(toErrorCode(code)).toBe(code);
    expect(toErrorCode("Busy")).toBe("unknown");
    expect(toErrorCode("")).toBe("unknown");
  });
});
