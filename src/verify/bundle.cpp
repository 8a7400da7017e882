/*
 * Owns the descriptor of a trust bundle and sorts the certificates in its PEM text into two pools.
 * appendCertsFromPEM takes one block at a time from nextCertificateBlock, which moves the view
 * forward, parses it and hands it to sortBundleCertificate, where a self-signature check picks the
 * pool. Both pools are only added to, so several texts can go into the same pair.
 */
#include "verify/bundle.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "pem/pem.h"
#include "verify/file_io.h"
#include "verify/parent_rules.h"

namespace chainpeek::verify {

BundleFile::BundleFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}

BundleFile::~BundleFile() {
  if (fd_ >= 0) ::close(fd_);
}

// The source is left with -1, which the destructor skips, so one object alone closes the
// descriptor.
BundleFile::BundleFile(BundleFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

BundleFile& BundleFile::operator=(BundleFile&& other) noexcept {
  // Without this test a self-move would close the descriptor and then keep its stale number.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

Result<Bytes> BundleFile::readAll() { return readFd(fd_, path_); }

Result<std::unique_ptr<BundleFile>> openBundle(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fileError("open", path, errno);
  return std::make_unique<BundleFile>(fd, path);
}

bool isCertificateBlock(const pem::Block& block) {
  return block.type == "CERTIFICATE" && block.headers.empty();
}

std::optional<Bytes> nextCertificateBlock(ByteView& rest) {
  while (!rest.empty()) {
    std::optional<pem::Block> block = pem::decode(rest);
    if (!block) return std::nullopt;
    if (isCertificateBlock(*block)) return std::move(block->bytes);
  }
  return std::nullopt;
}

void sortBundleCertificate(CertHandle cert, CertPool& roots, CertPool& intermediates) {
  // A certificate that may have signed itself is a root; anything else
  // can only help chain building as an intermediate.
  if (checkSignatureFrom(cert->cert(), *cert)) {
    roots.add(std::move(cert));
  } else {
    intermediates.add(std::move(cert));
  }
}

bool appendCertsFromPEM(ByteView pemCerts, CertPool& roots, CertPool& intermediates) {
  bool ok = false;
  while (auto der = nextCertificateBlock(pemCerts)) {
    auto parsed = x509::parseCertificate(*der);
    // A block that does not parse leaves ok as it was, so one bad entry does not discard the rest.
    if (!parsed) continue;
    sortBundleCertificate(makeCertHandle(std::move(parsed).value()), roots, intermediates);
    ok = true;
  }
  return ok;
}

}  // namespace chainpeek::verify
