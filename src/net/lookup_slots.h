// How many name lookups may be in flight at once, process-wide. A lookup
// runs on a thread of its own that cannot be stopped; a resolver that never
// answers keeps that thread until its own time-outs end it. Without a limit
// (a single run's case) each lookup takes a thread; with one (a fleet sets
// it from its parallelism), a lookup waits for a free slot within its own
// deadline, and the slot is given back only when the thread is done, so the
// threads stuck on a silent resolver never outnumber the limit.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>

#include "net/conn.h"

namespace chainpeek::net {

class LookupSlots {
 public:
  // 0: no limit.
  void setLimit(size_t limit);

  // Takes a slot, waiting until one is free or the deadline passes (then
  // false). Without a limit it never waits.
  bool acquire(const Deadline& deadline);
  void release();

  size_t inUse() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable freed_;
  size_t limit_ = 0;
  size_t inUse_ = 0;
};

// The process-wide slots every lookup of net::dial goes through.
LookupSlots& lookupSlots();

// Limits the name lookups in flight from now on; 0 lifts the limit.
void limitLookupsInFlight(size_t limit);

}  // namespace chainpeek::net
