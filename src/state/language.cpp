/*
 * Chooses Russian or English for native texts from the language setting and, under Auto, from the
 * user's preferred UI language.
 */
#include "state/language.h"

#include "platform/folders.h"
#include "state/manager.h"
#include "text/utf8.h"

namespace velkaro {

TextLanguage language_for(Language setting, const std::optional<std::string>& preferred) {
  if (setting == Language::Ru) return TextLanguage::Russian;
  if (setting == Language::En) return TextLanguage::English;
  // An empty string counts as no preference; below, "RU-ru" is lowered and gives Russian, while
  // "de" gives English.
  if (!preferred || preferred->empty()) return TextLanguage::Russian;
  std::string lowered = ascii_lower(*preferred);
  if (lowered.size() < 2) return TextLanguage::English;
  return lowered.starts_with("ru") ? TextLanguage::Russian : TextLanguage::English;
}

TextLanguage effective_language(const Manager& manager) {
  return language_for(current_settings(manager).language, preferred_ui_language());
}

}  // namespace velkaro
