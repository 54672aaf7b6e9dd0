// The sets page: the user's library of named component sets, not tied to a client.
// Saving the current set needs the selected client's installation; everything else
// works without a client. Applying a set opens the install wizard with it.
import { useMutation, useQueryClient } from "@tanstack/react-query";
import { Boxes, Copy, CopyPlus, FileDown, FileUp, FolderDown, Pencil, Play } from "lucide-react";
import { useId, useRef, useState } from "react";
import type { z } from "zod";

import { commands, invokeCommand } from "../../api/commands";
import { pickFile, pickSavePath } from "../../api/plugins";
import type { ComponentSet, SetImportPreview, SetList } from "../../api/schemas";
import {
  Button,
  CodeImportCard,
  ConfirmDialog,
  ItemRow,
  ListCard,
  NameDialog,
  NameSaveCard,
  PageHeader,
} from "../../components";
import { cacheUpdates } from "../../data/cacheUpdates";
import { useItemMutation } from "../../data/itemMutation";
import { writeCodeToClipboard } from "../../helpers/clipboard";
import { useFormatDateTime } from "../../helpers/dates";
import { useNavigation } from "../../chrome/navigation";
import { useInstallationQuery, useSelectedClient, useSetsQuery } from "../../data/queries";
import { useText } from "../../helpers/text";
import { toasts, useErrorToast } from "../../helpers/toasts";
import {
  copyName,
  currentSet,
  importFormSchema,
  importNames,
  importOutcome,
  importToast,
  type ImportOutcome,
  nameFormSchema,
  saveHint,
  setDetails,
  setFileName,
  setNames,
  setsGone,
  setsPageConstants,
} from "./setRules";
import "./sets.css";

type ImportValues = z.output<typeof importFormSchema>;

/** Puts a returned list into the ['sets'] query. */
function useSetsChanged() {
  const client = useQueryClient();
  return (list: SetList) => cacheUpdates.setsChanged(client, list);
}

export function SetsPage() {
  const t = useText();
  return (
    <>
      <PageHeader title={t("sets.title")} description={t("sets.description")} />
      <SetListCard />
      <SaveSetCard />
      <ImportCard />
    </>
  );
}

function SetListCard() {
  const t = useText();
  return (
    <ListCard
      title={t("sets.listTitle")}
      query={useSetsQuery()}
      items={(list) => list.sets}
      countKey="sets.count"
      empty={{ title: t("sets.empty"), hint: t("sets.emptyHint"), icon: <Boxes size={28} /> }}
      row={(set) => <SetRow set={set} />}
    />
  );
}

type NameMode = "none" | "rename" | "duplicate";

