#include "verify/file_io.h"

#include "base/text.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace chainpeek::verify {

Error fileError(const char* operation, const std::string& path, int errnum) {
  return Error(std::string(operation) + " " + path + ": " + errnoText(errnum));
}

namespace {

Result<Bytes> readFdNoting(int fd, const std::string& path, int& errnum) {
  // Read straight into the result, sized from the file when it has a size,
  // so a store's large bundle file is not copied through a buffer.
  Bytes out;
  struct stat st {};
  size_t capacity = 65536;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
    capacity = static_cast<size_t>(st.st_size) + 1;  // +1: see end of file in one read
  size_t used = 0;
  out.resize(capacity);
  while (true) {
    if (used == out.size()) out.resize(out.size() * 2);
    ssize_t n = ::read(fd, out.data() + used, out.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      errnum = errno;
      return fileError("read", path, errnum);
    }
    if (n == 0) break;
    used += static_cast<size_t>(n);
  }
  out.resize(used);
  return out;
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
