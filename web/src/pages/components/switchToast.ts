// The toast after a switch names every component that the switch moved: switching
// one off takes along what depends on it, switching one on brings what it needs.
import type { Installation } from "../../api/schemas";
import type { MessageKey } from "../../i18n/dictionaries";

export interface SwitchToast {
  key: MessageKey;
  values: Record<string, string>;
}

function enabledIds(installation: Installation | undefined): Set<string> {
  return new Set(installation?.components.filter((c) => c.state === "enabled").map((c) => c.id));
}

/**
 * The switched component first, then the others whose state the switch changed
 * the same way, in the installation's order.
 */
export function switchedIds(
  before: Installation | undefined,
  after: Installation,
  id: string,
  enabled: boolean,
): string[] {
  const wasOn = enabledIds(before);
  const isOn = enabledIds(after);
  const others = after.components
    .map((component) => component.id)
    .filter((other) => other !== id && (enabled ? isOn.has(other) && !wasOn.has(other) : wasOn.has(other) && !isOn.has(other)));
  return [id, ...others];
}

/** The success toast of a switch; `libraries` are the switched component's libraries. */
export function switchToast(titles: string[], enabled: boolean, libraries: string[]): SwitchToast {
  const list = titles.join(", ");
  if (titles.length === 1) {
    const title = titles[0];
    if (!enabled) return { key: "components.disabledToast", values: { title } };
    if (libraries.length > 0)
      return { key: "components.enabledWithLibrariesToast", values: { title, list: libraries.join(", ") } };
    return { key: "components.enabledToast", values: { title } };
  }
  if (!enabled) return { key: "components.disabledManyToast", values: { list } };
  if (libraries.length > 0)
    return { key: "components.enabledManyWithLibrariesToast", values: { list, libraries: libraries.join(", ") } };
  return { key: "components.enabledManyToast", values: { list } };
}
