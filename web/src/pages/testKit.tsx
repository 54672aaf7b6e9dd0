// What the page tests share: a bridge that answers commands from a table, as
// the native side would, and the providers a page renders in.
import { QueryClient, QueryClientProvider } from "@tanstack/react-query";
import { render, type RenderResult } from "@testing-library/react";
import type { ReactNode } from "react";
import { IntlProvider } from "react-intl";
import { Toaster } from "sonner";
import { vi } from "vitest";

import { messagesFor, type Locale } from "../i18n/dictionaries";
import { pageTimeZone } from "../helpers/constants";
import { NavigationProvider } from "../chrome/navigation";

export type Reply = (args: Record<string, unknown>) => unknown;

/**
 * Installs `window.__VELKARO__` answering each command by its entry: the
 * returned value (or the resolved promise) is the result, a thrown value the
 * error. A command without an entry fails as the native side does.
 */
export function installBridge(replies: Record<string, Reply>) {
  const invoke = vi.fn(async (cmd: string, args: Record<string, unknown>) => {
    const reply = replies[cmd];
    if (!reply) throw `Command ${cmd} not found`;
    return reply(args);
  });
  Object.defineProperty(window, "__VELKARO__", {
    configurable: true,
    value: { invoke, listen: async () => () => undefined },
  });
  return {
    invoke,
    /** The arguments of every call of the command, in order. */
    callsOf: (cmd: string) => invoke.mock.calls.filter(([name]) => name === cmd).map(([, args]) => args),
  };
}

export function testQueryClient(entries: [readonly unknown[], unknown][] = []): QueryClient {
  const client = new QueryClient({
    defaultOptions: { queries: { staleTime: Infinity, retry: false }, mutations: { retry: false } },
  });
  for (const [key, value] of entries) client.setQueryData(key, value);
  return client;
}

export function renderPage(ui: ReactNode, client: QueryClient, locale: Locale = "en"): RenderResult {
  return render(
    <QueryClientProvider client={client}>
      <IntlProvider locale={locale} messages={messagesFor(locale)} timeZone={pageTimeZone}>
        <NavigationProvider>{ui}</NavigationProvider>
        <Toaster />
      </IntlProvider>
    </QueryClientProvider>,
  );
}

/** A promise settled from outside, to hold a command while the test looks. */
export function deferred<T>() {
  let resolve!: (value: T) => void;
  let reject!: (reason: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}
