import { useCallback, type MouseEvent, type ReactNode } from "react";

import { openUrl } from "../api/plugins";
import { useText } from "./text";
import { toasts } from "./toasts";

/** Opens an outside address in the system's default program; a refusal or failure shows common.linkBlocked. */
export function useOpenExternal(): (href: string) => void {
  const t = useText();
  return useCallback(
    (href: string) => {
      openUrl(href).catch(() => toasts.error(t("common.linkBlocked")));
    },
    [t],
  );
}

/** A link to an outside address; the web view itself never navigates to it. */
export function ExternalLink({
  href,
  children,
  className,
}: {
  href: string;
  children: ReactNode;
  className?: string;
}) {
  const open = useOpenExternal();
  const onClick = (event: MouseEvent<HTMLAnchorElement>) => {
    event.preventDefault();
    open(href);
  };
  return (
    <a
      className={className ?? "external-link"}
      href={href}
      target="_blank"
      rel="noreferrer noopener"
      onClick={onClick}
      onAuxClick={(event) => event.preventDefault()}
    >
      {children}
    </a>
  );
}
