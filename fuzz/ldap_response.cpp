// The bytes an LDAP server sends while StartTLS is pending, through the same
// path the client takes: frame one element off the stream, decode it, route
// it by message ID, judge it as the StartTLS response, and dump it.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "starttls/ber.h"
#include "starttls/ldap_message.h"

namespace {

using namespace chainpeek;
using namespace chainpeek::starttls;

// Serves the input as a stream, one byte at a time at first, so header
// framing is exercised the way a slow server would drive it.
class InputConn final : public net::Conn {
 public:
  explicit InputConn(ByteView data) : data_(data) {}
  Result<size_t> read(std::span<uint8_t> buf) override {
    if (data_.empty()) return size_t{0};
    const size_t n = std::min(buf.size(), data_.size());
    std::copy_n(data_.begin(), n, buf.begin());
    data_ = data_.subspan(n);
    return n;
  }
  Status writeAll(ByteView) override { return Status::success(); }
  void setDeadline(net::Deadline) override {}
  Status close() override { return Status::success(); }
  size_t left() const { return data_.size(); }

 private:
  ByteView data_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const ByteView input(data, size);
  InputConn conn(input);
  for (int messages = 0; messages < 8; ++messages) {
    const size_t before = conn.left();
    auto bytes = readBerElement(conn);
    if (!bytes.ok()) break;
    // Framing takes exactly the bytes of one element.
    if (bytes->size() != before - conn.left() || bytes->size() > kMaxBerMessageSize) std::abort();
    auto message = decodeBerElement(*bytes);
    if (!message.ok()) break;
    (void)dumpBerElement(*message);
    if (holdsNothing(*message)) continue;
    auto id = messageIdOf(*message);
    if (!id.ok()) break;
    auto result = parseExtendedResponse(*message);
    if (result.ok() && result->diagnosticMessage.size() > bytes->size()) std::abort();
    break;
  }
  // The whole input as one element, as the decoder sees it without framing.
  auto whole = decodeBerElement(input);
  if (whole.ok()) {
    (void)messageIdOf(*whole);
    (void)parseExtendedResponse(*whole);
  }
  return 0;
}
