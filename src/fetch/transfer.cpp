#include "fetch/transfer.h"

#include <cstdlib>
#include <string_view>


namespace chainpeek::fetch {

namespace {

struct Receiver {
  const CurlApi* api = nullptr;
  CURL* easy = nullptr;
  size_t maxBytes = 0;
  Answer* answer = nullptr;
  bool tooLarge = false;
};

size_t receive(char* data, size_t, size_t n, void* userdata) {
  auto* rx = static_cast<Receiver*>(userdata);
  // Counted before the check, so a refused answer shows it went over.
  const bool fits = n <= rx->maxBytes - rx->answer->received;
  rx->answer->received += n;
  if (!fits) {
    rx->tooLarge = true;
    return 0;  // libcurl ends the transfer with a write error
  }
  long status = 0;
  rx->api->getinfo(rx->easy, CURLINFO_RESPONSE_CODE, &status);
  if (status == 200) rx->answer->body.insert(rx->answer->body.end(), data, data + n);
  return n;
}

// A proxy variable by its lower-case name only; "" when unset, which set as
// a libcurl option keeps libcurl from reading the environment itself (its
// upper-case names may come from a request's "Proxy:" header under CGI).
const char* lowerCaseEnv(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

Error curlError(const CurlApi& api, CURLcode code, const char* detail) {
  return Error(detail[0] != '\0' ? detail : api.strerror(code));
}

}  // namespace

bool isHttpUrl(std::string_view url) {
  constexpr std::string_view kPrefix = "http://";
  if (url.size() < kPrefix.size()) return false;
  for (size_t i = 0; i < kPrefix.size(); ++i) {
    char c = url[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kPrefix[i]) return false;
  }
  return true;
}

Answer requestOnce(const CurlApi& api, const std::string& url, std::chrono::milliseconds timeLeft, size_t maxBytes) {
  Answer answer;
  EasyHandle easy(api);
  if (!easy.get()) {
    answer.error = Error(api.strerror(CURLE_OUT_OF_MEMORY));
    return answer;
  }
  Receiver rx{&api, easy.get(), maxBytes, &answer};
  char detail[CURL_ERROR_SIZE] = {};

  // Options, each checked: a library too old for one must not fetch with
  // fewer restrictions than we asked for.
  CURLcode code = CURLE_OK;
  auto set = [&](CURLoption option, auto value) {
    if (code == CURLE_OK) code = api.setopt(easy.get(), option, value);
  };
  set(CURLOPT_ERRORBUFFER, detail);
  set(CURLOPT_URL, url.c_str());
  set(CURLOPT_PROTOCOLS_STR, "http");
  set(CURLOPT_REDIR_PROTOCOLS_STR, "http");
  set(CURLOPT_FOLLOWLOCATION, 0L);
  set(CURLOPT_PROXY, lowerCaseEnv("http_proxy"));
  set(CURLOPT_NOPROXY, lowerCaseEnv("no_proxy"));
  set(CURLOPT_NETRC, static_cast<long>(CURL_NETRC_IGNORED));
  set(CURLOPT_DISALLOW_USERNAME_IN_URL, 1L);
  // Several threads may fetch at once, so no timer signals; the resolver
  // runs on a thread of its own and stays within the time limit.
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_TIMEOUT_MS, static_cast<long>(timeLeft.count()));
  set(CURLOPT_WRITEFUNCTION, &receive);
  set(CURLOPT_WRITEDATA, &rx);
  if (code != CURLE_OK) {
    answer.error = curlError(api, code, detail);
    return answer;
  }

  code = api.perform(easy.get());
  api.getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &answer.status);
  char* location = nullptr;
  if (api.getinfo(easy.get(), CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location)
    answer.location = std::string(location);

  if (rx.tooLarge) {
    // Only a 200 body is an object; any other answer is judged by its status.
    if (answer.status == 200) answer.error = Error("larger than " + std::to_string(maxBytes) + " bytes");
  } else if (code == CURLE_OPERATION_TIMEDOUT) {
    answer.error = Error("time limit reached", ErrorKind::Timeout);
  } else if (code != CURLE_OK) {
    answer.error = curlError(api, code, detail);
  }
  if (answer.error || answer.status != 200) answer.body.clear();
  return answer;
}

}  // namespace chainpeek::fetch
