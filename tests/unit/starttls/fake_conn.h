// An in-memory net::Conn: serves scripted input in the chunks given, records
// what is written, and reports how much input was never read.
#pragma once

#include <algorithm>
#include <deque>
#include <string>

#include "base/bytes.h"
#include "net/conn.h"

namespace chainpeek::starttls::testing {

class FakeConn final : public net::Conn {
 public:
  // Each chunk is delivered by separate reads; after the last one the peer
  // closes (read returns 0), unless silent, where reads time out instead.
  void feed(Bytes chunk) { input_.push_back(std::move(chunk)); }
  void feedHex(const std::string& hex) { feed(fromHex(hex)); }
  bool silent = false;
  bool failWrites = false;

  Result<size_t> read(std::span<uint8_t> buf) override {
    ++reads;
    if (closed) return Error("use of closed network connection");
    while (!input_.empty() && input_.front().empty()) input_.pop_front();
    if (input_.empty()) {
      if (silent) return Error("read tcp: i/o timeout", ErrorKind::Timeout);
      return size_t{0};
    }
    Bytes& front = input_.front();
    const size_t n = std::min(buf.size(), front.size());
    std::copy_n(front.begin(), n, buf.begin());
    front.erase(front.begin(), front.begin() + static_cast<std::ptrdiff_t>(n));
    return n;
  }
  Status writeAll(ByteView data) override {
    if (failWrites) return Error("write tcp: broken pipe");
    written.insert(written.end(), data.begin(), data.end());
    return Status::success();
  }
  void setDeadline(net::Deadline d) override { deadlines.push_back(d); }
  Status close() override {
    ++closes;
    closed = true;
    return Status::success();
  }

  size_t unread() const {
    size_t n = 0;
    for (const auto& c : input_) n += c.size();
    return n;
  }

  static Bytes fromHex(const std::string& hex) {
    Bytes out;
    std::string digits;
    for (char c : hex)
      if (c != ' ') digits += c;
    for (size_t i = 0; i + 1 < digits.size(); i += 2)
      out.push_back(static_cast<uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
    return out;
  }

  Bytes written;
  std::vector<net::Deadline> deadlines;
  int reads = 0;
  int closes = 0;
  bool closed = false;

 private:
  std::deque<Bytes> input_;
};

}  // namespace chainpeek::starttls::testing
