/*
 * Runs whole target lists through runFleet and compares what it writes, counts and returns. Each
 * test feeds a list from memory, supplies a check that fabricates a report per target and a second
 * callback for checks that throw, and captures the output in the order it was written. The checks
 * run on the fleet's workers, so a test that compares exact order either uses one worker or makes
 * the checks wait for each other's output. Progress goes to a separate descriptor, tested with a
 * pseudo-terminal and a pipe.
 */
#include "cli/fleet.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace chainpeek::cli {
namespace {

using report::Outcome;
using namespace std::chrono_literals;

// A list read as a file would be, then a read error when `failAfter` is set.
TargetListReader listOf(std::string text, bool failAfter = false) {
  // The read position lives behind a shared pointer so that the non-mutable lambda can advance it
  // and copies of the lambda share it.
  auto pos = std::make_shared<size_t>(0);
  return TargetListReader(
      [text = std::move(text), pos, failAfter](char* buffer, size_t size) -> ssize_t {
        // The error comes only once all the text has been handed out, so the lines before it still
        // reach the reader.
        if (*pos == text.size() && failAfter) {
          errno = EIO;
          return -1;
        }
        // At the end of the text n is 0, which is returned as end of file, as read() does.
        const size_t n = std::min(size, text.size() - *pos);
        std::memcpy(buffer, text.data() + *pos, n);
        *pos += n;
        return static_cast<ssize_t>(n);
      },
      "list");
}

// Every write, as it came; waiters can ask for one that starts with a prefix.
class Recorder final : public Output {
 public:
  void write(std::string_view text) override {
    std::lock_guard<std::mutex> lock(mu_);
    writes_.emplace_back(text);
    cv_.notify_all();
  }
  // Looks through all writes so far, so one that came before the call counts too. After 20 seconds
  // it returns without a failure of its own; a wrong order then shows up in the caller's
  // comparison instead of hanging the test.
  void waitFor(const std::string& prefix) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait_for(lock, 20s, [&] {
      for (const std::string& w : writes_)
        if (w.starts_with(prefix)) return true;
      return false;
    });
  }
  std::vector<std::string> writes() {
    std::lock_guard<std::mutex> lock(mu_);
    return writes_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> writes_;
};

TargetReport verified(std::string rendered) { return {std::move(rendered), Outcome::Verified, 0, ""}; }

// For runs in which no check throws: being called at all fails the test, and the empty report lets
// the run go on to its end.
const FailedCheckReport kNoFailureExpected = [](const FleetTarget&, std::exception_ptr) {
  ADD_FAILURE() << "a check threw";
  return TargetReport{};
};

// Each target finishes only after the one on the next line has been
// written, so they complete in reverse. Every document, larger than a pipe
// writes atomically, must come out whole, in that order, with what the list
// said about its line.
TEST(Fleet, JsonDocumentsAreWrittenWholeInCompletionOrder) {
  TargetListReader list = listOf("# five targets\na.test\nb.test:8443\nbad:port:x\n[::1] -starttls smtp\ne.test\n");
  const std::map<int64_t, int64_t> nextLine = {{2, 3}, {3, 4}, {4, 5}, {5, 6}};
  Recorder out;
  auto document = [](const FleetTarget& t) {
    std::string what = t.spec ? t.spec->host + "|" + std::to_string(t.spec->port) + "|" + t.spec->starttls
                              : t.spec.error().text;
    return "{\"line\":" + std::to_string(t.line.number) + ",\"what\":\"" + what + "\",\"pad\":\"" +
           std::string(20000, 'x') + "\"}\n";
  };
  FleetOptions options;
  options.parallel = 5;
  options.json = true;
  FleetTotals totals = runFleet(
      list, options,
      [&](const FleetTarget& t) {
        if (auto next = nextLine.find(t.line.number); next != nextLine.end())
          out.waitFor("{\"line\":" + std::to_string(next->second) + ",");
        TargetReport r = verified(document(t));
        if (!t.spec) r.outcome = Outcome::Error, r.exitStatus = 1;
        return r;
      },
      kNoFailureExpected, out);

  std::vector<std::string> expected;
  for (auto [line, what] : std::vector<std::pair<int64_t, std::string>>{
           {6, "e.test|443|"},
           {5, "::1|25|smtp"},
           {4, "targets line 4: address bad:port:x: too many colons in address"},
           {3, "b.test|8443|"},
           {2, "a.test|443|"}}) {
    expected.push_back("{\"line\":" + std::to_string(line) + ",\"what\":\"" + what + "\",\"pad\":\"" +
                       std::string(20000, 'x') + "\"}\n");
  }
  EXPECT_EQ(out.writes(), expected);
  EXPECT_EQ(totals.targets, 5);
  EXPECT_EQ(totals.byOutcome[static_cast<size_t>(Outcome::Verified)], 4);
  EXPECT_EQ(totals.byOutcome[static_cast<size_t>(Outcome::Error)], 1);
  EXPECT_EQ(totals.worstExitStatus, 1);
  EXPECT_FALSE(totals.readError);
}

// A check that throws costs only its own target: its report says so, and
// the targets after it run as usual.
TEST(Fleet, AnExceptionBecomesItsTargetsReport) {
  TargetListReader list = listOf("ok.test\nboom.test\nint.test\nworse.test\nafter.test\n");
  Recorder out;
  FleetOptions options;
  options.parallel = 1;  // one worker: a fixed order to compare
  FleetTotals totals = runFleet(
      list, options,
      [](const FleetTarget& t) -> TargetReport {
        if (t.spec->host == "boom.test" || t.spec->host == "worse.test") throw std::runtime_error("boom");
        // Not a std::exception, so the callback below reaches its catch (...) and keeps "unknown".
        if (t.spec->host == "int.test") throw 42;
        return verified("fine\n");
      },
      [](const FleetTarget& t, std::exception_ptr e) -> TargetReport {
        // Here the callback that should describe the failure throws as well. The target then gets
        // its heading with no text under it, and still counts as an error.
        if (t.spec->host == "worse.test") throw std::bad_alloc();
        std::string what = "unknown";
        try {
          std::rethrow_exception(e);
        } catch (const std::exception& x) {
          what = x.what();
        } catch (...) {
        }
        return {"failed: " + what + "\n", Outcome::Error, 1, ""};
      },
      out);
  EXPECT_EQ(out.writes(), (std::vector<std::string>{
                              "== ok.test\nfine\n",
                              "== boom.test\nfailed: boom\n",
                              "== int.test\nfailed: unknown\n",
                              "== worse.test\n",
                              "== after.test\nfine\n",
                              "== summary: 5 targets\n"
                              "verified 2, expiring 0, not_verified 0, no_connection 0, error 3\n"
                              "line 2: boom.test: error\n"
                              "line 3: int.test: error\n"
                              "line 4: worse.test: error\n",
                          }));
  EXPECT_EQ(totals.worstExitStatus, 1);
}

// The summary lists the targets that did not verify by line, the first
// ten thousand of them, and counts the rest.
TEST(Fleet, SummaryNamesAtMostTenThousandTargets) {
  std::string text;
  const int64_t lines = 2 * static_cast<int64_t>(kMaxSummaryLines) + 10;
  for (int64_t i = 1; i <= lines; ++i) text += "h" + std::to_string(i) + ".test\n";
  TargetListReader list = listOf(text);
  // Keeps just the latest write, which at the end is the summary. It has no lock, so it relies on
  // runFleet making one write at a time even with eight workers.
  struct Last final : Output {
    std::string last;
    void write(std::string_view t) override { last = t; }
  } out;
  FleetOptions options;
  options.parallel = 8;
  FleetTotals totals = runFleet(
      list, options,
      [](const FleetTarget& t) {
        if (t.line.number % 2 == 0) return verified("");
        return TargetReport{"", t.line.number == 3 ? Outcome::NoConnection : Outcome::NotVerified,
                            t.line.number == 3 ? 4 : 3, t.line.number == 3 ? "" : "unknown_authority"};
      },
      kNoFailureExpected, out);
  EXPECT_EQ(totals.targets, lines);
  EXPECT_EQ(totals.worstExitStatus, 4);
  EXPECT_FALSE(totals.readError);

  const std::string& summary = out.last;
  const std::string head = "== summary: 20010 targets\n"
                           "verified 10005, expiring 0, not_verified 10004, no_connection 1, error 0\n"
                           "line 1: h1.test: not_verified (unknown_authority)\n"
                           "line 3: h3.test: no_connection\n"
                           "line 5: h5.test: not_verified (unknown_authority)\n";
  EXPECT_EQ(summary.substr(0, head.size()), head);
  const std::string tail = "line 19999: h19999.test: not_verified (unknown_authority)\nand 5 more\n";
  ASSERT_GE(summary.size(), tail.size());
  EXPECT_EQ(summary.substr(summary.size() - tail.size()), tail);
  // Two heading lines, one line per listed target and the "and 5 more" line.
  EXPECT_EQ(std::count(summary.begin(), summary.end(), '\n'), 2 + static_cast<long>(kMaxSummaryLines) + 1);
}

// What a descriptor received, read without waiting.
std::string drain(int fd) {
  // The terminal side stays open while this reads, so there is no end of file to wait for; 200 ms
  // of silence counts as the end.
  std::string got;
  char buffer[4096];
  while (true) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 200) <= 0) return got;
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) return got;
    got.append(buffer, static_cast<size_t>(n));
  }
}

