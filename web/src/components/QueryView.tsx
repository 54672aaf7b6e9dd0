import type { UseQueryResult } from "@tanstack/react-query";
import type { ReactNode } from "react";

import { ErrorState } from "./ErrorState";
import { Spinner } from "./Spinner";

/**
 * Loading spinner until the query has a result, the error state with a retry
 * when it failed, nothing without data, else the content.
 */
export function QueryView<T>({
  query,
  loadingLabel,
  errorTitle,
  retryLabel,
  children,
}: {
  query: Pick<UseQueryResult<T>, "status" | "data" | "refetch">;
  loadingLabel: string;
  errorTitle: ReactNode;
  retryLabel: ReactNode;
  children: (data: T) => ReactNode;
}) {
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
