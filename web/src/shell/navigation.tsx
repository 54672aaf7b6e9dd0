import { createContext, useCallback, useContext, useMemo, useState, type ReactNode } from "react";

export const pageNames = [
  "home",
  "install",
  "components",
  "sets",
  "profiles",
  "backups",
  "settings",
  "about",
] as const;
export type PageName = (typeof pageNames)[number];

/** Navigation parameters in use: preset and components for "install", profileCode for "profiles". */
export interface PageParams {
  preset?: string | null;
  components?: string[];
  profileCode?: string;
}

export interface NavigationState {
  page: PageName;
  params: PageParams;
}

export interface Navigation extends NavigationState {
  /** Replaces page and params together. */
  navigate(page: PageName, params?: PageParams): void;
}

const NavigationContext = createContext<Navigation | null>(null);

export function NavigationProvider({
  children,
  initial = { page: "home", params: {} },
}: {
  children: ReactNode;
  initial?: NavigationState;
}) {
  const [state, setState] = useState<NavigationState>(initial);
  const navigate = useCallback((page: PageName, params?: PageParams) => {
    setState({ page, params: params ?? {} });
  }, []);
  const value = useMemo(() => ({ ...state, navigate }), [state, navigate]);
  return <NavigationContext.Provider value={value}>{children}</NavigationContext.Provider>;
}

export function useNavigation(): Navigation {
  const navigation = useContext(NavigationContext);
  if (navigation === null) throw new Error("useNavigation must be used inside NavigationProvider");
  return navigation;
}
