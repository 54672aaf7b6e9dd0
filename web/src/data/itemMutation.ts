import { useMutation } from "@tanstack/react-query";

import type { MessageKey } from "../i18n/dictionaries";
import { useText } from "../helpers/text";
import { toasts, useErrorToast } from "../helpers/toasts";

/**
 * What a saved item's row or form does (sets, profiles): `onDone` first puts the answer
 * where it belongs (a returned list into its query) and closes what asked for it, then
 * the toast `done` says it worked; a failure shows its error toast.
 */
export function useItemMutation<V = void, R = unknown>(
  mutationFn: (variables: V) => Promise<R>,
  done: MessageKey,
  onDone?: (result: R, variables: V) => void,
) {
  const t = useText();
  const showError = useErrorToast();
  return useMutation({
    mutationFn,
    onSuccess: (result: R, variables: V) => {
      onDone?.(result, variables);
      toasts.success(t(done));
    },
    onError: showError,
  });
}
