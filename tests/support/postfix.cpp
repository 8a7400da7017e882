#include "support/postfix.h"

namespace chainpeek::testsupport {
namespace {

constexpr const char* kDaemonDirectory = "/usr/lib/postfix/sbin";
constexpr const char* kUser = "postfix";

}  // namespace

Postfix::Postfix(const ServerTls& tls) : RealServer("postfix") {
  const std::string master = std::string(kDaemonDirectory) + "/master";
  if (!prepare(master)) return;
  const std::string etc = makeDir("etc");
  const std::string queue = makeDir("queue");
  // What master and these daemons use of the queue directory; the rest is
  // for mail, which never comes.
  makeDir("queue/pid");
  makeDir("queue/private", kUser, 0700);
  makeDir("queue/public", kUser, 0710, "postdrop");
  const std::string data = makeDir("data", kUser, 0700);
  std::string tlsConf = "smtpd_tls_security_level = none\n";
  if (tls.offered) {
    tlsConf = "smtpd_tls_security_level = may\n"
              "smtpd_tls_chain_files = " + writeFile("key.pem", tls.keyPem, "", 0600) + ", " +
              writeFile("chain.pem", tls.chain()) + "\n";
  }
  writeFile("etc/main.cf",
            "compatibility_level = 3.6\n"
            "queue_directory = " + queue + "\n"
            "data_directory = " + data + "\n"
            "daemon_directory = " + kDaemonDirectory + "\n"
            "command_directory = /usr/sbin\n"
            "meta_directory = /etc/postfix\n"
            "shlib_directory = /usr/lib/postfix\n"
            "mail_owner = " + kUser + "\n"
            "setgid_group = postdrop\n"
            "inet_interfaces = 127.0.0.1\n"
            "inet_protocols = ipv4\n"
            "myhostname = localhost\n"
            "mydestination =\n"
            "mynetworks = 127.0.0.0/8\n"
            "local_recipient_maps =\n"
            "notify_classes =\n"
            // Clients are named by their address, never looked up.
            "smtpd_peername_lookup = no\n"
            "smtpd_tls_session_cache_database =\n"
            "maillog_file = /dev/stdout\n" + tlsConf);
  start(master, 1, "",
        [&](const std::vector<int>& ports) {
          writeFile("etc/master.cf",
                    "127.0.0.1:" + std::to_string(ports[0]) + " inet n - n - - smtpd\n"
                    "tlsmgr unix - - n 1000? 1 tlsmgr\n"
                    "postlog unix-dgram n - n - 1 postlogd\n");
          // -d: in the foreground, not detached from its parent.
          return std::vector<std::string>{"-c", etc, "-d"};
        },
        // The master outlives a test that dies (its parent-death signal
        // does not last), so it runs guarded.
        {{"", "220 "}}, true);
}

}  // namespace chainpeek::testsupport
