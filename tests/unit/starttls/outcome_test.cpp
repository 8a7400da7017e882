/*
 * Checks the line refusalLine builds from a refused Outcome: the server's reply in quotes with
 * control characters escaped, or the program's own words, unquoted, when there are any. Long
 * replies are cut at a limit that applies to the escaped text.
 */
#include "starttls/outcome.h"

#include <gtest/gtest.h>

#include <string>

namespace chainpeek::starttls {
namespace {

constexpr char kPrefix[] = "The server did not start TLS: ";

TEST(RefusalLine, ReplyQuotedAndEscapedOrOurWords) {
  const struct {
    const char* name;
    Outcome outcome;
    std::string line;
  } cases[] = {
      {"reply", refused("454 4.7.0 TLS not available due to local problem"),
       "'454 4.7.0 TLS not available due to local problem'"},
      {"lines and terminal controls", refused("421-a\n421 b\x1b[2J\xc2\x9b"), "'421-a\\x0a421 b\\x1b[2J\\xc2\\x9b'"},
      {"UTF-8 kept", refused("554 Dienst nicht verfügbar"), "'554 Dienst nicht verfügbar'"},
      {"our words win over the reply", refused("250 mx", "it does not offer STARTTLS"),
       "it does not offer STARTTLS"},
      {"empty reply", refused(""), "''"},
  };
  for (const auto& c : cases) EXPECT_EQ(refusalLine(c.outcome), kPrefix + c.line + "\n") << c.name;
}

// After 1022 bytes two remain. "bc" fits exactly, while "b" leaves one byte, too few for a
// four-character escape or the three-byte euro sign, so either is dropped whole. The surrounding
// quotes are not counted in the 1024.
TEST(RefusalLine, LongRepliesAreCutWithoutSplittingACharacter) {
  // 1022 bytes, then what straddles the limit of 1024.
  const std::string head(1022, 'a');
  const struct {
    const char* name;
    std::string reply;
    std::string shown;
  } cases[] = {
      {"plain", head + "bcdef", head + "bc"},
      {"an escape across the limit", head + "b\x01" "cd", head + "b"},
      {"an escape right at the limit", head + "\x01" "cd", head},
      {"a UTF-8 sequence across the limit", head + "b\xe2\x82\xac" "cd", head + "b"},
      {"an escaped UTF-8 control across the limit", head + "\xc2\x85", head},
  };
  for (const auto& c : cases) EXPECT_EQ(refusalLine(refused(c.reply)), kPrefix + ("'" + c.shown + "'\n")) << c.name;
}

}  // namespace
}  // namespace chainpeek::starttls
