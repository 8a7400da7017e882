/*
 * Sets up a database cluster and starts a server on it for one test. The constructor runs in a
 * fixed order: find the binaries, make directories and TLS files, run initdb, then start the
 * server and probe it. A failed step ends the constructor early, so callers look at the start
 * error before using the port.
 */
#include "support/postgres.h"

#include <signal.h>

#include <filesystem>

namespace chainpeek::testsupport {
namespace {

constexpr const char* kUser = "postgres";
constexpr const char* kInstallRoot = "/usr/lib/postgresql";

// The newest installed major version's binaries: Debian installs each under
// /usr/lib/postgresql/<major>/bin.
std::string binDir() {
  // With the error code a missing install directory gives an empty loop instead of an exception.
  std::error_code ec;
  int best = -1;
  for (const auto& entry : std::filesystem::directory_iterator(kInstallRoot, ec)) {
    const std::string name = entry.path().filename().string();
    // At most four digits pass, so stoi cannot overflow. Comparing numbers matters: as text, "9"
    // would sort above "16".
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos || name.size() > 4) continue;
    if (std::stoi(name) > best && std::filesystem::exists(entry.path() / "bin" / "postgres")) best = std::stoi(name);
  }
  // With nothing installed a path still comes back, and the checks in the constructor deal with
  // it.
  return best < 0 ? std::string(kInstallRoot) + "/bin" : std::string(kInstallRoot) + "/" + std::to_string(best) + "/bin";
}

// The SSLRequest message: length 8, code 80877103.
const std::string kSslRequest("\x00\x00\x00\x08\x04\xd2\x16\x2f", 8);

}  // namespace

Postgres::Postgres(const ServerTls& tls) : RealServer("postgres") {
  // Fast shutdown: SIGTERM would wait for every client to leave.
  stopSignal_ = SIGINT;
  const std::string bin = binDir();
  if (!prepare(bin + "/postgres") || !prepare(bin + "/initdb")) return;
  const std::string data = makeDir("data", kUser, 0700);
  const std::string sockets = makeDir("sockets", kUser, 0755);
  std::vector<std::string> tlsArgs = {"-c", "ssl=off"};
  if (tls.offered) {
    // PostgreSQL insists on a private key file closed to others, hence 0600 and the server's user
    // as owner.
    tlsArgs = {"-c", "ssl=on",
               "-c", "ssl_cert_file=" + writeFile("chain.pem", tls.chain(), kUser, 0644),
               "-c", "ssl_key_file=" + writeFile("key.pem", tls.keyPem, kUser, 0600)};
  }
  // Stops before initdb if making a directory or file has already recorded an error.
  if (!startError().empty()) return;

  ProcessOptions asPostgres;
  asPostgres.user = kUser;
  asPostgres.workDir = directory();
  ProcessResult init = runProcess(bin + "/initdb", {"-D", data, "-A", "trust", "-U", kUser, "-E", "UTF8",
                                                     "--locale=C", "--no-sync", "--no-instructions"},
                                  asPostgres);
  if (init.exitStatus != 0) {
    fail("initdb as " + std::string(kUser) + " failed: " + init.err + init.out);
    return;
  }
  // The arguments are built in a callback because the port is not known until then. The probe
  // sends the SSLRequest and expects "S" or "N", so it also shows that the TLS setting took
  // effect.
  start(bin + "/postgres", 1, kUser,
        [&](const std::vector<int>& ports) {
          // The Unix socket goes into the test's own directory, away from that of an installed
          // server.
          std::vector<std::string> args = {"-D", data, "-p", std::to_string(ports[0]), "-k", sockets,
                                           "-c", "listen_addresses=127.0.0.1", "-c", "logging_collector=off",
                                           "-c", "fsync=off"};
          args.insert(args.end(), tlsArgs.begin(), tlsArgs.end());
          return args;
        },
        {{kSslRequest, tls.offered ? "S" : "N"}});
}

}  // namespace chainpeek::testsupport
