import { useMutation, useQuery, useQueryClient } from "@tanstack/react-query";

import { toManagerError } from "../api/errors";
import { checkAppUpdate, restartApp, UpdateFailure, type AppUpdate, type UpdateStage } from "../api/plugins";
import { queryKeys } from "../data/queries";

export interface AppUpdateState {
  version: string | null;
  date: string | null;
  notes: string | null;
  /** The step the last install failed at; "unknown" for a failure that names none. */
  failedStage: UpdateStage | "unknown" | null;
  isChecking: boolean;
  hasFailed: boolean;
  isInstalling: boolean;
  onCheck: () => void;
  onInstall: () => void;
}

/** The manager's self-update for the about page. */
export function useAppUpdate(): AppUpdateState {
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
      try {
        await restartApp();
      } catch (failure) {
        throw new UpdateFailure("restart", toManagerError(failure).message);
      }
    },
    onError: (failure) => console.warn(`update: ${failure.message}`),
  });
  const failure = install.error;
  return {
    version: query.data?.version ?? null,
    date: query.data?.date ?? null,
    notes: query.data?.notes ?? null,
    failedStage: failure === null ? null : failure instanceof UpdateFailure ? (failure.stage ?? "unknown") : "unknown",
    isChecking: query.isFetching,
    hasFailed: query.isError,
    isInstalling: install.isPending,
    onCheck: () => {
      install.reset();
      void query.refetch();
    },
    onInstall: () => install.mutate(),
  };
}
