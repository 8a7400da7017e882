// Reading whole files for the bundle and the system trust store, with error
// texts of the form "open PATH: reason" and "read PATH: reason".
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <string>

#include "base/bytes.h"
#include "base/error.h"

namespace chainpeek::verify {

// The most a bundle or store file may hold. The distribution's bundle of
// every trusted root is about 220 KB; 16 MiB is over seventy times that, more
// than any list of trust anchors, yet small enough to hold and scan at once.
// A larger file, or a device that never ends, is a read failure.
inline constexpr size_t kMaxFileSize = size_t{16} << 20;

// "OPERATION PATH: reason", the reason in lower case ("is a directory").
Error fileError(const char* operation, const std::string& path, int errnum);

// Reads from fd until end of file; errors name path.
Result<Bytes> readFd(int fd, const std::string& path);
// The same, for a descriptor the caller has already fstat()ed.
Result<Bytes> readFd(int fd, const std::string& path, const struct stat& st);

// Opens and reads path whole. errnum is set to the failing call's errno
// (0 on success) so callers can tell a missing file from other failures.
Result<Bytes> readPath(const std::string& path, int& errnum);

}  // namespace chainpeek::verify
