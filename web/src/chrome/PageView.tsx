import { useAppEvents } from "../events/appEvents";
import { pageComponents } from "../pages";
import { AppLayout } from "./AppLayout";
import { useNavigation } from "./navigation";
import { usePageReady } from "./pageReady";

export function PageView() {
  const { page } = useNavigation();
  useAppEvents();
  usePageReady();
  const Page = pageComponents[page];
  return (
    <AppLayout>
      <Page />
    </AppLayout>
  );
}
