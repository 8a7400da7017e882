#include "x509/ber.h"

#include <optional>

namespace chainpeek::x509::ber {

namespace {

// Low tag numbers only: the wrappers of certificate bundles use no other.
bool readTag(chainpeek::Reader& in, der::Tag& tag) {
  uint8_t b = 0;
  if (!in.u8(b) || (b & 0x1f) == 0x1f) return false;
  tag = der::Tag{static_cast<der::TagClass>(b >> 6), (b & 0x20) != 0, static_cast<uint32_t>(b & 0x1f)};
  return true;
}

// A definite length of up to four octets, minimal or not, or nullopt for
// the indefinite form.
bool readLength(chainpeek::Reader& in, std::optional<size_t>& length) {
  uint8_t b = 0;
  if (!in.u8(b)) return false;
  if (b == 0x80) {
    length.reset();
    return true;
  }
  if (b < 0x80) {
    length = b;
    return true;
  }
  const size_t octets = b & 0x7f;
  if (octets > 4) return false;  // 0xFF, reserved, among them
  uint32_t value = 0;
  for (size_t i = 0; i < octets; ++i) {
    if (!in.u8(b)) return false;
    value = (value << 8) | b;
  }
  length = value;
  return true;
}

bool atEndOfContents(const chainpeek::Reader& in) {
  ByteView rest = in.rest();
  return rest.size() >= 2 && rest[0] == 0 && rest[1] == 0;
}

bool readElement(chainpeek::Reader& in, int depth, Element& out) {
  if (depth > kMaxDepth) return false;
  chainpeek::Reader r = in;
  const ByteView start = r.rest();
  der::Tag tag;
  std::optional<size_t> length;
  if (!readTag(r, tag) || !readLength(r, length)) return false;
  if (tag == der::universal(0)) return false;  // end-of-contents where none belongs
  ByteView content;
  if (length) {
    if (!r.take(*length, content)) return false;
  } else {
    if (!tag.constructed) return false;
    const ByteView children = r.rest();
    // Each child takes at least two octets, so this ends with the input.
    while (!atEndOfContents(r)) {
      Element child;
      if (!readElement(r, depth + 1, child)) return false;
    }
    content = children.first(children.size() - r.remaining());
    r.skip(2);
  }
  out = Element{tag, content, start.first(start.size() - r.remaining())};
  in = r;
  return true;
}

}  // namespace

bool Reader::readAny(Element& out) { return readElement(in_, depth_, out); }

bool Reader::read(der::Tag expected, Element& out) {
  chainpeek::Reader saved = in_;
  Element e;
  if (!readAny(e)) return false;
  if (e.tag != expected) {
    in_ = saved;
    return false;
  }
  out = e;
  return true;
}

bool Reader::readOptional(der::Tag expected, Element& out, bool& present) {
  chainpeek::Reader peek = in_;
  der::Tag tag;
  present = readTag(peek, tag) && tag == expected;
  return !present || read(expected, out);
}

}  // namespace chainpeek::x509::ber
