import { zodResolver } from "@hookform/resolvers/zod";
import { Save } from "lucide-react";
import type { ReactNode } from "react";
import { useForm } from "react-hook-form";
import type { z } from "zod";

import type { MessageKey } from "../i18n/dictionaries";
import { useText } from "../helpers/text";
import { Button } from "./Button";
import { Card } from "./Card";
import { Field } from "./Field";
import { TextInput } from "./TextInput";

type NameValues = { name: string };

/**
 * A card that saves something under one name, checked by the page's own schema; the
 * field empties once the page calls `clear` after a save that worked.
 */
export function NameSaveCard({
  title,
  description,
  label,
  hint,
  placeholder,
  saveLabel,
  schema,
  inline = false,
  disabled,
  isPending,
  onSave,
}: {
  title: string;
  description?: string;
  label: string;
  hint?: ReactNode;
  placeholder: string;
  saveLabel: string;
  schema: z.ZodType<NameValues, NameValues>;
  /** The button beside the field instead of below it. */
  inline?: boolean;
  disabled: boolean;
  isPending: boolean;
  onSave: (name: string, clear: () => void) => void;
}) {
  const t = useText();
  const form = useForm<NameValues, unknown, NameValues>({
    resolver: zodResolver(schema),
    defaultValues: { name: "" },
  });
  const clear = () => form.reset({ name: "" });
  const error = form.formState.errors.name?.message;
  const button = (
    <Button type="submit" disabled={disabled} isPending={isPending}>
      {isPending ? null : <Save size={14} aria-hidden="true" />}
      {saveLabel}
    </Button>
  );
  return (
    <Card title={title} description={description}>
      <form
        className={inline ? "entry-form entry-form--inline" : "entry-form"}
        onSubmit={form.handleSubmit((values) => onSave(values.name, clear))}
        noValidate
      >
        <Field label={label} hint={hint} error={error ? t(error as MessageKey) : undefined}>
          {(control) => (
            <TextInput {...control} placeholder={placeholder} disabled={disabled} {...form.register("name")} />
          )}
        </Field>
        {inline ? button : <div className="entry-form__actions">{button}</div>}
      </form>
    </Card>
  );
}
