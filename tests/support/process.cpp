/*
 * Runs child programs for tests, either to completion or in the background. Both ways first build
 * an ExecPlan, then fork through spawn, which connects the child's streams, and finally turn the
 * wait status into a ProcessResult. runProcess feeds and drains all pipes itself;
 * BackgroundProcess leaves reading to waitForOutput, stop and wait, which gather everything in
 * output_. Once a child is reaped, result_ holds the outcome and later calls return it.
 */
#include "support/process.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

extern char** environ;

namespace chainpeek::testsupport {
namespace {

// Everything the child needs, prepared before fork: after fork only
// async-signal-safe calls are allowed.
struct ExecPlan {
  std::string path;
  std::vector<std::string> argStrings;
  std::vector<std::string> envStrings;
  // These point into argStrings and envStrings, so a plan must not be copied, nor its strings
  // changed, once it is built.
  std::vector<char*> argv;
  std::vector<char*> envp;
  std::string workDir;
  std::vector<int> closedStreams;
  int deathSignal;
  // The user to become, looked up here because the child may not read the
  // user and group databases; error says why the lookup failed.
  bool switchUser = false;
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;
  std::string error;

  ExecPlan(const std::string& p, const std::vector<std::string>& args, const ProcessOptions& o)
      : path(p), workDir(o.workDir), closedStreams(o.closedStreams), deathSignal(o.parentDeathSignal) {
    if (!o.user.empty()) lookUpUser(o.user);
    argStrings.push_back(o.argv0.empty() ? p : o.argv0);
    argStrings.insert(argStrings.end(), args.begin(), args.end());

    auto nameOf = [](const std::string& entry) { return entry.substr(0, entry.find('=')); };
    // Drops inherited variables that are unset or given anew, so the child sees no name twice.
    // With LANG=C inherited and LANG=de requested, just the second is passed on.
    auto overridden = [&](const std::string& name) {
      for (const std::string& u : o.unsetEnv)
        if (u == name) return true;
      for (const std::string& e : o.env)
        if (nameOf(e) == name) return true;
      return false;
    };
    if (!o.clearEnv)
      for (char** e = environ; *e != nullptr; ++e)
        if (!overridden(nameOf(*e))) envStrings.emplace_back(*e);
    envStrings.insert(envStrings.end(), o.env.begin(), o.env.end());

    // Pointers are taken after both lists are complete, because a growing vector may move its
    // strings. execve needs the null at the end of each array.
    for (std::string& s : argStrings) argv.push_back(s.data());
    argv.push_back(nullptr);
    for (std::string& s : envStrings) envp.push_back(s.data());
    envp.push_back(nullptr);
  }