// One worker keeps the order a, b, c. Only b.test fails, with status 3, so the failed count rises
// at the second report.
FleetTotals runThree(int progressFd, std::optional<int64_t> total, Output& out) {
  TargetListReader list = listOf("a.test\nb.test\nc.test\n");
  FleetOptions options;
  options.parallel = 1;
  options.json = true;
  options.progressFd = progressFd;
  options.total = total;
  return runFleet(
      list, options,
      [](const FleetTarget& t) {
        if (t.spec->host == "b.test") return TargetReport{"{}\n", Outcome::NotVerified, 3, ""};
        return verified("{}\n");
      },
      kNoFailureExpected, out);
}

// Progress is redrawn in place on a terminal, cleared before each report
// and at the end; anything else gets none of it.
TEST(Fleet, ProgressOnlyOnATerminal) {
  int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) GTEST_SKIP() << "no pseudo-terminal";
  // O_NOCTTY keeps the pseudo-terminal from becoming the test process's controlling terminal.
  int terminal = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
  ASSERT_GE(terminal, 0);
  // Return to the first column, then erase to the end of the line.
  const std::string clear = "\r\x1b[K";
  for (std::optional<int64_t> total : {std::optional<int64_t>(3), std::optional<int64_t>()}) {
    SCOPED_TRACE(total ? "with a total" : "without");
    Recorder out;
    runThree(terminal, total, out);
    const std::string of = total ? "/3" : "";
    // Each redraw starts with a clear of its own, and the old line is also cleared before a report
    // is written, hence two in a row between counts.
    EXPECT_EQ(drain(master), clear + "done 0" + of + ", failed 0" + clear + clear + "done 1" + of + ", failed 0" +
                                 clear + clear + "done 2" + of + ", failed 1" + clear + clear + "done 3" + of +
                                 ", failed 1" + clear);
    EXPECT_EQ(out.writes(), std::vector<std::string>(3, "{}\n"));  // nothing of it on the report's stream
  }
  ::close(terminal);
  ::close(master);

  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  Recorder out;
  // The total is given here too, so only the kind of descriptor can be what silences the progress.
  runThree(pipeFds[1], 3, out);
  ::close(pipeFds[1]);
  EXPECT_EQ(drain(pipeFds[0]), "");
  ::close(pipeFds[0]);
}

