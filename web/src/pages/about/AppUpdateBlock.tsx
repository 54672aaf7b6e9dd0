import { Download, RefreshCw } from "lucide-react";

import { Badge, Button } from "../../components";
import { useAppUpdate } from "../../events/appUpdate";
import { useText } from "../../shell/text";

/** The manager's own update: the offered version with its install button, or the state of the check. */
export function AppUpdateBlock() {
  const t = useText();
  const { version, isChecking, hasFailed, isInstalling, onCheck, onInstall } = useAppUpdate();
  let badge = null;
  if (version !== null) {
    badge = <Badge tone="premium">{t("about.updateAvailable", { version })}</Badge>;
  } else if (hasFailed) {
    badge = <Badge tone="danger">{t("about.updateFailed")}</Badge>;
  } else if (!isChecking) {
    badge = <Badge tone="success">{t("about.updateCurrent")}</Badge>;
  }
  return (
    <div className="app-update" aria-live="polite">
      <div className="app-update__status">{badge}</div>
      {version !== null ? (
        <Button variant="premium" isPending={isInstalling} onClick={onInstall}>
          {isInstalling ? null : <Download aria-hidden="true" />}
          {t("about.updateInstall")}
        </Button>
      ) : (
        <Button variant="secondary" isPending={isChecking} onClick={onCheck}>
          {isChecking ? null : <RefreshCw aria-hidden="true" />}
          {t("about.updateCheck")}
        </Button>
      )}
    </div>
  );
}
