import type { ManagerError } from "../api/errors";
import type { DependencyComponent } from "../api/schemas";

/**
 * The host of the library whose download failed over HTTP, or null when the failure
 * was not a library's (a release package's, for one). The native side starts the
 * message of a library's failed request with the address it asked for, so the
 * catalog's address decides, also when a redirect hop was what failed.
 */
export function unreachableLibraryHost(error: ManagerError, libraries: readonly DependencyComponent[]): string | null {
  if (error.code !== "http") return null;
  for (const library of libraries) {
    for (const url of [library.sourceUrl, library.licence.url]) {
      if (!error.message.startsWith(`${url}: `)) continue;
      try {
        return new URL(url).host;
      } catch {
        // A catalog address that does not parse names no host.
        return null;
      }
    }
  }
  return null;
}
