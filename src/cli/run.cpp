#include "cli/run.h"

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <string_view>

#include <unistd.h>

#include "base/text.h"
#include "cli/build_info.h"
#include "cli/chain_file.h"
#include "cli/direct.h"
#include "cli/fetch_missing.h"
#include "cli/fleet.h"
#include "cli/options.h"
#include "cli/server_name.h"
#include "cli/targets.h"
#include "diagnosis/analyse.h"
#include "report/brief.h"
#include "report/json.h"
#include "report/run_result.h"
#include "starttls/protocols.h"
#include "tls/client.h"
#include "verify/bundle.h"
#include "verify/trust_source.h"
#include "verify/verify_dumper.h"

namespace chainpeek::cli {
namespace {

// Exit statuses of the run without -exit-status (which adds 3 to 5).
constexpr int kCompleted = 0;  // also a failed connection, -version and help
constexpr int kFailed = 1;     // no target, or an unusable bundle
constexpr int kBadSyntax = 2;  // the command line did not parse

struct Options {
  bool showVersion = false;
  std::string host;
  std::string ip;
  int64_t port = 443;
  int64_t timeout = 2;
  std::string roots;
  bool ldapStartTLS = false;
  // Opt-in: none of these changes a byte or a status when left unset.
  bool json = false;
  bool exitStatus = false;
  int64_t warnDays = 0;
  std::string serverName;
  std::string starttls;
  std::string file;
  bool brief = false;
  bool fetchMissing = false;
  std::string targets;
  int64_t parallel = kDefaultParallel;
};

// A refused -servername may be any length; the message shows its start.
constexpr size_t kMaxQuotedServerName = 64;

// Definition order is fixed; the usage listing sorts by name.
void defineOptions(FlagSet& flags, Options& o) {
  flags.defineBool("version", &o.showVersion, false, "Print version information and exit");
  flags.defineString("host", &o.host, "", "Hostname to verify");
  flags.defineString("ip", &o.ip, "", "Ip address to connect to");
  flags.defineInt("port", &o.port, 443, "Port number to connect to (443 by default)");
  flags.defineInt("timeout", &o.timeout, 2, "Number of seconds to wait for a connection (2)");
  flags.defineString("roots", &o.roots, "", "Filename containing pem-formatted root CA's");
  flags.defineBool("ldap", &o.ldapStartTLS, false, "Issue an LDAP StartTLS message to initiate TLS");
  flags.defineBool("json", &o.json, false, "Print the result as one JSON document instead of the report");
  flags.defineBool("exit-status", &o.exitStatus, false, "Exit with a status that tells the outcome (see the manual)");
  flags.defineInt("warn-days", &o.warnDays, 0, "Warn when a certificate expires within this many days (0: never)", 0);
  flags.defineString("servername", &o.serverName, "",
                     "Server name to send in the TLS handshake instead of the one taken from -ip or -host",
                     &acceptServerName, kMaxQuotedServerName);
  flags.defineString("starttls", &o.starttls, "",
                     "Ask the server to start TLS in this protocol first: " + starttls::protocolNames() +
                         " (the protocol's port by default)",
                     &knownProtocol);
  flags.defineString("file", &o.file, "",
                     "Check the chain in this PEM file, in the order a server sends it, instead of connecting");
  flags.defineString("targets", &o.targets, "",
                     "Check every target listed in this file (- for standard input), one per line: host[:port] "
                     "[-starttls P] [-servername NAME] [-ip ADDR]");
  flags.defineInt("parallel", &o.parallel, kDefaultParallel, "Number of -targets checked at once, from 1 to 256", 1,
                  kMaxParallel);
  flags.defineBool("brief", &o.brief, false,
                   "Print a compact report: the certificates, the chain, the verdict and the findings with their fixes");
  flags.defineBool("fetch-missing", &o.fetchMissing, false,
                   "Fetch the intermediates the server leaves out from their caIssuers URLs, and say whether the "
                   "chain verifies with them");
}

// What only a connection uses, so a chain file refuses it. An empty text or
// a false -ldap counts as not given, as everywhere; -port counts whatever
// its value.
std::vector<std::string_view> connectionOptionsSet(const FlagSet& flags, const Options& o) {
  std::vector<std::string_view> set;
  if (!o.ip.empty()) set.push_back("ip");
  if (flags.given("port")) set.push_back("port");
  if (!o.starttls.empty()) set.push_back("starttls");
  if (o.ldapStartTLS) set.push_back("ldap");
  if (!o.serverName.empty()) set.push_back("servername");
  return set;
}

// What each line of a list names instead, so -targets refuses it.
std::vector<std::string_view> perTargetOptionsSet(const FlagSet& flags, const Options& o) {
  std::vector<std::string_view> set;
  if (!o.host.empty()) set.push_back("host");
  if (!o.ip.empty()) set.push_back("ip");
  if (flags.given("port")) set.push_back("port");
  if (!o.file.empty()) set.push_back("file");
  if (!o.serverName.empty()) set.push_back("servername");
  if (o.ldapStartTLS) set.push_back("ldap");
  return set;
}

// A list line's IPv6 literal in the form the address takes it ("[::1]"),
// as a single run is given it.
std::string bracketed(const std::string& address) {
  return address.find(':') == std::string::npos ? address : "[" + address + "]";
}

// One target of a list under the run's options: everything run-wide is
// kept, so whatever the command line sets for the run applies to every
// target, and the line sets only what it names.
Options targetOptions(const Options& run, const TargetSpec& spec) {
  Options o = run;
  o.targets.clear();
  o.host = bracketed(spec.host);
  o.ip = bracketed(spec.ip);
  o.port = spec.port;
  o.starttls = spec.starttls;
  o.serverName = spec.serverName;
  return o;
}

// -ip wins over -host; nothing is bracketed or checked.
std::string targetAddress(const Options& o) {
  return (o.ip.empty() ? o.host : o.ip) + ":" + std::to_string(o.port);
}

// What the end of a run depends on beyond its status, known once the
// command line parsed.
struct EndMode {
  bool json = false;
  bool exitStatus = false;
};

// A report or document that did not reach standard output is said on
// standard error, in every mode, since the status alone may read as
// success. With -json or -exit-status a caller judges the run by its
// status, so the run fails; otherwise the status stays what it was.
int checkWritten(int status, const Output& out, Output& err, const EndMode& mode) noexcept {
  const int failed = out.firstWriteError();
  if (failed == 0) return status;
  try {
    err.write("chainpeek: write to standard output: " + errnoText(failed) + "\n");
  } catch (...) {
  }
  return mode.json || mode.exitStatus ? kFailed : status;
}

// "YYYY-MM-DD_HH:MM:SS" as RFC 3339 UTC.
std::string builtRfc3339() {
  std::string built = buildTime;
  if (built.size() > 10 && built[10] == '_') built[10] = 'T';
  return built + "Z";
}

std::string farewell() { return std::string("Goodbye from chainpeek ") + version + "!\n"; }

// The line that says what was thrown past every module, with its line end;
// `detailed` holds it when it quotes the exception. Called while handling it.
std::string_view lastResortLine(std::string& detailed) noexcept {
  std::string_view line = "Oh no! I hit an internal error :(\n";
  try {
    throw;
  } catch (const std::bad_alloc&) {
    line = "Oh no! I ran out of memory :(\n";
  } catch (const std::exception& e) {
    try {
      detailed = std::string("Oh no! I hit an internal error :( err='") + e.what() + "'\n";
      line = detailed;
    } catch (...) {
    }
  } catch (...) {
  }
  return line;
}

// The document of a run that ended in error before it learned anything.
report::RunResult failedRunResult(std::string sentence) {
  report::RunResult r;
  r.version = version;
  r.commit = commit;
  r.error = std::move(sentence);
  r.outcome = report::Outcome::Error;
  r.exitStatus = kFailed;
  return r;
}

// The last resort for whatever was thrown past every module: one line (or,
// with -json, a document that says it), and the run ends as failed rather
// than in an abort without a word.
int endOnException(Output& out, bool json) noexcept {
  std::string detailed;
  const std::string_view line = lastResortLine(detailed);
  if (json) {
    try {
      out.write(report::renderJson(failedRunResult(std::string(line.substr(0, line.size() - 1)))));
      return kFailed;
    } catch (...) {
    }
  }
  try {
    out.write(line);
  } catch (...) {
  }
  return kFailed;
}

std::optional<std::string> unlessEmpty(const std::string& text) {
  if (text.empty()) return std::nullopt;
  return text;
}

int64_t millis(std::chrono::steady_clock::duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

void recordTls(report::ConnectionFacts& c, const std::optional<tls::SessionFacts>& tls) {
  if (!tls) return;
  c.tlsVersion = unlessEmpty(tls->version);
  c.cipherSuite = unlessEmpty(tls->cipherSuite);
  c.keyExchangeGroup = unlessEmpty(tls->group);
  c.clientCertificateRequested = tls->clientCertificateRequested;
}

// A STARTTLS run, LDAP's included: the same connection facts as the direct
// mode's, and the server's answer.
void recordStartTls(report::ConnectionFacts& c, const starttls::RunFacts& run) {
  c.connectMs = millis(run.connect);
  c.remoteAddress = unlessEmpty(run.remoteAddress);
  if (run.connected) c.handshakeMs = millis(run.handshake);
  if (run.outcome) {
    report::StartTlsFacts st;
    st.accepted = run.outcome->accepted;
    // LDAP has no reply line; its answer is the result code and message.
    if (!run.outcome->resultCode) st.reply = unlessEmpty(run.outcome->reply);
    st.resultCode = run.outcome->resultCode;
    st.diagnosticMessage = run.outcome->diagnosticMessage;
    c.starttls = st;
  }
  recordTls(c, run.tls);
  c.handshakeCompleted = run.handshakeCompleted;
  c.error = run.error;
  c.stage = run.stage;
  c.bytesReceived = static_cast<int64_t>(run.bytesReceived);
  c.timedOut = run.timedOut;
}

// What every target of the run verifies against, loaded once before the
// first: the -roots bundle or the system store. A bundle that gives none is
// said by each target where a single run says it.
struct RunTrust {
  bool rootsOpened = true;
  std::shared_ptr<const verify::TrustSource> source;  // null when the bundle gave none
  std::optional<verify::BundleFailure> failure;       // why, then
};

RunTrust loadRunTrust(const std::string& roots) {
  RunTrust t;
  if (roots.empty()) {
    t.source = verify::TrustSource::systemStore();
    return t;
  }
  auto opened = verify::openBundle(roots);
  if (!opened) {
    t.rootsOpened = false;
    return t;
  }
  auto loaded = verify::loadBundleTrust(*opened.value());
  if (loaded)
    t.source = loaded.value();
  else
    t.failure = loaded.error();
  return t;
}

constexpr const char* kUnopenedRootsSentence = "Could not open specified root file.";
std::string rootsSentence(const std::string& roots) { return "I'm going to use '" + roots + "' as my roots"; }

// One target's run, the single run's and each list target's alike: `out`
// receives the report in the text mode and nothing else; with -json every
// message goes to `quiet` and the document is written at the end. A list
// target (`listLine` set) leaves the -roots sentence to the run, which says
// it once.
class Sequence {
 public:
  Sequence(const Options& o, const RunTrust& trust, Output& out, Output& err,
           std::optional<int64_t> listLine = std::nullopt)
      : out_(out),
        err_(err),
        o_(o),
        // -ldap alone keeps its port; a protocol named by -starttls brought its own.
        protocol_(starttls::findProtocol(o.ldapStartTLS ? "ldap" : o.starttls)),
        runTrust_(trust),
        listLine_(listLine) {}

  const report::RunResult& result() const { return result_; }

  int run() {
    say_ = o_.json ? static_cast<Output*>(&quiet_) : &out_;
    const auto start = std::chrono::steady_clock::now();
    const std::string hostname = targetAddress(o_);
    recordTarget(hostname);

    if (o_.file.empty() && o_.ip.empty() && o_.host.empty()) {
      return fail("Must specify at least one of 'host' or 'ip'.  Run chainpeek -h for help.");
    }

    if (!o_.roots.empty()) {
      const std::string sentence = runTrust_.rootsOpened ? rootsSentence(o_.roots) : kUnopenedRootsSentence;
      if (!listLine_) sayLine(sentence);
      result_.bundleMessages.push_back(sentence);
      if (!runTrust_.rootsOpened) {
        result_.error = sentence;
        return finish(kFailed);
      }
    }

    if (!o_.file.empty()) return checkChainFile();
    say_->write("I'm going to connect to '" + hostname + "'...\n");

    verify::Reporting reporting{&result_, o_.warnDays, !o_.json, false, compactView()};
    verify::DumperResult dumper = verifyDumper(reporting);
    if (dumper.outcome == verify::DumperOutcome::AppendFailed) return finish(kFailed);
    if (dumper.trust) trust_ = dumper.trust;
    retryWithFetched_ = dumper.retryWithFetched;
    result_.connection.timeoutSeconds = o_.timeout;

    // The client has no verification of its own; the dumper (possibly none)
    // is all that sees the certificates, and it never fails the handshake
    // over a verdict.
    tls::Config tlsconfig;
    tlsconfig.verifyPeerCertificate = std::move(dumper.dumper);
    tlsconfig.whileAwaitingServer = std::move(dumper.prepare);

    tlsconfig.serverName = serverNameSent(hostname).value_or("");
    if (protocol_ != nullptr) {
      // An XMPP stream is opened to the name the handshake is for.
      const std::string domain = xmppDomain(!o_.serverName.empty() ? o_.serverName : !o_.host.empty() ? o_.host : o_.ip);
      const starttls::Target target{hostname, o_.timeout, domain, [this](const starttls::RunFacts& facts) {
                                      recordStartTls(result_.connection, facts);
                                      endOfRun(facts.failure, protocol_->quotesFailure);
                                    }};
      const starttls::RunFacts facts =
          protocol_->run(*protocol_, target, tlsconfig, starttls::LdapIo{say_, &err_, systemClock()});
      recordStartTls(result_.connection, facts);
      result_.connection.totalMs = millis(std::chrono::steady_clock::now() - start);
      return finish(kCompleted);
    }

    DirectFacts facts;
    Result<DirectConnection> connection = connectDirect(hostname, o_.timeout, tlsconfig, &facts);
    recordDirect(facts, connection);
    result_.connection.totalMs = millis(std::chrono::steady_clock::now() - start);
    endOfRun(connection ? std::nullopt : std::optional<Error>(connection.error()), true);
    return finish(kCompleted);
  }

 private:
  void sayLine(const std::string& sentence) { say_->write(sentence + "\n"); }

  // A chain file stands in for the connection: its certificates go to the
  // same dumper a server's would. Every run that gets past the bundle ends
  // with the farewell; one that checked nothing ends with status 1.
  int checkChainFile() {
    sayLine("I'm going to check the chain in '" + o_.file + "'");
    verify::Reporting reporting{&result_, o_.warnDays, !o_.json, true, compactView()};
    verify::DumperResult dumper = verifyDumper(reporting);
    if (dumper.outcome == verify::DumperOutcome::AppendFailed) return finish(kFailed);
    if (dumper.trust) trust_ = dumper.trust;
    retryWithFetched_ = dumper.retryWithFetched;
    Result<std::vector<Bytes>> certs = readChainFile(o_.file);
    Status reported = certs ? Status::success() : Status(certs.error());
    if (certs && dumper.dumper) reported = dumper.dumper(certs.value());
    if (!reported) {
      sayLine(reported.error().text);
      result_.error = reported.error().text;
    }
    endOfRun(std::nullopt, true);
    return finish(result_.error ? kFailed : kCompleted);
  }

  // The callback that verifies over the run's trust; when the bundle gave
  // none, its sentence is said here, where a bundle is read.
  verify::DumperResult verifyDumper(const verify::Reporting& reporting) {
    if (runTrust_.source)
      return verify::getVerifyDumper(o_.host, *runTrust_.source, *say_, systemClock(), reporting);
    const verify::BundleFailure& failure = *runTrust_.failure;
    if (reporting.text) sayLine(failure.sentence);
    result_.bundleMessages.push_back(failure.sentence);
    result_.error = failure.sentence;
    return {failure.unusable ? verify::DumperOutcome::AppendFailed : verify::DumperOutcome::NoDumper, nullptr, nullptr,
            nullptr, nullptr};
  }

  // The end of every connection, in every mode: called once the run's facts
  // are complete and before the connection is closed. The failure line or
  // the farewell; the findings are worked out here, and only when
  // something prints them.
  void endOfRun(const std::optional<Error>& failure, bool quoted) {
    if (findingsWanted()) result_.findings = diagnosis::analyse(result_, *trust_);
    if (o_.fetchMissing) fetchMissing(result_, *trust_, retryWithFetched_, o_.timeout);
    if (failure)
      say_->write(quoted ? "Oh no! I failed to connect :( err='" + failure->text + "'\n"
                         : "Oh no! I failed to connect :( err=" + failure->text + "\n");
    // -brief gathers the requests into its closing part, after the
    // connection line; the report says them on their own.
    if (o_.brief)
      say_->write(report::briefClosing(result_, colourAllowed(out_), fetchText()));
    else
      say_->write(fetchText());
    if (!failure) say_->write(farewell());
  }

  // Every request the run made; only -fetch-missing makes any.
  std::string fetchText() const { return o_.fetchMissing ? fetchLines(result_.fetches) : std::string(); }

  // Whether an opt-in output shows the findings, or -fetch-missing needs
  // them to know what to fetch; a run without either does not work them out.
  bool findingsWanted() const { return o_.json || o_.brief || o_.fetchMissing; }

  // -brief's view of the certificates and the verdict, in place of the
  // verify dumper's own report; none otherwise.
  std::function<std::string(const report::RunResult&)> compactView() const {
    if (!o_.brief) return nullptr;
    return [colour = colourAllowed(out_)](const report::RunResult& r) { return report::briefCertificates(r, colour); };
  }

  // A sentence that ends the run with status 1.
  int fail(const std::string& sentence) {
    sayLine(sentence);
    result_.error = sentence;
    return finish(kFailed);
  }

  // `status` is what the run ends with without -exit-status.
  int finish(int status) {
    result_.outcome = report::decideOutcome(result_);
    result_.exitStatus = o_.exitStatus ? report::exitStatusFor(result_.outcome) : status;
    if (o_.json) out_.write(report::renderJson(result_));
    return result_.exitStatus;
  }

  void recordTarget(const std::string& hostname) {
    result_.version = version;
    result_.commit = commit;
    report::TargetFacts& t = result_.target;
    t.line = listLine_;
    t.host = unlessEmpty(o_.host);
    t.ip = unlessEmpty(o_.ip);
    t.port = o_.port;
    t.address = hostname;
    t.protocol = protocol_ != nullptr ? std::string(protocol_->name) : "direct";
    t.serverName = serverNameSent(hostname);
    if (!o_.file.empty()) {
      t.protocol = "file";
      t.serverName.reset();
      t.file = o_.file;
    }
    if (!o_.roots.empty()) {
      result_.verification.bundle = true;
      result_.verification.bundlePath = o_.roots;
    }
  }

  // The name the handshake announces, or none. -servername replaces the name
  // taken from the target, by the same rule, in every mode; without it, only
  // LDAP announces none.
  std::optional<std::string> serverNameSent(const std::string& hostname) const {
    if (!o_.serverName.empty()) return unlessEmpty(serverNameGiven(o_.serverName));
    if (protocol_ != nullptr && !protocol_->sendsServerName) return std::nullopt;
    return unlessEmpty(serverNameFor(hostname));
  }

  void recordDirect(const DirectFacts& f, const Result<DirectConnection>& connection) {
    report::ConnectionFacts& c = result_.connection;
    c.connectMs = millis(f.connect);
    c.remoteAddress = unlessEmpty(f.remoteAddress);
    if (!f.remoteAddress.empty()) c.handshakeMs = millis(f.handshake);
    recordTls(c, f.tls);
    c.handshakeCompleted = connection.ok();
    if (!connection) c.error = connection.error().text;
    c.stage = f.stage;
    c.bytesReceived = static_cast<int64_t>(f.bytesReceived);
    c.timedOut = f.timedOut;
    if (f.tls) c.firstBytes = f.tls->rejectedFirstBytes;
  }

  Output& out_;
  Output& err_;
  NullOutput quiet_;
  Output* say_ = &out_;
  const Options o_;
  const starttls::Protocol* protocol_;  // the -starttls row, LDAP's for -ldap; null when direct
  const RunTrust& runTrust_;
  const std::optional<int64_t> listLine_;
  report::RunResult result_;
  // The roots the run verifies against; none until the verify dumper has them.
  std::shared_ptr<const report::TrustView> trust_ = std::make_shared<report::EmptyTrust>();
  RetryWithFetched retryWithFetched_;  // none until the verify dumper gives it
};

// A target's report as the fleet writes it and sums it up.
TargetReport fleetReport(std::string rendered, const report::RunResult& r) {
  TargetReport t;
  t.rendered = std::move(rendered);
  t.outcome = r.outcome;
  t.exitStatus = r.exitStatus;
  t.errorKind = r.verification.errorKind.value_or(r.connection.stage.value_or(""));
  return t;
}

// A target that ended in error before its run began: a line that did not
// parse, or a run that threw. Its sentence is all its report says.
TargetReport failedTargetReport(const Options& o, const TargetLine& line, std::string sentence, bool malformed) {
  report::RunResult r = failedRunResult(sentence);
  r.target.line = line.number;
  r.target.malformed = malformed;
  if (!o.starttls.empty()) r.target.protocol = o.starttls;
  return fleetReport(o.json ? report::renderJson(r) : sentence + "\n", r);
}

// Standard error shared by the targets' runs (LDAP's log lines): one
// writer at a time.
class SharedOutput final : public Output {
 public:
  explicit SharedOutput(Output& inner) : inner_(inner) {}
  void write(std::string_view text) override {
    std::lock_guard<std::mutex> lock(mu_);
    inner_.write(text);
  }
  int firstWriteError() const override {
    std::lock_guard<std::mutex> lock(mu_);
    return inner_.firstWriteError();
  }

 private:
  Output& inner_;
  mutable std::mutex mu_;
};

// Every target of the -targets list, each through the same run as a single
// target's, over one trust loaded beforehand. The status folds the
// targets' under -exit-status; otherwise it is what a single run's would be
// for the run-wide bundle.
int runTargets(const Options& o, Output& out, Output& err) {
  auto list = openTargetList(o.targets);
  if (!list) {
    err.write("Could not read the targets file: " + list.error().text + "\n");
    return kFailed;
  }
  const RunTrust trust = loadRunTrust(o.roots);
  if (trust.source) trust.source->prepare();
  if (!o.json && !o.roots.empty()) out.write(std::string(trust.rootsOpened ? rootsSentence(o.roots) : kUnopenedRootsSentence) + "\n");

  FleetOptions fleet;
  fleet.parallel = o.parallel;
  fleet.json = o.json;
  fleet.defaults.starttls = o.starttls;
  // Progress goes to the process's own standard error, and only a terminal
  // shows it; only then is the list counted first.
  if (&err == &standardError() && ::isatty(STDERR_FILENO) == 1) {
    fleet.progressFd = STDERR_FILENO;
    fleet.total = list.value()->countTargets();
  }
  SharedOutput sharedErr(err);
  const TargetCheck check = [&](const FleetTarget& target) {
    if (!target.spec) return failedTargetReport(o, target.line, target.spec.error().text, true);
    StringOutput rendered;
    Sequence sequence(targetOptions(o, target.spec.value()), trust, rendered, sharedErr, target.line.number);
    sequence.run();
    return fleetReport(rendered.text(), sequence.result());
  };
  const FailedCheckReport onFailure = [&](const FleetTarget& target, std::exception_ptr thrown) {
    std::string detailed;
    std::string_view line;
    try {
      std::rethrow_exception(thrown);
    } catch (...) {
      line = lastResortLine(detailed);
    }
    return failedTargetReport(o, target.line, std::string(line.substr(0, line.size() - 1)), false);
  };
  const FleetTotals totals = runFleet(list.value()->reader(), fleet, check, onFailure, out);
  if (totals.readError) {
    err.write("Could not read the targets file: " + totals.readError->text + "\n");
    return kFailed;
  }
  if (o.exitStatus) return totals.worstExitStatus;
  return trust.rootsOpened && !(trust.failure && trust.failure->unusable) ? kCompleted : kFailed;
}

// The command line, then one run or a run over a list.
int runCommandLine(const std::vector<std::string>& args, Output& out, Output& err, EndMode& mode) {
  // Without even a program name there is nothing better to call ourselves.
  const std::string programName = args.empty() ? "chainpeek" : args[0];
  Options o;
  FlagSet flags(programName);
  defineOptions(flags, o);
  ParseOutcome parsed = flags.parse(args.empty() ? args : std::vector<std::string>(args.begin() + 1, args.end()));
  switch (parsed.kind) {
    case ParseOutcome::Kind::Help:
      err.write(flags.usage());
      return kCompleted;
    case ParseOutcome::Kind::Error:
      err.write(parsed.message + "\n");
      err.write(flags.usage());
      return kBadSyntax;
    case ParseOutcome::Kind::Parsed:
      break;
  }
  const auto conflict = [&](const std::string& first, const std::string& other) {
    err.write("-" + first + " and -" + other + " cannot be used together\n");
    err.write(flags.usage());
    return kBadSyntax;
  };
  if (std::string other = flags.firstGiven(perTargetOptionsSet(flags, o)); !o.targets.empty() && !other.empty())
    return conflict("targets", other);
  if (std::string other = flags.firstGiven(connectionOptionsSet(flags, o)); !o.file.empty() && !other.empty())
    return conflict("file", other);
  if (o.brief && o.json) return conflict("brief", "json");
  if (!o.starttls.empty() && o.ldapStartTLS) return conflict("starttls", "ldap");
  if (!o.starttls.empty() && !flags.given("port")) o.port = starttls::findProtocol(o.starttls)->defaultPort;

  mode.json = o.json;
  mode.exitStatus = o.exitStatus;
  if (o.showVersion && o.json) {
    out.write(report::versionJson(version, commit, builtRfc3339()));
    return kCompleted;
  }
  if (o.showVersion) {
    out.write(std::string("chainpeek ") + version + " (built " + buildTime + " from commit " + commit + ")\n");
    return kCompleted;
  }
  if (!o.targets.empty()) return runTargets(o, out, err);
  // Without a target the run ends before it would verify anything.
  const bool aimed = !o.file.empty() || !o.ip.empty() || !o.host.empty();
  const RunTrust trust = aimed ? loadRunTrust(o.roots) : RunTrust{};
  return Sequence(o, trust, out, err).run();
}

}  // namespace

int run(const std::vector<std::string>& args, Output& out, Output& err) {
  EndMode mode;
  int status = kFailed;
  try {
    status = runCommandLine(args, out, err, mode);
  } catch (...) {
    status = endOnException(out, mode.json);
  }
  return checkWritten(status, out, err, mode);
}

int main(int argc, char** argv) {
  occupyClosedStandardStreams();
  try {
    std::vector<std::string> args;
    for (int i = 0; i < argc; ++i) args.emplace_back(argv[i]);
    return run(args);
  } catch (...) {
    return checkWritten(endOnException(standardOutput(), false), standardOutput(), standardError(), EndMode{});
  }
}

}  // namespace chainpeek::cli
