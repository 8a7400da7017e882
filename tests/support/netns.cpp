/*
 * Gives a test process a network of its own and makes its loopback usable. A new network namespace
 * starts with lo down, so bringLoopbackUp belongs after enterPrivateNamespaces and before any
 * socket traffic.
 */
#include "support/netns.h"

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace chainpeek::testing {

namespace {

bool writeFile(const char* path, const std::string& text) {
  FILE* f = std::fopen(path, "w");
  if (!f) return false;
  bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  // Buffered text may reach the kernel only at fclose, so its result counts as much as that of
  // fwrite.
  return std::fclose(f) == 0 && ok;
}

}  // namespace

std::string enterPrivateNamespaces(bool mountToo) {
  int flags = CLONE_NEWNET | (mountToo ? CLONE_NEWNS : 0);
  if (unshare(flags) == 0) return "";
  // Kept because the second unshare overwrites errno, and the message reports both failures.
  int firstErr = errno;
  // The ids are read before the new user namespace, where they would show as unmapped. For uid
  // 1000 the line "0 1000 1" makes that one user root inside.
  uid_t uid = getuid();
  gid_t gid = getgid();
  if (unshare(CLONE_NEWUSER | flags) != 0)
    return std::string("unshare: ") + std::strerror(firstErr) + "; with a user namespace: " +
           std::strerror(errno);
  // The kernel lets an unprivileged process write gid_map only after setgroups has been denied, so
  // this order matters.
  if (!writeFile("/proc/self/setgroups", "deny") ||
      !writeFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1\n") ||
      !writeFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1\n"))
    return "cannot write the user namespace's id maps";
  return "";
}

std::string bringLoopbackUp() {
  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return std::string("socket: ") + std::strerror(errno);
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  std::string err;
  if (ioctl(s, SIOCGIFFLAGS, &ifr) != 0) {
    err = std::string("SIOCGIFFLAGS: ") + std::strerror(errno);
  } else {
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP | IFF_RUNNING);
    if (ioctl(s, SIOCSIFFLAGS, &ifr) != 0) err = std::string("SIOCSIFFLAGS: ") + std::strerror(errno);
  }
  ::close(s);
  return err;
}

}  // namespace chainpeek::testing