function SetRow({ set }: { set: ComponentSet }) {
  const t = useText();
  const formatDate = useFormatDateTime();
  const { navigate } = useNavigation();
  const showError = useErrorToast();
  const setsChanged = useSetsChanged();
  const [mode, setMode] = useState<NameMode>("none");

  const copyCode = useItemMutation(
    async () => writeCodeToClipboard(await invokeCommand({ ...commands.exportSet, args: { id: set.id } })),
    "sets.copied",
  );
  const exportFile = useMutation({
    mutationFn: async () => {
      const path = await pickSavePath({
        defaultPath: setFileName(set.name, setsPageConstants.fileExtension),
        filters: [{ name: t("sets.fileFilter"), extensions: [setsPageConstants.fileExtension] }],
      });
      if (path === null) return false;
      await invokeCommand({ ...commands.exportSetFile, args: { id: set.id, path } });
      return true;
    },
    onSuccess: (saved) => {
      if (saved) toasts.success(t("sets.exported"));
    },
    onError: showError,
  });
  // Renaming and duplicating both send the set with a name from the name dialog.
  const withName = (command: typeof commands.renameSet) => (name: string) =>
    invokeCommand({ ...command, args: { id: set.id, name } });
  const named = (list: SetList) => {
    setsChanged(list);
    setMode("none");
  };
  const rename = useItemMutation(withName(commands.renameSet), "sets.renamed", named);
  const duplicate = useItemMutation(withName(commands.duplicateSet), "sets.duplicated", named);
  const remove = useItemMutation(
    () => invokeCommand({ ...commands.deleteSet, args: { id: set.id } }),
    "sets.deleted",
    setsChanged,
  );
  const busy = [copyCode, exportFile, rename, duplicate, remove].some((m) => m.isPending);

  return (
    <ItemRow
      name={set.name}
      details={setDetails(t, formatDate, set)}
      className="set-row"
      busy={busy}
      primary={{
        label: t("sets.apply"),
        icon: <Play size={14} aria-hidden="true" />,
        onClick: () => navigate("install", { components: set.components }),
      }}
      actions={[
        { label: t("sets.copyCode"), icon: <Copy size={14} aria-hidden="true" />, onClick: () => copyCode.mutate() },
        { label: t("sets.exportFile"), icon: <FileDown size={14} aria-hidden="true" />, onClick: () => exportFile.mutate() },
        { label: t("sets.duplicate"), icon: <CopyPlus size={14} aria-hidden="true" />, onClick: () => setMode("duplicate") },
        { label: t("sets.rename"), icon: <Pencil size={14} aria-hidden="true" />, onClick: () => setMode("rename") },
      ]}
      remove={{
        title: t("sets.deleteTitle", { name: set.name }),
        description: t("sets.deleteDescription"),
        isPending: remove.isPending,
        onConfirm: () => remove.mutate(),
      }}
    >
      {mode !== "none" ? (
        <NameDialog
          title={t(mode === "rename" ? "sets.renameTitle" : "sets.duplicateTitle")}
          label={t("sets.name")}
          initial={mode === "rename" ? set.name : copyName(t, set.name)}
          schema={nameFormSchema}
          formClassName="entry-form"
          isPending={busy}
          onClose={() => setMode("none")}
          onSave={(name) => (mode === "rename" ? rename.mutate(name) : duplicate.mutate(name))}
        />
      ) : null}
    </ItemRow>
  );
}

function SaveSetCard() {
  const t = useText();
  const setsChanged = useSetsChanged();
  const { clientPath } = useSelectedClient();
  const installation = useInstallationQuery(clientPath).data;
  const components = currentSet(installation);
  const save = useItemMutation(
    (name: string) => invokeCommand({ ...commands.saveSet, args: { name, components } }),
    "sets.saved",
    setsChanged,
  );
  return (
    <NameSaveCard
      title={t("sets.saveTitle")}
      description={t("sets.saveDescription")}
      label={t("sets.name")}
      hint={saveHint(t, installation)}
      placeholder={t("sets.namePlaceholder")}
      saveLabel={t("sets.save")}
      schema={nameFormSchema}
      disabled={components.length === 0}
      isPending={save.isPending}
      onSave={(name, clear) => save.mutate(name, { onSuccess: clear })}
    />
  );
}

/** A merge that drops sets of the library, held until the user answers. */
interface PendingMerge {
  path: string;
  before: SetList;
  preview: SetImportPreview;
  removed: ComponentSet[];
}

