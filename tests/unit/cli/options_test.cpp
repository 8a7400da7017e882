/*
 * Pins down the command-line grammar: how integer and boolean words are read, and how a FlagSet
 * turns an argument list into typed variables, a usage text and an outcome. Tables of inputs go
 * through the two free parsers first, then through FlagSet::parse, whose messages for bad numbers
 * and booleans end in the same error texts. A set writes through the pointers handed over at
 * definition, so tests read the plain variables after each parse. The outcome adds a kind, a
 * message on errors and the arguments left unparsed.
 */
#include "cli/options.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace chainpeek::cli {
namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
// The negative end reaches one further than the positive: 9223372036854775808 is accepted with a
// minus sign and out of range without one.
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

TEST(ParseInteger, AcceptedForms) {
  struct Case {
    const char* text;
    int64_t value;
  };
  // Most rows spell 443 in another base: 0x1bb is 256 + 11*16 + 11, and 0o673 is 6*64 + 7*8 + 3.
  // Without the letter, 0443 is still octal, 4*64 + 4*8 + 3 = 291. Twenty-one octal sevens are 63
  // one bits, which is kMax.
  const Case cases[] = {
      {"443", 443},
      {"+443", 443},
      {"-443", -443},
      {"0", 0},
      {"-0", 0},
      {"0x1bb", 443},
      {"0X1BB", 443},
      {"0o673", 443},
      {"0O673", 443},
      {"0b110111011", 443},
      {"0B110111011", 443},
      {"0443", 291},  // a leading zero means octal
      {"00", 0},
      {"4_4_3", 443},
      {"0x_1bb", 443},  // an underscore may follow the prefix
      {"0_17", 15},     // the leading zero of octal counts as a prefix
      {"-0x_8000_0000_0000_0000", kMin},
      {"9223372036854775807", kMax},
      {"-9223372036854775808", kMin},
      {"0x7fffffffffffffff", kMax},
      {"0777777777777777777777", kMax},
  };
  for (const Case& c : cases) {
    Result<int64_t> r = parseInteger(c.text);
    // The streamed operands are evaluated only on failure, so error() is read only from a failed
    // result, and the ASSERT leaves the test before *r could be taken from one.
    ASSERT_TRUE(r.ok()) << c.text << ": " << r.error().text;
    EXPECT_EQ(*r, c.value) << c.text;
  }
}

TEST(ParseInteger, RejectedForms) {
  struct Case {
    const char* text;
    const char* error;
  };
  // An underscore must stand between digits or between a prefix and a digit, so 0_ fails while
  // 0_17 passes. 08 fails because the leading zero has already chosen octal. 0x8000000000000000 is
  // 2^63, one above kMax; hex is read as a magnitude, not as a bit pattern.
  const Case cases[] = {
      {"", "parse error"},
      {"+", "parse error"},
      {"-", "parse error"},
      {"abc", "parse error"},
      {"1__0", "parse error"},
      {"_1", "parse error"},
      {"1_", "parse error"},
      {"0x", "parse error"},
      {"0x_", "parse error"},
      {"0_", "parse error"},
      {"+_1", "parse error"},
      {"08", "parse error"},
      {"0b2", "parse error"},
      {"0o8", "parse error"},
      {"1.0", "parse error"},
      {" 1", "parse error"},
      {"1 ", "parse error"},
      {"1k", "parse error"},
      {"++1", "parse error"},
      {"0x1g", "parse error"},
      {"9223372036854775808", "value out of range"},
      {"-9223372036854775809", "value out of range"},
      {"0x8000000000000000", "value out of range"},
      {"99999999999999999999999999", "value out of range"},
      // Bad syntax is reported as such even when the digits overflow too.
      {"99999999999999999999999999_", "parse error"},
  };
  for (const Case& c : cases) {
    Result<int64_t> r = parseInteger(c.text);
    ASSERT_FALSE(r.ok()) << c.text << " gave " << *r;
    EXPECT_EQ(r.error().text, c.error) << c.text;
  }
}

TEST(ParseBoolean, ExactWordsOnly) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) {
    Result<bool> r = parseBoolean(t);
    ASSERT_TRUE(r.ok()) << t;
    EXPECT_TRUE(*r) << t;
  }
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) {
    Result<bool> r = parseBoolean(f);
    ASSERT_TRUE(r.ok()) << f;
    EXPECT_FALSE(*r) << f;
  }
  for (const char* bad : {"", "yes", "tRUE", "2", " true", "on"}) {
    Result<bool> r = parseBoolean(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().text, "parse error");
  }
}

