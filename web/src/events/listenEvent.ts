import { useEffect, useRef } from "react";
import type { z } from "zod";

import { listen } from "../bridge";

/**
 * Listens to a native event. Every payload is validated; one that fails is
 * dropped without a word. Resolves with the function that removes the listener.
 */
export function listenEvent<S extends z.ZodType>({
  event,
  schema,
  onPayload,
}: {
  event: string;
  schema: S;
  onPayload: (payload: z.output<S>) => void;
}): Promise<() => void> {
  return listen(event, (payload) => {
    const result = schema.safeParse(payload);
    if (result.success) onPayload(result.data);
  });
}

/**
 * Keeps a listener while the component is mounted; the latest handler is
 * always the one called. `onRegistered` runs once the registration has
 * completed (or failed).
 */
export function useEventListener<S extends z.ZodType>(
  event: string,
  schema: S,
  onPayload: (payload: z.output<S>) => void,
  onRegistered?: () => void,
): void {
  const handler = useRef(onPayload);
  handler.current = onPayload;
  const registered = useRef(onRegistered);
  registered.current = onRegistered;

  useEffect(() => {
    let removed = false;
    let remove: (() => void) | null = null;
    listenEvent({ event, schema, onPayload: (payload) => handler.current(payload) })
      .then((unlisten) => {
        if (removed) unlisten();
        else remove = unlisten;
      })
      .catch((error: unknown) => console.warn(`cannot listen to ${event}`, error))
      .finally(() => {
        if (!removed) registered.current?.();
      });
    return () => {
      removed = true;
      remove?.();
    };
  }, [event, schema]);
}
