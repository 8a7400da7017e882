// The factory is the ground truth of many tests elsewhere, so what it makes
// is checked here against OpenSSL's own parser and verifier.
#include "support/cert_factory.h"

#include <gtest/gtest.h>
#include <openssl/x509v3.h>

#include <string>

namespace chainpeek::testing {
namespace {

// Checks the signature alone, not names, dates or extensions. X509_verify can return a negative
// value on error, hence the comparison with 1; a certificate OpenSSL cannot parse counts as not
// signed.
bool signedBy(const Cert& child, const Key& issuerKey) {
  auto x = child.x509();
  return x && X509_verify(x.get(), issuerKey.get()) == 1;
}

TEST(CertFactory, ChainVerifiesLinkByLink) {
  std::vector<Cert> chain = chainOf(4, "www.example.test");
  ASSERT_EQ(chain.size(), 4u);
  // The chain runs from leaf to root, each certificate signed by the key of the next. Four
  // certificates give three links; the last one has no successor and is checked against its own
  // key below.
  for (size_t i = 0; i + 1 < chain.size(); ++i)
    EXPECT_TRUE(signedBy(chain[i], chain[i + 1].key)) << "link " << i;
  EXPECT_TRUE(signedBy(chain.back(), chain.back().key));
  // A different key must not verify, or the check above proves nothing.
  EXPECT_FALSE(signedBy(chain[0], chain[0].key));
}

// Goes further than the link test, because OpenSSL's path building also looks at names, validity,
// CA flags and the host name. Only the root is trusted; the intermediate is merely offered as
// untrusted and has to prove itself.
TEST(CertFactory, ChainVerifiesWithOpenSslStore) {
  std::vector<Cert> chain = chainOf(3, "www.example.test");
  auto leaf = chain[0].x509(), inter = chain[1].x509(), root = chain[2].x509();
  std::unique_ptr<X509_STORE, void (*)(X509_STORE*)> store(X509_STORE_new(), X509_STORE_free);
  X509_STORE_add_cert(store.get(), root.get());
  STACK_OF(X509)* untrusted = sk_X509_new_null();
  sk_X509_push(untrusted, inter.get());
  std::unique_ptr<X509_STORE_CTX, void (*)(X509_STORE_CTX*)> ctx(X509_STORE_CTX_new(),
                                                                 X509_STORE_CTX_free);
  X509_STORE_CTX_init(ctx.get(), store.get(), leaf.get(), untrusted);
  // A length of 0 tells OpenSSL to take the name as a NUL-terminated string.
  X509_VERIFY_PARAM_set1_host(X509_STORE_CTX_get0_param(ctx.get()), "www.example.test", 0);
  int ok = X509_verify_cert(ctx.get());
  EXPECT_EQ(ok, 1) << X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx.get()));
  // Frees the stack but not the certificate in it, which `inter` still owns. The context only
  // borrows the stack, so it has to last until verification is over.
  sk_X509_free(untrusted);
}

TEST(CertFactory, EverySignerKindAndDigestVerifies) {
  struct Case {
    const char* name;
    Key key;
    SignatureSpec sig;
  };
  // The p521 row takes its spec from a second makeKey call, yet the certificate is signed and
  // checked with c.key: forKey has to depend on the kind of key, not on the particular key.
  const Case cases[] = {
      {"rsa-sha1", makeKey(KeyKind::Rsa, 2048), SignatureSpec::rsa(Digest::Sha1)},
      {"rsa-md5", makeKey(KeyKind::Rsa, 2048), SignatureSpec::rsa(Digest::Md5)},
      {"rsa-sha512", makeKey(KeyKind::Rsa, 2048), SignatureSpec::rsa(Digest::Sha512)},
      {"pss-sha256", makeKey(KeyKind::Rsa, 2048), SignatureSpec::rsaPss(Digest::Sha256)},
      {"pss-sha384-salt0", makeKey(KeyKind::Rsa, 2048), SignatureSpec::rsaPss(Digest::Sha384, 0)},
      {"pss-sha1-default-params", makeKey(KeyKind::Rsa, 2048), SignatureSpec::rsaPss(Digest::Sha1, 20)},
      {"p224", makeKey(KeyKind::EcP224), SignatureSpec::ecdsa(Digest::Sha256)},
      {"p521", makeKey(KeyKind::EcP521), SignatureSpec::forKey(makeKey(KeyKind::EcP521))},
      {"ed25519", makeKey(KeyKind::Ed25519), SignatureSpec::ed25519()},
      {"dsa", makeKey(KeyKind::Dsa), SignatureSpec::dsa(Digest::Sha256)},
      {"fixed-rsa", fixedKey(KeyKind::Rsa), SignatureSpec::rsa(Digest::Sha256)},
      {"fixed-p384", fixedKey(KeyKind::EcP384), SignatureSpec::forKey(fixedKey(KeyKind::EcP384))},
  };
  for (const Case& c : cases) {
    CertSpec spec;
    spec.withKey(c.key).withSignature(c.sig);
    Cert cert = selfSign(spec);
    EXPECT_TRUE(signedBy(cert, c.key)) << c.name;
  }
}

