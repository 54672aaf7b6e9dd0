#include "framework_core/web_view_language.h"

#include <algorithm>

#include "state/language.h"
#include "text/utf8.h"

namespace velkaro {
namespace {

// The page's reading of a reported language: Russian when it is empty or starts with "ru".
TextLanguage page_reading(const std::string& tag) {
  return tag.empty() || ascii_lower(tag).starts_with("ru") ? TextLanguage::Russian : TextLanguage::English;
}

bool plain_tag(const std::string& tag) {
  return !tag.empty() && std::all_of(tag.begin(), tag.end(), [](char c) {
           return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
         });
}

}  // namespace

std::vector<std::string> web_view_languages(const std::optional<std::string>& preferred) {
  TextLanguage tray = language_for(Language::Auto, preferred);
  if (preferred && plain_tag(*preferred) && page_reading(*preferred) == tray) return {*preferred};
  return {tray == TextLanguage::Russian ? "ru" : "en"};
}

}  // namespace velkaro
