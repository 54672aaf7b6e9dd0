import "./styles/fonts";
import "./styles/tokens.css";
import "./styles/base.css";
import "./styles/components.css";

import { createRoot } from "react-dom/client";

import { AppProviders } from "./chrome/AppProviders";
import { PageView } from "./chrome/PageView";

const root = document.getElementById("root");
if (root) {
  createRoot(root).render(
    <AppProviders>
      <PageView />
    </AppProviders>,
  );
}