// X25519 keys can agree on secrets but cannot sign, so such a certificate cannot be self-signed
// and needs another issuer.
TEST(CertFactory, X25519SubjectKeySignedByOtherKey) {
  Cert root = rootCA();
  CertSpec spec;
  spec.withKey(makeKey(KeyKind::X25519));
  Cert cert = issue(spec, root);
  auto x = cert.x509();
  ASSERT_TRUE(x);
  EXPECT_EQ(EVP_PKEY_get_base_id(X509_get0_pubkey(x.get())), EVP_PKEY_X25519);
  EXPECT_TRUE(signedBy(cert, root.key));
}

TEST(CertFactory, FieldsReadBackThroughOpenSsl) {
  CertSpec spec;
  spec.subject = DistinguishedName()
                     .add("C", "DE", StringType::Printable)
                     .addMulti({{"O", "A B", StringType::UTF8}, {"OU", "Unit", StringType::BMP}})
                     .add("CN", "one")
                     .add("CN", "two", StringType::T61);
  // Both dates lie outside 1950 to 2049, the range UTCTime can express, so each needs the
  // four-digit year of GeneralizedTime. The negative serial checks that the sign survives
  // encoding.
  spec.withSerial(-5).withValidity(at(1949, 12, 31, 23, 59, 59), at(9999, 12, 31, 23, 59, 59));
  spec.version = 3;
  // decipherOnly is bit 8 of the key usage, the first bit of the second byte, so this pair of
  // flags needs both bytes.
  spec.with(ext::keyUsage(kuDigitalSignature | kuDecipherOnly))
      .with(ext::basicConstraints(true, 2))
      .with(ext::dnsNames({"a.test", "b.test"}));
  Cert cert = selfSign(spec);
  auto x = cert.x509();
  ASSERT_TRUE(x);
  // RFC 2253 order is reversed; '+' joins a multi-valued RDN; the BMP value
  // only reads back as "Unit" if it was encoded as UCS-2.
  std::unique_ptr<BIO, void (*)(BIO*)> bio(BIO_new(BIO_s_mem()), BIO_free_all);
  X509_NAME_print_ex(bio.get(), X509_get_subject_name(x.get()), 0, XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  // The memory BIO's data has no terminating NUL, so the string is built from the returned length.
  EXPECT_EQ(std::string(data, static_cast<size_t>(n)), "CN=two,CN=one,OU=Unit+O=A B,C=DE");
  EXPECT_EQ(ASN1_INTEGER_get(X509_get0_serialNumber(x.get())), -5);
  EXPECT_EQ(X509_get_key_usage(x.get()), static_cast<uint32_t>(KU_DIGITAL_SIGNATURE | KU_DECIPHER_ONLY));
  EXPECT_EQ(X509_get_pathlen(x.get()), 2);
  EXPECT_TRUE(X509_get_extension_flags(x.get()) & EXFLAG_CA);
  // Asks for the second name, which shows that the list did not stop after its first entry.
  EXPECT_EQ(X509_check_host(x.get(), "b.test", 0, 0, nullptr), 1);
  struct tm tm {};
  ASSERT_EQ(ASN1_TIME_to_tm(X509_get0_notAfter(x.get()), &tm), 1);
  EXPECT_EQ(tm.tm_year + 1900, 9999);
  ASSERT_EQ(ASN1_TIME_to_tm(X509_get0_notBefore(x.get()), &tm), 1);
  EXPECT_EQ(tm.tm_year + 1900, 1949);
}

// Years 1950 to 2049 take the two-digit UTCTime form and others the four-digit one, unless the
// encoding is forced as in the last row. The seventh argument is nanoseconds: 120000 is 0.00012 s,
// written without trailing zeros as DER requires.
TEST(CertFactory, TimesPickTheirDerForm) {
  struct Case {
    TimeSpec t;
    std::string want;
  };
  const Case cases[] = {
      {at(2049, 12, 31, 23, 59, 59), "491231235959Z"},
      {at(2050, 1, 1), "20500101000000Z"},
      {at(1950, 1, 1), "500101000000Z"},
      {at(1949, 12, 31, 23, 59, 59), "19491231235959Z"},
      {at(2020, 5, 6, 7, 8, 9, 500000000), "20200506070809.5Z"},
      {at(2020, 5, 6, 7, 8, 9, 120000), "20200506070809.00012Z"},
      {TimeSpec(at(2020, 1, 1), TimeSpec::Encoding::GeneralizedTime), "20200101000000Z"},
  };
  for (const Case& c : cases) {
    Bytes d = der::time(c.t);
    EXPECT_EQ(std::string(asText(der::contentOf(d))), c.want);
  }
}

TEST(CertFactory, PatchedTbsResignsAndVerifies) {
  Cert root = rootCA();
  Cert cert = leafFor("x.test", root);
  Bytes tbs = tbsOf(cert.der);
  // Patch the first "x.test" (the subject CN) in place.
  std::string text(asText(tbs));
  size_t at = text.find("x.test");
  ASSERT_NE(at, std::string::npos);
  // One byte replaces another, so the DER lengths around it stay correct. The old signature no
  // longer fits, hence the new one below.
  tbs[at] = 'y';
  Bytes der = signTbs(tbs, root.key, SignatureSpec::forKey(root.key));
  // The patched bytes must come through signTbs unchanged; if it encoded them again, deliberately
  // odd input could be silently repaired.
  EXPECT_EQ(tbsOf(der), tbs);
  Cert patched{der, cert.key, cert.subject, {}};
  EXPECT_TRUE(signedBy(patched, root.key));
  auto x = patched.x509();
  ASSERT_TRUE(x);
  char cn[64] = {0};
  X509_NAME_get_text_by_NID(X509_get_subject_name(x.get()), NID_commonName, cn, sizeof cn);
  EXPECT_STREQ(cn, "y.test");
}

TEST(CertFactory, HandMadeKeyInfoMatchesOpenSsl) {
  // The spki helpers must write exactly what OpenSSL writes for a real key,
  // or tests that vary one field would vary more than that.
  Key ed = fixedKey(KeyKind::Ed25519);
  uint8_t pub[32];
  size_t len = sizeof pub;
  ASSERT_EQ(EVP_PKEY_get_raw_public_key(ed.get(), pub, &len), 1);
  EXPECT_EQ(spki::ed25519(ByteView(pub, len)), ed.spki());

  Key ec = fixedKey(KeyKind::EcP256);
  // An uncompressed P-256 point: one form byte and two coordinates of 32 bytes.
  uint8_t point[65];
  ASSERT_EQ(EVP_PKEY_get_octet_string_param(ec.get(), "encoded-pub-key", point, sizeof point, &len), 1);
  EXPECT_EQ(spki::ec("1.2.840.10045.3.1.7", ByteView(point, len)), ec.spki());

  Key rsa = fixedKey(KeyKind::Rsa);
  // Starting from null makes OpenSSL allocate the numbers, so they must be freed here.
  BIGNUM* n = nullptr;
  BIGNUM* e = nullptr;
  ASSERT_EQ(EVP_PKEY_get_bn_param(rsa.get(), "n", &n), 1);
  ASSERT_EQ(EVP_PKEY_get_bn_param(rsa.get(), "e", &e), 1);
  // BN_bn2bin writes no sign byte, so the modulus gets one extra zero byte in front; without it
  // the DER INTEGER would read as negative. The exponent gets none, which is right while its top
  // bit is clear, as in 65537 (01 00 01).
  Bytes nb(BN_num_bytes(n) + 1, 0), eb(BN_num_bytes(e));
  BN_bn2bin(n, nb.data() + 1);  // leading sign octet: the modulus has its top bit set
  BN_bn2bin(e, eb.data());
  BN_free(n);
  BN_free(e);
  EXPECT_EQ(spki::rsa(nb, eb), rsa.spki());
}

}  // namespace
}  // namespace chainpeek::testing
