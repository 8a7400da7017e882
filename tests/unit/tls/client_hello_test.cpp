// The first flight, byte for byte.
#include <gtest/gtest.h>

#include "peers.h"
#include "tls/cipher_suites.h"
#include "tls/client.h"
#include "tls/messages.h"

namespace chainpeek::tls {
namespace {

Bytes hex(std::string s) {
  std::erase(s, ' ');
  Bytes out;
  for (size_t i = 0; i + 1 < s.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(s.substr(i, 2), nullptr, 16)));
  return out;
}

// Written out by hand from the profile, so the builder is checked against an
// independent statement of the bytes. R = random (0xAA), S = session id
// (0xBB), K = x25519 share (0xCC).
std::string golden(bool withName, bool aesFirst) {
  std::string r(64, 'a'), s(64, 'b'), k(64, 'c');
  std::string suites = aesFirst ? "c02b c02f c02c c030 cca9 cca8 c009 c013 c00a c014 009c 009d 002f 0035 c012 000a 1301 1302 1303"
                                : "cca9 cca8 c02b c02f c02c c030 c009 c013 c00a c014 009c 009d 002f 0035 c012 000a 1303 1301 1302";
  std::string sni = "0000 0011 000f 00 000c 6578616d706c652e74657374";
  std::string exts =
      (withName ? sni : "") +
      "0005 0005 01 0000 0000"
      "000a 000a 0008 001d 0017 0018 0019"
      "000b 0002 01 00"
      "000d 001a 0018 0804 0403 0807 0805 0806 0401 0501 0601 0503 0603 0201 0203"
      "ff01 0001 00"
      "0017 0000"
      "0012 0000"
      "002b 0005 04 0304 0303"
      "0033 0026 0024 001d 0020" + k;
  std::string body = "0303" + r + "20" + s + "0026" + suites + "01 00" + (withName ? "0090" : "007b") + exts;
  return std::string("01") + (withName ? "0000ff" : "0000ea") + body;
}

ClientHelloFields fixedFields(bool withName, bool aesFirst) {
  ClientHelloFields f;
  f.random.fill(0xAA);
  f.sessionId.fill(0xBB);
  f.keyShare.assign(32, 0xCC);
  f.cipherSuites = offeredCipherSuites(aesFirst);
  if (withName) f.serverName = "example.test";
  return f;
}

TEST(ClientHello, MatchesTheProfileByteForByte) {
  for (bool withName : {true, false})
    for (bool aesFirst : {true, false})
      EXPECT_EQ(buildClientHello(fixedFields(withName, aesFirst)), hex(golden(withName, aesFirst)))
          << "server name " << withName << ", AES-GCM first " << aesFirst;
}

// The caller's waiting work runs in the gap the server's answer leaves:
// after the hello is written, before the first read, and only once.
TEST(ClientHello, WaitingWorkRunsOnceBetweenTheHelloAndTheFirstRead) {
  struct CountingConn final : testpeers::ScriptedConn {
    using ScriptedConn::ScriptedConn;
    Result<size_t> read(std::span<uint8_t> buf) override {
      ++reads;
      return ScriptedConn::read(buf);
    }
    int reads = 0;
  } conn{Bytes{}};
  Client client(conn);
  Config config;
  int calls = 0;
  size_t writtenBefore = 0;
  int readsBefore = -1;
  config.whileAwaitingServer = [&] {
    ++calls;
    writtenBefore = conn.written.size();
    readsBefore = conn.reads;
  };
  ASSERT_FALSE(client.handshake(config).ok());
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(writtenBefore, conn.written.size());
  EXPECT_GT(writtenBefore, 0u);
  EXPECT_EQ(readsBefore, 0);
  EXPECT_GT(conn.reads, 0);
}

// What the client really writes: one record of version 0x0301 carrying the
// golden hello, with fresh random parts each time.
TEST(ClientHello, FirstRecordOnTheWireIsTheGoldenHelloWithFreshRandoms) {
  Bytes previousRandoms;
  for (bool withName : {true, false}) {
    testpeers::ScriptedConn conn({});
    Client client(conn);
    Config config;
    if (withName) config.serverName = "example.test";
    Status s = client.handshake(config);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().text, "EOF");

    Bytes want = hex(golden(withName, hasAesGcmHardware()));
    Bytes& got = conn.written;
    ASSERT_EQ(got.size(), 5 + want.size());
    EXPECT_EQ(Bytes(got.begin(), got.begin() + 5),
              (Bytes{0x16, 0x03, 0x01, static_cast<uint8_t>(want.size() >> 8), static_cast<uint8_t>(want.size())}));
    Bytes hello(got.begin() + 5, got.end());
    // Mask the random, session id and key share, and keep them for comparison.
    size_t randomAt = 6, sessionAt = 39, shareAt = hello.size() - 32;
    Bytes randoms;
    for (size_t at : {randomAt, sessionAt, shareAt})
      for (size_t i = 0; i < 32; ++i) {
        randoms.push_back(hello[at + i]);
        hello[at + i] = want[at + i];
      }
    EXPECT_EQ(hello, want);
    EXPECT_NE(randoms, previousRandoms);
    EXPECT_NE(Bytes(randoms.begin(), randoms.begin() + 32), Bytes(randoms.begin() + 32, randoms.begin() + 64));
    previousRandoms = randoms;
  }
}

TEST(CipherSuites, NeverOfferCbcSha256OrRc4) {
  for (bool aes : {true, false}) {
    auto suites = offeredCipherSuites(aes);
    EXPECT_EQ(suites.size(), 19u);
    for (uint16_t banned : {0xC023, 0xC027, 0x003C, 0xC007, 0xC011, 0x0005})
      EXPECT_EQ(std::count(suites.begin(), suites.end(), banned), 0);
    for (uint16_t s : suites) EXPECT_NE(findCipherSuite(s), nullptr) << s;
  }
}

}  // namespace
}  // namespace chainpeek::tls
