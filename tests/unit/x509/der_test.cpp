/*
 * Checks the DER reader against small encodings: element framing, booleans, integers, bit strings,
 * object identifiers and times. Hex text from the tables passes through hex() into a buffer, a
 * Reader is laid over that buffer, and the tests compare the result of the read, the values it
 * wrote and often the number of bytes left. Tables mix accepted and refused encodings, and an
 * expected value counts only where the row is accepted. Time strings go straight to the parse
 * functions instead, with one last test reading them as tagged elements.
 */
#include "x509/der.h"

#include <gtest/gtest.h>

#include <string>

#include "base/time.h"
#include "der_builder.h"

namespace chainpeek::x509::der {
namespace {

// Skips spaces and pairs up hex digits. cur is eight bits wide, so each shift pushes the older
// nibble out: "a3" makes cur 0x0a, then 0xa3, which is stored at the second digit. Input is not
// validated and an odd last digit is dropped silently, so table entries need whole pairs.
Bytes hex(std::string_view text) {
  Bytes out;
  int nibbles = 0;
  uint8_t cur = 0;
  for (char c : text) {
    if (c == ' ') continue;
    // Digits sort below letters in ASCII, and setting bit 0x20 folds upper case onto lower, so 'F'
    // and 'f' both give 15.
    int v = c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
    cur = static_cast<uint8_t>(cur << 4 | v);
    if (++nibbles % 2 == 0) out.push_back(cur);
  }
  return out;
}

struct ElementCase {
  const char* name;
  std::string encoding;
  bool accepted;
  Tag tag;              // when accepted
  size_t contentSize;   // when accepted
};

TEST(DerReader, ElementFramingFollowsDistinguishedRules) {
  // Padding is counted in hex digits, two to a byte: 256 zeros are the 128 content bytes that 04
  // 81 80 announces. The row with 04 82 00 85 likewise carries its full 0x85 bytes, so it is the
  // leading zero length octet that gets it refused, not missing data. Tag numbers up to 30 fit in
  // the first octet, which is why 9f 20 (32) is accepted and 9f 1e (30) is not.
  const ElementCase cases[] = {
      {"empty sequence", "30 00", true, kSequence, 0},
      {"short length", "04 02 aa bb", true, kOctetString, 2},
      {"long length 0x80", "04 81 80" + std::string(256, '0'), true, kOctetString, 128},
      {"context constructed", "a3 00", true, contextConstructed(3), 0},
      {"high tag number 32", "9f 20 01 00", true, Tag{TagClass::ContextSpecific, false, 32}, 1},
      {"indefinite length", "30 80 00 00", false, {}, 0},
      {"long form for a short length", "04 81 05 0102030405", false, {}, 0},
      {"length with leading zero octet", "04 82 00 85" + std::string(0x85 * 2, '0'), false, {}, 0},
      {"reserved length octet", "04 ff", false, {}, 0},
      {"five length octets", "04 85 0000000001 00", false, {}, 0},
      {"length beyond the data", "04 05 0102", false, {}, 0},
      {"missing length", "04", false, {}, 0},
      {"high tag form for a low number", "9f 1e 00", false, {}, 0},
      {"high tag with leading zero group", "9f 80 20 00", false, {}, 0},
      {"high tag number unterminated", "9f 81", false, {}, 0},
      {"no bytes at all", "", false, {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes in = hex(c.encoding);
    Reader r{ByteView(in)};
    Tag tag;
    ByteView content, whole;
    bool ok = r.readAny(tag, content, &whole);
    EXPECT_EQ(ok, c.accepted);
    if (ok) {
      EXPECT_EQ(tag, c.tag);
      EXPECT_EQ(content.size(), c.contentSize);
      // An accepted row is exactly one element, so header and content together must span the input
      // and leave the reader empty.
      EXPECT_EQ(whole.size(), in.size());
      EXPECT_TRUE(r.empty());
    } else {
      EXPECT_EQ(r.rest().size(), in.size()) << "a failed read must consume nothing";
    }
  }
}

TEST(DerReader, LengthLimitIsEnforcedBeforeTakingBytes) {
  // Claims 2^24 + 1 bytes: over the limit whatever follows.
  Bytes in = hex("04 84 01000001");
  in.resize(in.size() + 16);
  Reader r{ByteView(in)};
  ByteView content;
  EXPECT_FALSE(r.readOctetString(content));
}

TEST(DerReader, ExpectedTagMismatchConsumesNothing) {
  Bytes in = hex("02 01 05");
  Reader r{ByteView(in)};
  ByteView content;
  EXPECT_FALSE(r.read(kSequence, content));
  // Starts as true so that the check below proves readOptional cleared it. A different tag means
  // an absent field, not an error, hence the true result; the INTEGER must still be unread for
  // readUint to return 5.
  bool present = true;
  EXPECT_TRUE(r.readOptional(kSequence, content, present));
  EXPECT_FALSE(present);
  int64_t v = 0;
  ASSERT_TRUE(r.readUint(v));
  EXPECT_EQ(v, 5);
}

TEST(DerReader, ReadAllTakesAnElementOnlyWhenItsContentIsReadToTheEnd) {
  // SEQUENCE { 5, 6 } and a NULL after it.
  const Bytes in = hex("30 06 020105 020106 0500");
  // Two header bytes and six of content: the SEQUENCE without the NULL behind it.
  const ByteView sequence = ByteView(in).first(8);
  int64_t a = 0, b = 0;
  // Succeeds but leaves the second INTEGER unread, so readAll has to fail on the leftover content
  // and not on the callback's own result.
  auto first = [&](Reader& c) { return c.readUint(a); };
  auto both = [&](Reader& c) { return c.readUint(a) && c.readUint(b); };

  Reader r{ByteView(in)};
  EXPECT_FALSE(r.readAll(kSequence, first));
  EXPECT_FALSE(r.readAll(kSet, both));
  EXPECT_EQ(r.rest().size(), in.size()) << "a failed read must consume nothing";
  ASSERT_TRUE(r.readAll(kSequence, both));
  EXPECT_EQ(a, 5);
  EXPECT_EQ(b, 6);
  // What remains is the two-byte NULL; the reader method, unlike the free function below, allows
  // data after the element.
  EXPECT_EQ(r.rest().size(), 2u);

  // Over a whole field: the element must be all there is.
  EXPECT_TRUE(readAll(sequence, kSequence, both));
  EXPECT_FALSE(readAll(sequence, kSequence, first));
  EXPECT_FALSE(readAll(ByteView(in), kSequence, both));
  // Without a tag the callback works on the field itself and must use up both elements; skipping
  // just the SEQUENCE leaves the NULL and fails.
  EXPECT_TRUE(readAll(ByteView(in), [&](Reader& f) { return f.skip(kSequence) && f.skip(kNull); }));
  EXPECT_FALSE(readAll(ByteView(in), [&](Reader& f) { return f.skip(kSequence); }));
}

struct ValueCase {
  const char* encoding;
  bool accepted;
  int64_t value;
};

// DER has one encoding for each truth value, 00 and ff, so other nonzero octets are refused
// although BER would take them as true. ValueCase holds integers, so 1 stands for true here.
TEST(DerReader, BooleanAcceptsOnlyDistinguishedValues) {
  const ValueCase cases[] = {
      {"01 01 00", true, 0}, {"01 01 ff", true, 1}, {"01 01 01", false, 0},
      {"01 01 7f", false, 0}, {"01 00", false, 0},  {"01 02 ff ff", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.encoding);
    Bytes in = hex(c.encoding);
    Reader r{ByteView(in)};
    bool v = false;
    EXPECT_EQ(r.readBoolean(v), c.accepted);
    if (c.accepted) EXPECT_EQ(v, c.value != 0);
    else EXPECT_EQ(r.rest().size(), in.size());
  }
}

TEST(DerReader, IntegersMustBeMinimalExceptWhereLenient) {
  // A leading octet is allowed only where the sign needs it. 00 80 is 128, since 80 alone would be
  // -128, while 00 7f and ff 80 say no more than 7f and 80 do.
  const ValueCase minimal[] = {
      {"02 01 00", true, 0},         {"02 01 7f", true, 127},       {"02 02 00 80", true, 128},
      {"02 02 00 7f", false, 0},     {"02 02 ff 80", false, 0},     {"02 00", false, 0},
      {"02 03 01 00 00", true, 65536},
  };
  for (const auto& c : minimal) {
    SCOPED_TRACE(c.encoding);
    Bytes in = hex(c.encoding);
    Reader r{ByteView(in)};
    // No row expects -1, so an accepted read that failed to store its value would show up, even
    // for the row whose value is 0.
    int64_t v = -1;
    EXPECT_EQ(r.readUint(v), c.accepted);
    if (c.accepted) {
      EXPECT_EQ(v, c.value);
    }
  }
  // Serial numbers in deployed roots are sometimes padded; the lenient
  // reader takes them, but still not an empty INTEGER.
  Bytes padded = hex("02 02 00 7f");
  Reader lenient{ByteView(padded)};
  ByteView content;
  ASSERT_TRUE(lenient.readIntegerLenient(content));
  // The padding octet stays in the content: the lenient reader hands back the bytes as encoded, 00
  // 7f, and does not trim them.
  EXPECT_EQ(content.size(), 2u);
  Bytes empty = hex("02 00");
  Reader none{ByteView(empty)};
  EXPECT_FALSE(none.readIntegerLenient(content));
}

TEST(DerReader, UnsignedIntegerRejectsNegativeAndOversized) {
  // The first two are -1 and -128. The third is a minimal encoding of 2^64, which does not fit in
  // int64_t; the largest value that does is read below.
  for (const char* enc : {"02 01 ff", "02 01 80", "02 09 01 0000000000000000"}) {
    SCOPED_TRACE(enc);
    Bytes in = hex(enc);
    Reader r{ByteView(in)};
    int64_t v = 0;
    EXPECT_FALSE(r.readUint(v));
  }
  Bytes max = hex("02 08 7fffffffffffffff");
  Reader r{ByteView(max)};
  int64_t v = 0;
  ASSERT_TRUE(r.readUint(v));
  EXPECT_EQ(v, INT64_MAX);
}

TEST(DerReader, BitStringPaddingRules) {
  // The first content octet counts the unused low bits of the last byte, so bitLength is 8 * bytes
  // - unused: 03 02 07 80 gives 8 - 7 = 1. The count must be at most 7, must be 0 when no bytes
  // follow, and the unused bits must be clear, which 03 02 01 01 violates.
  struct Case {
    const char* encoding;
    bool accepted;
    size_t bitLength;
  } cases[] = {
      {"03 01 00", true, 0},       {"03 02 00 ff", true, 8},   {"03 02 01 fe", true, 7},
      {"03 02 07 80", true, 1},    {"03 01 01", false, 0},     {"03 02 08 00", false, 0},
      {"03 02 01 01", false, 0},   {"03 00", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.encoding);
    Bytes in = hex(c.encoding);
    Reader r{ByteView(in)};
    BitString b;
    EXPECT_EQ(r.readBitString(b), c.accepted);
    if (c.accepted) {
      EXPECT_EQ(b.bitLength(), c.bitLength);
    }
  }
  Bytes in = hex("03 03 07 a5 80");  // 1010 0101 1 (padding 7 bits)
  Reader r{ByteView(in)};
  BitString b;
  ASSERT_TRUE(r.readBitString(b));
  std::string seen;
  // The string has 16 - 7 = 9 bits, numbered from the most significant one, so indexes 9 to 11 lie
  // past the end.
  for (size_t i = 0; i < 12; ++i) seen += b.at(i) ? '1' : '0';
  EXPECT_EQ(seen, "101001011000");  // bits past the end read as clear
}

TEST(DerOid, DottedTextOfArcsOfEverySize) {
  // The first two arcs share one number, 40 * first + second, so 2.999 is stored as 1079 and must
  // be split again. An octet carries seven bits, so 2^56 is the first value to need nine of them.
  const char* cases[] = {
      "1.2.840.113549.1.1.11",
      "2.5.29.37.0",
      "0.9.2342.19200300.100.1.25",
      "2.999.3",                       // first octet above 80
      "1.3.6.1.4.1.311.60.2.1.3",
      "2.25.329800735698586629295641978511506172918",  // a UUID arc beyond 64 bits
      "1.2.18446744073709551615",      // 2^64 - 1
      "1.2.72057594037927936",         // 2^56: first arc needing the wide path
  };
  for (const char* dotted : cases) {
    SCOPED_TRACE(dotted);
    Bytes enc = testing::oid(dotted);
    if (std::string_view(dotted).starts_with("2.25.3")) {
      // The builder only handles 64-bit arcs; encode this one by hand:
      // 2.25 then the 128-bit value in base 128.
      enc = hex("06 14 69 83 f0 9d a7 eb cf de e0 c7 a1 a7 b2 c0 94 8c c8 f9 d7 76");
    }
    Reader r{ByteView(enc)};
    ByteView content;
    ASSERT_TRUE(r.readOid(content));
    // Converting back to the same text checks the decoder against the builder, or against the
    // handwritten bytes for the UUID arc.
    EXPECT_EQ(oidToString(content), dotted);
  }
}

TEST(DerOid, MalformedIdentifiersAreRejected) {
  // limit holds an arc of 32 octets, the longest accepted; over one of 33.
  std::string over = "06 22 2a";
  // The length octet must follow the loop count: 1 for 2a, 32 continuation octets and the final 01
  // make 34, or 0x22. The accepted twin has one octet less, 0x21.
  for (int i = 0; i < 32; ++i) over += " 81";
  over += " 01";
  std::string limit = "06 21 2a";
  for (int i = 0; i < 31; ++i) limit += " 81";
  limit += " 01";
  {
    Bytes in = hex(limit);
    Reader r{ByteView(in)};
    ByteView content;
    EXPECT_TRUE(r.readOid(content));
  }
  // In order: no content, a last arc whose final octet still has the continuation bit, an arc
  // padded with a leading 80, the same padding in the first arc, and the overlong arc.
  for (const std::string& enc : {std::string("06 00"), std::string("06 02 2a 86"), std::string("06 03 2a 80 01"),
                                 std::string("06 02 80 01"), over}) {
    SCOPED_TRACE(enc);
    Bytes in = hex(enc);
    Reader r{ByteView(in)};
    ByteView content;
    EXPECT_FALSE(r.readOid(content));
  }
}

struct TimeCase {
  const char* text;
  bool generalized;
  bool accepted;
  CivilTime expected;
};

TEST(DerTime, UtcAndGeneralizedTimes) {
  // Two-digit years from 50 up belong to the 1900s and lower ones to the 2000s. An offset is
  // subtracted to reach UTC: 12:00 at +0130 is 10:30, and 00:30 at -0100 is 01:30. Fractions are
  // scaled to nanoseconds, so .5 becomes 500000000. 2000 is a leap year but 2100 is not, being
  // divisible by 100 and not by 400.
  const TimeCase cases[] = {
      {"491231235959Z", false, true, {2049, 12, 31, 23, 59, 59, 0}},
      {"500101000000Z", false, true, {1950, 1, 1, 0, 0, 0, 0}},
      {"991231235959Z", false, true, {1999, 12, 31, 23, 59, 59, 0}},
      {"2402290130Z", false, true, {2024, 2, 29, 1, 30, 0, 0}},              // no seconds
      {"240101120000+0130", false, true, {2024, 1, 1, 10, 30, 0, 0}},        // offset made UTC
      {"240101003000-0100", false, true, {2024, 1, 1, 1, 30, 0, 0}},
      {"230229000000Z", false, false, {}},                                    // not a leap year
      {"241301000000Z", false, false, {}},
      {"240100000000Z", false, false, {}},
      {"240101240000Z", false, false, {}},
      {"240101000060Z", false, false, {}},
      {"240101000000", false, false, {}},                                     // no zone
      {"240101000000z", false, false, {}},
      {"240101000000Z ", false, false, {}},
      {"2401010000005Z", false, false, {}},
      {"24010100000+0000", false, false, {}},
      {"240101000000+2400", false, false, {}},
      {"20300115083000Z", true, true, {2030, 1, 15, 8, 30, 0, 0}},
      {"20300115083000.5Z", true, true, {2030, 1, 15, 8, 30, 0, 500000000}},
      {"20300115083000.123456789Z", true, true, {2030, 1, 15, 8, 30, 0, 123456789}},
      {"99991231235959Z", true, true, {9999, 12, 31, 23, 59, 59, 0}},
      {"00000101000000Z", true, true, {0, 1, 1, 0, 0, 0, 0}},
      {"20000229000000Z", true, true, {2000, 2, 29, 0, 0, 0, 0}},
      {"21000229000000Z", true, false, {}},
      {"20300115083000.1234567891Z", true, false, {}},  // below a nanosecond
      {"20300115083000.Z", true, false, {}},
      {"203001150830Z", true, false, {}},               // seconds required
      {"2030011508300Z", true, false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Timestamp t{-1, -1};
    bool ok = c.generalized ? parseGeneralizedTime(c.text, t) : parseUtcTime(c.text, t);
    EXPECT_EQ(ok, c.accepted);
    if (ok) {
      EXPECT_EQ(t, fromCivil(c.expected));
    }
  }
}

TEST(DerTime, ReadTimeTakesEitherTypeAndNothingElse) {
  // The last element repeats the text of the valid UTCTime under a PrintableString tag, so only
  // its type can be the reason for refusing it.
  Bytes both = testing::cat({testing::utcTime("300101000000Z"), testing::generalizedTime("20500101000000Z"),
                             testing::printable("300101000000Z")});
  Reader r{ByteView(both)};
  Timestamp a, b, c;
  ASSERT_TRUE(r.readTime(a));
  ASSERT_TRUE(r.readTime(b));
  EXPECT_EQ(a, fromCivil({2030, 1, 1, 0, 0, 0, 0}));
  EXPECT_EQ(b, fromCivil({2050, 1, 1, 0, 0, 0, 0}));
  EXPECT_FALSE(r.readTime(c));
  EXPECT_FALSE(r.empty());
}

}  // namespace
}  // namespace chainpeek::x509::der
