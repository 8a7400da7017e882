/*
 * Reads a target list as a stream of bytes and turns its lines into targets. openTargetList wraps
 * a descriptor in a TargetList, whose reader hands out one line per next(); parseTargetLine then
 * splits that line into words, flags and an address. Within the reader, fill() appends to buffer_
 * and next() consumes it by moving pos_. countTargets runs a second reader over the same
 * descriptor, with an offset of its own.
 */
#include "cli/targets.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "base/text.h"
#include "cli/options.h"
#include "net/dial.h"
#include "starttls/protocols.h"

namespace chainpeek::cli {
namespace {

// One read's worth; a line is assembled from as many as it takes.
constexpr size_t kReadSize = 64 * 1024;
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

bool isBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
  return s;
}

std::vector<std::string> splitWords(std::string_view s) {
  std::vector<std::string> words;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && isBlank(s[i])) ++i;
    size_t start = i;
    while (i < s.size() && !isBlank(s[i])) ++i;
    // Trailing blanks lead to a last round with nothing in it, so no word is empty and callers may
    // use front() and back() on each.
    if (i > start) words.emplace_back(s.substr(start, i - start));
  }
  return words;
}

// A port written in the list: decimal, 1 to 65535.
std::optional<int64_t> parseListPort(std::string_view text) {
  // Five digits at most keep the value under 100000, so the sum cannot overflow. Leading zeros
  // count towards the five: "00443" is 443, "000443" is refused.
  if (text.empty() || text.size() > 5) return std::nullopt;
  int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  if (value < 1 || value > 65535) return std::nullopt;
  return value;
}

struct HostAndPort {
  std::string host;
  std::optional<std::string> port;
};

// `host`, `[v6]` (no port), or whatever net::splitHostPort takes.
Result<HostAndPort> splitTarget(const std::string& word) {
  // The word must not be empty. "[::1]" ends in ']' and yields "::1" without a port; "[::1]:443"
  // and a bare "::1" both go to splitHostPort. "[]" yields an empty host, which parseFields
  // refuses.
  const bool bracketed = word.front() == '[';
  if (bracketed ? word.back() == ']' : word.find(':') == std::string::npos) {
    std::string host = bracketed ? word.substr(1, word.size() - 2) : word;
    if (host.find_first_of("[]") != std::string::npos)
      return Error("address " + word + ": unexpected '[' or ']' in address");
    return HostAndPort{std::move(host), std::nullopt};
  }
  auto split = net::splitHostPort(word);
  if (!split) return split.error();
  return HostAndPort{std::move(split->host), std::move(split->port)};
}

Result<TargetSpec> parseFields(const std::string& text, const TargetDefaults& defaults) {
  std::vector<std::string> words = splitWords(text);
  const std::string& first = words.front();  // a target line is never blank
  if (first.front() == '-') return Error("the line must start with the target, not with " + quote(first));

  TargetSpec spec;
  FlagSet flags("targets line");
  flags.defineString("starttls", &spec.starttls, "", "", &knownProtocol);
  flags.defineString("servername", &spec.serverName, "", "");
  flags.defineString("ip", &spec.ip, "", "");
  // The flags are bound to the fields of spec, so parsing fills them in; the target itself, the
  // first word, is left out.
  ParseOutcome parsed = flags.parse(std::vector<std::string>(words.begin() + 1, words.end()));
  // A request for help has no meaning inside a list, so it is reported like an undefined flag.
  if (parsed.kind == ParseOutcome::Kind::Help) return Error("flag provided but not defined: -h");
  if (parsed.kind == ParseOutcome::Kind::Error) return Error(parsed.message);
  if (!parsed.remaining.empty()) return Error("unexpected text " + quote(parsed.remaining.front()));

  auto address = splitTarget(first);
  if (!address) return address.error();
  if (address->host.empty()) return Error("address " + first + ": missing host");
  spec.host = std::move(address->host);
  // The run's protocol has to be filled in before the port is chosen, since a line without a port
  // takes the default of whichever protocol applies. If none is found, the 443 set in TargetSpec
  // stays.
  if (spec.starttls.empty()) spec.starttls = defaults.starttls;
  if (address->port) {
    std::optional<int64_t> port = parseListPort(*address->port);
    if (!port) return Error("invalid port " + quote(*address->port));
    spec.port = *port;
  } else if (const starttls::Protocol* protocol = starttls::findProtocol(spec.starttls)) {
    spec.port = protocol->defaultPort;
  }
  return spec;
}

}  // namespace

Status knownProtocol(std::string_view name) {
  if (name.empty() || starttls::findProtocol(name) != nullptr) return Status::success();
  return Error("not one of " + starttls::protocolNames());
}

TargetListReader::TargetListReader(Source source, std::string name)
    : source_(std::move(source)), name_(std::move(name)) {}

