// The TLS 1.3 client handshake (RFC 8446): ServerHello or HelloRetryRequest,
// then EncryptedExtensions, [CertificateRequest], Certificate,
// CertificateVerify and Finished under the handshake keys; the client
// answers with [an empty Certificate] and Finished.
#include "crypto/hash.h"
#include "tls/engine.h"

namespace chainpeek::tls {
namespace {

bool offeredGroup(uint16_t g) { return std::find(kOfferedGroups.begin(), kOfferedGroups.end(), g) != kOfferedGroups.end(); }

crypto::Group groupFor(uint16_t g) {
  switch (g) {
    case kGroupP256: return crypto::Group::P256;
    case kGroupP384: return crypto::Group::P384;
    case kGroupP521: return crypto::Group::P521;
    default: return crypto::Group::X25519;
  }
}

// Extensions the client offered; the server may answer only these.
bool offeredExtension(uint16_t type) {
  switch (type) {
    case ext::kServerName:
    case ext::kStatusRequest:
    case ext::kSupportedGroups:
    case ext::kEcPointFormats:
    case ext::kSignatureAlgorithms:
    case ext::kRenegotiationInfo:
    case ext::kExtendedMasterSecret:
    case ext::kSignedCertificateTimestamp:
    case ext::kSupportedVersions:
    case ext::kKeyShare:
      return true;
    default: return false;
  }
}

}  // namespace

Status Engine::onHelloRetryRequest(const Message& m, const ServerHello& sh) {
  if (retried_) return fail(Failure::SecondHelloRetryRequest);
  for (const auto& [type, data] : sh.extensions)
    if (type != ext::kSupportedVersions && type != ext::kKeyShare && type != ext::kCookie)
      return fail(Failure::UnsolicitedExtension, std::to_string(type));

  std::optional<uint16_t> group;
  if (const ByteView* ks = sh.extension(ext::kKeyShare)) {
    Reader r(*ks);
    uint16_t g = 0;
    if (!r.u16(g) || !r.empty()) return fail(Failure::DecodeError);
    if (!offeredGroup(g)) return fail(Failure::UnsupportedGroup);
    // Asking for the share already sent changes nothing.
    if (g == hello_.keyShareGroup) return fail(Failure::UselessHelloRetryRequest);
    group = g;
  }
  Bytes cookie;
  if (const ByteView* c = sh.extension(ext::kCookie)) {
    Reader r(*c);
    ByteView value;
    if (!r.u16Prefixed(value) || value.empty() || !r.empty()) return fail(Failure::DecodeError);
    cookie.assign(value.begin(), value.end());
  }
  if (!group && cookie.empty()) return fail(Failure::UselessHelloRetryRequest);

  // The first ClientHello enters the transcript as its hash (RFC 8446 4.4.1).
  Bytes firstHelloHash = crypto::hash(suite_->prfHash, transcript_);
  transcript_ = handshakeMessage(HandshakeType::MessageHash, firstHelloHash);
  addToTranscript(m);

  retried_ = true;
  retrySuite_ = sh.cipherSuite;
  records_.queue(ContentType::ChangeCipherSpec, Bytes{1});
  sentChangeCipherSpec_ = true;

  if (group) {
    keyShare_ = crypto::KeyShare::generate(groupFor(*group));
    hello_.keyShareGroup = *group;
    hello_.keyShare = keyShare_->publicKey();
  }
  hello_.cookie = std::move(cookie);
  Bytes hello = buildClientHello(hello_);
  transcript_.insert(transcript_.end(), hello.begin(), hello.end());
  sendRaw(hello);
  // The version is settled; the next hello must be a real ServerHello.
  state_ = HandshakeState::ExpectServerHello;
  return Status::success();
}

Status Engine::onServerHello13(const Message& m, const ServerHello& sh) {
  if (retried_ && sh.cipherSuite != retrySuite_) return fail(Failure::SuiteChangedAfterRetry);
  for (const auto& [type, data] : sh.extensions)
    if (type != ext::kSupportedVersions && type != ext::kKeyShare)
      return fail(Failure::UnsolicitedExtension, std::to_string(type));
  const ByteView* ks = sh.extension(ext::kKeyShare);
  if (ks == nullptr) return fail(Failure::MissingKeyShare);
  Reader r(*ks);
  uint16_t group = 0;
  ByteView serverShare;
  if (!r.u16(group) || !r.u16Prefixed(serverShare) || !r.empty()) return fail(Failure::DecodeError);
  if (group != hello_.keyShareGroup) return fail(Failure::UnsupportedGroup);
  auto shared = keyShare_->sharedSecret(serverShare);
  if (!shared) return fail(Failure::InvalidKeyShare);
  group13_ = group;

  addToTranscript(m);
  schedule_.emplace(suite_->prfHash);
  schedule_->deriveHandshakeSecrets(*shared, transcriptHash());
  // The (EC)DHE secret and our private key have done their work.
  crypto::wipe(*shared);
  keyShare_.reset();

  // The handshake keys start with the next record; a message may not straddle them.
  if (!handshakeBuffer_.empty()) return fail(Failure::UnexpectedMessage);
  TrafficKeys rk = trafficKeys(suite_->prfHash, suite_->cipher, schedule_->serverHandshakeSecret());
  records_.setReadProtection(makeTls13Protection(suite_->cipher, rk.key, rk.iv));
  if (!sentChangeCipherSpec_) {
    records_.queue(ContentType::ChangeCipherSpec, Bytes{1});
    sentChangeCipherSpec_ = true;
  }
  TrafficKeys wk = trafficKeys(suite_->prfHash, suite_->cipher, schedule_->clientHandshakeSecret());
  records_.setWriteProtection(makeTls13Protection(suite_->cipher, wk.key, wk.iv));
  state_ = HandshakeState::ExpectEncryptedExtensions;
  return Status::success();
}

Status Engine::onEncryptedExtensions(const Message& m) {
  if (m.type != HandshakeType::EncryptedExtensions) return fail(Failure::UnexpectedMessage);
  Reader r(m.body());
  Reader exts;
  if (!r.u16Prefixed(exts) || !r.empty()) return fail(Failure::DecodeError);
  std::vector<uint16_t> seen;
  while (!exts.empty()) {
    uint16_t type = 0;
    ByteView data;
    if (!exts.u16(type) || !exts.u16Prefixed(data)) return fail(Failure::DecodeError);
    if (std::find(seen.begin(), seen.end(), type) != seen.end()) return fail(Failure::DecodeError);
    seen.push_back(type);
    if (!offeredExtension(type)) return fail(Failure::UnsolicitedExtension, std::to_string(type));
  }
  addToTranscript(m);
  state_ = HandshakeState::ExpectCertificateOrCertificateRequest;
  return Status::success();
}

Status Engine::onCertificateRequest13(const Message& m) {
  Reader r(m.body());
  ByteView context;
  Reader exts;
  if (!r.u8Prefixed(context) || !r.u16Prefixed(exts) || !r.empty()) return fail(Failure::DecodeError);
  clientCertificateRequested_ = true;
  certificateRequestContext_.assign(context.begin(), context.end());
  addToTranscript(m);
  state_ = HandshakeState::ExpectCertificate;
  return Status::success();
}

Status Engine::onCertificate13(const Message& m) {
  if (m.type != HandshakeType::Certificate) return fail(Failure::UnexpectedMessage);
  Bytes context;
  auto certs = parseCertificateList13(m.body(), context);
  if (!certs || !context.empty()) return fail(Failure::DecodeError);
  if (certs->empty()) return fail(Failure::EmptyCertificates13);
  addToTranscript(m);
  if (Status s = checkCertificates(*certs); !s) return s;
  state_ = HandshakeState::ExpectCertificateVerify;
  return Status::success();
}

Status Engine::onCertificateVerify13(const Message& m) {
  if (m.type != HandshakeType::CertificateVerify) return fail(Failure::UnexpectedMessage);
  Reader r(m.body());
  uint16_t scheme = 0;
  ByteView signature;
  if (!r.u16(scheme) || !r.u16Prefixed(signature) || !r.empty()) return fail(Failure::DecodeError);
  // RFC 8446 4.4.3: 64 spaces, the context string, a zero byte, the transcript hash.
  Bytes content(64, 0x20);
  std::string_view label = "TLS 1.3, server CertificateVerify";
  content.insert(content.end(), label.begin(), label.end());
  content.push_back(0);
  Bytes h = transcriptHash();
  content.insert(content.end(), h.begin(), h.end());
  if (Status s = verifyServerSignature(scheme, content, signature, true); !s) return s;
  addToTranscript(m);
  state_ = HandshakeState::ExpectFinished;
  return Status::success();
}

Status Engine::onFinished13(const Message& m) {
  if (m.type != HandshakeType::Finished) return fail(Failure::UnexpectedMessage);
  crypto::Hash h = suite_->prfHash;
  Bytes expected = finishedVerifyData13(h, schedule_->serverHandshakeSecret(), transcriptHash());
  ByteView got = m.body();
  if (!crypto::equalConstantTime(got, expected))
    return fail(Failure::BadFinished);
  addToTranscript(m);
  schedule_->deriveApplicationSecrets(transcriptHash());
  if (!handshakeBuffer_.empty()) return fail(Failure::UnexpectedMessage);
  serverTrafficSecret_ = schedule_->serverApplicationSecret();
  clientTrafficSecret_ = schedule_->clientApplicationSecret();
  TrafficKeys rk = trafficKeys(h, suite_->cipher, serverTrafficSecret_);
  records_.setReadProtection(makeTls13Protection(suite_->cipher, rk.key, rk.iv));

  if (clientCertificateRequested_) {
    // No client certificate: the context and an empty list, and no CertificateVerify.
    Writer w;
    auto ctx = w.beginU8();
    w.bytes(certificateRequestContext_);
    w.end(ctx);
    w.u24(0);
    sendHandshake(HandshakeType::Certificate, w.data());
  }
  Bytes finished = finishedVerifyData13(h, schedule_->clientHandshakeSecret(), transcriptHash());
  sendHandshake(HandshakeType::Finished, finished);
  TrafficKeys wk = trafficKeys(h, suite_->cipher, clientTrafficSecret_);
  records_.setWriteProtection(makeTls13Protection(suite_->cipher, wk.key, wk.iv));
  // Only the application traffic secrets are needed from here on.
  schedule_.reset();
  state_ = HandshakeState::Complete;
  return Status::success();
}

}  // namespace chainpeek::tls
