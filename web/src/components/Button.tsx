import type { ButtonHTMLAttributes, Ref } from "react";

import { Spinner } from "./Spinner";

export type ButtonVariant = "primary" | "premium" | "secondary" | "ghost" | "danger";
export type ButtonSize = "sm" | "md" | "icon";

export interface ButtonProps extends ButtonHTMLAttributes<HTMLButtonElement> {
  variant?: ButtonVariant;
  size?: ButtonSize;
  isPending?: boolean;
  ref?: Ref<HTMLButtonElement>;
}

export function Button({
  variant = "primary",
  size = "md",
  type = "button",
  isPending = false,
  disabled,
  className,
  children,
  ...rest
}: ButtonProps) {
  const classes = ["button", `button--${variant}`, `button--${size}`, className].filter(Boolean).join(" ");
  return (
    <button
      {...rest}
      type={type}
      className={classes}
      disabled={disabled || isPending}
      aria-busy={isPending || undefined}
    >
      {isPending ? <Spinner size="sm" /> : null}
      {children}
    </button>
  );
}
