// Private to src/fetch: one HTTP request with libcurl under our
// restrictions, redirects not followed.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

#include "base/bytes.h"
#include "base/error.h"
#include "fetch/curl_api.h"

namespace chainpeek::fetch {

struct Answer {
  long status = 0;                      // 0: no answer came
  std::optional<std::string> location;  // absolute target of a redirect
  Bytes body;                           // kept for a 200 answer only
  size_t received = 0;                  // body bytes, the refused piece included
  std::optional<Error> error;           // a transfer that did not complete
};

// Asks for url once, within timeLeft. A 200 body over maxBytes is refused
// as it arrives, with "larger than N bytes"; any other answer's body is
// dropped, and cut off at the same size.
Answer requestOnce(const CurlApi& api, const std::string& url, std::chrono::milliseconds timeLeft, size_t maxBytes);

// Whether url's scheme is http (in any case).
bool isHttpUrl(std::string_view url);

}  // namespace chainpeek::fetch
