// How a handshake ends when the server misbehaves: the error text the user
// sees, the alert the client sends, and whether the callback ran.
#include <gtest/gtest.h>

#include "flights.h"
#include "peers.h"
#include "support/cert_factory.h"
#include "tls/client.h"
#include "tls/message_order.h"
#include "x509/certificate.h"

namespace chainpeek::tls {
namespace {

using flights::concat;
using flights::handshake;
using flights::record;
using flights::SentAlert;

// Builds wrong, cut-off or misordered server flights and runs a fresh Client against each,
// comparing the exact outcome. The helpers come first and turn versions, suites, extensions and
// certificates into records. Three parameterised tables then use them: one with bytes fixed in
// advance, one whose answers are computed from the client's hello, and one whose TLS 1.3 messages
// follow the ServerHello and need traffic keys to read the reply. Separate tests cover oversized
// messages of the client's own, transport errors and callback errors. The last test derives its
// cases from the message order table, so a change to that table changes what is tried here.
const testing::Cert& goodLeaf() {
  // A function-local static, issued on the first call and shared from then on. The certificate
  // sent in a flight, the key that signs CertificateVerify and the DER compared in the callback
  // test must all belong to the same leaf.
  static const testing::Cert leaf = testing::leafFor("server.test", testing::rootCA("Failure Root"));
  return leaf;
}

// A certificate whose subject key is RSA with a modulus of exactly bits bits;
// only its encoding matters, nobody ever uses the key.
Bytes rsaCertOfBits(int bits) {
  // One leading zero byte plus bits / 8 value bytes: 8192 gives 1025 bytes, of which 1024 count.
  // The argument must be a multiple of 8, since 8190 would round down to 1023 value bytes and make
  // an 8184-bit modulus.
  Bytes modulus(static_cast<size_t>(bits / 8) + 1, 0x5b);
  modulus[0] = 0x00;  // keep the INTEGER positive
  modulus[1] = 0x80;  // top bit set: exactly `bits` bits
  testing::CertSpec spec;
  spec.withCN("Big RSA Intermediate");
  // The modulus is filler, so no private key matches it. The exponent is the usual 65537.
  spec.rawSubjectPublicKeyInfo = testing::spki::rsa(modulus, Bytes{0x01, 0x00, 0x01});
  return testing::issue(spec, testing::rootCA("Failure Root")).der;
}

// Parses as a certificate but holds a DSA key, so the rows using it get past the parser and fail
// on the key type, in TLS 1.2 and TLS 1.3 alike.
Bytes dsaLeaf() {
  testing::CertSpec spec;
  spec.withCN("dsa.server.test").withKey(testing::makeKey(testing::KeyKind::Dsa, 1024));
  return testing::issue(spec, testing::rootCA("Failure Root")).der;
}

// Well-formed DER, a SEQUENCE holding one small INTEGER, but without the structure of a
// certificate.
const Bytes kGarbageCert = {0x30, 0x03, 0x02, 0x01, 0x01};

// The ServerHelloDone is there to be the message that follows the Certificate. With an ECDHE suite
// it also stands where ServerKeyExchange belongs, so a certificate list that passes its checks
// still ends in "unexpected message". Pass false to stop the stream right after the Certificate.
Bytes tls12Certificates(uint16_t suite, const std::vector<Bytes>& certs, bool thenHelloDone = true) {
  Bytes flight = flights::tls12Flight(suite, {handshake(HandshakeType::Certificate, flights::certificate12Body(certs))});
  if (thenHelloDone) flight = concat({flight, record(22, handshake(HandshakeType::ServerHelloDone, {}))});
  return flight;
}

// A TLS 1.2 ServerHello with the given extensions, then the given messages.
Bytes tls12FlightWith(uint16_t suite, const std::vector<flights::Extension>& exts, std::initializer_list<Bytes> messages) {
  Bytes out = record(22, handshake(HandshakeType::ServerHello, flights::serverHelloBody(0x0303, suite, exts)));
  // One record per message. An empty list leaves just the ServerHello, enough for rows where the
  // hello itself is refused.
  for (const Bytes& m : messages) out = concat({out, record(22, m)});
  return out;
}

// An OCSP CertificateStatus; the response itself is never read.
Bytes certificateStatus() {
  // Status type 1 (OCSP), a 24-bit length of 4, then four bytes standing in for the response.
  return handshake(HandshakeType::CertificateStatus, Bytes{1, 0, 0, 4, 0x30, 0x02, 0x05, 0x00});
}

// Makes a hello without looking at the client's, so its session id stays empty. A TLS 1.3 row
// built this way can test nothing past the session id comparison; use tls13HelloFor to get
// further.
Bytes serverHelloRecord(uint16_t legacyVersion, uint16_t suite, const std::vector<flights::Extension>& exts,
                        bool retryRequest = false) {
  Bytes body = flights::serverHelloBody(legacyVersion, suite, exts);
  // A HelloRetryRequest is a ServerHello with one fixed random value. The random starts at offset
  // 2, after the two version bytes.
  if (retryRequest) std::copy(kHelloRetryRequestRandom.begin(), kHelloRetryRequestRandom.end(), body.begin() + 2);
  return record(22, handshake(HandshakeType::ServerHello, body));
}

// One entry as a ServerHello carries it: group, 16-bit length, share. A 32-byte X25519 share makes
// 2 + 2 + 32 = 36 bytes. A share longer than 65535 bytes would not fit the prefix, and value()
// relies on that not happening.
Bytes keyShareEntry(uint16_t group, ByteView share) {
  Writer w;
  w.u16(group);
  w.u16Prefixed([&] { w.bytes(share); });
  return w.take().value();
}

Bytes x25519Share(ByteView share) { return keyShareEntry(kGroupX25519, share); }

// The handshake message of the client's latest ClientHello in what it wrote.
Bytes lastClientHello(const Bytes& written) {
  // Walks the records and keeps overwriting the result, so after a retry the second hello wins. A
  // hello is recognised by the first byte of its record and taken from that record alone, so it
  // must not be split over several. The result includes the 4-byte handshake header, and is empty
  // if no hello was written.
  Reader r(written);
  Bytes hello;
  uint8_t type = 0;
  uint16_t version = 0;
  ByteView body;
  while (r.u8(type) && r.u16(version) && r.u16Prefixed(body))
    if (type == 22 && !body.empty() && body[0] == static_cast<uint8_t>(HandshakeType::ClientHello))
      hello.assign(body.begin(), body.end());
  return hello;
}

// A TLS 1.3 ServerHello (or HelloRetryRequest) that echoes the session id of
// the client's latest hello, with supported_versions first.
Bytes tls13HelloFor(const Bytes& written, uint16_t suite, std::vector<flights::Extension> exts,
                    bool retryRequest = false) {
  Bytes hello = lastClientHello(written);
  // The session id length sits after the 4-byte handshake header, 2 version bytes and 32 random
  // bytes: 4 + 2 + 32 = 38, with the id itself from 39. The view points into hello, which must
  // therefore live until the body is built. If no hello was found, at(38) throws instead of
  // reading past the end.
  ByteView sessionId = ByteView(hello).subspan(39, hello.at(38));
  // Extension 43 is what selects TLS 1.3 (0x0304); the version field in the body below stays at
  // 0x0303. The list was taken by value, so the caller's copy is not changed.
  exts.insert(exts.begin(), {43, {0x03, 0x04}});
  Bytes body = flights::serverHelloBody(0x0303, suite, exts, sessionId);
  if (retryRequest) std::copy(kHelloRetryRequestRandom.begin(), kHelloRetryRequestRandom.end(), body.begin() + 2);
  return record(22, handshake(HandshakeType::ServerHello, body));
}

// The same hello with the retry random. Its key_share extension (51) should carry a bare group
// from groupOnly, not a full entry from keyShareEntry.
Bytes retryFor(const Bytes& written, uint16_t suite, std::vector<flights::Extension> exts) {
  return tls13HelloFor(written, suite, std::move(exts), true);
}

// The group in network byte order: 24 becomes 00 18.
Bytes groupOnly(uint16_t group) { return Bytes{static_cast<uint8_t>(group >> 8), static_cast<uint8_t>(group)}; }

// One answer per client flight, in order; then end of stream.
using Turn = std::function<Bytes(const Bytes& written)>;
// The counter lives behind a shared_ptr because the returned lambda is const and may be copied as
// a std::function; all copies must advance through the same list.
flights::InteractiveConn::Responder turns(std::vector<Turn> answers) {
  auto next = std::make_shared<size_t>(0);
  return [=](const Bytes& written) -> Bytes { return *next < answers.size() ? answers[(*next)++](written) : Bytes{}; };
}

struct Case {
  // Becomes part of the gtest test name, so it must be unique in its table and made of letters,
  // digits and underscores.
  const char* name;
  // A function rather than bytes, so certificates and flights are built when the row runs, not
  // when the table is.
  std::function<Bytes()> serverBytes;  // scripted answer to the hello (then end of stream)
  // Compared as a whole string, so a changed prefix or number format in the client fails the row.
  std::string error;
  std::optional<SentAlert> alert;  // nullopt: the client sends no alert
  // True for rows whose certificates get through the client's own checks and whose failure comes
  // after the callback has accepted them.
  bool callbackRuns = false;
};

// A failing row names itself in the test output instead of dumping its bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// Alert levels, the first of an alert's two bytes. The number beside them in the rows is the alert
// description.
constexpr uint8_t kFatal = 2, kWarning = 1;

// Only answers that can be written without seeing the client's hello belong here. The rows go
// roughly from the record layer through the ServerHello and the certificates to the key exchange.
// The client sends no alert where the stream ends, where the server itself sent the closing alert,
// or where the first record does not look like TLS.
std::vector<Case> cases() {
  return {
      {"PlainTextPeer", [] { Bytes b; for (char c : std::string("HTTP/1.0 400 Bad Request\r\n\r\n")) b.push_back(static_cast<uint8_t>(c)); return b; },
       "tls: first record does not look like a TLS handshake", std::nullopt},
      {"FirstRecordVersionTooHigh", [] { return record(22, handshake(HandshakeType::ServerHello, {}), 0x1000); },
       "tls: first record does not look like a TLS handshake", std::nullopt},
      {"FirstRecordIsApplicationData", [] { return record(23, Bytes{1, 2, 3}); },
       "tls: first record does not look like a TLS handshake", std::nullopt},
      {"CloseAtRecordBoundary", [] { return Bytes{}; }, "EOF", std::nullopt},
      {"CloseInsideRecord", [] { Bytes r = record(22, Bytes(100, 2)); r.resize(30); return r; }, "unexpected EOF",
       std::nullopt},
      {"CloseInsideHeader", [] { return Bytes{0x16, 0x03}; }, "unexpected EOF", std::nullopt},
      {"FatalAlert", [] { return record(21, Bytes{kFatal, 40}); }, "remote error: tls: handshake failure", std::nullopt},
      {"AlertWithoutDescription", [] { return record(21, Bytes{kFatal, 200}); }, "remote error: tls: alert(200)",
       std::nullopt},
      {"CloseNotify", [] { return record(21, Bytes{kWarning, 0}); }, "EOF", std::nullopt},
      {"Tls12WarningIsDroppedAndHandshakeGoesOn",
       [] {
         // The second alert shows that the first was skipped. Had warning 112 ended the handshake,
         // the error would name that alert and not the internal error of alert 80.
         return concat({flights::tls12Flight(0xC02F, {}), record(21, Bytes{kWarning, 112}),
                        record(21, Bytes{kFatal, 80})});
       },
       "remote error: tls: internal error", std::nullopt},
      {"ServerPicksTls10",
       [] { return record(22, handshake(HandshakeType::ServerHello, flights::serverHelloBody(0x0301, 0xC013, {}))); },
       "tls: server selected unsupported protocol version 301", SentAlert{kFatal, 70}},
      {"ServerPicksUnknownVersionByExtension",
       [] {
         // The legacy version 0x0303 would be acceptable by itself, so the error shows that the
         // extension's 0x0305 decides. The client prints versions in hex without a prefix, hence
         // "305".
         return record(22, handshake(HandshakeType::ServerHello,
                                     flights::serverHelloBody(0x0303, 0x1301, {{43, {0x03, 0x05}}})));
       },
       "tls: server selected unsupported protocol version 305", SentAlert{kFatal, 70}},
      // TLS 1.3 is chosen only through supported_versions, with 0x0303 left in legacy_version.
      {"Tls13ChosenByLegacyVersionAlone", [] { return serverHelloRecord(0x0304, 0x1301, {}); },
       "tls: server selected TLS 1.3 in the legacy version field without supported_versions", SentAlert{kFatal, 109}},
      {"Tls13WithLegacyVersion0301", [] { return serverHelloRecord(0x0301, 0x1301, {{43, {0x03, 0x04}}}); },
       "tls: server selected TLS 1.3 but set the legacy version to 301", SentAlert{kFatal, 47}},
      {"Tls13WithLegacyVersion0304", [] { return serverHelloRecord(0x0304, 0x1301, {{43, {0x03, 0x04}}}); },
       "tls: server selected TLS 1.3 but set the legacy version to 304", SentAlert{kFatal, 47}},
      {"HelloRetryRequestWithLegacyVersion0304",
       [] { return serverHelloRecord(0x0304, 0x1301, {{43, {0x03, 0x04}}, {51, {0x00, 0x17}}}, true); },
       "tls: server selected TLS 1.3 but set the legacy version to 304", SentAlert{kFatal, 47}},
      {"Tls12NamedInSupportedVersions", [] { return serverHelloRecord(0x0303, 0xC02F, {{43, {0x03, 0x03}}}); },
       "tls: server selected TLS 1.2 in the supported_versions extension", SentAlert{kFatal, 47}},
      {"UnofferedSuite", [] { return flights::tls12Flight(0x003C, {}); },
       "tls: server chose an unconfigured cipher suite", SentAlert{kFatal, 40}},
      {"Tls13SuiteInTls12Hello", [] { return flights::tls12Flight(0x1301, {}); },
       "tls: server chose an unconfigured cipher suite", SentAlert{kFatal, 40}},
      {"DowngradeMarker",
       [] {
         Bytes body = flights::serverHelloBody(0x0303, 0xC02F, {});
         const char mark[] = "DOWNGRD\x01";
         // The mark fills the last 8 of the 32 random bytes, body offsets 26 to 33. The array has
         // a ninth element, its terminating zero, which must stay out of the copy because offset
         // 34 holds the session id length.
         std::copy(mark, mark + 8, body.begin() + 2 + 24);
         return record(22, handshake(HandshakeType::ServerHello, body));
       },
       "tls: downgrade attempt detected, possibly due to a MitM attack or a broken middlebox", SentAlert{kFatal, 47}},
      {"NonEmptyRenegotiationInfo",
       [] {
         // The extension's value is a one-byte length followed by that many bytes, so 01 00
         // carries one byte of data. An empty value would be a single 00.
         return record(22, handshake(HandshakeType::ServerHello,
                                     flights::serverHelloBody(0x0303, 0xC02F, {{0xFF01, {0x01, 0x00}}})));
       },
       "tls: initial handshake had non-empty renegotiation extension", SentAlert{kFatal, 40}},
      // A header one byte past a limit is refused before its body is waited for.
      {"HandshakeMessageOverGeneralLimit", [] { return record(22, Bytes{2, 0x01, 0x00, 0x01}); },
       "tls: handshake message too large: 65537 bytes", SentAlert{kFatal, 50}},
      {"CertificateMessageOverItsLimit", [] { return record(22, Bytes{11, 0x04, 0x00, 0x01}); },
       "tls: handshake message too large: 262145 bytes", SentAlert{kFatal, 50}},
      {"Tls12EmptyCertificateList", [] { return tls12Certificates(0xC02F, {}); },
       "local error: tls: unexpected message", SentAlert{kFatal, 10}},
      {"Tls12UnparsableCertificate", [] { return tls12Certificates(0xC02B, {goodLeaf().der, kGarbageCert}); },
       "tls: failed to parse certificate from server: " + x509::parseCertificate(kGarbageCert).error().text,
       SentAlert{kFatal, 42}},
      {"Tls12HugeRsaKeyOnSecondCertificate",
       [] { return tls12Certificates(0xC02B, {goodLeaf().der, rsaCertOfBits(16384)}); },
       "tls: server sent certificate containing RSA key larger than 8192 bits", SentAlert{kFatal, 42}},
      // Exactly 8192 bits passes the check; the callback runs and the
      // handshake then fails on the missing ServerKeyExchange.
      {"Tls12RsaKeyOfExactly8192BitsPasses",
       [] { return tls12Certificates(0xC02B, {goodLeaf().der, rsaCertOfBits(8192)}); },
       "local error: tls: unexpected message", SentAlert{kFatal, 10}, true},
      // An empty entry is a certificate that does not parse.
      {"Tls12EmptyCertificateEntry", [] { return tls12Certificates(0xC02B, {goodLeaf().der, Bytes{}}); },
       "tls: failed to parse certificate from server: " + x509::parseCertificate(Bytes{}).error().text,
       SentAlert{kFatal, 42}},
      // CertificateStatus only after the server acknowledged status_request,
      // and only once; otherwise it ends the handshake before the checks.
      {"Tls12UnsolicitedCertificateStatus",
       [] {
         // Differs from Tls12AcknowledgedCertificateStatusPasses just in the missing extension 5.
         // There the callback runs; here it must not.
         return tls12FlightWith(0xC02B, {}, {handshake(HandshakeType::Certificate, flights::certificate12Body({goodLeaf().der})),
                                             certificateStatus(), handshake(HandshakeType::ServerHelloDone, {})});
       },
       "tls: received unexpected CertificateStatus message", SentAlert{kFatal, 10}},
      {"Tls12SecondCertificateStatus",
       [] {
         // Extension 5 with an empty body is the acknowledgement, so the first status is accepted
         // and the repeat is what gets refused.
         return tls12FlightWith(0xC02B, {{5, {}}},
                                {handshake(HandshakeType::Certificate, flights::certificate12Body({goodLeaf().der})),
                                 certificateStatus(), certificateStatus(), handshake(HandshakeType::ServerHelloDone, {})});
       },
       "tls: received unexpected CertificateStatus message", SentAlert{kFatal, 10}},
      // Acknowledged and sent once, it passes; the checks run on the message
      // after it (here a ServerHelloDone, where a key exchange belongs).
      {"Tls12AcknowledgedCertificateStatusPasses",
       [] {
         return tls12FlightWith(0xC02B, {{5, {}}},
                                {handshake(HandshakeType::Certificate, flights::certificate12Body({goodLeaf().der})),
                                 certificateStatus(), handshake(HandshakeType::ServerHelloDone, {})});
       },
       "local error: tls: unexpected message", SentAlert{kFatal, 10}, true},
      {"Tls12DsaLeaf", [] { return tls12Certificates(0xC02F, {dsaLeaf()}); },
       "tls: server's certificate contains an unsupported type of public key: x509::DsaPublicKey", SentAlert{kFatal, 43}},
      // The certificates are judged only once the next message is in.
      {"Tls12CertificatesNotJudgedBeforeNextMessage",
       [] { return tls12Certificates(0xC02F, {kGarbageCert}, false); }, "EOF", std::nullopt},
      {"Tls12KeyNotFittingSuite", [] { return tls12Certificates(0xC02F, {goodLeaf().der}); },
       "tls: server's certificate key does not fit the negotiated cipher suite", SentAlert{kFatal, 43}, true},
      {"Tls12CompressionMethod",
       [] {
         // The index below is 37 and holds only while the builder's default session id is empty
         // and takes up one length byte. A 32-byte id would move the compression method to 69.
         Bytes body = flights::serverHelloBody(0x0303, 0xC02F, {});
         body[2 + 32 + 1 + 2] = 1;  // after version, random, empty session id and suite
         return record(22, handshake(HandshakeType::ServerHello, body));
       },
       "tls: server selected unsupported compression format", SentAlert{kFatal, 47}},
      {"Tls12PointFormatsWithoutUncompressed",
       [] { return tls12FlightWith(0xC02F, {{11, {0x01, 0x01}}}, {}); },
       "tls: server does not support uncompressed EC points", SentAlert{kFatal, 47}},
      {"Tls12KeyExchangeOnUnofferedCurve",
       [] {
         // A named curve (3), group 0x0100, then a one-byte point and no signature. The message is
         // cut short on purpose: this error can only appear if the group is refused before the
         // rest is needed.
         Bytes ske = {3, 0x01, 0x00, 1, 0x04};
         return tls12FlightWith(0xC02B, {},
                                {handshake(HandshakeType::Certificate, flights::certificate12Body({goodLeaf().der})),
                                 handshake(HandshakeType::ServerKeyExchange, ske)});
       },
       "tls: server selected unsupported group", SentAlert{kFatal, 47}, true},
      // A 256-bit modulus cannot hold a padded 48-byte pre-master secret.
      {"Tls12RsaKeyTooSmallForThePreMaster",
       [] {
         // Suite 0x009C uses RSA key exchange, so ServerHelloDone may follow the Certificate
         // directly. PKCS#1 v1.5 padding takes at least 11 bytes, so the secret needs 48 + 11 = 59
         // bytes, and this modulus has 32. The client fails in its own encryption, hence an alert
         // for an internal error.
         return tls12FlightWith(0x009C, {},
                                {handshake(HandshakeType::Certificate, flights::certificate12Body({rsaCertOfBits(256)})),
                                 handshake(HandshakeType::ServerHelloDone, {})});
       },
       "tls: key exchange failed: crypto: RSA encryption failed", SentAlert{kFatal, 80}, true},
      // The session id is compared before anything else of a TLS 1.3 answer.
      {"Tls13SessionIdNotEchoed",
       [] { return serverHelloRecord(0x0303, 0x1301, {{43, {0x03, 0x04}}, {51, x25519Share(Bytes(32, 0x09))}}); },
       "tls: server did not echo the legacy session ID", SentAlert{kFatal, 47}},
  };
}

class FailureRows : public ::testing::TestWithParam<Case> {};

// The whole answer is loaded before the client starts, and the stream ends after it. A row that
// gets further than intended therefore still fails, but with "EOF" or another wrong text.
TEST_P(FailureRows, EndWithTheirTextAndAlert) {
  const Case& c = GetParam();
  testpeers::ScriptedConn conn(c.serverBytes());
  Client client(conn);
  int calls = 0;
  Config config;
  // Accepts whatever it is given, so the failure must come from the client itself; the count shows
  // how far the handshake got.
  config.verifyPeerCertificate = [&](const std::vector<Bytes>&) {
    ++calls;
    return Status::success();
  };
  Status s = client.handshake(config);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().text, c.error);
  // Both sides are optional, so a nullopt row also fails if the client sends an alert it should
  // not.
  EXPECT_EQ(flights::sentAlert(conn.written), c.alert);
  EXPECT_EQ(calls, c.callbackRuns ? 1 : 0);
  EXPECT_FALSE(client.handshakeComplete());
}

INSTANTIATE_TEST_SUITE_P(Scripted, FailureRows, ::testing::ValuesIn(cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// Rows that need the client's own hello (its session id, or a second hello
// after a HelloRetryRequest) before the server can answer.
struct HelloCase {
  const char* name;
  // One entry per expected client flight. Two entries mean that the first answer is a valid retry
  // request which the client must follow with a second hello.
  std::vector<Turn> answers;
  std::string error;
  // Not optional, unlike in Case: each of these rows ends with an alert from the client.
  SentAlert alert;
};

void PrintTo(const HelloCase& c, std::ostream* os) { *os << c.name; }

std::vector<HelloCase> helloCases() {
  // The shape of an uncompressed P-256 point, 0x04 and 64 more bytes. Its value does not matter,
  // since the rows using it expect an error about the suite or the group. The lambdas copy it
  // because they outlive this function.
  const Bytes p256Point = [] {
    Bytes p(65, 0x01);
    p[0] = 0x04;
    return p;
  }();
  // The first hello carries a share for X25519 alone, so a retry asking for P-256 is a fair
  // request and one asking for X25519 is not. In the first row the second retry names yet another
  // group, 24, so it is refused for being the second and not for repeating itself.
  return {
      {"SecondHelloRetryRequest",
       {[](const Bytes& w) { return retryFor(w, 0x1301, {{51, groupOnly(kGroupP256)}}); },
        [](const Bytes& w) { return retryFor(w, 0x1301, {{51, groupOnly(24)}}); }},
       "tls: server sent two HelloRetryRequest messages", {kFatal, 10}},
      {"HelloRetryRequestForTheShareAlreadySent",
       {[](const Bytes& w) { return retryFor(w, 0x1301, {{51, groupOnly(kGroupX25519)}}); }},
       "tls: server sent an unnecessary HelloRetryRequest message", {kFatal, 47}},
      {"HelloRetryRequestAskingForNothing", {[](const Bytes& w) { return retryFor(w, 0x1301, {}); }},
       "tls: server sent an unnecessary HelloRetryRequest message", {kFatal, 47}},
      {"HelloRetryRequestForUnofferedGroup",
       {[](const Bytes& w) { return retryFor(w, 0x1301, {{51, groupOnly(0x0100)}}); }},
       "tls: server selected unsupported group", {kFatal, 47}},
      {"SuiteChangedAfterHelloRetryRequest",
       {[](const Bytes& w) { return retryFor(w, 0x1301, {{51, groupOnly(kGroupP256)}}); },
        [p256Point](const Bytes& w) { return tls13HelloFor(w, 0x1302, {{51, keyShareEntry(kGroupP256, p256Point)}}); }},
       "tls: server changed cipher suite after a HelloRetryRequest", {kFatal, 47}},
      {"ServerHelloWithoutKeyShare", {[](const Bytes& w) { return tls13HelloFor(w, 0x1301, {}); }},
       "tls: server did not send a key share", {kFatal, 109}},
      {"KeyShareForAGroupNotSent",
       {[p256Point](const Bytes& w) { return tls13HelloFor(w, 0x1301, {{51, keyShareEntry(kGroupP256, p256Point)}}); }},
       "tls: server selected unsupported group", {kFatal, 47}},
      {"AllZeroX25519Share",
       {[](const Bytes& w) { return tls13HelloFor(w, 0x1301, {{51, x25519Share(Bytes(32, 0))}}); }},
       "tls: invalid server key share", {kFatal, 47}},
  };
}

class HelloFailureRows : public ::testing::TestWithParam<HelloCase> {};

// These failures come no later than the ServerHello, before any handshake keys are in use, so
// sentAlert can read the alert without keys.
TEST_P(HelloFailureRows, EndWithTheirTextAndAlert) {
  const HelloCase& c = GetParam();
  flights::InteractiveConn conn(turns(c.answers));
  Client client(conn);
  Status s = client.handshake({});
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().text, c.error);
  EXPECT_EQ(flights::sentAlert(conn.written), c.alert);
}

// The prefix can be the same for all three tables because gtest joins it with the fixture's name.
INSTANTIATE_TEST_SUITE_P(Scripted, HelloFailureRows, ::testing::ValuesIn(helloCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// The types of the records the client wrote, in order.
std::vector<uint8_t> recordTypes(const Bytes& written) {
  std::vector<uint8_t> types;
  // Reading stops silently at an incomplete record, so a half-written one is not listed.
  Reader r(written);
  uint8_t type = 0;
  uint16_t version = 0;
  ByteView body;
  while (r.u8(type) && r.u16(version) && r.u16Prefixed(body)) types.push_back(type);
  return types;
}

// A message of ours whose field outgrows its length prefix is refused whole,
// before any of it (or anything queued with it) reaches the wire: a server
// name from the command line, or a cookie the server wants echoed.
TEST(Failure, OwnMessagesTooLongForTheirLengthFieldsAreNeverSent) {
  {
    flights::InteractiveConn conn(turns({}));
    Client client(conn);
    Config config;
    // A 16-bit length holds at most 65535.
    config.serverName = std::string(70000, 'a');
    Status s = client.handshake(config);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().text, "tls: message field too long to encode");
    EXPECT_TRUE(conn.written.empty());
  }
  {
    // As long as a retry request within the handshake message limit can
    // carry, and more than the hello's extensions field can hold with it.
    Bytes cookie(65430, 0x5c);
    // The cookie fits its own two-byte length, and the retry request fits the 65536-byte message
    // limit: 72 bytes of fixed fields, 6 for supported_versions and 65436 for this extension make
    // 65514. The client's extensions take 123 bytes without a server name, and 123 + 65436 = 65559
    // no longer fits in 16 bits.
    Bytes cookieExtension{static_cast<uint8_t>(cookie.size() >> 8), static_cast<uint8_t>(cookie.size())};
    cookieExtension.insert(cookieExtension.end(), cookie.begin(), cookie.end());
    flights::InteractiveConn conn(turns({[&](const Bytes& w) {
      // The retry request is too big for one record: split it as a server would.
      Bytes oneRecord = retryFor(w, 0x1301, {{44, cookieExtension}});
      // Drops the 5-byte record header and keeps the handshake message of 4 + 65514 = 65518 bytes.
      // With 16384 bytes per record that becomes three full records and one of 16366.
      ByteView message = ByteView(oneRecord).subspan(5);
      Bytes out;
      for (size_t at = 0; at < message.size(); at += kMaxPlaintext)
        out = concat({out, record(22, message.subspan(at, std::min(kMaxPlaintext, message.size() - at)))});
      return out;
    }}));
    Client client(conn);
    Status s = client.handshake({});
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().text, "tls: message field too long to encode");
    // Comparing the full list also rules out an alert (21) or a change_cipher_spec (20) sent
    // around the refused second hello.
    EXPECT_EQ(recordTypes(conn.written), std::vector<uint8_t>{22}) << "only the first hello";
  }
}

TEST(Failure, EofAtBoundaryKeepsItsKindAndTransportErrorsPassThrough) {
  testpeers::ScriptedConn eof({});
  Client a(eof);
  Status s = a.handshake({});
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().kind, ErrorKind::Eof);

  testpeers::ScriptedConn timeout({});
  // The connection reports this text and kind from its read. Both must come out of handshake as
  // they went in, with no prefix added.
  timeout.failRead = "read tcp 127.0.0.1:1->127.0.0.1:2: i/o timeout";
  timeout.failKind = ErrorKind::Timeout;
  Client b(timeout);
  s = b.handshake({});
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().text, "read tcp 127.0.0.1:1->127.0.0.1:2: i/o timeout");
  EXPECT_EQ(s.error().kind, ErrorKind::Timeout);
  // Tests the optional itself: a failed read is not answered with an alert.
  EXPECT_FALSE(flights::sentAlert(timeout.written));
}

