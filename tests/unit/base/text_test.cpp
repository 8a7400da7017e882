#include "base/text.h"

#include <gtest/gtest.h>

namespace chainpeek {
namespace {

TEST(Quote, EscapesQuotesBackslashesAndNonPrintables) {
  const std::pair<std::string, std::string> cases[] = {
      {"abc", "\"abc\""},
      {"", "\"\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"tab\tnl\n", "\"tab\\tnl\\n\""},
      {std::string("\x00\x1f\x7f", 3), "\"\\x00\\x1f\\x7f\""},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},   // printable UTF-8 stays
      {"\xff", "\"\\xff\""},                // invalid UTF-8 byte
      {"\xc2\x85", "\"\\u0085\""},          // C1 control
      {"\xed\xa0\x80", "\"\\xed\\xa0\\x80\""},  // encoded surrogate is invalid
      // Bidirectional embeddings, overrides and isolates; their neighbours
      // U+2065 (unassigned) and U+206A stay.
      {"a\xe2\x80\xaa\xe2\x80\xae""b", "\"a\\u202a\\u202eb\""},
      {"\xe2\x81\xa6\xe2\x81\xa9", "\"\\u2066\\u2069\""},
      {"\xe2\x81\xa5\xe2\x81\xaa", "\"\xe2\x81\xa5\xe2\x81\xaa\""},
      // The other layout controls: the Arabic letter mark, the directional
      // marks, the line and paragraph separators.
      {"a\xd8\x9c\xe2\x80\x8e\xe2\x80\x8f\xe2\x80\xa8\xe2\x80\xa9", "\"a\\u061c\\u200e\\u200f\\u2028\\u2029\""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(quote(in), want) << in;
}

// What a certificate or a peer says must never steer the terminal: every
// control character turns into visible \xHH (one per byte), all else stays.
TEST(EscapeControls, ControlsBecomeVisibleAndPrintableTextStays) {
  const std::pair<std::string, std::string> cases[] = {
      {"www.example.test", "www.example.test"},
      {"", ""},
      {"a \"quoted\" \\ text", "a \"quoted\" \\ text"},  // no %q escapes here
      {"\x1b[1A\x1b[2K\rThis connection is verified!", "\\x1b[1A\\x1b[2K\\x0dThis connection is verified!"},
      {std::string("nul\0tab\tnl\n\x1f\x7f", 13), "nul\\x00tab\\x09nl\\x0a\\x1f\\x7f"},
      {"Z\xc3\xbcrich \xe6\x97\xa5\xe6\x9c\xac \xc2\xa0\xc2\xbf", "Z\xc3\xbcrich \xe6\x97\xa5\xe6\x9c\xac \xc2\xa0\xc2\xbf"},
      // C1 controls (U+0080..U+009F) show each byte of their encoding.
      {"a\xc2\x9b""31mb\xc2\x80\xc2\x9f", "a\\xc2\\x9b31mb\\xc2\\x80\\xc2\\x9f"},
      // A stray 0x80..0x9F byte is a control to an 8-bit terminal; other
      // bytes that are not UTF-8 (Latin-1 text) are printable there.
      {"\x9b""31m", "\\x9b31m"},
      {"Caf\xe9 \xff", "Caf\xe9 \xff"},
      // Inside a valid sequence 0x80..0x9F are continuation bytes: kept.
      {"\xe2\x80\x9c\xe2\x80\x9d", "\xe2\x80\x9c\xe2\x80\x9d"},
      {"\xe2\x80", "\xe2\\x80"},  // cut short: the lone 0x80 is escaped
      // Bidirectional embeddings and overrides (U+202A..U+202E) and isolates
      // (U+2066..U+2069) reorder what the terminal shows: each byte is
      // escaped. Their neighbours are ordinary text.
      {"txt.\xe2\x80\xae""exe", "txt.\\xe2\\x80\\xaeexe"},
      {"\xe2\x80\xaa\xe2\x80\xab\xe2\x80\xac\xe2\x80\xad",
       "\\xe2\\x80\\xaa\\xe2\\x80\\xab\\xe2\\x80\\xac\\xe2\\x80\\xad"},
      {"a\xe2\x81\xa6""b\xe2\x81\xa7\xe2\x81\xa8\xe2\x81\xa9",
       "a\\xe2\\x81\\xa6b\\xe2\\x81\\xa7\\xe2\\x81\\xa8\\xe2\\x81\\xa9"},
      {"\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa", "\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa"},
      // So do the Arabic letter mark, the directional marks and the line and
      // paragraph separators; their neighbours (U+061B, U+200D) stay.
      {"\xd8\x9b\xd8\x9c\xe2\x80\x8d\xe2\x80\x8e\xe2\x80\x8f",
       "\xd8\x9b\\xd8\\x9c\xe2\x80\x8d\\xe2\\x80\\x8e\\xe2\\x80\\x8f"},
      {"line\xe2\x80\xa8para\xe2\x80\xa9", "line\\xe2\\x80\\xa8para\\xe2\\x80\\xa9"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(escapeControls(in), want) << quote(in);
}

TEST(FormatList, BracketsAndSpaces) {
  EXPECT_EQ(formatList({}), "[]");
  EXPECT_EQ(formatList({"US"}), "[US]");
  EXPECT_EQ(formatList({"A B", "C"}), "[A B C]");
}

}  // namespace
}  // namespace chainpeek
