// One child process run to its end, and what it cost: wall time, CPU (user
// + system, its own and its waited-for descendants', from wait4) and peak
// resident memory.
#pragma once

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

namespace chainpeek::bench {

struct Usage {
  double wall = 0, cpu = 0, maxRssKiB = 0;
  int status = -1;  // the exit status; -1 when killed by a signal
};

// Runs argv with standard input from `input` and output and error on /dev/null.
inline Usage runOnce(const std::vector<std::string>& argv, const std::string& input = "/dev/null") {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  auto start = std::chrono::steady_clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    int in = open(input.c_str(), O_RDONLY);
    int devnull = open("/dev/null", O_RDWR);
    dup2(in, 0);
    dup2(devnull, 1);
    dup2(devnull, 2);
    execvp(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  rusage ru{};
  wait4(pid, &status, 0, &ru);
  Usage u;
  u.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  u.cpu = ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + ru.ru_stime.tv_sec + ru.ru_stime.tv_usec / 1e6;
  u.maxRssKiB = static_cast<double>(ru.ru_maxrss);
  u.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return u;
}

}  // namespace chainpeek::bench
