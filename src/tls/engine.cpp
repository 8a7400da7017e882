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
    default: return "";
  }
}

}  // namespace

SessionFacts Engine::facts() const {
  SessionFacts f;
  if (version_ == kVersionTls13) f.version = "TLS 1.3";
  if (version_ == kVersionTls12) f.version = "TLS 1.2";
  if (suite_ != nullptr) f.cipherSuite = suite_->name;
  f.group = groupName(tls13() ? group13_ : serverGroup12_);
  f.clientCertificateRequested = clientCertificateRequested_;
  return f;
}

const char* stateName(HandshakeState s) {
  switch (s) {
    case HandshakeState::SendClientHello: return "SendClientHello";
    case HandshakeState::ExpectServerHello: return "ExpectServerHello";
    case HandshakeState::ExpectEncryptedExtensions: return "ExpectEncryptedExtensions";
    case HandshakeState::ExpectCertificateOrCertificateRequest: return "ExpectCertificateOrCertificateRequest";
    case HandshakeState::ExpectCertificate: return "ExpectCertificate";
    case HandshakeState::ExpectCertificateVerify: return "ExpectCertificateVerify";
    case HandshakeState::ExpectFinished: return "ExpectFinished";
    case HandshakeState::ExpectCertificate12: return "ExpectCertificate12";
    case HandshakeState::ExpectCertificateStatusOrNext12: return "ExpectCertificateStatusOrNext12";
    case HandshakeState::ExpectServerKeyExchange12: return "ExpectServerKeyExchange12";
    case HandshakeState::ExpectCertificateRequestOrServerHelloDone12:
      return "ExpectCertificateRequestOrServerHelloDone12";
    case HandshakeState::ExpectServerHelloDone12: return "ExpectServerHelloDone12";
    case HandshakeState::ExpectChangeCipherSpec12: return "ExpectChangeCipherSpec12";
    case HandshakeState::ExpectFinished12: return "ExpectFinished12";
    case HandshakeState::Complete: return "Complete";
    case HandshakeState::Failed: return "Failed";
  }
  return "?";
}

Engine::Engine(net::Conn& conn) : conn_(conn), records_(conn) {}

Engine::~Engine() {
  crypto::wipe(clientTrafficSecret_);
  crypto::wipe(serverTrafficSecret_);
  crypto::wipe(masterSecret12_);
}

Error Engine::fail(Failure f, std::string_view detail) {
  pendingAlert_ = failureInfo(f).alert;
  return failureError(f, detail);
}

Bytes Engine::transcriptHash() const { return crypto::hash(suite_->prfHash, transcript_); }

Bytes Engine::serializedRandoms() const {
  Bytes out(hello_.random.begin(), hello_.random.end());
  out.insert(out.end(), serverRandom_.begin(), serverRandom_.end());
  return out;
}

void Engine::sendRaw(ByteView message) { records_.queue(ContentType::Handshake, message); }

void Engine::sendHandshake(HandshakeType type, ByteView body) {
  Bytes msg = handshakeMessage(type, body);
  transcript_.insert(transcript_.end(), msg.begin(), msg.end());
  sendRaw(msg);
}

void Engine::queueAlert(Alert a) {
  uint8_t alert[2] = {static_cast<uint8_t>(levelFor(a)), static_cast<uint8_t>(a)};
  records_.queue(ContentType::Alert, alert);
}

Status Engine::handshake(const Config& config) {
  if (state_ != HandshakeState::SendClientHello) return Error("tls: handshake already run on this connection");
  config_ = &config;
  Status s = run();
  config_ = nullptr;
  if (s.ok()) return s;
  state_ = HandshakeState::Failed;
  if (pendingAlert_) {
    // Best effort: the handshake's own error is what the caller needs.
    queueAlert(*pendingAlert_);
    (void)records_.flush();
  }
  return s;
}

Status Engine::run() {
  if (Status s = sendClientHello(); !s) return s;
  state_ = HandshakeState::ExpectServerHello;
  if (Status s = records_.flush(); !s) return s;
  if (config_->whileAwaitingServer) config_->whileAwaitingServer();
  while (state_ != HandshakeState::Complete) {
    auto m = nextMessage();
    if (!m.ok()) return m.error();
    ignoredInARow_ = 0;
    if (Status s = dispatch(*m); !s) return s;
    if (Status s = records_.flush(); !s) return s;
  }
  return Status::success();
}

