import { QueryClient, QueryClientProvider } from "@tanstack/react-query";
import { cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { IntlProvider } from "react-intl";
import { afterEach, describe, expect, it, vi } from "vitest";

import type { SetList } from "../../api/schemas";
import { messagesFor } from "../../i18n/dictionaries";
import { NavigationProvider, useNavigation } from "../../chrome/navigation";
import { queryKeys } from "../../data/queries";
import { pageComponents } from "..";

// Without a native side every command fails at once; the cache holds the answers.
vi.spyOn(console, "warn").mockImplementation(() => undefined);
afterEach(cleanup);

const list: SetList = {
  max: 12,
  sets: [
    { id: "a1", name: "Турнир", components: ["crosshair", "minimap"], created: 1, updated: 1736931600 },
    { id: "b2", name: "x".repeat(38), components: [], created: 2, updated: 1736931600 },
  ],
};

// The navigation state stays readable on the page's element, so Apply can be checked
// without the install wizard's plan.
function CurrentPage() {
  const { page, params } = useNavigation();
  const Page = pageComponents[page];
  return (
    <div data-page={page} data-params={JSON.stringify(params)}>
      <Page />
    </div>
  );
}

function renderSets() {
  const client = new QueryClient({ defaultOptions: { queries: { staleTime: Infinity, retry: false } } });
  client.setQueryData(queryKeys.sets, list);
  client.setQueryData(queryKeys.clients, { clients: [], selected: null });
  return render(
    <QueryClientProvider client={client}>
      <IntlProvider locale="ru" messages={messagesFor("ru")} timeZone="Europe/Moscow">
        <NavigationProvider initial={{ page: "sets", params: {} }}>
          <CurrentPage />
        </NavigationProvider>
      </IntlProvider>
    </QueryClientProvider>,
  );
}

describe("sets page", () => {
  it("lists the sets and applies one into the install wizard", () => {
    const { container } = renderSets();
    expect(screen.getByText("2 из 12")).toBeTruthy();
    expect(screen.getByText("2 компонента · изменена 15 янв. 2025 г., 12:00")).toBeTruthy();
    const row = screen.getByRole("group", { name: "Турнир" });
    expect(within(row).getAllByRole("button").map((b) => b.getAttribute("aria-label") ?? b.textContent)).toEqual([
      "Применить",
      "Скопировать код",
      "Сохранить в файл",
      "Дублировать",
      "Переименовать",
      "Удалить",
    ]);
    fireEvent.click(within(row).getByRole("button", { name: "Применить" }));
    const wizard = container.querySelector('[data-page="install"]');
    expect(wizard?.getAttribute("data-params")).toBe(JSON.stringify({ components: ["crosshair", "minimap"] }));
  });

  it("without a client only the save form is disabled", async () => {
    renderSets();
    const save = screen.getByRole("region", { name: "Сохранить текущий набор" });
    expect(within(save).getByRole("textbox")).toHaveProperty("disabled", true);
    expect(within(save).getByRole("button", { name: "Сохранить сборку" })).toHaveProperty("disabled", true);
    expect(within(save).getByText("В сборку попадут 0 компонентов")).toBeTruthy();

    // The import form refuses a lower-case prefix on the page, before any command.
    const importCard = screen.getByRole("region", { name: "Импорт и перенос" });
    fireEvent.change(within(importCard).getByRole("textbox", { name: "Код сборки" }), {
      target: { value: "ds1.abc" },
    });
    fireEvent.click(within(importCard).getByRole("button", { name: "Импортировать" }));
    expect(await within(importCard).findByRole("alert")).toHaveProperty("textContent", "Код начинается с DS1.");
  });

  it("proposes the copy's name cut at 40 characters", async () => {
    renderSets();
    const row = screen.getByRole("group", { name: "x".repeat(38) });
    fireEvent.click(within(row).getByRole("button", { name: "Дублировать" }));
    const dialog = await screen.findByRole("dialog", { name: "Копия сборки" });
    expect(within(dialog).getByRole("textbox", { name: "Название" })).toHaveProperty("value", `${"x".repeat(38)} (`);
    // Typing goes into the name at once.
    await waitFor(() => expect(document.activeElement).toBe(within(dialog).getByRole("textbox")));
    // A blank name is refused in the dialog, which stays open.
    fireEvent.change(within(dialog).getByRole("textbox"), { target: { value: "  " } });
    fireEvent.click(within(dialog).getByRole("button", { name: "Сохранить" }));
    await waitFor(() => expect(within(dialog).getByRole("alert").textContent).toBe("Введите название до 40 символов"));
  });

  it("opens the rename dialog with focus in the name field", async () => {
    renderSets();
    fireEvent.click(within(screen.getByRole("group", { name: "Турнир" })).getByRole("button", { name: "Переименовать" }));
    const dialog = await screen.findByRole("dialog", { name: "Переименовать сборку" });
    const input = within(dialog).getByRole("textbox", { name: "Название" });
    await waitFor(() => expect(document.activeElement).toBe(input));
    expect(input).toHaveProperty("value", "Турнир");
  });
});
