#include "pem/pem.h"

#include <array>
#include <cstdint>

namespace chainpeek::pem {
namespace {

constexpr std::string_view kBegin = "-----BEGIN ";
constexpr std::string_view kEnd = "-----END ";
constexpr std::string_view kDashes = "-----";
constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string_view trimRight(std::string_view s, std::string_view set) {
  size_t end = s.find_last_not_of(set);
  return end == std::string_view::npos ? std::string_view() : s.substr(0, end + 1);
}

std::string_view trimBoth(std::string_view s) {
  constexpr std::string_view ws = " \t\r\n\v\f";
  size_t start = s.find_first_not_of(ws);
  if (start == std::string_view::npos) return {};
  return trimRight(s.substr(start), ws);
}

// A line as the markers are read: up to the line feed, without the one
// carriage return right before it, and without trailing spaces and tabs, so
// CRLF files and trailing blanks read like plain LF text. Any other carriage
// return stays part of the line.
std::string_view markerLine(std::string_view line, bool endsInLineFeed) {
  if (endsInLineFeed && line.ends_with('\r')) line.remove_suffix(1);
  return trimRight(line, " \t");
}

// Splits off the first line, read as a marker line.
std::string_view takeLine(std::string_view& text) {
  size_t lf = text.find('\n');
  if (lf == std::string_view::npos) {
    std::string_view line = text;
    text = {};
    return markerLine(line, false);
  }
  std::string_view line = text.substr(0, lf);
  text.remove_prefix(lf + 1);
  return markerLine(line, true);
}

// Base64 character classes: a 6-bit value, or one of these.
constexpr int8_t kInvalid = -1;
constexpr int8_t kSkipped = -2;  // line breaks, spaces and tabs
constexpr int8_t kPadding = -3;

const std::array<int8_t, 256>& base64Classes() {
  static const std::array<int8_t, 256> classes = [] {
    std::array<int8_t, 256> v{};
    v.fill(kInvalid);
    for (size_t i = 0; i < kAlphabet.size(); ++i) v[static_cast<uint8_t>(kAlphabet[i])] = static_cast<int8_t>(i);
    for (char c : {'\n', '\r', ' ', '\t'}) v[static_cast<uint8_t>(c)] = kSkipped;
    v['='] = kPadding;
    return v;
  }();
  return classes;
}

// Standard base64 with mandatory padding. Line breaks, spaces and tabs are
// ignored; any other character outside the alphabet, or padding anywhere but
// at the end, is an error.
std::optional<Bytes> decodeBase64(std::string_view text) {
  const std::array<int8_t, 256>& classes = base64Classes();

  // Check first, stopping at the first bad character, and only then size the
  // result: a begin marker whose contents run on through a hostile file must
  // cost no more than the text up to that character.
  size_t digits = 0;
  size_t padding = 0;
  for (char c : text) {
    const int8_t v = classes[static_cast<uint8_t>(c)];
    if (v >= 0) {
      if (padding != 0) return std::nullopt;
      ++digits;
    } else if (v == kPadding) {
      ++padding;
    } else if (v != kSkipped) {
      return std::nullopt;
    }
  }
  // Padding completes the last group: "xx==" or "xxx=".
  const size_t inLastGroup = digits % 4;
  if (padding == 0 ? inLastGroup != 0 : inLastGroup < 2 || padding != 4 - inLastGroup) return std::nullopt;

  // Then straight from the block's own text, no intermediate copy: a trust
  // store decodes a few hundred kilobytes of this on every run.
  Bytes out(digits / 4 * 3 + (inLastGroup == 0 ? 0 : inLastGroup - 1));
  size_t used = 0;
  uint32_t group = 0;
  int inGroup = 0;
  for (char c : text) {
    const int8_t v = classes[static_cast<uint8_t>(c)];
    if (v < 0) continue;
    group = (group << 6) | static_cast<uint32_t>(v);
    if (++inGroup == 4) {
      out[used++] = static_cast<uint8_t>(group >> 16);
      out[used++] = static_cast<uint8_t>(group >> 8);
      out[used++] = static_cast<uint8_t>(group);
      group = 0;
      inGroup = 0;
    }
  }
  if (inGroup != 0) {
    group <<= 6 * (4 - inGroup);
    out[used++] = static_cast<uint8_t>(group >> 16);
    if (inGroup == 3) out[used++] = static_cast<uint8_t>(group >> 8);
  }
  return out;
}

std::string encodeBase64(ByteView data) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    uint32_t g = (uint32_t{data[i]} << 16) | (uint32_t{data[i + 1]} << 8) | data[i + 2];
    for (int shift = 18; shift >= 0; shift -= 6) out.push_back(kAlphabet[(g >> shift) & 0x3F]);
  }
  size_t left = data.size() - i;
  if (left > 0) {
    uint32_t g = uint32_t{data[i]} << 16;
    if (left == 2) g |= uint32_t{data[i + 1]} << 8;
    out.push_back(kAlphabet[(g >> 18) & 0x3F]);
    out.push_back(kAlphabet[(g >> 12) & 0x3F]);
    out.push_back(left == 2 ? kAlphabet[(g >> 6) & 0x3F] : '=');
    out.push_back('=');
  }
  return out;
}

