/*
 * Judges certificates against a moment in time and reduces a run to one outcome with its name and
 * exit status. judgeCertificate stores a day count and a mark, both derived from nanosBetween.
 * decideOutcome and expiryWarnings only read such stored marks and compute none, so the
 * certificates, chain and anchor must be filled in before either is called.
 */
#include "report/run_result.h"

#include "base/text.h"
#include "report/report.h"

namespace chainpeek::report {
namespace {

// 128 bits wide so that every product with these constants is too; 64 bits of nanoseconds would
// overflow after about 292 years.
constexpr __int128 kNanosPerSecond = 1'000'000'000;
constexpr __int128 kNanosPerDay = kNanosPerSecond * 86'400;

// Certificates name years 0000 to 9999, so the difference always fits.
__int128 nanosBetween(const Timestamp& to, const Timestamp& from) {
  // The nanosecond difference may be negative and then borrows from the seconds: from 9.5 s to 10
  // s is 1'000'000'000 - 500'000'000.
  return (static_cast<__int128>(to.seconds) - from.seconds) * kNanosPerSecond + (to.nanos - from.nanos);
}

// An expired certificate gets no day count here: the report block above
// already gives one by its own rounding, and two counts would disagree.
std::string warningFor(const std::string& what, int64_t daysLeft, const x509::Certificate& cert, int64_t warnDays) {
  const std::string notAfter = "(NotAfter=" + formatTime(cert.notAfter) + ")\n";
  // The count is negative as soon as NotAfter has passed, because it is rounded down. With six
  // hours left it is 0, and the second form says "0 days left".
  if (daysLeft < 0) return "Warning: " + what + " has expired " + notAfter;
  return "Warning: " + what + " expires in less than " + std::to_string(warnDays) + " days: " +
         std::to_string(daysLeft) + " days left " + notAfter;
}

}  // namespace

const char* outcomeName(Outcome o) {
  switch (o) {
    case Outcome::Error: return "error";
    case Outcome::NoConnection: return "no_connection";
    case Outcome::NotVerified: return "not_verified";
    case Outcome::Expiring: return "expiring";
    case Outcome::Verified: return "verified";
  }
  return "error";
}

int exitStatusFor(Outcome o) {
  switch (o) {
    case Outcome::Error: return 1;
    case Outcome::NoConnection: return 4;
    case Outcome::NotVerified: return 3;
    case Outcome::Expiring: return 5;
    case Outcome::Verified: return 0;
  }
  // Reached only by a value outside the enumerators, which counts as an error here as in
  // outcomeName.
  return 1;
}

Outcome decideOutcome(const RunResult& r) {
  if (r.error) return Outcome::Error;
  if (!r.certificatesReached) return Outcome::NoConnection;
  // An empty optional is also unequal to true, so a run in which no verification took place ends
  // here.
  if (r.verification.verified != true) return Outcome::NotVerified;
  if (!r.target.file && !r.connection.handshakeCompleted) return Outcome::NoConnection;
  bool marked = r.verification.anchor && r.verification.anchor->expiring;
  // Every certificate the server sent counts, even one the verified chain does not use.
  for (const CertFacts& c : r.certificates) marked = marked || c.expiring;
  for (const ChainLink& l : r.verification.chain) marked = marked || l.expiring;
  return marked ? Outcome::Expiring : Outcome::Verified;
}

int64_t floorDays(const Timestamp& to, const Timestamp& from) {
  const __int128 d = nanosBetween(to, from);
  __int128 q = d / kNanosPerDay;
  // Division truncates toward zero, so a negative remainder needs one step down: -1 ns gives q = 0
  // and then -1, while exactly -1 day has no remainder and stays -1.
  if (d % kNanosPerDay != 0 && d < 0) --q;
  return static_cast<int64_t>(q);
}

bool expiresWithin(const Timestamp& notAfter, const Timestamp& now, int64_t warnDays) {
  // The comparison is strict: exactly 30 days left is not marked for warnDays 30. An expired
  // certificate has a negative difference and is marked.
  return warnDays > 0 && nanosBetween(notAfter, now) < static_cast<__int128>(warnDays) * kNanosPerDay;
}

CertFacts judgeCertificate(std::shared_ptr<const x509::Certificate> cert, const Timestamp& now,
                           int64_t warnDays) {
  CertFacts f;
  f.daysLeft = floorDays(cert->notAfter, now);
  f.expiring = expiresWithin(cert->notAfter, now, warnDays);
  // Moved last, because the lines above still read through the pointer, which must not be null.
  f.cert = std::move(cert);
  return f;
}

std::string expiryWarnings(const RunResult& r) {
  std::string out;
  for (size_t i = 0; i < r.certificates.size(); ++i)
    if (r.certificates[i].expiring)
      out += warningFor("Cert " + std::to_string(i), r.certificates[i].daysLeft, *r.certificates[i].cert, r.warnDays);
  // The anchor has its own line; a link the server sent has its Cert line.
  const std::vector<ChainLink>& chain = r.verification.chain;
  // Stops before the last link, the anchor. Written as k + 1 because size() - 1 would wrap on an
  // empty chain.
  for (size_t k = 0; k + 1 < chain.size(); ++k)
    if (!chain[k].index && chain[k].expiring)
      out += warningFor("Chain link " + std::to_string(k) + " (" + escapeControls(chain[k].name) + ")",
                        chain[k].daysLeft, *chain[k].cert, r.warnDays);
  if (r.verification.anchor && r.verification.anchor->expiring)
    out += warningFor("the trust anchor", r.verification.anchor->daysLeft, *r.verification.anchor->cert, r.warnDays);
  return out;
}

}  // namespace chainpeek::report
