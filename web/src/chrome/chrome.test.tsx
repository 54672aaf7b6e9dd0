import { QueryClient, QueryClientProvider, useQuery } from "@tanstack/react-query";
import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import type { ReactNode } from "react";
import { IntlProvider } from "react-intl";
import { afterEach, describe, expect, it, vi } from "vitest";

import type { ClientList, DeepLink, ManagerSettings, PatchReport } from "../api/schemas";
import { followLink } from "../events/appEvents";
import { ConfirmDialog, QueryView } from "../components";
import { messagesFor } from "../i18n/dictionaries";
import { gameClient, settings as settingsFixture } from "../test/fixtures";
import { AppLayout, statusTone } from "./AppLayout";
import { AppProviders } from "./AppProviders";
import { NavigationProvider, useNavigation, type PageName, type PageParams } from "./navigation";
import { PageView } from "./PageView";
import { queryKeys } from "../data/queries";

// Without a native side every command fails at once; the tests give the cache
// the answers the native side would have given.
vi.spyOn(console, "warn").mockImplementation(() => undefined);

afterEach(cleanup);

const answered: ManagerSettings = { ...settingsFixture, autostartAsked: true, language: "ru" };

function cache(entries: [readonly unknown[], unknown][]): QueryClient {
  const client = new QueryClient({ defaultOptions: { queries: { staleTime: Infinity, retry: false } } });
  for (const [key, value] of entries) client.setQueryData(key, value);
  return client;
}

function Shell({ client, page }: { client: QueryClient; page: PageName }) {
  return (
    <QueryClientProvider client={client}>
      <IntlProvider locale="ru" messages={messagesFor("ru")}>
        <NavigationProvider initial={{ page, params: {} }}>
          <AppLayout>
            <p>content</p>
          </AppLayout>
        </NavigationProvider>
      </IntlProvider>
    </QueryClientProvider>
  );
}

describe("the window's chrome", () => {
  it("switches every text when the settings query takes a new language", async () => {
    const client = cache([[queryKeys.settings, answered]]);
    render(
      <AppProviders client={client}>
        <PageView />
      </AppProviders>,
    );
    const nav = screen.getByRole("navigation");
    expect(nav.getAttribute("aria-label")).toBe("Разделы");
    expect(screen.getByRole("button", { name: "Главная" }).getAttribute("aria-current")).toBe("page");
    act(() => {
      client.setQueryData(queryKeys.settings, { ...answered, language: "en" });
    });
    await waitFor(() => expect(nav.getAttribute("aria-label")).toBe("Sections"));
    expect(screen.getByRole("button", { name: "Home" })).toBeTruthy();
    expect(document.documentElement.lang).toBe("en");
  });

  it("shows Home as current on the install page and the selected client's version", () => {
    const list: ClientList = { clients: [gameClient as ClientList["clients"][number]], selected: gameClient.path };
    const report: PatchReport = {
      status: { kind: "up_to_date", gameVersion: "1.36.0.1234", modpackVersion: "2.4.0" },
      clientPath: gameClient.path,
      checkedAt: null,
    };
    const client = cache([
      [queryKeys.settings, answered],
      [queryKeys.clients, list],
      [queryKeys.patchReport, report],
    ]);
    const { container } = render(<Shell client={client} page="install" />);
    expect(screen.getByRole("button", { name: "Главная" }).getAttribute("aria-current")).toBe("page");
    expect(screen.getByText("Версия 1.36.0.1234")).toBeTruthy();
    expect(container.querySelector(".status-dot--success")).not.toBeNull();
  });

  it("shows no status line while the selected path names no listed client", () => {
    const client = cache([
      [queryKeys.settings, answered],
      [queryKeys.clients, { clients: [gameClient], selected: "/elsewhere" }],
    ]);
    render(<Shell client={client} page="home" />);
    expect(screen.queryByText(/^Версия/)).toBeNull();
  });

  it.each<[string | undefined, string]>([
    ["up_to_date", "success"],
    ["migrated", "success"],
    ["updated", "success"],
    ["update_available", "gold"],
    ["update_ready", "dim"],
    ["waiting", "warning"],
    ["offline", "danger"],
    ["failed", "danger"],
    ["idle", "dim"],
    [undefined, "dim"],
  ])("colours the status dot of %s %s", (kind, tone) => {
    expect(statusTone(kind as never)).toBe(tone);
  });

  it("refuses navigation outside its provider", () => {
    function Orphan() {
      useNavigation();
      return null;
    }
    vi.spyOn(console, "error").mockImplementation(() => undefined);
    expect(() => render(<Orphan />)).toThrow("useNavigation must be used inside NavigationProvider");
  });
});

