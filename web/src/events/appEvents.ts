import { useQueryClient } from "@tanstack/react-query";
import { useCallback, useRef } from "react";

import { commands, invokeCommand } from "../api/commands";
import { deepLinkSchema, patchReportSchema, type DeepLink } from "../api/schemas";
import { cacheUpdates } from "../data/cacheUpdates";
import { useNavigation, type Navigation } from "../chrome/navigation";
import { useEventListener } from "./listenEvent";

/** Every "patch-report" payload becomes the cached report; its client's installation is fetched again. */
export function usePatchReportEvents(): void {
  const client = useQueryClient();
  useEventListener("patch-report", patchReportSchema, (report) => {
    void cacheUpdates.patchReportArrived(client, report);
  });
}

/**
 * Follows application links. The pending link is taken once the listener is in
 * place, and again after every "deep-link" event; the event only announces a
 * link, the page acts on what take_deep_link returns. A failed take counts as
 * no link.
 */
export function useDeepLinks(onLink: (link: DeepLink) => void): void {
  const latest = useRef(onLink);
  latest.current = onLink;
  const take = useCallback(() => {
    invokeCommand(commands.takeDeepLink)
      .then((link) => {
        if (link !== null) latest.current(link);
      })
      .catch(() => undefined);
  }, []);
  useEventListener("deep-link", deepLinkSchema, take, take);
}

/** Where each kind of link leads. */
export function followLink(navigate: Navigation["navigate"], link: DeepLink): void {
  switch (link.kind) {
    case "open":
      navigate("home");
      break;
    case "profile":
      navigate("profiles", { profileCode: link.code });
      break;
    case "install":
      navigate("install", { preset: link.preset });
      break;
  }
}

/** The page's two event listeners, mounted once for the life of the page. */
export function useAppEvents(): void {
  const { navigate } = useNavigation();
  usePatchReportEvents();
  useDeepLinks((link) => followLink(navigate, link));
}
