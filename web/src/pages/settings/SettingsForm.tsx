import { zodResolver } from "@hookform/resolvers/zod";
import { useMutation, useQueryClient } from "@tanstack/react-query";
import { useCallback, useMemo, useRef, useState } from "react";
import { Controller, useForm, useWatch } from "react-hook-form";

import { commands, invokeCommand } from "../../api/commands";
import { languages, type ManagerSettings } from "../../api/schemas";
import { Button, Card, Dialog, Field, Select, Switch } from "../../components";
import { messagesFor } from "../../i18n/dictionaries";
import { pageLanguage } from "../../i18n/pageLanguage";
import { cacheUpdates } from "../../data/cacheUpdates";
import { useLeaveGuard } from "../../chrome/navigation";
import { useText } from "../../helpers/text";
import { toasts, useErrorToast } from "../../helpers/toasts";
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
 * values from the query replace it, unsaved edits included. Another page is shown
 * only once the user saved or discarded what was changed.
 */
export function SettingsForm({ settings }: { settings: ManagerSettings }) {
  const t = useText();
  const queryClient = useQueryClient();
  const showError = useErrorToast();
  const loaded = useMemo(() => formValuesOf(settings), [settings]);
  const form = useForm<SettingsFormValues>({ values: loaded, resolver: zodResolver(settingsFormSchema) });
  const current = useWatch({ control: form.control }) as SettingsFormValues;
  const changed = !sameFormValues(current, loaded);

  // The navigation held while the user is asked; a save made from the question goes on with it.
  const [leaving, setLeaving] = useState<(() => void) | null>(null);
  const leaveAfterSave = useRef<(() => void) | null>(null);
  // The question has no trigger: answered, it gives focus back to what asked to leave.
  const asker = useRef<Element | null>(null);
  const changedNow = useRef(changed);
  changedNow.current = changed;
  useLeaveGuard(
    useCallback((leave: () => void) => {
      if (!changedNow.current) return false;
      asker.current = document.activeElement;
      setLeaving(() => leave);
      return true;
    }, []),
  );

  const save = useMutation({
    mutationFn: (next: ManagerSettings) =>
      invokeCommand({ ...commands.updateSettings, args: { settings: next } }),
    onSuccess: (saved) => {
      cacheUpdates.settingsSaved(queryClient, saved);
      // The page switches to a new language on its next render; the toast speaks it already.
      toasts.success(messagesFor(pageLanguage(saved.language, navigator.language))["settings.saved"]);
      const leave = leaveAfterSave.current;
      leaveAfterSave.current = null;
      if (leave) {
        setLeaving(null);
        leave();
      }
    },
    onError: (failure) => {
      leaveAfterSave.current = null;
      showError(failure);
    },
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
    <>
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
          <Button type="submit" isPending={save.isPending} disabled={!changed}>
            {t("settings.save")}
          </Button>
        </div>
      </form>
      <Dialog
        open={leaving !== null}
        onOpenChange={(open) => {
          if (!open) setLeaving(null);
        }}
        title={t("settings.leaveTitle")}
        description={t("settings.leaveDescription")}
        onCloseAutoFocus={(event) => {
          event.preventDefault();
          if (asker.current instanceof HTMLElement && asker.current.isConnected) asker.current.focus();
        }}
        footer={
          <>
            <Button
              variant="ghost"
              disabled={save.isPending}
              onClick={() => {
                const leave = leaving;
                setLeaving(null);
                leave?.();
              }}
            >
              {t("settings.discard")}
            </Button>
            <Button
              isPending={save.isPending}
              onClick={() => {
                leaveAfterSave.current = leaving;
                void onSubmit();
              }}
            >
              {t("settings.save")}
            </Button>
          </>
        }
      />
    </>
  );
}
