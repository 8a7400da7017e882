// Running programs from tests: the binary under test, and peer servers such
// as `openssl s_server` or `slapd`. Children are addressed by their own PID
// only, and die with the test process if it dies first.
#pragma once

#include <sys/types.h>

#include <csignal>
#include <optional>
#include <string>
#include <vector>

namespace chainpeek::testsupport {

struct ProcessOptions {
  // argv[0] as the child sees it; empty: the path.
  std::string argv0;
  // "NAME=value" entries added to (or replacing in) the environment.
  std::vector<std::string> env;
  // Start from an empty environment instead of this process's one.
  bool clearEnv = false;
  // Names removed from the inherited environment.
  std::vector<std::string> unsetEnv;
  // Working directory; empty: this process's.
  std::string workDir;
  // Written to the child's standard input, which is then closed.
  std::string stdinData;
  // Standard descriptors (0, 1, 2) the child starts with closed, as a shell
  // leaves them after `>&-` or `2>&-`.
  std::vector<int> closedStreams;
  // The child's standard output, instead of a pipe that is collected into
  // ProcessResult::out (which then stays empty). A BackgroundProcess sends
  // its standard error there too, e.g. a server's log into a file, which
  // never fills up the way an unread pipe does.
  int stdoutFd = -1;
  // A system user (by name) the child runs as, with that user's groups,
  // e.g. a server that refuses to run as root. Empty: the test's own.
  std::string user;
  // The signal the child gets when the test process ends first. A child
  // that must pass it on (a wrapper around a server that clears its own
  // parent-death signal) asks for one it can catch.
  int parentDeathSignal = SIGKILL;
};

struct ProcessResult {
  std::string out;     // everything written to standard output
  std::string err;     // everything written to standard error
  int exitStatus = -1; // exit code, or -1 when killed by a signal
  int signal = 0;      // the terminating signal, or 0
};

// Runs `path` with `args` (not counting argv[0]) to its end.
ProcessResult runProcess(const std::string& path, const std::vector<std::string>& args,
                         const ProcessOptions& options = {});

// The built chainpeek binary, run to its end.
ProcessResult runChainpeek(const std::vector<std::string>& args, const ProcessOptions& options = {});

// A child that runs beside the test, e.g. a server. Its standard output and
// standard error are collected into one text, readable while it runs.
// The destructor terminates it (SIGTERM, then SIGKILL) if it is still running.
class BackgroundProcess {
 public:
  BackgroundProcess(const std::string& path, const std::vector<std::string>& args,
                    const ProcessOptions& options = {});
  ~BackgroundProcess();
  BackgroundProcess(const BackgroundProcess&) = delete;
  BackgroundProcess& operator=(const BackgroundProcess&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  // Reads output until it contains `needle` or the child's output ends.
  // Returns whether it was seen.
  bool waitForOutput(const std::string& needle);
  // The output collected so far.
  const std::string& output() const { return output_; }

  // Sends `sig` to this child only, then waits for it and returns the result
  // (the remaining output is collected first).
  ProcessResult stop(int sig = 15);
  // Waits for the child to end by itself.
  ProcessResult wait();

 private:
  bool readSome();

  pid_t pid_ = -1;
  int outFd_ = -1;
  std::string output_;
  std::optional<ProcessResult> result_;
};

}  // namespace chainpeek::testsupport
