/*
 * Turns raw bytes into text for messages and terminals. quote and escapeControls walk their input
 * with decodeUtf8, which reports a length of 0 for an invalid sequence; both then handle that one
 * byte alone and try again at the next. They share isTerminalControl for deciding what must not
 * appear raw, but spell the escapes differently: quote by code point, escapeControls byte by byte.
 * The functions keep no state between calls.
 */
#include "base/text.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

namespace chainpeek {
namespace {

// C0, DEL and C1: the characters a terminal may take as a command.
bool isControl(uint32_t cp) { return cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp < 0xA0); }

// The longest format used here, \U with eight digits, gives 10 characters plus the terminator,
// which fits the 16 bytes.
void appendHex(std::string& out, const char* format, uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, format, v);
  out += buf;
}

}  // namespace

// Needs i < s.size(), since the first byte is read unchecked. When 0 comes back, cp may hold a
// partial value.
size_t decodeUtf8(std::string_view s, size_t i, uint32_t& cp) {
  const auto b = [&](size_t k) { return static_cast<uint8_t>(s[i + k]); };
  uint8_t c = b(0);
  size_t len;
  uint32_t min;
  if (c < 0x80) {
    cp = c;
    return 1;
  } else if ((c & 0xE0) == 0xC0) {
    len = 2, cp = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3, cp = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4, cp = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    if ((b(k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(k) & 0x3F);
  }
  // Comparing with min rejects overlong forms: C0 80 has the two-byte shape but decodes to 0,
  // below 0x80.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

bool isLayoutControl(uint32_t cp) {
  return cp == 0x061C || cp == 0x200E || cp == 0x200F || (cp >= 0x2028 && cp <= 0x202E) ||
         (cp >= 0x2066 && cp <= 0x2069);
}

bool isTerminalControl(uint32_t cp) { return isControl(cp) || isLayoutControl(cp); }

std::string quote(std::string_view text) {
  std::string out = "\"";
  for (size_t i = 0; i < text.size();) {
    uint32_t cp = 0;
    size_t len = decodeUtf8(text, i, cp);
    if (len == 0) {
      appendHex(out, "\\x%02x", static_cast<uint8_t>(text[i]));
      i += 1;
      continue;
    }
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (isControl(cp) && cp < 0x80) {
          appendHex(out, "\\x%02x", cp);
        } else if (isTerminalControl(cp) || cp == 0xAD || cp == 0xFEFF || cp == 0x202F || (cp >= 0xFFF9 && cp <= 0xFFFB) ||
                   (cp >= 0xE000 && cp <= 0xF8FF)) {
          // Controls, format characters and private use are not printable.
          appendHex(out, cp > 0xFFFF ? "\\U%08x" : "\\u%04x", cp);
        } else {
          out.append(text.substr(i, len));
        }
    }
    i += len;
  }
  out += '"';
  return out;
}

std::string quoteCut(std::string_view text, size_t maxBytes) {
  if (text.size() <= maxBytes) return quote(text);
  size_t cut = maxBytes;
  // text[cut] is the first byte dropped; a continuation byte there means the cut may split a
  // sequence. With "a€" (61 E2 82 AC) and maxBytes 3, cut goes from 3 to 1 and just "a" is quoted.
  // A valid sequence needs at most three steps back, so a long run of stray continuation bytes is
  // not dropped whole.
  for (int k = 0; k < 3 && cut > 0 && (static_cast<uint8_t>(text[cut]) & 0xC0) == 0x80; ++k) --cut;
  return quote(text.substr(0, cut)) + "\u2026";
}

std::string escapeControls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    uint32_t cp = 0;
    size_t len = decodeUtf8(text, i, cp);
    const uint8_t first = static_cast<uint8_t>(text[i]);
    // Other bytes that are not UTF-8 (Latin-1 text, say) are printable to
    // an 8-bit terminal and harmless to a UTF-8 one, so they stay.
    const bool escape = len == 0 ? (first >= 0x80 && first < 0xA0) : isTerminalControl(cp);
    if (len == 0) len = 1;
    if (escape) {
      // U+202E becomes \xe2\x80\xae here, one escape for each of its bytes.
      for (size_t k = 0; k < len; ++k) appendHex(out, "\\x%02x", static_cast<uint8_t>(text[i + k]));
    } else {
      out.append(text.substr(i, len));
    }
    i += len;
  }
  return out;
}

std::string asciiLower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string errnoText(int errnum) {
  char buf[256];
  // GNU strerror_r returns the text, which may or may not be in buf.
  const char* text = strerror_r(errnum, buf, sizeof buf);
  return asciiLower(text ? text : "unknown error");
}

std::string formatList(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ' ';
    out += items[i];
  }
  out += ']';
  return out;
}

}  // namespace chainpeek
