// The time of an update check as RFC 3339 local time with its offset.
#pragma once

#include <string>

#include "platform/local_clock.h"

namespace velkaro {

// YYYY-MM-DDTHH:MM:SS, a fraction only when it is not zero (3, 6 or 9 digits, the
// fewest that hold it exactly), then the offset as +HH:MM or -HH:MM (never "Z").
std::string format_rfc3339(const LocalInstant& instant);
// The local clock's current time in that form.
std::string now_rfc3339();

}  // namespace velkaro