Status Engine::dispatch(const Message& m) {
  switch (state_) {
    case HandshakeState::ExpectServerHello: return onServerHello(m);
    case HandshakeState::ExpectEncryptedExtensions: return onEncryptedExtensions(m);
    case HandshakeState::ExpectCertificateOrCertificateRequest:
      if (m.type == HandshakeType::CertificateRequest) return onCertificateRequest13(m);
      return onCertificate13(m);
    case HandshakeState::ExpectCertificate: return onCertificate13(m);
    case HandshakeState::ExpectCertificateVerify: return onCertificateVerify13(m);
    case HandshakeState::ExpectFinished: return onFinished13(m);
    case HandshakeState::ExpectCertificate12: return onCertificate12(m);
    case HandshakeState::ExpectCertificateStatusOrNext12: return onCertificateStatusOrNext12(m);
    case HandshakeState::ExpectServerKeyExchange12: return onServerKeyExchange12(m);
    case HandshakeState::ExpectCertificateRequestOrServerHelloDone12:
      if (m.type == HandshakeType::CertificateRequest) return onCertificateRequest12(m);
      return onServerHelloDone12(m);
    case HandshakeState::ExpectServerHelloDone12: return onServerHelloDone12(m);
    case HandshakeState::ExpectChangeCipherSpec12: return onChangeCipherSpec12(m);
    case HandshakeState::ExpectFinished12: return onFinished12(m);
    case HandshakeState::SendClientHello:
    case HandshakeState::Complete:
    case HandshakeState::Failed: break;
  }
  return fail(Failure::UnexpectedMessage);
}

std::optional<Engine::Message> Engine::takeBufferedMessage(Status& error) {
  if (handshakeBuffer_.size() < 4) return std::nullopt;
  auto type = static_cast<HandshakeType>(handshakeBuffer_[0]);
  size_t len = static_cast<size_t>(handshakeBuffer_[1]) << 16 | static_cast<size_t>(handshakeBuffer_[2]) << 8 |
               handshakeBuffer_[3];
  size_t limit = type == HandshakeType::Certificate ? kMaxCertificateMessage : kMaxHandshakeMessage;
  if (len > limit) {
    error = fail(Failure::HandshakeTooLarge, std::to_string(len) + " bytes");
    return std::nullopt;
  }
  if (handshakeBuffer_.size() < 4 + len) return std::nullopt;
  Message m;
  m.type = type;
  m.raw.assign(handshakeBuffer_.begin(), handshakeBuffer_.begin() + static_cast<long>(4 + len));
  handshakeBuffer_.erase(handshakeBuffer_.begin(), handshakeBuffer_.begin() + static_cast<long>(4 + len));
  return m;
}

Status Engine::ignoreRecord() {
  if (++ignoredInARow_ > kMaxIgnoredInARow) return fail(Failure::TooManyIgnoredRecords);
  return Status::success();
}

Status Engine::handleAlertRecord(ByteView payload) {
  if (payload.size() != 2) return fail(Failure::BadAlertRecord);
  uint8_t level = payload[0], code = payload[1];
  if (code == static_cast<uint8_t>(Alert::CloseNotify)) {
    peerClosed_ = true;
    return eofError();
  }
  // Before TLS 1.3 a warning may be ignored; TLS 1.3 has no warnings.
  if (!tls13() && level == static_cast<uint8_t>(AlertLevel::Warning)) return ignoreRecord();
  return remoteError(code);
}

