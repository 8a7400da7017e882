/*
 * Runs real libssl handshakes with clients on a background thread and keeps a HandshakeRecord of
 * each, successful or not. The constructor turns the options into an SSL_CTX through setUp() and
 * starts the thread only if that gave no error. serve() accepts one client after another, and
 * serveOne() hangs onMessage on the connection, so messages and alerts land in the record while
 * SSL_accept and SSL_read run. Finished records are stored under mu_, and wait() joins the thread
 * before copying them.
 */
#include "support/tls_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/x509.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstring>

#include "support/cert_factory.h"

namespace chainpeek::testing {

// Reading the queue also empties it, oldest error first, so a later failure is not described with
// old ones.
std::string drainOpensslErrors() {
  std::string text;
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!text.empty()) text += "; ";
    text += buf;
  }
  return text;
}

TlsServerOptions& TlsServerOptions::useChain(const std::vector<Cert>& chain) {
  chainDer.clear();
  for (const auto& c : chain) chainDer.push_back(c.der);
  // The chain must start with the leaf, whose key is used. An empty chain clears the key, which
  // setUp() then reports as an error.
  key = chain.empty() ? nullptr : chain.front().key.pkey;
  return *this;
}

namespace {

struct X509Deleter {
  void operator()(X509* x) const { X509_free(x); }
};

std::unique_ptr<X509, X509Deleter> parseX509(const Bytes& der) {
  const unsigned char* p = der.data();
  return std::unique_ptr<X509, X509Deleter>(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

// Counts the certificates of a Certificate handshake message body.
int countCertificates(ByteView body, int version) {
  Reader r(body);
  // TLS 1.3 puts a context before the list and extensions after each certificate. An empty list
  // counts as 0, a malformed one as -1.
  if (version == TLS1_3_VERSION) {
    ByteView context;
    if (!r.u8Prefixed(context)) return -1;
  }
  Reader list;
  if (!r.u24Prefixed(list)) return -1;
  int n = 0;
  while (!list.empty()) {
    ByteView cert, extensions;
    if (!list.u24Prefixed(cert)) return -1;
    if (version == TLS1_3_VERSION && !list.u16Prefixed(extensions)) return -1;
    ++n;
  }
  return n;
}

void onMessage(int writeP, int version, int contentType, const void* buf, size_t len, SSL* ssl,
               void* arg) {
  // Points to serveOne()'s local record; libssl calls this on the same thread, so no lock is
  // needed.
  auto* rec = static_cast<HandshakeRecord*>(arg);
  const auto* bytes = static_cast<const uint8_t*>(buf);
  if (contentType == SSL3_RT_ALERT && len >= 2) {
    (writeP ? rec->alertsSent : rec->alertsReceived).push_back(bytes[1]);
    if (!writeP && bytes[1] == SSL_AD_CLOSE_NOTIFY) rec->closeNotifyReceived = true;
    return;
  }
  // libssl reports the change_cipher_spec records it sends, but of those it
  // receives only the record header.
  if ((contentType == SSL3_RT_CHANGE_CIPHER_SPEC && writeP) ||
      (contentType == SSL3_RT_HEADER && !writeP && len >= 1 && bytes[0] == SSL3_RT_CHANGE_CIPHER_SPEC)) {
    rec->flow.push_back({writeP == 0, SSL3_RT_CHANGE_CIPHER_SPEC, -1, false});
    return;
  }
  if (contentType != SSL3_RT_HANDSHAKE || len < 4) return;
  // A HelloRetryRequest is a ServerHello whose random is a fixed value.
  static const uint8_t kRetryRandom[] = {0xCF, 0x21, 0xAD, 0x74, 0xE5, 0x9A, 0x61, 0x11, 0xBE, 0x1D, 0x8C,
                                         0x02, 0x1E, 0x65, 0xB8, 0x91, 0xC2, 0xA2, 0x11, 0x16, 0x7A, 0xBB,
                                         0x8C, 0x5E, 0x07, 0x9E, 0x09, 0xE2, 0xC8, 0xA8, 0x33, 0x9C};
  // The random follows the 4-byte message header and the 2-byte version, so it starts at offset 6
  // and needs a len of at least 38.
  bool retry = bytes[0] == SSL3_MT_SERVER_HELLO && len >= 6 + sizeof kRetryRandom &&
               std::equal(kRetryRandom, kRetryRandom + sizeof kRetryRandom, bytes + 6);
  rec->flow.push_back({writeP == 0, contentType, bytes[0], retry});
  if (writeP) return;
  switch (bytes[0]) {
    case SSL3_MT_CLIENT_HELLO:
      // After a HelloRetryRequest the client sends a second hello, which raises the count to 2 but
      // leaves the saved first one alone.
      if (rec->clientHellos++ == 0) rec->firstClientHello.assign(bytes, bytes + len);
      break;
    case SSL3_MT_CERTIFICATE:
      // A client without a certificate can send an empty list, so this may be true with a count of
      // 0.
      rec->clientSentCertificate = true;
      // SSL_version() is settled by the time the client's Certificate arrives.
      rec->clientCertificateCount = countCertificates(ByteView(bytes + 4, len - 4), SSL_version(ssl));
      break;
    default:
      break;
  }
}

void onKeylog(const SSL* ssl, const char* line) {
  // The callback has no argument of its own, so the options are reached through the context, where
  // setUp() stored their address.
  auto* options = static_cast<TlsServerOptions*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl)));
  if (options && options->keylog) options->keylog(line);
}