TEST(Failure, CallbackErrorIsReturnedUnchangedAfterBadCertificateAlert) {
  testpeers::ScriptedConn conn(tls12Certificates(0xC02B, {goodLeaf().der}));
  Client client(conn);
  std::vector<Bytes> seen;
  Config config;
  // Reached only after the client's own certificate checks have passed, so the refusal is the
  // callback's alone. The list is copied because the reference need not outlive the call.
  config.verifyPeerCertificate = [&](const std::vector<Bytes>& certs) {
    seen = certs;
    return Status(Error("verifier says no", ErrorKind::Generic));
  };
  Status s = client.handshake(config);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().text, "verifier says no");
  EXPECT_EQ(flights::sentAlert(conn.written), (SentAlert{kFatal, 42}));
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], goodLeaf().der);
}

// TLS 1.3 rows past the ServerHello, where the alert travels encrypted.
struct Tls13Case {
  const char* name;
  // Makes the server's messages after the ServerHello, in sending order. Each maker is given the
  // transcript so far, which a signature over it needs.
  std::function<std::vector<flights::MessageMaker>()> messages;
  std::string error;
  SentAlert alert;
  bool callbackRuns = false;
};

void PrintTo(const Tls13Case& c, std::ostream* os) { *os << c.name; }

// Messages fixed in advance.
std::function<std::vector<flights::MessageMaker>()> fixed(std::function<std::vector<Bytes>()> messages) {
  return [messages] {
    std::vector<flights::MessageMaker> makers;
    // Each maker holds its own copy, since the vector looped over is gone by the time the makers
    // are called. The transcript is ignored, so a message that depends on it cannot be made this
    // way.
    for (Bytes& m : messages()) makers.push_back([m](const Bytes&) { return m; });
    return makers;
  };
}

