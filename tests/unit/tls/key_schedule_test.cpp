// The TLS 1.3 key schedule against the "simple 1-RTT handshake" trace of
// RFC 8448 section 3, from the (EC)DHE secret and the transcript hashes.
#include <gtest/gtest.h>

#include "tls/key_schedule.h"

namespace chainpeek::tls {
namespace {

Bytes hex(std::string s) {
  Bytes out;
  for (size_t i = 0; i + 1 < s.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(s.substr(i, 2), nullptr, 16)));
  return out;
}

TEST(KeySchedule13, MatchesRfc8448SimpleHandshake) {
  KeySchedule13 ks(crypto::Hash::SHA256);
  EXPECT_EQ(ks.earlySecret(), hex("33ad0a1c607ec03b09e6cd9893680ce210adf300aa1f2660e1b22e10f170f92a"));

  ks.deriveHandshakeSecrets(hex("8bd4054fb55b9d63fdfbacf9f04b9f0d35e6d63f537563efd46272900f89492d"),
                            hex("860c06edc07858ee8e78f0e7428c58edd6b43f2ca3e6e95f02ed063cf0e1cad8"));
  EXPECT_EQ(ks.handshakeSecret(), hex("1dc826e93606aa6fdc0aadc12f741b01046aa6b99f691ed221a9f0ca043fbeac"));
  EXPECT_EQ(ks.clientHandshakeSecret(), hex("b3eddb126e067f35a780b3abf45e2d8f3b1a950738f52e9600746a0e27a55a21"));
  EXPECT_EQ(ks.serverHandshakeSecret(), hex("b67b7d690cc16c4e75e54213cb2d37b4e9c912bcded9105d42befd59d391ad38"));

  TrafficKeys server = trafficKeys(crypto::Hash::SHA256, crypto::Cipher::Aes128Gcm, ks.serverHandshakeSecret());
  EXPECT_EQ(server.key, hex("3fce516009c21727d0f2e4e86ee403bc"));
  EXPECT_EQ(server.iv, hex("5d313eb2671276ee13000b30"));
  TrafficKeys client = trafficKeys(crypto::Hash::SHA256, crypto::Cipher::Aes128Gcm, ks.clientHandshakeSecret());
  EXPECT_EQ(client.key, hex("dbfaa693d1762c5b666af5d950258d01"));
  EXPECT_EQ(client.iv, hex("5bd3c71b836e0b76bb73265f"));

  // The master secret does not depend on the transcript. The application
  // traffic secrets are covered by the handshakes against libssl, which
  // exchange application data under them.
  ks.deriveApplicationSecrets(Bytes(32, 0));
  EXPECT_EQ(ks.masterSecret(), hex("18df06843d13a08bf2a449844c5f8a478001bc4d4c627984d5a41da8d0402919"));
}

}  // namespace
}  // namespace chainpeek::tls