// Where the next begin marker starts: at the very start of the text or right
// after a line feed. An indented marker is not one.
size_t findBegin(std::string_view text) {
  if (text.starts_with(kBegin)) return 0;
  size_t at = text.find("\n-----BEGIN ");
  return at == std::string_view::npos ? at : at + 1;
}

// The end markers of one search, for a run of begin markers that may share
// one end marker or have none. Each failed begin marker moves the search
// forward, so the end marker found for one serves every later one up to it,
// and "none" serves all later ones: the text is searched once, however many
// begin markers it holds. Offsets are into the text the search started on.
class EndMarkers {
 public:
  explicit EndMarkers(std::string_view text) : text_(text) {}

  // Offset of the first line feed at or after `from` that is followed by
  // "-----END ", or npos.
  size_t after(size_t from) {
    if (from < searchedFrom_ || (found_ != std::string_view::npos && found_ < from)) {
      found_ = text_.find("\n-----END ", from);
      searchedFrom_ = from;
    }
    return found_;
  }

  // The line starting at `start`, read as a marker line; `next` is set to
  // where the line after it starts. The last line read is kept, since every
  // begin marker that meets the same end marker asks for it again.
  std::string_view lineAt(size_t start, size_t& next) {
    if (start != lineStart_) {
      std::string_view rest = text_.substr(start);
      line_ = takeLine(rest);
      lineStart_ = start;
      lineNext_ = text_.size() - rest.size();
    }
    next = lineNext_;
    return line_;
  }

 private:
  std::string_view text_;
  size_t searchedFrom_ = std::string_view::npos;
  size_t found_ = std::string_view::npos;
  size_t lineStart_ = std::string_view::npos;
  size_t lineNext_ = 0;
  std::string_view line_;
};

// "-----END " + type + "-----", compared without building it.
bool isEndMarkerFor(std::string_view line, std::string_view type) {
  return line.size() == kEnd.size() + type.size() + kDashes.size() && line.starts_with(kEnd) &&
         line.substr(kEnd.size(), type.size()) == type && line.ends_with(kDashes);
}

}  // namespace

std::optional<Block> decode(ByteView& rest) {
  const std::string_view all = asText(rest);
  EndMarkers ends(all);
  std::string_view text = all;
  while (true) {
    size_t begin = findBegin(text);
    if (begin == std::string_view::npos) return std::nullopt;
    text.remove_prefix(begin + kBegin.size());

    std::string_view typeLine = takeLine(text);
    if (!typeLine.ends_with(kDashes)) continue;  // search on after this line
    Block block;
    block.type = std::string(typeLine.substr(0, typeLine.size() - kDashes.size()));

    // Header lines run while the next line holds a colon.
    bool textEnded = false;
    while (true) {
      if (text.empty()) {
        textEnded = true;
        break;
      }
      std::string_view after = text;
      std::string_view line = takeLine(after);
      size_t colon = line.find(':');
      if (colon == std::string_view::npos) break;
      block.headers.emplace_back(std::string(trimBoth(line.substr(0, colon))),
                                 std::string(trimBoth(line.substr(colon + 1))));
      text = after;
    }
    if (textEnded) return std::nullopt;

    // From here on a failure ignores this begin marker and searches on from
    // just after the type line and the header lines, which is `text` now.
    const size_t contentsStart = all.size() - text.size();
    size_t contentsEnd = contentsStart;
    size_t endLine = contentsStart;
    if (!block.headers.empty() || !text.starts_with(kEnd)) {
      const size_t lf = ends.after(contentsStart);
      if (lf == std::string_view::npos) continue;
      contentsEnd = lf;
      endLine = lf + 1;
    }

    // The end marker repeats the label, followed only by blanks.
    size_t afterBlock;
    if (!isEndMarkerFor(ends.lineAt(endLine, afterBlock), block.type)) continue;

    std::optional<Bytes> bytes = decodeBase64(all.substr(contentsStart, contentsEnd - contentsStart));
    if (!bytes) continue;
    block.bytes = std::move(*bytes);

    rest = rest.subspan(afterBlock);
    return block;
  }
}

bool anyBeginLabel(ByteView bytes, const std::function<bool(std::string_view label)>& test) {
  std::string_view text = asText(bytes);
  while (true) {
    size_t begin = findBegin(text);
    if (begin == std::string_view::npos) return false;
    text.remove_prefix(begin + kBegin.size());
    std::string_view typeLine = takeLine(text);
    if (typeLine.ends_with(kDashes) && test(typeLine.substr(0, typeLine.size() - kDashes.size()))) return true;
  }
}

std::string base64(ByteView data) { return encodeBase64(data); }

std::string encode(std::string_view type, ByteView der) {
  std::string b64 = encodeBase64(der);
  std::string out;
  out.reserve(b64.size() + b64.size() / 64 + 2 * type.size() + 32);
  out.append(kBegin).append(type).append(kDashes).push_back('\n');
  for (size_t i = 0; i < b64.size(); i += 64) {
    out.append(b64, i, 64);
    out.push_back('\n');
  }
  out.append(kEnd).append(type).append(kDashes).push_back('\n');
  return out;
}

}  // namespace chainpeek::pem
