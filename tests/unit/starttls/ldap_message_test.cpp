/*
 * Decodes hand-written BER bytes with decodeBerElement and hands the element to
 * parseExtendedResponse, messageIdOf or holdsNothing. Each table row must first decode, so a
 * refusal checked afterwards comes from the function under test and not from the decoder. Taken
 * together, the rows mark which deviations in a reply are tolerated and which are refused.
 */
#include "starttls/ldap_message.h"

#include <gtest/gtest.h>

#include "unit/starttls/fake_conn.h"

namespace chainpeek::starttls {
namespace {

Bytes hex(const std::string& s) { return testing::FakeConn::fromHex(s); }

// A negative code marks a row that must be refused, and its diagnostic stays null because it is
// not read. Accepted codes are not negative, even for the content byte ff, which is expected as
// 255, so -1 is free to serve as the marker.
struct ResponseCase {
  const char* name;
  const char* bytes;
  int code;  // -1: refused
  const char* diagnostic;
};

// The first row reads: 30 0c is a sequence of 12 bytes; 02 01 01 is message ID 1; 78 07 is the
// response with 7 bytes; 0a 01 00 is result code 0; the two 04 00 are the matched DN and the
// diagnostic. When a row is changed, both enclosing lengths must be kept in step. In the "long
// code" row, ten content bytes end in 35, and only that last byte counts.
TEST(ExtendedResponse, AcceptsWhatServersSendAndRefusesTheRest) {
  const ResponseCase cases[] = {
      // Accepted, with the parts that are deliberately not examined varied.
      {"success, empty diagnostic, no name", "30 0c 02 01 01 78 07 0a 01 00 04 00 04 00", 0, ""},
      {"refusal with text and response name",
       "30 1a 02 01 01 78 15 0a 01 02 04 00 04 03 6e 6f 21 8a 09 31 2e 32 2e 33 2e 34 2e 35",
       2, "no!"},
      {"INTEGER result code", "30 0c 02 01 01 78 07 02 01 00 04 00 04 00", 0, ""},
      {"only the low eight bits count", "30 0d 02 01 01 78 08 0a 02 01 02 04 00 04 00", 2, ""},
      {"eight bits of 256 are success", "30 0d 02 01 01 78 08 0a 02 01 00 04 00 04 00", 0, ""},
      {"negative code", "30 0c 02 01 01 78 07 0a 01 ff 04 00 04 00", 255, ""},
      {"long code", "30 15 02 01 01 78 10 0a 0a 7f 00 00 00 00 00 00 00 00 35 04 00 04 00", 0x35, ""},
      {"other application tag", "30 0c 02 01 01 61 07 0a 01 00 04 00 04 00", 0, ""},
      {"high application tag", "30 0d 02 01 01 7f 40 07 0a 01 00 04 00 04 00", 0, ""},
      {"UTF8String diagnostic", "30 0d 02 01 01 78 08 0a 01 00 04 00 0c 01 61", 0, "a"},
      {"PrintableString diagnostic", "30 0d 02 01 01 78 08 0a 01 00 04 00 13 01 61", 0, "a"},
      {"matched DN of any type", "30 0c 02 01 01 78 07 0a 01 00 05 00 04 00", 0, ""},
      {"controls after the response", "30 0e 02 01 01 78 07 0a 01 00 04 00 04 00 a0 00", 0, ""},

      // Refused.
      {"message ID only", "30 03 02 01 01", -1, nullptr},
      {"response is universal", "30 0c 02 01 01 30 07 0a 01 00 04 00 04 00", -1, nullptr},
      {"response is context class", "30 0c 02 01 01 a8 07 0a 01 00 04 00 04 00", -1, nullptr},
      {"response is primitive", "30 0c 02 01 01 58 07 0a 01 00 04 00 04 00", -1, nullptr},
      {"two elements in the response", "30 0a 02 01 01 78 05 0a 01 00 04 00", -1, nullptr},
      {"result code is a string", "30 0c 02 01 01 78 07 04 01 00 04 00 04 00", -1, nullptr},
      {"result code is context class", "30 0c 02 01 01 78 07 8a 01 00 04 00 04 00", -1, nullptr},
      {"result code is empty", "30 0b 02 01 01 78 06 0a 00 04 00 04 00", -1, nullptr},
      {"result code is constructed", "30 0e 02 01 01 78 09 2a 03 0a 01 00 04 00 04 00", -1, nullptr},
      {"diagnostic is an INTEGER", "30 0d 02 01 01 78 08 0a 01 00 04 00 02 01 00", -1, nullptr},
      {"diagnostic is constructed", "30 0e 02 01 01 78 09 0a 01 00 04 00 24 02 04 00", -1, nullptr},
  };
  for (const auto& c : cases) {
    Bytes bytes = hex(c.bytes);
    auto message = decodeBerElement(bytes);
    ASSERT_TRUE(message.ok()) << c.name << ": " << message.error().text;
    auto result = parseExtendedResponse(*message);
    // Leaving here keeps a refused row from dereferencing a result without a value and from
    // comparing text with a null diagnostic.
    if (c.code < 0) {
      EXPECT_FALSE(result.ok()) << c.name;
      continue;
    }
    ASSERT_TRUE(result.ok()) << c.name << ": " << result.error().text;
    EXPECT_EQ(result->resultCode, c.code) << c.name;
    EXPECT_EQ(result->diagnosticMessage, c.diagnostic) << c.name;
  }
}

// IDs are two's complement: 00 80 is 128 because the leading zero byte keeps the sign positive,
// while a lone ff is -1.
TEST(MessageId, RoutesOnIntegersOnly) {
  const std::pair<const char*, int64_t> good[] = {
      {"30 03 02 01 01", 1},
      {"30 03 02 01 00", 0},
      {"30 04 02 02 00 80", 128},
      {"30 03 02 01 ff", -1},
  };
  for (const auto& [bytes, id] : good) {
    Bytes b = hex(bytes);
    auto m = decodeBerElement(b);
    ASSERT_TRUE(m.ok()) << bytes;
    auto got = messageIdOf(*m);
    ASSERT_TRUE(got.ok()) << bytes;
    EXPECT_EQ(*got, id) << bytes;
  }
  // Nine content bytes, 01 and eight zeros, make 2^64, which no int64_t can hold.
  for (const char* bad : {
           "30 03 04 01 01",                        // OCTET STRING
           "30 03 0a 01 01",                        // ENUMERATED
           "30 03 82 01 01",                        // context-specific [2]
           "30 02 02 00",                           // empty INTEGER
           "30 0b 02 09 01 00 00 00 00 00 00 00 00",  // beyond 64 bits
           "30 00",                                 // nothing inside
       }) {
    Bytes b = hex(bad);
    auto m = decodeBerElement(b);
    ASSERT_TRUE(m.ok()) << bad;
    EXPECT_FALSE(messageIdOf(*m).ok()) << bad;
  }
}

// The string "abc" counts as holding nothing although it has three content bytes: what is asked
// for is nested elements, not length.
TEST(MessageId, EmptyElementsHoldNothing) {
  for (const char* bytes : {"30 00", "04 03 61 62 63", "78 00"}) {
    Bytes b = hex(bytes);
    auto m = decodeBerElement(b);
    ASSERT_TRUE(m.ok());
    EXPECT_TRUE(holdsNothing(*m)) << bytes;
  }
  Bytes b = hex("30 03 02 01 01");
  EXPECT_FALSE(holdsNothing(*decodeBerElement(b)));
}

}  // namespace
}  // namespace chainpeek::starttls
