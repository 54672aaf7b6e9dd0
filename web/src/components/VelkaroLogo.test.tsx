import { readFileSync } from "node:fs";
import { join } from "node:path";

import { cleanup, render } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";

import { VelkaroLogo } from "./VelkaroLogo";

afterEach(cleanup);

// The program's window and tray icon (installed into the icon theme by the native side);
// the tests run in web/.
const iconFile = join(process.cwd(), "icons", "ru.durnevaro.manager.svg");

const strokeOf = (element: Element) =>
  ["stroke-width", "stroke-linecap", "stroke-linejoin", "fill"].map((name) => element.getAttribute(name));

describe("the logo", () => {
  it("is drawn by the program's icon with the same strokes", () => {
    const { container } = render(<VelkaroLogo size={30} />);
    const logo = container.querySelector("svg")!;
    expect(logo.getAttribute("class")).toBe("velkaro-icon velkaro-icon-velkaro-logo");
    const icon = new DOMParser().parseFromString(readFileSync(iconFile, "utf8"), "image/svg+xml");
    const strokes = icon.querySelector("g")!;
    const paths = (root: ParentNode) => [...root.querySelectorAll("path")].map((path) => path.getAttribute("d"));
    expect(paths(icon)).toEqual(paths(logo));
    expect(paths(logo)).toEqual(["M4 19 9 5", "M10 19l5-14", "M16 19l5-14"]);
    expect(strokeOf(strokes)).toEqual(strokeOf(logo));
    // In the accent colour on the sidebar's background, as the sidebar shows it.
    expect(strokes.getAttribute("stroke")).toBe("#ff7a1a");
    expect(icon.querySelector("rect")!.getAttribute("fill")).toBe("#0e0e10");
  });
});
