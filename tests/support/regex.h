// <regex> for the tests. With the sanitizers at -O1, g++ 12 warns that a
// std::function inside the library's regex compiler "may be used
// uninitialized" (-Wmaybe-uninitialized), a false positive in code that is
// not ours. The test build turns warnings into errors, so that one
// diagnostic is silenced, for this header alone.
#pragma once

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <regex>
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
