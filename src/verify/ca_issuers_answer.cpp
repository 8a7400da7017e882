/*
 * Turns the bytes of a caIssuers reply into a list of certificate encodings. The first byte picks
 * the route: 0x30, the DER tag of a SEQUENCE, leads to fromDer and anything else to fromPem, and
 * both use appendFromPkcs7 for bundles. An empty list from either route becomes an error at the
 * end.
 */
#include "verify/ca_issuers_answer.h"

#include <string>

#include "pem/pem.h"
#include "verify/bundle.h"
#include "x509/der.h"
#include "x509/pkcs7.h"

namespace chainpeek::verify {

namespace {

const char* const kUnknownForm = "not a certificate or PKCS#7 bundle, in DER or PEM";

Error tooMany() { return Error("more than " + std::to_string(kMaxAnswerCertificates) + " certificates"); }

// Appends a PKCS#7 bundle's certificates to out, keeping the limit over all.
Status appendFromPkcs7(ByteView der, std::vector<Bytes>& out) {
  Result<std::vector<ByteView>> certs = x509::certificatesFromPkcs7(der, kMaxAnswerCertificates);
  if (!certs) return certs.error();
  // out never holds more than the limit, so the unsigned subtraction cannot wrap: with 30 held, a
  // bundle of 2 fits and one of 3 is refused.
  if (certs->size() > kMaxAnswerCertificates - out.size()) return tooMany();
  // A ByteView owns nothing, so the bytes are copied; in fromPem the block behind der is gone
  // after its loop turn.
  for (ByteView cert : *certs) out.emplace_back(cert.begin(), cert.end());
  return Status::success();
}

Result<std::vector<Bytes>> fromDer(ByteView der) {
  std::vector<Bytes> out;
  // Asked first because a DER PKCS#7 bundle is a SEQUENCE too and would pass the looser test below
  // as a single certificate.
  if (x509::looksLikeContentInfo(der)) {
    if (Status s = appendFromPkcs7(der, out); !s) return s.error();
  } else if (x509::der::readAll(der, [](x509::der::Reader& r) { return r.skip(x509::der::kSequence); })) {
    out.emplace_back(der.begin(), der.end());
  } else {
    return Error(kUnknownForm);
  }
  return out;
}

Result<std::vector<Bytes>> fromPem(ByteView text) {
  std::vector<Bytes> out;
  bool anyBlock = false;
  ByteView rest = text;
  while (std::optional<pem::Block> block = pem::decode(rest)) {
    anyBlock = true;
    if (isCertificateBlock(*block)) {
      if (out.size() == kMaxAnswerCertificates) return tooMany();
      out.push_back(std::move(block->bytes));
    } else if (block->type == "PKCS7" && block->headers.empty()) {
      if (Status s = appendFromPkcs7(block->bytes, out); !s) return s.error();
    }
  }
  // Text with only other kinds of block passes here and gets the caller's "no certificate in the
  // answer" instead.
  if (!anyBlock) return Error(kUnknownForm);
  return out;
}

}  // namespace

Result<std::vector<Bytes>> certificatesFromCaIssuersAnswer(ByteView answer) {
  Result<std::vector<Bytes>> certs = !answer.empty() && answer[0] == 0x30 ? fromDer(answer) : fromPem(answer);
  if (certs && certs->empty()) return Error("no certificate in the answer");
  return certs;
}

}  // namespace chainpeek::verify
