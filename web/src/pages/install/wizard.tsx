// The wizard's state for the life of the page and everything derived from it.
// Choices tagged with a client path count only while that client is selected, so
// another client starts with its own rules.
import { useMutation, useQueryClient, type UseQueryResult } from "@tanstack/react-query";
import { createContext, useCallback, useContext, useMemo, useState, type ReactNode } from "react";

import { commands, invokeCommand } from "../../api/commands";
import { toManagerError } from "../../api/errors";
import { pickFile } from "../../api/plugins";
import type { CatalogComponent, InstallPlan, InstallRequest, Perf } from "../../api/schemas";
import type { SelectOption } from "../../components";
import { cacheUpdates } from "../../data/cacheUpdates";
import { useNavigation } from "../../chrome/navigation";
import { previewUrl } from "../../helpers/previews";
import { useInstallPlanQuery, useSelectedClient } from "../../data/queries";
import { useLocalizedText, useText } from "../../helpers/text";
import { toasts, useErrorToast, useLibraryErrorToast } from "../../helpers/toasts";
import { closeSelection } from "../catalogClosure";
import {
  dependencyCount as countDependencies,
  initialSelection,
  installBlocker,
  isReinstall as reinstallOf,
  libraryRows,
  matchingPresetId,
  needsRestart as restartOf,
  presetSelection,
  profileExtensions,
  profileMatch,
  profileFailureKey,
  steps,
  toggleSelection,
  type InstallBlocker,
  type LibraryRow,
  type Selection,
  type Step,
} from "./wizardRules";

interface Tagged<T> {
  clientPath: string;
  value: T;
}

export interface ComponentGroup {
  id: string;
  title: string;
  components: { id: string; title: string; required: boolean; checked: boolean }[];
}

export interface ComponentPreview {
  title: string;
  description: string;
  fairPlay: string;
  video: string | null;
  image: string | null;
  audio: string | null;
  perf: Perf | null;
}

export interface InstallWizard {
  clientPath: string | null;
  planQuery: UseQueryResult<InstallPlan>;
  plan: InstallPlan | null;
  step: Step;
  stepIndex: number;
  isFirstStep: boolean;
  isLastStep: boolean;
  presetId: string;
  presetOptions: SelectOption[];
  groups: ComponentGroup[];
  preview: ComponentPreview | null;
  selectedCount: number;
  totalCount: number;
  removeOthers: ReadonlySet<string>;
  dependencies: LibraryRow[];
  dependencyCount: number;
  needsRestart: boolean;
  isReinstall: boolean;
  parkedCount: number;
  blocker: InstallBlocker | null;
  isOffline: boolean;
  takeSnapshot: boolean;
  isSnapshotForced: boolean;
  canInstall: boolean;
  isInstalling: boolean;
  isLoadingProfile: boolean;
  goTo(index: number): void;
  goNext(): void;
  goBack(): void;
  onPresetChange(id: string): void;
  onToggle(id: string, ticked: boolean): void;
  onFocus(id: string): void;
  onToggleOther(path: string, ticked: boolean): void;
  onToggleDependency(id: string, ticked: boolean): void;
  onSnapshotChange(value: boolean): void;
  onLoadProfile(): void;
  onInstall(): void;
}

const InstallWizardContext = createContext<InstallWizard | null>(null);

const emptySet: ReadonlySet<string> = new Set();
const noComponents: CatalogComponent[] = [];

function forClient<T>(tagged: Tagged<T> | null, clientPath: string | null): T | null {
  return tagged !== null && tagged.clientPath === clientPath ? tagged.value : null;
}

const withItem = (set: ReadonlySet<string>, item: string, present: boolean): ReadonlySet<string> => {
  const next = new Set(set);
  if (present) next.add(item);
  else next.delete(item);
  return next;
};

