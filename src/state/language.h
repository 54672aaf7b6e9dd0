// The language of the texts the native side shows: tray entries and notifications.
#pragma once

#include <optional>
#include <string>

#include "state/settings.h"

namespace velkaro {

struct Manager;

// Index 0 is Russian and 1 English wherever a table is indexed by language.
enum class TextLanguage : int { Russian = 0, English = 1 };

// Ru and En pick their language; Auto follows the first preferred UI language: Russian
// when there is none or it begins with "ru" (any case), English otherwise.
TextLanguage language_for(Language setting, const std::optional<std::string>& preferred);

// The language setting of the current settings against the user's preferred language.
TextLanguage effective_language(const Manager& manager);

}  // namespace velkaro
