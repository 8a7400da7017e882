#include "fetch/library.h"

#include <dlfcn.h>

#include <cstdlib>

#include "fetch/curl_api.h"

namespace chainpeek::fetch {

namespace {

const char* const kMissing = "HTTP fetching needs libcurl (install the libcurl4 package)";

template <class Fn>
bool resolve(void* handle, const char* name, Fn& out) {
  out = reinterpret_cast<Fn>(dlsym(handle, name));
  return out != nullptr;
}

bool resolveAll(void* handle, CurlApi& api) {
  return resolve(handle, "curl_global_init", api.globalInit) && resolve(handle, "curl_easy_init", api.easyInit) &&
         resolve(handle, "curl_easy_cleanup", api.easyCleanup) && resolve(handle, "curl_easy_setopt", api.setopt) &&
         resolve(handle, "curl_easy_perform", api.perform) && resolve(handle, "curl_easy_getinfo", api.getinfo) &&
         resolve(handle, "curl_easy_strerror", api.strerror);
}

std::vector<std::string> systemSonames() {
#ifdef CHAINPEEK_FETCH_LIBRARY_SEAM
  // Test builds only: the end-to-end tests name a library that does not
  // exist to see a run without libcurl, which the system cannot hide.
  if (const char* only = std::getenv("CHAINPEEK_TEST_LIBCURL")) return {only};
#endif
  return {"libcurl.so.4", "libcurl-gnutls.so.4"};
}

}  // namespace

Library::Library(std::vector<std::string> sonames) : sonames_(std::move(sonames)) {}

Library::~Library() = default;

void Library::load() {
  for (const std::string& soname : sonames_) {
    void* handle = dlopen(soname.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) continue;
    auto api = std::make_unique<CurlApi>();
    // A candidate that fails stays open too: opening ran its libraries'
    // initialisers, whose exit handlers must find their code.
    if (resolveAll(handle, *api) && api->globalInit(CURL_GLOBAL_DEFAULT) == CURLE_OK) {
      api_ = std::move(api);
      return;
    }
  }
}

Result<const CurlApi*> Library::api() {
  std::call_once(once_, [this] { load(); });
  if (!api_) return Error(kMissing);
  return static_cast<const CurlApi*>(api_.get());
}

Library& libcurl() {
  static Library* const process = new Library(systemSonames());
  return *process;
}

}  // namespace chainpeek::fetch
