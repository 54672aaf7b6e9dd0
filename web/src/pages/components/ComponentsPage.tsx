// The components page: the mods folder check, then every catalog component of
// the selected client with its switch. The filters live only while the page is shown.
import { Layers, PackagePlus, Search } from "lucide-react";
import { useId, useMemo, useState } from "react";

import type { Catalog, Installation } from "../../api/schemas";
import { Button, Card, ChipGroup, EmptyState, PageHeader, QueryView, Switch, TextInput } from "../../components";
import { useNavigation } from "../../chrome/navigation";
import { useCatalogQuery, useInstallationQuery, useSelectedClient } from "../../data/queries";
import { usePageLocaleName, useText } from "../../helpers/text";
import { ComponentCard } from "./ComponentCard";
import { categoryChips, componentRows, filterRows, initialFilter, type RowFilter } from "./componentRows";
import { ConflictsCard } from "./ConflictsCard";
import "./components.css";

function SearchBox({ value, onChange }: { value: string; onChange: (value: string) => void }) {
  const t = useText();
  const id = useId();
  return (
    <div className="component-search">
      <label htmlFor={id} className="visually-hidden">
        {t("components.search")}
      </label>
      <Search className="component-search__icon" aria-hidden="true" />
      <TextInput
        id={id}
        type="search"
        className="component-search__input"
        placeholder={t("components.searchPlaceholder")}
        value={value}
        onChange={(event) => onChange(event.target.value)}
      />
    </div>
  );
}

function ComponentList({
  catalog,
  installation,
  clientPath,
}: {
  catalog: Catalog | null;
  installation: Installation | undefined;
  clientPath: string | null;
}) {
  const t = useText();
  const locale = usePageLocaleName();
  const [filter, setFilter] = useState<RowFilter>(initialFilter);
  const rows = useMemo(
    () => (catalog ? componentRows(catalog, installation, locale) : []),
    [catalog, installation, locale],
  );
  if (!catalog || catalog.components.length === 0) {
    return (
      <EmptyState title={t("components.noCatalog")} hint={t("components.noCatalogHint")} icon={<Layers />} />
    );
  }
  const shown = filterRows(rows, filter);
  const update = (change: Partial<RowFilter>) => setFilter((current) => ({ ...current, ...change }));
  const installed = installation?.installed === true;
  return (
    <>
      <div className="component-filters">
        <ChipGroup
          label={t("components.categories")}
          chips={categoryChips(catalog, rows, locale, t("components.allCategories"))}
          value={filter.category}
          onChange={(category) => update({ category })}
        />
        <div className="component-filters__row">
          <Switch
            label={t("components.lightOnly")}
            description={t("components.lightOnlyHint")}
            checked={filter.lightOnly}
            onCheckedChange={(lightOnly) => update({ lightOnly })}
          />
          <SearchBox value={filter.query} onChange={(query) => update({ query })} />
        </div>
      </div>
      {shown.length === 0 ? (
        <EmptyState title={t("components.noResults")} icon={<Search />} />
      ) : (
        <div className="component-list" key={clientPath ?? ""}>
          {shown.map((row) => (
            <ComponentCard key={row.id} row={row} clientPath={clientPath} installed={installed} />
          ))}
        </div>
      )}
    </>
  );
}

/** Why every switch is off: said once, with the way to the install, as the home page does. */
function NotInstalledCard() {
  const t = useText();
  const { navigate } = useNavigation();
  const { client } = useSelectedClient();
  return (
    <Card
      title={t("home.installTitle")}
      tone="accent"
      actions={
        <Button disabled={client === null || client.problem !== null} onClick={() => navigate("install")}>
          <PackagePlus aria-hidden="true" />
          {t("home.installCta")}
        </Button>
      }
    >
      <p>{t("components.notInstalled")}</p>
    </Card>
  );
}

export function ComponentsPage() {
  const t = useText();
  const { clientPath } = useSelectedClient();
  const catalog = useCatalogQuery();
  // A failed installation query counts as none, even with an older answer cached.
  const installation = useInstallationQuery(clientPath);
  const current = installation.status === "success" ? installation.data : undefined;
  return (
    <>
      <PageHeader title={t("components.title")} description={t("components.description")} />
      {clientPath !== null && current?.installed === false ? <NotInstalledCard /> : null}
      <ConflictsCard />
      <QueryView
        query={catalog}
        loadingLabel={t("common.loading")}
        errorTitle={t("common.loadFailed")}
        retryLabel={t("common.retry")}
      >
        {(data) => <ComponentList catalog={data} installation={current} clientPath={clientPath} />}
      </QueryView>
    </>
  );
}
