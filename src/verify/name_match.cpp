/*
 * Decides whether a certificate answers for the host a caller names, and converts IP addresses
 * between text and bytes for that test and for name constraints. verifyHostname first tries to
 * read the name as an address: an address is compared only with the certificate's IP entries,
 * other names only with its DNS entries. When nothing matches, the order of the closing checks
 * picks the error. The functions keep no state between calls, so they may be called in any order.
 */
#include "verify/name_match.h"

#include <cstdio>
#include <vector>

#include "base/text.h"
#include "verify/errors.h"

namespace chainpeek::verify {
namespace {

bool equalFoldAscii(std::string_view a, std::string_view b) { return asciiLower(a) == asciiLower(b); }

// Empty labels are kept: "a..b" gives "a", "", "b", and an empty text gives one empty label, so
// callers reject empties themselves. The views point into s, whose storage must outlive them.
std::vector<std::string_view> splitLabels(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    size_t dot = s.find('.', start);
    if (dot == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, dot - start));
    start = dot + 1;
  }
}

// Strict dotted decimal: four fields of one to three digits, each at most 255, with no leading
// zero ("0" passes, "01" fails). The three-digit cap also keeps value from overflowing; a fourth
// digit stops the loop and then fails as a missing dot or as trailing text.
std::optional<Bytes> parseIpv4(std::string_view text) {
  Bytes out;
  size_t i = 0;
  for (int field = 0; field < 4; ++field) {
    if (field > 0) {
      if (i >= text.size() || text[i] != '.') return std::nullopt;
      ++i;
    }
    size_t start = i;
    unsigned value = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9' && i - start < 3) {
      value = value * 10 + static_cast<unsigned>(text[i] - '0');
      ++i;
    }
    size_t digits = i - start;
    if (digits == 0 || value > 255 || (digits > 1 && text[start] == '0')) return std::nullopt;
    out.push_back(static_cast<uint8_t>(value));
  }
  if (i != text.size()) return std::nullopt;
  return out;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<Bytes> parseIpv6(std::string_view text) {
  Bytes out(16, 0);
  int ellipsis = -1;  // byte index where "::" stood
  size_t at = 0;      // bytes written
  size_t i = 0;
  if (text.size() >= 2 && text[0] == ':' && text[1] == ':') {
    ellipsis = 0;
    i = 2;
    if (i == text.size()) return out;
  }
  while (i < text.size()) {
    if (at >= 16) return std::nullopt;
    // A 16-bit group of 1 to 4 hex digits, or a trailing dotted IPv4.
    size_t start = i;
    unsigned value = 0;
    while (i < text.size() && hexValue(text[i]) >= 0 && i - start < 4) {
      value = value * 16 + static_cast<unsigned>(hexValue(text[i]));
      ++i;
    }
    if (i == start) return std::nullopt;
    if (i < text.size() && text[i] == '.') {
      // The dotted part fills four bytes, so at most six groups (12 bytes) may precede it; more
      // would write past the end of out. Its first field was just read as hex, so parsing restarts
      // at start.
      if (at > 12) return std::nullopt;
      auto v4 = parseIpv4(text.substr(start));
      if (!v4) return std::nullopt;
      std::copy(v4->begin(), v4->end(), out.begin() + static_cast<long>(at));
      at += 4;
      i = text.size();
      break;
    }
    out[at] = static_cast<uint8_t>(value >> 8);
    out[at + 1] = static_cast<uint8_t>(value);
    at += 2;
    if (i == text.size()) break;
    if (text[i] != ':') return std::nullopt;
    ++i;
    if (i < text.size() && text[i] == ':') {
      if (ellipsis >= 0) return std::nullopt;
      ellipsis = static_cast<int>(at);
      ++i;
      if (i == text.size()) break;
    } else if (i == text.size()) {
      return std::nullopt;  // a single trailing colon
    }
  }
  if (ellipsis >= 0) {
    if (at == 16) return std::nullopt;  // "::" must stand for at least one group
    size_t tail = at - static_cast<size_t>(ellipsis);
    // Moves the groups written after "::" to the end and zeroes the gap. For "1::2", at is 4 and
    // ellipsis is 2, so tail is 2: bytes 2-3 move to 14-15, and bytes 2-13 become zero. The copy
    // runs backward because the two ranges may overlap.
    std::copy_backward(out.begin() + ellipsis, out.begin() + static_cast<long>(at), out.end());
    std::fill(out.begin() + ellipsis, out.end() - static_cast<long>(tail), 0);
  } else if (at != 16) {
    return std::nullopt;
  }
  return out;
}

