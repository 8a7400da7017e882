#include "base/output.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace chainpeek {
namespace {

class FdOutput final : public Output {
 public:
  explicit FdOutput(int fd) : fd_(fd) {}
  void write(std::string_view text) override {
    while (!text.empty()) {
      ssize_t n = ::write(fd_, text.data(), text.size());
      if (n > 0) {
        text.remove_prefix(static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        // Whatever poll reports (an error or a hang-up included), the next
        // write tells a stream that can take more from a broken one.
        pollfd p{fd_, POLLOUT, 0};
        if (::poll(&p, 1, -1) < 0 && errno != EINTR) return remember(errno);
        continue;
      }
      return remember(n < 0 ? errno : EIO);
    }
  }

  int firstWriteError() const override { return error_; }
  bool isTerminal() const override { return ::isatty(fd_) == 1; }

 private:
  void remember(int errnum) {
    if (error_ == 0) error_ = errnum;
  }

  int fd_;
  int error_ = 0;
};

bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1 || errno != EBADF; }

}  // namespace

bool colourAllowed(const Output& out) {
  const char* noColour = std::getenv("NO_COLOR");
  return out.isTerminal() && (noColour == nullptr || *noColour == '\0');
}

Output& standardOutput() {
  static FdOutput out(1);
  return out;
}

Output& standardError() {
  static FdOutput err(2);
  return err;
}

void occupyClosedStandardStreams() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (isOpen(fd)) continue;
    // The lowest free number is taken, which is fd itself: those below it
    // are open by now.
    int opened = ::open("/dev/null", O_RDWR);
    // Without /dev/null any descriptor that cannot carry data will do;
    // writes to it fail, and a run that needed them to succeed says so.
    if (opened < 0) opened = ::open("/", O_PATH);
    if (opened >= 0 && opened != fd) {
      ::dup2(opened, fd);
      ::close(opened);
    }
  }
}

}  // namespace chainpeek
