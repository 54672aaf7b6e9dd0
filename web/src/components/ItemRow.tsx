import type { ReactNode } from "react";

import { Button } from "./Button";
import { ConfirmDeleteButton } from "./ConfirmDeleteButton";

export interface RowAction {
  label: string;
  icon: ReactNode;
  onClick: () => void;
}

/**
 * A row of a saved-items list: the name with an optional badge and its details, then
 * its actions (one labelled button, icon buttons and a confirmed delete), all held
 * while `busy`. `children` holds the row's dialogs.
 */
export function ItemRow({
  name,
  badge,
  details,
  current = false,
  className,
  busy,
  primary,
  actions,
  remove,
  children,
}: {
  name: string;
  badge?: ReactNode;
  details?: ReactNode;
  /** The one row in use: marked for assistive technology and in colour. */
  current?: boolean;
  className?: string;
  busy: boolean;
  primary: RowAction & { disabled?: boolean; isPending?: boolean };
  actions: RowAction[];
  remove: { title: string; description: string; isPending: boolean; onConfirm: () => void };
  children?: ReactNode;
}) {
  const classes = ["row-list__row", "item-row", current ? "item-row--current" : null, className].filter(Boolean);
  return (
    <li className={classes.join(" ")} aria-current={current ? "true" : undefined}>
      <div className="item-row__text">
        <p className="item-row__name">
          <span>{name}</span>
          {badge}
        </p>
        {details ? <p className="item-row__details">{details}</p> : null}
      </div>
      <div className="item-row__actions" role="group" aria-label={name}>
        <Button
          variant="secondary"
          size="sm"
          disabled={busy || primary.disabled}
          isPending={primary.isPending}
          onClick={primary.onClick}
        >
          {primary.isPending ? null : primary.icon}
          {primary.label}
        </Button>
        {actions.map((action) => (
          <Button
            key={action.label}
            variant="ghost"
            size="icon"
            aria-label={action.label}
            title={action.label}
            disabled={busy}
            onClick={action.onClick}
          >
            {action.icon}
          </Button>
        ))}
        <ConfirmDeleteButton
          title={remove.title}
          description={remove.description}
          isPending={remove.isPending}
          disabled={busy}
          onConfirm={remove.onConfirm}
        />
      </div>
      {children}
    </li>
  );
}