bool isV4Mapped(ByteView a) {
  static const uint8_t prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return a.size() == 16 && std::equal(prefix, prefix + 12, a.begin());
}

// Both in 16-byte form, so an IPv4 address equals its IPv4-mapped form.
Bytes toSixteen(ByteView a) {
  // An entry that is neither 4 nor 16 bytes long ends up with a length other than 16, so it can't
  // equal a parsed address.
  if (a.size() == 16) return Bytes(a.begin(), a.end());
  Bytes out = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  out.insert(out.end(), a.begin(), a.end());
  return out;
}

}  // namespace

std::optional<Bytes> parseIpAddress(std::string_view text) {
  // The colon is looked for first because IPv6 text may end in a dotted IPv4 part.
  if (text.find(':') != std::string_view::npos) return parseIpv6(text);
  return parseIpv4(text);
}

std::string formatIpAddress(ByteView a) {
  char buf[64];
  if (a.size() == 4) {
    std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", a[0], a[1], a[2], a[3]);
    return buf;
  }
  if (a.size() != 16) {
    std::string hex = "?";
    for (uint8_t b : a) {
      std::snprintf(buf, sizeof buf, "%02x", b);
      hex += buf;
    }
    return hex;
  }
  if (isV4Mapped(a)) {
    std::snprintf(buf, sizeof buf, "::ffff:%u.%u.%u.%u", a[12], a[13], a[14], a[15]);
    return buf;
  }
  unsigned groups[8];
  for (int g = 0; g < 8; ++g) groups[g] = (static_cast<unsigned>(a[2 * g]) << 8) | a[2 * g + 1];
  // The longest run of two or more zero groups (the first on a tie) becomes "::".
  int bestStart = -1, bestLen = 0;
  for (int g = 0; g < 8;) {
    if (groups[g] != 0) {
      ++g;
      continue;
    }
    int start = g;
    while (g < 8 && groups[g] == 0) ++g;
    // The strict comparison keeps the first of equal runs: 1:0:0:2:0:0:0:3 gives start 4, length
    // 3, printed as "1:0:0:2::3". A lone zero group is written as 0.
    if (g - start > bestLen && g - start >= 2) bestStart = start, bestLen = g - start;
  }
  std::string out;
  for (int g = 0; g < 8; ++g) {
    if (g == bestStart) {
      out += "::";
      g += bestLen - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    std::snprintf(buf, sizeof buf, "%x", groups[g]);
    out += buf;
  }
  return out;
}

bool isLabelByte(char c, bool first) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         (c == '-' && !first);
}

// A bad character or an empty label, including the one after a trailing dot, is reported at once;
// length and non-ASCII findings wait until every label has been read, so they never hide it.
Status serverNameSyntax(std::string_view name) {
  constexpr size_t kMaxLabel = 63, kMaxName = 253;
  const auto labels = splitLabels(name);
  bool longLabel = false, nonAscii = false;
  for (std::string_view label : labels) {
    if (label.empty()) return Error("not a host name");
    longLabel = longLabel || label.size() > kMaxLabel;
    for (size_t j = 0; j < label.size(); ++j) {
      // Other bytes are judged as a whole below, with the advice that fits.
      if (static_cast<uint8_t>(label[j]) >= 0x80) {
        nonAscii = true;
      } else if (!isLabelByte(label[j], j == 0)) {
        return Error("not a host name");
      }
    }
  }
  if (longLabel) return Error("a label is longer than 63 bytes");
  if (name.size() > kMaxName) return Error("longer than 253 bytes");
  if (nonAscii) return Error("not ASCII; give its A-label (xn--\u2026) form");
  return Status::success();
}

