import { QueryClientProvider, type QueryClient } from "@tanstack/react-query";
import { useEffect, useState, type CSSProperties, type ReactNode } from "react";
import { IntlProvider } from "react-intl";
import { Toaster } from "sonner";

import { pageTimeZone, toastDuration } from "../helpers/constants";
import { usePageLocale } from "./locale";
import { NavigationProvider } from "./navigation";
import { createQueryClient } from "../data/queryClient";

function MessageProvider({ children }: { children: ReactNode }) {
  const { locale, messages } = usePageLocale();
  useEffect(() => {
    document.documentElement.lang = locale;
  }, [locale]);
  return (
    <IntlProvider locale={locale} messages={messages} timeZone={pageTimeZone} defaultLocale="ru">
      {children}
      {/* In the sidebar's column, above the client line: no page has a button there, so a
          toast never covers one (bottom-right, it sat over the wizard's Next). */}
      <Toaster
        position="bottom-left"
        theme="dark"
        closeButton
        duration={toastDuration}
        offset={{ left: "var(--toast-offset-left)", bottom: "var(--toast-offset-bottom)" }}
        style={{ "--width": "var(--toast-width)" } as CSSProperties}
      />
    </IntlProvider>
  );
}

/** Query cache, texts with toasts, and navigation, outermost first. */
export function AppProviders({ children, client }: { children: ReactNode; client?: QueryClient }) {
  // One cache for the life of the page.
  const [queryClient] = useState(() => client ?? createQueryClient());
  return (
    <QueryClientProvider client={queryClient}>
      <MessageProvider>
        <NavigationProvider>{children}</NavigationProvider>
      </MessageProvider>
    </QueryClientProvider>
  );
}
