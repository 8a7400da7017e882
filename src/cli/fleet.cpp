#include "cli/fleet.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <queue>
#include <system_error>
#include <thread>
#include <vector>

#include "base/text.h"
#include "net/lookup_slots.h"

namespace chainpeek::cli {
namespace {

using report::Outcome;

// Each worker has a name lookup in flight at most, and room for as many
// abandoned by their deadline; more would only be threads stuck on a
// resolver that does not answer.
constexpr size_t kLookupsPerWorker = 2;

bool verifiedEnough(Outcome o) { return o == Outcome::Verified || o == Outcome::Expiring; }

// The line as people see it in headers and the summary.
std::string shownLine(const TargetLine& line) {
  if (line.tooLong) return "<a line over " + std::to_string(kMaxTargetLineLength) + " bytes>";
  return escapeControls(line.text);
}

// One line redrawn in place on a terminal, written straight to its
// descriptor; a write that fails is dropped.
class Progress {
 public:
  Progress(int fd, std::optional<int64_t> total) : fd_(fd >= 0 && ::isatty(fd) == 1 ? fd : -1), total_(total) {}

  void draw(int64_t done, int64_t failed) {
    if (fd_ < 0) return;
    std::string line = "\r\x1b[Kdone " + std::to_string(done);
    if (total_) line += "/" + std::to_string(*total_);
    line += ", failed " + std::to_string(failed);
    put(line);
  }
  // Before anything else is written to the terminal, and at the end.
  void clear() {
    if (fd_ >= 0) put("\r\x1b[K");
  }

 private:
  void put(std::string_view text) {
    while (!text.empty()) {
      ssize_t n = ::write(fd_, text.data(), text.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      text.remove_prefix(static_cast<size_t>(n));
    }
  }

  int fd_;
  std::optional<int64_t> total_;
};

// The targets that did not verify, the lowest line numbers kept.
class FailureList {
 public:
  void add(const TargetLine& line, const TargetReport& r) {
    ++count_;
    if (kept_.size() == kMaxSummaryLines && line.number > kept_.top().line) return;
    kept_.push(Entry{line.number, "line " + std::to_string(line.number) + ": " + shownLine(line) + ": " +
                                      report::outcomeName(r.outcome) +
                                      (r.errorKind.empty() ? "" : " (" + r.errorKind + ")") + "\n"});
    if (kept_.size() > kMaxSummaryLines) kept_.pop();
  }

  // The lines in line order, then how many were left out.
  std::string text() {
    std::vector<Entry> entries;
    entries.reserve(kept_.size());
    for (; !kept_.empty(); kept_.pop()) entries.push_back(kept_.top());
    std::string out;
    for (auto e = entries.rbegin(); e != entries.rend(); ++e) out += e->text;
    if (count_ > static_cast<int64_t>(entries.size()))
      out += "and " + std::to_string(count_ - static_cast<int64_t>(entries.size())) + " more\n";
    return out;
  }

 private:
  struct Entry {
    int64_t line;
    std::string text;
    bool operator<(const Entry& o) const { return line < o.line; }
  };
  std::priority_queue<Entry> kept_;  // the greatest line on top, to be dropped first
  int64_t count_ = 0;
};

class Fleet {
 public:
  Fleet(TargetListReader& list, const FleetOptions& options, const TargetCheck& check,
        const FailedCheckReport& onFailure, Output& out)
      : list_(list),
        options_(options),
        check_(check),
        onFailure_(onFailure),
        out_(out),
        progress_(options.progressFd, options.total) {}

  FleetTotals run() {
    const size_t workers = static_cast<size_t>(std::clamp<int64_t>(options_.parallel, 1, kMaxParallel));
    net::limitLookupsInFlight(kLookupsPerWorker * workers);
    progress_.draw(0, 0);
    std::vector<std::thread> threads;
    for (size_t i = 1; i < workers; ++i) {
      try {
        threads.emplace_back([this] { work(); });
      } catch (const std::system_error&) {
        break;  // fewer workers than asked: slower, not wrong
      }
    }
    work();  // this thread is a worker too
    for (std::thread& t : threads) t.join();
    net::limitLookupsInFlight(0);
    progress_.clear();
    if (fatal_) std::rethrow_exception(fatal_);
    if (!options_.json && totals_.targets > 0) out_.write(summary());
    return totals_;
  }

