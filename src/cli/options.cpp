/*
 * Turns an argument vector into typed option values written straight through the callers'
 * pointers. The define calls fill a table of flags and store the defaults at once; parse then
 * looks each name up in that table, converts the text according to the flag's kind and records the
 * order in which options were met. All defining has to come before parse, while the given and
 * firstGiven queries tell something only after it. Failures are returned as values, and options
 * read before an error keep what they were set to.
 */
#include "cli/options.h"

#include <algorithm>
#include <limits>

#include "base/text.h"

namespace chainpeek::cli {
namespace {

Error parseError() { return Error("parse error"); }
Error rangeError() { return Error("value out of range"); }

int digitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  // Larger than the highest base used, 16, so the caller's d >= base test refuses such characters
  // without a separate check. Letters past f give 16 or more and fail the same way.
  return 99;
}

}  // namespace

Result<int64_t> parseInteger(std::string_view text) {
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return parseError();

  int base = 10;
  bool prefixed = false;  // an underscore may follow a prefix directly
  // Two characters are needed, so a lone "0" stays decimal; stripping it as a prefix would leave
  // no digit and make zero a parse error. "010" is 8, and "08" is refused because 8 is no octal
  // digit.
  if (s.size() >= 2 && s[0] == '0') {
    char p = s[1];
    if (p == 'x' || p == 'X') {
      base = 16, prefixed = true, s.remove_prefix(2);
    } else if (p == 'o' || p == 'O') {
      base = 8, prefixed = true, s.remove_prefix(2);
    } else if (p == 'b' || p == 'B') {
      base = 2, prefixed = true, s.remove_prefix(2);
    } else {
      // A leading zero followed by more digits (or an underscore) is octal;
      // the zero itself acts as the prefix.
      base = 8, prefixed = true, s.remove_prefix(1);
    }
  }

  // Syntax first: digits of the base, single underscores only between two
  // digits or right after a prefix.
  bool sawDigit = false;
  bool lastUnderscore = false;
  uint64_t magnitude = 0;
  bool overflow = false;
  // The negative range reaches one further than the positive one, so the magnitude may be 2^63
  // only after a minus sign.
  const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '_') {
      if (lastUnderscore || (!sawDigit && !prefixed)) return parseError();
      lastUnderscore = true;
      continue;
    }
    int d = digitValue(c);
    if (d >= base) return parseError();
    sawDigit = true;
    lastUnderscore = false;
    // After an overflow the scan goes on without accumulating, so a bad character later in the
    // text still yields the parse error rather than the range error.
    if (!overflow) {
      // Tests before multiplying, so the unsigned value never wraps. With limit
      // 9223372036854775807 and magnitude 922337203685477580, a next digit 7 gives a quotient of
      // 922337203685477580 and fits; 8 gives one less and overflows.
      if (magnitude > (limit - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base)) overflow = true;
      else magnitude = magnitude * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
    }
  }
  // Refuses a bare prefix such as "0x" and a trailing underscore such as "1_".
  if (!sawDigit || lastUnderscore) return parseError();
  if (overflow) return rangeError();
  if (negative) return static_cast<int64_t>(0 - magnitude);  // wraps to INT64_MIN at the limit
  return static_cast<int64_t>(magnitude);
}

