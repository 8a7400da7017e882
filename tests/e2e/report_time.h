// The text report's time form, computed here from seconds since the epoch.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

namespace chainpeek::testing {

inline std::string reportTime(int64_t seconds) {
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S +0000 UTC", &tm);
  return buf;
}

}  // namespace chainpeek::testing