// A CertificateVerify by the good leaf's key over the transcript so far.
Bytes validCertificateVerify(const Bytes& transcript) {
  // The signed content that TLS 1.3 defines: 64 spaces, a label, a zero byte and the transcript
  // hash, here 64 + 33 + 1 + 32 = 130 bytes. Any difference from what the client rebuilds makes
  // the signature invalid.
  Bytes content(64, 0x20);
  const std::string label = "TLS 1.3, server CertificateVerify";
  content.insert(content.end(), label.begin(), label.end());
  content.push_back(0);
  // Must be the hash of the suite the scripted server picks, or the client would refuse the
  // signature and BadFinished would not reach the Finished.
  Bytes digest = crypto::hash(crypto::Hash::SHA256, transcript);
  content.insert(content.end(), digest.begin(), digest.end());
  Writer cv;
  // 0x0403 is ECDSA on P-256 with SHA-256 and has to agree with the key and the digest used for
  // signing below.
  cv.u16(0x0403);
  cv.u16Prefixed([&] {
    cv.bytes(testing::sign(content, goodLeaf().key, testing::SignatureSpec::ecdsa(testing::Digest::Sha256)));
  });
  return handshake(HandshakeType::CertificateVerify, cv.take().value());
}

class Tls13FailureRows : public ::testing::TestWithParam<Tls13Case> {};

