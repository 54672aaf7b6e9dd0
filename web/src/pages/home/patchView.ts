// What the patch card makes of a status: the tones, the action it offers and the
// values its texts are filled with.
import type { Installation, PatchStatus, PatchStatusKind } from "../../api/schemas";
import type { BadgeTone, CardTone } from "../../components";
import { parseLocalDateTime } from "../../helpers/dates";
import { shownState } from "../components/componentRows";

export type PatchAction = "check" | "migrate" | "update";

export interface PatchView {
  badgeTone: BadgeTone;
  cardTone: CardTone;
  /** The action besides Check now, if any. */
  action: Exclude<PatchAction, "check"> | null;
}

const badgeTones: Record<PatchStatusKind, BadgeTone> = {
  idle: "neutral",
  no_client: "neutral",
  not_installed: "neutral",
  up_to_date: "success",
  update_available: "premium",
  migrated: "success",
  updated: "success",
  migration_ready: "accent",
  update_ready: "premium",
  deferred: "warning",
  unsupported: "danger",
  waiting: "warning",
  offline: "danger",
  failed: "danger",
};

function cardToneOf(badge: BadgeTone): CardTone {
  switch (badge) {
    case "accent":
    case "premium":
      return badge;
    case "warning":
    case "danger":
      return "warning";
    default:
      return "default";
  }
}

function actionOf(kind: PatchStatusKind, needsMigration: boolean): PatchView["action"] {
  switch (kind) {
    case "update_available":
    case "update_ready":
      return "update";
    case "migration_ready":
      return "migrate";
    // The installation may know of a new game version before the next check does.
    case "up_to_date":
    case "waiting":
      return needsMigration ? "migrate" : null;
    default:
      return null;
  }
}

export function patchView(status: PatchStatus, needsMigration: boolean): PatchView {
  const badgeTone = badgeTones[status.kind];
  return { badgeTone, cardTone: cardToneOf(badgeTone), action: actionOf(status.kind, needsMigration) };
}

/**
 * The values of the status title and hint: the installed version as `version`,
 * every text field of the status over it, and `reason`, the text of a failed
 * status's code. Null fields and the notes never reach a text.
 */
export function patchMessageValues(
  status: PatchStatus,
  modpackVersion: string | null,
  errorText: (code: string) => string,
): Record<string, string> {
  const merged: Record<string, unknown> = { version: modpackVersion ?? "", ...status };
  const values: Record<string, string> = {};
  for (const [key, value] of Object.entries(merged)) {
    if (typeof value === "string") values[key] = value;
  }
  values.reason = status.kind === "failed" ? errorText(status.code) : "";
  return values;
}

export interface ModpackFacts {
  installed: boolean;
  modpackVersion: string | null;
  installedAt: Date | null;
  /** Components on, those waiting to be moved included. */
  enabled: number;
  total: number;
  /** Components on that wait in the previous game version's folder for Move. */
  awaitingMove: number;
  /** That game version, while any wait. */
  movingFrom: string | null;
}

/** The mod-pack card's values; all false, null or zero while the installation is not loaded. */
export function modpackFacts(installation: Installation | undefined): ModpackFacts {
  if (!installation) {
    return {
      installed: false,
      modpackVersion: null,
      installedAt: null,
      enabled: 0,
      total: 0,
      awaitingMove: 0,
      movingFrom: null,
    };
  }
  const states = installation.components.map((component) => shownState(installation, component));
  const awaitingMove = states.filter((state) => state === "awaitingMove").length;
  return {
    installed: installation.installed,
    modpackVersion: installation.modpackVersion,
    installedAt: parseLocalDateTime(installation.installedAt),
    enabled: states.filter((state) => state === "enabled").length + awaitingMove,
    total: installation.components.length,
    awaitingMove,
    movingFrom: awaitingMove > 0 ? (installation.manifestGameVersion ?? "") : null,
  };
}
