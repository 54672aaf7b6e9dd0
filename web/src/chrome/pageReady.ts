import { useEffect, useRef } from "react";
import { useIntl } from "react-intl";

import { signalReady } from "../bridge";
import { useSettingsQuery } from "../data/queries";

const nextFrame = () =>
  new Promise<void>((resolve) => {
    if (typeof requestAnimationFrame === "function") requestAnimationFrame(() => resolve());
    else setTimeout(resolve, 0);
  });

/** Resolves once the fonts the laid-out texts use have loaded and two frames have been drawn since. */
async function firstScreenPainted(): Promise<void> {
  await nextFrame();
  if (typeof document !== "undefined" && document.fonts) await document.fonts.ready;
  await nextFrame();
  await nextFrame();
}

/**
 * Tells the native side once that the first screen is painted: after the settings
 * answered (so the language is final) and the fonts in use loaded. The window's
 * tests wait for it instead of guessing a time.
 */
export function usePageReady(): void {
  const settled = useSettingsQuery().status !== "pending";
  const { locale } = useIntl();
  const told = useRef(false);
  const latestLocale = useRef(locale);
  latestLocale.current = locale;
  useEffect(() => {
    if (!settled || told.current) return;
    told.current = true;
    let mounted = true;
    void firstScreenPainted().then(() => {
      if (mounted) signalReady(latestLocale.current);
    });
    return () => {
      mounted = false;
    };
  }, [settled]);
}
