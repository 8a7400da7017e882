/*
 * Counts running lookups under one mutex; acquire waits on a condition variable for room, and each
 * success must be paired with exactly one release.
 */
#include "net/lookup_slots.h"

namespace chainpeek::net {

void LookupSlots::setLimit(size_t limit) {
  std::lock_guard<std::mutex> lock(mu_);
  limit_ = limit;
  // Raising or lifting the limit can make room for several waiters, so all recheck.
  freed_.notify_all();
}

bool LookupSlots::acquire(const Deadline& deadline) {
  std::unique_lock<std::mutex> lock(mu_);
  // Lowering the limit evicts nobody: with 5 in use and a new limit of 2, four releases must come
  // first.
  auto free = [this] { return limit_ == 0 || inUse_ < limit_; };
  if (deadline) {
    if (!freed_.wait_until(lock, *deadline, free)) return false;
  } else {
    freed_.wait(lock, free);
  }
  ++inUse_;
  return true;
}

void LookupSlots::release() {
  std::lock_guard<std::mutex> lock(mu_);
  --inUse_;
  freed_.notify_one();
}

size_t LookupSlots::inUse() const {
  std::lock_guard<std::mutex> lock(mu_);
  return inUse_;
}

LookupSlots& lookupSlots() {
  // Never destroyed: an abandoned lookup may give its slot back while the
  // process exits.
  static LookupSlots* slots = new LookupSlots;
  return *slots;
}

void limitLookupsInFlight(size_t limit) { lookupSlots().setLimit(limit); }

}  // namespace chainpeek::net
