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
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(quote(in), want) << in;
}

TEST(FormatList, BracketsAndSpaces) {
  EXPECT_EQ(formatList({}), "[]");
  EXPECT_EQ(formatList({"US"}), "[US]");
  EXPECT_EQ(formatList({"A B", "C"}), "[A B C]");
}

}  // namespace
}  // namespace chainpeek
