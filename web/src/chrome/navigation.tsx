import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from "react";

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

/**
 * Asked before another page is shown. True holds the navigation: the page asks the
 * user and calls `leave` to go on; false lets it go.
 */
export type LeaveGuard = (leave: () => void) => boolean;

const NavigationContext = createContext<Navigation | null>(null);
const GuardContext = createContext<{ current: LeaveGuard | null } | null>(null);

export function NavigationProvider({
  children,
  initial = { page: "home", params: {} },
}: {
  children: ReactNode;
  initial?: NavigationState;
}) {
  const [state, setState] = useState<NavigationState>(initial);
  const shown = useRef(state.page);
  shown.current = state.page;
  const guard = useRef<LeaveGuard | null>(null);
  // A profile link held by the leave question waits for the profiles page, however the
  // question is answered.
  const waitingCode = useRef<string | undefined>(undefined);
  const navigate = useCallback((page: PageName, params?: PageParams) => {
    const go = () => {
      let next = params ?? {};
      if (page === "profiles") {
        if (next.profileCode === undefined && waitingCode.current !== undefined) {
          next = { ...next, profileCode: waitingCode.current };
        }
        waitingCode.current = undefined;
      }
      setState({ page, params: next });
    };
    if (page !== shown.current && guard.current?.(go)) {
      if (params?.profileCode !== undefined) waitingCode.current = params.profileCode;
      return;
    }
    go();
  }, []);
  const value = useMemo(() => ({ ...state, navigate }), [state, navigate]);
  return (
    <GuardContext.Provider value={guard}>
      <NavigationContext.Provider value={value}>{children}</NavigationContext.Provider>
    </GuardContext.Provider>
  );
}

/** Asks `guard` before another page is shown, while the caller is mounted. */
export function useLeaveGuard(guard: LeaveGuard): void {
  const slot = useContext(GuardContext);
  useEffect(() => {
    if (slot === null) return;
    slot.current = guard;
    return () => {
      if (slot.current === guard) slot.current = null;
    };
  }, [slot, guard]);
}

export function useNavigation(): Navigation {
  const navigation = useContext(NavigationContext);
  if (navigation === null) throw new Error("useNavigation must be used inside NavigationProvider");
  return navigation;
}