Result<Engine::Message> Engine::nextMessage() {
  for (;;) {
    Status err;
    if (auto m = takeBufferedMessage(err)) {
      // A HelloRequest during a TLS 1.2 handshake is ignored (RFC 5246 7.4.1.1).
      if (m->type == HandshakeType::HelloRequest && !tls13() && m->raw.size() == 4) {
        if (Status s = ignoreRecord(); !s) return s.error();
        continue;
      }
      return std::move(*m);
    }
    if (!err) return err.error();

    auto rec = records_.read();
    if (!rec.ok()) {
      pendingAlert_ = records_.alert();
      return rec.error();
    }
    switch (rec->type) {
      case ContentType::Alert: {
        if (!handshakeBuffer_.empty()) return fail(Failure::UnexpectedRecord);
        if (Status s = handleAlertRecord(rec->payload); !s) return s.error();
        continue;
      }
      case ContentType::ChangeCipherSpec: {
        if (rec->payload.size() != 1 || rec->payload[0] != 1 || !handshakeBuffer_.empty())
          return fail(Failure::BadChangeCipherSpec);
        if (tls13()) {
          // Middlebox compatibility: the server may send them, unprotected,
          // until its Finished; they carry no meaning.
          if (state_ == HandshakeState::Complete) return fail(Failure::BadChangeCipherSpec);
          if (Status s = ignoreRecord(); !s) return s.error();
          continue;
        }
        if (version_ == 0) return fail(Failure::BadChangeCipherSpec);
        Message m;
        m.changeCipherSpec = true;
        return m;
      }
      case ContentType::Handshake:
        if (rec->payload.empty()) return fail(Failure::UnexpectedRecord);
        handshakeBuffer_.insert(handshakeBuffer_.end(), rec->payload.begin(), rec->payload.end());
        continue;
      case ContentType::ApplicationData:
      default:
        return fail(Failure::UnexpectedRecord);
    }
  }
}

Status Engine::sendClientHello() {
  offeredSuites_ = offeredCipherSuites(hasAesGcmHardware());
  crypto::randomBytes(hello_.random);
  crypto::randomBytes(hello_.sessionId);
  hello_.cipherSuites = offeredSuites_;
  hello_.serverName = config_->serverName;
  keyShare_ = crypto::KeyShare::generate(crypto::Group::X25519);
  hello_.keyShareGroup = kGroupX25519;
  hello_.keyShare = keyShare_->publicKey();
  Bytes msg = buildClientHello(hello_);
  transcript_.insert(transcript_.end(), msg.begin(), msg.end());
  sendRaw(msg);
  return Status::success();
}

namespace {

std::string hex(uint16_t v) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%x", v);
  return buf;
}

}  // namespace

Status Engine::onServerHello(const Message& m) {
  if (m.changeCipherSpec || m.type != HandshakeType::ServerHello) return fail(Failure::UnexpectedMessage);
  auto sh = parseServerHello(m.body());
  if (!sh) return fail(Failure::DecodeError);

  // TLS 1.3 is chosen only through supported_versions, which names nothing
  // earlier, and keeps 0x0303 in legacy_version (RFC 8446 4.1.3, 4.2.1).
  uint16_t version = sh->legacyVersion;
  const ByteView* sv = sh->extension(ext::kSupportedVersions);
  if (sv != nullptr) {
    Reader r(*sv);
    if (!r.u16(version) || !r.empty()) return fail(Failure::DecodeError);
  }
  if (version != kVersionTls13 && version != kVersionTls12) return fail(Failure::UnsupportedVersion, hex(version));
  if (sv != nullptr && version != kVersionTls13) return fail(Failure::Tls12BySupportedVersions);
  if (sv == nullptr && version == kVersionTls13) return fail(Failure::Tls13ByLegacyVersion);
  if (version == kVersionTls13 && sh->legacyVersion != kVersionTls12)
    return fail(Failure::Tls13WithWrongLegacyVersion, hex(sh->legacyVersion));
  if (retried_ && version != kVersionTls13) return fail(Failure::UnsupportedVersion, hex(version));

  const CipherSuite* suite = findCipherSuite(sh->cipherSuite);
  bool offered = std::find(offeredSuites_.begin(), offeredSuites_.end(), sh->cipherSuite) != offeredSuites_.end();
  if (suite == nullptr || !offered || suite->tls13() != (version == kVersionTls13))
    return fail(Failure::UnconfiguredSuite);
  if (sh->compression != 0) return fail(Failure::UnsupportedCompression);

  version_ = version;
  suite_ = suite;
  records_.setWriteVersion(kVersionTls12);
  serverRandom_.assign(sh->random.begin(), sh->random.end());

  if (version == kVersionTls12) {
    // A server able to speak TLS 1.3 marks a TLS 1.2 answer to a client that
    // offered 1.3 (RFC 8446 4.1.3); seeing the mark means a downgrade.
    static const uint8_t kMark[7] = {'D', 'O', 'W', 'N', 'G', 'R', 'D'};
    if (std::equal(kMark, kMark + 7, serverRandom_.begin() + 24) && (serverRandom_[31] <= 1))
      return fail(Failure::DowngradeDetected);
    return onServerHello12(m, *sh);
  }
  records_.setTls13(true);
  if (!equalBytes(sh->sessionId, hello_.sessionId)) return fail(Failure::SessionIdNotEchoed);
  if (sh->isHelloRetryRequest) return onHelloRetryRequest(m, *sh);
  return onServerHello13(m, *sh);
}

