import * as SwitchPrimitive from "@radix-ui/react-switch";
import { useId, type ReactNode } from "react";

export function Switch({
  checked,
  label,
  description,
  disabled,
  isPending = false,
  hideLabel = false,
  onCheckedChange,
}: {
  checked: boolean;
  label: ReactNode;
  description?: ReactNode;
  disabled?: boolean;
  isPending?: boolean;
  hideLabel?: boolean;
  onCheckedChange: (checked: boolean) => void;
}) {
  const id = useId();
  const descriptionId = `${id}-description`;
  return (
    <div className="switch">
      <div className={hideLabel ? "visually-hidden" : "switch__text"}>
        <label htmlFor={id} className="switch__label">
          {label}
        </label>
        {description ? (
          <p id={descriptionId} className="switch__description">
            {description}
          </p>
        ) : null}
      </div>
      <SwitchPrimitive.Root
        id={id}
        className="switch__track"
        checked={checked}
        disabled={disabled || isPending}
        aria-busy={isPending || undefined}
        aria-describedby={description ? descriptionId : undefined}
        onCheckedChange={onCheckedChange}
      >
        <SwitchPrimitive.Thumb className="switch__thumb" />
      </SwitchPrimitive.Root>
    </div>
  );
}
