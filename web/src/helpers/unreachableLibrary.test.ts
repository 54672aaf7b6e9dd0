import { describe, expect, it } from "vitest";

import { ManagerError, type ErrorCode } from "../api/errors";
import type { DependencyComponent } from "../api/schemas";
import { dependencyComponent } from "../test/fixtures";
import { unreachableLibraryHost } from "./unreachableLibrary";

const modslist = dependencyComponent as DependencyComponent;
const other: DependencyComponent = {
  ...modslist,
  id: "other",
  sourceUrl: "https://github.com/durnevaro/mod-libraries/releases/download/v1/other.wotmod",
  licence: { ...modslist.licence, url: "https://raw.githubusercontent.com/durnevaro/mod-libraries/main/LICENSE" },
};
const libraries = [modslist, other];

describe("unreachableLibraryHost", () => {
  it.each<[string, ErrorCode, string, string | null]>([
    ["a package's host", "http", `${other.sourceUrl}: error sending request for url (${other.sourceUrl}): Couldn't connect to server`, "github.com"],
    ["a licence's host", "http", `${other.licence.url}: HTTP status client error (404) for url (${other.licence.url})`, "raw.githubusercontent.com"],
    [
      "a redirect hop, by the library's own address",
      "http",
      `${other.sourceUrl}: error sending request for url (https://objects.githubusercontent.com/x): Couldn't connect to server`,
      "github.com",
    ],
    ["the update server", "http", "error sending request for url (http://127.0.0.1:9/files/a.wotmod): Couldn't connect to server", null],
    ["a library's address only inside the text", "http", `error sending request for url (${other.sourceUrl}): timed out`, null],
    ["another address that starts like a library's", "http", `${other.sourceUrl}.LICENSE: HTTP status client error (404)`, null],
    ["another code", "checksum_mismatch", `${other.sourceUrl}: unexpected size`, null],
  ])("%s", (_, code, message, host) => {
    expect(unreachableLibraryHost(new ManagerError(code, message), libraries)).toBe(host);
  });

  it("names no host for a library the catalog does not hold", () => {
    const failure = new ManagerError("http", `${other.sourceUrl}: error sending request`);
    expect(unreachableLibraryHost(failure, [modslist])).toBeNull();
  });
});
