#include "cli/run.h"

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>

#include "base/text.h"
#include "cli/build_info.h"
#include "cli/chain_file.h"
#include "cli/direct.h"
#include "cli/fetch_missing.h"
#include "cli/options.h"
#include "cli/server_name.h"
#include "diagnosis/analyse.h"
#include "report/brief.h"
#include "report/json.h"
#include "report/run_result.h"
#include "starttls/protocols.h"
#include "tls/client.h"
#include "verify/bundle.h"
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
};

// Empty counts as not given, like every text option.
Status knownProtocol(std::string_view name) {
  if (name.empty() || starttls::findProtocol(name) != nullptr) return Status::success();
  return Error("not one of " + starttls::protocolNames());
}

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

// The last resort for whatever was thrown past every module: one line (or,
// with -json, a document that says it), and the run ends as failed rather
// than in an abort without a word.
int endOnException(Output& out, bool json) noexcept {
  std::string_view line = "Oh no! I hit an internal error :(\n";
  std::string detailed;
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
  if (json) {
    try {
      report::RunResult r;
      r.version = version;
      r.commit = commit;
      r.error = std::string(line.substr(0, line.size() - 1));
      r.outcome = report::Outcome::Error;
      r.exitStatus = kFailed;
      out.write(report::renderJson(r));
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

// One run: `out` receives the report in the text mode and nothing else;
// with -json every message goes to `quiet` and the document is written at
// the end.
class Sequence {
 public:
  Sequence(Output& out, Output& err, EndMode& mode) : out_(out), err_(err), mode_(mode) {}

  int run(const std::vector<std::string>& args) {
    // Without even a program name there is nothing better to call ourselves.
    const std::string programName = args.empty() ? "chainpeek" : args[0];
    FlagSet flags(programName);
    defineOptions(flags, o_);
    ParseOutcome parsed =
        flags.parse(args.empty() ? args : std::vector<std::string>(args.begin() + 1, args.end()));
    switch (parsed.kind) {
      case ParseOutcome::Kind::Help:
        err_.write(flags.usage());
        return kCompleted;
      case ParseOutcome::Kind::Error:
        err_.write(parsed.message + "\n");
        err_.write(flags.usage());
        return kBadSyntax;
      case ParseOutcome::Kind::Parsed:
        break;
    }
    if (std::string other = flags.firstGiven(connectionOptionsSet(flags, o_)); !o_.file.empty() && !other.empty()) {
      err_.write("-file and -" + other + " cannot be used together\n");
      err_.write(flags.usage());
      return kBadSyntax;
    }
    if (o_.brief && o_.json) {
      err_.write("-brief and -json cannot be used together\n");
      err_.write(flags.usage());
      return kBadSyntax;
    }
    if (!o_.starttls.empty() && o_.ldapStartTLS) {
      err_.write("-starttls and -ldap cannot be used together\n");
      err_.write(flags.usage());
      return kBadSyntax;
    }
    // -ldap alone keeps port 443; a protocol named by -starttls brings its own.
    protocol_ = starttls::findProtocol(o_.ldapStartTLS ? "ldap" : o_.starttls);
    if (!o_.starttls.empty() && !flags.given("port")) o_.port = protocol_->defaultPort;

    mode_.json = o_.json;
    mode_.exitStatus = o_.exitStatus;
    if (o_.showVersion && o_.json) {
      out_.write(report::versionJson(version, commit, builtRfc3339()));
      return kCompleted;
    }
    if (o_.showVersion) {
      out_.write(std::string("chainpeek ") + version + " (built " + buildTime + " from commit " + commit + ")\n");
      return kCompleted;
    }
    say_ = o_.json ? static_cast<Output*>(&quiet_) : &out_;
    const auto start = std::chrono::steady_clock::now();
    const std::string hostname = targetAddress(o_);
    recordTarget(hostname);

    if (o_.file.empty() && o_.ip.empty() && o_.host.empty()) {
      return fail("Must specify at least one of 'host' or 'ip'.  Run chainpeek -h for help.");
    }

    // The bundle stays open until the run ends.
    std::unique_ptr<verify::BundleFile> rootReader;
    if (!o_.roots.empty()) {
      auto opened = verify::openBundle(o_.roots);
      if (!opened) {
        result_.bundleMessages.push_back("Could not open specified root file.");
        return fail(result_.bundleMessages.back());
      }
      rootReader = std::move(*opened);
      sayLine("I'm going to use '" + o_.roots + "' as my roots");
      result_.bundleMessages.push_back("I'm going to use '" + o_.roots + "' as my roots");
    }

    if (!o_.file.empty()) return checkChainFile(rootReader.get());
    say_->write("I'm going to connect to '" + hostname + "'...\n");

    verify::Reporting reporting{&result_, o_.warnDays, !o_.json, false, compactView()};
    verify::DumperResult dumper = verify::getVerifyDumper(o_.host, rootReader.get(), *say_, systemClock(), reporting);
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
  int checkChainFile(verify::BundleFile* rootReader) {
    sayLine("I'm going to check the chain in '" + o_.file + "'");
    verify::Reporting reporting{&result_, o_.warnDays, !o_.json, true, compactView()};
    verify::DumperResult dumper = verify::getVerifyDumper(o_.host, rootReader, *say_, systemClock(), reporting);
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
  EndMode& mode_;
  NullOutput quiet_;
  Output* say_ = &out_;
  Options o_;
  const starttls::Protocol* protocol_ = nullptr;  // the -starttls row, LDAP's for -ldap; null when direct
  report::RunResult result_;
  // The roots the run verifies against; none until the verify dumper has them.
  std::shared_ptr<const report::TrustView> trust_ = std::make_shared<report::EmptyTrust>();
  RetryWithFetched retryWithFetched_;  // none until the verify dumper gives it
};

}  // namespace

int run(const std::vector<std::string>& args, Output& out, Output& err) {
  EndMode mode;
  int status = kFailed;
  try {
    Sequence sequence(out, err, mode);
    status = sequence.run(args);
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
