import { TriangleAlert } from "lucide-react";
import type { ReactNode } from "react";

import { Button } from "./Button";

export function ErrorState({
  title,
  message,
  retryLabel,
  onRetry,
}: {
  title: ReactNode;
  message?: ReactNode;
  retryLabel?: ReactNode;
  onRetry?: () => void;
}) {
  return (
    <div className="error-state" role="alert">
      <TriangleAlert className="error-state__icon" size={20} aria-hidden="true" />
      <div className="error-state__text">
        <p className="error-state__title">{title}</p>
        {message ? <p className="error-state__message">{message}</p> : null}
      </div>
      {onRetry && retryLabel ? (
        <Button variant="secondary" size="sm" onClick={onRetry}>
          {retryLabel}
        </Button>
      ) : null}
    </div>
  );
}
