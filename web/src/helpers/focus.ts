// Keyboard focus after an action whose own button goes away: without a target of its
// own it falls to the page body, and the next Tab starts again at the top.
import type { RefObject } from "react";

const controls = "button, [href], input, select, textarea, [tabindex]:not([tabindex='-1'])";

/** Whether focus went with the element that held it: the page body holds it then. */
export function focusLost(): boolean {
  const active = document.activeElement;
  return active === null || active === document.body || !active.isConnected;
}

/** Focuses the first enabled control inside `area`; false when it has none. */
export function focusFirstControl(area: Element): boolean {
  for (const control of area.querySelectorAll<HTMLElement>(controls)) {
    if (control.matches(":disabled")) continue;
    control.focus();
    if (document.activeElement === control) return true;
  }
  return false;
}

/**
 * The dialog's onCloseAutoFocus for a trigger that may go, or be disabled, with what the
 * dialog did: while the trigger can take focus back it does, else `instead` gives it.
 */
export function focusInsteadOfGoneTrigger(trigger: RefObject<HTMLElement | null>, instead: () => void) {
  return (event: Event) => {
    const back = trigger.current;
    if (back?.isConnected && !back.matches(":disabled")) return;
    event.preventDefault();
    instead();
  };
}

/**
 * Where focus goes once the list row holding `inside` is gone: the next row, else the one
 * before, else the list's card. Taken while the row is still there.
 */
export function focusAfterRow(inside: Element | null): () => void {
  const row = inside?.closest("li") ?? null;
  const neighbours = [row?.nextElementSibling ?? null, row?.previousElementSibling ?? null];
  const card = row?.closest("section") ?? null;
  return () => {
    for (const neighbour of neighbours) {
      if (neighbour?.isConnected && focusFirstControl(neighbour)) return;
    }
    if (card?.isConnected && card instanceof HTMLElement) {
      // Reached by script only, as a landing place.
      if (!card.hasAttribute("tabindex")) card.tabIndex = -1;
      card.focus();
    }
  };
}
