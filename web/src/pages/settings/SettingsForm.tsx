import { zodResolver } from "@hookform/resolvers/zod";
import { useMutation, useQueryClient } from "@tanstack/react-query";
import { useMemo } from "react";
import { Controller, useForm, useWatch } from "react-hook-form";

import { commands, invokeCommand } from "../../api/commands";
import { languages, type ManagerSettings } from "../../api/schemas";
import { Button, Card, Field, Select, Switch } from "../../components";
import { messagesFor } from "../../i18n/dictionaries";
import { pageLanguage } from "../../i18n/pageLanguage";
import { cacheUpdates } from "../../shell/cacheUpdates";
import { useText } from "../../shell/text";
import { toasts, useErrorToast } from "../../shell/toasts";
import {
  checkIntervals,
  formValuesOf,
  sameFormValues,
  settingsFormSchema,
  settingsToSave,
  type SettingsFormValues,
} from "./settingsForm";

const switches = [
  { name: "autostart", label: "settings.autostart", hint: "settings.autostartHint" },
  { name: "notifications", label: "settings.notifications", hint: "settings.notificationsHint" },
  { name: "autoMigrate", label: "settings.autoMigrate", hint: "settings.autoMigrateHint" },
] as const;

/**
 * The five settings the user edits. The form follows the loaded settings: new
 * values from the query replace it, unsaved edits included.
 */
export function SettingsForm({ settings }: { settings: ManagerSettings }) {
  const t = useText();
  const queryClient = useQueryClient();
  const showError = useErrorToast();
  const loaded = useMemo(() => formValuesOf(settings), [settings]);
  const form = useForm<SettingsFormValues>({ values: loaded, resolver: zodResolver(settingsFormSchema) });
  const current = useWatch({ control: form.control }) as SettingsFormValues;

  const save = useMutation({
    mutationFn: (next: ManagerSettings) =>
      invokeCommand({ ...commands.updateSettings, args: { settings: next } }),
    onSuccess: (saved) => {
      cacheUpdates.settingsSaved(queryClient, saved);
      // The page switches to a new language on its next render; the toast speaks it already.
      toasts.success(messagesFor(pageLanguage(saved.language, navigator.language))["settings.saved"]);
    },
    onError: showError,
  });

  const onSubmit = form.handleSubmit((values) => save.mutate(settingsToSave(settings, values)));
  const intervalOptions = checkIntervals.map(({ minutes, label }) => ({
    value: String(minutes),
    label: t(`settings.intervalOption.${label}`),
  }));
  const languageOptions = languages.map((language) => ({
    value: language,
    label: t(`settings.languageOption.${language}`),
  }));

  return (
    <form className="settings-form" onSubmit={(event) => void onSubmit(event)}>
      <Card title={t("settings.backgroundTitle")}>
        <div className="settings-form__switches">
          {switches.map(({ name, label, hint }) => (
            <Controller
              key={name}
              control={form.control}
              name={name}
              render={({ field }) => (
                <Switch
                  checked={field.value}
                  label={t(label)}
                  description={t(hint)}
                  onCheckedChange={field.onChange}
                />
              )}
            />
          ))}
        </div>
        <div className="settings-form__selects">
          <Controller
            control={form.control}
            name="checkIntervalMinutes"
            render={({ field }) => (
              <Field label={t("settings.interval")}>
                {(control) => (
                  <Select
                    {...control}
                    name={field.name}
                    options={intervalOptions}
                    value={String(field.value)}
                    onBlur={field.onBlur}
                    onChange={(event) => field.onChange(Number(event.target.value))}
                  />
                )}
              </Field>
            )}
          />
          <Controller
            control={form.control}
            name="language"
            render={({ field }) => (
              <Field label={t("settings.language")}>
                {(control) => (
                  <Select
                    {...control}
                    name={field.name}
                    options={languageOptions}
                    value={field.value}
                    onBlur={field.onBlur}
                    onChange={(event) => field.onChange(event.target.value)}
                  />
                )}
              </Field>
            )}
          />
        </div>
      </Card>
      <div className="settings-form__actions">
        <Button type="submit" isPending={save.isPending} disabled={sameFormValues(current, loaded)}>
          {t("settings.save")}
        </Button>
      </div>
    </form>
  );
}
