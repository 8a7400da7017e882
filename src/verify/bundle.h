// The trust bundle named by -roots: opened once by the run sequence, read
// and sorted into a root pool and an intermediate pool by getVerifyDumper.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/bytes.h"
#include "base/error.h"
#include "pem/pem.h"
#include "verify/cert_pool.h"

namespace chainpeek::verify {

// An open file, kept open until the process ends (or the object dies).
class BundleFile {
 public:
  BundleFile(int fd, std::string path);
  ~BundleFile();
  BundleFile(const BundleFile&) = delete;
  BundleFile& operator=(const BundleFile&) = delete;
  BundleFile(BundleFile&& other) noexcept;
  BundleFile& operator=(BundleFile&& other) noexcept;

  const std::string& path() const { return path_; }

  // The whole content from the current position. Errors read
  // "read PATH: reason" (e.g. "read /etc: is a directory").
  Result<Bytes> readAll();

 private:
  int fd_ = -1;
  std::string path_;
};

// Opens path for reading, unchanged (relative to the working directory).
// The error text ("open PATH: reason") is not shown to the user; the caller
// prints its own sentence.
Result<std::unique_ptr<BundleFile>> openBundle(const std::string& path);

// Adds every usable certificate of the PEM text to one of the two pools: a
// certificate that passes the parent rules as its own issuer is a root, any
// other parsed certificate an intermediate. True when at least one
// certificate went into either pool. Unusable blocks are skipped silently.
bool appendCertsFromPEM(ByteView pemCerts, CertPool& roots, CertPool& intermediates);

// Puts one parsed bundle certificate into the pool it belongs to, as
// appendCertsFromPEM does for each; this costs a signature check.
void sortBundleCertificate(CertHandle cert, CertPool& roots, CertPool& intermediates);

// Blocks labelled exactly "CERTIFICATE" without header lines carry
// certificates; every other block is skipped.
bool isCertificateBlock(const pem::Block& block);

// The contents of the next certificate block; rest advances past it.
// nullopt when there is none left.
std::optional<Bytes> nextCertificateBlock(ByteView& rest);

}  // namespace chainpeek::verify
