import { useMutation, useQueryClient } from "@tanstack/react-query";
import { useState } from "react";

import { commands, invokeCommand } from "../api/commands";
import type { ManagerSettings } from "../api/schemas";
import { Button, Checkbox, Dialog } from "../components";
import { cacheUpdates } from "../data/cacheUpdates";
import { useSettingsQuery } from "../data/queries";
import { useText } from "../helpers/text";
import { useErrorToast } from "../helpers/toasts";

const ignoreClose = () => undefined;

/**
 * The first-start question about autostart: open exactly while the loaded
 * settings say it has not been answered. Only Done closes it, and only when
 * saving succeeds: it has no close button, and Escape or a click beside it does
 * nothing.
 */
export function AutostartPrompt() {
  const t = useText();
  const client = useQueryClient();
  const showError = useErrorToast();
  const settings = useSettingsQuery().data;
  const [autostart, setAutostart] = useState(true);
  const save = useMutation({
    mutationFn: (next: ManagerSettings) =>
      invokeCommand({ ...commands.updateSettings, args: { settings: next } }),
    onSuccess: (saved) => cacheUpdates.settingsSaved(client, saved),
    onError: showError,
  });
  const open = settings !== undefined && !settings.autostartAsked;
  const onDone = () => {
    if (settings) save.mutate({ ...settings, autostart, autostartAsked: true });
  };
  return (
    <Dialog
      open={open}
      onOpenChange={ignoreClose}
      dismissible={false}
      title={t("settings.autostartPromptTitle")}
      description={t("settings.autostartPromptDescription")}
      footer={
        <Button isPending={save.isPending} onClick={onDone}>
          {t("settings.autostartPromptConfirm")}
        </Button>
      }
    >
      <Checkbox
        checked={autostart}
        label={t("settings.autostart")}
        description={t("settings.autostartHint")}
        onCheckedChange={setAutostart}
      />
    </Dialog>
  );
}
