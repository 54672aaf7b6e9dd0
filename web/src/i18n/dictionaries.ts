import { en } from "./en";
import { ru, type Dictionary } from "./ru";

export type Locale = "ru" | "en";

export const dictionaries: Record<Locale, Dictionary> = { ru, en };

type Paths<T, Prefix extends string = ""> = {
  [K in keyof T & string]: T[K] extends string ? `${Prefix}${K}` : Paths<T[K], `${Prefix}${K}.`>;
}[keyof T & string];

/** Every text key of the dictionaries, written as its dotted path. */
export type MessageKey = Paths<Dictionary>;

/** The dictionary as the message formatter takes it: dotted path to ICU text, in order. */
export function flattenDictionary(dictionary: Dictionary): Record<MessageKey, string> {
  const flat: Record<string, string> = {};
  const walk = (node: object, prefix: string) => {
    for (const [key, value] of Object.entries(node)) {
      if (typeof value === "string") flat[prefix + key] = value;
      else walk(value as object, `${prefix}${key}.`);
    }
  };
  walk(dictionary, "");
  return flat as Record<MessageKey, string>;
}

const flattened: Record<Locale, Record<MessageKey, string>> = {
  ru: flattenDictionary(ru),
  en: flattenDictionary(en),
};

export function messagesFor(locale: Locale): Record<MessageKey, string> {
  return flattened[locale];
}
