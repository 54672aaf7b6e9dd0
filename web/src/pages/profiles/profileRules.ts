// The profiles page's own rules: its constants and the validation of its three forms.
import { z } from "zod";

import type { MessageKey } from "../../i18n/dictionaries";
import { characterCount, importCodeSchema, trimWhiteSpace } from "../sets/setRules";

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

/** Import: a code starting with DV1. */
export const importFormSchema = importCodeSchema(profilesPageConstants, { code: codeMessage, name: nameMessage });
