import { act, cleanup, fireEvent, screen, waitFor, within } from "@testing-library/react";
import { useEffect } from "react";
import { afterEach, describe, expect, it, vi } from "vitest";

import type { ClientList, GameClient, ProfileList } from "../../api/schemas";
import { NavigationProvider, useNavigation, type Navigation } from "../../chrome/navigation";
import { queryKeys } from "../../data/queries";
import { gameClient } from "../../test/fixtures";
import { deferred, installBridge, renderPage, testQueryClient } from "../testKit";
import { importFormSchema, nameFormSchema } from "./profileRules";
import { ProfilesPage } from "./ProfilesPage";

vi.spyOn(console, "warn").mockImplementation(() => undefined);
afterEach(cleanup);

const clientPath = gameClient.path;
const selected: ClientList = { clients: [gameClient as GameClient], selected: clientPath };
const none: ClientList = { clients: [], selected: null };

const list: ProfileList = {
  max: 12,
  active: "a1",
  profiles: [
    { id: "a1", name: "Random battles", created: 1, updated: 1736931600, active: true },
    { id: "b2", name: "Tournament", created: 2, updated: null, active: false },
  ],
};
const code = "DV1.eNqrVkpJLElUsqpWykvMTVWqrQUAJdMFOQ";

let navigation: Navigation | null = null;
function NavigationProbe() {
  const current = useNavigation();
  useEffect(() => {
    navigation = current;
  });
  return null;
}

function renderProfiles(clients: ClientList = selected, profileCode?: string, locale: "en" | "ru" = "en") {
  const client = testQueryClient([
    [queryKeys.clients, clients],
    [queryKeys.profiles(clientPath), list],
  ]);
  renderPage(
    <NavigationProvider initial={{ page: "profiles", params: profileCode === undefined ? {} : { profileCode } }}>
      <NavigationProbe />
      <ProfilesPage />
    </NavigationProvider>,
    client,
    locale,
  );
  return client;
}

const card = (name: string) => screen.getByRole("region", { name });
const row = (name: string) => screen.getByRole("group", { name });

describe("profile form rules", () => {
  it("take names of 1 to 40 characters, trimmed and counted in code points", () => {
    expect(nameFormSchema.safeParse({ name: `  ${"a".repeat(40)}  ` }).data).toEqual({ name: "a".repeat(40) });
    expect(nameFormSchema.safeParse({ name: "😀".repeat(40) }).success).toBe(true);
    for (const name of ["a".repeat(41), "   ", "\u3000"]) {
      expect(nameFormSchema.safeParse({ name }).error?.issues[0]?.message).toBe("profiles.validation.name");
    }
  });

  it("take a trimmed DV1. code of at most 49,152 characters and a name sent as null when empty", () => {
    expect(importFormSchema.safeParse({ code: ` \n${code}\r\n `, name: "   " }).data).toEqual({ code, name: null });
    expect(importFormSchema.safeParse({ code, name: " Mine " }).data).toEqual({ code, name: "Mine" });
    const longest = `DV1.${"A".repeat(49_148)}`;
    expect(importFormSchema.safeParse({ code: ` ${longest} `, name: "" }).success).toBe(true);
    for (const bad of [`${longest}A`, "dv1.abc", "DS1.abc", ""]) {
      expect(importFormSchema.safeParse({ code: bad, name: "" }).error?.issues[0]?.message).toBe(
        "profiles.validation.code",
      );
    }
    expect(importFormSchema.safeParse({ code, name: "b".repeat(41) }).success).toBe(false);
  });
});

