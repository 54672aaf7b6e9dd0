import { useId, type ReactNode } from "react";

export type CardTone = "default" | "accent" | "warning" | "premium";

export function Card({
  title,
  description,
  actions,
  tone = "default",
  children,
}: {
  title: ReactNode;
  description?: ReactNode;
  actions?: ReactNode;
  tone?: CardTone;
  children?: ReactNode;
}) {
  const titleId = useId();
  return (
    <section className={`card card--${tone}`} aria-labelledby={titleId}>
      <header className="card__header">
        <div className="card__heading">
          <h2 id={titleId} className="card__title">
            {title}
          </h2>
          {description ? <p className="card__description">{description}</p> : null}
        </div>
        {actions ? <div className="card__actions">{actions}</div> : null}
      </header>
      {children !== undefined && children !== null ? <div className="card__body">{children}</div> : null}
    </section>
  );
}
