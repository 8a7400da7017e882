// The small part of BER (X.690) that an LDAP StartTLS exchange needs: build
// a few definite-length elements, and take apart whatever a server sends
// without trusting a single length in it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "net/conn.h"

namespace chainpeek::starttls {

enum class BerClass : uint8_t { Universal = 0, Application = 1, Context = 2, Private = 3 };

namespace bertag {
constexpr uint32_t Integer = 2;
constexpr uint32_t OctetString = 4;
constexpr uint32_t Enumerated = 10;
constexpr uint32_t Utf8String = 12;
constexpr uint32_t Sequence = 16;
constexpr uint32_t PrintableString = 19;
}  // namespace bertag

// An LDAP server answers StartTLS with a few dozen bytes; a megabyte leaves
// room for long diagnostics while keeping a hostile length from costing memory.
constexpr size_t kMaxBerMessageSize = 1 << 20;
// Nesting beyond this is no LDAP message; the limit keeps decoding off the
// bottom of the stack.
constexpr int kMaxBerDepth = 32;

struct BerHeader {
  BerClass cls = BerClass::Universal;
  bool constructed = false;
  uint32_t tag = 0;
  size_t headerSize = 0;     // identifier and length octets
  size_t contentLength = 0;  // never above kMaxBerMessageSize
};

// Reads the identifier and length octets at the start of data. Returns
// nullopt when data ends inside them (more bytes are needed), an error for
// what is refused: indefinite or reserved length forms, lengths beyond
// kMaxBerMessageSize, tag numbers beyond 28 bits.
Result<std::optional<BerHeader>> parseBerHeader(ByteView data);

struct BerElement {
  BerClass cls = BerClass::Universal;
  bool constructed = false;
  uint32_t tag = 0;
  ByteView content;                 // points into the decoded buffer
  std::vector<BerElement> children;  // constructed elements only

  bool is(BerClass c, uint32_t t) const { return cls == c && tag == t; }
};

// Decodes one element that spans all of data, children included, down to
// kMaxBerDepth. The result points into data.
Result<BerElement> decodeBerElement(ByteView data);

// The value of a primitive INTEGER or ENUMERATED body of 1 to 8 octets.
Result<int64_t> berIntegerValue(const BerElement& e);

// A readable tree of the element, one line per element, for logs.
std::string dumpBerElement(const BerElement& e);

// Reads exactly one element's bytes from the stream and nothing beyond it:
// after a StartTLS success the next bytes belong to TLS. A stream that ends
// before the first byte gives ErrorKind::Eof; read errors pass through.
Result<Bytes> readBerElement(net::Conn& conn);

// Encoding: identifier octet (low-tag form), definite length, content.
Bytes berElement(uint8_t identifier, ByteView content);
// Content octets of an INTEGER: the fewest two's-complement octets.
Bytes berIntegerContent(int64_t value);

}  // namespace chainpeek::starttls