// A set shaped like the program's: one option of each kind with and
// without a non-zero default.
struct Fixture {
  // The members start out different from some defaults (number 0 against 7, onByDefault false
  // against true), so a define call that failed to write would show.
  bool flag = false;
  bool onByDefault = false;
  std::string text;
  std::string named;
  int64_t number = 0;
  int64_t count = 0;
  FlagSet flags{"prog"};

  // Definition order differs from name order, which lets the usage test tell a sorted listing from
  // one in order of definition. The set keeps pointers to this object's members, so it must not
  // outlive the object.
  Fixture() {
    flags.defineBool("flag", &flag, false, "a switch");
    flags.defineString("text", &text, "", "some text");
    flags.defineInt("number", &number, 7, "a number");
    // The last argument is the lowest value accepted: -1 is out of range for count, while number,
    // defined without it, takes -5.
    flags.defineInt("count", &count, 0, "a count", 0);
    flags.defineString("named", &named, "x\"y", "a named thing");
    flags.defineBool("on", &onByDefault, true, "on unless said");
  }
};

TEST(FlagSet, DefaultsAreSetAtDefinition) {
  Fixture f;
  EXPECT_EQ(f.number, 7);
  EXPECT_EQ(f.named, "x\"y");
  EXPECT_TRUE(f.onByDefault);
}

TEST(FlagSet, UsageListsOptionsByNameWithTypeWordsAndNonZeroDefaults) {
  Fixture f;
  // Booleans get no type word, and the defaults 0, false and the empty string are left out. A text
  // default is quoted and escaped; 7 and true are shown bare.
  EXPECT_EQ(f.flags.usage(),
            "Usage of prog:\n"
            "  -count int\n    \ta count\n"
            "  -flag\n    \ta switch\n"
            "  -named string\n    \ta named thing (default \"x\\\"y\")\n"
            "  -number int\n    \ta number (default 7)\n"
            "  -on\n    \ton unless said (default true)\n"
            "  -text string\n    \tsome text\n");
}

TEST(FlagSet, SuccessfulParses) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    bool flag;
    std::string text;
    int64_t number;
    std::vector<std::string> remaining;
  };
  // A boolean takes a value only after an equals sign, so in "-flag false" the word false is a
  // plain argument and ends parsing. Other options take the next argument whatever it looks like,
  // even "-number". Only the first equals sign splits. "--" is dropped from the remaining
  // arguments, but a lone "-" is kept.
  const Case cases[] = {
      {"nothing", {}, false, "", 7, {}},
      {"boolAlone", {"-flag"}, true, "", 7, {}},
      {"boolDoubleDash", {"--flag"}, true, "", 7, {}},
      {"boolNeverTakesNext", {"-flag", "false", "-text", "a"}, true, "", 7, {"false", "-text", "a"}},
      {"boolWithValue", {"-flag=false"}, false, "", 7, {}},
      {"boolWithT", {"-flag=T"}, true, "", 7, {}},
      {"textNextArgument", {"-text", "hello"}, false, "hello", 7, {}},
      {"textTakesDashedNext", {"-text", "-number", "5"}, false, "-number", 7, {"5"}},
      {"textEquals", {"--text=a=b"}, false, "a=b", 7, {}},
      {"textEmptyAfterEquals", {"-text="}, false, "", 7, {}},
      {"intNegativeNext", {"-number", "-5"}, false, "", -5, {}},
      {"lastValueWins", {"-number=1", "-number", "2"}, false, "", 2, {}},
      {"doubleDashEnds", {"-flag", "--", "-text", "a"}, true, "", 7, {"-text", "a"}},
      {"loneDashEnds", {"-", "-flag"}, false, "", 7, {"-", "-flag"}},
      {"nonOptionEnds", {"host", "-flag"}, false, "", 7, {"host", "-flag"}},
      {"emptyArgumentEnds", {"", "-flag"}, false, "", 7, {"", "-flag"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Parsed values stay in the variables, so a shared fixture would carry one case's -number into
    // the next.
    Fixture f;
    ParseOutcome r = f.flags.parse(c.args);
    ASSERT_EQ(r.kind, ParseOutcome::Kind::Parsed) << r.message;
    EXPECT_EQ(f.flag, c.flag);
    EXPECT_EQ(f.text, c.text);
    EXPECT_EQ(f.number, c.number);
    EXPECT_EQ(r.remaining, c.remaining);
  }
}

TEST(FlagSet, ErrorsAndHelpStopAtTheFirstProblem) {
  struct Case {
    std::vector<std::string> args;
    ParseOutcome::Kind kind;
    std::string message;
  };
  using K = ParseOutcome::Kind;
  // Messages name the option with one dash however it was typed, and quote the value as written:
  // -0x1 is not turned into -1, though a tab becomes \t. Help needs no definition and ignores any
  // value attached to it. Arguments are handled left to right, so -nope before -h is an error, and
  // -h before -nope would be help.
  const Case cases[] = {
      {{"---x"}, K::Error, "bad flag syntax: ---x"},
      {{"-=x"}, K::Error, "bad flag syntax: -=x"},
      {{"--=x"}, K::Error, "bad flag syntax: --=x"},
      {{"-nope=1"}, K::Error, "flag provided but not defined: -nope"},
      {{"--Flag"}, K::Error, "flag provided but not defined: -Flag"},
      {{"-text"}, K::Error, "flag needs an argument: -text"},
      {{"-flag", "--number"}, K::Error, "flag needs an argument: -number"},
      {{"-number", "abc"}, K::Error, "invalid value \"abc\" for flag -number: parse error"},
      {{"-number=99999999999999999999"}, K::Error,
       "invalid value \"99999999999999999999\" for flag -number: value out of range"},
      {{"-number", "1\t2"}, K::Error, "invalid value \"1\\t2\" for flag -number: parse error"},
      {{"-count", "-1"}, K::Error, "invalid value \"-1\" for flag -count: value out of range"},
      {{"-count=-0x1", "-nope"}, K::Error, "invalid value \"-0x1\" for flag -count: value out of range"},
      {{"-flag=yes"}, K::Error, "invalid boolean value \"yes\" for -flag: parse error"},
      {{"-flag="}, K::Error, "invalid boolean value \"\" for -flag: parse error"},
      {{"-h"}, K::Help, ""},
      {{"--help"}, K::Help, ""},
      {{"-help=x"}, K::Help, ""},
      {{"--h=1", "-nope"}, K::Help, ""},
      {{"-nope", "-h"}, K::Error, "flag provided but not defined: -nope"},
      {{"-flag", "-h"}, K::Help, ""},
  };
  for (const Case& c : cases) {
    // Needs at least one argument in each row; front() on an empty vector is undefined.
    SCOPED_TRACE(c.args.front());
    Fixture f;
    ParseOutcome r = f.flags.parse(c.args);
    EXPECT_EQ(r.kind, c.kind);
    EXPECT_EQ(r.message, c.message);
  }
}

}  // namespace
}  // namespace chainpeek::cli

