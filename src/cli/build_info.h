// Values fixed when the program is built.
#pragma once

namespace chainpeek::cli {

extern const char* const version;    // release number
extern const char* const buildTime;  // UTC, "YYYY-MM-DD_HH:MM:SS"
extern const char* const commit;     // 40 lower-case hex digits

}  // namespace chainpeek::cli
