// Reading whole files for the bundle and the system trust store, with error
// texts of the form "open PATH: reason" and "read PATH: reason".
#pragma once

#include <sys/stat.h>

#include <string>

#include "base/bytes.h"
#include "base/error.h"

namespace chainpeek::verify {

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
