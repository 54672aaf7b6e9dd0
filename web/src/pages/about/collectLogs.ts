import { useMutation } from "@tanstack/react-query";

import { commands, invokeCommand } from "../../api/commands";
import { toManagerError } from "../../api/errors";
import { useText } from "../../helpers/text";
import { toasts, useErrorToast } from "../../helpers/toasts";
import { revealFailure } from "./reveal";

/** Packs the logs into an archive; its toast shows the archive's folder on request. */
export function useCollectLogs() {
  const t = useText();
  const showError = useErrorToast();
  const reveal = useMutation({
    mutationFn: (path: string) => invokeCommand({ ...commands.revealPath, args: { path } }),
    onError: (failure, path) => {
      const error = toManagerError(failure);
      console.warn(`${error.code}: ${error.message}`);
      const { title, description } = revealFailure(t, error, path);
      toasts.error(title, description === undefined ? undefined : { description });
    },
  });
  return useMutation({
    mutationFn: () => invokeCommand(commands.collectLogs),
    onSuccess: (path) => {
      toasts.success(t("about.logsCollected"), {
        description: path,
        action: { label: t("about.reveal"), onClick: () => reveal.mutate(path) },
      });
    },
    onError: showError,
  });
}
