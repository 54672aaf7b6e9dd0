import type { UseQueryResult } from "@tanstack/react-query";
import { Fragment, type ReactNode } from "react";

import type { MessageKey } from "../i18n/dictionaries";
import { useText } from "../helpers/text";
import { Badge } from "./Badge";
import { Card } from "./Card";
import { EmptyState } from "./EmptyState";
import { QueryView } from "./QueryView";

/** Row keys: the id, and the how-many-th item with that id it is (ids need not be unique). */
function rowKeys(items: readonly { id: string }[]): string[] {
  const seen = new Map<string, number>();
  return items.map((item) => {
    const n = seen.get(item.id) ?? 0;
    seen.set(item.id, n + 1);
    return `${item.id}#${n}`;
  });
}

/**
 * The card of a saved-items list (sets, profiles): how many there are of the most the
 * list holds (`countKey` with {count} and {max}; none while the list has no limit), the
 * list's query with `idle` while it is switched off, then a row for each item or the
 * empty state.
 */
export function ListCard<L extends { max: number }, T extends { id: string }>({
  title,
  query,
  items,
  countKey,
  empty,
  idle,
  row,
}: {
  title: string;
  query: UseQueryResult<L>;
  items: (list: L) => readonly T[];
  countKey: MessageKey;
  empty: { title: string; hint: string; icon: ReactNode };
  idle?: ReactNode;
  row: (item: T) => ReactNode;
}) {
  const t = useText();
  const list = query.data;
  return (
    <Card
      title={title}
      actions={list && list.max > 0 ? <Badge>{t(countKey, { count: items(list).length, max: list.max })}</Badge> : null}
    >
      <QueryView
        query={query}
        loadingLabel={t("common.loading")}
        errorTitle={t("common.loadFailed")}
        retryLabel={t("common.retry")}
        idle={idle}
      >
        {(data) => {
          const shown = items(data);
          if (shown.length === 0) return <EmptyState title={empty.title} hint={empty.hint} icon={empty.icon} />;
          return (
            <ul className="row-list">
              {rowKeys(shown).map((key, index) => (
                <Fragment key={key}>{row(shown[index])}</Fragment>
              ))}
            </ul>
          );
        }}
      </QueryView>
    </Card>
  );
}
