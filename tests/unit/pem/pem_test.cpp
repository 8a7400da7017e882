#include "pem/pem.h"

#include <gtest/gtest.h>

#include <random>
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

// A failing row names itself in the test output instead of dumping its bytes.
void PrintTo(const FoundBlocks& c, std::ostream* os) { *os << c.name; }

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
                    {{"C", "world"}}},
        // Marker lines lose one carriage return right before the line feed,
        // then spaces and tabs; any other carriage return stays part of the line.
        FoundBlocks{"blanksBeforeCrlf", "-----BEGIN A----- \t\r\naGVsbG8=\n-----END A-----\t \r\n", {{"A", "hello"}}},
        FoundBlocks{"crBeforeBlanksInTypeLine", "-----BEGIN A-----\r \naGVsbG8=\n-----END A-----\n", {}},
        FoundBlocks{"twoCrsInTypeLine", "-----BEGIN A-----\r\r\naGVsbG8=\n-----END A-----\n", {}},
        FoundBlocks{"crBeforeBlanksInEndLine", "-----BEGIN A-----\naGVsbG8=\n-----END A-----\r \n", {}},
        FoundBlocks{"twoCrsInEndLine", "-----BEGIN A-----\naGVsbG8=\n-----END A-----\r\r\n", {}},
        FoundBlocks{"crEndingTheText", "-----BEGIN A-----\naGVsbG8=\n-----END A-----\r", {}},
        FoundBlocks{"labelEndingInCr", "-----BEGIN A\r-----\naGVsbG8=\n-----END A\r-----\n", {{"A\r", "hello"}}},
        // Several begin markers meeting one end marker: each is judged by its
        // own label, and the scan goes on after each failed one.
        FoundBlocks{"beginsSharingOneEndMarker",
                    "-----BEGIN B-----\n-----BEGIN AB-----\n-----BEGIN A-----\naGVsbG8=\n-----END A-----\n"
                    "-----BEGIN B-----\nd29ybGQ=\n-----END B-----\n",
                    {{"A", "hello"}, {"B", "world"}}},
        FoundBlocks{"labelPrefixOfTheEndLabel",
                    "-----BEGIN A-----\n-----BEGIN A-----B-----\naGVsbG8=\n-----END A-----B-----\n",
                    {{"A-----B", "hello"}}},
        FoundBlocks{"manyUnmatchedBeginsThenABlock",
                    [] {
                      std::string s;
                      for (int i = 0; i < 2000; ++i) s += "-----BEGIN A-----\n";
                      return s + "-----BEGIN B-----\nd29ybGQ=\n-----END B-----\n";
                    }(),
                    {{"B", "world"}}}),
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

// The block rules written out plainly, with a fresh search for the end
// marker from every begin marker: quadratic on hostile text, but each step
// reads like the rule it follows.
namespace reference {

constexpr size_t npos = std::string_view::npos;

// The line starting at `at`: up to the line feed, without one carriage
// return right before it, without trailing spaces and tabs. `next` is where
// the following line starts.
std::string_view lineAt(std::string_view text, size_t at, size_t& next) {
  size_t lf = text.find('\n', at);
  std::string_view line = text.substr(at, lf == npos ? npos : lf - at);
  next = lf == npos ? text.size() : lf + 1;
  if (lf != npos && line.ends_with('\r')) line.remove_suffix(1);
  while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
  return line;
}

std::string trimmed(std::string_view s) {
  const char* ws = " \t\r\n\v\f";
  size_t a = s.find_first_not_of(ws);
  return a == npos ? std::string() : std::string(s.substr(a, s.find_last_not_of(ws) - a + 1));
}

std::optional<Bytes> base64(std::string_view text) {
  static const std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string s;
  for (char c : text)
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') s += c;
  if (s.size() % 4 != 0) return std::nullopt;
  Bytes out;
  for (size_t g = 0; g < s.size(); g += 4) {
    std::string_view group(s.data() + g, 4);
    bool last = g + 4 == s.size();
    size_t pad = group.ends_with("==") ? 2 : group.ends_with('=') ? 1 : 0;
    if (pad > 0 && !last) return std::nullopt;
    uint32_t v = 0;
    for (size_t i = 0; i < 4 - pad; ++i) {
      size_t d = alphabet.find(group[i]);
      if (d == npos) return std::nullopt;
      v |= static_cast<uint32_t>(d) << (18 - 6 * i);
    }
    for (size_t i = 0; i < 3 - pad; ++i) out.push_back(static_cast<uint8_t>(v >> (16 - 8 * i)));
  }
  return out;
}

std::optional<Block> decode(std::string_view& rest) {
  std::string_view text = rest;
  size_t pos = 0;
  while (true) {
    size_t begin = pos;
    if (!text.substr(pos).starts_with("-----BEGIN ")) {
      begin = text.find("\n-----BEGIN ", pos);
      if (begin == npos) return std::nullopt;
      ++begin;
    }
    std::string_view typeLine = lineAt(text, begin + 11, pos);
    if (!typeLine.ends_with("-----")) continue;
    Block block;
    block.type = std::string(typeLine.substr(0, typeLine.size() - 5));
    while (true) {
      if (pos == text.size()) return std::nullopt;
      size_t next;
      std::string_view line = lineAt(text, pos, next);
      size_t colon = line.find(':');
      if (colon == npos) break;
      block.headers.emplace_back(trimmed(line.substr(0, colon)), trimmed(line.substr(colon + 1)));
      pos = next;
    }
    size_t contentsEnd = pos;
    if (!block.headers.empty() || !text.substr(pos).starts_with("-----END ")) {
      contentsEnd = text.find("\n-----END ", pos);
      if (contentsEnd == npos) continue;
    }
    size_t trailer = text.find("-----END ", contentsEnd) + 9;
    if (text.substr(trailer, block.type.size()) != block.type) continue;
    trailer += block.type.size();
    if (text.substr(trailer, 5) != "-----") continue;
    size_t after;
    if (!lineAt(text, trailer + 5, after).empty()) continue;
    std::optional<Bytes> bytes = base64(text.substr(pos, contentsEnd - pos));
    if (!bytes) continue;
    block.bytes = std::move(*bytes);
    rest = text.substr(after);
    return block;
  }
}

}  // namespace reference

