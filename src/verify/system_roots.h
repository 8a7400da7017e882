// The Linux system trust store: the first readable bundle file of a fixed
// list, then every file of the certificate directories. SSL_CERT_FILE and
// SSL_CERT_DIR (":"-separated) replace the lists.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "verify/cert_pool.h"

namespace chainpeek::verify {

struct SystemRootPaths {
  std::vector<std::string> files;        // the first readable one is used
  std::vector<std::string> directories;  // all are read
};

// The default lists with the environment's overrides applied.
SystemRootPaths systemRootPaths();

// Loads a store from the given places. Fails only when the store is empty
// and a file tried before the first readable one, or a directory listing,
// failed for a reason other than not existing; the error is the first such.
Result<std::shared_ptr<const CertPool>> loadSystemRoots(const SystemRootPaths& paths);

// The process-wide store, loaded on first call and kept.
Result<std::shared_ptr<const CertPool>> systemRoots();

}  // namespace chainpeek::verify
