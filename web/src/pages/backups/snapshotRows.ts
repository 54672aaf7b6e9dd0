import type { SnapshotInfo } from "../../api/schemas";
import type { MessageKey } from "../../i18n/dictionaries";
import { parseLocalDateTime } from "../../helpers/dates";
import type { MessageValues } from "../../helpers/text";

export interface SnapshotRowTexts {
  /** The date as a medium date with a short time; the id when the date does not parse. */
  date: string;
  kind: string;
  size: string;
  parts: string[];
}

export interface RowFormatters {
  t: (key: MessageKey, values?: MessageValues) => string;
  formatDate: (date: Date) => string;
  sizeText: (bytes: number) => string;
}

export function snapshotRowTexts(snapshot: SnapshotInfo, { t, formatDate, sizeText }: RowFormatters): SnapshotRowTexts {
  const date = parseLocalDateTime(snapshot.date);
  return {
    date: date === null ? snapshot.id : formatDate(date),
    kind: t(`backups.kind.${snapshot.kind}`),
    size: sizeText(snapshot.sizeBytes),
    parts: snapshot.parts.map((part) => {
      const name = t(`backups.part.${part.name}`);
      return part.existed ? name : t("backups.partMissing", { part: name });
    }),
  };
}

/** The line under the date: kind, size and parts joined by " · ". */
export function snapshotMetaLine(texts: SnapshotRowTexts): string {
  return [texts.kind, texts.size, ...texts.parts].join(" · ");
}
