/*
 * Checks BER encoding and decoding for the STARTTLS exchange, from single integers up to whole
 * elements read from a connection. Expected bytes are written as hex text, so the encoders are
 * compared with fixed octets as well as with the decoders. The header parser can answer that it
 * needs more bytes, while the tree decoder treats the same shortage as an error. The reading tests
 * feed a FakeConn and check both the result and, where it matters, how many bytes stay unread,
 * since TLS data may follow directly.
 */
#include "starttls/ber.h"

#include <gtest/gtest.h>

#include <climits>

#include "starttls/ldap_message.h"
#include "unit/starttls/fake_conn.h"

namespace chainpeek::starttls {
namespace {

using testing::FakeConn;
Bytes hex(const std::string& s) { return FakeConn::fromHex(s); }

// The lengths nest: 0x16 covers the 22 name bytes, 0x18 adds their two header bytes to make 24,
// and 0x1d is 29, the three-byte message ID plus the 26-byte operation. The outer header brings
// the total to 31.
TEST(StartTlsRequest, IsTheThirtyOneByteExtendedRequest) {
  EXPECT_EQ(startTlsRequest(),
            hex("30 1d 02 01 01 77 18 80 16"
                "31 2e 33 2e 36 2e 31 2e 34 2e 31 2e 31 34 36 36 2e 32 30 30 33 37"));
}

// The top bit of the first octet is the sign, so 128 needs a leading 00, because 80 alone reads
// back as -128. In the same way -129 needs ff 7f, since 7f alone is 127.
TEST(BerInteger, FewestTwosComplementOctetsAndBack) {
  const std::pair<int64_t, std::string> cases[] = {
      {0, "00"},       {1, "01"},          {127, "7f"},    {128, "00 80"},
      {255, "00 ff"},  {256, "01 00"},     {-1, "ff"},     {-128, "80"},
      {-129, "ff 7f"}, {32768, "00 80 00"},
      {INT64_MAX, "7f ff ff ff ff ff ff ff"}, {INT64_MIN, "80 00 00 00 00 00 00 00"},
  };
  for (const auto& [value, want] : cases) {
    EXPECT_EQ(berIntegerContent(value), hex(want)) << value;
    BerElement e;
    Bytes content = hex(want);
    e.content = content;
    auto back = berIntegerValue(e);
    ASSERT_TRUE(back.ok()) << value;
    EXPECT_EQ(*back, value);
  }
}

TEST(BerInteger, RefusesWhatDoesNotFitOrIsNoInteger) {
  // This is 2 to the power 64, one octet more than an int64_t can hold.
  Bytes nine = hex("01 00 00 00 00 00 00 00 00");
  BerElement e;
  e.content = nine;
  EXPECT_FALSE(berIntegerValue(e).ok());
  e.content = {};
  EXPECT_FALSE(berIntegerValue(e).ok());
  Bytes one = hex("01");
  e.content = one;
  // The content 01 would be a valid integer, so the refusal here rests on the constructed flag
  // alone.
  e.constructed = true;
  EXPECT_FALSE(berIntegerValue(e).ok());
}

TEST(BerElementEncoding, SwitchesToLongFormAt128) {
  const std::pair<size_t, std::string> cases[] = {
      {0, "04 00"}, {127, "04 7f"}, {128, "04 81 80"}, {300, "04 82 01 2c"}, {65536, "04 83 01 00 00"}};
  for (const auto& [len, head] : cases) {
    Bytes content(len, 0x41);
    Bytes out = berElement(0x04, content);
    Bytes want = hex(head);
    // Must stop the test on a mismatch, because std::equal below reads as many bytes from out as
    // want holds.
    ASSERT_EQ(out.size(), want.size() + len) << len;
    EXPECT_TRUE(std::equal(want.begin(), want.end(), out.begin())) << len;
    auto back = decodeBerElement(out);
    ASSERT_TRUE(back.ok()) << len;
    EXPECT_EQ(back->content.size(), len);
  }
}

// An ok result with an empty optional means "read more", as distinct from an error. In the last
// input, 84 announces four length octets and only three have arrived; in 1f 81 the set top bit
// promises another tag octet.
TEST(BerHeader, WaitsForMoreBytesWhileTheHeaderIsIncomplete) {
  for (const char* partial : {"", "30", "30 82 01", "1f", "1f 81", "7f 81 80", "30 84 00 00 00"}) {
    auto h = parseBerHeader(hex(partial));
    ASSERT_TRUE(h.ok()) << partial;
    EXPECT_FALSE(h->has_value()) << partial;
  }
}

TEST(BerHeader, ReadsTagAndLengthForms) {
  // For df 81 00 05, the low five bits of df are all set, so the tag follows in base 128: 1 × 128
  // + 0 = 128. The 05 is then the length, and the header takes four bytes.
  struct Case {
    const char* bytes;
    BerClass cls;
    bool constructed;
    uint32_t tag;
    size_t headerSize, length;
  } cases[] = {
      {"30 1d", BerClass::Universal, true, 16, 2, 29},
      {"78 81 80", BerClass::Application, true, 24, 3, 128},
      {"80 00", BerClass::Context, false, 0, 2, 0},
      {"df 81 00 05", BerClass::Private, false, 128, 4, 5},    // high-tag form
      {"04 84 00 00 00 03", BerClass::Universal, false, 4, 6, 3},  // padded long form
  };
  for (const auto& c : cases) {
    auto h = parseBerHeader(hex(c.bytes));
    ASSERT_TRUE(h.ok() && h->has_value()) << c.bytes;
    const BerHeader& got = **h;
    EXPECT_EQ(got.cls, c.cls) << c.bytes;
    EXPECT_EQ(got.constructed, c.constructed) << c.bytes;
    EXPECT_EQ(got.tag, c.tag) << c.bytes;
    EXPECT_EQ(got.headerSize, c.headerSize) << c.bytes;
    EXPECT_EQ(got.contentLength, c.length) << c.bytes;
  }
}

// The number of length octets is limited as well as their value: the 85 form is refused although
// it encodes a length of 1, while padding within four octets is accepted.
TEST(BerHeader, RefusesIndefiniteReservedAndHugeLengths) {
  for (const char* bad : {
           "30 80",                    // indefinite
           "30 ff",                    // reserved
           "30 85 00 00 00 00 01",     // more length octets than any sane size
           "30 88 00 00 00 00 00 00 00 01",
           "30 84 00 10 00 00",        // exactly 1 MiB of content, plus the header
           "30 84 ff ff ff ff",
           "1f 81 81 81 81 01 00",     // tag number beyond 28 bits
       }) {
    EXPECT_FALSE(parseBerHeader(hex(bad)).ok()) << bad;
  }
  // The largest message that fits: 1 MiB in all, header included.
  auto fits = parseBerHeader(hex("30 83 0f ff fb"));
  ASSERT_TRUE(fits.ok() && fits->has_value());
  // 0x0ffffb is 1048571, and the five header bytes bring it to 1048576. One more content byte, as
  // in the next check, is over the limit.
  EXPECT_EQ((*fits)->headerSize + (*fits)->contentLength, kMaxBerMessageSize);
  EXPECT_FALSE(parseBerHeader(hex("30 83 0f ff fc")).ok());
}

TEST(BerDecode, RefusesMalformedStructure) {
  for (const char* bad : {
           "30 05 02 01 01",            // content shorter than its length
           "30 03 02 05 01",            // child longer than its parent
           "30 03 02 01 01 00",         // bytes after the element
           "30 02 02",                  // child header cut off
           "30 04 30 80 00 00",         // indefinite child
           "",                          // nothing at all
       }) {
    EXPECT_FALSE(decodeBerElement(hex(bad)).ok()) << bad;
  }
}

TEST(BerDecode, BoundsNesting) {
  // Wraps an empty NULL in depth sequences, so the limit counts the enclosing levels and not the
  // innermost element.
  auto nested = [](int depth) {
    Bytes e = hex("05 00");
    for (int i = 0; i < depth; ++i) e = berElement(0x30, e);
    return e;
  };
  EXPECT_TRUE(decodeBerElement(nested(kMaxBerDepth)).ok());
  EXPECT_FALSE(decodeBerElement(nested(kMaxBerDepth + 1)).ok());
}

TEST(BerDecode, BuildsTheTree) {
  Bytes msg = hex("30 0c 02 01 01 78 07 0a 01 00 04 00 04 00");
  auto e = decodeBerElement(msg);
  ASSERT_TRUE(e.ok());
  // Stops the test before children are indexed if the tree has the wrong shape.
  ASSERT_EQ(e->children.size(), 2u);
  EXPECT_TRUE(e->children[0].is(BerClass::Universal, bertag::Integer));
  const BerElement& op = e->children[1];
  EXPECT_TRUE(op.is(BerClass::Application, 24));
  EXPECT_TRUE(op.constructed);
  ASSERT_EQ(op.children.size(), 3u);
  EXPECT_TRUE(op.children[0].is(BerClass::Universal, bertag::Enumerated));
  EXPECT_TRUE(op.children[2].content.empty());
}

TEST(BerDump, ShowsNestingValuesAndText) {
  // The enumerated value 34 is also a printable character, yet only the octet string gets quoted
  // text. Empty content drops the colon as well.
  Bytes msg = hex("30 12 02 01 00 78 0d 0a 01 34 04 00 04 03 62 79 65 8a 01 ff");
  auto e = decodeBerElement(msg);
  ASSERT_TRUE(e.ok());
  EXPECT_EQ(dumpBerElement(*e),
            "[UNIVERSAL 16] constructed, 18 bytes\n"
            "  [UNIVERSAL 2] primitive, 1 bytes: 00\n"
            "  [APPLICATION 24] constructed, 13 bytes\n"
            "    [UNIVERSAL 10] primitive, 1 bytes: 34\n"
            "    [UNIVERSAL 4] primitive, 0 bytes\n"
            "    [UNIVERSAL 4] primitive, 3 bytes: 62 79 65 \"bye\"\n"
            "    [CONTEXT 10] primitive, 1 bytes: ff\n");
}

// The last three bytes fed belong to the TLS stream. If the reader took them, the handshake that
// follows would lose its beginning, so they must still be unread.
TEST(ReadBerElement, ReadsOneElementAndNotAByteMore) {
  FakeConn conn;
  // The element arrives split at awkward places, with TLS bytes behind it.
  conn.feedHex("30");
  conn.feedHex("0c 02 01");
  conn.feedHex("01 78 07 0a 01 00 04 00 04 00 16 03 01");
  auto got = readBerElement(conn);
  ASSERT_TRUE(got.ok()) << got.error().text;
  EXPECT_EQ(*got, hex("30 0c 02 01 01 78 07 0a 01 00 04 00 04 00"));
  EXPECT_EQ(conn.unread(), 3u);
}

TEST(ReadBerElement, LargeElementInMoreThanOneRead) {
  Bytes big = berElement(0x04, Bytes(100000, 0x61));
  FakeConn conn;
  conn.feed(big);
  auto got = readBerElement(conn);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, big);
}

// A stream that ends before the first byte gives the Eof kind. An end inside the header or the
// content gives "unexpected EOF", so a clean close can be told from a cut-off message.
TEST(ReadBerElement, EndOfStream) {
  FakeConn clean;
  auto eof = readBerElement(clean);
  ASSERT_FALSE(eof.ok());
  EXPECT_EQ(eof.error().kind, ErrorKind::Eof);

  for (const char* cut : {"30", "30 82 01", "30 05 02 01"}) {
    FakeConn conn;
    conn.feedHex(cut);
    auto r = readBerElement(conn);
    ASSERT_FALSE(r.ok()) << cut;
    EXPECT_EQ(r.error().text, "unexpected EOF") << cut;
  }
}

// The six header bytes are enough to refuse the length, so the three content bytes stay in the
// connection.
TEST(ReadBerElement, RefusesAHugeLengthWithoutReadingOn) {
  FakeConn conn;
  conn.feedHex("30 84 7f ff ff ff 00 00 00");
  EXPECT_FALSE(readBerElement(conn).ok());
  EXPECT_EQ(conn.unread(), 3u);
}

TEST(ReadBerElement, PassesTimeoutsThrough) {
  FakeConn conn;
  // Makes the connection time out once the fed bytes run out, instead of ending the stream. The
  // header asks for five content bytes, so the timeout strikes mid-element and must keep its kind
  // rather than become an unexpected EOF.
  conn.silent = true;
  conn.feedHex("30 05");
  auto r = readBerElement(conn);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, ErrorKind::Timeout);
}

}  // namespace
}  // namespace chainpeek::starttls
