// The HTTP library, opened with dlopen on the first fetch rather than linked:
// linking it would load its thirty-odd dependent libraries into every run,
// which costs more start-up time than a whole verified run, while most runs
// fetch nothing.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"

namespace chainpeek::fetch {

struct CurlApi;

// One candidate list of shared objects, tried in order; the first that opens
// and provides every function we call is kept, and its global initialisation
// runs once, whichever thread asks first. A library once opened stays loaded
// until the process ends: libcurl and the TLS library beneath it register
// exit handlers, which must not outlive their code.
class Library {
 public:
  explicit Library(std::vector<std::string> sonames);
  ~Library();
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;

  // The function table, or the error every fetch then reports:
  // "HTTP fetching needs libcurl (install the libcurl4 package)".
  Result<const CurlApi*> api();

 private:
  void load();

  std::vector<std::string> sonames_;
  std::once_flag once_;
  std::unique_ptr<CurlApi> api_;  // set once loaded
};

// The process's libcurl: libcurl.so.4 (the OpenSSL flavour whose header we
// build against), then libcurl-gnutls.so.4. It lives until the process ends,
// so threads still fetching at exit never see it unloaded.
Library& libcurl();

}  // namespace chainpeek::fetch
