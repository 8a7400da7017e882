/*
 * Buffers what the connection delivers and hands it out as lines or runs of bytes. line(), some()
 * and exactly() take from one shared buffer by moving start_ forward, and call fill() when it
 * holds too little, so they can be mixed without losing bytes. Bytes read beyond a request stay
 * pending for the next call.
 */
#include "starttls/plain_reader.h"

#include <algorithm>

namespace chainpeek::starttls {
namespace {

constexpr size_t kReadChunk = 4096;

}  // namespace

Status PlainReader::fill() {
  if (received_ >= kMaxExchangeBytes) return Error("it sent too much");
  // Drop what was taken so the buffer stays as small as what is pending.
  if (start_ > 0) {
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(start_));
    start_ = 0;
  }
  const size_t have = buf_.size();
  // Asking for no more than the budget has left keeps received_ from passing the limit: after
  // 63000 bytes, want is 65536 - 63000 = 2536.
  const size_t want = std::min(kReadChunk, kMaxExchangeBytes - received_);
  buf_.resize(have + want);
  auto n = conn_.read(std::span<uint8_t>(buf_.data() + have, want));
  if (!n.ok()) {
    buf_.resize(have);
    return n.error();
  }
  buf_.resize(have + *n);
  if (*n == 0) return Error(kClosedText, ErrorKind::Eof);
  received_ += *n;
  return Status::success();
}

Result<std::string> PlainReader::line() {
  if (lines_ >= kMaxLines) return Error("it sent too many lines");
  size_t searched = start_;
  for (;;) {
    auto end = std::find(buf_.begin() + static_cast<std::ptrdiff_t>(searched), buf_.end(), uint8_t{'\n'});
    if (end != buf_.end()) {
      const size_t lf = static_cast<size_t>(end - buf_.begin());
      if (lf + 1 - start_ > kMaxLineSize) return Error(kTooLongText);
      size_t stop = lf;
      // The bound keeps an empty line from looking at the byte before it.
      if (stop > start_ && buf_[stop - 1] == '\r') --stop;
      std::string text(buf_.begin() + static_cast<std::ptrdiff_t>(start_),
                       buf_.begin() + static_cast<std::ptrdiff_t>(stop));
      start_ = lf + 1;
      ++lines_;
      return text;
    }
    if (buf_.size() - start_ >= kMaxLineSize) return Error(kTooLongText);
    // With start_ at 10 and 30 bytes buffered, 20 are pending, so the new bytes begin at index 20.
    searched = buf_.size() - start_;  // fill() moves the pending bytes to the front
    if (Status s = fill(); !s.ok()) return s.error();
  }
}

Result<Bytes> PlainReader::some(size_t max) {
  if (!hasUnread())
    if (Status s = fill(); !s.ok()) return s.error();
  const size_t n = std::min(max, buf_.size() - start_);
  Bytes out(buf_.begin() + static_cast<std::ptrdiff_t>(start_),
            buf_.begin() + static_cast<std::ptrdiff_t>(start_ + n));
  start_ += n;
  return out;
}

Result<Bytes> PlainReader::exactly(size_t n) {
  if (n > kMaxExchangeBytes) return Error("it sent too much");
  while (buf_.size() - start_ < n)
    if (Status s = fill(); !s.ok()) return s.error();
  Bytes out(buf_.begin() + static_cast<std::ptrdiff_t>(start_),
            buf_.begin() + static_cast<std::ptrdiff_t>(start_ + n));
  start_ += n;
  return out;
}

}  // namespace chainpeek::starttls
