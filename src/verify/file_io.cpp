#include "verify/file_io.h"

#include "base/text.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

namespace chainpeek::verify {

Error fileError(const char* operation, const std::string& path, int errnum) {
  return Error(std::string(operation) + " " + path + ": " + errnoText(errnum));
}

namespace {

Result<Bytes> readFdNoting(int fd, const std::string& path, int& errnum,
                            const struct stat* known = nullptr) {
  // Read straight into the result, sized from the file when it has a size,
  // so a store's large bundle file is not copied through a buffer.
  Bytes out;
  struct stat st {};
  if (known != nullptr) st = *known;
  const bool sized = (known != nullptr || ::fstat(fd, &st) == 0) && S_ISREG(st.st_mode) && st.st_size > 0;
  const auto tooLarge = [&] {
    errnum = EFBIG;
    return fileError("read", path, errnum);
  };
  if (sized && static_cast<uintmax_t>(st.st_size) > kMaxFileSize) return tooLarge();
  // One byte more than the limit allows tells a file at the limit from a
  // larger one, whatever its size claimed.
  const size_t capacity = sized ? static_cast<size_t>(st.st_size) + 1 : 65536;
  size_t used = 0;
  out.resize(capacity);
  while (true) {
    if (used == out.size()) {
      if (used > kMaxFileSize) return tooLarge();
      out.resize(std::min(out.size() * 2, kMaxFileSize + 1));
    }
    ssize_t n = ::read(fd, out.data() + used, out.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      errnum = errno;
      return fileError("read", path, errnum);
    }
    if (n == 0) break;
    used += static_cast<size_t>(n);
    // A regular file that gave fewer bytes than asked for is at its end;
    // asking again would only return 0. Store loads read ~150 small files.
    if (sized && used < out.size()) break;
  }
  out.resize(used);
  return out;
}

}  // namespace

Result<Bytes> readFd(int fd, const std::string& path) {
  int ignored = 0;
  return readFdNoting(fd, path, ignored);
}

Result<Bytes> readFd(int fd, const std::string& path, const struct stat& st) {
  int ignored = 0;
  return readFdNoting(fd, path, ignored, &st);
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
