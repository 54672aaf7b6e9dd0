// The page table. A page that is built replaces its `pendingPage` entry with its
// own component.
import type { ComponentType } from "react";

import type { PageName } from "../shell/navigation";
import { AboutPage } from "./about/AboutPage";
import { BackupsPage } from "./backups/BackupsPage";
import { ComponentsPage } from "./components/ComponentsPage";
import { pendingPage } from "./PendingPage";
import { ProfilesPage } from "./profiles/ProfilesPage";
import { SettingsPage } from "./settings/SettingsPage";
import { SetsPage } from "./sets/SetsPage";

export const pageComponents: Record<PageName, ComponentType> = {
  home: pendingPage("home"),
  install: pendingPage("install"),
  components: ComponentsPage,
  sets: SetsPage,
  profiles: ProfilesPage,
  backups: BackupsPage,
  settings: SettingsPage,
  about: AboutPage,
};
