/*
 * Finds the certificates in a PKCS#7 bundle without parsing them. looksLikeContentInfo is a cheap
 * test on the first bytes, while certificatesFromPkcs7 goes through signedDataContent to unwrap
 * the outer layers and then walks the SignedData fields in their fixed order. The views returned
 * point into the caller's data, which must outlive them.
 */
#include "x509/pkcs7.h"

#include <optional>
#include <string>

#include "x509/ber.h"

namespace chainpeek::x509 {

namespace {

using der::contextConstructed;

// 1.2.840.113549.1.7.2, signedData.
constexpr uint8_t kSignedData[] = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x07, 0x02};

// A reader over the content of the SignedData inside a ContentInfo.
std::optional<ber::Reader> signedDataContent(ByteView data) {
  // Each layer must hold exactly what is expected, so bytes left over after the outer SEQUENCE or
  // inside a wrapper refuse the bundle.
  ber::Reader top(data);
  ber::Element contentInfo, type, explicitContent, signedData;
  if (!top.read(der::kSequence, contentInfo) || !top.empty()) return std::nullopt;
  ber::Reader ci = top.inside(contentInfo);
  if (!ci.read(der::kOid, type) || !equalBytes(type.content, kSignedData)) return std::nullopt;
  if (!ci.read(contextConstructed(0), explicitContent) || !ci.empty()) return std::nullopt;
  ber::Reader content = ci.inside(explicitContent);
  if (!content.read(der::kSequence, signedData) || !content.empty()) return std::nullopt;
  return content.inside(signedData);
}

}  // namespace

bool looksLikeContentInfo(ByteView data) {
  // Only the first identifiers are looked at, so that a damaged bundle is
  // still told apart from a certificate.
  chainpeek::Reader r(data);
  uint8_t outer = 0, length = 0, inner = 0;
  if (!r.u8(outer) || outer != 0x30 || !r.u8(length)) return false;
  // Above 0x80 the low seven bits count the length bytes that follow: 0x82 skips two. 0x80 itself,
  // the indefinite form, has none.
  if (length > 0x80 && !r.skip(length & 0x7f)) return false;
  return r.u8(inner) && inner == 0x06;
}

Result<std::vector<ByteView>> certificatesFromPkcs7(ByteView data, size_t maxCertificates) {
  const Error malformed("malformed PKCS#7 bundle");
  std::optional<ber::Reader> signedData = signedDataContent(data);
  if (!signedData) return malformed;

  // version, digestAlgorithms, contentInfo, [0] certificates, [1] crls,
  // signerInfos.
  ber::Reader& sd = *signedData;
  ber::Element version, digestAlgorithms, contentInfo, certificates, crls, signerInfos;
  bool haveCertificates = false, haveCrls = false;
  if (!sd.read(der::kInteger, version) || !sd.read(der::kSet, digestAlgorithms) ||
      !sd.read(der::kSequence, contentInfo) || !sd.readOptional(contextConstructed(0), certificates, haveCertificates) ||
      !sd.readOptional(contextConstructed(1), crls, haveCrls) || !sd.read(der::kSet, signerInfos) || !sd.empty())
    return malformed;

  std::vector<ByteView> out;
  // A bundle without the certificates field is valid and gives an empty list.
  if (!haveCertificates) return out;
  ber::Reader list = sd.inside(certificates);
  while (!list.empty()) {
    ber::Element choice;
    if (!list.readAny(choice)) return malformed;
    if (choice.tag != der::kSequence) continue;  // not an X.509 certificate
    // Tested before adding, so exactly maxCertificates pass and the next one is the error.
    if (out.size() == maxCertificates)
      return Error("more than " + std::to_string(maxCertificates) + " certificates");
    // The whole element, header included, as a certificate parser expects.
    out.push_back(choice.whole);
  }
  return out;
}

}  // namespace chainpeek::x509
