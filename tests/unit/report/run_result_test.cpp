// The outcome of a run and the day counts behind -warn-days: the decision
// order scripts rely on, and whole days rounded down on both sides of zero.
#include "report/run_result.h"

#include <gtest/gtest.h>

#include <memory>

namespace chainpeek::report {
namespace {

// Sets the end date and leaves the other certificate fields at their defaults, which is enough
// because these tests look at expiry alone.
std::shared_ptr<const x509::Certificate> certEnding(Timestamp notAfter) {
  auto c = std::make_shared<x509::Certificate>();
  c->notAfter = notAfter;
  return c;
}

// Each row fills one RunResult, and together the rows pin the order in decideOutcome: an error
// first, then no certificates reached, then no positive verdict, then an unfinished handshake,
// then expiry marks, and Verified when none of these applies. Rows that meet two rules at once fix
// which wins: verifiedButNotCompleted also has a marked certificate, yet expects NoConnection.
TEST(Outcome, FirstRuleThatAppliesDecides) {
  struct Case {
    const char* name;
    bool error, reached;
    // Empty means no verdict was reached; once certificates were reached, it counts the same as a
    // false verdict and gives NotVerified.
    std::optional<bool> verified;
    bool completed, certMarked, anchorMarked;
    Outcome outcome;
    int status;
    bool chainFile = false;  // a chain file has no handshake to complete
    bool linkMarked = false;  // a chain link the server did not send
  };
  const Case cases[] = {
      {"errorBeatsEverything", true, true, true, true, true, false, Outcome::Error, 1},
      {"nothingReached", false, false, std::nullopt, false, false, false, Outcome::NoConnection, 4},
      {"nothingReachedEvenIfCompleted", false, false, std::nullopt, true, false, false, Outcome::NoConnection, 4},
      {"notVerifiedThoughHandshakeFailed", false, true, false, false, true, false, Outcome::NotVerified, 3},
      {"reachedButNoVerdict", false, true, std::nullopt, true, false, false, Outcome::NotVerified, 3},
      {"verifiedButNotCompleted", false, true, true, false, true, false, Outcome::NoConnection, 4},
      {"certificateMarked", false, true, true, true, true, false, Outcome::Expiring, 5},
      {"anchorMarked", false, true, true, true, false, true, Outcome::Expiring, 5},
      {"verified", false, true, true, true, false, false, Outcome::Verified, 0},
      {"chainLinkMarked", false, true, true, true, false, false, Outcome::Expiring, 5, false, true},
      {"chainFileVerified", false, true, true, false, false, false, Outcome::Verified, 0, true},
      {"chainFileMarked", false, true, true, false, true, false, Outcome::Expiring, 5, true},
      {"chainFileNotVerified", false, true, false, false, false, false, Outcome::NotVerified, 3, true},
      {"chainFileError", true, false, std::nullopt, false, false, false, Outcome::Error, 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunResult r;
    if (c.error) r.error = "sentence";
    if (c.chainFile) r.target.file = "fullchain.pem";
    r.certificatesReached = c.reached;
    r.verification.verified = c.verified;
    r.connection.handshakeCompleted = c.completed;
    // The first certificate is never marked, so certificateMarked passes only if decideOutcome
    // looks beyond the first entry.
    r.certificates.push_back({certEnding({}), 0, false});
    r.certificates.push_back({certEnding({}), 0, c.certMarked});
    if (c.anchorMarked) r.verification.anchor = CertFacts{certEnding({}), 0, true};
    ChainLink link;
    link.cert = certEnding({});
    link.expiring = c.linkMarked;
    r.verification.chain.push_back(link);
    EXPECT_EQ(decideOutcome(r), c.outcome);
    // Takes the expected outcome, not the computed one, so a wrong status shows up separately from
    // a wrong decision.
    EXPECT_EQ(exitStatusFor(c.outcome), c.status);
  }
}

TEST(Days, WholeDaysRoundedDownAndMarksStrictlyWithin) {
  // The half second leaves room for the -1 ns rows: 499'999'999 is still a valid nanosecond count,
  // so the seconds stay as they are.
  const Timestamp now{1'900'000'000, 500'000'000};
  constexpr int64_t kDay = 86'400;
  struct Case {
    int64_t seconds;  // NotAfter - now
    int32_t nanos;
    int64_t days;
    bool within30;
  };
  // Rounding goes toward minus infinity, not toward zero: one day and 1 ns ago is slightly below
  // -1 day, so it counts as -2, where truncation would give -1.
  const Case cases[] = {
      {0, 0, 0, true},
      {kDay - 1, 0, 0, true},
      {kDay, 0, 1, true},
      {0, -1, -1, true},  // a nanosecond ago: expired, -1
      {-kDay, 0, -1, true},
      {-kDay, -1, -2, true},
      {30 * kDay, -1, 29, true},
      {30 * kDay, 0, 30, false},  // exactly 30 × 24 hours is not less
      {100 * kDay + 3600, 0, 100, false},
  };
  for (const Case& c : cases) {
    Timestamp notAfter{now.seconds + c.seconds, now.nanos + c.nanos};
    // Borrows one second when the sum is negative, keeping nanos from 0 to 999'999'999.
    if (notAfter.nanos < 0) notAfter = {notAfter.seconds - 1, notAfter.nanos + 1'000'000'000};
    EXPECT_EQ(floorDays(notAfter, now), c.days) << c.seconds << "s " << c.nanos << "ns";
    EXPECT_EQ(expiresWithin(notAfter, now, 30), c.within30) << c.seconds << "s " << c.nanos << "ns";
    // A threshold of 0 marks nothing, not even the rows that have already expired.
    EXPECT_FALSE(expiresWithin(notAfter, now, 0));
  }
  // Year 9999 against a huge threshold: no overflow either way.
  EXPECT_TRUE(expiresWithin(Timestamp{253402300799, 0}, now, INT64_MAX));
  // The span is 315537897599 seconds, one short of 3652059 days, so it rounds down to 3652058.
  EXPECT_EQ(floorDays(Timestamp{253402300799, 0}, Timestamp{-62135596800, 0}), 3652058);
}

}  // namespace
}  // namespace chainpeek::report
