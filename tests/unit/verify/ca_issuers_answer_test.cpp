#include "verify/ca_issuers_answer.h"

#include <gtest/gtest.h>

#include <string>
#include <algorithm>

#include "support/cert_factory.h"
#include "support/pkcs7_bundle.h"

namespace chainpeek::verify::test {
namespace {

using namespace chainpeek::testing;
namespace td = chainpeek::testing::der;

Bytes bytesOf(std::string_view text) { return Bytes(text.begin(), text.end()); }

Bytes join(Bytes a, ByteView b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A constructed element in the indefinite form.
Bytes indefinite(uint8_t tag, std::initializer_list<Bytes> children) {
  Bytes out = {tag, 0x80};
  for (const Bytes& c : children) out = join(std::move(out), c);
  return join(std::move(out), Bytes{0, 0});
}

// A certs-only bundle in BER, written by hand, whose content type carries
// `levels` SEQUENCEs nested in one another: the certificates' reader must
// find the end of each before it reaches them.
Bytes nestedBundle(int levels, const Bytes& cert) {
  Bytes nest = indefinite(0x30, {});
  for (int i = 1; i < levels; ++i) nest = indefinite(0x30, {nest});
  const Bytes signedData = indefinite(0x30, {
      td::integer(1),
      td::tlv(0x31, {}),
      indefinite(0x30, {td::oid("1.2.840.113549.1.7.1"), indefinite(0xa0, {nest})}),
      indefinite(0xa0, {cert}),
      td::tlv(0x31, {}),
  });
  return indefinite(0x30, {td::oid("1.2.840.113549.1.7.2"), indefinite(0xa0, {signedData})});
}

TEST(CaIssuersAnswer, EveryFormGivesItsCertificatesInOrder) {
  const std::vector<Cert> chain = chainOf(3, "server.test");
  const std::vector<Cert> pair = {chain[1], chain[2]};
  const std::vector<Bytes> both = {chain[1].der, chain[2].der};
  const Bytes p7 = pkcs7CertsOnly(pair);
  // 4 levels: ContentInfo, [0], SignedData and its certificates' SET.
  const Bytes p7ber = withIndefiniteLengths(p7, 4);
  ASSERT_NE(p7ber, p7);
  const Bytes pemText = bytesOf("issuer of the server\n" + pemOf(pair) + "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n");

  struct Case {
    const char* name;
    Bytes answer;
    std::vector<Bytes> certs;
  } cases[] = {
      {"one DER certificate", chain[1].der, {chain[1].der}},
      {"PEM with text and other blocks around", pemText, both},
      {"PKCS#7 in DER", p7, both},
      {"PKCS#7 in BER with indefinite lengths", p7ber, both},
      {"PKCS#7 in a PEM block", bytesOf(pemEncode("PKCS7", p7)), both},
      {"PEM certificate then PKCS#7", bytesOf(chain[0].pem() + pemEncode("PKCS7", p7ber)),
       {chain[0].der, chain[1].der, chain[2].der}},
  };
  for (const Case& c : cases) {
    Result<std::vector<Bytes>> got = certificatesFromCaIssuersAnswer(c.answer);
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().text;
    EXPECT_EQ(*got, c.certs) << c.name;
  }
}

TEST(CaIssuersAnswer, RefusesWhatHoldsNoUsableCertificate) {
  const std::vector<Cert> chain = chainOf(2, "server.test");
  const Bytes p7 = pkcs7CertsOnly({chain[0], chain[1]});
  const Bytes p7ber = withIndefiniteLengths(p7, 4);
  Bytes noEnd(p7ber.begin(), p7ber.end() - 2);  // the outermost end-of-contents is missing
  Bytes trailing = join(p7, asBytes("x"));
  std::vector<Cert> many(kMaxAnswerCertificates + 1, chain[1]);

  const std::string unknown = "not a certificate or PKCS#7 bundle, in DER or PEM";
  struct Case {
    const char* name;
    Bytes answer;
    std::string error;
  } cases[] = {
      {"empty", {}, unknown},
      {"HTML", bytesOf("<html>moved</html>"), unknown},
      {"DER certificate and a byte more", join(chain[1].der, asBytes("x")), unknown},
      {"PEM without a certificate block", bytesOf(pemEncode("PRIVATE KEY", chain[1].der)),
       "no certificate in the answer"},
      {"PKCS#7 without certificates", pkcs7CertsOnly({}), "no certificate in the answer"},
      {"PKCS#7 and a byte more", trailing, "malformed PKCS#7 bundle"},
      {"BER without its last end-of-contents", noEnd, "malformed PKCS#7 bundle"},
      {"BER nested deeper than the reader goes", nestedBundle(13, chain[1].der), "malformed PKCS#7 bundle"},
      {"too many in PKCS#7", pkcs7CertsOnly(many), "more than 32 certificates"},
      {"too many in PEM", bytesOf(pemOf(many)), "more than 32 certificates"},
  };
  for (const Case& c : cases) {
    Result<std::vector<Bytes>> got = certificatesFromCaIssuersAnswer(c.answer);
    ASSERT_FALSE(got.ok()) << c.name;
    EXPECT_EQ(got.error().text, c.error) << c.name;
  }
  // A level less is within the limit.
  Result<std::vector<Bytes>> within = certificatesFromCaIssuersAnswer(nestedBundle(12, chain[1].der));
  ASSERT_TRUE(within.ok()) << within.error().text;
  EXPECT_EQ(*within, std::vector<Bytes>{chain[1].der});
}

}  // namespace
}  // namespace chainpeek::verify::test
