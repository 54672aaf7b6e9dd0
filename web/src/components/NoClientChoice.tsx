import { Gamepad2 } from "lucide-react";

import { useClientsQuery } from "../data/queries";
import { useText } from "../helpers/text";
import { ClientPicker } from "./ClientPicker";
import { EmptyState } from "./EmptyState";

/** No client is chosen: the hint, and the picker that chooses a found client or a folder. */
export function NoClientChoice() {
  const t = useText();
  const list = useClientsQuery().data;
  return (
    <div className="no-client">
      <EmptyState title={t("client.none")} hint={t("client.noneHint")} icon={<Gamepad2 size={28} />} />
      {list ? <ClientPicker list={list} /> : null}
    </div>
  );
}