namespace chainpeek::cli {
namespace {

TEST(FlagSet, RecordsWhichOptionsWereGivenWhateverTheirValue) {
  const struct {
    std::vector<std::string> args;
    bool numberGiven;
    bool flagGiven;
  } cases[] = {
      {{}, false, false},
      {{"-number", "7"}, true, false},  // the default's own value
      {{"--number=1", "-flag=false"}, true, true},
      {{"host", "-number", "1"}, false, false},  // after the end of parsing
  };
  for (const auto& c : cases) {
    FlagSet flags("prog");
    int64_t number = 0;
    bool flag = false;
    flags.defineInt("number", &number, 7, "a number");
    flags.defineBool("flag", &flag, false, "a switch");
    ASSERT_EQ(flags.parse(c.args).kind, ParseOutcome::Kind::Parsed);
    // The value cannot answer this: number is 7 both when left out and when given as 7.
    EXPECT_EQ(flags.given("number"), c.numberGiven) << c.args.size();
    EXPECT_EQ(flags.given("flag"), c.flagGiven) << c.args.size();
    EXPECT_FALSE(flags.given("undefined"));
  }
}

TEST(FlagSet, TextValuesJudgedAsTheyAreParsed) {
  FlagSet flags("prog");
  std::string word;
  int64_t number = 0;
  // The check runs during the parse, and its error text becomes the end of the message. The limit
  // is three bytes, so abc passes and abcd does not.
  flags.defineString("word", &word, "", "a short word", [](std::string_view v) -> Status {
    if (v.size() > 3) return Error("too long");
    return Status::success();
  });
  flags.defineInt("number", &number, 0, "a number");
  ParseOutcome ok = flags.parse({"-word", "abc"});
  EXPECT_EQ(ok.kind, ParseOutcome::Kind::Parsed);
  EXPECT_EQ(word, "abc");
  // The first problem wins: the rejected value, not the undefined option behind it.
  ParseOutcome bad = flags.parse({"-word=abcd", "-nope"});
  EXPECT_EQ(bad.kind, ParseOutcome::Kind::Error);
  EXPECT_EQ(bad.message, "invalid value \"abcd\" for flag -word: too long");
  // Still the value of the first parse: a refused text is not stored, and a second parse does not
  // put the default back.
  EXPECT_EQ(word, "abc");
}

}  // namespace
}  // namespace chainpeek::cli
