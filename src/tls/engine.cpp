/*
 * Drives one TLS connection from the first ClientHello to application data. handshake() loops:
 * nextMessage() assembles a message from records, dispatch() hands it to the handler for the
 * current state, and the returned state replaces the old one before queued output is flushed.
 * Handlers signal failure through an Abort, which travels up to abort(), where its alert is sent.
 * After completion, read() pulls records through receive(), which also deals with alerts and late
 * handshake messages. The version and suite stored by the ServerHello handler steer the later
 * checks, so both stay unset until that message has passed its version and suite tests.
 */
#include "tls/engine.h"

#include <cstdio>

#include "crypto/hash.h"
#include "x509/certificate.h"
#include "x509/public_key.h"

namespace chainpeek::tls {

namespace {

const char* groupName(uint16_t group) {
  switch (group) {
    case kGroupX25519: return "x25519";
    case kGroupP256: return "secp256r1";
    case kGroupP384: return "secp384r1";
    case kGroupP521: return "secp521r1";
    // Covers 0 as well, the value before a group is chosen, so facts() then reports an empty text.
    default: return "";
  }
}

std::string hex(uint16_t v) {
  char buf[8];
  // Lowercase without prefix or padding: 0x0302 becomes "302". Four digits and the terminator fit
  // the buffer.
  std::snprintf(buf, sizeof buf, "%x", v);
  return buf;
}

}  // namespace

Secret& Secret::operator=(Secret&& other) noexcept {
  // Without this guard a self-move would wipe the secret it is meant to keep.
  if (this != &other) {
    // The old secret must be wiped before the assignment, which may release its storage with the
    // contents still in it.
    crypto::wipe(bytes_);
    bytes_ = std::move(other.bytes_);
    other.bytes_.clear();
  }
  return *this;
}

Secret::~Secret() { crypto::wipe(bytes_); }

// The returned pointer refers into `in` and is valid only as long as that object is.
const HandshakeMessage* handshakeOf(const Incoming& in, HandshakeType type) {
  const auto* m = std::get_if<HandshakeMessage>(&in);
  return m != nullptr && m->type == type ? m : nullptr;
}

SessionFacts Engine::facts() const {
  SessionFacts f;
  if (version_ == kVersionTls13) f.version = "TLS 1.3";
  if (version_ == kVersionTls12) f.version = "TLS 1.2";
  if (suite_ != nullptr) f.cipherSuite = suite_->name;
  f.group = groupName(group_);
  f.clientCertificateRequested = clientCertificateRequested_;
  f.rejectedFirstBytes = records_.rejectedFirstBytes();
  return f;
}

Engine::Engine(net::Conn& conn) : conn_(conn), records_(conn) {}

Engine::~Engine() = default;

// Needs suite_ to be set, since the suite names the hash. The transcript is kept as raw bytes
// because the ClientHello goes in before the server has settled which hash applies.
Bytes Engine::transcriptHash() const { return crypto::hash(suite_->prfHash, transcript_); }

Step Engine::sendHandshake(HandshakeType type, ByteView body) {
  auto msg = handshakeMessage(type, body);
  if (!msg) return abortWith(Failure::EncodingOverflow);
  queueHandshake(*msg);
  return Step::success();
}

void Engine::queueHandshake(ByteView message) {
  // Both sides hash the same messages in the same order, so the transcript takes the plain
  // message, header included, at the moment it is queued.
  transcript_.insert(transcript_.end(), message.begin(), message.end());
  records_.queue(ContentType::Handshake, message);
}

void Engine::queueAlert(Alert a) {
  // An alert is two bytes, level then description: close_notify goes out as 1, 0.
  uint8_t alert[2] = {static_cast<uint8_t>(levelFor(a)), static_cast<uint8_t>(a)};
  records_.queue(ContentType::Alert, alert);
}

Error Engine::abort(const Abort& a) {
  if (a.alert) {
    // Best effort: the abort's own error is what the caller needs.
    queueAlert(*a.alert);
    (void)records_.flush();
  }
  return a.error;
}

Status Engine::handshake(const Config& config) {
  // One engine runs one handshake: after success or failure the state is no longer
  // SendClientHello, so a second call stops here without touching the connection.
  if (!std::holds_alternative<state::SendClientHello>(state_))
    return Error("tls: handshake already run on this connection");
  // Borrowed for the duration of run() and cleared afterwards, so the caller's Config need not
  // outlive this call.
  config_ = &config;
  Step s = run();
  config_ = nullptr;
  if (s.ok()) return Status::success();
  // Leaving the state drops (and wipes) whatever secrets it held.
  state_ = state::Failed{};
  return abort(s.error());
}

Step Engine::run() {
  auto first = sendClientHello();
  if (!first.ok()) return first.error();
  state_ = std::move(first).value();
  if (Status s = records_.flush(); !s) return Abort(s.error());
  if (config_->whileAwaitingServer) config_->whileAwaitingServer();
  while (!complete()) {
    auto in = nextMessage();
    if (!in.ok()) return in.error();
    ignoredInARow_ = 0;
    // The handler gets the state by reference and may move secrets or keys out of it; state_ is
    // replaced only once the handler has succeeded.
    auto next = dispatch(state_, *in);
    if (!next.ok()) return next.error();
    state_ = std::move(next).value();
    // Flushing before the loop tests complete() again puts the client's last handshake messages on
    // the wire before handshake() returns.
    if (Status s = records_.flush(); !s) return Abort(s.error());
  }
  return Step::success();
}

Checked<HandshakeState> Engine::dispatch(HandshakeState& from, const Incoming& in) {
  // Overload resolution picks the handler for the state held. States without one of their own,
  // such as Failed, fall to the template in engine.h, which aborts with UnexpectedMessage.
  return std::visit([&](auto& s) { return on(s, in); }, from);
}

Checked<std::optional<HandshakeMessage>> Engine::takeBufferedMessage() {
  Reader r(handshakeBuffer_);
  uint8_t type = 0;
  uint32_t length = 0;
  // With fewer than the four header bytes (type, then a 24-bit length) there is nothing to judge
  // yet; an empty optional asks the caller for another record.
  if (!r.u8(type) || !r.u24(length)) return std::optional<HandshakeMessage>();
  size_t limit =
      static_cast<HandshakeType>(type) == HandshakeType::Certificate ? kMaxCertificateMessage : kMaxHandshakeMessage;
  // Checked before waiting for the body, so a header announcing 16 million bytes fails at once
  // instead of making the buffer grow towards that size.
  if (length > limit) return abortWith(Failure::HandshakeTooLarge, std::to_string(length) + " bytes");
  if (r.remaining() < length) return std::optional<HandshakeMessage>();
  auto end = handshakeBuffer_.begin() + static_cast<long>(kHandshakeHeaderSize + length);
  // Keeps the header with the body because the transcript covers both. A length of 5 takes 9 bytes
  // from the buffer; bytes after them belong to the next message and stay.
  HandshakeMessage m{static_cast<HandshakeType>(type), Bytes(handshakeBuffer_.begin(), end)};
  handshakeBuffer_.erase(handshakeBuffer_.begin(), end);
  return std::optional<HandshakeMessage>(std::move(m));
}

Step Engine::ignoreRecord() {
  // Sixteen ignored records in a row pass; the seventeenth aborts.
  if (++ignoredInARow_ > kMaxIgnoredInARow) return abortWith(Failure::TooManyIgnoredRecords);
  return Step::success();
}

Step Engine::handleAlertRecord(ByteView payload) {
  if (payload.size() != 2) return abortWith(Failure::BadAlertRecord);
  uint8_t level = payload[0], code = payload[1];
  // Tested before the level, so close_notify ends the stream whatever level it carries. The EOF
  // error fails a handshake, while receive() sees peerClosed_ and treats it as a normal end.
  if (code == static_cast<uint8_t>(Alert::CloseNotify)) {
    peerClosed_ = true;
    return Abort(eofError());
  }
  // Before TLS 1.3 a warning may be ignored; TLS 1.3 has no warnings.
  if (!tls13() && level == static_cast<uint8_t>(AlertLevel::Warning)) return ignoreRecord();
  return Abort(remoteError(code));
}

Checked<Incoming> Engine::nextMessage() {
  for (;;) {
    // Buffered bytes come first because one record can carry several messages, and one message can
    // span several records.
    auto buffered = takeBufferedMessage();
    if (!buffered.ok()) return buffered.error();
    if (std::optional<HandshakeMessage>& m = buffered.value()) {
      // A HelloRequest during a TLS 1.2 handshake is ignored (RFC 5246 7.4.1.1).
      if (m->type == HandshakeType::HelloRequest && !tls13() && m->body().empty()) {
        // The message is dropped here without reaching a handler, so it stays out of the
        // transcript.
        if (Step s = ignoreRecord(); !s) return s.error();
        continue;
      }
      return Incoming(std::move(*m));
    }

    auto rec = records_.read();
    if (!rec.ok()) return rec.error();
    switch (rec->type) {
      case ContentType::Alert: {
        // No other record type may fall between the fragments of a handshake message, so leftover
        // bytes make this alert an error.
        if (!handshakeBuffer_.empty()) return abortWith(Failure::UnexpectedRecord);
        if (Step s = handleAlertRecord(rec->payload); !s) return s.error();
        continue;
      }
      case ContentType::ChangeCipherSpec: {
        // The payload must be the single byte 1. Leftover handshake bytes are refused because a
        // key change has to fall on a message boundary.
        if (rec->payload.size() != 1 || rec->payload[0] != 1 || !handshakeBuffer_.empty())
          return abortWith(Failure::BadChangeCipherSpec);
        if (tls13()) {
          // Middlebox compatibility: the server may send them, unprotected,
          // until its Finished; they carry no meaning.
          if (Step s = ignoreRecord(); !s) return s.error();
          continue;
        }
        // Before the ServerHello no version is settled, so there are no keys to switch to.
        if (version_ == 0) return abortWith(Failure::BadChangeCipherSpec);
        return Incoming(ChangeCipherSpec{});
      }
      case ContentType::Handshake:
        if (rec->payload.empty()) return abortWith(Failure::UnexpectedRecord);
        handshakeBuffer_.insert(handshakeBuffer_.end(), rec->payload.begin(), rec->payload.end());
        continue;
      case ContentType::ApplicationData:
      default:
        return abortWith(Failure::UnexpectedRecord);
    }
  }
}

Checked<HandshakeState> Engine::sendClientHello() {
  ClientHelloFields hello;
  hello.cipherSuites = offeredCipherSuites(hasAesGcmHardware());
  crypto::randomBytes(hello.random);
  // A random session id is sent although no session is resumed: a TLS 1.3 server must echo it,
  // which the ServerHello handler checks.
  crypto::randomBytes(hello.sessionId);
  hello.serverName = config_->serverName;
  crypto::KeyShare share = crypto::KeyShare::generate(crypto::Group::X25519);
  hello.keyShareGroup = kGroupX25519;
  hello.keyShare = share.publicKey();
  auto msg = buildClientHello(hello);
  if (!msg) return abortWith(Failure::EncodingOverflow);
  queueHandshake(*msg);
  // The hello and the private key share move into the state, since the answer is checked against
  // the offered suites and session id and the share is needed for the key agreement. The message
  // is only queued; run() flushes it.
  return HandshakeState(state::ExpectServerHello{std::move(hello), std::move(share), std::nullopt});
}

Checked<HandshakeState> Engine::on(state::ExpectServerHello& s, const Incoming& in) {
  const HandshakeMessage* m = handshakeOf(in, HandshakeType::ServerHello);
  if (m == nullptr) return abortWith(Failure::UnexpectedMessage);
  auto sh = parseServerHello(m->body());
  if (!sh) return abortWith(Failure::DecodeError);

  // TLS 1.3 is chosen only through supported_versions, which names nothing
  // earlier, and keeps 0x0303 in legacy_version (RFC 8446 4.1.3, 4.2.1).
  uint16_t version = sh->legacyVersion;
  const ByteView* sv = sh->extension(ext::kSupportedVersions);
  // The extension overrides legacy_version: 0x0303 with an extension naming 0x0304 gives TLS 1.3,
  // while 0x0303 without the extension stays TLS 1.2.
  if (sv != nullptr && !readAll(*sv, [&](Reader& r) { return r.u16(version); }))
    return abortWith(Failure::DecodeError);
  if (version != kVersionTls13 && version != kVersionTls12) return abortWith(Failure::UnsupportedVersion, hex(version));
  if (sv != nullptr && version != kVersionTls13) return abortWith(Failure::Tls12BySupportedVersions);
  if (sv == nullptr && version == kVersionTls13) return abortWith(Failure::Tls13ByLegacyVersion);
  if (version == kVersionTls13 && sh->legacyVersion != kVersionTls12)
    return abortWith(Failure::Tls13WithWrongLegacyVersion, hex(sh->legacyVersion));
  // A HelloRetryRequest already committed the server to TLS 1.3, so its second answer cannot fall
  // back to 1.2.
  if (s.retrySuite && version != kVersionTls13) return abortWith(Failure::UnsupportedVersion, hex(version));

  const CipherSuite* suite = findCipherSuite(sh->cipherSuite);
  const std::vector<uint16_t>& offered = s.hello.cipherSuites;
  // The suite must be known, offered in this hello, and of the chosen version: 0x1301 under TLS
  // 1.2 fails, as does 0xC02F under TLS 1.3.
  if (suite == nullptr || std::find(offered.begin(), offered.end(), sh->cipherSuite) == offered.end() ||
      suite->tls13() != (version == kVersionTls13))
    return abortWith(Failure::UnconfiguredSuite);
  if (sh->compression != 0) return abortWith(Failure::UnsupportedCompression);

  // From here tls13() gives the real answer and facts() reports version and suite, even if a later
  // check fails.
  version_ = version;
  suite_ = suite;
  records_.setWriteVersion(kVersionTls12);

  if (version == kVersionTls12) {
    // A server able to speak TLS 1.3 marks a TLS 1.2 answer to a client that
    // offered 1.3 (RFC 8446 4.1.3); seeing the mark means a downgrade.
    static const uint8_t kMark[7] = {'D', 'O', 'W', 'N', 'G', 'R', 'D'};
    // The mark fills bytes 24 to 30 of the random; byte 31 is 1 when TLS 1.2 was negotiated and 0
    // for anything older, and either value is refused.
    if (std::equal(kMark, kMark + 7, sh->random.begin() + 24) && sh->random[31] <= 1)
      return abortWith(Failure::DowngradeDetected);
    return onServerHello12(s, *m, *sh);
  }
  records_.setTls13(true);
  if (!equalBytes(sh->sessionId, s.hello.sessionId)) return abortWith(Failure::SessionIdNotEchoed);
  // A HelloRetryRequest arrives under the ServerHello message type, so it has passed the same
  // checks before the paths part here.
  if (sh->isHelloRetryRequest) return onHelloRetryRequest(s, *m, *sh);
  return onServerHello13(s, *m, *sh);
}

// Parses the whole chain, takes the key from the first certificate, the server's own, and only
// then asks the callback. The list must not be empty, as front() is read unconditionally.
Checked<ServerKey> Engine::checkCertificates(const std::vector<Bytes>& certs) {
  std::vector<x509::Certificate> parsed;
  parsed.reserve(certs.size());
  for (const Bytes& der : certs) {
    auto c = x509::parseCertificate(der);
    if (!c.ok()) return abortWith(Failure::CertificateParse, c.error().text);
    if (c->publicKeyAlgorithm == x509::PublicKeyAlgorithm::RSA) {
      // Applies to issuers as well as the leaf; 8192 bits still pass, 8193 do not.
      if (const auto* rsa = std::get_if<x509::RsaPublicKey>(&c->publicKey); rsa && rsa->bitLength > 8192)
        return abortWith(Failure::RsaKeyTooLarge);
    }
    parsed.push_back(std::move(c.value()));
  }
  const x509::Certificate& leaf = parsed.front();
  ServerKey::Kind kind;
  int curveBits = 0;
  if (std::holds_alternative<x509::RsaPublicKey>(leaf.publicKey)) {
    kind = ServerKey::Kind::Rsa;
  } else if (const auto* ec = std::get_if<x509::EcdsaPublicKey>(&leaf.publicKey)) {
    kind = ServerKey::Kind::Ecdsa;
    curveBits = x509::curveBits(ec->curve);
  } else if (std::holds_alternative<x509::Ed25519PublicKey>(leaf.publicKey)) {
    kind = ServerKey::Kind::Ed25519;
  } else {
    return abortWith(Failure::UnsupportedLeafKey, x509::keyTypeName(leaf.publicKey));
  }
  // Loaded before the callback runs, so an unusable key is reported as a certificate failure and
  // the callback is not called.
  auto key = x509::loadPublicKey(leaf.publicKey);
  if (!key.ok()) return abortWith(Failure::CertificateParse, key.error().text);

  if (config_->verifyPeerCertificate) {
    // The callback's own error goes back unchanged, with the alert.
    if (Status s = config_->verifyPeerCertificate(certs); !s)
      return Abort(s.error(), failureInfo(Failure::CallbackRejected).alert);
  }
  return ServerKey{std::move(key.value()), kind, curveBits};
}

Step Engine::verifyServerSignature(const ServerKey& key, uint16_t schemeCode, ByteView signed_, ByteView signature) {
  const SignatureSchemeInfo* info = findSignatureScheme(schemeCode);
  // The server's choice is looked up among the schemes known here; in TLS 1.3 it must also be
  // allowed for that version.
  if (info == nullptr || (tls13() && !info->allowedInTls13)) return abortWith(Failure::UnofferedSignatureAlgorithm);
  bool fits = false;
  switch (key.kind) {
    case ServerKey::Kind::Rsa:
      fits = info->scheme == crypto::SignatureScheme::RsaPss || info->scheme == crypto::SignatureScheme::RsaPkcs1;
      break;
    case ServerKey::Kind::Ecdsa:
      fits = info->scheme == crypto::SignatureScheme::Ecdsa;
      // TLS 1.3 binds each ECDSA scheme to one curve.
      if (fits && tls13()) {
        // SHA-256 pairs with P-256, SHA-384 with P-384, and what remains with P-521. A P-384 key
        // with an ECDSA SHA-256 scheme therefore fails in TLS 1.3 but fits in TLS 1.2.
        int bits = info->hash == crypto::Hash::SHA256 ? 256 : info->hash == crypto::Hash::SHA384 ? 384 : 521;
        fits = bits == key.curveBits;
      }
      break;
    case ServerKey::Kind::Ed25519: fits = info->scheme == crypto::SignatureScheme::Ed25519; break;
  }
  if (!fits) return abortWith(Failure::UnofferedSignatureAlgorithm);
  if (!crypto::verifySignature(key.key, info->scheme, info->hash, signed_, signature))
    return abortWith(Failure::BadSignature);
  return Step::success();
}

Status Engine::closeNotify() {
  if (!complete()) return Error("tls: closeNotify before a completed handshake");
  queueAlert(Alert::CloseNotify);
  if (Status s = records_.flush(); !s)
    return Error::wrap("tls: failed to send closeNotify alert (but connection was closed anyway)", s.error());
  return Status::success();
}

Status Engine::write(ByteView data) {
  if (!complete()) return Error("tls: write before a completed handshake");
  // Returns early so that an empty write puts no record on the wire.
  if (data.empty()) return Status::success();
  records_.queue(ContentType::ApplicationData, data);
  return records_.flush();
}

Result<size_t> Engine::read(std::span<uint8_t> buf) {
  if (!complete()) return Error("tls: read before a completed handshake");
  for (;;) {
    if (appDataStart_ < appData_.size()) {
      // Serves what is left of the last record: 100 bytes read through a 40-byte buffer come out
      // as 40, 40 and 20. Only then is peerClosed_ consulted or another record fetched.
      size_t n = std::min(buf.size(), appData_.size() - appDataStart_);
      std::copy_n(appData_.begin() + static_cast<long>(appDataStart_), n, buf.begin());
      appDataStart_ += n;
      return n;
    }
    if (peerClosed_) return size_t{0};
    // Success does not promise data; the record may have been a ticket or a fragment, so the loop
    // looks again.
    if (Step s = receive(); !s) return abort(s.error());
  }
}

Step Engine::receive() {
  auto buffered = takeBufferedMessage();
  if (!buffered.ok()) return buffered.error();
  if (const std::optional<HandshakeMessage>& m = buffered.value()) {
    ignoredInARow_ = 0;
    if (Step s = onPostHandshake(*m); !s) return s;
    // Sends whatever the handler queued, such as the no_renegotiation alert.
    if (Status s = records_.flush(); !s) return Abort(s.error());
    return Step::success();
  }

  auto rec = records_.read();
  if (!rec.ok()) {
    // End of stream becomes a normal close here, whereas during the handshake the same error makes
    // it fail.
    if (rec.error().error.kind == ErrorKind::Eof) {
      peerClosed_ = true;
      return Step::success();
    }
    return rec.error();
  }
  switch (rec->type) {
    case ContentType::ApplicationData:
      if (!handshakeBuffer_.empty()) return abortWith(Failure::UnexpectedRecord);
      if (rec->payload.empty()) return ignoreRecord();
      ignoredInARow_ = 0;
      // Replacing the buffer loses nothing, because read() calls receive() only after handing out
      // the previous contents.
      appData_ = std::move(rec->payload);
      appDataStart_ = 0;
      return Step::success();
    case ContentType::Alert: {
      Step s = handleAlertRecord(rec->payload);
      // handleAlertRecord() returns an Abort for close_notify too; the flag tells that orderly end
      // from a real failure.
      if (peerClosed_) return Step::success();
      return s;
    }
    case ContentType::Handshake:
      if (rec->payload.empty()) return abortWith(Failure::UnexpectedRecord);
      handshakeBuffer_.insert(handshakeBuffer_.end(), rec->payload.begin(), rec->payload.end());
      return Step::success();
    default: return abortWith(Failure::UnexpectedRecord);
  }
}

// Messages after the handshake: session tickets and key updates (TLS 1.3),
// requests to renegotiate (TLS 1.2, refused).
Step Engine::onPostHandshake(const HandshakeMessage& m) {
  if (auto* traffic = std::get_if<state::Traffic13>(&state_)) return onPostHandshake13(*traffic, m);
  if (m.type == HandshakeType::HelloRequest && m.body().empty()) {
    // Declines with a warning and leaves the connection open; receive() flushes the alert.
    queueAlert(Alert::NoRenegotiation);
    return Step::success();
  }
  return abortWith(Failure::UnexpectedMessage);
}

}  // namespace chainpeek::tls
