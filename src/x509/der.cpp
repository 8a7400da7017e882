#include "x509/der.h"

#include <algorithm>
#include <vector>

namespace chainpeek::x509::der {

namespace {

// Reads one identifier octet sequence. High tag numbers (31 and up) are
// decoded so that unknown elements can be skipped; their encoding must be
// minimal and the number must fit 28 bits.
bool readTag(chainpeek::Reader& in, Tag& tag) {
  uint8_t b = 0;
  if (!in.u8(b)) return false;
  tag.tagClass = static_cast<TagClass>(b >> 6);
  tag.constructed = (b & 0x20) != 0;
  uint32_t number = b & 0x1f;
  if (number == 0x1f) {
    number = 0;
    for (int i = 0;; ++i) {
      if (i == 4 || !in.u8(b)) return false;
      if (i == 0 && b == 0x80) return false;  // leading zero group
      number = (number << 7) | (b & 0x7f);
      if (!(b & 0x80)) break;
    }
    if (number < 0x1f) return false;  // should have used the short form
  }
  tag.number = number;
  return true;
}

bool readLength(chainpeek::Reader& in, size_t& length) {
  uint8_t b = 0;
  if (!in.u8(b)) return false;
  if (b < 0x80) {
    length = b;
    return true;
  }
  // 0x80 is the indefinite form, which DER forbids; 0xFF is reserved.
  size_t octets = b & 0x7f;
  if (octets == 0 || octets > 4) return false;
  uint32_t value = 0;
  for (size_t i = 0; i < octets; ++i) {
    if (!in.u8(b)) return false;
    if (i == 0 && b == 0) return false;  // non-minimal
    value = (value << 8) | b;
  }
  if (value < 0x80) return false;  // fits the short form
  if (value > kMaxLength) return false;
  length = value;
  return true;
}

int digit(char c) { return c >= '0' && c <= '9' ? c - '0' : -1; }

// Reads n decimal digits from the front of text.
bool digits(std::string_view& text, size_t n, int& out) {
  if (text.size() < n) return false;
  int v = 0;
  for (size_t i = 0; i < n; ++i) {
    int d = digit(text[i]);
    if (d < 0) return false;
    v = v * 10 + d;
  }
  text.remove_prefix(n);
  out = v;
  return true;
}

bool isLeapYear(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int daysInMonth(int64_t y, int m) {
  static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && isLeapYear(y) ? 29 : kDays[m - 1];
}

// Reads the zone designator and converts the civil time to a Timestamp.
bool finishTime(std::string_view rest, const CivilTime& c, Timestamp& out) {
  if (c.month < 1 || c.month > 12 || c.day < 1 || c.day > daysInMonth(c.year, c.month) || c.hour > 23 ||
      c.minute > 59 || c.second > 59)
    return false;
  int64_t offsetSeconds = 0;
  if (rest == "Z") {
    offsetSeconds = 0;
  } else if (rest.size() == 5 && (rest[0] == '+' || rest[0] == '-')) {
    // DER demands Z, but deployed certificates occasionally state an offset;
    // the instant is what matters, so it is converted to UTC.
    std::string_view r = rest.substr(1);
    int hh = 0, mm = 0;
    if (!digits(r, 2, hh) || !digits(r, 2, mm) || hh > 23 || mm > 59) return false;
    offsetSeconds = (hh * 3600 + mm * 60) * (rest[0] == '-' ? -1 : 1);
  } else {
    return false;
  }
  Timestamp t = fromCivil(c);
  t.seconds -= offsetSeconds;
  out = t;
  return true;
}

}  // namespace

bool Reader::peekTag(Tag& tag) const {
  chainpeek::Reader copy = in_;
  return readTag(copy, tag);
}

bool Reader::peekIs(Tag expected) const {
  Tag tag;
  return peekTag(tag) && tag == expected;
}

bool Reader::readAny(Tag& tag, ByteView& content, ByteView* whole) {
  chainpeek::Reader copy = in_;
  size_t length = 0;
  Tag t;
  ByteView c;
  if (!readTag(copy, t) || !readLength(copy, length) || !copy.take(length, c)) return false;
  if (whole) *whole = in_.rest().first(in_.remaining() - copy.remaining());
  in_ = copy;
  tag = t;
  content = c;
  return true;
}

bool Reader::read(Tag expected, ByteView& content, ByteView* whole) {
  if (!peekIs(expected)) return false;
  Tag tag;
  return readAny(tag, content, whole);
}

bool Reader::read(Tag expected, Reader& content, ByteView* whole) {
  ByteView c;
  if (!read(expected, c, whole)) return false;
  content = Reader(c);
  return true;
}

bool Reader::readOptional(Tag expected, ByteView& content, bool& present) {
  present = false;
  if (!peekIs(expected)) return true;
  if (!read(expected, content)) return false;
  present = true;
  return true;
}

bool Reader::readOptional(Tag expected, Reader& content, bool& present) {
  ByteView c;
  if (!readOptional(expected, c, present)) return false;
  if (present) content = Reader(c);
  return true;
}

bool Reader::skip(Tag expected) {
  ByteView c;
  return read(expected, c);
}

bool Reader::skipAny() {
  Tag t;
  ByteView c;
  return readAny(t, c);
}

bool Reader::readBoolean(bool& out) {
  Reader saved = *this;
  ByteView c;
  if (!read(kBoolean, c)) return false;
  if (c.size() != 1 || (c[0] != 0x00 && c[0] != 0xff)) {
    *this = saved;
    return false;
  }
  out = c[0] == 0xff;
  return true;
}

bool Reader::readIntegerLenient(ByteView& content) {
  Reader saved = *this;
  ByteView c;
  if (!read(kInteger, c)) return false;
  if (c.empty()) {
    *this = saved;
    return false;
  }
  content = c;
  return true;
}

bool Reader::readInteger(ByteView& content) {
  Reader saved = *this;
  ByteView c;
  if (!readIntegerLenient(c)) return false;
  // Nine leading bits all equal means a redundant leading octet.
  if (c.size() > 1 && ((c[0] == 0x00 && !(c[1] & 0x80)) || (c[0] == 0xff && (c[1] & 0x80)))) {
    *this = saved;
    return false;
  }
  content = c;
  return true;
}

bool Reader::readUint(int64_t& out) {
  Reader saved = *this;
  ByteView c;
  if (!readInteger(c)) return false;
  // Negative, or more than 63 bits of magnitude.
  if ((c[0] & 0x80) || c.size() > 8) {
    *this = saved;
    return false;
  }
  uint64_t v = 0;
  for (uint8_t b : c) v = (v << 8) | b;
  out = static_cast<int64_t>(v);
  return true;
}

bool Reader::readBitString(BitString& out) {
  Reader saved = *this;
  ByteView c;
  if (!read(kBitString, c)) return false;
  bool ok = !c.empty() && c[0] <= 7;
  if (ok && c.size() == 1) ok = c[0] == 0;  // no bits, yet padding
  // DER: the padding bits are zero.
  if (ok && c.size() > 1) ok = (c.back() & ((1u << c[0]) - 1)) == 0;
  if (!ok) {
    *this = saved;
    return false;
  }
  out.unusedBits = c[0];
  out.bytes = c.subspan(1);
  return true;
}

bool Reader::readOctetString(ByteView& content) { return read(kOctetString, content); }

bool Reader::readOid(ByteView& content) {
  Reader saved = *this;
  ByteView c;
  if (!read(kOid, c)) return false;
  if (!validOid(c)) {
    *this = saved;
    return false;
  }
  content = c;
  return true;
}

bool Reader::readTime(Timestamp& out) {
  Reader saved = *this;
  Tag tag;
  ByteView c;
  if (!readAny(tag, c)) return false;
  bool ok = false;
  if (tag == kUtcTime)
    ok = parseUtcTime(asText(c), out);
  else if (tag == kGeneralizedTime)
    ok = parseGeneralizedTime(asText(c), out);
  if (!ok) *this = saved;
  return ok;
}

bool validOid(ByteView content) {
  if (content.empty() || (content.back() & 0x80)) return false;
  size_t arcOctets = 0;
  for (uint8_t b : content) {
    if (arcOctets == 0 && b == 0x80) return false;
    // Converting an arc to decimal costs its length squared; the largest
    // arcs in use (UUIDs, 128 bits) take 19 octets.
    if (++arcOctets > kMaxOidArcOctets) return false;
    if (!(b & 0x80)) arcOctets = 0;
  }
  return true;
}

namespace {

// A decimal number as little-endian base-10^9 limbs, for arcs of any size.
class BigDecimal {
 public:
  void mulAdd(uint32_t mul, uint32_t add) {
    uint64_t carry = add;
    for (uint32_t& limb : limbs_) {
      uint64_t v = uint64_t{limb} * mul + carry;
      limb = static_cast<uint32_t>(v % kBase);
      carry = v / kBase;
    }
    while (carry) {
      limbs_.push_back(static_cast<uint32_t>(carry % kBase));
      carry /= kBase;
    }
  }
  // Subtracts a small value; the caller guarantees the result is not negative.
  void subtract(uint32_t value) {
    uint64_t borrow = value;
    for (uint32_t& limb : limbs_) {
      if (!borrow) break;
      if (limb >= borrow) {
        limb -= static_cast<uint32_t>(borrow);
        borrow = 0;
      } else {
        limb = static_cast<uint32_t>(limb + kBase - borrow);
        borrow = 1;
      }
    }
  }
  bool lessThan(uint32_t value) const {
    size_t used = limbs_.size();
    while (used && limbs_[used - 1] == 0) --used;
    return used == 0 || (used == 1 && limbs_[0] < value);
  }
  void append(std::string& out) const {
    size_t used = limbs_.size();
    while (used > 1 && limbs_[used - 1] == 0) --used;
    if (used == 0) {
      out += '0';
      return;
    }
    out += std::to_string(limbs_[used - 1]);
    for (size_t i = used - 1; i-- > 0;) {
      std::string part = std::to_string(limbs_[i]);
      out.append(9 - part.size(), '0');
      out += part;
    }
  }

