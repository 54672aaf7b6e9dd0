import { describe, expect, it } from "vitest";

import { component } from "../test/fixtures";
import { closeSelection, componentClosure } from "./catalogClosure";

// core is required and needs ui, which needs fonts; a needs b and an id that is no
// component, b needs c, which needs a again; d needs b.
const components = [
  component("core", { required: true, dependencies: ["ui"] }),
  component("ui", { dependencies: ["fonts"] }),
  component("fonts"),
  component("a", { dependencies: ["b", "ghost"] }),
  component("b", { dependencies: ["c"] }),
  component("c", { dependencies: ["a"] }),
  component("d", { dependencies: ["b"] }),
  component("e"),
];
const required = ["core", "ui", "fonts"];
const sorted = (ids: Iterable<string>) => [...ids].sort();

describe("componentClosure", () => {
  it.each([
    ["a", ["a", "b", "c"]],
    ["d", ["d", "b", "c", "a"]],
    ["e", ["e"]],
    ["ghost", []],
  ])("of %s", (id, expected) => {
    expect(sorted(componentClosure(components, id))).toEqual(sorted(expected));
  });
});

describe("closeSelection", () => {
  it.each([
    [[], required],
    [["d"], ["d", "b", "c", "a", ...required]],
    [["ghost", "e"], ["e", ...required]],
    [["c"], ["a", "b", "c", ...required]],
  ])("of %j", (ids, expected) => {
    expect(sorted(closeSelection(components, ids))).toEqual(sorted(expected));
  });
});
