// The profiles page's own rules: its constants and the validation of its three forms.
import { z } from "zod";

import type { MessageKey } from "../../i18n/dictionaries";
import { characterCount, trimWhiteSpace } from "../sets/setRules";

export const profilesPageConstants = {
  nameMaxLength: 40,
  codePrefix: "DV1.",
  codeMaxLength: 49_152,
} as const;

const nameMessage: MessageKey = "profiles.validation.name";
const codeMessage: MessageKey = "profiles.validation.code";

/** Save and rename: a name trimmed to 1 to 40 characters. */
export const nameFormSchema = z.object({
  name: z
    .string()
    .transform(trimWhiteSpace)
    .refine((name) => {
      const count = characterCount(name);
      return count >= 1 && count <= profilesPageConstants.nameMaxLength;
    }, nameMessage),
});

/** Import: a trimmed code starting with DV1., and an optional name sent as null when empty. */
export const importFormSchema = z.object({
  code: z
    .string()
    .transform(trimWhiteSpace)
    .refine(
      (code) =>
        code.startsWith(profilesPageConstants.codePrefix) &&
        characterCount(code) <= profilesPageConstants.codeMaxLength,
      codeMessage,
    ),
  name: z
    .string()
    .transform(trimWhiteSpace)
    .refine((name) => characterCount(name) <= profilesPageConstants.nameMaxLength, nameMessage)
    .transform((name) => (name === "" ? null : name)),
});
