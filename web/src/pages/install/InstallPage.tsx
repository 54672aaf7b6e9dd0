// The install wizard: client, components with their libraries, other mods, and
// the review with the Install button. It only builds the request; the native side
// does every change.
import { ArrowLeft, ArrowRight, PackageCheck } from "lucide-react";

import { Button, Card, ConfirmDialog, NoClientChoice, PageHeader, QueryView } from "../../components";
import type { MessageKey } from "../../i18n/dictionaries";
import { useText } from "../../helpers/text";
import { ClientStep } from "./ClientStep";
import { ComponentsStep } from "./ComponentsStep";
import { OtherModsStep, ReviewStep } from "./ReviewSteps";
import { InstallWizardProvider, useInstallWizard } from "./wizard";
import { steps } from "./wizardRules";
import "./install.css";

function StepList() {
  const t = useText();
  const { stepIndex, goTo } = useInstallWizard();
  return (
    <nav className="install-steps" aria-label={t("install.stepsLabel")}>
      <ol className="install-steps__list">
        {steps.map((step, index) => {
          const state = index === stepIndex ? "current" : index < stepIndex ? "done" : "later";
          return (
            <li key={step}>
              <button
                type="button"
                className="install-steps__step"
                data-state={state}
                aria-current={state === "current" ? "step" : undefined}
                disabled={state === "later"}
                onClick={() => goTo(index)}
              >
                <span className="install-steps__number">{index + 1}</span>
                <span className="install-steps__label">{t(`install.steps.${step}` as MessageKey)}</span>
              </button>
            </li>
          );
        })}
      </ol>
    </nav>
  );
}

function InstallButton() {
  const t = useText();
  const wizard = useInstallWizard();
  const button = (onClick?: () => void) => (
    <Button disabled={!wizard.canInstall} isPending={wizard.isInstalling} onClick={onClick}>
      {wizard.isInstalling ? null : <PackageCheck aria-hidden="true" />}
      {t("install.install")}
    </Button>
  );
  const count = wizard.removeOthers.size;
  if (count === 0) return button(wizard.onInstall);
  return (
    <ConfirmDialog
      tone="danger"
      title={t("install.confirmRemoveTitle", { count })}
      description={t("install.confirmRemoveDescription")}
      cancelLabel={t("common.cancel")}
      confirmLabel={t("install.install")}
      isPending={wizard.isInstalling}
      onConfirm={wizard.onInstall}
      trigger={button()}
    />
  );
}

function Footer() {
  const t = useText();
  const wizard = useInstallWizard();
  return (
    <div className="install-footer">
      <Button variant="ghost" disabled={wizard.isFirstStep || wizard.isInstalling} onClick={wizard.goBack}>
        <ArrowLeft aria-hidden="true" />
        {t("install.back")}
      </Button>
      {wizard.isLastStep ? (
        <InstallButton />
      ) : (
        <Button disabled={!wizard.canInstall} onClick={wizard.goNext}>
          {t("install.next")}
          <ArrowRight aria-hidden="true" />
        </Button>
      )}
    </div>
  );
}

function CurrentStep() {
  const { step } = useInstallWizard();
  switch (step) {
    case "client":
      return <ClientStep />;
    case "components":
      return <ComponentsStep />;
    case "otherMods":
      return <OtherModsStep />;
    case "review":
      return <ReviewStep />;
  }
}

/** No client is chosen (an install link came first): the wizard starts once one is chosen or added. */
function NoClient() {
  const t = useText();
  return (
    <Card title={t("install.steps.client")} description={t("install.description")}>
      <NoClientChoice />
    </Card>
  );
}

function Wizard() {
  const t = useText();
  const { planQuery } = useInstallWizard();
  return (
    <>
      <PageHeader title={t("install.title")} description={t("install.description")} />
      <StepList />
      <QueryView
        query={planQuery}
        loadingLabel={t("common.loading")}
        errorTitle={t("common.loadFailed")}
        retryLabel={t("common.retry")}
        idle={<NoClient />}
      >
        {() => (
          <div className="install-panel">
            <CurrentStep />
            <Footer />
          </div>
        )}
      </QueryView>
    </>
  );
}

export function InstallPage() {
  return (
    <InstallWizardProvider>
      <Wizard />
    </InstallWizardProvider>
  );
}
