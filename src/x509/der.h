// A bounds-checked reader for DER (X.690 distinguished encoding rules) on top
// of chainpeek::Reader. Every read checks the remaining bytes first and a
// failed read consumes nothing, so callers can try alternatives in turn.
#pragma once

#include <cstdint>
#include <string>

#include "base/bytes.h"
#include "base/time.h"

namespace chainpeek::x509::der {

enum class TagClass : uint8_t { Universal = 0, Application = 1, ContextSpecific = 2, Private = 3 };

struct Tag {
  TagClass tagClass = TagClass::Universal;
  bool constructed = false;
  uint32_t number = 0;

  friend bool operator==(const Tag&, const Tag&) = default;
};

constexpr Tag universal(uint32_t number, bool constructed = false) {
  return Tag{TagClass::Universal, constructed, number};
}
// [n] IMPLICIT of a primitive type, or [n] of a constructed one.
constexpr Tag contextPrimitive(uint32_t number) { return Tag{TagClass::ContextSpecific, false, number}; }
constexpr Tag contextConstructed(uint32_t number) { return Tag{TagClass::ContextSpecific, true, number}; }

inline constexpr Tag kBoolean = universal(1);
inline constexpr Tag kInteger = universal(2);
inline constexpr Tag kBitString = universal(3);
inline constexpr Tag kOctetString = universal(4);
inline constexpr Tag kNull = universal(5);
inline constexpr Tag kOid = universal(6);
inline constexpr Tag kEnumerated = universal(10);
inline constexpr Tag kUtf8String = universal(12);
inline constexpr Tag kSequence = universal(16, true);
inline constexpr Tag kSet = universal(17, true);
inline constexpr Tag kNumericString = universal(18);
inline constexpr Tag kPrintableString = universal(19);
inline constexpr Tag kT61String = universal(20);
inline constexpr Tag kIa5String = universal(22);
inline constexpr Tag kUtcTime = universal(23);
inline constexpr Tag kGeneralizedTime = universal(24);
inline constexpr Tag kUniversalString = universal(28);
inline constexpr Tag kBmpString = universal(30);

// A BIT STRING: its bytes and how many bits of the last byte are padding.
struct BitString {
  ByteView bytes;
  int unusedBits = 0;

  size_t bitLength() const { return bytes.size() * 8 - static_cast<size_t>(unusedBits); }
  // Bit i in X.690 order: bit 0 is the most significant bit of the first byte.
  bool at(size_t i) const {
    if (i >= bitLength()) return false;
    return (bytes[i / 8] >> (7 - i % 8)) & 1;
  }
};

// The largest length this reader accepts: larger than anything a TLS peer can
// send in one certificate entry (2^24 - 1), small enough to never overflow.
inline constexpr size_t kMaxLength = size_t{1} << 24;

class Reader {
 public:
  Reader() = default;
  explicit Reader(ByteView data) : in_(data) {}

  bool empty() const { return in_.empty(); }
  ByteView rest() const { return in_.rest(); }

  // The tag of the next element, without consuming anything.
  bool peekTag(Tag& tag) const;
  bool peekIs(Tag expected) const;

  // Any element: its tag, content, and (optionally) its whole encoding.
  bool readAny(Tag& tag, ByteView& content, ByteView* whole = nullptr);
  // An element that must carry the expected tag.
  bool read(Tag expected, ByteView& content, ByteView* whole = nullptr);
  bool read(Tag expected, Reader& content, ByteView* whole = nullptr);
  // An element that may be absent: reads it when the next tag matches; only a
  // malformed element with that tag fails.
  bool readOptional(Tag expected, ByteView& content, bool& present);
  bool readOptional(Tag expected, Reader& content, bool& present);
  bool skip(Tag expected);
  bool skipAny();
  // An element with the expected tag whose content parse reads to its end,
  // given a Reader over that content. Nothing is consumed unless both hold.
  template <class Parse>
  bool readAll(Tag expected, Parse&& parse) {
    Reader saved = *this;
    Reader content;
    if (read(expected, content) && parse(content) && content.empty()) return true;
    *this = saved;
    return false;
  }

  // BOOLEAN: one content octet, 0x00 or 0xFF (DER).
  bool readBoolean(bool& out);
  // INTEGER content octets, non-empty and minimally encoded (two's complement).
  bool readInteger(ByteView& content);
  // INTEGER content octets, non-empty but not checked for minimal encoding:
  // serial numbers in deployed roots are not always minimal.
  bool readIntegerLenient(ByteView& content);
  // A minimally encoded non-negative INTEGER that fits an int64.
  bool readUint(int64_t& out);
  bool readBitString(BitString& out);
  bool readOctetString(ByteView& content);
  // OBJECT IDENTIFIER content octets, validated (see validOid).
  bool readOid(ByteView& content);
  // UTCTime or GeneralizedTime, whichever comes next.
  bool readTime(Timestamp& out);

 private:
  chainpeek::Reader in_;
};

// "And nothing after" over DER, as chainpeek::readAll is over bytes: parse
// reads from a Reader over data and must leave no byte unread.
template <class Parse>
bool readAll(ByteView data, Parse&& parse) {
  Reader r(data);
  return parse(r) && r.empty();
}
// The usual shape of an encoded field: data is exactly one element with the
// expected tag, and parse reads its content to the end.
template <class Parse>
bool readAll(ByteView data, Tag expected, Parse&& parse) {
  return readAll(data, [&](Reader& r) { return r.readAll(expected, parse); });
}

// Whether OID content octets are well formed: non-empty, every arc minimal
// (no leading 0x80 octet) and at most kMaxOidArcOctets long, the last octet
// closing its arc.
inline constexpr size_t kMaxOidArcOctets = 32;
bool validOid(ByteView content);
// Dotted decimal text of validated OID content octets ("2.5.29.17"). Arcs of
// any size are converted (UUID arcs under 2.25 exceed 64 bits).
std::string oidToString(ByteView content);

// Time texts of the two ASN.1 time types; false when malformed.
// UTCTime: YYMMDDHHMM[SS] then Z or +hhmm/-hhmm; years 50-99 are 19xx.
// GeneralizedTime: YYYYMMDDHHMMSS[.f{1,9}] then Z or +hhmm/-hhmm.
bool parseUtcTime(std::string_view text, Timestamp& out);
bool parseGeneralizedTime(std::string_view text, Timestamp& out);

}  // namespace chainpeek::x509::der
