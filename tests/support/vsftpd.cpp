#include "support/vsftpd.h"

namespace chainpeek::testsupport {
namespace {

constexpr const char* kVsftpd = "/usr/sbin/vsftpd";

}  // namespace

Vsftpd::Vsftpd(const ServerTls& tls) : RealServer("vsftpd") {
  if (!prepare(kVsftpd)) return;
  // Sessions chroot here; vsftpd wants it empty and not writable by them.
  const std::string empty = makeDir("empty", "", 0755);
  std::string ssl = "ssl_enable=NO\n";
  if (tls.offered) {
    ssl = "ssl_enable=YES\n"
          // vsftpd's own default list is a single legacy suite.
          "ssl_ciphers=HIGH\n"
          "rsa_cert_file=" + writeFile("chain.pem", tls.chain()) + "\n" +
          "rsa_private_key_file=" + writeFile("key.pem", tls.keyPem, "", 0600) + "\n";
  }
  start(kVsftpd, 1, "",
        [&](const std::vector<int>& ports) {
          // Local users are "enabled" only because vsftpd refuses to run with
          // no kind of login at all; no password is ever sent.
          return std::vector<std::string>{writeFile(
              "vsftpd.conf",
              "listen=YES\n"
              "listen_ipv6=NO\n"
              "listen_address=127.0.0.1\n"
              "listen_port=" + std::to_string(ports[0]) + "\n"
              "background=NO\n"
              "anonymous_enable=NO\n"
              "local_enable=YES\n"
              "secure_chroot_dir=" + empty + "\n"
              "nopriv_user=ftp\n"
              // Every command and reply into the launcher's log, which
              // vsftpd opens by name.
              "xferlog_enable=YES\n"
              "log_ftp_protocol=YES\n"
              "vsftpd_log_file=" + directory() + "/server.log\n"
              "syslog_enable=NO\n"
              "seccomp_sandbox=NO\n"
              "isolate=NO\n"
              "isolate_network=NO\n" + ssl)};
        },
        {{"", "220 "}});
}

}  // namespace chainpeek::testsupport
