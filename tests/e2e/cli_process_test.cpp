// The process helper that every end-to-end test relies on: if it mixed up
// streams, lost output or misreported a status, every e2e test would lie.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>

#include "support/process.h"

namespace chainpeek::testsupport {
namespace {

TEST(ProcessHelper, SeparatesStreamsAndReportsExitStatus) {
  ProcessResult r = runProcess("/bin/sh", {"-c", "printf 'to out\\n'; printf 'to err' >&2; exit 3"});
  EXPECT_EQ(r.out, "to out\n");
  EXPECT_EQ(r.err, "to err");
  EXPECT_EQ(r.exitStatus, 3);
  EXPECT_EQ(r.signal, 0);
}

TEST(ProcessHelper, PassesArgv0EnvironmentDirectoryAndInput) {
  ProcessOptions o;
  o.argv0 = "custom-name";
  o.env = {"CP_TEST_VALUE=a b"};
  o.unsetEnv = {"HOME"};
  o.workDir = "/";
  o.stdinData = "line from stdin\n";
  ProcessResult r = runProcess(
      "/bin/sh", {"-c", "echo \"$0|$CP_TEST_VALUE|${HOME-unset}|$(pwd)\"; cat", "argzero"}, o);
  // sh -c takes the argument after the script as $0; argv[0] is checked below.
  EXPECT_EQ(r.out, "argzero|a b|unset|/\nline from stdin\n");
  EXPECT_EQ(r.exitStatus, 0);

  ProcessOptions named;
  named.argv0 = "custom-name";
  ProcessResult name = runProcess("/bin/bash", {"-c", "tr '\\0' '\\n' < /proc/$$/cmdline | head -n 1"}, named);
  EXPECT_EQ(name.out, "custom-name\n");
}

TEST(ProcessHelper, LargeOutputOnBothStreamsIsNotLost) {
  // More than a pipe buffer on each stream at once.
  ProcessResult r = runProcess("/bin/sh", {"-c", "head -c 300000 /dev/zero; head -c 200000 /dev/zero >&2"});
  EXPECT_EQ(r.out.size(), 300000u);
  EXPECT_EQ(r.err.size(), 200000u);
  EXPECT_EQ(r.exitStatus, 0);
}

TEST(ProcessHelper, MissingBinaryIsAFailedRun) {
  ProcessResult r = runProcess("/nonexistent/binary", {});
  EXPECT_EQ(r.exitStatus, 127);
  EXPECT_NE(r.err.find("exec failed"), std::string::npos);
}

TEST(ProcessHelper, BackgroundProcessIsStoppedByItsPid) {
  BackgroundProcess p("/bin/sh", {"-c", "echo ready; exec sleep 600"});
  ASSERT_TRUE(p.started());
  ASSERT_TRUE(p.waitForOutput("ready"));
  ProcessResult r = p.stop(SIGTERM);
  EXPECT_EQ(r.signal, SIGTERM);
  EXPECT_EQ(r.out, "ready\n");
  EXPECT_NE(::kill(p.pid(), 0), 0) << "the child is reaped";
}

TEST(ProcessHelper, BackgroundProcessEndingByItself) {
  BackgroundProcess p("/bin/sh", {"-c", "echo one; echo two >&2; exit 5"});
  ProcessResult r = p.wait();
  EXPECT_EQ(r.exitStatus, 5);
  EXPECT_EQ(r.out, "one\ntwo\n");
  EXPECT_FALSE(p.waitForOutput("three"));
}

}  // namespace
}  // namespace chainpeek::testsupport
