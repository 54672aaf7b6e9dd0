import { ManagerError } from "../api/errors";

/** Puts a share code on the clipboard; a refusal becomes an error the error toast shows. */
export async function writeCodeToClipboard(code: string): Promise<void> {
  try {
    await navigator.clipboard.writeText(code);
  } catch {
    throw new ManagerError("unknown", "the clipboard refused the code");
  }
}