int acceptAnyClientCertificate(int, X509_STORE_CTX*) { return 1; }

}  // namespace

TlsServer::TlsServer(TlsServerOptions options)
    : options_(std::move(options)), ctx_(SSL_CTX_new(TLS_server_method()), SSL_CTX_free), listener_(options_.ipv6) {
  startError_ = setUp();
  if (startError_.empty()) thread_ = std::thread([this] { serve(); });
}

std::string TlsServer::setUp() {
  auto fail = [](const std::string& what) {
    std::string detail = drainOpensslErrors();
    return detail.empty() ? what : what + ": " + detail;
  };
  SSL_CTX* ctx = ctx_.get();
  if (!ctx) return fail("SSL_CTX_new");
  SSL_CTX_set_app_data(ctx, &options_);
  // The level must be set before the certificates, which libssl checks against it as they are
  // added; a negative value keeps the default.
  if (options_.securityLevel >= 0) SSL_CTX_set_security_level(ctx, options_.securityLevel);
  if (!SSL_CTX_set_min_proto_version(ctx, options_.minVersion) ||
      !SSL_CTX_set_max_proto_version(ctx, options_.maxVersion))
    return fail("protocol version range");
  if (!options_.cipherList.empty() && !SSL_CTX_set_cipher_list(ctx, options_.cipherList.c_str()))
    return fail("cipher list " + options_.cipherList);
  if (!options_.cipherSuites.empty() && !SSL_CTX_set_ciphersuites(ctx, options_.cipherSuites.c_str()))
    return fail("cipher suites " + options_.cipherSuites);
  if (!options_.groups.empty() && !SSL_CTX_set1_groups_list(ctx, options_.groups.c_str()))
    return fail("groups " + options_.groups);
  if (!options_.sigalgs.empty() && !SSL_CTX_set1_sigalgs_list(ctx, options_.sigalgs.c_str()))
    return fail("signature algorithms " + options_.sigalgs);
  if (options_.ticketCount >= 0) SSL_CTX_set_num_tickets(ctx, static_cast<size_t>(options_.ticketCount));
  // Send the configured chain as it is, never one completed from a store.
  SSL_CTX_set_mode(ctx, SSL_MODE_NO_AUTO_CHAIN);
  if (options_.requestClientCert) SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, acceptAnyClientCertificate);
  if (options_.keylog) SSL_CTX_set_keylog_callback(ctx, onKeylog);

  if (options_.chainDer.empty() || !options_.key) return fail("no certificate chain or key");
  for (size_t i = 0; i < options_.chainDer.size(); ++i) {
    auto x = parseX509(options_.chainDer[i]);
    if (!x) return fail("certificate " + std::to_string(i) + " does not parse");
    // The first certificate is the server's own and the rest are attached to it, so it has to go
    // in first. Both calls take their own reference, so x may be freed at the end of the pass.
    if (i == 0 ? !SSL_CTX_use_certificate(ctx, x.get()) : !SSL_CTX_add1_chain_cert(ctx, x.get()))
      return fail("certificate " + std::to_string(i) + " refused");
  }
  // Comes after the leaf, so a key that does not match it is refused here rather than during a
  // handshake.
  if (!SSL_CTX_use_PrivateKey(ctx, options_.key.get())) return fail("private key refused");

  return listener_.error();
}

TlsServer::~TlsServer() {
  stopping_ = true;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Unblocks a handshake in progress; the thread closes the descriptor.
    if (activeFd_ >= 0) ::shutdown(activeFd_, SHUT_RDWR);
  }
  if (thread_.joinable()) thread_.join();
}

