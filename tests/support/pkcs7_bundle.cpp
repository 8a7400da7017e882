/*
 * Builds certificate bundles with OpenSSL and rewrites DER into BER with open-ended lengths. The
 * second step works on bytes alone, so it accepts other DER elements too. Input that cannot be
 * built or read aborts the process instead of returning an error.
 */
#include "support/pkcs7_bundle.h"

#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include <memory>
#include <cstdio>
#include <cstdlib>

namespace chainpeek::testing {

namespace {

// As the certificate factory: what cannot be built is a broken test.
[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "pkcs7_bundle: %s\n", what);
  std::abort();
}

}  // namespace

Bytes pkcs7CertsOnly(const std::vector<Cert>& certs) {
  std::unique_ptr<PKCS7, void (*)(PKCS7*)> p7(PKCS7_new(), PKCS7_free);
  if (!p7 || !PKCS7_set_type(p7.get(), NID_pkcs7_signed) || !PKCS7_content_new(p7.get(), NID_pkcs7_data))
    fail("PKCS7 setup failed");
  for (const Cert& c : certs) {
    auto x = c.x509();
    // The bundle takes its own reference to the certificate, so it stays valid when x goes out of
    // scope.
    if (!x || !PKCS7_add_certificate(p7.get(), x.get())) fail("PKCS7_add_certificate failed");
  }
  unsigned char* out = nullptr;
  // With a null out pointer OpenSSL allocates the buffer itself, which is why it is copied and
  // then freed here.
  const int n = i2d_PKCS7(p7.get(), &out);
  if (n <= 0) fail("i2d_PKCS7 failed");
  Bytes der(out, out + n);
  OPENSSL_free(out);
  return der;
}

namespace {

// Appends the re-encoded elements of der (a run of whole elements).
void reencode(ByteView der, int levels, Bytes& out) {
  Reader in(der);
  while (!in.empty()) {
    const ByteView start = in.rest();
    uint8_t tag = 0, first = 0;
    if (!in.u8(tag) || !in.u8(first)) fail("truncated DER");
    size_t length = first;
    // In the long form the low seven bits count the length bytes that follow: 82 01 2c means two
    // bytes, 0x012c, or 300.
    if (first & 0x80) {
      length = 0;
      for (int i = 0; i < (first & 0x7f); ++i) {
        uint8_t b = 0;
        if (!in.u8(b)) fail("truncated DER");
        length = length << 8 | b;
      }
    }
    ByteView content;
    if (!in.take(length, content)) fail("truncated DER");
    // Bit 0x20 marks a constructed element. With one level, 30 03 02 01 05 becomes 30 80 02 01 05
    // 00 00: the inner integer is reached at level 0 and copied whole, header included.
    if ((tag & 0x20) && levels > 0) {
      out.insert(out.end(), {tag, 0x80});
      reencode(content, levels - 1, out);
      out.insert(out.end(), {0, 0});
    } else {
      const ByteView whole = start.first(start.size() - in.remaining());
      out.insert(out.end(), whole.begin(), whole.end());
    }
  }
}

}  // namespace

Bytes withIndefiniteLengths(ByteView der, int levels) {
  Bytes out;
  reencode(der, levels, out);
  return out;
}

}  // namespace chainpeek::testing