describe("first screen", () => {
  it("is announced once, in the page's locale, after the settings answered", async () => {
    const ready = vi.fn();
    // A native side that never answers: only the cache gives the settings.
    window.__VELKARO__ = {
      invoke: () => new Promise<never>(() => undefined),
      listen: () => Promise.resolve(() => undefined),
      ready,
    };
    try {
      const client = new QueryClient({ defaultOptions: { queries: { staleTime: Infinity, retry: false } } });
      render(
        <AppProviders client={client}>
          <PageView />
        </AppProviders>,
      );
      await new Promise((resolve) => setTimeout(resolve, 100));
      expect(ready).not.toHaveBeenCalled();
      act(() => {
        client.setQueryData(queryKeys.settings, { ...answered, language: "en" });
      });
      await waitFor(() => expect(ready).toHaveBeenCalledWith("en"));
      act(() => {
        client.setQueryData(queryKeys.settings, { ...answered, language: "ru" });
      });
      await new Promise((resolve) => setTimeout(resolve, 100));
      expect(ready).toHaveBeenCalledTimes(1);
    } finally {
      delete window.__VELKARO__;
    }
  });
});

describe("autostart prompt", () => {
  it("asks while the question is unanswered and cannot be dismissed", () => {
    const client = cache([[queryKeys.settings, { ...answered, autostartAsked: false }]]);
    render(<Shell client={client} page="home" />);
    const dialog = screen.getByRole("dialog", { name: "Запускать менеджер при входе в систему?" });
    expect(screen.getByRole("checkbox", { name: "Запускать при входе в систему" }).getAttribute("aria-checked")).toBe("true");
    expect(screen.queryByRole("button", { name: "Закрыть" })).toBeNull();
    expect(screen.getAllByRole("button").map((button) => button.textContent)).toEqual(["Готово"]);
    fireEvent.keyDown(dialog, { key: "Escape" });
    fireEvent.pointerDown(document.querySelector(".dialog__overlay")!);
    expect(screen.getByRole("dialog")).toBe(dialog);
  });

  it("stays away once the question is answered or while the settings are not loaded", () => {
    render(<Shell client={cache([[queryKeys.settings, answered]])} page="home" />);
    expect(screen.queryByRole("dialog")).toBeNull();
    cleanup();
    render(<Shell client={cache([])} page="home" />);
    expect(screen.queryByRole("dialog")).toBeNull();
  });
});

function Texts({ children }: { children: ReactNode }) {
  return (
    <IntlProvider locale="ru" messages={messagesFor("ru")}>
      {children}
    </IntlProvider>
  );
}

describe("shared components", () => {
  it("a confirmation stays open with its pending button after confirming", () => {
    const onConfirm = vi.fn();
    const { rerender } = render(
      <Texts>
        <ConfirmDialog
          title="Удалить?"
          confirmLabel="Удалить"
          cancelLabel="Отмена"
          tone="danger"
          trigger={<button type="button">open</button>}
          onConfirm={onConfirm}
        />
      </Texts>,
    );
    fireEvent.click(screen.getByRole("button", { name: "open" }));
    fireEvent.click(screen.getByRole("button", { name: "Удалить" }));
    expect(onConfirm).toHaveBeenCalledTimes(1);
    rerender(
      <Texts>
        <ConfirmDialog
          title="Удалить?"
          confirmLabel="Удалить"
          cancelLabel="Отмена"
          tone="danger"
          isPending
          trigger={<button type="button">open</button>}
          onConfirm={onConfirm}
        />
      </Texts>,
    );
    const confirm = screen.getByRole("button", { name: "Удалить" }) as HTMLButtonElement;
    expect(screen.getByRole("alertdialog")).toBeTruthy();
    expect(confirm.disabled).toBe(true);
    expect(confirm.getAttribute("aria-busy")).toBe("true");
  });

  it("a query view over a query that cannot run keeps its spinner", () => {
    function Disabled() {
      const query = useQuery({ queryKey: ["installation", null], queryFn: () => 1, enabled: false });
      return (
        <QueryView query={query} loadingLabel="Загрузка…" errorTitle="x" retryLabel="y">
          {() => <p>data</p>}
        </QueryView>
      );
    }
    render(
      <QueryClientProvider client={cache([])}>
        <Disabled />
      </QueryClientProvider>,
    );
    expect(screen.getByRole("status", { name: "Загрузка…" })).toBeTruthy();
    expect(screen.queryByText("data")).toBeNull();
  });
});

describe("application links", () => {
  it.each<[DeepLink, PageName, PageParams]>([
    [{ kind: "open" }, "home", {}],
    [{ kind: "profile", code: "DV1.abc" }, "profiles", { profileCode: "DV1.abc" }],
    [{ kind: "install", preset: "tournament" }, "install", { preset: "tournament" }],
    [{ kind: "install", preset: null }, "install", { preset: null }],
  ])("a %j link leads to %s", (link, page, params) => {
    const visited: [PageName, PageParams | undefined][] = [];
    followLink((to, given) => visited.push([to, given]), link);
    expect(visited).toEqual([[page, page === "home" ? undefined : params]]);
  });
});