Result<bool> parseBoolean(std::string_view text) {
  static constexpr std::string_view trueWords[] = {"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::string_view falseWords[] = {"0", "f", "F", "FALSE", "false", "False"};
  for (std::string_view w : trueWords)
    if (text == w) return true;
  for (std::string_view w : falseWords)
    if (text == w) return false;
  return parseError();
}

void FlagSet::defineBool(std::string name, bool* target, bool defaultValue, std::string usage) {
  *target = defaultValue;
  flags_.push_back({std::move(name), Kind::Bool, std::move(usage), defaultValue ? " (default true)" : "", target});
}

void FlagSet::defineString(std::string name, std::string* target, std::string defaultValue, std::string usage,
                           std::function<Status(std::string_view)> accept, size_t maxQuoted) {
  // Built before defaultValue is moved into the target, since it quotes that text.
  std::string suffix = defaultValue.empty() ? "" : " (default " + quote(defaultValue) + ")";
  *target = std::move(defaultValue);
  flags_.push_back({std::move(name), Kind::String, std::move(usage), std::move(suffix), target});
  flags_.back().accept = std::move(accept);
  flags_.back().maxQuoted = maxQuoted;
}

void FlagSet::defineInt(std::string name, int64_t* target, int64_t defaultValue, std::string usage) {
  *target = defaultValue;
  std::string suffix = defaultValue == 0 ? "" : " (default " + std::to_string(defaultValue) + ")";
  flags_.push_back({std::move(name), Kind::Int, std::move(usage), std::move(suffix), target});
}

void FlagSet::defineInt(std::string name, int64_t* target, int64_t defaultValue, std::string usage,
                        int64_t minimum, int64_t maximum) {
  // The bounds are added to the entry just appended. They apply to parsed values only; the default
  // is stored unchecked.
  defineInt(std::move(name), target, defaultValue, std::move(usage));
  flags_.back().minimum = minimum;
  flags_.back().maximum = maximum;
}

FlagSet::Flag* FlagSet::find(std::string_view name) {
  for (Flag& f : flags_)
    if (f.name == name) return &f;
  return nullptr;
}

const FlagSet::Flag* FlagSet::find(std::string_view name) const { return const_cast<FlagSet*>(this)->find(name); }

bool FlagSet::given(std::string_view name) const {
  const Flag* flag = find(name);
  return flag != nullptr && flag->given;
}

// The order of names does not matter: for "-port 1 -ip x", asking for ip and port returns "port".
std::string FlagSet::firstGiven(const std::vector<std::string_view>& names) const {
  const Flag* first = nullptr;
  for (std::string_view name : names) {
    const Flag* flag = find(name);
    if (flag != nullptr && flag->given && (first == nullptr || flag->firstMet < first->firstMet)) first = flag;
  }
  return first == nullptr ? "" : first->name;
}

ParseOutcome FlagSet::parse(const std::vector<std::string>& args) {
  ParseOutcome outcome;
  auto error = [&](std::string message) {
    outcome.kind = ParseOutcome::Kind::Error;
    outcome.message = std::move(message);
    return outcome;
  };

  size_t i = 0;
  while (i < args.size()) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;  // a non-option or a lone "-" ends parsing
    size_t dashes = 1;
    if (arg[1] == '-') {
      if (arg.size() == 2) {  // "--" is consumed and ends parsing
        ++i;
        break;
      }
      dashes = 2;
    }
    std::string_view body = std::string_view(arg).substr(dashes);
    // Body has at least one character here, because shorter arguments were handled above. This
    // refuses "---x" and "-=x".
    if (body[0] == '-' || body[0] == '=') return error("bad flag syntax: " + arg);
    ++i;

    // The value may itself hold "="; the name ends at the first one.
    std::string_view name = body;
    std::string_view value;
    bool hasValue = false;
    if (size_t eq = body.find('=', 1); eq != std::string_view::npos) {
      name = body.substr(0, eq);
      value = body.substr(eq + 1);
      hasValue = true;
    }

    Flag* flag = find(name);
    if (flag == nullptr) {
      // Reached only when lookup fails, so a defined option named h or help would take precedence.
      if (name == "h" || name == "help") {
        outcome.kind = ParseOutcome::Kind::Help;
        return outcome;
      }
      return error("flag provided but not defined: -" + std::string(name));
    }
    // A repeated option keeps its first position, while its value is overwritten by the later one.
    if (!flag->given) flag->firstMet = ++met_;
    flag->given = true;

    if (flag->kind == Kind::Bool) {
      if (!hasValue) {
        *static_cast<bool*>(flag->target) = true;
        // A boolean never consumes the next argument: "-json false" sets true, and "false" then
        // ends parsing as a non-option.
        continue;
      }
      Result<bool> b = parseBoolean(value);
      if (!b) return error("invalid boolean value " + quote(value) + " for -" + flag->name + ": " + b.error().text);
      *static_cast<bool*>(flag->target) = *b;
      continue;
    }

    std::string text;
    if (hasValue) {
      text = std::string(value);
    } else {
      if (i == args.size()) return error("flag needs an argument: -" + flag->name);
      text = args[i++];  // whatever it looks like, even "-5" or "-ip"
    }
    if (flag->kind == Kind::String) {
      if (flag->accept) {
        // Judged before storing, so a refused value leaves the target as it was.
        if (Status ok = flag->accept(text); !ok)
          return error("invalid value " + quoteCut(text, flag->maxQuoted) + " for flag -" + flag->name + ": " +
                       ok.error().text);
      }
      *static_cast<std::string*>(flag->target) = std::move(text);
      continue;
    }
    Result<int64_t> n = parseInteger(text);
    // A parse error is kept as it is; only a number that parsed is held against the flag's bounds,
    // so -1 with a minimum of 0 becomes a range error.
    if (n && (*n < flag->minimum || *n > flag->maximum)) n = rangeError();
    if (!n) return error("invalid value " + quote(text) + " for flag -" + flag->name + ": " + n.error().text);
    *static_cast<int64_t*>(flag->target) = *n;
  }
  outcome.remaining.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return outcome;
}

std::string FlagSet::usage() const {
  std::vector<const Flag*> sorted;
  for (const Flag& f : flags_) sorted.push_back(&f);
  // Sorts pointers, leaving flags_ itself in definition order.
  std::sort(sorted.begin(), sorted.end(), [](const Flag* a, const Flag* b) { return a->name < b->name; });

  std::string out = "Usage of " + programName_ + ":\n";
  for (const Flag* f : sorted) {
    out += "  -" + f->name;
    if (f->kind == Kind::String) out += " string";
    if (f->kind == Kind::Int) out += " int";
    // Every option here has a long name, so the usage text goes on its own line.
    out += "\n    \t" + f->usage + f->defaultText + "\n";
  }
  return out;
}

}  // namespace chainpeek::cli
