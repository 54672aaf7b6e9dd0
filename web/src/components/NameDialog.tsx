import { zodResolver } from "@hookform/resolvers/zod";
import { useEffect, useState } from "react";
import { useForm } from "react-hook-form";
import type { z } from "zod";

import type { MessageKey } from "../i18n/dictionaries";
import { useText } from "../helpers/text";
import { Button } from "./Button";
import { Dialog } from "./Dialog";
import { Field } from "./Field";
import { TextInput } from "./TextInput";

type NameValues = { name: string };

/** A dialog asking for one name, checked by the page's own schema before onSave. */
export function NameDialog({
  title,
  label,
  initial,
  schema,
  formClassName,
  followInitial = false,
  isPending,
  onClose,
  onSave,
}: {
  title: string;
  label: string;
  initial: string;
  schema: z.ZodType<NameValues, NameValues>;
  formClassName: string;
  /** The field is reset whenever `initial` changes while the dialog is open. */
  followInitial?: boolean;
  isPending: boolean;
  onClose: () => void;
  onSave: (name: string) => void;
}) {
  const t = useText();
  const form = useForm<NameValues, unknown, NameValues>({
    resolver: zodResolver(schema),
    defaultValues: { name: initial },
  });
  const { reset, setFocus } = form;
  // The dialog has no trigger of its own: closing gives focus back to the control that
  // was focused when it opened, as a confirmation does.
  const [opener] = useState(() => (document.activeElement instanceof HTMLElement ? document.activeElement : null));
  useEffect(() => {
    if (followInitial) reset({ name: initial });
  }, [followInitial, initial, reset]);
  const error = form.formState.errors.name?.message;
  return (
    <Dialog
      open
      onOpenChange={(open) => {
        if (!open) onClose();
      }}
      title={title}
      // Typing goes into the name and Enter saves it, as the form's submit.
      onOpenAutoFocus={(event) => {
        event.preventDefault();
        setFocus("name", { shouldSelect: true });
      }}
      onCloseAutoFocus={(event) => {
        event.preventDefault();
        if (opener?.isConnected) opener.focus();
      }}
    >
      <form className={formClassName} onSubmit={form.handleSubmit((values) => onSave(values.name))} noValidate>
        <Field label={label} error={error ? t(error as MessageKey) : undefined}>
          {(control) => <TextInput {...control} autoComplete="off" {...form.register("name")} />}
        </Field>
        <div className="dialog__footer">
          <Button type="submit" isPending={isPending}>
            {t("common.save")}
          </Button>
        </div>
      </form>
    </Dialog>
  );
}
