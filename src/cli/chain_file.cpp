#include "cli/chain_file.h"

#include <string_view>

#include "pem/pem.h"
#include "tls/messages.h"
#include "verify/bundle.h"
#include "verify/file_io.h"
#include "x509/certificate.h"

namespace chainpeek::cli {
namespace {

Error unreadable(const std::string& reason) { return Error("Could not read the chain file: " + reason); }

// Any label ending so: "PRIVATE KEY", "RSA PRIVATE KEY", "ENCRYPTED PRIVATE
// KEY" and the like. A key is refused even when its block is broken, since
// a broken key block is still a secret in the wrong file.
bool isPrivateKeyLabel(std::string_view label) { return label.ends_with("PRIVATE KEY"); }

}  // namespace

Result<std::vector<Bytes>> readChainFile(const std::string& path) {
  int errnum = 0;
  Result<Bytes> text = verify::readPath(path, errnum);
  if (!text) return unreadable(text.error().text);
  if (pem::anyBeginLabel(text.value(), isPrivateKeyLabel))
    return Error("The chain file holds a private key: keep keys out of chain files");

  // The list a server could send: the Certificate message bounds the DER of
  // all its entries together, and so does this.
  std::vector<Bytes> certs;
  size_t total = 0;
  ByteView rest = text.value();
  while (auto der = verify::nextCertificateBlock(rest)) {
    total += der->size();
    if (total > tls::kMaxCertificateMessage)
      return Error("The chain file's certificates are larger than a server may send (" +
                   std::to_string(tls::kMaxCertificateMessage) + " bytes)");
    certs.push_back(std::move(*der));
  }
  if (certs.empty()) return Error("The chain file holds no certificate");

  for (size_t i = 0; i < certs.size(); ++i) {
    auto parsed = x509::parseCertificate(certs[i]);
    if (!parsed) return unreadable("certificate " + std::to_string(i) + ": " + parsed.error().text);
  }
  return certs;
}

}  // namespace chainpeek::cli