Status Engine::checkCertificates(const std::vector<Bytes>& certs) {
  std::vector<x509::Certificate> parsed;
  parsed.reserve(certs.size());
  for (const Bytes& der : certs) {
    auto c = x509::parseCertificate(der);
    if (!c.ok()) return fail(Failure::CertificateParse, c.error().text);
    if (c->publicKeyAlgorithm == x509::PublicKeyAlgorithm::RSA) {
      if (const auto* rsa = std::get_if<x509::RsaPublicKey>(&c->publicKey); rsa && rsa->bitLength > 8192)
        return fail(Failure::RsaKeyTooLarge);
    }
    parsed.push_back(std::move(c.value()));
  }
  const x509::Certificate& leaf = parsed.front();
  if (std::holds_alternative<x509::RsaPublicKey>(leaf.publicKey)) {
    leafKind_ = LeafKind::Rsa;
  } else if (const auto* ec = std::get_if<x509::EcdsaPublicKey>(&leaf.publicKey)) {
    leafKind_ = LeafKind::Ecdsa;
    leafCurveBits_ = x509::curveBits(ec->curve);
  } else if (std::holds_alternative<x509::Ed25519PublicKey>(leaf.publicKey)) {
    leafKind_ = LeafKind::Ed25519;
  } else {
    return fail(Failure::UnsupportedLeafKey, x509::keyTypeName(leaf.publicKey));
  }
  auto key = x509::loadPublicKey(leaf.publicKey);
  if (!key.ok()) return fail(Failure::CertificateParse, key.error().text);
  leafKey_ = std::move(key.value());

  if (config_->verifyPeerCertificate) {
    Status s = config_->verifyPeerCertificate(certs);
    if (!s) {
      pendingAlert_ = failureInfo(Failure::CallbackRejected).alert;
      return s;
    }
  }
  return Status::success();
}

Status Engine::verifyServerSignature(uint16_t schemeCode, ByteView signed_, ByteView signature, bool tls13) {
  const SignatureSchemeInfo* info = findSignatureScheme(schemeCode);
  if (info == nullptr || (tls13 && !info->allowedInTls13)) return fail(Failure::UnofferedSignatureAlgorithm);
  bool fits = false;
  switch (leafKind_) {
    case LeafKind::Rsa:
      fits = info->scheme == crypto::SignatureScheme::RsaPss || info->scheme == crypto::SignatureScheme::RsaPkcs1;
      break;
    case LeafKind::Ecdsa:
      fits = info->scheme == crypto::SignatureScheme::Ecdsa;
      // TLS 1.3 binds each ECDSA scheme to one curve.
      if (fits && tls13) {
        int bits = info->hash == crypto::Hash::SHA256 ? 256 : info->hash == crypto::Hash::SHA384 ? 384 : 521;
        fits = bits == leafCurveBits_;
      }
      break;
    case LeafKind::Ed25519: fits = info->scheme == crypto::SignatureScheme::Ed25519; break;
    case LeafKind::None: break;
  }
  if (!fits) return fail(Failure::UnofferedSignatureAlgorithm);
  if (!crypto::verifySignature(*leafKey_, info->scheme, info->hash, signed_, signature))
    return fail(Failure::BadSignature);
  return Status::success();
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
  if (data.empty()) return Status::success();
  records_.queue(ContentType::ApplicationData, data);
  return records_.flush();
}

