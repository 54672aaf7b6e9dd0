import { zodResolver } from "@hookform/resolvers/zod";
import { Import } from "lucide-react";
import { useEffect, type ReactNode } from "react";
import { useForm, type FieldValues } from "react-hook-form";
import type { z } from "zod";

import { Button } from "./Button";
import { Card } from "./Card";
import { ImportCodeFields } from "./ImportCodeFields";

type ImportFields = { code: string; name: string };

/**
 * A card that imports a share code under an optional name, checked by the page's own
 * schema; the fields empty once the page calls `clear` after an import that worked. A
 * code from a link fills the form, and another one refills it.
 */
export function CodeImportCard<Values extends FieldValues>({
  title,
  description,
  codeLabel,
  codeHint,
  codePlaceholder,
  nameLabel,
  importLabel,
  schema,
  linkCode = "",
  disabled,
  isPending,
  onImport,
  children,
}: {
  title: string;
  description?: string;
  codeLabel: string;
  codeHint?: string;
  codePlaceholder: string;
  nameLabel: string;
  importLabel: string;
  schema: z.ZodType<Values, ImportFields>;
  linkCode?: string;
  disabled?: boolean;
  isPending: boolean;
  onImport: (values: Values, clear: () => void) => void;
  /** What the card holds below the form. */
  children?: ReactNode;
}) {
  const form = useForm<ImportFields, unknown, Values>({
    resolver: zodResolver(schema),
    defaultValues: { code: linkCode, name: "" },
  });
  // The same code again leaves the form as it is.
  const { reset } = form;
  useEffect(() => {
    if (linkCode !== "") reset({ code: linkCode, name: "" });
  }, [linkCode, reset]);
  const clear = () => form.reset({ code: "", name: "" });
  return (
    <Card title={title} description={description}>
      <form className="entry-form" onSubmit={form.handleSubmit((values) => onImport(values, clear))} noValidate>
        <ImportCodeFields
          form={form}
          codeLabel={codeLabel}
          codeHint={codeHint}
          codePlaceholder={codePlaceholder}
          nameLabel={nameLabel}
          disabled={disabled}
        />
        <div className="entry-form__actions">
          <Button type="submit" variant="secondary" disabled={disabled} isPending={isPending}>
            {isPending ? null : <Import size={14} aria-hidden="true" />}
            {importLabel}
          </Button>
        </div>
      </form>
      {children}
    </Card>
  );
}
