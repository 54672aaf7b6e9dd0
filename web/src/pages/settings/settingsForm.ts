import { z } from "zod";

import { languages, type ManagerSettings } from "../../api/schemas";

/** The check intervals offered, in minutes, with the key of their label. */
export const checkIntervals = [
  { minutes: 15, label: "m15" },
  { minutes: 30, label: "m30" },
  { minutes: 60, label: "h1" },
  { minutes: 180, label: "h3" },
  { minutes: 720, label: "h12" },
] as const;

export const settingsFormSchema = z.object({
  autostart: z.boolean(),
  notifications: z.boolean(),
  autoMigrate: z.boolean(),
  checkIntervalMinutes: z.number().int(),
  language: z.enum(languages),
});
export type SettingsFormValues = z.infer<typeof settingsFormSchema>;

const fields = ["autostart", "notifications", "autoMigrate", "checkIntervalMinutes", "language"] as const;

/** The five values the form edits, taken from the loaded settings. */
export function formValuesOf(settings: ManagerSettings): SettingsFormValues {
  return {
    autostart: settings.autostart,
    notifications: settings.notifications,
    autoMigrate: settings.autoMigrate,
    checkIntervalMinutes: settings.checkIntervalMinutes,
    language: settings.language,
  };
}

export function sameFormValues(a: SettingsFormValues, b: SettingsFormValues): boolean {
  return fields.every((field) => a[field] === b[field]);
}

/**
 * What update_settings gets: the loaded settings with the form's values over
 * them; the question about autostart counts as answered.
 */
export function settingsToSave(loaded: ManagerSettings, values: SettingsFormValues): ManagerSettings {
  return { ...loaded, ...formValuesOf({ ...loaded, ...values }), autostartAsked: true };
}
