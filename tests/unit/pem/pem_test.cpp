#include "pem/pem.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace chainpeek::pem {
namespace {

// Decodes every block of `text` in order, the way the bundle loader does.
std::vector<Block> decodeAll(std::string_view text) {
  std::vector<Block> blocks;
  ByteView rest = asBytes(text);
  while (!rest.empty()) {
    std::optional<Block> block = decode(rest);
    if (!block) break;
    blocks.push_back(std::move(*block));
  }
  return blocks;
}

Bytes bytesOf(std::string_view s) { return Bytes(s.begin(), s.end()); }

struct FoundBlocks {
  const char* name;
  std::string text;
  std::vector<std::pair<std::string, std::string>> expected;  // type, contents
};

class DecodeFinds : public ::testing::TestWithParam<FoundBlocks> {};

TEST_P(DecodeFinds, ExactlyTheWellFormedBlocks) {
  const FoundBlocks& c = GetParam();
  std::vector<Block> blocks = decodeAll(c.text);
  ASSERT_EQ(blocks.size(), c.expected.size());
  for (size_t i = 0; i < blocks.size(); ++i) {
    EXPECT_EQ(blocks[i].type, c.expected[i].first) << "block " << i;
    EXPECT_EQ(blocks[i].bytes, bytesOf(c.expected[i].second)) << "block " << i;
  }
}

// "aGVsbG8=" is "hello", "d29ybGQ=" is "world".
INSTANTIATE_TEST_SUITE_P(
    Pem, DecodeFinds,
    ::testing::Values(
        FoundBlocks{"plain", "-----BEGIN A-----\naGVsbG8=\n-----END A-----\n", {{"A", "hello"}}},
        FoundBlocks{"noFinalNewline", "-----BEGIN A-----\naGVsbG8=\n-----END A-----", {{"A", "hello"}}},
        FoundBlocks{"crlf",
                    "-----BEGIN A-----\r\naGVs\r\nbG8=\r\n-----END A-----\r\n"
                    "-----BEGIN B-----\r\nd29ybGQ=\r\n-----END B-----\r\n",
                    {{"A", "hello"}, {"B", "world"}}},
        FoundBlocks{"textAroundAndBetween",
                    "subject=CN foo\nissuer=bar\n-----BEGIN A-----\naGVsbG8=\n-----END A-----\n"
                    "some notes in between\n\n-----BEGIN B-----\nd29ybGQ=\n-----END B-----\ntrailing words",
                    {{"A", "hello"}, {"B", "world"}}},
        FoundBlocks{"blanksAfterMarkers",
                    "-----BEGIN A----- \t \naGVsbG8=\n-----END A-----\t  \r\n", {{"A", "hello"}}},
        FoundBlocks{"blanksInsideContents", "-----BEGIN A-----\n aGVs \tbG8=\t\n-----END A-----\n",
                    {{"A", "hello"}}},
        FoundBlocks{"emptyContents", "-----BEGIN A-----\n-----END A-----\n", {{"A", ""}}},
        FoundBlocks{"labelWithSpaces", "-----BEGIN TRUSTED CERTIFICATE-----\naGVsbG8=\n-----END TRUSTED CERTIFICATE-----\n",
                    {{"TRUSTED CERTIFICATE", "hello"}}},
        FoundBlocks{"indentedBeginIsText",
                    "  -----BEGIN A-----\naGVsbG8=\n-----END A-----\n", {}},
        FoundBlocks{"beginInsideLineIsText", "x -----BEGIN A-----\naGVsbG8=\n-----END A-----\n", {}},
        FoundBlocks{"mismatchedEndLabelSkipped",
                    "-----BEGIN A-----\naGVsbG8=\n-----END B-----\n-----BEGIN C-----\nd29ybGQ=\n-----END C-----\n",
                    {{"C", "world"}}},
        FoundBlocks{"textAfterEndMarkerRejects",
                    "-----BEGIN A-----\naGVsbG8=\n-----END A----- x\n-----BEGIN C-----\nd29ybGQ=\n-----END C-----\n",
                    {{"C", "world"}}},
        FoundBlocks{"typeLineWithoutDashesSkipped",
                    "-----BEGIN A\naGVsbG8=\n-----END A-----\n-----BEGIN C-----\nd29ybGQ=\n-----END C-----\n",
                    {{"C", "world"}}},
        FoundBlocks{"invalidBase64Skipped",
                    "-----BEGIN A-----\naGVs*bG8=\n-----END A-----\n-----BEGIN C-----\nd29ybGQ=\n-----END C-----\n",
                    {{"C", "world"}}},
        FoundBlocks{"missingPaddingInvalid", "-----BEGIN A-----\naGVsbG8\n-----END A-----\n", {}},
        FoundBlocks{"dataAfterPaddingInvalid", "-----BEGIN A-----\naGVsbG8=aGVs\n-----END A-----\n", {}},
        FoundBlocks{"noEndMarker", "-----BEGIN A-----\naGVsbG8=\n", {}},
        FoundBlocks{"endMarkerNotAtLineStart", "-----BEGIN A-----\naGVsbG8= -----END A-----\n", {}},
        FoundBlocks{"noBlockAtAll", "just some text\n", {}},
        FoundBlocks{"emptyText", "", {}},
        FoundBlocks{"blockNestedAfterBrokenBegin",
                    "-----BEGIN A-----\n-----BEGIN C-----\nd29ybGQ=\n-----END C-----\n",
                    {{"C", "world"}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PemDecode, HeaderLinesAreKeptTrimmedAndInOrder) {
  std::vector<Block> blocks = decodeAll(
      "-----BEGIN RSA PRIVATE KEY-----\n"
      "Proc-Type: 4,ENCRYPTED\n"
      " DEK-Info :  AES-128-CBC,00FF \r\n"
      "\n"
      "aGVsbG8=\n"
      "-----END RSA PRIVATE KEY-----\n");
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(blocks[0].type, "RSA PRIVATE KEY");
  using Header = std::pair<std::string, std::string>;
  EXPECT_EQ(blocks[0].headers, (std::vector<Header>{{"Proc-Type", "4,ENCRYPTED"}, {"DEK-Info", "AES-128-CBC,00FF"}}));
  EXPECT_EQ(blocks[0].bytes, bytesOf("hello"));
}

TEST(PemDecode, HeadersWithoutContentsNeedALineBeforeTheEndMarker) {
  // With header lines the end marker must follow a line feed inside the
  // contents, so a marker right after the headers does not close the block.
  EXPECT_TRUE(decodeAll("-----BEGIN A-----\nK: v\n-----END A-----\n").empty());
  std::vector<Block> blocks = decodeAll("-----BEGIN A-----\nK: v\n\n-----END A-----\n");
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_TRUE(blocks[0].bytes.empty());
  ASSERT_EQ(blocks[0].headers.size(), 1u);
}

TEST(PemDecode, TextEndingInHeadersHoldsNoBlock) {
  std::string text = "-----BEGIN A-----\nK: v\n";
  ByteView rest = asBytes(text);
  EXPECT_FALSE(decode(rest).has_value());
  EXPECT_EQ(rest.size(), text.size());
}

TEST(PemDecode, RestStartsOnTheLineAfterTheEndMarker) {
  std::string text = "pre\n-----BEGIN A-----\naGVsbG8=\n-----END A-----  \nafter\n";
  ByteView rest = asBytes(text);
  ASSERT_TRUE(decode(rest).has_value());
  EXPECT_EQ(asText(rest), "after\n");
  EXPECT_FALSE(decode(rest).has_value());
  EXPECT_EQ(asText(rest), "after\n");  // untouched when nothing is found
}

TEST(PemEncode, StrictLinesOf64) {
  struct Case {
    size_t derLength;
    std::vector<size_t> lineLengths;  // base64 lines between the markers
  };
  const Case cases[] = {
      {1, {4}},
      {47, {64}},      // 64 characters with padding
      {48, {64}},      // exactly one full line, no empty line after it
      {49, {64, 4}},
      {96, {64, 64}},  // a multiple of 48 bytes: no short last line
      {100, {64, 64, 8}},
      {0, {}},
  };
  for (const Case& c : cases) {
    Bytes der(c.derLength);
    for (size_t i = 0; i < der.size(); ++i) der[i] = static_cast<uint8_t>(i * 37 + 11);
    std::string text = encode("CERTIFICATE", der);
    SCOPED_TRACE("length " + std::to_string(c.derLength));

    std::vector<std::string> lines;
    for (size_t start = 0; start < text.size();) {
      size_t lf = text.find('\n', start);
      ASSERT_NE(lf, std::string::npos) << "every line ends with a line feed";
      lines.push_back(text.substr(start, lf - start));
      start = lf + 1;
    }
    ASSERT_EQ(lines.size(), c.lineLengths.size() + 2);
    EXPECT_EQ(lines.front(), "-----BEGIN CERTIFICATE-----");
    EXPECT_EQ(lines.back(), "-----END CERTIFICATE-----");
    for (size_t i = 0; i < c.lineLengths.size(); ++i) EXPECT_EQ(lines[i + 1].size(), c.lineLengths[i]);

    ByteView rest = asBytes(text);
    std::optional<Block> back = decode(rest);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->bytes, der);
    EXPECT_TRUE(rest.empty());
  }
}

TEST(PemEncode, KnownText) {
  EXPECT_EQ(encode("X", asBytes("hello")), "-----BEGIN X-----\naGVsbG8=\n-----END X-----\n");
  EXPECT_EQ(encode("X", asBytes("hell")), "-----BEGIN X-----\naGVsbA==\n-----END X-----\n");
  EXPECT_EQ(encode("X", asBytes("hel")), "-----BEGIN X-----\naGVs\n-----END X-----\n");
}

}  // namespace
}  // namespace chainpeek::pem