std::vector<HandshakeRecord> TlsServer::wait() {
  if (thread_.joinable()) thread_.join();
  std::lock_guard<std::mutex> lock(mu_);
  return records_;
}

void TlsServer::serve() {
  blockSigpipeOnThisThread();
  for (int served = 0; served < options_.handshakes && !stopping_; ++served) {
    int fd = listener_.accept(options_.acceptTimeout, &stopping_);
    if (fd < 0) return;
    timeval tv{};
    // Splits milliseconds: 2500 gives 2 s and 500000 microseconds. The limit applies to each
    // socket call, not to the handshake as a whole, and 0 means no limit.
    tv.tv_sec = options_.ioTimeout.count() / 1000;
    tv.tv_usec = (options_.ioTimeout.count() % 1000) * 1000;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    {
      std::lock_guard<std::mutex> lock(mu_);
      activeFd_ = fd;
    }
    serveOne(fd);
    {
      // One lock covers both steps, so the destructor cannot shut down a descriptor number that
      // was closed and reused.
      std::lock_guard<std::mutex> lock(mu_);
      activeFd_ = -1;
      ::close(fd);
    }
  }
}

void TlsServer::serveOne(int fd) {
  // Declared before ssl and so destroyed after it, which keeps the callback's pointer valid for as
  // long as the SSL object lives.
  HandshakeRecord rec;
  std::unique_ptr<SSL, void (*)(SSL*)> ssl(SSL_new(ctx_.get()), SSL_free);
  if (!ssl) {
    rec.error = "SSL_new: " + drainOpensslErrors();
  } else {
    SSL* s = ssl.get();
    // Runs on the bare socket before libssl reads a byte, which leaves room for a plaintext
    // exchange such as StartTLS.
    if (options_.beforeHandshake && !options_.beforeHandshake(fd)) {
      rec.error = "the exchange before the handshake failed";
      std::lock_guard<std::mutex> lock(mu_);
      records_.push_back(std::move(rec));
      return;
    }
    SSL_set_fd(s, fd);
    SSL_set_msg_callback(s, onMessage);
    SSL_set_msg_callback_arg(s, &rec);
    // The error queue belongs to the thread, which serves every connection, so leftovers would be
    // blamed on this handshake.
    ERR_clear_error();
    int rc = SSL_accept(s);
    // Read before rc is looked at, so a failed handshake can still show the name the client asked
    // for.
    if (const char* name = SSL_get_servername(s, TLSEXT_NAMETYPE_host_name)) {
      rec.sniPresent = true;
      rec.sni = name;
    }
    if (rc == 1) {
      rec.ok = true;
      rec.version = SSL_version(s);
      if (const SSL_CIPHER* c = SSL_get_current_cipher(s)) {
        rec.cipherId = SSL_CIPHER_get_protocol_id(c);
        rec.cipherName = SSL_CIPHER_get_name(c);
        rec.cipherStandardName = SSL_CIPHER_standard_name(c);
      }
      rec.groupNid = SSL_get_negotiated_group(s);
      if (rec.groupNid != 0 && rec.groupNid != NID_undef)
        if (const char* g = SSL_group_to_name(s, rec.groupNid)) rec.groupName = g;
      if (!options_.sendAfterHandshake.empty())
        SSL_write(s, options_.sendAfterHandshake.data(), static_cast<int>(options_.sendAfterHandshake.size()));
      if (options_.closeImmediately) {
        SSL_shutdown(s);
      } else {
        // Until the client closes (or ioTimeout passes); its close_notify is
        // recorded by the message callback and answered.
        char buf[4096];
        // A close, an error and a timeout all end the loop alike and leave rec.error empty.
        for (int n; !stopping_ && (n = SSL_read(s, buf, sizeof buf)) > 0;) rec.applicationData.append(buf, n);
        if (SSL_get_shutdown(s) & SSL_RECEIVED_SHUTDOWN) SSL_shutdown(s);
      }
    } else {
      rec.error = drainOpensslErrors();
      // A timeout or a bare TCP close can leave the queue empty, and SSL_get_error's number is
      // then the only detail.
      if (rec.error.empty()) rec.error = "SSL_accept: error " + std::to_string(SSL_get_error(s, rc));
    }
    ERR_clear_error();
  }
  std::lock_guard<std::mutex> lock(mu_);
  records_.push_back(std::move(rec));
}

}  // namespace chainpeek::testing
