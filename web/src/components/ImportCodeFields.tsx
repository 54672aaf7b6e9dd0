import type { FieldValues, UseFormReturn } from "react-hook-form";

import type { MessageKey } from "../i18n/dictionaries";
import { useText } from "../helpers/text";
import { Field } from "./Field";
import { TextInput } from "./TextInput";

type ImportFields = { code: string; name: string };

/** The share code and optional name fields of an import form. */
export function ImportCodeFields<Values extends FieldValues>({
  form,
  codeLabel,
  codeHint,
  codePlaceholder,
  nameLabel,
  disabled,
}: {
  form: UseFormReturn<ImportFields, unknown, Values>;
  codeLabel: string;
  codeHint?: string;
  codePlaceholder: string;
  nameLabel: string;
  disabled?: boolean;
}) {
  const t = useText();
  const errors = form.formState.errors;
  return (
    <>
      <Field
        label={codeLabel}
        hint={codeHint}
        error={errors.code?.message ? t(errors.code.message as MessageKey) : undefined}
      >
        {(control) => (
          <TextInput
            {...control}
            placeholder={codePlaceholder}
            autoComplete="off"
            spellCheck={false}
            disabled={disabled}
            {...form.register("code")}
          />
        )}
      </Field>
      <Field label={nameLabel} error={errors.name?.message ? t(errors.name.message as MessageKey) : undefined}>
        {(control) => <TextInput {...control} disabled={disabled} {...form.register("name")} />}
      </Field>
    </>
  );
}
