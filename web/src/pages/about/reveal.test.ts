import { createIntl } from "react-intl";
import { describe, expect, it } from "vitest";

import { ManagerError } from "../../api/errors";
import { messagesFor, type MessageKey } from "../../i18n/dictionaries";
import type { MessageValues } from "../../helpers/text";
import { holdingFolder, revealFailure } from "./reveal";

const textsIn = (locale: "ru" | "en") => {
  const intl = createIntl({ locale, messages: messagesFor(locale) });
  return (key: MessageKey, values?: MessageValues) => intl.formatMessage({ id: key }, values);
};

describe("a failed Show in folder", () => {
  it.each([
    ["/home/u/Desktop/velkaro-logs.zip", "/home/u/Desktop"],
    ["/home/u/Desktop/", "/home/u"],
    ["/item.zip", "/"],
    ["/", "/"],
  ])("%j is held by %j", (path, folder) => {
    expect(holdingFolder(path)).toBe(folder);
  });

  it("an opener that failed names the folder it could not open, in both languages; a bad path keeps its text", () => {
    const path = "/home/u/Desktop/velkaro-logs.zip";
    const opener = new ManagerError("io", "xdg-open could not open /home/u/Desktop");
    expect(revealFailure(textsIn("ru"), opener, path)).toEqual({
      title: "Не удалось открыть папку",
      description: "/home/u/Desktop",
    });
    expect(revealFailure(textsIn("en"), opener, path)).toEqual({
      title: "Could not open the folder",
      description: "/home/u/Desktop",
    });
    const gone = new ManagerError("invalid_path", "no such file");
    expect(revealFailure(textsIn("en"), gone, path)).toEqual({ title: "This folder cannot be used" });
  });
});
