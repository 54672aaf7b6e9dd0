// The start page: is the mod pack current, is the mods folder healthy, which
// client is chosen and what is installed in it.
import { PageHeader } from "../../components";
import { useText } from "../../helpers/text";
import { ConflictsCard } from "../components/ConflictsCard";
import { ClientCard } from "./ClientCard";
import { ModpackCard } from "./ModpackCard";
import { PatchCard } from "./PatchCard";
import "./home.css";

export function HomePage() {
  const t = useText();
  return (
    <>
      <PageHeader title={t("home.title")} />
      <PatchCard />
      <ConflictsCard hideWhenClean />
      <ClientCard />
      <ModpackCard />
    </>
  );
}