TEST_P(Tls13FailureRows, EndWithTheirTextAndEncryptedAlert) {
  const Tls13Case& c = GetParam();
  // Shared with the scripted server and read again after the handshake, when sentAlert needs the
  // keys to open the client's encrypted alert.
  auto keys = std::make_shared<TrafficKeys>();
  flights::InteractiveConn conn(flights::tls13ServerWith(c.messages(), keys));
  Client client(conn);
  int calls = 0;
  Config config;
  config.verifyPeerCertificate = [&](const std::vector<Bytes>&) {
    ++calls;
    return Status::success();
  };
  Status s = client.handshake(config);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().text, c.error);
  EXPECT_EQ(flights::sentAlert(conn.written, keys.get()), c.alert);
  EXPECT_EQ(calls, c.callbackRuns ? 1 : 0);
}

// A function, not a table, so the parser's text is taken after start-up.
std::vector<Tls13Case> tls13Cases() {
  // Each list ends with the message the client must refuse, and what comes before it is valid. A
  // new row should do the same, or an earlier check may answer first.
  return {
      {"EmptyCertificateList",
       fixed([] { return std::vector<Bytes>{flights::encryptedExtensions(), handshake(HandshakeType::Certificate, flights::certificate13Body({}))}; }),
       "tls: received empty certificates message", {kFatal, 50}},
      {"EmptyCertificateEntry",
       fixed([] { return std::vector<Bytes>{flights::encryptedExtensions(), handshake(HandshakeType::Certificate, flights::certificate13Body({Bytes{}}))}; }),
       "tls: failed to parse certificate from server: " + x509::parseCertificate(Bytes{}).error().text, {kFatal, 42}},
      {"DsaLeaf",
       fixed([] { return std::vector<Bytes>{flights::encryptedExtensions(), handshake(HandshakeType::Certificate, flights::certificate13Body({dsaLeaf()}))}; }),
       "tls: server's certificate contains an unsupported type of public key: x509::DsaPublicKey", {kFatal, 43}},
      {"HugeRsaKeyOnSecondCertificate",
       fixed([] {
         // The good leaf comes first, so the row fails unless the size check looks beyond the
         // first certificate.
         return std::vector<Bytes>{flights::encryptedExtensions(),
                                   handshake(HandshakeType::Certificate, flights::certificate13Body({goodLeaf().der, rsaCertOfBits(16384)}))};
       }),
       "tls: server sent certificate containing RSA key larger than 8192 bits", {kFatal, 42}},
      // The callback runs right after the Certificate, before the signature is judged.
      {"BadCertificateVerifyAfterCallback",
       fixed([] {
         // The signature is well-formed DER with r = 1 and s = 1, so it is refused for not
         // verifying and not for failing to decode.
         Writer cv;
         cv.u16(0x0403);
         cv.u16Prefixed([&] { cv.bytes(Bytes{0x30, 0x06, 0x02, 0x01, 0x01, 0x02, 0x01, 0x01}); });
         return std::vector<Bytes>{flights::encryptedExtensions(),
                                   handshake(HandshakeType::Certificate, flights::certificate13Body({goodLeaf().der})),
                                   handshake(HandshakeType::CertificateVerify, cv.take().value())};
       }),
       "tls: invalid signature by the server certificate", {kFatal, 51}, true},
      {"Pkcs1SignatureNotAllowed",
       fixed([] {
         // The hello does list 0x0401, but TLS 1.3 does not allow PKCS#1 signatures in
         // CertificateVerify. Alert 47 instead of 51 shows that the algorithm is judged before the
         // one-byte signature.
         Writer cv;
         cv.u16(0x0401);
         cv.u16Prefixed([&] { cv.u8(0); });
         return std::vector<Bytes>{flights::encryptedExtensions(),
                                   handshake(HandshakeType::Certificate, flights::certificate13Body({goodLeaf().der})),
                                   handshake(HandshakeType::CertificateVerify, cv.take().value())};
       }),
       "tls: server used a signature algorithm that was not offered", {kFatal, 47}, true},
      {"CertificateBeforeEncryptedExtensions",
       fixed([] { return std::vector<Bytes>{handshake(HandshakeType::Certificate, flights::certificate13Body({goodLeaf().der}))}; }),
       "local error: tls: unexpected message", {kFatal, 10}},
      {"UnsolicitedExtension",
       fixed([] { return std::vector<Bytes>{handshake(HandshakeType::EncryptedExtensions, Bytes{0, 4, 0, 16, 0, 0})}; }),
       "tls: server sent an unsolicited extension: 16", {kFatal, 110}},
      {"BadFinished",
       [] {
         // Not built with fixed, because validCertificateVerify has to sign the real transcript.
         // The Finished has the right length for SHA-256, 32 bytes, so it is the value that is
         // refused.
         return std::vector<flights::MessageMaker>{
             [](const Bytes&) { return flights::encryptedExtensions(); },
             [](const Bytes&) { return handshake(HandshakeType::Certificate, flights::certificate13Body({goodLeaf().der})); },
             validCertificateVerify,
             [](const Bytes&) { return handshake(HandshakeType::Finished, Bytes(32, 0)); }};
       },
       "tls: server's Finished message is incorrect", {kFatal, 51}, true},
  };
}