 private:
  // Nothing may escape a worker thread: what is not a target's own failure
  // stops the run and is rethrown by run().
  void work() noexcept {
    try {
      while (std::optional<TargetLine> line = take()) {
        FleetTarget target{*line, Error()};
        TargetReport report = checkOne(target);
        deliver(target.line, std::move(report));
      }
    } catch (...) {
      std::lock_guard<std::mutex> lock(outMu_);
      stop(std::current_exception());
    }
  }

  std::optional<TargetLine> take() {
    std::lock_guard<std::mutex> lock(listMu_);
    if (stopped_) return std::nullopt;
    auto next = list_.next();
    if (!next) {
      std::lock_guard<std::mutex> totalsLock(outMu_);
      totals_.readError = next.error();
      stopped_ = true;
      return std::nullopt;
    }
    if (!*next) stopped_ = true;
    return std::move(*next);
  }

  // The target's own boundary: whatever its parse or its check throws
  // becomes its report.
  TargetReport checkOne(FleetTarget& target) {
    try {
      target.spec = parseTargetLine(target.line, options_.defaults);
      return check_(target);
    } catch (...) {
      try {
        return onFailure_(target, std::current_exception());
      } catch (...) {
        return TargetReport{};
      }
    }
  }

  void deliver(const TargetLine& line, TargetReport report) {
    std::lock_guard<std::mutex> lock(outMu_);
    if (fatal_) return;
    try {
      progress_.clear();
      if (options_.json) {
        out_.write(report.rendered);
      } else {
        out_.write("== " + shownLine(line) + "\n" + report.rendered);
      }
    } catch (...) {
      stop(std::current_exception());
      return;
    }
    ++totals_.targets;
    ++totals_.byOutcome[static_cast<size_t>(report.outcome)];
    totals_.worstExitStatus = worseExitStatus(totals_.worstExitStatus, report.exitStatus);
    if (!verifiedEnough(report.outcome)) {
      ++failed_;
      if (!options_.json) failures_.add(line, report);
    }
    progress_.draw(totals_.targets, failed_);
  }

  // Called with outMu_ held.
  void stop(std::exception_ptr e) {
    if (!fatal_) fatal_ = std::move(e);
    stopped_ = true;
  }

  std::string summary() {
    std::string out = "== summary: " + std::to_string(totals_.targets) + " targets\n";
    const Outcome order[] = {Outcome::Verified, Outcome::Expiring, Outcome::NotVerified, Outcome::NoConnection,
                             Outcome::Error};
    for (Outcome o : order) {
      if (o != order[0]) out += ", ";
      out += std::string(report::outcomeName(o)) + " " + std::to_string(totals_.byOutcome[static_cast<size_t>(o)]);
    }
    return out + "\n" + failures_.text();
  }

  TargetListReader& list_;
  const FleetOptions& options_;
  const TargetCheck& check_;
  const FailedCheckReport& onFailure_;
  Output& out_;
  Progress progress_;

  std::mutex listMu_;  // list_
  std::atomic<bool> stopped_ = false;  // no more targets are taken
  std::mutex outMu_;  // everything below, and out_
  FleetTotals totals_;
  int64_t failed_ = 0;
  FailureList failures_;
  std::exception_ptr fatal_;
};

int severity(int status) {
  switch (status) {
    case 0: return 0;
    case 5: return 1;
    case 3: return 2;
    case 4: return 3;
    default: return 4;  // 1, and anything unforeseen
  }
}

}  // namespace

int worseExitStatus(int a, int b) { return severity(b) > severity(a) ? b : a; }

FleetTotals runFleet(TargetListReader& list, const FleetOptions& options, const TargetCheck& check,
                     const FailedCheckReport& onFailure, Output& out) {
  return Fleet(list, options, check, onFailure, out).run();
}

}  // namespace chainpeek::cli
