// The profiles page: the saved in-game settings of the selected client's mod pack. Every
// command works on the selected client, so without one nothing is listed and both forms
// are disabled. An application link profile/<code> lands here with its code filled into
// the import form.
import { useMutation, useQueryClient } from "@tanstack/react-query";
import { Check, Copy, Pencil, UserRoundCog } from "lucide-react";
import { useState } from "react";
import type { z } from "zod";

import { commands, invokeCommand } from "../../api/commands";
import type { ProfileList } from "../../api/schemas";
import {
  Badge,
  CodeImportCard,
  ItemRow,
  ListCard,
  NameDialog,
  NameSaveCard,
  NoClientChoice,
  PageHeader,
} from "../../components";
import { cacheUpdates } from "../../data/cacheUpdates";
import { useItemMutation } from "../../data/itemMutation";
import { writeCodeToClipboard } from "../../helpers/clipboard";
import { fromUnixSeconds, useFormatDateTime } from "../../helpers/dates";
import { newById } from "../../helpers/lists";
import { useNavigation } from "../../chrome/navigation";
import { useProfilesQuery, useSelectedClient } from "../../data/queries";
import { useText } from "../../helpers/text";
import { toasts, useErrorToast } from "../../helpers/toasts";
import { importFormSchema, nameFormSchema } from "./profileRules";

type Profile = ProfileList["profiles"][number];
type ImportValues = z.output<typeof importFormSchema>;

/** Puts a returned list into the ['profiles', clientPath] query. */
function useProfilesChanged() {
  const client = useQueryClient();
  return (clientPath: string, list: ProfileList) => cacheUpdates.profilesChanged(client, clientPath, list);
}

export function ProfilesPage() {
  const t = useText();
  const { clientPath } = useSelectedClient();
  return (
    <>
      <PageHeader title={t("profiles.title")} description={t("profiles.description")} />
      <ProfileListCard clientPath={clientPath} />
      <SaveProfileCard clientPath={clientPath} />
      <ImportProfileCard clientPath={clientPath} />
    </>
  );
}

function ProfileListCard({ clientPath }: { clientPath: string | null }) {
  const t = useText();
  return (
    <ListCard
      title={t("profiles.title")}
      query={useProfilesQuery(clientPath)}
      items={(list) => list.profiles}
      countKey="profiles.count"
      empty={{ title: t("profiles.empty"), hint: t("profiles.emptyHint"), icon: <UserRoundCog size={28} /> }}
      idle={<NoClientChoice />}
      // Without a client the query is switched off and no row is asked for.
      row={(profile) => (clientPath === null ? null : <ProfileRow clientPath={clientPath} profile={profile} />)}
    />
  );
}

