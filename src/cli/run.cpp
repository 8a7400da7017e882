#include "cli/run.h"

#include <cstdint>
#include <exception>
#include <memory>
#include <new>
#include <string>
#include <string_view>

#include "cli/build_info.h"
#include "cli/direct.h"
#include "cli/options.h"
#include "cli/server_name.h"
#include "starttls/protocols.h"
#include "tls/client.h"
#include "verify/bundle.h"
#include "verify/verify_dumper.h"

namespace chainpeek::cli {
namespace {

// Exit statuses of the run.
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
  std::string starttls;
};

// Empty counts as not given, like every text option.
Status knownProtocol(std::string_view name) {
  if (name.empty() || starttls::findProtocol(name) != nullptr) return Status::success();
  return Error("not one of " + starttls::protocolNames());
}

// Definition order is fixed; the usage listing sorts by name.
void defineOptions(FlagSet& flags, Options& o) {
  flags.defineBool("version", &o.showVersion, false, "Print version information and exit");
  flags.defineString("host", &o.host, "", "Hostname to verify");
  flags.defineString("ip", &o.ip, "", "Ip address to connect to");
  flags.defineInt("port", &o.port, 443, "Port number to connect to (443 by default)");
  flags.defineInt("timeout", &o.timeout, 2, "Number of seconds to wait for a connection (2)");
  flags.defineString("roots", &o.roots, "", "Filename containing pem-formatted root CA's");
  flags.defineBool("ldap", &o.ldapStartTLS, false, "Issue an LDAP StartTLS message to initiate TLS");
  flags.defineString("starttls", &o.starttls, "",
                     "Ask the server to start TLS in this protocol first: " + starttls::protocolNames() +
                         " (the protocol's port by default)",
                     &knownProtocol);
}

// -ip wins over -host; nothing is bracketed or checked.
std::string targetAddress(const Options& o) {
  return (o.ip.empty() ? o.host : o.ip) + ":" + std::to_string(o.port);
}

std::string farewell() { return std::string("Goodbye from chainpeek ") + version + "!\n"; }

// The last resort for whatever was thrown past every module: one line, and
// the run ends as failed rather than in an abort without a word.
int endOnException(Output& out) noexcept {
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
  try {
    out.write(line);
  } catch (...) {
  }
  return kFailed;
}

int runSequence(const std::vector<std::string>& args, Output& out, Output& err) {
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
  if (!o.starttls.empty() && o.ldapStartTLS) {
    err.write("-starttls and -ldap cannot be used together\n");
    err.write(flags.usage());
    return kBadSyntax;
  }
  // -ldap alone keeps port 443; a protocol named by -starttls brings its own.
  const starttls::Protocol* protocol = starttls::findProtocol(o.ldapStartTLS ? "ldap" : o.starttls);
  if (!o.starttls.empty() && !flags.given("port")) o.port = protocol->defaultPort;

  if (o.showVersion) {
    out.write(std::string("chainpeek ") + version + " (built " + buildTime + " from commit " + commit + ")\n");
    return kCompleted;
  }
  if (o.ip.empty() && o.host.empty()) {
    out.write("Must specify at least one of 'host' or 'ip'.  Run chainpeek -h for help.\n");
    return kFailed;
  }
  const std::string hostname = targetAddress(o);

  // The bundle stays open until the run ends.
  std::unique_ptr<verify::BundleFile> rootReader;
  if (!o.roots.empty()) {
    auto opened = verify::openBundle(o.roots);
    if (!opened) {
      out.write("Could not open specified root file.\n");
      return kFailed;
    }
    rootReader = std::move(*opened);
    out.write("I'm going to use '" + o.roots + "' as my roots\n");
  }

  out.write("I'm going to connect to '" + hostname + "'...\n");

  verify::DumperResult dumper = verify::getVerifyDumper(o.host, rootReader.get(), out);
  if (dumper.outcome == verify::DumperOutcome::AppendFailed) return kFailed;

  // The client has no verification of its own; the dumper (possibly none)
  // is all that sees the certificates, and it never fails the handshake
  // over a verdict.
  tls::Config tlsconfig;
  tlsconfig.verifyPeerCertificate = std::move(dumper.dumper);
  tlsconfig.whileAwaitingServer = std::move(dumper.prepare);

  if (protocol == nullptr || protocol->sendsServerName) tlsconfig.serverName = serverNameFor(hostname);
  if (protocol != nullptr) {
    // An XMPP stream is opened to the name the chain is checked for.
    const starttls::Target target{hostname, o.timeout, o.host.empty() ? o.ip : o.host, version};
    (void)protocol->run(*protocol, target, tlsconfig, starttls::LdapIo{&out, &err, systemClock()});
    return kCompleted;
  }

  Result<DirectConnection> connection = connectDirect(hostname, o.timeout, tlsconfig);
  if (!connection) {
    out.write("Oh no! I failed to connect :( err='" + connection.error().text + "'\n");
    return kCompleted;
  }
  out.write(farewell());
  return kCompleted;
}

}  // namespace

int run(const std::vector<std::string>& args, Output& out, Output& err) {
  try {
    return runSequence(args, out, err);
  } catch (...) {
    return endOnException(out);
  }
}

int main(int argc, char** argv) {
  occupyClosedStandardStreams();
  try {
    std::vector<std::string> args;
    for (int i = 0; i < argc; ++i) args.emplace_back(argv[i]);
    return run(args);
  } catch (...) {
    return endOnException(standardOutput());
  }
}

}  // namespace chainpeek::cli
