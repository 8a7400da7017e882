// A small command-line option parser: boolean, text and signed 64-bit integer
// options, a generated usage listing, and the parser's own messages. It
// prints nothing and exits nowhere; the caller decides what to do with the
// outcome, so the process ends in one place.
#pragma once

#include <cstdint>
#include <limits>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace chainpeek::cli {

// Integer option values: optional sign, then decimal, 0x/0o/0b-prefixed or
// leading-0 octal digits, with single underscores between digits (and after
// a prefix). Errors read "parse error" or "value out of range".
Result<int64_t> parseInteger(std::string_view text);

// "1", "t", "T", "TRUE", "true", "True" and their false counterparts.
// Error: "parse error".
Result<bool> parseBoolean(std::string_view text);

struct ParseOutcome {
  enum class Kind {
    Parsed,  // options set; `remaining` holds the arguments left unread
    Help,    // -h or -help: print the usage text, exit 0
    Error,   // `message` (without line break), then the usage text, exit 2
  };
  Kind kind = Kind::Parsed;
  std::string message;
  std::vector<std::string> remaining;
};

class FlagSet {
 public:
  // programName is shown in the usage text's first line, unchanged.
  explicit FlagSet(std::string programName) : programName_(std::move(programName)) {}

  // Each define* sets *target to the default now and to the parsed value when
  // the option is given. Targets must outlive parse().
  void defineBool(std::string name, bool* target, bool defaultValue, std::string usage);
  // `accept`, when given, judges each value as it is parsed; its error
  // becomes "invalid value %q for flag -%s: %v". With `maxQuoted`, the
  // value in that message is cut to that many bytes (see quoteCut).
  void defineString(std::string name, std::string* target, std::string defaultValue, std::string usage,
                    std::function<Status(std::string_view)> accept = {},
                    size_t maxQuoted = std::numeric_limits<size_t>::max());
  void defineInt(std::string name, int64_t* target, int64_t defaultValue, std::string usage);
  // The same, refusing values below minimum or above maximum as "value out of range".
  void defineInt(std::string name, int64_t* target, int64_t defaultValue, std::string usage, int64_t minimum,
                 int64_t maximum = std::numeric_limits<int64_t>::max());

  // Reads the arguments after the program's name from left to right and
  // stops at the first error or help request.
  ParseOutcome parse(const std::vector<std::string>& args);

  // "Usage of NAME:\n" and one entry per option in byte order of the names.
  std::string usage() const;

  // Whether parse() met the option, whatever its value: a default may then
  // be told from the same value given.
  bool given(std::string_view name) const;

  // Of the options named, the one parse() met first on the command line,
  // or "" when it met none of them.
  std::string firstGiven(const std::vector<std::string_view>& names) const;

 private:
  enum class Kind { Bool, String, Int };
  struct Flag {
    std::string name;
    Kind kind;
    std::string usage;
    std::string defaultText;  // " (default ...)" or empty when the default is the zero value
    void* target;
    int64_t minimum = std::numeric_limits<int64_t>::min();  // integers only
    int64_t maximum = std::numeric_limits<int64_t>::max();  // integers only
    std::function<Status(std::string_view)> accept = nullptr;  // strings only
    size_t maxQuoted = std::numeric_limits<size_t>::max();     // strings only: the refused value shown
    bool given = false;
    size_t firstMet = 0;  // order among the options met, from 1; 0 while not given
  };

  Flag* find(std::string_view name);
  const Flag* find(std::string_view name) const;

  std::string programName_;
  std::vector<Flag> flags_;  // in definition order
  size_t met_ = 0;           // options met so far by parse()
};

}  // namespace chainpeek::cli
