/*
 * Builds a configuration, starts the server as its own system user and waits until it answers an
 * XMPP stream header. Files that don't depend on the port are written first; the main
 * configuration is written inside the callback given to start(), which runs again with a fresh
 * port on each retry. Errors from the file helpers need no check here, since they are recorded
 * through fail() and start() gives up once one is set.
 */
#include "support/prosody.h"

namespace chainpeek::testsupport {
namespace {

constexpr const char* kProsody = "/usr/bin/prosody";
constexpr const char* kUser = "prosody";

// Nothing is escaped, so the text must hold no quotes, backslashes or line breaks.
std::string luaString(const std::string& s) { return "\"" + s + "\""; }

}  // namespace

Prosody::Prosody(const ServerTls& tls, const std::vector<std::string>& domains) : RealServer("prosody") {
  if (!prepare(kProsody)) return;
  if (domains.empty()) {
    fail("no domain to serve");
    return;
  }
  const std::string data = makeDir("data", kUser, 0750);
  // Prosody looks here for certificates of its own finding; there are none.
  const std::string certs = makeDir("certs", kUser, 0750);
  // Without TLS, plain-text SASL stays on offer so that the stream features
  // are those of a server that simply has no TLS, not an empty list.
  std::string tlsConf =
      "modules_enabled = { \"saslauth\" }\n"
      "modules_disabled = { \"tls\", \"s2s\", \"posix\" }\n"
      "allow_unencrypted_plain_auth = true\n";
  // The key is handed to the server's user with mode 0600, because the server reads it after
  // giving up root.
  if (tls.offered) {
    tlsConf = "modules_enabled = { \"tls\", \"saslauth\" }\n"
              "modules_disabled = { \"s2s\", \"posix\" }\n"
              "ssl = { certificate = " + luaString(writeFile("chain.pem", tls.chain(), kUser, 0644)) +
              ", key = " + luaString(writeFile("key.pem", tls.keyPem, kUser, 0600)) + " }\n";
  }
  std::string hosts;
  // Host lines go last in the configuration: settings that follow a VirtualHost line would apply
  // to that host alone.
  for (const std::string& d : domains) hosts += "VirtualHost " + luaString(d) + "\n";
  const std::string probe = "<?xml version='1.0'?><stream:stream to='" + domains.front() +
                            "' version='1.0' xmlns='jabber:client' "
                            "xmlns:stream='http://etherx.jabber.org/streams'>";
  start(kProsody, 1, kUser,
        [&](const std::vector<int>& ports) {
          const std::string conf = writeFile(
              "prosody.cfg.lua",
              "daemonize = false\n"
              "pidfile = " + luaString(directory() + "/prosody.pid") + "\n"
              "data_path = " + luaString(data) + "\n"
              "certificates = " + luaString(certs) + "\n"
              "log = { { levels = { min = \"info\" }, to = \"console\" } }\n"
              "interfaces = { \"127.0.0.1\" }\n"
              "local_interfaces = { \"127.0.0.1\" }\n"
              "c2s_ports = { " + std::to_string(ports[0]) + " }\n"
              "c2s_direct_tls_ports = { }\n"
              "legacy_ssl_ports = { }\n"
              "s2s_ports = { }\n"
              "component_ports = { }\n"
              "http_ports = { }\n"
              "https_ports = { }\n"
              "c2s_require_encryption = false\n" + tlsConf + hosts,
              kUser, 0644);
          // Staying in the foreground keeps the server under the PID that is watched and later
          // signalled.
          return std::vector<std::string>{"-F", "--config", conf};
        },
        {{probe, "stream:features"}});
}

}  // namespace chainpeek::testsupport
