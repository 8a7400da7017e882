// Private to src/fetch: the libcurl functions we call, resolved by name
// from the opened library. Members are not named like libcurl's own
// functions because its header defines some of those as macros.
#pragma once

#include <curl/curl.h>

#include <memory>

namespace chainpeek::fetch {

struct CurlApi {
  CURLcode (*globalInit)(long flags) = nullptr;
  CURL* (*easyInit)() = nullptr;
  void (*easyCleanup)(CURL*) = nullptr;
  CURLcode (*setopt)(CURL*, CURLoption, ...) = nullptr;
  CURLcode (*perform)(CURL*) = nullptr;
  CURLcode (*getinfo)(CURL*, CURLINFO, ...) = nullptr;
  const char* (*strerror)(CURLcode) = nullptr;
};

// An easy handle, cleaned up with the library's own function.
class EasyHandle {
 public:
  explicit EasyHandle(const CurlApi& api) : api_(api), handle_(api.easyInit()) {}
  ~EasyHandle() {
    if (handle_) api_.easyCleanup(handle_);
  }
  EasyHandle(const EasyHandle&) = delete;
  EasyHandle& operator=(const EasyHandle&) = delete;

  CURL* get() const { return handle_; }

 private:
  const CurlApi& api_;
  CURL* handle_;
};

}  // namespace chainpeek::fetch
