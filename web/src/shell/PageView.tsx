import { useAppEvents } from "../events/appEvents";
import { pageComponents } from "../pages";
import { AppLayout } from "./AppLayout";
import { useNavigation } from "./navigation";

export function PageView() {
  const { page } = useNavigation();
  useAppEvents();
  const Page = pageComponents[page];
  return (
    <AppLayout>
      <Page />
    </AppLayout>
  );
}
