/*
 * Reads and writes BER elements of definite length, in memory or from a connection. parseBerHeader
 * is the common core and has three results: a header, an empty optional when more octets are
 * needed, or an error. readBerElement uses the empty result to keep reading and returns the raw
 * octets of one element; decodeBerElement turns such octets into a tree through decodeOne.
 * berElement and berIntegerContent go the other way and build encodings.
 */
#include "starttls/ber.h"

#include <algorithm>
#include <cstdio>

#include "base/text.h"

namespace chainpeek::starttls {
namespace {

// Five continuation octets would exceed 32 bits; four give 28, plenty for
// any tag a directory server uses.
constexpr size_t kMaxTagOctets = 4;
// Keeps the accumulated length within 32 bits; parseBerHeader checks the result against
// kMaxBerMessageSize separately.
constexpr size_t kMaxLengthOctets = 4;
constexpr size_t kReadChunk = 16 * 1024;

Error berError(const char* what) { return Error(std::string("ber: ") + what); }

// Takes one element off the front of r and leaves r just behind it, which is what lets the loop
// below read siblings one after another.
Result<BerElement> decodeOne(Reader& r, int depth) {
  auto header = parseBerHeader(r.rest());
  if (!header.ok()) return header.error();
  // The data is complete here, so a header that wants more octets is an error and not a reason to
  // wait.
  if (!header->has_value()) return berError("truncated element header");
  const BerHeader h = **header;
  if (!r.skip(h.headerSize)) return berError("truncated element header");
  BerElement e;
  e.cls = h.cls;
  e.constructed = h.constructed;
  e.tag = h.tag;
  if (!r.take(h.contentLength, e.content)) return berError("length beyond the data");
  // Primitive elements return before the depth test, so one may sit at kMaxBerDepth where a
  // constructed element, even an empty one, is refused.
  if (!e.constructed) return e;
  if (depth >= kMaxBerDepth) return berError("elements nested too deeply");
  // The inner reader covers this element's content alone, so a child whose length runs past its
  // parent fails even if octets follow in the outer data.
  Reader inner(e.content);
  while (!inner.empty()) {
    auto child = decodeOne(inner, depth + 1);
    if (!child.ok()) return child.error();
    e.children.push_back(std::move(child).value());
  }
  return e;
}

const char* className(BerClass c) {
  switch (c) {
    case BerClass::Universal: return "UNIVERSAL";
    case BerClass::Application: return "APPLICATION";
    case BerClass::Context: return "CONTEXT";
    case BerClass::Private: return "PRIVATE";
  }
  return "?";
}

bool isTextType(const BerElement& e) {
  // Tag numbers have these meanings in the universal class only; a context tag with the same
  // number can hold anything.
  return e.cls == BerClass::Universal &&
         (e.tag == bertag::OctetString || e.tag == bertag::Utf8String ||
          e.tag == bertag::PrintableString);
}

void dumpInto(const BerElement& e, int depth, std::string& out) {
  char line[96];
  // The empty string padded to depth * 2 makes the indent, two spaces a level.
  std::snprintf(line, sizeof line, "%*s[%s %u] %s, %zu bytes", depth * 2, "", className(e.cls),
                e.tag, e.constructed ? "constructed" : "primitive", e.content.size());
  out += line;
  if (e.constructed) {
    out += '\n';
    for (const auto& child : e.children) dumpInto(child, depth + 1, out);
    return;
  }
  if (!e.content.empty()) {
    // Long values are cut: the dump is for a person reading a log.
    constexpr size_t kShown = 64;
    out += ':';
    // The same limit n cuts both the hex and the quoted text.
    const size_t n = std::min(e.content.size(), kShown);
    for (size_t i = 0; i < n; ++i) {
      std::snprintf(line, sizeof line, " %02x", e.content[i]);
      out += line;
    }
    if (e.content.size() > kShown) out += " ...";
    if (isTextType(e)) {
      out += ' ';  // not `" " + quote(...)`, which g++ 12 falsely flags (-Wrestrict)
      out += quote(asText(e.content.first(n)));
    }
  }
  out += '\n';
}

}  // namespace

Result<std::optional<BerHeader>> parseBerHeader(ByteView data) {
  Reader r(data);
  uint8_t id = 0;
  if (!r.u8(id)) return std::optional<BerHeader>();
  BerHeader h;
  // The top two bits are the class, the next one marks constructed, the low five are the tag: 0x30
  // gives Universal, constructed, 16.
  h.cls = static_cast<BerClass>(id >> 6);
  h.constructed = (id & 0x20) != 0;
  h.tag = id & 0x1f;
  // All five bits set means the tag number follows in groups of seven bits, the high bit marking
  // that more come: 1f 81 00 gives (1 << 7) | 0 = 128.
  if (h.tag == 0x1f) {
    h.tag = 0;
    for (size_t i = 0;; ++i) {
      // Tested before the read, so a fifth octet is refused without waiting for it to arrive.
      if (i == kMaxTagOctets) return berError("tag number too large");
      uint8_t b = 0;
      if (!r.u8(b)) return std::optional<BerHeader>();
      h.tag = (h.tag << 7) | (b & 0x7f);
      if ((b & 0x80) == 0) break;
    }
  }
  uint8_t first = 0;
  if (!r.u8(first)) return std::optional<BerHeader>();
  size_t length = 0;
  if (first < 0x80) {
    length = first;
  } else if (first == 0x80) {
    return berError("indefinite length");
  } else if (first == 0xff) {
    return berError("reserved length form");
  } else {
    // The low seven bits count the length octets, most significant first: 82 01 2c means two
    // octets and a length of 300. Longer forms than needed, such as 81 05, are accepted.
    const size_t octets = first & 0x7f;
    if (octets > kMaxLengthOctets) return berError("length too large");
    for (size_t i = 0; i < octets; ++i) {
      uint8_t b = 0;
      if (!r.u8(b)) return std::optional<BerHeader>();
      length = (length << 8) | b;
    }
  }
  h.headerSize = data.size() - r.remaining();
  // The limit holds for header and content together.
  if (length > kMaxBerMessageSize - h.headerSize) return berError("length too large");
  h.contentLength = length;
  return std::optional<BerHeader>(h);
}

Result<BerElement> decodeBerElement(ByteView data) {
  Reader r(data);
  auto e = decodeOne(r, 0);
  if (!e.ok()) return e;
  if (!r.empty()) return berError("bytes after the element");
  return e;
}

Result<int64_t> berIntegerValue(const BerElement& e) {
  if (e.constructed) return berError("constructed integer");
  if (e.content.empty()) return berError("empty integer");
  // Counts octets, not the value: nine octets are refused even if the first is mere padding.
  if (e.content.size() > 8) return berError("integer too large");
  // Sign-extend from the first octet, then shift the rest in.
  uint64_t v = (e.content[0] & 0x80) ? ~uint64_t{0} : 0;
  // For ff 7f the fill is all ones and the result ends in ff7f, which is -129. With eight octets
  // the fill is shifted out entirely.
  for (uint8_t b : e.content) v = (v << 8) | b;
  return static_cast<int64_t>(v);
}

std::string dumpBerElement(const BerElement& e) {
  std::string out;
  dumpInto(e, 0, out);
  return out;
}

Result<Bytes> readBerElement(net::Conn& conn) {
  Bytes buf;
  size_t total = 0;
  // The header arrives one octet at a time so that no byte past it is read
  // before its length is known.
  for (;;) {
    // Parses the whole buffer again after each octet, which stays cheap because an accepted header
    // has at most 10. The first pass sees an empty buffer and simply asks for more.
    auto header = parseBerHeader(buf);
    if (!header.ok()) return header.error();
    if (header->has_value()) {
      total = (*header)->headerSize + (*header)->contentLength;
      break;
    }
    uint8_t b = 0;
    auto n = conn.read(std::span<uint8_t>(&b, 1));
    if (!n.ok()) return n.error();
    // Only an end before the first octet gets ErrorKind::Eof, so a caller can tell a peer that
    // closed between elements from one that stopped inside one.
    if (*n == 0) return buf.empty() ? Error("EOF", ErrorKind::Eof) : Error("unexpected EOF");
    buf.push_back(b);
  }
  // Grow with the data that actually arrives, not with the claimed length.
  while (buf.size() < total) {
    const size_t have = buf.size();
    // Never asks for more than this element still lacks, so whatever follows stays in the
    // connection for the next reader.
    const size_t want = std::min(kReadChunk, total - have);
    buf.resize(have + want);
    auto n = conn.read(std::span<uint8_t>(buf.data() + have, want));
    if (!n.ok()) return n.error();
    if (*n == 0) return Error("unexpected EOF");
    // A read may return less than asked; cutting back to what arrived keeps the loop condition and
    // the next offset right.
    buf.resize(have + *n);
  }
  return buf;
}

// The identifier is a single octet, so only tags below 31 can be written.
Bytes berElement(uint8_t identifier, ByteView content) {
  Bytes out{identifier};
  const size_t len = content.size();
  if (len < 0x80) {
    out.push_back(static_cast<uint8_t>(len));
  } else {
    // Uses the fewest octets that hold the length: 300 needs two and is written 82 01 2c.
    size_t octets = 0;
    for (size_t v = len; v != 0; v >>= 8) ++octets;
    out.push_back(static_cast<uint8_t>(0x80 | octets));
    for (size_t i = octets; i-- > 0;) out.push_back(static_cast<uint8_t>(len >> (8 * i)));
  }
  out.insert(out.end(), content.begin(), content.end());
  return out;
}

Bytes berIntegerContent(int64_t value) {
  Bytes out;
  const auto u = static_cast<uint64_t>(value);
  for (int i = 7; i >= 0; --i) out.push_back(static_cast<uint8_t>(u >> (8 * i)));
  // Drop a leading octet while the next one still carries the same sign.
  size_t skip = 0;
  // 128 ends in 00 80 and keeps the 00, without which it would read as negative; -128 ends in ff
  // 80 and shrinks to 80. The size test leaves one octet, so 0 is encoded as 00.
  while (skip + 1 < out.size() &&
         ((out[skip] == 0x00 && !(out[skip + 1] & 0x80)) ||
          (out[skip] == 0xff && (out[skip + 1] & 0x80))))
    ++skip;
  out.erase(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(skip));
  return out;
}

}  // namespace chainpeek::starttls
