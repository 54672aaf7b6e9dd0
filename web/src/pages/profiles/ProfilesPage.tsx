// The profiles page: the saved in-game settings of the selected client's mod pack. Every
// command works on the selected client, so without one nothing is listed and both forms
// are disabled. An application link profile/<code> lands here with its code filled into
// the import form.
import { zodResolver } from "@hookform/resolvers/zod";
import { useMutation, useQueryClient } from "@tanstack/react-query";
import { Check, Copy, Import, Pencil, Save, Trash2, UserRoundCog } from "lucide-react";
import { useEffect, useState, type ReactNode } from "react";
import { useForm } from "react-hook-form";
import type { z } from "zod";

import { commands, invokeCommand } from "../../api/commands";
import type { ProfileList } from "../../api/schemas";
import {
  Badge,
  Button,
  Card,
  ConfirmDialog,
  EmptyState,
  Field,
  ImportCodeFields,
  NameDialog,
  PageHeader,
  QueryView,
  TextInput,
} from "../../components";
import type { MessageKey } from "../../i18n/dictionaries";
import { cacheUpdates } from "../../data/cacheUpdates";
import { writeCodeToClipboard } from "../../helpers/clipboard";
import { fromUnixSeconds, useFormatDateTime } from "../../helpers/dates";
import { useNavigation } from "../../chrome/navigation";
import { useProfilesQuery, useSelectedClient } from "../../data/queries";
import { useText } from "../../helpers/text";
import { toasts, useErrorToast } from "../../helpers/toasts";
import { NoClientChoice } from "../client/NoClientChoice";
import { importFormSchema, nameFormSchema } from "./profileRules";
import "./profiles.css";

type Profile = ProfileList["profiles"][number];
type NameForm = z.input<typeof nameFormSchema>;
type NameValues = z.output<typeof nameFormSchema>;
type ImportForm = z.input<typeof importFormSchema>;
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
  const query = useProfilesQuery(clientPath);
  const list = query.data;
  return (
    <Card
      title={t("profiles.title")}
      actions={
        list && list.max > 0 ? (
          <Badge>{t("profiles.count", { count: list.profiles.length, max: list.max })}</Badge>
        ) : null
      }
    >
      <QueryView
        query={query}
        loadingLabel={t("common.loading")}
        errorTitle={t("common.loadFailed")}
        retryLabel={t("common.retry")}
        idle={<NoClientChoice />}
      >
        {(data) =>
          clientPath === null ? null : data.profiles.length === 0 ? (
            <EmptyState
              title={t("profiles.empty")}
              hint={t("profiles.emptyHint")}
              icon={<UserRoundCog size={28} />}
            />
          ) : (
            <ul className="profile-list">
              {rowKeys(data.profiles).map((key, index) => (
                <ProfileRow key={key} clientPath={clientPath} profile={data.profiles[index]} />
              ))}
            </ul>
          )
        }
      </QueryView>
    </Card>
  );
}

/** Row keys: the id, and the how-many-th profile with that id it is (ids need not be unique). */
function rowKeys(profiles: Profile[]): string[] {
  const seen = new Map<string, number>();
  return profiles.map((profile) => {
    const n = seen.get(profile.id) ?? 0;
    seen.set(profile.id, n + 1);
    return `${profile.id}#${n}`;
  });
}

function ProfileRow({ clientPath, profile }: { clientPath: string; profile: Profile }) {
  const t = useText();
  const formatDate = useFormatDateTime();
  const updated = fromUnixSeconds(profile.updated);
  return (
    <li
      className={profile.active ? "profile-row profile-row--active" : "profile-row"}
      aria-current={profile.active ? "true" : undefined}
    >
      <div className="profile-row__text">
        <p className="profile-row__name">
          <span>{profile.name}</span>
          {profile.active ? <Badge tone="accent">{t("profiles.active")}</Badge> : null}
        </p>
        {updated ? <p className="profile-row__details">{t("profiles.updated", { date: formatDate(updated) })}</p> : null}
      </div>
      <ProfileActions clientPath={clientPath} profile={profile} />
    </li>
  );
}

