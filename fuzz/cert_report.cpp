// The certificate report over anything the parser accepts. The text goes
// nowhere; what is checked is that every message is whole lines and that
// the closing PEM block decodes back to the certificate's own bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/output.h"
#include "pem/pem.h"
#include "report/report.h"
#include "x509/certificate.h"

namespace {

using namespace chainpeek;

void check(bool ok) {
  if (!ok) std::abort();
}

// Discards the report, keeping only the last message.
class NullSink final : public Output {
 public:
  void write(std::string_view text) override {
    check(!text.empty() && text.back() == '\n');
    last_.assign(text);
  }
  const std::string& last() const { return last_; }

 private:
  std::string last_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto cert = x509::parseCertificate(ByteView(data, size));
  if (!cert) return 0;
  NullSink sink;
  // A fixed time, so an input does the same on every run.
  static const Clock kClock = [] { return Timestamp{1830297600, 0}; };
  report::certDumper(*cert, sink, kClock);

  ByteView rest = asBytes(sink.last());
  auto block = pem::decode(rest);
  check(block && block->type == "CERTIFICATE" && block->bytes == cert->der);
  return 0;
}
