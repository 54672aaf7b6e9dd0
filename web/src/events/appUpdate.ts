import { useMutation, useQuery, useQueryClient } from "@tanstack/react-query";

import { checkAppUpdate, restartApp, type AppUpdate } from "../api/plugins";
import { queryKeys } from "../shell/queries";
import { useErrorToast } from "../shell/toasts";

export interface AppUpdateState {
  version: string | null;
  isChecking: boolean;
  hasFailed: boolean;
  isInstalling: boolean;
  onCheck: () => void;
  onInstall: () => void;
}

/** The manager's self-update for the about page. */
export function useAppUpdate(): AppUpdateState {
  const showError = useErrorToast();
  const client = useQueryClient();
  const query = useQuery({
    queryKey: queryKeys.appUpdate,
    queryFn: async () => {
      const update = await checkAppUpdate();
      // A new answer replaces the earlier offer: release its native handle.
      const previous = client.getQueryData<AppUpdate | null>(queryKeys.appUpdate);
      if (previous) previous.close().catch(() => undefined);
      return update;
    },
    staleTime: 3_600_000,
    retry: false,
  });
  const install = useMutation({
    mutationFn: async () => {
      const update = query.data;
      if (!update) return;
      await update.downloadAndInstall();
      await restartApp();
    },
    onError: showError,
  });
  return {
    version: query.data?.version ?? null,
    isChecking: query.isFetching,
    hasFailed: query.isError,
    isInstalling: install.isPending,
    onCheck: () => void query.refetch(),
    onInstall: () => install.mutate(),
  };
}
