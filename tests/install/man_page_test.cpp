// The manual page: lint-clean for both formatters that Debian uses, and its
// OPTIONS section in step with what the binary itself prints for -h.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/regex.h"

namespace chainpeek::testsupport {
namespace {

const std::string kPage = CHAINPEEK_SOURCE_DIR "/doc/chainpeek.1";

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A program found on PATH.
ProcessResult runTool(const std::vector<std::string>& argv) { return runProcess("/usr/bin/env", argv); }

struct OptionDoc {
  std::string type;          // "string", "int", or "" for a boolean
  std::string defaultValue;  // as the user would write it
  bool operator==(const OptionDoc&) const = default;
};

std::ostream& operator<<(std::ostream& o, const OptionDoc& d) {
  return o << "{type '" << d.type << "', default '" << d.defaultValue << "'}";
}

std::string zeroValue(const std::string& type) {
  if (type == "string") return "empty";
  if (type == "int") return "0";
  return "false";
}

// Every entry of "-h": "  -name[ type]\n    \tusage[ (default X)]\n".
std::map<std::string, OptionDoc> fromUsage(const std::string& usage) {
  std::map<std::string, OptionDoc> options;
  static const std::regex entry(R"(  -([a-z-]+)(?: (string|int))?\n    \t([^\n]*)\n)");
  static const std::regex suffix(R"( \(default ([^)]*)\)$)");
  for (std::sregex_iterator it(usage.begin(), usage.end(), entry), end; it != end; ++it) {
    const std::string type = (*it)[2];
    const std::string text = (*it)[3];
    std::smatch d;
    options[(*it)[1]] = {type, std::regex_search(text, d, suffix) ? d[1].str() : zeroValue(type)};
  }
  return options;
}

// Every ".TP" entry of OPTIONS whose tag is "\fB\-name\fR[ \fItype\fR]",
// with the value of its "Default: VALUE." line (the help entry has another
// tag and no default).
std::map<std::string, OptionDoc> fromPage(const std::string& page, std::string* problems) {
  std::map<std::string, OptionDoc> options;
  // Hyphens inside a name are written "\-", as roff wants them.
  static const std::regex tag(R"(^\\fB\\-((?:[a-z]|\\-)+)\\fR(?: \\fI([a-z]+)\\fR)?$)");
  static const std::regex defaultLine(R"(^Default: ([^,. ]+))");
  bool inOptions = false;
  std::string current;
  std::vector<std::string> lines = linesOf(page);
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    if (line.starts_with(".SH")) {
      inOptions = line == ".SH OPTIONS";
      current.clear();
      continue;
    }
    if (!inOptions) continue;
    std::smatch m;
    if (line == ".TP" && i + 1 < lines.size()) {
      current.clear();
      if (std::regex_match(lines[i + 1], m, tag)) {
        current = std::regex_replace(m[1].str(), std::regex(R"(\\-)"), "-");
        if (options.count(current)) *problems += "-" + current + " described twice\n";
        options[current] = {m[2], ""};
        ++i;
      }
    } else if (!current.empty() && std::regex_search(line, m, defaultLine)) {
      options[current].defaultValue = m[1];
    }
  }
  for (const auto& [name, doc] : options)
    if (doc.defaultValue.empty()) *problems += "-" + name + " has no \"Default:\" line\n";
  return options;
}

TEST(ManPage, LintCleanUnderMandocAndGroff) {
  ProcessResult mandoc = runTool({"mandoc", "-T", "lint", "-W", "all", kPage});
  EXPECT_EQ(mandoc.exitStatus, 0) << mandoc.err;
  EXPECT_EQ(mandoc.out + mandoc.err, "");

  ProcessResult groff = runTool({"groff", "-man", "-ww", "-z", kPage});
  EXPECT_EQ(groff.exitStatus, 0) << groff.err;
  EXPECT_EQ(groff.out + groff.err, "");
}

TEST(ManPage, OptionsMatchTheUsageText) {
  ProcessResult help = runChainpeek({"-h"});
  ASSERT_EQ(help.exitStatus, 0) << help.err;
  const std::map<std::string, OptionDoc> usage = fromUsage(help.err);
  ASSERT_EQ(usage.size(), 17u) << help.err;

  std::string problems;
  const std::map<std::string, OptionDoc> page = fromPage(readFile(kPage), &problems);
  EXPECT_EQ(problems, "");
  EXPECT_EQ(page, usage);
}

// The page names the release in its header and in the farewell line it
// quotes; both must be the release that the binary reports.
TEST(ManPage, NamesTheBuiltVersion) {
  ProcessResult built = runChainpeek({"-version"});
  std::smatch m;
  ASSERT_TRUE(std::regex_search(built.out, m, std::regex(R"(^chainpeek (\S+) )"))) << built.out;
  const std::string version = m[1];
  const std::string page = readFile(kPage);
  EXPECT_TRUE(std::regex_search(page, std::regex("\n\\.TH CHAINPEEK 1 \\S+ \"chainpeek " + version + "\"")));
  static const std::regex mention(R"(chainpeek (\d+\.\d+\.\d+))");
  for (std::sregex_iterator it(page.begin(), page.end(), mention), end; it != end; ++it)
    EXPECT_EQ((*it)[1], version) << (*it)[0];
}

}  // namespace
}  // namespace chainpeek::testsupport