function ProfileActions({ clientPath, profile }: { clientPath: string; profile: Profile }) {
  const t = useText();
  const showError = useErrorToast();
  const profilesChanged = useProfilesChanged();
  const [renaming, setRenaming] = useState(false);
  const ids = { clientPath, id: profile.id };

  const activate = useMutation({
    mutationFn: () => invokeCommand({ ...commands.activateProfile, args: ids }),
    onSuccess: (list) => {
      profilesChanged(clientPath, list);
      toasts.success(t("profiles.activated"));
    },
    onError: showError,
  });
  const copyCode = useMutation({
    mutationFn: async () => writeCodeToClipboard(await invokeCommand({ ...commands.exportProfile, args: ids })),
    onSuccess: () => toasts.success(t("profiles.copied")),
    onError: showError,
  });
  const rename = useMutation({
    mutationFn: (name: string) => invokeCommand({ ...commands.renameProfile, args: { ...ids, name } }),
    onSuccess: (list) => {
      profilesChanged(clientPath, list);
      setRenaming(false);
      toasts.success(t("profiles.renamed"));
    },
    onError: showError,
  });
  const remove = useMutation({
    mutationFn: () => invokeCommand({ ...commands.deleteProfile, args: ids }),
    onSuccess: (list) => {
      profilesChanged(clientPath, list);
      toasts.success(t("profiles.deleted"));
    },
    onError: showError,
  });
  const busy = [activate, copyCode, rename, remove].some((m) => m.isPending);

  const iconButton = (label: MessageKey, icon: ReactNode, onClick?: () => void) => (
    <Button variant="ghost" size="icon" aria-label={t(label)} title={t(label)} disabled={busy} onClick={onClick}>
      {icon}
    </Button>
  );

  return (
    <div className="profile-row__actions" role="group" aria-label={profile.name}>
      <Button
        variant="secondary"
        size="sm"
        disabled={busy || profile.active}
        isPending={activate.isPending}
        onClick={() => activate.mutate()}
      >
        {activate.isPending ? null : <Check size={14} aria-hidden="true" />}
        {t("profiles.activate")}
      </Button>
      {iconButton("profiles.export", <Copy size={14} aria-hidden="true" />, () => copyCode.mutate())}
      {iconButton("profiles.rename", <Pencil size={14} aria-hidden="true" />, () => setRenaming(true))}
      <ConfirmDialog
        tone="danger"
        title={t("profiles.deleteTitle", { name: profile.name })}
        description={t("profiles.deleteDescription")}
        cancelLabel={t("common.cancel")}
        confirmLabel={t("common.delete")}
        isPending={remove.isPending}
        onConfirm={() => remove.mutate()}
        trigger={iconButton("common.delete", <Trash2 size={14} aria-hidden="true" />)}
      />
      {renaming ? (
        <NameDialog
          title={t("profiles.renameTitle")}
          label={t("profiles.name")}
          initial={profile.name}
          schema={nameFormSchema}
          formClassName="profile-form"
          followInitial
          isPending={busy}
          onClose={() => setRenaming(false)}
          onSave={(name) => rename.mutate(name)}
        />
      ) : null}
    </div>
  );
}

function SaveProfileCard({ clientPath }: { clientPath: string | null }) {
  const t = useText();
  const showError = useErrorToast();
  const profilesChanged = useProfilesChanged();
  const form = useForm<NameForm, unknown, NameValues>({
    resolver: zodResolver(nameFormSchema),
    defaultValues: { name: "" },
  });
  const save = useMutation({
    mutationFn: ({ path, name }: { path: string; name: string }) =>
      invokeCommand({ ...commands.saveProfile, args: { clientPath: path, name } }),
    onSuccess: (list, { path }) => {
      profilesChanged(path, list);
      form.reset({ name: "" });
      toasts.success(t("profiles.saved"));
    },
    onError: showError,
  });
  const disabled = clientPath === null;
  const error = form.formState.errors.name?.message;
  return (
    <Card title={t("profiles.saveTitle")}>
      <form
        className="profile-form profile-form--inline"
        onSubmit={form.handleSubmit((values) => {
          if (clientPath !== null) save.mutate({ path: clientPath, name: values.name });
        })}
        noValidate
      >
        <Field label={t("profiles.name")} error={error ? t(error as MessageKey) : undefined}>
          {(control) => (
            <TextInput
              {...control}
              placeholder={t("profiles.namePlaceholder")}
              disabled={disabled}
              {...form.register("name")}
            />
          )}
        </Field>
        <Button type="submit" disabled={disabled} isPending={save.isPending}>
          {save.isPending ? null : <Save size={14} aria-hidden="true" />}
          {t("profiles.save")}
        </Button>
      </form>
    </Card>
  );
}

function ImportProfileCard({ clientPath }: { clientPath: string | null }) {
  const t = useText();
  const showError = useErrorToast();
  const profilesChanged = useProfilesChanged();
  const linkCode = useNavigation().params.profileCode ?? "";
  const form = useForm<ImportForm, unknown, ImportValues>({
    resolver: zodResolver(importFormSchema),
    defaultValues: { code: linkCode, name: "" },
  });
  // A link with another code refills the form; the same code again leaves it as it is.
  const { reset } = form;
  useEffect(() => {
    if (linkCode !== "") reset({ code: linkCode, name: "" });
  }, [linkCode, reset]);
  const importCode = useMutation({
    mutationFn: ({ path, values }: { path: string; values: ImportValues }) =>
      invokeCommand({ ...commands.importProfile, args: { clientPath: path, ...values } }),
    onSuccess: (list, { path }) => {
      profilesChanged(path, list);
      form.reset({ code: "", name: "" });
      toasts.success(t("profiles.imported"));
    },
    onError: showError,
  });
  const disabled = clientPath === null;
  return (
    <Card title={t("profiles.importTitle")}>
      <form
        className="profile-form"
        onSubmit={form.handleSubmit((values) => {
          if (clientPath !== null) importCode.mutate({ path: clientPath, values });
        })}
        noValidate
      >
        <ImportCodeFields
          form={form}
          codeLabel={t("profiles.code")}
          codeHint={linkCode !== "" ? t("profiles.fromLink") : undefined}
          codePlaceholder={t("profiles.codePlaceholder")}
          nameLabel={t("profiles.importName")}
          disabled={disabled}
        />
        <div className="profile-form__actions">
          <Button type="submit" variant="secondary" disabled={disabled} isPending={importCode.isPending}>
            {importCode.isPending ? null : <Import size={14} aria-hidden="true" />}
            {t("profiles.import")}
          </Button>
        </div>
      </form>
    </Card>
  );
}
