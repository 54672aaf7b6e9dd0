import * as CheckboxPrimitive from "@radix-ui/react-checkbox";
import { Check } from "lucide-react";
import { useId, type ReactNode } from "react";

export function Checkbox({
  checked,
  label,
  description,
  disabled,
  onCheckedChange,
}: {
  checked: boolean;
  label: ReactNode;
  description?: ReactNode;
  disabled?: boolean;
  onCheckedChange: (checked: boolean) => void;
}) {
  const id = useId();
  const descriptionId = `${id}-description`;
  return (
    <div className="checkbox" data-disabled={disabled || undefined}>
      <CheckboxPrimitive.Root
        id={id}
        className="checkbox__box"
        checked={checked}
        disabled={disabled}
        aria-describedby={description ? descriptionId : undefined}
        onCheckedChange={(value) => onCheckedChange(value === true)}
      >
        <CheckboxPrimitive.Indicator className="checkbox__mark">
          <Check size={14} strokeWidth={3} aria-hidden="true" />
        </CheckboxPrimitive.Indicator>
      </CheckboxPrimitive.Root>
      <div className="checkbox__text">
        <label htmlFor={id} className="checkbox__label">
          {label}
        </label>
        {description ? (
          <p id={descriptionId} className="checkbox__description">
            {description}
          </p>
        ) : null}
      </div>
    </div>
  );
}
