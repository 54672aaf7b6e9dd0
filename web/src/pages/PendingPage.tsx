import {
  Archive,
  Boxes,
  House,
  Info,
  Layers,
  PackagePlus,
  Settings,
  UserRoundCog,
  type LucideIcon,
} from "lucide-react";
import type { ComponentType } from "react";

import { EmptyState } from "../components";
import type { MessageKey } from "../i18n/dictionaries";
import type { PageName } from "../shell/navigation";
import { useNavigation } from "../shell/navigation";
import { useText } from "../shell/text";

const icons: Record<PageName, LucideIcon> = {
  home: House,
  install: PackagePlus,
  components: Layers,
  sets: Boxes,
  profiles: UserRoundCog,
  backups: Archive,
  settings: Settings,
  about: Info,
};

/**
 * What a page shows until it is built: the shell's empty state under the page's title.
 * The parameters it was opened with stay readable on its element, so a caller's
 * navigation can be checked before the page exists.
 */
export function pendingPage(page: PageName): ComponentType {
  const Icon = icons[page];
  function PendingPage() {
    const t = useText();
    const { params } = useNavigation();
    return (
      <div className="pending-page" data-page={page} data-params={JSON.stringify(params)}>
        <EmptyState title={t(`${page}.title` as MessageKey)} icon={<Icon size={28} />} />
      </div>
    );
  }
  PendingPage.displayName = `PendingPage(${page})`;
  return PendingPage;
}