export function InstallWizardProvider({ children }: { children: ReactNode }) {
  const t = useText();
  const localized = useLocalizedText();
  const queryClient = useQueryClient();
  const showError = useErrorToast();
  const { params, navigate } = useNavigation();
  const { clientPath } = useSelectedClient();
  const planQuery = useInstallPlanQuery(clientPath);
  const plan = planQuery.data ?? null;
  const catalog = plan?.catalog ?? null;
  const components = catalog?.components ?? noComponents;
  const showInstallError = useLibraryErrorToast("install.libraryUnreachable");

  const [stepIndex, setStepIndex] = useState(0);
  const [own, setOwn] = useState<Tagged<Selection> | null>(null);
  const [others, setOthers] = useState<Tagged<ReadonlySet<string>> | null>(null);
  const [excluded, setExcluded] = useState<Tagged<ReadonlySet<string>> | null>(null);
  const [snapshotChoice, setSnapshotChoice] = useState(true);
  const [focused, setFocused] = useState<string | null>(null);

  const ownSelection = forClient(own, clientPath);
  const selection = useMemo(
    () => (plan ? initialSelection(plan, params, ownSelection) : emptySet),
    [plan, params, ownSelection],
  );
  const removeOthers = forClient(others, clientPath) ?? emptySet;
  const excludedDependencies = forClient(excluded, clientPath) ?? emptySet;

  const rows = useMemo(
    () => libraryRows(catalog, plan?.dependencies ?? [], selection, excludedDependencies),
    [catalog, plan, selection, excludedDependencies],
  );
  const blocker = plan ? installBlocker(plan) : null;
  const isSnapshotForced = removeOthers.size > 0;
  const takeSnapshot = snapshotChoice || isSnapshotForced;
  const canInstall = clientPath !== null && plan !== null && blocker === null;

  const setOwnSelection = useCallback(
    (path: string | null, value: Selection) => {
      if (path !== null) setOwn({ clientPath: path, value });
    },
    [],
  );

  const install = useMutation({
    mutationFn: (request: InstallRequest) => invokeCommand({ ...commands.installModpack, args: { request } }),
    onSuccess: async (installation, request) => {
      await cacheUpdates.installed(queryClient, request.clientPath, installation);
      toasts.success(t("install.installed"));
      navigate("home");
    },
    onError: showInstallError,
  });

  const profile = useMutation({
    // A cancelled dialog gives null and nothing happens.
    mutationFn: async (path: string): Promise<{ path: string; ids: string[] } | null> => {
      const file = await pickFile({ filters: [{ name: t("install.profileFilter"), extensions: profileExtensions }] });
      if (file === null) return null;
      return { path, ids: await invokeCommand({ ...commands.readInstallerProfile, args: { path: file } }) };
    },
    onSuccess: (loaded) => {
      if (loaded === null) return;
      const { known, unknown } = profileMatch(components, loaded.ids);
      // A profile of another mod pack would leave only the required components: keep the selection.
      if (known.length === 0) {
        toasts.warning(t("install.profileNoMatch"));
        return;
      }
      setOwnSelection(loaded.path, closeSelection(components, known));
      toasts.success(t("install.profileLoaded"), {
        description: t("install.profileCounts", { taken: known.length, unknown }),
      });
    },
    onError: (failure) => {
      const error = toManagerError(failure);
      const key = profileFailureKey(error);
      if (key === null) return showError(error);
      console.warn(`${error.code}: ${error.message}`);
      toasts.error(t(key));
    },
  });

  const focusedComponent = components.find((c) => c.id === focused) ?? components[0];
  const preview: ComponentPreview | null = focusedComponent
    ? {
        title: localized(focusedComponent.title),
        description: localized(focusedComponent.description),
        fairPlay: localized(focusedComponent.fairPlay),
        video: focusedComponent.preview.video,
        image: previewUrl(catalog?.previewsDir, focusedComponent.preview.image),
        audio: previewUrl(catalog?.previewsDir, focusedComponent.preview.audio),
        perf: focusedComponent.perf,
      }
    : null;

  const groups: ComponentGroup[] = (catalog?.categories ?? [])
    .map((category) => ({
      id: category.id,
      title: localized(category.title),
      components: components
        .filter((c) => c.category === category.id)
        .map((c) => ({ id: c.id, title: localized(c.title), required: c.required, checked: selection.has(c.id) })),
    }))
    .filter((group) => group.components.length > 0);

  // An index out of range reads as the first step.
  const index = stepIndex >= 0 && stepIndex < steps.length ? stepIndex : 0;
  const step = steps[index];

  const wizard: InstallWizard = {
    clientPath,
    planQuery,
    plan,
    step,
    stepIndex: index,
    isFirstStep: index === 0,
    isLastStep: index === steps.length - 1,
    presetId: matchingPresetId(catalog, selection),
    presetOptions: (catalog?.presets ?? []).map((p) => ({ value: p.id, label: localized(p.title) })),
    groups,
    preview,
    selectedCount: selection.size,
    totalCount: components.length,
    removeOthers,
    dependencies: rows,
    dependencyCount: countDependencies(rows),
    needsRestart: restartOf(rows),
    isReinstall: plan !== null && reinstallOf(plan),
    parkedCount: (plan?.parkedComponents ?? []).filter((id) => selection.has(id)).length,
    blocker,
    isOffline: blocker === "offline",
    takeSnapshot,
    isSnapshotForced,
    canInstall,
    isInstalling: install.isPending,
    isLoadingProfile: profile.isPending,
    goTo: (next) => setStepIndex(next),
    goNext: () => setStepIndex((current) => Math.min(current + 1, steps.length - 1)),
    goBack: () => setStepIndex((current) => Math.max(current - 1, 0)),
    onPresetChange: (id) => setOwnSelection(clientPath, presetSelection(components, id)),
    onToggle: (id, ticked) => setOwnSelection(clientPath, toggleSelection(components, selection, id, ticked)),
    onFocus: (id) => setFocused(id),
    onToggleOther: (path, ticked) => {
      if (clientPath !== null) setOthers({ clientPath, value: withItem(removeOthers, path, ticked) });
    },
    onToggleDependency: (id, ticked) => {
      if (clientPath !== null) setExcluded({ clientPath, value: withItem(excludedDependencies, id, !ticked) });
    },
    onSnapshotChange: (value) => setSnapshotChoice(value),
    onLoadProfile: () => {
      if (clientPath !== null) profile.mutate(clientPath);
    },
    onInstall: () => {
      if (clientPath === null || !canInstall) return;
      install.mutate({
        clientPath,
        components: [...selection],
        removeOthers: [...removeOthers],
        takeSnapshot,
        excludedDependencies: [...excludedDependencies],
      });
    },
  };
  return <InstallWizardContext.Provider value={wizard}>{children}</InstallWizardContext.Provider>;
}

export function useInstallWizard(): InstallWizard {
  const wizard = useContext(InstallWizardContext);
  if (wizard === null) throw new Error("useInstallWizard must be used inside InstallWizardProvider");
  return wizard;
}
