import { useCallback } from "react";
import { toast } from "sonner";

import { toManagerError } from "../api/errors";
import type { MessageKey } from "../i18n/dictionaries";
import { useText } from "./text";

export interface ToastOptions {
  /** A second, smaller line. */
  description?: string;
  /** One action button. */
  action?: { label: string; onClick: () => void };
}

export const toasts = {
  success: (text: string, options?: ToastOptions) => toast.success(text, options),
  warning: (text: string, options?: ToastOptions) => toast.warning(text, options),
  error: (text: string, options?: ToastOptions) => toast.error(text, options),
};

/**
 * The failure handler of every mutation: shows the text errors.<code> of the
 * failure's code in an error toast. The failure's message is never shown.
 */
export function useErrorToast(): (failure: unknown) => void {
  const t = useText();
  return useCallback(
    (failure: unknown) => {
      const error = toManagerError(failure);
      console.warn(`${error.code}: ${error.message}`);
      toasts.error(t(`errors.${error.code}`));
    },
    [t],
  );
}

/**
 * `useErrorToast`, except that a library's host that failed over HTTP (the native side
 * names it in the answer) is named with the text `key` ({host}) in place of the update
 * server's.
 */
export function useLibraryErrorToast(key: MessageKey): (failure: unknown) => void {
  const t = useText();
  const showError = useErrorToast();
  return useCallback(
    (failure: unknown) => {
      const error = toManagerError(failure);
      const host = error.code === "http" ? error.host : null;
      if (host === null) return showError(error);
      console.warn(`${error.code}: ${error.message}`);
      toasts.error(t(key, { host }));
    },
    [t, showError, key],
  );
}