  // An unknown name leaves switchUser false and sets error, which makes spawn refuse to fork, so
  // the program never runs as the wrong user.
  void lookUpUser(const std::string& name) {
    const passwd* pw = ::getpwnam(name.c_str());
    if (pw == nullptr) {
      error = "process: no user " + name;
      return;
    }
    switchUser = true;
    uid = pw->pw_uid;
    gid = pw->pw_gid;
    // n goes in as the capacity and comes out as the number of groups. For a user in 70 groups the
    // first call fails and sets n to 70, and the second fills the enlarged list; for one in 3, the
    // final resize cuts 64 down to 3.
    int n = 64;
    groups.resize(static_cast<size_t>(n));
    if (::getgrouplist(name.c_str(), gid, groups.data(), &n) < 0) {
      groups.resize(static_cast<size_t>(n));
      ::getgrouplist(name.c_str(), gid, groups.data(), &n);
    }
    groups.resize(static_cast<size_t>(n));
  }
};

// Uses plain write because stdio is not allowed between fork and exec. Errors are dropped, as the
// child has nowhere else to report them.
void writeAllOrIgnore(int fd, const char* text) {
  size_t len = std::strlen(text);
  while (len > 0) {
    ssize_t n = ::write(fd, text, len);
    if (n <= 0) return;
    text += n;
    len -= static_cast<size_t>(n);
  }
}

// Forks and execs. stdinFd/stdoutFd/stderrFd are the child's ends.
pid_t spawn(const ExecPlan& plan, int stdinFd, int stdoutFd, int stderrFd) {
  // Taken before the fork so that the child can tell whether its parent is still the same.
  const pid_t parent = ::getpid();
  if (!plan.error.empty()) {
    errno = EINVAL;
    return -1;
  }
  pid_t pid = ::fork();
  if (pid != 0) return pid;

  // Groups and gid come before uid, since giving up root first would take away the right to change
  // them.
  if (plan.switchUser && (::setgroups(plan.groups.size(), plan.groups.data()) != 0 ||
                          ::setgid(plan.gid) != 0 || ::setuid(plan.uid) != 0)) {
    // Descriptor 2 is still the parent's own stderr here, so this message does not end up in the
    // result.
    writeAllOrIgnore(2, "process: cannot switch user\n");
    ::_exit(126);
  }
  // A child must not outlive the test that started it. Set after the user
  // switch, which clears it.
  ::prctl(PR_SET_PDEATHSIG, plan.deathSignal);
  // If the parent died before prctl took effect, no death signal would ever come; a changed parent
  // id reveals that.
  if (::getppid() != parent) ::_exit(126);
  ::dup2(stdinFd, 0);
  ::dup2(stdoutFd, 1);
  ::dup2(stderrFd, 2);
  // Must follow the dup2 calls, which would open these descriptors again. The copies made by dup2
  // survive exec, while the close-on-exec pipe ends vanish.
  for (int fd : plan.closedStreams) ::close(fd);
  // Runs as the new user, who therefore needs access to the directory. A relative program path is
  // resolved from here as well.
  if (!plan.workDir.empty() && ::chdir(plan.workDir.c_str()) != 0) {
    writeAllOrIgnore(2, "process: chdir failed\n");
    ::_exit(126);
  }
  ::execve(plan.path.c_str(), plan.argv.data(), plan.envp.data());
  // Reached when execve fails. Status 127 then means that the program could not be run, and 126
  // that the preparation failed, much as in a shell.
  writeAllOrIgnore(2, "process: exec failed: ");
  writeAllOrIgnore(2, plan.path.c_str());
  writeAllOrIgnore(2, "\n");
  ::_exit(127);
}

// Sets either the exit status or the signal; the other field keeps its default, which tells the
// two endings apart.
void fillStatus(int status, ProcessResult& r) {
  if (WIFEXITED(status)) {
    r.exitStatus = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    r.signal = WTERMSIG(status);
  }
}

int waitFor(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

// The -1 makes a second call harmless and serves the loops as the mark of a closed stream.
void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

ProcessResult runProcess(const std::string& path, const std::vector<std::string>& args,
                         const ProcessOptions& options) {
  ExecPlan plan(path, args, options);
  int in[2], out[2] = {-1, -1}, err[2];
  // When the caller supplies a descriptor for stdout, no pipe is made, outFd starts at -1 and
  // result.out stays empty.
  const bool collectOut = options.stdoutFd < 0;
  if (::pipe2(in, O_CLOEXEC) != 0 || (collectOut && ::pipe2(out, O_CLOEXEC) != 0) ||
      ::pipe2(err, O_CLOEXEC) != 0) {
    ProcessResult r;
    r.err = std::string("process: pipe: ") + std::strerror(errno);
    return r;
  }
  pid_t pid = spawn(plan, in[0], collectOut ? out[1] : options.stdoutFd, err[1]);
  ::close(in[0]);
  // The parent has to drop its copies of the write ends, or it would wait forever for an end of
  // output that it holds open itself.
  if (collectOut) ::close(out[1]);
  ::close(err[1]);

  ProcessResult result;
  int inFd = in[1], outFd = out[0], errFd = err[0];
  if (pid < 0) {
    closeFd(inFd), closeFd(outFd), closeFd(errFd);
    result.err = std::string("process: fork: ") + std::strerror(errno);
    return result;
  }
  // The child may ignore its input; a broken pipe must not end the test.
  ::signal(SIGPIPE, SIG_IGN);
  size_t written = 0;
  // Closing at once shows the child an empty input instead of one that never ends.
  if (options.stdinData.empty()) closeFd(inFd);

  // Stdin, stdout and stderr are served together so that neither side can
  // block the other on a full pipe.
  while (outFd >= 0 || errFd >= 0 || inFd >= 0) {
    pollfd fds[3];
    int n = 0;
    if (outFd >= 0) fds[n++] = {outFd, POLLIN, 0};
    if (errFd >= 0) fds[n++] = {errFd, POLLIN, 0};
    if (inFd >= 0) fds[n++] = {inFd, POLLOUT, 0};
    if (::poll(fds, static_cast<nfds_t>(n), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < n; ++i) {
      // A hang-up or error also sets revents without any data; the read below then returns 0 and
      // closes the stream.
      if (fds[i].revents == 0) continue;
      if (fds[i].fd == inFd) {
        ssize_t w = ::write(inFd, options.stdinData.data() + written, options.stdinData.size() - written);
        if (w > 0) written += static_cast<size_t>(w);
        // A failed write means that the child stopped reading. That ends the input but not the
        // run, and output is still collected.
        if (w < 0 || written == options.stdinData.size()) closeFd(inFd);
        continue;
      }
      char buf[4096];
      ssize_t r = ::read(fds[i].fd, buf, sizeof buf);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) {
        if (fds[i].fd == outFd) closeFd(outFd);
        else closeFd(errFd);
        continue;
      }
      (fds[i].fd == outFd ? result.out : result.err).append(buf, static_cast<size_t>(r));
    }
  }
  closeFd(inFd), closeFd(outFd), closeFd(errFd);
  // Waiting comes after the pipes are done, since a child stuck on a full pipe could not exit.
  fillStatus(waitFor(pid), result);
  return result;
}

ProcessResult runChainpeek(const std::vector<std::string>& args, const ProcessOptions& options) {
  return runProcess(CHAINPEEK_BINARY, args, options);
}

// Stdout and stderr share one descriptor, so output_ holds both in the order written. If a pipe
// cannot be made, the constructor returns before anything is started.
BackgroundProcess::BackgroundProcess(const std::string& path, const std::vector<std::string>& args,
                                     const ProcessOptions& options) {
  ExecPlan plan(path, args, options);
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return;
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]), ::close(in[1]);
    return;
  }
  ::signal(SIGPIPE, SIG_IGN);
  const int childOut = options.stdoutFd >= 0 ? options.stdoutFd : out[1];
  pid_ = spawn(plan, in[0], childOut, childOut);
  ::close(in[0]);
  ::close(out[1]);
  // With the caller's descriptor in use there is nothing to read here, and the -1 makes readSome
  // return false at once.
  if (options.stdoutFd >= 0) ::close(out[0]), out[0] = -1;
  // Servers that read their stdin (s_server does) see it at its end, or
  // get the requested input first.
  if (pid_ > 0 && !options.stdinData.empty()) {
    const std::string& data = options.stdinData;
    size_t off = 0;
    while (off < data.size()) {
      ssize_t w = ::write(in[1], data.data() + off, data.size() - off);
      if (w <= 0) break;
      off += static_cast<size_t>(w);
    }
  }
  ::close(in[1]);
  outFd_ = out[0];
}