INSTANTIATE_TEST_SUITE_P(Scripted, Tls13FailureRows, ::testing::ValuesIn(tls13Cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// The server's encrypted messages of a TLS 1.3 mode, in the table's order.
std::vector<WireMessage> encryptedServerMessages(HandshakeMode mode) {
  std::vector<WireMessage> out;
  // Taken from the client's own table, so the test follows any change to it. ServerHello is
  // skipped because it travels before encryption starts and is not among the makers.
  for (const OrderStep& step : messageOrder(mode))
    if (step.from == Sender::Server && step.message != WireMessage::ServerHello) out.push_back(step.message);
  return out;
}

// Since validCertificateVerify signs whatever was sent before it, its signature stays correct even
// in a shuffled flight. A variant is thus refused for its order and not for a bad signature.
flights::MessageMaker makerFor(WireMessage m) {
  switch (m) {
    case WireMessage::EncryptedExtensions: return [](const Bytes&) { return flights::encryptedExtensions(); };
    case WireMessage::CertificateRequest:  // empty context, no extensions
      return [](const Bytes&) { return handshake(HandshakeType::CertificateRequest, Bytes{0, 0, 0}); };
    case WireMessage::Certificate:
      return [](const Bytes&) { return handshake(HandshakeType::Certificate, flights::certificate13Body({goodLeaf().der})); };
    case WireMessage::CertificateVerify: return validCertificateVerify;
    case WireMessage::Finished:  // wrong, but only its place is on trial
      return [](const Bytes&) { return handshake(HandshakeType::Finished, Bytes(32, 0)); };
    // A message kind added to the table without a maker here is reported as a test failure; the
    // empty message just lets the function return.
    default: ADD_FAILURE() << "no maker for message " << static_cast<int>(m); return [](const Bytes&) { return Bytes(); };
  }
}

// Passes no key holder to the server, so callers can check the error text but not the encrypted
// alert.
Status shakeHandsWith(const std::vector<WireMessage>& messages) {
  std::vector<flights::MessageMaker> makers;
  for (WireMessage m : messages) makers.push_back(makerFor(m));
  flights::InteractiveConn conn(flights::tls13ServerWith(makers));
  Client client(conn);
  Config config;
  config.verifyPeerCertificate = [](const std::vector<Bytes>&) { return Status::success(); };
  return client.handshake(config);
}

// In a table's order the engine gets as far as judging the Finished. With two
// neighbours swapped, or one left out, the first message out of place is
// refused, unless what is left is another mode's order.
TEST(MessageOrderTable, Tls13ServerMessagesAreTakenOnlyInTheTablesOrder) {
  const HandshakeMode modes[] = {HandshakeMode::Tls13, HandshakeMode::Tls13WithCertificateRequest};
  // Compares against both modes, whichever one the variant came from. Dropping CertificateRequest
  // from the longer order leaves exactly the plain TLS 1.3 order, which must get as far as the
  // Finished.
  auto expectedError = [&](const std::vector<WireMessage>& sent) {
    for (HandshakeMode m : modes)
      if (sent == encryptedServerMessages(m)) return "tls: server's Finished message is incorrect";
    return "local error: tls: unexpected message";
  };
  for (HandshakeMode mode : modes) {
    const std::vector<WireMessage> inOrder = encryptedServerMessages(mode);
    std::vector<std::vector<WireMessage>> variants = {inOrder};
    // Stops one short of the end, so the last message is swapped but not dropped. Without the
    // Finished, the rest would be a correct but incomplete flight, and the client would run into
    // the end of the stream instead of a message out of place.
    for (size_t i = 0; i + 1 < inOrder.size(); ++i) {
      std::vector<WireMessage> swapped = inOrder, dropped = inOrder;
      std::swap(swapped[i], swapped[i + 1]);
      dropped.erase(dropped.begin() + static_cast<long>(i));
      variants.push_back(swapped);
      variants.push_back(dropped);
    }
    // Variant 0 is the table's order; position i gives 2i + 1 for the swap and 2i + 2 for the
    // drop. A failure naming variant 4 thus means i = 1, with the second message left out.
    for (size_t v = 0; v < variants.size(); ++v) {
      Status s = shakeHandsWith(variants[v]);
      ASSERT_FALSE(s.ok());
      EXPECT_EQ(s.error().text, expectedError(variants[v])) << "mode " << static_cast<int>(mode) << ", variant " << v;
    }
  }
}

}  // namespace
}  // namespace chainpeek::tls
