// Shell-style wildcards for package file names.
#pragma once

#include <string_view>

namespace velkaro {

// "?" one character, "*" any run, "[a-z]" / "[!a-z]" classes, "**" as a whole segment.
// ASCII letters match without regard to case, "/" and "\" match each other and the
// wildcards also match them. A pattern that does not compile matches nothing.
bool glob_match(std::string_view pattern, std::string_view text);

}  // namespace velkaro
