// The page's only contact with the native side: the object `window.__VELKARO__`
// that the native side defines before any page script runs.

export interface VelkaroBridge {
  /** Runs a command; resolves with its result, rejects with its error value as sent. */
  invoke(cmd: string, args: Record<string, unknown>): Promise<unknown>;
  /** Registers an event listener; resolves with the function that removes it. */
  listen(event: string, handler: (payload: unknown) => void): Promise<() => void>;
  /** Told once per page load that the first screen is painted, in this locale. */
  ready?(locale: string): void;
}

declare global {
  interface Window {
    __VELKARO__?: VelkaroBridge;
  }
}

function bridge(): VelkaroBridge {
  const found = typeof window === "undefined" ? undefined : window.__VELKARO__;
  if (!found) {
    throw new Error("the native bridge is not available");
  }
  return found;
}

/** Sends an application command or a plugin command (key "plugin:<group>|<command>"). */
export function invoke(cmd: string, args: Record<string, unknown>): Promise<unknown> {
  try {
    return bridge().invoke(cmd, args);
  } catch (error) {
    return Promise.reject(error);
  }
}

/** Listens to a native event; resolves with the function that removes the listener. */
export function listen(event: string, handler: (payload: unknown) => void): Promise<() => void> {
  try {
    return bridge().listen(event, handler);
  } catch (error) {
    return Promise.reject(error);
  }
}

/** Tells the native side that the first screen is painted; a bridge without `ready` is not told. */
export function signalReady(locale: string): void {
  const found = typeof window === "undefined" ? undefined : window.__VELKARO__;
  found?.ready?.(locale);
}

/** Keys of the framework plugin commands the page is allowed to call. */
export const pluginCommands = {
  dialogOpen: "plugin:dialog|open",
  dialogSave: "plugin:dialog|save",
  openUrl: "plugin:opener|open_url",
  restart: "plugin:process|restart",
  updaterCheck: "plugin:updater|check",
  updaterDownloadAndInstall: "plugin:updater|download_and_install",
  resourcesClose: "plugin:resources|close",
} as const;

/** The asset-protocol address under which the web view loads a local file. */
export function assetUrl(path: string): string {
  return `asset://localhost/${encodeURIComponent(path)}`;
}
