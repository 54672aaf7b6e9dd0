import { assetUrl } from "../bridge";

/** The separator of local paths on the machine the page runs on. */
export function platformSeparator(): "/" | "\\" {
  const agent = typeof navigator === "undefined" ? "" : navigator.userAgent;
  return /Windows/i.test(agent) ? "\\" : "/";
}

/**
 * The local path of a catalog preview file: the previews folder without its
 * trailing separators, one separator, and the file with "/" turned into the
 * separator. None without a folder or a file, or when the file holds "..".
 */
export function previewSource(
  previewsDir: string | null | undefined,
  file: string | null | undefined,
  separator: "/" | "\\" = platformSeparator(),
): string | null {
  if (!previewsDir || !file || file.includes("..")) return null;
  const folder = previewsDir.replace(/[\\/]+$/, "");
  return `${folder}${separator}${file.replaceAll("/", separator)}`;
}

/** The web view address of a catalog preview file, or null when it has none. */
export function previewUrl(
  previewsDir: string | null | undefined,
  file: string | null | undefined,
): string | null {
  const path = previewSource(previewsDir, file);
  return path === null ? null : assetUrl(path);
}
