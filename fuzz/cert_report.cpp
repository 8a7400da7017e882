// The certificate report over anything the parser accepts, in both forms.
// The text goes nowhere; what is checked is that every message is whole
// lines and that the closing PEM block decodes back to the certificate's own
// bytes. The JSON form must parse back (strictly, UTF-8 included), carry no
// raw control or bidirectional character, and hold the same PEM.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/output.h"
#include "pem/pem.h"
#include "report/json.h"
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

  const std::string json = report::certificateJson(*cert, 0, kClock(), 30);
  for (size_t i = 0; i < json.size(); ++i) {
    const auto b = static_cast<uint8_t>(json[i]);
    check((b >= 0x20 || b == '\n') && b != 0x7f);
    check(!(b == 0xc2 && i + 1 < json.size() && static_cast<uint8_t>(json[i + 1]) < 0xa0));
    if (b == 0xe2 && i + 2 < json.size()) {
      const auto b1 = static_cast<uint8_t>(json[i + 1]), b2 = static_cast<uint8_t>(json[i + 2]);
      check(!(b1 == 0x80 && b2 >= 0xaa && b2 <= 0xae) && !(b1 == 0x81 && b2 >= 0xa6 && b2 <= 0xa9));
    }
  }
  auto doc = nlohmann::json::parse(json, nullptr, false);
  check(!doc.is_discarded() && doc["pem"] == pem::encode("CERTIFICATE", cert->der));
  return 0;
}
