// Every root of the system bundle parses, and its fields agree with an
// independent parser (OpenSSL) wherever the two describe the same thing.

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "x509/certificate.h"

namespace chainpeek::x509 {
namespace {

// This is where Debian-family systems keep their roots as concatenated PEM. On a machine without
// the file the list below stays empty and the test is skipped, not failed.
constexpr const char* kBundle = "/etc/ssl/certs/ca-certificates.crt";

std::vector<Bytes> bundleCertificates() {
  std::vector<Bytes> out;
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_file(kBundle, "r"), BIO_free);
  if (!bio) return out;
  while (X509* x = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    // A null buffer pointer makes i2d_X509 allocate the output itself, so the bytes are copied
    // into a vector and the buffer goes back through OPENSSL_free.
    unsigned char* buf = nullptr;
    int len = i2d_X509(x, &buf);
    if (len > 0) out.emplace_back(buf, buf + len);
    OPENSSL_free(buf);
    X509_free(x);
  }
  return out;
}

Timestamp opensslTime(const ASN1_TIME* t) {
  // struct tm counts years from 1900 and months from 0, hence the two offsets below: tm_year 130
  // and tm_mon 0 mean January 2030.
  struct tm tm {};
  EXPECT_EQ(ASN1_TIME_to_tm(t, &tm), 1);
  return fromCivil({tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, 0});
}

// OpenSSL's key usage word keeps the BIT STRING's first octet in its low
// byte (bit 0 of the extension is 0x80) and decipherOnly as 0x8000.
uint16_t rfcKeyUsage(uint32_t ku) {
  // Mirrors the low octet, so that bit i counts from its top. For example OpenSSL's keyCertSign,
  // 0x04, equals 0x80 >> 5 and becomes 1 << 5, or 0x20.
  uint16_t out = 0;
  for (int i = 0; i < 8; ++i)
    if (ku & (0x80u >> i)) out |= static_cast<uint16_t>(1u << i);
  if (ku & 0x8000u) out |= kDecipherOnly;
  return out;
}

TEST(SystemBundle, EveryRootParsesAndAgreesWithOpenSSL) {
  std::vector<Bytes> certs = bundleCertificates();
  if (certs.empty()) GTEST_SKIP() << kBundle << " holds no certificates on this machine";

  for (const Bytes& der : certs) {
    // d2i_X509 advances the pointer it is given, so it gets a copy and der stays usable for
    // parseCertificate.
    const unsigned char* p = der.data();
    std::unique_ptr<X509, decltype(&X509_free)> x(d2i_X509(nullptr, &p, static_cast<long>(der.size())), X509_free);
    ASSERT_TRUE(x);
    char subjectText[512];
    X509_NAME_oneline(X509_get_subject_name(x.get()), subjectText, sizeof subjectText);
    SCOPED_TRACE(subjectText);

    auto r = parseCertificate(der);
    ASSERT_TRUE(r.ok()) << r.error().text;
    const Certificate& c = *r;

    // The encoded version is zero-based: OpenSSL returns 2 for a version 3 certificate, where the
    // parser reports 3.
    EXPECT_EQ(c.version, X509_get_version(x.get()) + 1);
    EXPECT_EQ(c.notBefore, opensslTime(X509_get0_notBefore(x.get())));
    EXPECT_EQ(c.notAfter, opensslTime(X509_get0_notAfter(x.get())));

    unsigned char* subj = nullptr;
    int subjLen = i2d_X509_NAME(X509_get_subject_name(x.get()), &subj);
    EXPECT_TRUE(equalBytes(c.rawSubject(), ByteView(subj, static_cast<size_t>(subjLen))));
    OPENSSL_free(subj);

    uint32_t flags = X509_get_extension_flags(x.get());
    EXPECT_EQ(c.basicConstraintsValid, (flags & EXFLAG_BCONS) != 0);
    // The CA flag is compared only when basic constraints are present, since without the extension
    // there is no cA field to agree on.
    if (c.basicConstraintsValid) {
      EXPECT_EQ(c.isCA, (flags & EXFLAG_CA) != 0);
    }
    uint32_t ku = X509_get_key_usage(x.get());
    // OpenSSL answers UINT32_MAX when the extension is absent, meaning that no use is restricted.
    // The parser records absence as 0, so this value is translated before the comparison.
    EXPECT_EQ(c.keyUsage, ku == UINT32_MAX ? 0 : rfcKeyUsage(ku));

    const ASN1_OCTET_STRING* ski = X509_get0_subject_key_id(x.get());
    if (ski)
      EXPECT_TRUE(equalBytes(c.subjectKeyId, ByteView(ASN1_STRING_get0_data(ski), ASN1_STRING_length(ski))));
    else
      EXPECT_TRUE(c.subjectKeyId.empty());

    EVP_PKEY* key = X509_get0_pubkey(x.get());
    ASSERT_NE(key, nullptr);
    switch (EVP_PKEY_get_base_id(key)) {
      case EVP_PKEY_RSA:
        ASSERT_EQ(c.publicKeyAlgorithm, PublicKeyAlgorithm::RSA);
        EXPECT_EQ(std::get<RsaPublicKey>(c.publicKey).bitLength, EVP_PKEY_get_bits(key));
        break;
      case EVP_PKEY_EC:
        ASSERT_EQ(c.publicKeyAlgorithm, PublicKeyAlgorithm::ECDSA);
        EXPECT_EQ(curveBits(std::get<EcdsaPublicKey>(c.publicKey).curve), EVP_PKEY_get_bits(key));
        break;
      default:
        ADD_FAILURE() << "a root with a key type this test does not compare";
    }

    // The common name, where OpenSSL's UTF-8 view and ours coincide
    // (T61String is kept byte for byte here but transcoded by OpenSSL).
    X509_NAME* name = X509_get_subject_name(x.get());
    // Walks through all common names and keeps the index of the last one, because the parser lets
    // a later common name replace an earlier one. Passing -1 starts the search, and passing i
    // resumes it after entry i.
    int last = -1;
    for (int i = X509_NAME_get_index_by_NID(name, NID_commonName, -1); i >= 0;
         i = X509_NAME_get_index_by_NID(name, NID_commonName, i))
      last = i;
    if (last >= 0) {
      ASN1_STRING* value = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, last));
      if (ASN1_STRING_type(value) != V_ASN1_T61STRING) {
        unsigned char* utf8 = nullptr;
        int n = ASN1_STRING_to_UTF8(&utf8, value);
        ASSERT_GE(n, 0);
        EXPECT_EQ(c.subject.commonName, std::string(reinterpret_cast<char*>(utf8), static_cast<size_t>(n)));
        OPENSSL_free(utf8);
      }
    } else {
      // A subject without a common name must give an empty string, not an error.
      EXPECT_EQ(c.subject.commonName, "");
    }
  }
}

}  // namespace
}  // namespace chainpeek::x509