Result<size_t> Engine::read(std::span<uint8_t> buf) {
  if (!complete()) return Error("tls: read before a completed handshake");
  for (;;) {
    if (appDataStart_ < appData_.size()) {
      size_t n = std::min(buf.size(), appData_.size() - appDataStart_);
      std::copy_n(appData_.begin() + static_cast<long>(appDataStart_), n, buf.begin());
      appDataStart_ += n;
      return n;
    }
    if (peerClosed_) return size_t{0};

    Status err;
    if (auto m = takeBufferedMessage(err)) {
      ignoredInARow_ = 0;
      Status s = onPostHandshake(*m);
      if (s.ok()) s = records_.flush();
      if (!s) {
        if (pendingAlert_) {
          queueAlert(*pendingAlert_);
          (void)records_.flush();
        }
        return s.error();
      }
      continue;
    }
    auto failWith = [&](Error e) -> Result<size_t> {
      if (pendingAlert_) {
        queueAlert(*pendingAlert_);
        (void)records_.flush();
      }
      return e;
    };
    if (!err) return failWith(err.error());

    pendingAlert_.reset();
    auto rec = records_.read();
    if (!rec.ok()) {
      if (rec.error().kind == ErrorKind::Eof) {
        peerClosed_ = true;
        return size_t{0};
      }
      pendingAlert_ = records_.alert();
      return failWith(rec.error());
    }
    switch (rec->type) {
      case ContentType::ApplicationData:
        if (!handshakeBuffer_.empty()) return failWith(fail(Failure::UnexpectedRecord));
        if (rec->payload.empty()) {
          if (Status s = ignoreRecord(); !s) return failWith(s.error());
          continue;
        }
        ignoredInARow_ = 0;
        appData_ = std::move(rec->payload);
        appDataStart_ = 0;
        continue;
      case ContentType::Alert: {
        Status s = handleAlertRecord(rec->payload);
        if (peerClosed_) return size_t{0};
        if (!s) return failWith(s.error());
        continue;
      }
      case ContentType::Handshake:
        if (rec->payload.empty()) return failWith(fail(Failure::UnexpectedRecord));
        handshakeBuffer_.insert(handshakeBuffer_.end(), rec->payload.begin(), rec->payload.end());
        continue;
      default: return failWith(fail(Failure::UnexpectedRecord));
    }
  }
}

// Messages after the handshake: session tickets and key updates (TLS 1.3),
// requests to renegotiate (TLS 1.2, refused).
Status Engine::onPostHandshake(const Message& m) {
  if (!tls13()) {
    if (m.type == HandshakeType::HelloRequest && m.raw.size() == 4) {
      queueAlert(Alert::NoRenegotiation);
      return Status::success();
    }
    return fail(Failure::UnexpectedMessage);
  }
  switch (m.type) {
    case HandshakeType::NewSessionTicket: {
      // Never used: no session is resumed. Checked for shape only.
      Reader r(m.body());
      uint32_t lifetime = 0, ageAdd = 0;
      ByteView nonce, ticket, exts;
      if (!r.u32(lifetime) || !r.u32(ageAdd) || !r.u8Prefixed(nonce) || !r.u16Prefixed(ticket) || ticket.empty() ||
          !r.u16Prefixed(exts) || !r.empty())
        return fail(Failure::DecodeError);
      return Status::success();
    }
    case HandshakeType::KeyUpdate: {
      Reader r(m.body());
      uint8_t request = 0;
      if (!r.u8(request) || !r.empty() || request > 1) return fail(Failure::DecodeError);
      // New read keys start with the next record: nothing may straddle them.
      if (!handshakeBuffer_.empty()) return fail(Failure::UnexpectedMessage);
      advanceTrafficSecret(suite_->prfHash, serverTrafficSecret_);
      TrafficKeys rk = trafficKeys(suite_->prfHash, suite_->cipher, serverTrafficSecret_);
      records_.setReadProtection(makeTls13Protection(suite_->cipher, rk.key, rk.iv));
      if (request == 1) {
        uint8_t notRequested = 0;
        sendRaw(handshakeMessage(HandshakeType::KeyUpdate, ByteView(&notRequested, 1)));
        advanceTrafficSecret(suite_->prfHash, clientTrafficSecret_);
        TrafficKeys wk = trafficKeys(suite_->prfHash, suite_->cipher, clientTrafficSecret_);
        records_.setWriteProtection(makeTls13Protection(suite_->cipher, wk.key, wk.iv));
      }
      return Status::success();
    }
    default: return fail(Failure::UnexpectedMessage);
  }
}

}  // namespace chainpeek::tls
