#include "base/output.h"

#include <unistd.h>

#include <cerrno>

namespace chainpeek {
namespace {

class FdOutput final : public Output {
 public:
  explicit FdOutput(int fd) : fd_(fd) {}
  void write(std::string_view text) override {
    while (!text.empty()) {
      ssize_t n = ::write(fd_, text.data(), text.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      text.remove_prefix(static_cast<size_t>(n));
    }
  }

 private:
  int fd_;
};

}  // namespace

Output& standardOutput() {
  static FdOutput out(1);
  return out;
}

Output& standardError() {
  static FdOutput err(2);
  return err;
}

}  // namespace chainpeek
