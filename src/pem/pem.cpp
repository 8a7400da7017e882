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

// Splits off the first line. The line loses its line feed and any trailing
// carriage return, spaces and tabs, so CRLF files and trailing blanks after
// markers read like plain LF text.
std::string_view takeLine(std::string_view& text) {
  size_t lf = text.find('\n');
  std::string_view line;
  if (lf == std::string_view::npos) {
    line = text;
    text = {};
  } else {
    line = text.substr(0, lf);
    text.remove_prefix(lf + 1);
  }
  return trimRight(line, " \t\r");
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

  // One pass over the block's own text, no intermediate copy: a trust store
  // decodes a few hundred kilobytes of this on every run.
  Bytes out(text.size() / 4 * 3 + 3);
  size_t used = 0;
  uint32_t group = 0;
  int inGroup = 0;
  size_t i = 0;
  for (; i < text.size(); ++i) {
    const int8_t v = classes[static_cast<uint8_t>(text[i])];
    if (v >= 0) {
      group = (group << 6) | static_cast<uint32_t>(v);
      if (++inGroup == 4) {
        out[used++] = static_cast<uint8_t>(group >> 16);
        out[used++] = static_cast<uint8_t>(group >> 8);
        out[used++] = static_cast<uint8_t>(group);
        group = 0;
        inGroup = 0;
      }
    } else if (v == kPadding) {
      break;
    } else if (v != kSkipped) {
      return std::nullopt;
    }
  }
  if (i < text.size()) {
    // Padding completes the last group: "xx==" or "xxx=", and nothing after.
    if (inGroup < 2) return std::nullopt;
    size_t wanted = static_cast<size_t>(4 - inGroup);
    for (; i < text.size(); ++i) {
      const int8_t v = classes[static_cast<uint8_t>(text[i])];
      if (v == kSkipped) continue;
      if (v != kPadding || wanted == 0) return std::nullopt;
      --wanted;
    }
    if (wanted != 0) return std::nullopt;
    group <<= 6 * (4 - inGroup);
    out[used++] = static_cast<uint8_t>(group >> 16);
    if (inGroup == 3) out[used++] = static_cast<uint8_t>(group >> 8);
  } else if (inGroup != 0) {
    return std::nullopt;
  }
  out.resize(used);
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

}  // namespace

std::optional<Block> decode(ByteView& rest) {
  std::string_view text = asText(rest);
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
    size_t contentsEnd;
    size_t trailerStart;
    if (block.headers.empty() && text.starts_with(kEnd)) {
      contentsEnd = 0;
      trailerStart = kEnd.size();
    } else {
      size_t lf = text.find("\n-----END ");
      if (lf == std::string_view::npos) continue;
      contentsEnd = lf;
      trailerStart = lf + 1 + kEnd.size();
    }

    // The end marker must repeat the label and be followed only by blanks.
    std::string_view trailer = text.substr(trailerStart);
    if (!trailer.starts_with(block.type)) continue;
    trailer.remove_prefix(block.type.size());
    if (!trailer.starts_with(kDashes)) continue;
    trailer.remove_prefix(kDashes.size());
    std::string_view afterBlock = trailer;
    if (!takeLine(afterBlock).empty()) continue;

    std::optional<Bytes> bytes = decodeBase64(text.substr(0, contentsEnd));
    if (!bytes) continue;
    block.bytes = std::move(*bytes);

    rest = rest.subspan(rest.size() - afterBlock.size());
    return block;
  }
}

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