describe("ProfilesPage", () => {
  it("lists the profiles with the active one marked and its Apply disabled", () => {
    installBridge({});
    renderProfiles();
    expect(screen.getByText("2 of 12")).toBeTruthy();
    const items = within(card("Profiles")).getAllByRole("listitem");
    expect(items.map((item) => item.getAttribute("aria-current"))).toEqual(["true", null]);
    expect(within(items[0]).getByText("Active")).toBeTruthy();
    expect(within(items[0]).getByText("Changed Jan 15, 2025, 12:00 PM")).toBeTruthy();
    expect(within(items[1]).queryByText(/^Changed/)).toBeNull();
    expect(
      within(row("Random battles"))
        .getAllByRole("button")
        .map((b) => b.getAttribute("aria-label") ?? b.textContent),
    ).toEqual(["Apply", "Copy code", "Rename", "Delete"]);
    expect((within(row("Random battles")).getByRole("button", { name: "Apply" }) as HTMLButtonElement).disabled).toBe(
      true,
    );
    expect((within(row("Tournament")).getByRole("button", { name: "Apply" }) as HTMLButtonElement).disabled).toBe(false);
  });

  it("applies another profile: the returned list moves the mark", async () => {
    const answer = deferred<ProfileList>();
    const bridge = installBridge({ activate_profile: () => answer.promise });
    renderProfiles();
    const tournament = row("Tournament");
    fireEvent.click(within(tournament).getByRole("button", { name: "Apply" }));
    // Every action of the row waits while one runs.
    await waitFor(() =>
      expect(within(tournament).getAllByRole("button").every((b) => (b as HTMLButtonElement).disabled)).toBe(true),
    );
    expect((within(row("Random battles")).getByRole("button", { name: "Copy code" }) as HTMLButtonElement).disabled).toBe(
      false,
    );
    answer.resolve({
      ...list,
      active: "b2",
      profiles: list.profiles.map((p) => ({ ...p, active: p.id === "b2" })),
    });
    expect(await screen.findByText("Profile applied")).toBeTruthy();
    expect(bridge.callsOf("activate_profile")).toEqual([{ clientPath, id: "b2" }]);
    const items = within(card("Profiles")).getAllByRole("listitem");
    expect(items.map((item) => item.getAttribute("aria-current"))).toEqual([null, "true"]);
  });

  it("copies a code to the clipboard, and says unknown when the clipboard refuses", async () => {
    const writeText = vi.fn(async (_text: string) => undefined);
    Object.defineProperty(navigator, "clipboard", { configurable: true, value: { writeText } });
    const bridge = installBridge({ export_profile: () => code });
    renderProfiles();
    fireEvent.click(within(row("Tournament")).getByRole("button", { name: "Copy code" }));
    expect(await screen.findByText("Profile code copied")).toBeTruthy();
    expect(writeText).toHaveBeenCalledWith(code);
    expect(bridge.callsOf("export_profile")).toEqual([{ clientPath, id: "b2" }]);

    writeText.mockRejectedValueOnce(new Error("denied"));
    fireEvent.click(within(row("Tournament")).getByRole("button", { name: "Copy code" }));
    expect(await screen.findByText("Something went wrong")).toBeTruthy();
  });

  it("saves under a trimmed name and empties the field; a blank name sends nothing", async () => {
    const saved: ProfileList = {
      ...list,
      active: "c3",
      profiles: [
        ...list.profiles.map((p) => ({ ...p, active: false })),
        { id: "c3", name: "Evening", created: 3, updated: 3, active: true },
      ],
    };
    const bridge = installBridge({ save_profile: () => saved });
    renderProfiles();
    const save = card("Save the current settings");
    const input = within(save).getByRole("textbox", { name: "Name" }) as HTMLInputElement;
    fireEvent.change(input, { target: { value: "   " } });
    fireEvent.click(within(save).getByRole("button", { name: "Save the profile" }));
    expect((await within(save).findByRole("alert")).textContent).toBe("Enter a name of up to 40 characters");
    expect(bridge.callsOf("save_profile")).toEqual([]);

    fireEvent.change(input, { target: { value: "  Evening " } });
    fireEvent.click(within(save).getByRole("button", { name: "Save the profile" }));
    expect(await screen.findByText("Profile saved")).toBeTruthy();
    expect(bridge.callsOf("save_profile")).toEqual([{ clientPath, name: "Evening" }]);
    await waitFor(() => expect(input.value).toBe(""));
    expect(within(card("Profiles")).getAllByRole("listitem")).toHaveLength(3);
  });

  it("shows the command's error and keeps the page as it was", async () => {
    installBridge({
      list_profiles: () => list,
      import_profile: () => Promise.reject({ code: "profile_limit", message: "at most 12 profiles" }),
    });
    renderProfiles();
    const form = card("Import a code");
    const input = within(form).getByRole("textbox", { name: "Profile code" }) as HTMLInputElement;
    fireEvent.change(input, { target: { value: code } });
    fireEvent.click(within(form).getByRole("button", { name: "Import" }));
    expect(await screen.findByText("The profile limit is reached")).toBeTruthy();
    expect(input.value).toBe(code);
    expect(within(card("Profiles")).getAllByRole("listitem")).toHaveLength(2);
  });

  it("says so when an import adds no profile, one of the same name and settings being there", async () => {
    installBridge({ list_profiles: () => list, import_profile: () => list });
    renderProfiles(selected, undefined, "ru");
    const form = card("Импорт кода");
    const input = within(form).getByRole("textbox", { name: "Код профиля" }) as HTMLInputElement;
    fireEvent.change(input, { target: { value: code } });
    fireEvent.click(within(form).getByRole("button", { name: "Импортировать" }));
    expect(await screen.findByText("Этот профиль уже есть в списке")).toBeTruthy();
    expect(screen.queryByText("Профиль импортирован")).toBeNull();
    await waitFor(() => expect(input.value).toBe(""));
  });

  it("renames in a dialog that starts with the name and closes on success", async () => {
    const bridge = installBridge({
      rename_profile: (args) => ({
        ...list,
        profiles: list.profiles.map((p) => (p.id === args.id ? { ...p, name: String(args.name) } : p)),
      }),
    });
    renderProfiles();
    fireEvent.click(within(row("Tournament")).getByRole("button", { name: "Rename" }));
    const dialog = await screen.findByRole("dialog", { name: "Rename the profile" });
    const input = within(dialog).getByRole("textbox", { name: "Name" }) as HTMLInputElement;
    expect(input.value).toBe("Tournament");
    await waitFor(() => expect(document.activeElement).toBe(input));
    fireEvent.change(input, { target: { value: "x".repeat(41) } });
    fireEvent.click(within(dialog).getByRole("button", { name: "Save" }));
    expect((await within(dialog).findByRole("alert")).textContent).toBe("Enter a name of up to 40 characters");
    fireEvent.change(input, { target: { value: " Finals " } });
    fireEvent.click(within(dialog).getByRole("button", { name: "Save" }));
    expect(await screen.findByText("Profile renamed")).toBeTruthy();
    expect(bridge.callsOf("rename_profile")).toEqual([{ clientPath, id: "b2", name: "Finals" }]);
    await waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());
    expect(row("Finals")).toBeTruthy();
  });

  it("deletes after a danger confirmation", async () => {
    const bridge = installBridge({ delete_profile: () => ({ ...list, profiles: [list.profiles[0]] }) });
    renderProfiles(selected, undefined, "ru");
    fireEvent.click(within(row("Tournament")).getByRole("button", { name: "Удалить" }));
    const confirm = await screen.findByRole("alertdialog", { name: "Удалить профиль «Tournament»?" });
    expect(within(confirm).getByText("Текущие настройки в игре не изменятся.")).toBeTruthy();
    fireEvent.click(within(confirm).getByRole("button", { name: "Удалить" }));
    expect(await screen.findByText("Профиль удалён")).toBeTruthy();
    expect(bridge.callsOf("delete_profile")).toEqual([{ clientPath, id: "b2" }]);
    expect(within(card("Профили")).getAllByRole("listitem")).toHaveLength(1);
  });

  it("without a client lists nothing and disables both forms", () => {
    const bridge = installBridge({});
    renderProfiles(none);
    expect(screen.queryByRole("status", { name: "Loading…" })).toBeNull();
    expect(screen.getByText("No client selected")).toBeTruthy();
    for (const name of ["Save the current settings", "Import a code"]) {
      const form = card(name);
      for (const control of [...within(form).getAllByRole("textbox"), ...within(form).getAllByRole("button")]) {
        expect((control as HTMLInputElement).disabled).toBe(true);
      }
    }
    expect(bridge.invoke).not.toHaveBeenCalled();
  });

  it("takes the code of a link into the import form and imports it as sent", async () => {
    const imported: ProfileList = {
      ...list,
      profiles: [...list.profiles, { id: "d4", name: "Shared", created: 4, updated: 4, active: false }],
    };
    const bridge = installBridge({ list_profiles: () => list, import_profile: () => imported });
    renderProfiles(selected, "dv1.bad");
    const form = card("Import a code");
    const input = within(form).getByRole("textbox", { name: "Profile code" }) as HTMLInputElement;
    const name = within(form).getByRole("textbox", { name: "Name (optional)" }) as HTMLInputElement;
    expect(input.value).toBe("dv1.bad");
    expect(within(form).getByText("The profile code from the link is filled in — check it and import")).toBeTruthy();
    // A link code that breaks the rules says so only once the user submits.
    expect(within(form).queryByRole("alert")).toBeNull();
    fireEvent.click(within(form).getByRole("button", { name: "Import" }));
    expect((await within(form).findByRole("alert")).textContent).toBe("A code starts with DV1.");

    // Another link replaces the code and empties the name; the same code again changes nothing.
    fireEvent.change(name, { target: { value: "Typed" } });
    act(() => navigation?.navigate("profiles", { profileCode: code }));
    await waitFor(() => expect(input.value).toBe(code));
    expect(name.value).toBe("");
    fireEvent.change(name, { target: { value: "Typed" } });
    act(() => navigation?.navigate("profiles", { profileCode: code }));
    expect(name.value).toBe("Typed");

    fireEvent.change(input, { target: { value: `\n ${code} \n` } });
    fireEvent.change(name, { target: { value: "   " } });
    fireEvent.click(within(form).getByRole("button", { name: "Import" }));
    expect(await screen.findByText("Profile imported")).toBeTruthy();
    expect(bridge.callsOf("import_profile")).toEqual([{ clientPath, code, name: null }]);
    await waitFor(() => expect(input.value).toBe(""));
    expect(name.value).toBe("");
    // The hint stays while the page keeps the link's code.
    expect(within(form).getByText("The profile code from the link is filled in — check it and import")).toBeTruthy();
    expect(within(card("Profiles")).getAllByRole("listitem")).toHaveLength(3);
  });
});
