// Bounded views over bytes: one reader for TLS and DER alike, and a writer
// that fills length prefixes when their scope closes, so no length is
// counted by hand.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace chainpeek {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

inline ByteView asBytes(std::string_view s) {
  return ByteView(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}
inline std::string_view asText(ByteView b) {
  return std::string_view(reinterpret_cast<const char*>(b.data()), b.size());
}
inline bool equalBytes(ByteView a, ByteView b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

// Reads big-endian integers and sub-views from a span. Every read checks the
// remaining length first; a failed read consumes nothing and returns false.
class Reader {
 public:
  Reader() = default;
  explicit Reader(ByteView data) : data_(data) {}

  size_t remaining() const { return data_.size(); }
  bool empty() const { return data_.empty(); }
  ByteView rest() const { return data_; }

  bool u8(uint8_t& out) { return readInt(1, out); }
  bool u16(uint16_t& out) { return readInt(2, out); }
  bool u24(uint32_t& out) { return readInt(3, out); }
  bool u32(uint32_t& out) { return readInt(4, out); }

  // Take the next n bytes.
  bool take(size_t n, ByteView& out) {
    if (n > data_.size()) return false;
    out = data_.first(n);
    data_ = data_.subspan(n);
    return true;
  }
  bool sub(size_t n, Reader& out) {
    ByteView v;
    if (!take(n, v)) return false;
    out = Reader(v);
    return true;
  }
  bool skip(size_t n) {
    ByteView v;
    return take(n, v);
  }
  // A field preceded by its length in 1, 2 or 3 bytes.
  bool u8Prefixed(Reader& out) { return prefixed(1, out); }
  bool u16Prefixed(Reader& out) { return prefixed(2, out); }
  bool u24Prefixed(Reader& out) { return prefixed(3, out); }
  bool u8Prefixed(ByteView& out) { return prefixed(1, out); }
  bool u16Prefixed(ByteView& out) { return prefixed(2, out); }
  bool u24Prefixed(ByteView& out) { return prefixed(3, out); }

 private:
  template <class T>
  bool readInt(size_t n, T& out) {
    if (n > data_.size()) return false;
    T v = 0;
    for (size_t i = 0; i < n; ++i) v = static_cast<T>((v << 8) | data_[i]);
    out = v;
    data_ = data_.subspan(n);
    return true;
  }
  bool prefixed(size_t lenBytes, ByteView& out) {
    Reader saved = *this;
    uint32_t len = 0;
    if (!readInt(lenBytes, len) || !take(len, out)) {
      *this = saved;
      return false;
    }
    return true;
  }
  bool prefixed(size_t lenBytes, Reader& out) {
    ByteView v;
    if (!prefixed(lenBytes, v)) return false;
    out = Reader(v);
    return true;
  }

  ByteView data_;
};

// "And nothing after": parse reads from a Reader over data, and the whole
// succeeds only when parse does and leaves no byte unread. The one spelling
// of the rule wherever a field must hold exactly what its parser takes.
template <class Parse>
bool readAll(ByteView data, Parse&& parse) {
  Reader r(data);
  return parse(r) && r.empty();
}

// Appends big-endian integers and bytes to a buffer. A length-prefixed field
// is written inside its own scope, u16Prefixed([&] { ... }), and its length is
// filled in when the scope returns, so none is counted by hand or forgotten.
// A value or a length too large for its field fails the writer as a whole:
// take() then yields nothing, never a cut-down prefix.
class Writer {
 public:
  Writer() = default;

  void reserve(size_t n) { buf_.reserve(n); }
  void u8(uint8_t v) { buf_.push_back(v); }
  void u16(uint16_t v) { putInt(v, 2); }
  void u24(uint32_t v) {
    if (v >> 24 != 0) failed_ = true;
    putInt(v, 3);
  }
  void u32(uint32_t v) { putInt(v, 4); }
  void u64(uint64_t v) { putInt(v, 8); }
  void bytes(ByteView b) { buf_.insert(buf_.end(), b.begin(), b.end()); }

  template <class Fill>
  void u8Prefixed(Fill&& fill) { prefixed(1, fill); }
  template <class Fill>
  void u16Prefixed(Fill&& fill) { prefixed(2, fill); }
  template <class Fill>
  void u24Prefixed(Fill&& fill) { prefixed(3, fill); }

  size_t size() const { return buf_.size(); }
  // The bytes written, or nullopt when a value or length did not fit.
  [[nodiscard]] std::optional<Bytes> take() {
    if (failed_) return std::nullopt;
    return std::move(buf_);
  }

 private:
  void putInt(uint64_t v, size_t n) {
    for (size_t i = 0; i < n; ++i) buf_.push_back(static_cast<uint8_t>(v >> (8 * (n - 1 - i))));
  }
  template <class Fill>
  void prefixed(size_t lenBytes, Fill& fill) {
    size_t at = buf_.size();
    buf_.insert(buf_.end(), lenBytes, 0);
    fill();
    size_t len = buf_.size() - at - lenBytes;
    if (len >> (8 * lenBytes) != 0) {
      failed_ = true;
      return;
    }
    for (size_t i = 0; i < lenBytes; ++i)
      buf_[at + i] = static_cast<uint8_t>(len >> (8 * (lenBytes - 1 - i)));
  }

  Bytes buf_;
  bool failed_ = false;
};

}  // namespace chainpeek