function ProfileRow({ clientPath, profile }: { clientPath: string; profile: Profile }) {
  const t = useText();
  const formatDate = useFormatDateTime();
  const profilesChanged = useProfilesChanged();
  const [renaming, setRenaming] = useState(false);
  const ids = { clientPath, id: profile.id };
  const updated = fromUnixSeconds(profile.updated);
  const listChanged = (list: ProfileList) => profilesChanged(clientPath, list);

  const activate = useItemMutation(
    () => invokeCommand({ ...commands.activateProfile, args: ids }),
    "profiles.activated",
    listChanged,
  );
  const copyCode = useItemMutation(
    async () => writeCodeToClipboard(await invokeCommand({ ...commands.exportProfile, args: ids })),
    "profiles.copied",
  );
  const rename = useItemMutation(
    (name: string) => invokeCommand({ ...commands.renameProfile, args: { ...ids, name } }),
    "profiles.renamed",
    (list) => {
      listChanged(list);
      setRenaming(false);
    },
  );
  const remove = useItemMutation(
    () => invokeCommand({ ...commands.deleteProfile, args: ids }),
    "profiles.deleted",
    listChanged,
  );
  const busy = [activate, copyCode, rename, remove].some((m) => m.isPending);

  return (
    <ItemRow
      name={profile.name}
      badge={profile.active ? <Badge tone="accent">{t("profiles.active")}</Badge> : null}
      details={updated ? t("profiles.updated", { date: formatDate(updated) }) : null}
      current={profile.active}
      busy={busy}
      primary={{
        label: t("profiles.activate"),
        icon: <Check size={14} aria-hidden="true" />,
        disabled: profile.active,
        isPending: activate.isPending,
        onClick: () => activate.mutate(),
      }}
      actions={[
        { label: t("profiles.export"), icon: <Copy size={14} aria-hidden="true" />, onClick: () => copyCode.mutate() },
        { label: t("profiles.rename"), icon: <Pencil size={14} aria-hidden="true" />, onClick: () => setRenaming(true) },
      ]}
      remove={{
        title: t("profiles.deleteTitle", { name: profile.name }),
        description: t("profiles.deleteDescription"),
        isPending: remove.isPending,
        onConfirm: () => remove.mutate(),
      }}
    >
      {renaming ? (
        <NameDialog
          title={t("profiles.renameTitle")}
          label={t("profiles.name")}
          initial={profile.name}
          schema={nameFormSchema}
          formClassName="entry-form"
          followInitial
          isPending={busy}
          onClose={() => setRenaming(false)}
          onSave={(name) => rename.mutate(name)}
        />
      ) : null}
    </ItemRow>
  );
}

function SaveProfileCard({ clientPath }: { clientPath: string | null }) {
  const t = useText();
  const profilesChanged = useProfilesChanged();
  const save = useItemMutation(
    ({ path, name }: { path: string; name: string }) =>
      invokeCommand({ ...commands.saveProfile, args: { clientPath: path, name } }),
    "profiles.saved",
    (list, { path }) => profilesChanged(path, list),
  );
  return (
    <NameSaveCard
      title={t("profiles.saveTitle")}
      label={t("profiles.name")}
      placeholder={t("profiles.namePlaceholder")}
      saveLabel={t("profiles.save")}
      schema={nameFormSchema}
      inline
      disabled={clientPath === null}
      isPending={save.isPending}
      onSave={(name, clear) => {
        if (clientPath !== null) save.mutate({ path: clientPath, name }, { onSuccess: clear });
      }}
    />
  );
}

function ImportProfileCard({ clientPath }: { clientPath: string | null }) {
  const t = useText();
  const showError = useErrorToast();
  const profilesChanged = useProfilesChanged();
  const linkCode = useNavigation().params.profileCode ?? "";
  const importCode = useMutation({
    // The list as it stands: a code of a profile that is here already adds nothing.
    mutationFn: async ({ path, values }: { path: string; values: ImportValues }) => {
      const before = await invokeCommand({ ...commands.listProfiles, args: { clientPath: path } });
      return { before, after: await invokeCommand({ ...commands.importProfile, args: { clientPath: path, ...values } }) };
    },
    onSuccess: ({ before, after }, { path }) => {
      profilesChanged(path, after);
      const added = newById(before.profiles, after.profiles).length > 0;
      toasts.success(t(added ? "profiles.imported" : "profiles.alreadyThere"));
    },
    onError: showError,
  });
  return (
    <CodeImportCard
      title={t("profiles.importTitle")}
      codeLabel={t("profiles.code")}
      codeHint={linkCode !== "" ? t("profiles.fromLink") : undefined}
      codePlaceholder={t("profiles.codePlaceholder")}
      nameLabel={t("profiles.importName")}
      importLabel={t("profiles.import")}
      schema={importFormSchema}
      linkCode={linkCode}
      disabled={clientPath === null}
      isPending={importCode.isPending}
      onImport={(values, clear) => {
        if (clientPath !== null) importCode.mutate({ path: clientPath, values }, { onSuccess: clear });
      }}
    />
  );
}
