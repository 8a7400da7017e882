// Record protection and the record layer's framing rules.
#include <gtest/gtest.h>

#include "crypto/cipher.h"
#include "crypto/hash.h"
#include "flights.h"
#include "peers.h"
#include "tls/record.h"

namespace chainpeek::tls {
namespace {

using crypto::Cipher;

struct ProtectionCase {
  const char* name;
  std::function<std::unique_ptr<RecordProtection>()> make;  // same keys every call
};

// A failing row names itself in the test output instead of dumping its bytes.
void PrintTo(const ProtectionCase& c, std::ostream* os) { *os << c.name; }

std::unique_ptr<RecordProtection> cbc(Cipher c, bool encrypt) {
  return makeTls12CbcProtection(c, Bytes(crypto::keyLength(c), 0x21), Bytes(20, 0x43), encrypt);
}

const ProtectionCase kProtections[] = {
    {"Tls13Aes128Gcm", [] { return makeTls13Protection(Cipher::Aes128Gcm, Bytes(16, 1), Bytes(12, 2)); }},
    {"Tls13ChaCha20", [] { return makeTls13Protection(Cipher::ChaCha20Poly1305, Bytes(32, 1), Bytes(12, 2)); }},
    {"Tls12Aes256Gcm", [] { return makeTls12AeadProtection(Cipher::Aes256Gcm, Bytes(32, 1), Bytes(4, 2)); }},
    {"Tls12ChaCha20", [] { return makeTls12AeadProtection(Cipher::ChaCha20Poly1305, Bytes(32, 1), Bytes(12, 2)); }},
};

class Protection : public ::testing::TestWithParam<ProtectionCase> {};

// Records open in order under the same keys; the sequence number, the header
// and every ciphertext byte take part in authentication.
TEST_P(Protection, RoundTripsAndRejectsReorderingAndTampering) {
  auto writer = GetParam().make();
  std::vector<std::pair<ContentType, Bytes>> sealed;
  for (int i = 0; i < 3; ++i) {
    ContentType t = ContentType::Handshake;
    Bytes payload(10 + i, static_cast<uint8_t>('a' + i));
    sealed.emplace_back(t, writer->seal(t, 0x0303, payload));
  }
  {
    auto reader = GetParam().make();
    for (int i = 0; i < 3; ++i) {
      ContentType t = sealed[i].first;
      bool empty = false;
      auto plain = reader->open(t, 0x0303, sealed[i].second, empty);
      ASSERT_TRUE(plain.has_value()) << i;
      EXPECT_EQ(*plain, Bytes(10 + i, static_cast<uint8_t>('a' + i)));
      EXPECT_EQ(t, ContentType::Handshake);
    }
  }
  {
    auto reader = GetParam().make();
    ContentType t = sealed[1].first;
    bool empty = false;
    EXPECT_FALSE(reader->open(t, 0x0303, sealed[1].second, empty)) << "second record read as first";
  }
  {
    auto reader = GetParam().make();
    Bytes bad = sealed[0].second;
    bad[bad.size() / 2] ^= 0x01;
    ContentType t = sealed[0].first;
    bool empty = false;
    EXPECT_FALSE(reader->open(t, 0x0303, bad, empty));
  }
  {
    auto reader = GetParam().make();
    ContentType t = sealed[0].first;
    bool empty = false;
    EXPECT_FALSE(reader->open(t, 0x0302, sealed[0].second, empty)) << "header version not authenticated";
  }
}

INSTANTIATE_TEST_SUITE_P(Ciphers, Protection, ::testing::ValuesIn(kProtections),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(CbcProtection, RoundTripsAndRejectsBadMacOrPadding) {
  for (Cipher c : {Cipher::Aes128Cbc, Cipher::Aes256Cbc, Cipher::DesEde3Cbc}) {
    auto writer = cbc(c, true), reader = cbc(c, false);
    for (size_t len : {0u, 1u, 15u, 16u, 100u}) {
      ContentType t = ContentType::ApplicationData;
      Bytes payload(len, 0x7e);
      Bytes body = writer->seal(t, 0x0303, payload);
      bool empty = false;
      auto plain = reader->open(t, 0x0303, body, empty);
      ASSERT_TRUE(plain.has_value()) << static_cast<int>(c) << " " << len;
      EXPECT_EQ(*plain, payload);
    }
    // A record whose padding bytes disagree with the padding length, under a
    // correct MAC, is refused like a bad MAC.
    crypto::CbcCipher enc(c, Bytes(crypto::keyLength(c), 0x21), true);
    auto freshReader = cbc(c, false);
    size_t bs = enc.blockSize();
    Bytes payload(5, 0x41);
    uint8_t ad[13] = {0, 0, 0, 0, 0, 0, 0, 0, 23, 3, 3, 0, 5};
    Bytes macInput(ad, ad + 13);
    macInput.insert(macInput.end(), payload.begin(), payload.end());
    Bytes mac = crypto::hmac(crypto::Hash::SHA1, Bytes(20, 0x43), macInput);
    Bytes data = payload;
    data.insert(data.end(), mac.begin(), mac.end());
    size_t padLen = bs - 1 - data.size() % bs;
    data.insert(data.end(), padLen + 1, static_cast<uint8_t>(padLen));
    data[data.size() - 2] ^= 0x01;  // one padding byte wrong (padLen >= 1 for both block sizes here)
    Bytes iv(bs, 0x09);
    Bytes body = iv;
    Bytes ct = enc.process(iv, data);
    body.insert(body.end(), ct.begin(), ct.end());
    ContentType t = ContentType::ApplicationData;
    bool empty = false;
    EXPECT_FALSE(freshReader->open(t, 0x0303, body, empty)) << static_cast<int>(c);
    // Too short to hold a MAC, and not a whole number of blocks.
    EXPECT_FALSE(cbc(c, false)->open(t, 0x0303, Bytes(bs * 2), empty));
    EXPECT_FALSE(cbc(c, false)->open(t, 0x0303, Bytes(bs * 4 + 1), empty));
  }
}

TEST(Tls13Protection, StripsPaddingAndFindsTheInnerType) {
  Bytes key(16, 1), iv(12, 2);
  crypto::Aead aead(Cipher::Aes128Gcm, key);
  auto sealInner = [&](Bytes inner) {
    size_t len = inner.size() + 16;
    uint8_t ad[5] = {23, 3, 3, static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len)};
    return aead.seal(iv, ad, inner);  // sequence number 0: the nonce is the iv
  };
  {
    auto reader = makeTls13Protection(Cipher::Aes128Gcm, key, iv);
    ContentType t = ContentType::ApplicationData;
    bool empty = false;
    auto plain = reader->open(t, 0x0303, sealInner({'h', 'i', 21, 0, 0, 0, 0}), empty);
    ASSERT_TRUE(plain);
    EXPECT_EQ(*plain, (Bytes{'h', 'i'}));
    EXPECT_EQ(t, ContentType::Alert);
    EXPECT_FALSE(empty);
  }
  {
    auto reader = makeTls13Protection(Cipher::Aes128Gcm, key, iv);
    ContentType t = ContentType::ApplicationData;
    bool empty = false;
    ASSERT_TRUE(reader->open(t, 0x0303, sealInner({0, 0, 0}), empty));
    EXPECT_TRUE(empty);
  }
}

struct LayerCase {
  const char* name;
  Bytes wire;
  std::string error;
  std::optional<Alert> alert;
};

// The record layer on its own: limits and framing.
TEST(RecordLayer, EnforcesLengthLimitsAndFraming) {
  const LayerCase cases[] = {
      {"PlaintextOverLimit", flights::record(22, Bytes(kMaxPlaintext + 1, 0)), "local error: tls: record overflow",
       Alert::RecordOverflow},
      {"HeaderClaimsTooMuch", Bytes{22, 3, 3, 0xff, 0xff}, "local error: tls: record overflow", Alert::RecordOverflow},
      {"EndsInsideBody", Bytes{22, 3, 3, 0, 10, 1, 2}, "unexpected EOF", std::nullopt},
      {"NotTls", Bytes{'S', 'S', 'H', '-', '2'}, "tls: first record does not look like a TLS handshake", std::nullopt},
  };
  for (const LayerCase& c : cases) {
    testpeers::ScriptedConn conn(c.wire, 1);  // one byte per read: framing must reassemble
    RecordLayer layer(conn);
    auto r = layer.read();
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().error.text, c.error) << c.name;
    EXPECT_EQ(r.error().alert, c.alert) << c.name;
  }
  // Exactly the limit is fine, and queue() splits long payloads at it.
  testpeers::ScriptedConn conn(flights::record(22, Bytes(kMaxPlaintext, 7)), 3);
  RecordLayer layer(conn);
  auto r = layer.read();
  ASSERT_TRUE(r.ok()) << r.error().error.text;
  EXPECT_EQ(r->payload.size(), kMaxPlaintext);
  layer.queue(ContentType::ApplicationData, Bytes(kMaxPlaintext + 10, 1));
  ASSERT_TRUE(layer.flush().ok());
  ASSERT_EQ(conn.written.size(), 5 + kMaxPlaintext + 5 + 10);
  EXPECT_EQ(conn.written[3] << 8 | conn.written[4], static_cast<int>(kMaxPlaintext));
}

// What a peer that speaks another protocol said is kept, up to 64 bytes of
// what was held when the header was refused; a TLS first record keeps none.
TEST(RecordLayer, KeepsTheFirstBytesOfAPeerThatIsNotTls) {
  const std::string banner = "SSH-2.0-OpenSSH_9.2p1 Debian-2+deb12u3 and a comment long enough to be cut\r\n";
  const struct {
    const char* name;
    Bytes wire;
    size_t perRead;
    std::optional<Bytes> kept;
  } cases[] = {
      {"long banner", Bytes(banner.begin(), banner.end()), 4096, Bytes(banner.begin(), banner.begin() + 64)},
      {"header alone, a byte per read", Bytes{'2', '2', '0', ' ', 'x', 'y'}, 1, Bytes{'2', '2', '0', ' ', 'x'}},
      {"a TLS alert", flights::record(21, Bytes{2, 40}), 4096, std::nullopt},
  };
  for (const auto& c : cases) {
    testpeers::ScriptedConn conn(c.wire, c.perRead);
    RecordLayer layer(conn);
    (void)layer.read();
    EXPECT_EQ(layer.rejectedFirstBytes(), c.kept) << c.name;
  }
}

}  // namespace
}  // namespace chainpeek::tls