 private:
  static constexpr uint64_t kBase = 1'000'000'000;
  std::vector<uint32_t> limbs_;
};

}  // namespace

std::string oidToString(ByteView content) {
  std::string out;
  out.reserve(content.size() * 3);
  size_t i = 0;
  bool first = true;
  while (i < content.size()) {
    // Fast path: an arc of up to 8 octets (56 bits) fits a uint64.
    size_t end = i;
    while (end < content.size() && (content[end] & 0x80)) ++end;
    size_t arcLen = end - i + 1;
    if (arcLen <= 8) {
      uint64_t v = 0;
      for (size_t k = i; k <= end; ++k) v = (v << 7) | (content[k] & 0x7f);
      if (first) {
        // The first octets hold 40 * first arc + second arc.
        uint64_t top = v < 40 ? 0 : v < 80 ? 1 : 2;
        out += std::to_string(top);
        out += '.';
        out += std::to_string(v - top * 40);
      } else {
        out += '.';
        out += std::to_string(v);
      }
    } else {
      BigDecimal v;
      for (size_t k = i; k <= end; ++k) v.mulAdd(128, content[k] & 0x7f);
      if (first) {
        out += "2.";  // a value this large always belongs under arc 2
        v.subtract(80);
      } else {
        out += '.';
      }
      v.append(out);
    }
    first = false;
    i = end + 1;
  }
  return out;
}

bool parseUtcTime(std::string_view text, Timestamp& out) {
  CivilTime c;
  int yy = 0;
  if (!digits(text, 2, yy) || !digits(text, 2, c.month) || !digits(text, 2, c.day) || !digits(text, 2, c.hour) ||
      !digits(text, 2, c.minute))
    return false;
  // Seconds may be omitted in UTCTime; if present they are two digits.
  if (!text.empty() && digit(text[0]) >= 0 && !digits(text, 2, c.second)) return false;
  c.year = yy >= 50 ? 1900 + yy : 2000 + yy;
  return finishTime(text, c, out);
}

bool parseGeneralizedTime(std::string_view text, Timestamp& out) {
  CivilTime c;
  int year = 0;
  if (!digits(text, 4, year) || !digits(text, 2, c.month) || !digits(text, 2, c.day) || !digits(text, 2, c.hour) ||
      !digits(text, 2, c.minute) || !digits(text, 2, c.second))
    return false;
  c.year = year;
  if (!text.empty() && text[0] == '.') {
    text.remove_prefix(1);
    size_t n = 0;
    int32_t nanos = 0;
    while (n < text.size() && digit(text[n]) >= 0) {
      if (n == 9) return false;  // finer than a nanosecond
      nanos = nanos * 10 + digit(text[n]);
      ++n;
    }
    if (n == 0) return false;
    for (size_t k = n; k < 9; ++k) nanos *= 10;
    text.remove_prefix(n);
    c.nanos = nanos;
  }
  return finishTime(text, c, out);
}

}  // namespace chainpeek::x509::der