TEST(PemDecode, FindsWhatThePlainRulesFindOnGeneratedText) {
  // Pieces that exercise every rule: markers with matching and differing
  // labels, broken markers, header lines, contents, and the line-end bytes
  // whose handling differs between marker lines and contents.
  const std::vector<std::string> pieces = {
      "-----BEGIN A-----", "-----BEGIN B-----", "-----BEGIN A", "-----BEGIN A-----B-----", "-----END A-----",
      "-----END B-----",   "-----END A------", "-----END A-----B-----", "-----END ", "aGVsbG8=", "d29y", "bGQ=",
      "aGVs*",             "K: v",             ":",                 "\n",  "\n",  "\n", "\r",  "\r\n", " ", "\t", "x",
      "=",                 "-"};
  std::mt19937 rng(20261216);
  for (int round = 0; round < 30000; ++round) {
    std::string text;
    const size_t count = rng() % 14;
    for (size_t i = 0; i < count; ++i) text += pieces[rng() % pieces.size()];

    std::string_view expectedRest = text;
    ByteView rest = asBytes(text);
    while (true) {
      std::optional<Block> expected = reference::decode(expectedRest);
      std::optional<Block> got = decode(rest);
      ASSERT_EQ(got.has_value(), expected.has_value()) << ::testing::PrintToString(text);
      ASSERT_EQ(asText(rest).size(), expectedRest.size()) << ::testing::PrintToString(text);
      if (!got) break;
      ASSERT_EQ(*got, *expected) << ::testing::PrintToString(text);
    }
  }
}

// A label is seen wherever decode would start a block, even one that never
// decodes; an indented or unterminated marker line is none.
TEST(PemBeginLabels, SeenByTheMarkerRulesWhetherOrNotTheBlockDecodes) {
  const auto isKey = [](std::string_view label) { return label.ends_with("PRIVATE KEY"); };
  struct Case {
    const char* name;
    std::string text;
    bool found;
  };
  const Case cases[] = {
      {"well-formed", "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n", true},
      {"contents not base64", "x\n-----BEGIN EC PRIVATE KEY-----\n!!\n-----END EC PRIVATE KEY-----\n", true},
      {"no end marker, CRLF and trailing blanks", "-----BEGIN RSA PRIVATE KEY----- \t\r\nAAAA", true},
      {"after a certificate", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"
                              "-----BEGIN ENCRYPTED PRIVATE KEY-----\n", true},
      {"indented", " -----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n", false},
      {"type line without its dashes", "-----BEGIN PRIVATE KEY\nAAAA\n", false},
      {"other labels only", "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n", false},
      {"empty", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(anyBeginLabel(asBytes(c.text), isKey), c.found);
  }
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
