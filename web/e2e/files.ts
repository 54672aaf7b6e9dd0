// Small file helpers for laying out what the host finds on disk.
import { access, mkdir, writeFile } from "node:fs/promises";
import { dirname } from "node:path";

export const exists = (path: string) =>
  access(path).then(
    () => true,
    () => false,
  );

/** Writes the file, making its folder first. */
export async function put(path: string, content: string | Buffer): Promise<void> {
  await mkdir(dirname(path), { recursive: true });
  await writeFile(path, content);
}
