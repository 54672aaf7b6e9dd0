// Application links as the native side hands them over: the "deep-link" event announces
// one, and take_deep_link answers it once.
import type { Harness } from "./fixtures";

export async function arriveLink(harness: Harness, link: unknown): Promise<void> {
  let pending: unknown = link;
  harness.answer("take_deep_link", () => {
    const taken = pending;
    pending = null;
    return { ok: true, value: taken };
  });
  await harness.deliver("deep-link", link);
}
