// The bash completion, driven the way bash drives it: the script is sourced,
// `complete -p chainpeek` names the function, and the function is called with
// COMP_WORDS/COMP_CWORD set as for a command line being typed. What it leaves
// in COMPREPLY is what a user would be offered.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/temp_dir.h"

namespace chainpeek::testsupport {
namespace {

const std::string kScript = CHAINPEEK_SOURCE_DIR "/packaging/bash-completion/chainpeek";

// $1: the completion file; the words after it: the command line after
// "chainpeek", the last one being the word under the cursor.
const char kDriver[] = R"(
source "$1" || exit 3
shift
spec=$(complete -p chainpeek) || exit 4
[[ $spec =~ -F\ ([^ ]+) ]] || { echo "no function in: $spec" >&2; exit 5; }
COMP_WORDS=(chainpeek "$@")
COMP_CWORD=$#
COMP_LINE="${COMP_WORDS[*]}"
COMP_POINT=${#COMP_LINE}
COMPREPLY=()
"${BASH_REMATCH[1]}" chainpeek "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD-1]}"
printf '%s\n' "${COMPREPLY[@]}"
)";

class Completion : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.ok());
    dir_.write("roots.pem", "");
    dir_.write("other.txt", "");
  }

  // The offered words, sorted.
  std::vector<std::string> offered(const std::vector<std::string>& words) {
    std::vector<std::string> args = {"--norc", "--noprofile", "-c", kDriver, "driver", kScript};
    args.insert(args.end(), words.begin(), words.end());
    ProcessOptions o;
    o.workDir = dir_.path();
    ProcessResult r = runProcess("/bin/bash", args, o);
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    EXPECT_EQ(r.err, "");
    std::vector<std::string> result;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);)
      if (!line.empty()) result.push_back(line);
    std::sort(result.begin(), result.end());
    return result;
  }

  testing::TempDir dir_{"chainpeek-completion"};
};

using Words = std::vector<std::string>;

const Words kOneDash = {"-brief", "-exit-status", "-fetch-missing", "-file", "-host", "-ip", "-json", "-ldap", "-parallel",
                        "-port", "-roots", "-servername", "-starttls", "-targets", "-timeout", "-version", "-warn-days"};
const Words kTwoDashes = {"--brief", "--exit-status", "--fetch-missing", "--file", "--host", "--ip", "--json", "--ldap",
                          "--parallel", "--port", "--roots", "--servername", "--starttls", "--targets", "--timeout",
                          "--version", "--warn-days"};

TEST_F(Completion, RegistersAFunctionForChainpeek) {
  ProcessResult r = runProcess("/bin/bash", {"--norc", "--noprofile", "-c", "source \"$1\" && complete -p chainpeek",
                                             "driver", kScript});
  EXPECT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_EQ(r.out, "complete -F _chainpeek chainpeek\n");
}

TEST_F(Completion, OffersWhatTheParserAcceptsNext) {
  struct Case {
    Words line;
    Words expected;
  };
  const Case cases[] = {
      // Option names, in the form the word is started in.
      {{""}, kOneDash},
      {{"-"}, kOneDash},
      {{"--"}, kTwoDashes},
      {{"-ro"}, {"-roots"}},
      {{"--ti"}, {"--timeout"}},
      {{"-x"}, {}},
      // -roots takes a file name, in each way of writing it.
      {{"-roots", ""}, {"other.txt", "roots.pem"}},
      {{"-roots", "r"}, {"roots.pem"}},
      {{"--roots", "r"}, {"roots.pem"}},
      {{"-roots", "=", "r"}, {"roots.pem"}},
      {{"-roots", "="}, {"other.txt", "roots.pem"}},
      {{"-roots=r"}, {"-roots=roots.pem"}},
      // So does -file.
      {{"-file", "r"}, {"roots.pem"}},
      {{"--file=o"}, {"--file=other.txt"}},
      // -port offers the usual TLS, LDAP and LDAPS ports.
      {{"-port", ""}, {"389", "443", "636"}},
      {{"--port", "6"}, {"636"}},
      // Booleans take no value: the next word is an option again.
      {{"-ldap", ""}, kOneDash},
      {{"-version", "-"}, kOneDash},
      {{"--ldap", "--v"}, {"--version"}},
      {{"-json", "-exit-status", "-w"}, {"-warn-days"}},
      {{"--exit-status", "=", "t"}, {"true"}},
      {{"-brief", "-f"}, {"-fetch-missing", "-file"}},
      // Options that take a value, whatever it looks like.
      {{"-warn-days", "-"}, {}},
      {{"-servername", "-"}, {}},
      {{"-servername", "a.test", "-s"}, {"-servername", "-starttls"}},
      {{"-ldap", "=", "f"}, {"false"}},
      // -starttls offers its protocols.
      {{"-starttls", "p"}, {"pop3", "postgres"}},
      {{"--starttls=i"}, {"--starttls=imap"}},
      // A value is the option's, whatever it looks like; no guess for hosts.
      {{"-host", ""}, {}},
      {{"-host", "-"}, {}},
      {{"-ip", "127.0.0.1", "-p"}, {"-parallel", "-port"}},
      {{"-host", "=", "a.test", "-t"}, {"-targets", "-timeout"}},
      {{"-roots", "other.txt", "-port", ""}, {"389", "443", "636"}},
      // The first word that is not an option, and "--", end the options.
      {{"a.test", "-"}, {}},
      {{"--", "-"}, {}},
      {{"-ldap", "a.test", "-p"}, {}},
  };
  for (const Case& c : cases) {
    std::string shown;
    for (const std::string& w : c.line) shown += " [" + w + "]";
    EXPECT_EQ(offered(c.line), c.expected) << "chainpeek" << shown;
  }
}

}  // namespace
}  // namespace chainpeek::testsupport
