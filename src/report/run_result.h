// The facts of one run, collected once while it goes: the target, the
// connection, the certificates the server sent, the verification and what
// the bundle loader said. The text report prints them as they arrive; the
// JSON document (report/json.h) renders the whole value when the run ends.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/time.h"
#include "report/finding.h"
#include "x509/certificate.h"

namespace chainpeek::report {

// How a run ended, from the worst to the best; exitStatusFor gives each its
// status under -exit-status.
enum class Outcome { Error, NoConnection, NotVerified, Expiring, Verified };
const char* outcomeName(Outcome o);
int exitStatusFor(Outcome o);

struct TargetFacts {
  std::optional<std::string> host, ip;  // the option texts; null when empty
  int64_t port = 0;
  std::string address;                  // -ip or -host, a colon, the port
  std::string protocol = "direct";      // "direct", "file", or the STARTTLS protocol's name
  std::optional<std::string> serverName;  // sent, or that would have been sent
  // The -file path: the certificates came from it, and nothing was dialled,
  // so the address, the port and the connection are not facts of the run.
  std::optional<std::string> file;
  // The target's line in a -targets list, counting from 1; null on a single run.
  std::optional<int64_t> line;
  // A list line that did not parse: no host, address or port was learned.
  bool malformed = false;
};

// The answer to a request to start TLS inside another protocol.
struct StartTlsFacts {
  bool accepted = false;
  std::optional<std::string> reply;  // the server's last reply line, where the protocol has lines
  std::optional<int64_t> resultCode;
  std::optional<std::string> diagnosticMessage;
};

// Unknown fields (the run did not get that far) stay empty.
struct ConnectionFacts {
  std::optional<std::string> remoteAddress;  // as dialled, host:port
  std::optional<std::string> tlsVersion, cipherSuite, keyExchangeGroup;
  std::optional<bool> clientCertificateRequested;
  bool handshakeCompleted = false;
  std::optional<std::string> error;  // what ended the connection or the handshake
  std::optional<StartTlsFacts> starttls;
  std::optional<int64_t> connectMs, handshakeMs, totalMs;
  // Recorded by the layer that saw them, never read back out of an error
  // text: where a failed connection stopped ("dial", "starttls",
  // "handshake"), every byte read before the handshake ended, and, in the
  // direct mode, up to 64 of the bytes held when the first record header
  // was not TLS.
  std::optional<std::string> stage;
  int64_t bytesReceived = 0;
  std::optional<Bytes> firstBytes;
  bool timedOut = false;      // the time limit ended the connection
  int64_t timeoutSeconds = 0;  // -timeout
};

// A certificate as the run judged it against the verification time.
struct CertFacts {
  std::shared_ptr<const x509::Certificate> cert;
  int64_t daysLeft = 0;  // whole days to NotAfter, rounded down
  bool expiring = false;  // marked by -warn-days
};

struct ChainLink {
  std::shared_ptr<const x509::Certificate> cert;
  std::optional<size_t> index;  // first certificate the server sent with these bytes
  const char* source = "server";  // "server", "bundle", "system" or "fetched"
  int64_t daysLeft = 0;   // as CertFacts
  bool expiring = false;  // as CertFacts
  std::string name;       // how a warning names a link the server did not send
};

struct Hints {
  std::string commonName;             // certificate 0's
  std::vector<std::string> dnsNames;  // certificate 0's
  x509::Name issuerNeeded;            // issuer of the last certificate the server sent
};

// The verification tried again with intermediates fetched from caIssuers
// URLs (-fetch-missing): what a client that fetches them would see.
struct RetryFacts {
  bool verified = false;
  std::optional<std::string> error;
  std::optional<std::string> errorKind;
  std::vector<ChainLink> chain;  // leaf to anchor; empty unless verified
  // In the order fetched, each the issuer of the one before: the order to
  // send them in after the server's certificates.
  std::vector<std::shared_ptr<const x509::Certificate>> fetched;
};

struct VerificationFacts {
  std::optional<std::string> nameChecked;  // the -host text when a name test ran
  bool bundle = false;                     // trust from -roots rather than the system store
  std::optional<std::string> bundlePath;
  std::optional<bool> verified;  // empty when no verification ran
  std::optional<std::string> error;
  std::optional<std::string> errorKind;
  std::vector<ChainLink> chain;  // leaf to anchor; empty unless verified
  std::optional<CertFacts> anchor;
  std::optional<Hints> hints;
  std::optional<RetryFacts> withFetched;  // none unless something was fetched
};

// One HTTP request of the run, redirects included.
struct FetchFacts {
  std::string url;
  std::string purpose;  // "ca_issuers"
  std::optional<int64_t> httpStatus;
  int64_t bytes = 0;
  int64_t milliseconds = 0;
  std::optional<std::string> error;  // none when fetched and understood
};

struct RunResult {
  std::string version, commit;
  TargetFacts target;
  ConnectionFacts connection;
  // The verify dumper was called with the server's certificates.
  bool certificatesReached = false;
  std::vector<CertFacts> certificates;
  Timestamp verificationTime;
  int64_t warnDays = 0;
  VerificationFacts verification;
  std::vector<std::string> bundleMessages;
  std::vector<Finding> findings;  // worked out only when something prints them
  std::vector<FetchFacts> fetches;  // only with -fetch-missing
  std::optional<std::string> error;  // a sentence that makes the outcome Error
  Outcome outcome = Outcome::Error;
  int exitStatus = 0;
};

// The first that applies: an error; no certificates reached the verify
// dumper; the chain did not verify; the handshake did not complete (not
// for a chain file, which has none); a certificate marked by -warn-days;
// otherwise verified.
Outcome decideOutcome(const RunResult& r);

// Whole days from `from` to `to`, rounded down, so any moment before `from`
// gives a negative count.
int64_t floorDays(const Timestamp& to, const Timestamp& from);

// NotAfter less than warnDays × 24 hours after `now`; never for warnDays 0.
bool expiresWithin(const Timestamp& notAfter, const Timestamp& now, int64_t warnDays);

CertFacts judgeCertificate(std::shared_ptr<const x509::Certificate> cert, const Timestamp& now,
                           int64_t warnDays);

// "Warning: ..." lines of the text report for every marked certificate: the
// ones the server sent, then the links of the verified chain it did not send
// by position, then the trust anchor.
std::string expiryWarnings(const RunResult& r);

}  // namespace chainpeek::report
