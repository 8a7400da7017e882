/*
 * Builds the TLS lines first, then hands RealServer's start() a callback that writes the rest of
 * the configuration once the port numbers are known and returns Dovecot's arguments.
 */
#include "support/dovecot.h"

namespace chainpeek::testsupport {
namespace {

constexpr const char* kDovecot = "/usr/sbin/dovecot";

}  // namespace

Dovecot::Dovecot(const ServerTls& tls) : RealServer("dovecot") {
  // Leaves the object constructed but not started; imapPort() and pop3Port() give 0 whenever
  // ports() does not hold exactly two entries.
  if (!prepare(kDovecot)) return;
  const std::string dir = directory();
  std::string ssl = "ssl = no\n";
  if (tls.offered) {
    // The leading < makes Dovecot read the value from the named file rather than take the path
    // itself as the value.
    ssl = "ssl = yes\n"
          "ssl_cert = <" + writeFile("chain.pem", tls.chain()) + "\n" +
          "ssl_key = <" + writeFile("key.pem", tls.keyPem, "", 0600) + "\n";
  }
  // Two ports are used: ports[0] for IMAP and ports[1] for POP3, the order imapPort() and
  // pop3Port() rely on. The greetings at the end follow the same order. Port 0 switches the
  // implicit-TLS listeners off.
  start(kDovecot, 2, "",
        [&](const std::vector<int>& ports) {
          // No passwords and no mailboxes: nobody logs in, the STARTTLS
          // exchange is answered by the login processes alone.
          const std::string conf = writeFile(
              "dovecot.conf",
              "base_dir = " + dir + "/run\n"
              "state_dir = " + dir + "/state\n"
              "log_path = /dev/stderr\n"
              "protocols = imap pop3\n"
              "listen = 127.0.0.1\n" + ssl +
              "service imap-login {\n"
              "  inet_listener imap {\n"
              "    address = 127.0.0.1\n"
              "    port = " + std::to_string(ports[0]) + "\n"
              "  }\n"
              "  inet_listener imaps {\n"
              "    port = 0\n"
              "  }\n"
              "}\n"
              "service pop3-login {\n"
              "  inet_listener pop3 {\n"
              "    address = 127.0.0.1\n"
              "    port = " + std::to_string(ports[1]) + "\n"
              "  }\n"
              "  inet_listener pop3s {\n"
              "    port = 0\n"
              "  }\n"
              "}\n"
              "passdb {\n"
              "  driver = static\n"
              "  args = nopassword=y\n"
              "}\n"
              "userdb {\n"
              "  driver = static\n"
              "  args = uid=dovecot gid=dovecot home=" + dir + "/home\n"
              "}\n");
          // -F keeps Dovecot in the foreground, so the process started here stays the master.
          return std::vector<std::string>{"-F", "-c", conf};
        },
        {{"", "* OK"}, {"", "+OK"}});
}

}  // namespace chainpeek::testsupport