function ImportCard() {
  const t = useText();
  const showError = useErrorToast();
  const setsChanged = useSetsChanged();
  const [pending, setPending] = useState<PendingMerge | null>(null);
  // What the last library import did, told by name on the card.
  const [last, setLast] = useState<{ outcome: ImportOutcome; max: number } | null>(null);
  const reportTitle = useId();
  // The question has no trigger of its own: answered, it gives focus back to "From a file".
  const fromFile = useRef<HTMLButtonElement>(null);
  const imported = (before: SetList, after: SetList, incoming: ComponentSet[] | null) => {
    setsChanged(after);
    const outcome = importOutcome(before, after, incoming);
    const shown = importToast(t, outcome, incoming === null);
    toasts[shown.tone](shown.title, shown.description === undefined ? undefined : { description: shown.description });
    setLast(incoming === null ? null : { outcome, max: after.max });
  };
  const importCode = useMutation({
    // The list as it stands: a code of a set that is here already adds nothing.
    mutationFn: async (values: ImportValues) => {
      const before = await invokeCommand(commands.listSets);
      return { before, after: await invokeCommand({ ...commands.importSet, args: values }) };
    },
    onSuccess: ({ before, after }) => imported(before, after, null),
    onError: showError,
  });
  const importFile = useMutation({
    mutationFn: async () => {
      const path = await pickFile({
        filters: [
          {
            name: t("sets.fileFilter"),
            extensions: [setsPageConstants.fileExtension, setsPageConstants.libraryExtension],
          },
        ],
      });
      if (path === null) return null;
      // What the file would do first: a merge that drops sets is asked about.
      const before = await invokeCommand(commands.listSets);
      const preview = await invokeCommand({ ...commands.previewSetFile, args: { path } });
      const removed = setsGone(before, preview);
      if (removed.length > 0) return { asked: { path, before, preview, removed } satisfies PendingMerge };
      const after = await invokeCommand({ ...commands.importSetFile, args: { path } });
      return { asked: null, before, after, incoming: preview.incoming };
    },
    onSuccess: (result) => {
      if (result === null) return;
      if (result.asked !== null) setPending(result.asked);
      else imported(result.before, result.after, result.incoming);
    },
    onError: showError,
  });
  const merge = useMutation({
    mutationFn: async (held: PendingMerge) => ({
      held,
      after: await invokeCommand({ ...commands.importSetFile, args: { path: held.path } }),
    }),
    onSuccess: ({ held, after }) => {
      setPending(null);
      imported(held.before, after, held.preview.incoming);
    },
    onError: showError,
  });
  const report = last === null ? [] : importNames(t, last.outcome, last.max);
  const exportAll = useMutation({
    mutationFn: async () => {
      const path = await pickSavePath({
        defaultPath: t("sets.libraryFileName"),
        filters: [{ name: t("sets.libraryFilter"), extensions: [setsPageConstants.libraryExtension] }],
      });
      if (path === null) return false;
      await invokeCommand({ ...commands.exportSetsLibrary, args: { path } });
      return true;
    },
    onSuccess: (saved) => {
      if (saved) toasts.success(t("sets.exported"));
    },
    onError: showError,
  });
  return (
    <CodeImportCard
      title={t("sets.importTitle")}
      description={t("sets.importDescription")}
      codeLabel={t("sets.code")}
      codePlaceholder={t("sets.codePlaceholder")}
      nameLabel={t("sets.importName")}
      importLabel={t("sets.import")}
      schema={importFormSchema}
      isPending={importCode.isPending}
      onImport={(values, clear) => importCode.mutate(values, { onSuccess: clear })}
    >
      <div className="set-transfer">
        <Button
          ref={fromFile}
          variant="ghost"
          isPending={importFile.isPending || merge.isPending}
          onClick={() => importFile.mutate()}
        >
          <FileUp size={14} aria-hidden="true" />
          {t("sets.importFile")}
        </Button>
        <Button variant="ghost" isPending={exportAll.isPending} onClick={() => exportAll.mutate()}>
          <FolderDown size={14} aria-hidden="true" />
          {t("sets.exportAll")}
        </Button>
      </div>
      {report.length > 0 ? (
        <section className="set-report" aria-labelledby={reportTitle}>
          <h3 id={reportTitle} className="set-report__title">
            {t("sets.reportTitle")}
          </h3>
          {report.map((line) => (
            <p key={line}>{line}</p>
          ))}
        </section>
      ) : null}
      <ConfirmDialog
        tone="danger"
        open={pending !== null}
        onOpenChange={(open) => {
          if (!open) setPending(null);
        }}
        title={t("sets.mergeTitle", { count: pending?.removed.length ?? 0 })}
        description={t("sets.mergeDescription", {
          max: pending?.preview.max ?? 0,
          list: setNames(pending?.removed ?? []),
        })}
        cancelLabel={t("common.cancel")}
        confirmLabel={t("sets.mergeConfirm")}
        isPending={merge.isPending}
        onConfirm={() => {
          if (pending !== null) merge.mutate(pending);
        }}
        onCloseAutoFocus={(event) => {
          event.preventDefault();
          fromFile.current?.focus();
        }}
      />
    </CodeImportCard>
  );
}