BackgroundProcess::~BackgroundProcess() {
  if (pid_ > 0 && !result_) stop(SIGTERM);
  closeFd(outFd_);
}

// Blocks until some output arrives. False means the end or an error, after which the descriptor is
// closed and further calls fail immediately.
bool BackgroundProcess::readSome() {
  if (outFd_ < 0) return false;
  char buf[4096];
  ssize_t r;
  do {
    r = ::read(outFd_, buf, sizeof buf);
  } while (r < 0 && errno == EINTR);
  if (r <= 0) {
    closeFd(outFd_);
    return false;
  }
  output_.append(buf, static_cast<size_t>(r));
  return true;
}

// Searches all output since the start, so text that came earlier, or was split over two reads, is
// found. There is no time limit; false means that the output ended first.
bool BackgroundProcess::waitForOutput(const std::string& needle) {
  while (output_.find(needle) == std::string::npos)
    if (!readSome()) return false;
  return true;
}

ProcessResult BackgroundProcess::stop(int sig) {
  // A reaped pid may be given to another process, so no signal is sent once a result exists.
  if (result_) return *result_;
  ProcessResult r;
  if (pid_ <= 0) return r;
  ::kill(pid_, sig);
  // Reap the child while draining its output. A grandchild may keep the pipe
  // open, so the end of the output is not waited for; a child that ignores
  // the signal is killed after a grace period.
  auto escalateAt = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  bool escalated = false;
  int status = 0;
  while (true) {
    pid_t w = ::waitpid(pid_, &status, WNOHANG);
    if (w == pid_) break;
    if (w < 0 && errno != EINTR) break;
    if (outFd_ >= 0) {
      pollfd p{outFd_, POLLIN, 0};
      // Reading matters while waiting, because a child blocked on a full pipe could not act on the
      // signal. The 50 ms limit brings the loop back to waitpid and the deadline.
      if (::poll(&p, 1, 50) > 0) readSome();
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!escalated && std::chrono::steady_clock::now() > escalateAt) {
      ::kill(pid_, SIGKILL);
      escalated = true;
    }
  }
  // Take what is already buffered without waiting for an end.
  while (outFd_ >= 0) {
    // A zero timeout takes what is there and stops, even if a grandchild still holds the pipe.
    pollfd p{outFd_, POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0 || !readSome()) break;
  }
  fillStatus(status, r);
  r.out = output_;
  result_ = r;
  return r;
}

// Sends no signal and reads to the end of the output before reaping, so anything that keeps the
// pipe open delays it.
ProcessResult BackgroundProcess::wait() {
  if (result_) return *result_;
  ProcessResult r;
  if (pid_ <= 0) return r;
  while (readSome()) {
  }
  fillStatus(waitFor(pid_), r);
  r.out = output_;
  result_ = r;
  return r;
}

}  // namespace chainpeek::testsupport
