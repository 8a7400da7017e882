// HTTP fetching for one run: the only code that speaks HTTP.
//
// How a run uses it: once the handshake has ended, a feature that needs
// objects from the network (the missing intermediates named by a
// certificate's caIssuers URL; later CRLs) makes one Session for the run
// with the run's -timeout, and calls fetch() for each URL. Every call
// returns a Fact, which the run keeps among its facts so that the JSON
// `fetches` list and the closing text lines show every request, failed or
// not; on success it also returns the body, which a caIssuers answer hands
// to verify::certificatesFromCaIssuersAnswer. CRLs will pass a larger
// maxBytes. Nothing here prints.
//
// Only http: is fetched (TLS to fetch what TLS needs would be circular),
// redirects are followed by hand so each is checked and counted, and every
// size, count and time has a limit. Proxies come only from the lower-case
// http_proxy and no_proxy variables: a CGI-style environment can set
// HTTP_PROXY from a request header, so libcurl is never left to read the
// environment itself.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"
#include "fetch/library.h"

namespace chainpeek::fetch {

enum class Purpose {
  CaIssuers,  // a certificate's issuer, from its caIssuers URL
};
// The JSON name of a purpose: "ca_issuers".
std::string_view purposeName(Purpose purpose);

// One object is a certificate or a small bundle; CRLs will ask for more.
inline constexpr size_t kDefaultMaxBytes = 64 * 1024;
inline constexpr int kMaxRedirects = 3;
// Per run; every redirect followed is a request of its own.
inline constexpr int kMaxRequestsPerRun = 8;
// The run's fetching time when -timeout is 0, which elsewhere means "none".
inline constexpr std::chrono::seconds kDefaultTimeLimit{10};

// What one fetch did, for the report. Redirects are followed inside it.
struct Fact {
  std::string url;  // as asked for, before any redirect
  Purpose purpose = Purpose::CaIssuers;
  std::optional<long> httpStatus;  // of the last answer; none when none came
  size_t bytes = 0;                // body bytes of the last answer received (over
                                   // the limit when refused for its size)
  int64_t milliseconds = 0;        // from the call to its end, redirects included
  std::optional<Error> error;      // none when the object was fetched
};

struct FetchResult {
  Fact fact;
  Bytes body;  // empty unless fetched

  bool ok() const { return !fact.error.has_value(); }
};

// The fetches of one run: they share one time limit, counted from the first
// request, and one allowance of requests. Several threads may fetch through
// one session, or through sessions of their own, at once.
class Session {
 public:
  // timeoutSeconds as -timeout gives it: 0 stands for kDefaultTimeLimit, a
  // negative value for a limit already reached. The library is the
  // process's libcurl except in tests.
  explicit Session(int64_t timeoutSeconds, Library& library = libcurl());

  // Fetches url, an http: URL, with a 200 answer of at most maxBytes. The
  // error texts are the user's: "not an http: URL", "more than 3
  // redirects", "a redirect to a URL that is not http:", "larger than N
  // bytes", "time limit reached", "HTTP <status>" for any other status than
  // 200, the missing library's, the request allowance's, and libcurl's own
  // for the rest.
  FetchResult fetch(const std::string& url, Purpose purpose, size_t maxBytes = kDefaultMaxBytes);

 private:
  // Takes one request from the allowance and gives the time left.
  Result<std::chrono::milliseconds> startRequest();

  Library& library_;
  const std::chrono::milliseconds timeLimit_;
  std::mutex mutex_;  // guards the two below
  std::optional<std::chrono::steady_clock::time_point> deadline_;
  int requests_ = 0;
};

}  // namespace chainpeek::fetch
