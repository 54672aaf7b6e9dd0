// The page table.
import type { ComponentType } from "react";

import type { PageName } from "../chrome/navigation";
import { AboutPage } from "./about/AboutPage";
import { BackupsPage } from "./backups/BackupsPage";
import { ComponentsPage } from "./components/ComponentsPage";
import { HomePage } from "./home/HomePage";
import { InstallPage } from "./install/InstallPage";
import { ProfilesPage } from "./profiles/ProfilesPage";
import { SettingsPage } from "./settings/SettingsPage";
import { SetsPage } from "./sets/SetsPage";

export const pageComponents: Record<PageName, ComponentType> = {
  home: HomePage,
  install: InstallPage,
  components: ComponentsPage,
  sets: SetsPage,
  profiles: ProfilesPage,
  backups: BackupsPage,
  settings: SettingsPage,
  about: AboutPage,
};
