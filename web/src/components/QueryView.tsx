import type { UseQueryResult } from "@tanstack/react-query";
import type { ReactNode } from "react";

import { ErrorState } from "./ErrorState";
import { Spinner } from "./Spinner";

/**
 * Loading spinner until the query has a result (or `idle` while it is switched off), the error state with a retry
 * when it failed, nothing without data, else the content.
 */
export function QueryView<T>({
  query,
  loadingLabel,
  errorTitle,
  retryLabel,
  idle,
  children,
}: {
  query: Pick<UseQueryResult<T>, "status" | "data" | "refetch"> & { fetchStatus?: UseQueryResult<T>["fetchStatus"] };
  loadingLabel: string;
  errorTitle: ReactNode;
  retryLabel: ReactNode;
  /** Shown instead of the spinner while the query is switched off and will not run. */
  idle?: ReactNode;
  children: (data: T) => ReactNode;
}) {
  if (query.status === "pending" && idle !== undefined && query.fetchStatus === "idle") return <>{idle}</>;
  if (query.status === "pending") {
    return (
      <div className="query-view__loading">
        <Spinner label={loadingLabel} />
      </div>
    );
  }
  if (query.status === "error") {
    return <ErrorState title={errorTitle} retryLabel={retryLabel} onRetry={() => void query.refetch()} />;
  }
  if (query.data === undefined) return null;
  return <>{children(query.data)}</>;
}