TEST(Fleet, ExitStatusIsTheWorstOfAllTargets) {
  // Severity does not follow the numbers: 1 outranks 4, and 3 outranks 5. Each pair is tried in
  // both argument orders, and each value against itself.
  const int worstFirst[] = {1, 4, 3, 5, 0};
  for (size_t i = 0; i < std::size(worstFirst); ++i) {
    for (size_t j = i; j < std::size(worstFirst); ++j) {
      EXPECT_EQ(worseExitStatus(worstFirst[i], worstFirst[j]), worstFirst[i]) << i << " " << j;
      EXPECT_EQ(worseExitStatus(worstFirst[j], worstFirst[i]), worstFirst[i]) << i << " " << j;
    }
  }
  Recorder out;
  EXPECT_EQ(runThree(-1, std::nullopt, out).worstExitStatus, 3);

  // An empty list: nothing written, nothing worse than 0.
  TargetListReader empty = listOf("# nothing\n\n");
  // Default options give text output, yet a list without targets does not even get a summary.
  Recorder none;
  FleetTotals totals = runFleet(empty, FleetOptions{}, [](const FleetTarget&) { return TargetReport{}; },
                                kNoFailureExpected, none);
  EXPECT_EQ(totals.targets, 0);
  EXPECT_EQ(totals.worstExitStatus, 0);
  EXPECT_TRUE(none.writes().empty());
}

// A list that cannot be read to its end: what was read ran, and the error
// is the caller's to report.
TEST(Fleet, ReadErrorEndsTheRunAfterWhatWasRead) {
  TargetListReader list = listOf("a.test\n", /*failAfter=*/true);
  Recorder out;
  FleetTotals totals =
      runFleet(list, FleetOptions{}, [](const FleetTarget&) { return verified("fine\n"); }, kNoFailureExpected, out);
  EXPECT_EQ(totals.targets, 1);
  ASSERT_TRUE(totals.readError);
  // "list" is the name listOf gives the reader, and the rest is the text for EIO.
  EXPECT_EQ(totals.readError->text, "read list: input/output error");
  EXPECT_EQ(out.writes().front(), "== a.test\nfine\n");
}

}  // namespace
}  // namespace chainpeek::cli
