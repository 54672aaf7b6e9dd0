import { Archive, Download, RefreshCw, TriangleAlert } from "lucide-react";
import { useEffect, useRef } from "react";

import { Badge, Button } from "../../components";
import { useAppUpdate } from "../../events/appUpdate";
import { parseOffsetDateTime, useFormatDateTime } from "../../helpers/dates";
import { focusLost } from "../../helpers/focus";
import { useText } from "../../helpers/text";
import { useCollectLogs } from "./collectLogs";

/**
 * The manager's own update: the offered version with its date, notes and install button,
 * or the state of the check. A failed install says which step failed and offers to try
 * again or to collect the logs.
 */
export function AppUpdateBlock() {
  const t = useText();
  const formatDate = useFormatDateTime();
  const collect = useCollectLogs();
  const { version, date, notes, failedStage, isChecking, hasFailed, isInstalling, onCheck, onInstall } =
    useAppUpdate();
  let badge = null;
  if (version !== null) {
    badge = <Badge tone="premium">{t("about.updateAvailable", { version })}</Badge>;
  } else if (hasFailed) {
    badge = <Badge tone="danger">{t("about.updateFailed")}</Badge>;
  } else if (!isChecking) {
    badge = <Badge tone="success">{t("about.updateCurrent")}</Badge>;
  }
  const released = date === null ? null : parseOffsetDateTime(date);
  const failed = version !== null && failedStage !== null;
  // The install button goes with a failure: Retry, in its place, takes the focus it held.
  const retry = useRef<HTMLButtonElement>(null);
  useEffect(() => {
    if (failed && focusLost()) retry.current?.focus();
  }, [failed]);
  return (
    <div className="app-update" aria-live="polite">
      <div className="app-update__row">
        <div className="app-update__status">{badge}</div>
        {version === null ? (
          <Button variant="secondary" isPending={isChecking} onClick={onCheck}>
            {isChecking ? null : <RefreshCw aria-hidden="true" />}
            {t("about.updateCheck")}
          </Button>
        ) : failed ? null : (
          <Button variant="premium" isPending={isInstalling} onClick={onInstall}>
            {isInstalling ? null : <Download aria-hidden="true" />}
            {t("about.updateInstall")}
          </Button>
        )}
      </div>
      {version !== null && date !== null ? (
        <p className="app-update__date">
          {t("about.updateDate", { date: released === null ? date : formatDate(released) })}
        </p>
      ) : null}
      {version !== null && notes !== null && notes.trim() !== "" ? (
        <div className="app-update__notes">
          <h3 className="app-update__notes-title">{t("patch.notes")}</h3>
          <p className="app-update__notes-text">{notes}</p>
        </div>
      ) : null}
      {failed ? (
        <div className="app-update__failure">
          <p className="app-update__failure-text">
            <TriangleAlert aria-hidden="true" />
            <span>
              {t(`about.updateFailure.${failedStage}`)} {t("about.updateFailureHint")}
            </span>
          </p>
          <div className="app-update__failure-actions">
            <Button variant="ghost" isPending={collect.isPending} onClick={() => collect.mutate()}>
              {collect.isPending ? null : <Archive aria-hidden="true" />}
              {t("about.logsCollect")}
            </Button>
            <Button ref={retry} variant="premium" isPending={isInstalling} onClick={onInstall}>
              {isInstalling ? null : <RefreshCw aria-hidden="true" />}
              {t("common.retry")}
            </Button>
          </div>
        </div>
      ) : null}
    </div>
  );
}
