import { Archive, Boxes, House, Info, Layers, Settings, UserRoundCog, type LucideIcon } from "lucide-react";
import { useLayoutEffect, useRef, type ReactNode } from "react";

import type { PatchStatusKind } from "../api/schemas";
import { VelkaroLogo } from "../components";
import type { MessageKey } from "../i18n/dictionaries";
import { AutostartPrompt } from "./AutostartPrompt";
import { useNavigation, type PageName } from "./navigation";
import { usePatchReportQuery, useSelectedClient } from "../data/queries";
import { useText } from "../helpers/text";

type SidebarPage = Exclude<PageName, "install">;

const sidebarEntries: { page: SidebarPage; icon: LucideIcon }[] = [
  { page: "home", icon: House },
  { page: "components", icon: Layers },
  { page: "sets", icon: Boxes },
  { page: "profiles", icon: UserRoundCog },
  { page: "backups", icon: Archive },
  { page: "settings", icon: Settings },
  { page: "about", icon: Info },
];

export type StatusTone = "success" | "gold" | "warning" | "danger" | "dim";

/** The colour of the sidebar's status dot for the kind of the cached report's status. */
export function statusTone(kind: PatchStatusKind | undefined): StatusTone {
  switch (kind) {
    case "up_to_date":
    case "migrated":
    case "updated":
      return "success";
    case "update_available":
      return "gold";
    case "waiting":
      return "warning";
    case "offline":
    case "failed":
      return "danger";
    default:
      return "dim";
  }
}

/** The sidebar entry shown as current: the install page counts as home. */
export function sidebarPage(page: PageName): SidebarPage {
  return page === "install" ? "home" : page;
}

function Sidebar() {
  const t = useText();
  const { page, navigate } = useNavigation();
  const { client } = useSelectedClient();
  const report = usePatchReportQuery().data;
  const current = sidebarPage(page);
  return (
    <aside className="sidebar">
      <div className="sidebar__brand">
        <VelkaroLogo size={30} className="sidebar__logo" />
        <div>
          <p className="sidebar__name">{t("common.appName")}</p>
          <p className="sidebar__subtitle">{t("common.appSubtitle")}</p>
        </div>
      </div>
      <nav className="sidebar__nav" aria-label={t("nav.label")}>
        {sidebarEntries.map(({ page: entry, icon: Icon }) => (
          <button
            key={entry}
            type="button"
            className="sidebar__entry"
            aria-current={entry === current ? "page" : undefined}
            onClick={() => navigate(entry)}
          >
            <Icon size={18} aria-hidden="true" />
            {t(`nav.${entry}` as MessageKey)}
          </button>
        ))}
      </nav>
      {client ? (
        <p className="sidebar__status">
          <span className={`status-dot status-dot--${statusTone(report?.status.kind)}`} aria-hidden="true" />
          {t("client.version", { version: client.version })}
        </p>
      ) : null}
    </aside>
  );
}

export function AppLayout({ children }: { children: ReactNode }) {
  const { page, params } = useNavigation();
  const main = useRef<HTMLElement>(null);
  // Every page shares this scroller: without this, a page would open at the offset
  // where the previous one was left.
  useLayoutEffect(() => {
    if (main.current) main.current.scrollTop = 0;
  }, [page, params]);
  return (
    <div className="app-layout">
      <Sidebar />
      <main className="app-main" ref={main}>
        <div className="app-content">{children}</div>
      </main>
      <AutostartPrompt />
    </div>
  );
}