bool validHostname(std::string_view text, bool isPattern) {
  // Only a host may be absolute; a pattern ending in a dot keeps its empty last label and is
  // refused below.
  if (!isPattern && !text.empty() && text.back() == '.') text.remove_suffix(1);
  if (text.empty() || text == "*") return false;
  auto labels = splitLabels(text);
  for (size_t i = 0; i < labels.size(); ++i) {
    std::string_view label = labels[i];
    if (label.empty()) return false;
    if (isPattern && i == 0 && label == "*") continue;
    for (size_t j = 0; j < label.size(); ++j)
      if (!isLabelByte(label[j], j == 0)) return false;
  }
  return true;
}

bool matchHostnames(std::string_view patternText, std::string_view hostText) {
  std::string pattern = asciiLower(patternText);
  std::string host = asciiLower(hostText);
  if (!host.empty() && host.back() == '.') host.pop_back();
  if (pattern.empty() || host.empty()) return false;
  auto patternLabels = splitLabels(pattern);
  auto hostLabels = splitLabels(host);
  // Equal label counts make a wildcard stand for exactly one label: "*.example.com" matches
  // "a.example.com" but neither "example.com" nor "a.b.example.com".
  if (patternLabels.size() != hostLabels.size()) return false;
  for (size_t i = 0; i < patternLabels.size(); ++i) {
    if (i == 0 && patternLabels[i] == "*") continue;
    if (patternLabels[i] != hostLabels[i]) return false;
  }
  return true;
}

Status verifyHostname(const x509::Certificate& leaf, const std::string& name) {
  std::string_view host = name;
  if (host.size() >= 3 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);

  // What the error reports: the address text for an address, the name
  // unchanged otherwise.
  std::string reported;
  bool isAddress = false;
  if (auto ip = parseIpAddress(host)) {
    isAddress = true;
    reported = std::string(host);
    Bytes wanted = toSixteen(*ip);
    for (const Bytes& candidate : leaf.ipAddresses) {
      if (toSixteen(candidate) == wanted) return Status::success();
    }
  } else {
    reported = name;
    bool validHost = validHostname(name, false);
    for (const std::string& entry : leaf.dnsNames) {
      // Wildcards count only when both sides are well formed. Otherwise the texts must be equal
      // apart from ASCII case, so a "*" in the entry is then an ordinary character.
      bool matched = validHost && validHostname(entry, true)
                         ? matchHostnames(entry, name)
                         : equalFoldAscii(entry, name) && !entry.empty() && entry != "." &&
                               !name.empty() && name != ".";
      if (matched) return Status::success();
    }
  }

  // A matching Common Name is never accepted; it only selects a more specific error, and only when
  // the certificate has no SAN extension.
  if (!leaf.hasSubjectAltName && matchHostnames(leaf.subject.commonName, reported))
    return errors::legacyCommonName();
  if (isAddress && leaf.ipAddresses.empty()) return errors::noIpSans(reported);
  std::vector<std::string> names;
  if (isAddress) {
    for (const Bytes& a : leaf.ipAddresses) names.push_back(formatIpAddress(a));
  } else {
    names = leaf.dnsNames;
  }
  // Reached with no names only for a host name, since an address without IP entries has already
  // returned.
  if (names.empty()) return errors::notValidForAnyNames(reported);
  return errors::validForOtherNames(names, reported);
}

}  // namespace chainpeek::verify
