import type { ClientList, GameClient } from "../api/schemas";
import type { SelectOption } from "./Select";

export interface ClientChoice {
  options: SelectOption[];
  /** The selected path when it is listed, else the empty text. */
  value: string;
}

/**
 * The picker's options in list order ("version · branch · path"; a client with a
 * problem cannot be chosen) and its value. While no listed client is selected an
 * empty, unchoosable first option keeps the select from showing a client that is
 * not the selected one.
 */
export function clientChoice(
  list: ClientList,
  branchText: (branch: GameClient["branch"]) => string,
): ClientChoice {
  const options: SelectOption[] = list.clients.map((client) => ({
    value: client.path,
    label: `${client.version} · ${branchText(client.branch)} · ${client.path}`,
    disabled: client.problem !== null,
  }));
  const listed = list.selected !== null && list.clients.some((client) => client.path === list.selected);
  if (listed) return { options, value: list.selected as string };
  return { options: [{ value: "", label: "", disabled: true }, ...options], value: "" };
}
