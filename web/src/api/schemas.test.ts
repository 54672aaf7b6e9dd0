import { describe, expect, it } from "vitest";
import type { z } from "zod";

import {
  catalog,
  catalogComponent,
  dependencyComponent,
  gameClient,
  installation,
  localized,
  patchReport,
  settings,
} from "../test/fixtures";
import { commands, invokeCommand, validateResult } from "./commands";
import { ManagerError } from "./errors";

function codeOf(schema: z.ZodType, answer: unknown): string {
  try {
    validateResult(schema, answer);
    return "passed";
  } catch (error) {
    expect(error).toBeInstanceOf(ManagerError);
    return (error as ManagerError).code;
  }
}

const { modpackVersion: _dropped, ...installationWithoutVersion } = installation;

describe("result schemas", () => {
  it("drops unlisted keys at every depth and keeps the listed ones", () => {
    const answer = {
      ...installation,
      extra: 1,
      components: [{ ...installation.components[0], extra: true }],
    };
    const value = validateResult(commands.getInstallation.schema, answer);
    expect(value).not.toHaveProperty("extra");
    expect(value.components[0]).not.toHaveProperty("extra");
    expect(value).toEqual({ ...installation, components: [installation.components[0]] });
  });

  it.each<[string, z.ZodType, unknown]>([
    ["an installation with modpackVersion null", commands.getInstallation.schema, { ...installation, modpackVersion: null }],
    ["no catalog yet", commands.getCatalog.schema, null],
    ["a full catalog", commands.getCatalog.schema, catalog],
    ["no pending link", commands.takeDeepLink.schema, null],
    ["an open link", commands.takeDeepLink.schema, { kind: "open" }],
    ["an install link without a preset", commands.takeDeepLink.schema, { kind: "install", preset: null }],
    ["a client list without a selection", commands.listClients.schema, { clients: [gameClient], selected: null }],
    ["reveal_path's null", commands.revealPath.schema, null],
    ["fractional set times", commands.listSets.schema, {
      max: 50,
      sets: [{ id: "a1b2c3d4e5f6", name: "Турнир", components: ["crosshair"], created: 1.5, updated: 1736935200.25 }],
    }],
    ["the idle report before any check", commands.getPatchReport.schema, { status: { kind: "idle" }, clientPath: null, checkedAt: null }],
  ])("passes %s", (_name, schema, answer) => {
    expect(codeOf(schema, answer)).toBe("passed");
  });

  it.each<[string, z.ZodType, unknown]>([
    ["an installation without modpackVersion", commands.getInstallation.schema, installationWithoutVersion],
    ["an installation whose component state is unlisted", commands.getInstallation.schema, {
      ...installation,
      components: [{ id: "x", state: "parked", file: null, version: null }],
    }],
    ["a fractional check interval", commands.getSettings.schema, { ...settings, checkIntervalMinutes: 30.5 }],
    ["a language outside auto, ru, en", commands.getSettings.schema, { ...settings, language: "de" }],
    ["a boolean given as null", commands.getSettings.schema, { ...settings, autostart: null }],
    ["a status kind that is not in the table", commands.getPatchReport.schema, patchReport({ kind: "exploded" })],
    ["an update_available without latest", commands.getPatchReport.schema, patchReport({
      kind: "update_available", gameVersion: "1.36", current: null, notes: null,
    })],
    ["a dependency whose kind is not dependency", commands.getCatalog.schema, {
      ...catalog, dependencies: [{ ...dependencyComponent, kind: "library" }],
    }],
    ["a component with an unlisted perf", commands.getCatalog.schema, {
      ...catalog, components: [{ ...catalogComponent, perf: "extreme" }],
    }],
    ["a client with an unlisted branch", commands.listClients.schema, {
      clients: [{ ...gameClient, branch: "sandbox" }], selected: null,
    }],
    ["a link of an unknown kind", commands.takeDeepLink.schema, { kind: "mail" }],
    ["a profile link without its code", commands.takeDeepLink.schema, { kind: "profile" }],
    ["a snapshot with an unlisted part", commands.listSnapshots.schema, [{
      id: "20250115-120000", date: "2025-01-15 12:00:00", kind: "auto", sizeBytes: 0,
      parts: [{ name: "cache", target: "/x", existed: true }],
    }]],
    ["an object where reveal_path answers null", commands.revealPath.schema, {}],
    ["a number where a code text is expected", commands.exportSet.schema, 42],
  ])("fails with contract on %s", (_name, schema, answer) => {
    expect(codeOf(schema, answer)).toBe("contract");
  });

  it.each<[string, unknown, string]>([
    ["a known code", "busy", "busy"],
    ["a code outside errorCodes", "meteor_strike", "unknown"],
    ["a number", 18, "unknown"],
    ["no code at all", undefined, "unknown"],
  ])("takes a failed status with %s", (_name, code, expected) => {
    const status = code === undefined ? { kind: "failed" } : { kind: "failed", code };
    const report = validateResult(commands.getPatchReport.schema, patchReport(status));
    expect(report.status).toEqual({ kind: "failed", code: expected });
  });

  it("keeps release notes of an update_ready status", () => {
    const status = {
      kind: "update_ready", gameVersion: "1.37", from: "1.36", current: "2.4.0", latest: "2.5.0",
      notes: localized("Новое", "New"),
    };
    expect(validateResult(commands.checkNow.schema, patchReport(status)).status).toEqual(status);
  });
});

describe("command table", () => {
  it("names 46 distinct snake_case commands", () => {
    const names = Object.values(commands).map((entry) => entry.command);
    expect(names).toHaveLength(46);
    expect(new Set(names).size).toBe(46);
    for (const name of names) expect(name).toMatch(/^[a-z]+(_[a-z]+)*$/);
  });
});

// Argument keys are checked when the page is compiled; these calls are never run.
export function argumentChecks() {
  // @ts-expect-error get_installation needs its clientPath
  void invokeCommand(commands.getInstallation);
  // @ts-expect-error a command without arguments takes none
  void invokeCommand({ ...commands.getSettings, args: { clientPath: "/x" } });
  // @ts-expect-error set_component_enabled names its component componentId
  void invokeCommand({ ...commands.setComponentEnabled, args: { clientPath: "/x", id: "a", enabled: true } });
  void invokeCommand({ ...commands.updateModpack, args: { clientPath: null } });
}
