import { useMutation, useQueryClient } from "@tanstack/react-query";
import { FolderOpen } from "lucide-react";

import { commands, invokeCommand } from "../api/commands";
import { pickFolder } from "../api/plugins";
import type { ClientList } from "../api/schemas";
import { cacheUpdates } from "../data/cacheUpdates";
import { useText } from "../helpers/text";
import { toasts, useErrorToast } from "../helpers/toasts";
import { Button } from "./Button";
import { clientChoice } from "./clientOptions";
import { Field } from "./Field";
import { Select } from "./Select";
import "./clientPicker.css";

/**
 * The choice of the game client every page works on, and the folder dialog that
 * adds one by hand. Shown on the home page, the install wizard and the settings.
 */
export function ClientPicker({ list }: { list: ClientList }) {
  const t = useText();
  const queryClient = useQueryClient();
  const showError = useErrorToast();

  // The patch report is of the client chosen before: check the one chosen now, so that
  // the patch card does not keep the old client's status until the next check.
  const check = useMutation({
    mutationFn: () => invokeCommand(commands.checkNow),
    onSuccess: (report) => cacheUpdates.checkDone(queryClient, report),
    onError: showError,
  });
  const select = useMutation({
    mutationFn: (path: string) => invokeCommand({ ...commands.selectClient, args: { path } }),
    onSuccess: async (next) => {
      await cacheUpdates.clientsChanged(queryClient, next);
      check.mutate();
    },
    onError: showError,
  });
  const add = useMutation({
    // A cancelled dialog gives null and nothing happens.
    mutationFn: async (): Promise<ClientList | null> => {
      const path = await pickFolder(t("client.addTitle"));
      if (path === null) return null;
      return invokeCommand({ ...commands.addClient, args: { path } });
    },
    onSuccess: async (next) => {
      if (next === null) return;
      await cacheUpdates.clientsChanged(queryClient, next);
      toasts.success(t("client.added"));
      check.mutate();
    },
    onError: showError,
  });

  const busy = select.isPending || add.isPending;
  const { options, value } = clientChoice(list, (branch) => t(`client.branch.${branch}`));
  return (
    <div className="client-picker">
      <div className="client-picker__field">
        <Field label={t("client.select")}>
          {(control) => (
            <Select
              {...control}
              options={options}
              value={value}
              disabled={busy || list.clients.length === 0}
              onChange={(event) => {
                if (event.target.value !== "") select.mutate(event.target.value);
              }}
            />
          )}
        </Field>
      </div>
      <Button variant="secondary" isPending={busy} onClick={() => add.mutate()}>
        {busy ? null : <FolderOpen aria-hidden="true" />}
        {t("client.add")}
      </Button>
    </div>
  );
}
