// What a failed "Show in folder" says.
import type { ManagerError } from "../../api/errors";
import type { MessageKey } from "../../i18n/dictionaries";
import type { MessageValues } from "../../helpers/text";

type Text = (key: MessageKey, values?: MessageValues) => string;

/** The folder that holds a path: the text before its last "/", or "/" for an item at the root. */
export function holdingFolder(path: string): string {
  const trimmed = path.length > 1 ? path.replace(/\/+$/u, "") : path;
  const cut = trimmed.lastIndexOf("/");
  return cut <= 0 ? "/" : trimmed.slice(0, cut);
}

/**
 * The toast of a failed reveal. The opener's failure ("io") is the desktop's, not the
 * folder's: it says that the folder could not be opened, and which; any other failure
 * (a path that is gone) its code's text.
 */
export function revealFailure(t: Text, failure: ManagerError, path: string): { title: string; description?: string } {
  if (failure.code === "io") return { title: t("about.revealFailed"), description: holdingFolder(path) };
  return { title: t(`errors.${failure.code}`) };
}