bool TargetListReader::fill() {
  // Consumed bytes are dropped before reading, so the buffer does not grow with the list. Unread
  // bytes move to the front, and offsets into buffer_ taken earlier no longer hold.
  buffer_.erase(0, pos_);
  pos_ = 0;
  const size_t kept = buffer_.size();
  buffer_.resize(kept + kReadSize);
  ssize_t n;
  do {
    n = source_(buffer_.data() + kept, kReadSize);
  } while (n < 0 && errno == EINTR);
  // Saved at once, because the resize below may change errno.
  const int readErrno = errno;
  // Cuts the buffer back to the bytes that really arrived; at the end or on an error, only the
  // kept ones remain.
  buffer_.resize(kept + static_cast<size_t>(n > 0 ? n : 0));
  if (n < 0) error_ = Error("read " + name_ + ": " + errnoText(readErrno));
  return n > 0;
}

Result<std::optional<TargetLine>> TargetListReader::next() {
  if (finished_) return std::optional<TargetLine>();
  if (atStart_) {
    atStart_ = false;
    // The mark may come in pieces from a pipe.
    while (buffer_.size() - pos_ < kByteOrderMark.size() && fill()) {
    }
    // A list shorter than the mark also gets here, and its bytes are read below as an ordinary
    // line.
    if (std::string_view(buffer_).substr(pos_).starts_with(kByteOrderMark)) pos_ += kByteOrderMark.size();
  }
  for (;;) {
    // One line: at most the limit plus a CR is kept; past that, only the
    // search for its end goes on.
    std::string line;
    bool tooLong = false;
    bool started = false;
    for (;;) {
      // fill() returns false both at the end and on an error, so error_ is checked again after it.
      // An error already met while looking for the mark prevents another read.
      if (pos_ == buffer_.size() && !error_ && !fill() && !error_) {
        // Nothing has been seen since the last line end, so "a\n" gives one line, not a second
        // empty one.
        if (!started) {
          finished_ = true;
          return std::optional<TargetLine>();
        }
        break;  // a last line without its end
      }
      if (error_) {
        finished_ = true;
        return *error_;
      }
      started = true;
      const size_t end = buffer_.find('\n', pos_);
      const size_t stop = end == std::string::npos ? buffer_.size() : end;
      if (!tooLong) {
        // The extra byte leaves room for a CR, which can't be told from text until the line end is
        // found. 4096 bytes and a CR are kept and pass once the CR is removed; 4097 other bytes
        // are kept too, but fail the length check after the loop.
        if (line.size() + (stop - pos_) > kMaxTargetLineLength + 1) {
          tooLong = true;
          std::string().swap(line);
        } else {
          line.append(buffer_, pos_, stop - pos_);
        }
      }
      // Without a line end the whole buffer is used up, which makes the next round call fill().
      pos_ = end == std::string::npos ? stop : end + 1;
      if (end != std::string::npos) break;
    }
    ++lineNumber_;
    if (!tooLong && !line.empty() && line.back() == '\r') line.pop_back();
    // Handed out as a line rather than an error, so the caller can go on to the next one. Length
    // is judged before trimming and the '#' test, so an overlong comment comes out here too.
    if (tooLong || line.size() > kMaxTargetLineLength) return std::optional<TargetLine>(TargetLine{lineNumber_, "", true});
    std::string_view text = trimBlanks(line);
    if (text.empty() || text.front() == '#') continue;
    return std::optional<TargetLine>(TargetLine{lineNumber_, std::string(text), false});
  }
}

TargetList::TargetList(int fd, bool owned, std::string name)
    : fd_(fd),
      owned_(owned),
      reader_([fd](char* buffer, size_t size) { return ::read(fd, buffer, size); }, std::move(name)) {}

TargetList::~TargetList() {
  if (owned_) ::close(fd_);
}

// Starts at the descriptor's current offset. The list's own reader moves that offset by whole
// blocks, ahead of the lines it has handed out, so the count belongs before the first next().
std::optional<int64_t> TargetList::countTargets() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  off_t offset = ::lseek(fd_, 0, SEEK_CUR);
  if (offset < 0) return std::nullopt;
  const int fd = fd_;
  TargetListReader counter(
      [fd, &offset](char* buffer, size_t size) {
        // pread leaves the descriptor's offset alone, so the offset is advanced by hand.
        ssize_t n = ::pread(fd, buffer, size, offset);
        if (n > 0) offset += n;
        return n;
      },
      "");
  int64_t count = 0;
  for (;;) {
    auto line = counter.next();
    // A failed read gives no count at all rather than a partial one.
    if (!line) return std::nullopt;
    if (!*line) return count;
    ++count;
  }
}

Result<std::unique_ptr<TargetList>> openTargetList(const std::string& path) {
  if (path == "-") return std::make_unique<TargetList>(STDIN_FILENO, false, "standard input");
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error("open " + path + ": " + errnoText(errno));
  return std::make_unique<TargetList>(fd, true, path);
}

Result<TargetSpec> parseTargetLine(const TargetLine& line, const TargetDefaults& defaults) {
  const std::string prefix = "targets line " + std::to_string(line.number);
  // Has to come before parseFields, which takes the first word unchecked: the text of an overlong
  // line is empty and has none.
  if (line.tooLong)
    return Error(prefix + ": longer than " + std::to_string(kMaxTargetLineLength) + " bytes");
  auto spec = parseFields(line.text, defaults);
  if (!spec) return Error::wrap(prefix, spec.error());
  spec->line = line.number;
  return spec;
}

}  // namespace chainpeek::cli
