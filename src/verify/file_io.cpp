#include "verify/file_io.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace chainpeek::verify {

std::string errnoReason(int errnum) {
  char buf[256];
  // GNU strerror_r: returns the text, which may or may not be buf.
  std::string text = strerror_r(errnum, buf, sizeof buf);
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

Error fileError(const char* operation, const std::string& path, int errnum) {
  return Error(std::string(operation) + " " + path + ": " + errnoReason(errnum));
}

namespace {

Result<Bytes> readFdNoting(int fd, const std::string& path, int& errnum) {
  Bytes out;
  uint8_t buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      errnum = errno;
      return fileError("read", path, errnum);
    }
    if (n == 0) return out;
    out.insert(out.end(), buf, buf + n);
  }
}

}  // namespace

Result<Bytes> readFd(int fd, const std::string& path) {
  int ignored = 0;
  return readFdNoting(fd, path, ignored);
}

Result<Bytes> readPath(const std::string& path, int& errnum) {
  errnum = 0;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    errnum = errno;
    return fileError("open", path, errnum);
  }
  auto data = readFdNoting(fd, path, errnum);
  ::close(fd);
  return data;
}

}  // namespace chainpeek::verify
