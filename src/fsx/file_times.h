// Times of files as seconds since 1970, the way records and listings give them.
#pragma once

#include <ctime>

namespace velkaro::fsx {

// Seconds since 1970-01-01 UTC in 100 ns steps; 0.0 for a time before 1970.
double unix_seconds(const std::timespec& time);
double now_unix_seconds();

}  // namespace velkaro::fsx
