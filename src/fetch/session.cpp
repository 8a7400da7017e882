/*
 * Fetches an object over HTTP within limits the whole run shares. fetch follows redirects in its
 * own loop, and before each request startRequest hands out a slot and the time left. The deadline
 * and request count are locked only there, so transfers on several threads can overlap.
 */
#include "fetch/session.h"

#include <algorithm>

#include "fetch/transfer.h"

namespace chainpeek::fetch {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// -timeout as a duration: 0 is the default, a negative count a limit that
// has passed, and a count beyond any run (31 years) saturates.
milliseconds timeLimitFor(int64_t timeoutSeconds) {
  if (timeoutSeconds == 0) return kDefaultTimeLimit;
  // A count of -5 becomes 0, so the first startRequest already reports a timeout.
  return std::chrono::seconds(std::clamp<int64_t>(timeoutSeconds, 0, 1'000'000'000));
}

bool isRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

std::string_view purposeName(Purpose purpose) {
  switch (purpose) {
    case Purpose::CaIssuers:
      return "ca_issuers";
  }
  return "";
}

Session::Session(int64_t timeoutSeconds, Library& library)
    : library_(library), timeLimit_(timeLimitFor(timeoutSeconds)) {}

Result<milliseconds> Session::startRequest() {
  std::lock_guard<std::mutex> lock(mutex_);
  const Clock::time_point now = Clock::now();
  if (!deadline_) deadline_ = now + timeLimit_;
  const milliseconds left = std::chrono::duration_cast<milliseconds>(*deadline_ - now);
  // The cast drops fractions, so under a millisecond left counts as reached. Passing 0 on would
  // mean no time limit to libcurl.
  if (left.count() <= 0) return Error("time limit reached", ErrorKind::Timeout);
  if (requests_ == kMaxRequestsPerRun)
    return Error("the limit of " + std::to_string(kMaxRequestsPerRun) + " requests per run is reached");
  ++requests_;
  return left;
}

FetchResult Session::fetch(const std::string& url, Purpose purpose, size_t maxBytes) {
  const Clock::time_point start = Clock::now();
  FetchResult result;
  result.fact.url = url;
  result.fact.purpose = purpose;
  // Every exit goes through here, once, as it moves the result out. A failure drops the body.
  auto finish = [&](std::optional<Error> error) {
    result.fact.milliseconds = std::chrono::duration_cast<milliseconds>(Clock::now() - start).count();
    result.fact.error = std::move(error);
    if (result.fact.error) result.body.clear();
    return std::move(result);
  };

  if (!isHttpUrl(url)) return finish(Error("not an http: URL"));
  Result<const CurlApi*> api = library_.api();
  if (!api) return finish(api.error());

  std::string target = url;
  for (int redirects = 0;; ++redirects) {
    Result<milliseconds> timeLeft = startRequest();
    if (!timeLeft) return finish(timeLeft.error());
    Answer answer = requestOnce(**api, target, *timeLeft, maxBytes);
    // Status 0 means no answer came, so a 302 followed by a timeout still reports 302.
    if (answer.status != 0) result.fact.httpStatus = answer.status;
    result.fact.bytes = answer.received;
    if (answer.error) return finish(answer.error);

    // A redirect status without a location falls through and fails as "HTTP 302", for instance.
    if (isRedirect(answer.status) && answer.location) {
      // Three redirects are followed, making up to four requests; a fourth redirect is refused.
      if (redirects == kMaxRedirects)
        return finish(Error("more than " + std::to_string(kMaxRedirects) + " redirects"));
      if (!isHttpUrl(*answer.location)) return finish(Error("a redirect to a URL that is not http:"));
      target = std::move(*answer.location);
      continue;
    }
    if (answer.status != 200) return finish(Error("HTTP " + std::to_string(answer.status)));
    result.body = std::move(answer.body);
    return finish(std::nullopt);
  }
}

}  // namespace chainpeek::fetch
