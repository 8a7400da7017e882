// The list of a fleet run: one target per line, read as a stream so that a
// list of any length costs the memory of one line, and each line parsed into
// what one run needs (host, port, and the three options a line may carry).
//
//   auto list = openTargetList("hosts.txt");        // or "-" for standard input
//   while (auto line = list->next()) {               // Result<optional<TargetLine>>
//     if (!*line) break;                             // end of the list
//     Result<TargetSpec> spec = parseTargetLine(**line, defaults);
//   }
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

#include "base/error.h"

namespace chainpeek::cli {

// The longest line the list may hold, its line end not counted.
inline constexpr size_t kMaxTargetLineLength = 4096;

// A line that names a target (blank and comment lines never come out).
struct TargetLine {
  int64_t number = 0;  // counting from 1, blank and comment lines included
  std::string text;    // without its line end and surrounding blanks; empty when tooLong
  bool tooLong = false;
};

// What one target of the list is aimed at.
struct TargetSpec {
  int64_t line = 0;
  std::string host;        // without the brackets of an IPv6 literal
  int64_t port = 443;
  std::string ip;          // the line's -ip; empty when not given
  std::string starttls;    // the protocol (the line's, else the run's); empty: direct
  std::string serverName;  // the line's -servername; empty when not given
};

// What a line leaves to the run: the run's -starttls, for lines that name no
// protocol of their own.
struct TargetDefaults {
  std::string starttls;
};

// Whether name is a -starttls value; empty counts as not given.
Status knownProtocol(std::string_view name);

// Reads the list line by line from a source of bytes; never holds more than
// one line (and a read buffer). LF and CR LF end lines; a UTF-8 byte order
// mark at the very start is skipped; lines that are blank or whose first
// non-blank character is '#' are skipped but counted. A line longer than
// kMaxTargetLineLength comes out marked tooLong, its bytes never kept.
class TargetListReader {
 public:
  // Fills the buffer with up to `size` bytes: the count, 0 at the end, or
  // -1 with errno set.
  using Source = std::function<ssize_t(char* buffer, size_t size)>;

  // `name` is the path the errors name ("read NAME: reason").
  TargetListReader(Source source, std::string name);

  // The next target line, nullopt at the end of the list, or the read error.
  // After an error or the end, every call gives nullopt.
  Result<std::optional<TargetLine>> next();

 private:
  bool fill();  // false at the end or on an error (then error_ is set)

  Source source_;
  std::string name_;
  std::string buffer_;
  size_t pos_ = 0;
  bool atStart_ = true;
  bool finished_ = false;
  std::optional<Error> error_;
  int64_t lineNumber_ = 0;
};

// An open list: a file (owned, closed with the object) or standard input.
class TargetList {
 public:
  TargetList(int fd, bool owned, std::string name);
  ~TargetList();
  TargetList(const TargetList&) = delete;
  TargetList& operator=(const TargetList&) = delete;

  TargetListReader& reader() { return reader_; }
  Result<std::optional<TargetLine>> next() { return reader_.next(); }

  // How many target lines (well-formed or not) are left to read, counted in
  // a pass of its own that leaves the reading position alone; nullopt unless
  // the list is a regular file, or when that pass fails.
  std::optional<int64_t> countTargets() const;

 private:
  int fd_;
  bool owned_;
  TargetListReader reader_;
};

// "-" is standard input; any other text is a path, opened as it is. The
// error reads "open PATH: reason".
Result<std::unique_ptr<TargetList>> openTargetList(const std::string& path);

// One line into a target: `host`, `host:port`, `[v6]:port` or `[v6]`, then
// optional -starttls P, -servername NAME and -ip ADDR. A port left out is the
// protocol's (the line's -starttls, else the run's), else 443. The error
// reads "targets line N: <reason>".
Result<TargetSpec> parseTargetLine(const TargetLine& line, const TargetDefaults& defaults);

}  // namespace chainpeek::cli
