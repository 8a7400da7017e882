// A server's side of every STARTTLS exchange, fed to the client: the first
// byte picks the protocol, the second the size of each read, the rest is
// what the server sends (then it closes). Whatever it sends, the exchange
// ends in an outcome whose printed line stays within its bound.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "starttls/exchange.h"
#include "starttls/plain_reader.h"
#include "starttls/protocols.h"

namespace {

using namespace chainpeek;
using namespace chainpeek::starttls;

class ServerSide final : public net::Conn {
 public:
  ServerSide(ByteView data, size_t readSize) : data_(data), readSize_(readSize) {}
  Result<size_t> read(std::span<uint8_t> buf) override {
    const size_t n = std::min({buf.size(), data_.size(), readSize_});
    std::copy_n(data_.begin(), n, buf.begin());
    data_ = data_.subspan(n);
    return n;
  }
  Status writeAll(ByteView data) override {
    written_ += data.size();
    return Status::success();
  }
  void setDeadline(net::Deadline) override {}
  Status close() override { return Status::success(); }
  size_t written() const { return written_; }

 private:
  ByteView data_;
  size_t readSize_;
  size_t written_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  std::vector<const Protocol*> rows;
  for (const Protocol& p : protocols())
    if (p.exchange != nullptr) rows.push_back(&p);
  const Protocol& protocol = *rows[data[0] % rows.size()];
  ServerSide conn(ByteView(data + 2, size - 2), size_t{data[1]} % 64 + 1);
  auto outcome = protocol.exchange(conn, ExchangeContext{"127.0.0.1:40000", "chat.example"});
  // The server side never times out, so the exchange always ends in an outcome.
  if (!outcome.ok()) std::abort();
  // The client says little: a few commands, never an echo of the server.
  if (conn.written() > 1024) std::abort();
  if (outcome->accepted) {
    if (!outcome->reason.empty()) std::abort();
    (void)protocol.quit(*outcome);
  } else {
    const std::string line = refusalLine(*outcome);
    if (outcome->reason.empty() && line.size() > 64 + kMaxShownReply) std::abort();
  }
  if (outcome->reply.size() > kMaxExchangeBytes) std::abort();
  return 0;
}
