// The page table. A page that is built replaces its `pendingPage` entry with its
// own component.
import type { ComponentType } from "react";

import type { PageName } from "../shell/navigation";
import { pendingPage } from "./PendingPage";
import { SetsPage } from "./sets/SetsPage";

export const pageComponents: Record<PageName, ComponentType> = {
  home: pendingPage("home"),
  install: pendingPage("install"),
  components: pendingPage("components"),
  sets: SetsPage,
  profiles: pendingPage("profiles"),
  backups: pendingPage("backups"),
  settings: pendingPage("settings"),
  about: pendingPage("about"),
};
