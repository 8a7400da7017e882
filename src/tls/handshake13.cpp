// The TLS 1.3 client handshake (RFC 8446): ServerHello or HelloRetryRequest,
// then EncryptedExtensions, [CertificateRequest], Certificate,
// CertificateVerify and Finished under the handshake keys; the client
// answers with [an empty Certificate] and Finished.
#include "crypto/hash.h"
#include "tls/engine.h"

namespace chainpeek::tls {
namespace {

bool offeredGroup(uint16_t g) { return std::find(kOfferedGroups.begin(), kOfferedGroups.end(), g) != kOfferedGroups.end(); }

// Call this only for a group that offeredGroup accepts: any value without a case comes out as
// X25519, so a newly offered group needs a case here.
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

// Answers a retry request with a second ClientHello and goes back to waiting for a ServerHello.
// suite_ must already be set, as its hash condenses the first hello. The request is checked
// completely before the transcript or the record queue is touched.
Checked<HandshakeState> Engine::onHelloRetryRequest(state::ExpectServerHello& s, const HandshakeMessage& m,
                                                    const ServerHello& sh) {
  // A filled retrySuite marks that one retry has already been answered.
  if (s.retrySuite) return abortWith(Failure::SecondHelloRetryRequest);
  // The cookie is the one extension allowed here that the client did not offer: the server makes
  // it up and the client echoes it.
  for (const auto& [type, data] : sh.extensions)
    if (type != ext::kSupportedVersions && type != ext::kKeyShare && type != ext::kCookie)
      return abortWith(Failure::UnsolicitedExtension, std::to_string(type));

  std::optional<uint16_t> group;
  // In a retry request this extension holds just the two-byte group the server wants, not a key.
  if (const ByteView* ks = sh.extension(ext::kKeyShare)) {
    uint16_t g = 0;
    if (!readAll(*ks, [&](Reader& r) { return r.u16(g); })) return abortWith(Failure::DecodeError);
    if (!offeredGroup(g)) return abortWith(Failure::UnsupportedGroup);
    // Asking for the share already sent changes nothing.
    if (g == s.hello.keyShareGroup) return abortWith(Failure::UselessHelloRetryRequest);
    group = g;
  }
  Bytes cookie;
  if (const ByteView* c = sh.extension(ext::kCookie)) {
    ByteView value;
    if (!readAll(*c, [&](Reader& r) { return r.u16Prefixed(value); }) || value.empty())
      return abortWith(Failure::DecodeError);
    cookie.assign(value.begin(), value.end());
  }
  // A retry has to change something. With neither a new group nor a cookie the second hello would
  // repeat the first.
  if (!group && cookie.empty()) return abortWith(Failure::UselessHelloRetryRequest);

  // The first hello is carried over, so its random stays the same and only the fields set below
  // differ. The suite is remembered so that onServerHello13 can refuse a different one.
  state::ExpectServerHello next{std::move(s.hello), std::move(s.keyShare), sh.cipherSuite};
  if (group) {
    // The private key and the two hello fields must change together: onServerHello13 compares the
    // server's group with hello.keyShareGroup and then computes with keyShare. A retry that brings
    // only a cookie keeps the old pair.
    next.keyShare = crypto::KeyShare::generate(groupFor(*group));
    next.hello.keyShareGroup = *group;
    next.hello.keyShare = next.keyShare.publicKey();
  }
  next.hello.cookie = std::move(cookie);
  // Built before anything is queued: a cookie too long for the hello ends
  // the handshake with nothing more on the wire.
  auto hello = buildClientHello(next.hello);
  if (!hello) return abortWith(Failure::EncodingOverflow);

  // The first ClientHello enters the transcript as its hash (RFC 8446 4.4.1).
  auto firstHello = handshakeMessage(HandshakeType::MessageHash, crypto::hash(suite_->prfHash, transcript_));
  if (!firstHello) return abortWith(Failure::EncodingOverflow);
  // The synthetic message replaces the first hello instead of following it. With SHA-256 it is 4
  // header bytes and a 32-byte hash, 36 in all; the retry request comes right after it.
  transcript_ = std::move(*firstHello);
  addToTranscript(m);

  records_.queue(ContentType::ChangeCipherSpec, Bytes{1});
  queueHandshake(*hello);
  // The version is settled; the next hello must be a real ServerHello.
  return HandshakeState(std::move(next));
}

// Finishes the key exchange and puts both directions under handshake keys. It serves the first
// ServerHello and the one after a retry, which differ in the suite check and in who sent the
// ChangeCipherSpec.
Checked<HandshakeState> Engine::onServerHello13(state::ExpectServerHello& s, const HandshakeMessage& m,
                                                const ServerHello& sh) {
  if (s.retrySuite && sh.cipherSuite != *s.retrySuite) return abortWith(Failure::SuiteChangedAfterRetry);
  // A TLS 1.3 ServerHello is sent in the clear and carries only what the key exchange needs; the
  // server's other answers belong in EncryptedExtensions.
  for (const auto& [type, data] : sh.extensions)
    if (type != ext::kSupportedVersions && type != ext::kKeyShare)
      return abortWith(Failure::UnsolicitedExtension, std::to_string(type));
  const ByteView* ks = sh.extension(ext::kKeyShare);
  if (ks == nullptr) return abortWith(Failure::MissingKeyShare);
  uint16_t group = 0;
  ByteView serverShare;
  if (!readAll(*ks, [&](Reader& r) { return r.u16(group) && r.u16Prefixed(serverShare); }))
    return abortWith(Failure::DecodeError);
  // Only one share was sent, so the server must answer in its group. After a retry this is the
  // group the server asked for.
  if (group != s.hello.keyShareGroup) return abortWith(Failure::UnsupportedGroup);
  auto shared = s.keyShare.sharedSecret(serverShare);
  if (!shared) return abortWith(Failure::InvalidKeyShare);
  Secret sharedSecret(std::move(*shared));
  group_ = group;

  // The handshake secrets are bound to the transcript through ServerHello, so the message has to
  // be added before they are derived.
  addToTranscript(m);
  KeySchedule13 schedule(suite_->prfHash);
  schedule.deriveHandshakeSecrets(sharedSecret, transcriptHash());

  // The handshake keys start with the next record; a message may not straddle them.
  if (!handshakeBuffer_.empty()) return abortWith(Failure::UnexpectedMessage);
  // The server's secret keys the reading side and the client's secret the writing side. Swapping
  // them would make the first protected record fail.
  TrafficKeys rk = trafficKeys(suite_->prfHash, suite_->cipher, schedule.serverHandshakeSecret());
  records_.setReadProtection(makeTls13Protection(suite_->cipher, rk.key, rk.iv));
  // Middlebox compatibility: one change_cipher_spec before the first
  // protected record, unless the retried hello already had it.
  if (!s.retrySuite) records_.queue(ContentType::ChangeCipherSpec, Bytes{1});
  // The write keys are set after the ChangeCipherSpec is queued, since that record must stay
  // unencrypted.
  TrafficKeys wk = trafficKeys(suite_->prfHash, suite_->cipher, schedule.clientHandshakeSecret());
  records_.setWriteProtection(makeTls13Protection(suite_->cipher, wk.key, wk.iv));
  return HandshakeState(state::ExpectEncryptedExtensions{std::move(schedule)});
}

// Checks that each extension is well formed, offered and not repeated. The values are not
// interpreted, and an empty list is fine.
Checked<HandshakeState> Engine::on(state::ExpectEncryptedExtensions& s, const Incoming& in) {
  const HandshakeMessage* m = handshakeOf(in, HandshakeType::EncryptedExtensions);
  if (m == nullptr) return abortWith(Failure::UnexpectedMessage);
  Reader exts;
  if (!readAll(m->body(), [&](Reader& r) { return r.u16Prefixed(exts); })) return abortWith(Failure::DecodeError);
  std::vector<uint16_t> seen;
  while (!exts.empty()) {
    uint16_t type = 0;
    ByteView data;
    if (!exts.u16(type) || !exts.u16Prefixed(data)) return abortWith(Failure::DecodeError);
    // Types 0, 10, 0 in a row fail at the third entry.
    if (std::find(seen.begin(), seen.end(), type) != seen.end()) return abortWith(Failure::DecodeError);
    seen.push_back(type);
    if (!offeredExtension(type)) return abortWith(Failure::UnsolicitedExtension, std::to_string(type));
  }
  addToTranscript(*m);
  return HandshakeState(state::ExpectCertificateOrCertificateRequest{std::move(s.schedule)});
}

// CertificateRequest is optional. Any other message goes straight to the Certificate handler with
// nullopt as context, recording that the server asked for nothing.
Checked<HandshakeState> Engine::on(state::ExpectCertificateOrCertificateRequest& s, const Incoming& in) {
  const HandshakeMessage* m = handshakeOf(in, HandshakeType::CertificateRequest);
  if (m == nullptr) {
    state::ExpectCertificate unrequested{std::move(s.schedule), std::nullopt};
    return on(unrequested, in);
  }
  ByteView context;
  Reader exts;
  if (!readAll(m->body(), [&](Reader& r) { return r.u8Prefixed(context) && r.u16Prefixed(exts); }))
    return abortWith(Failure::DecodeError);
  clientCertificateRequested_ = true;
  addToTranscript(*m);
  // An empty context is still a value, distinct from nullopt: the Finished handler sends a
  // Certificate whenever the optional is filled, whatever its length.
  return HandshakeState(state::ExpectCertificate{std::move(s.schedule), Bytes(context.begin(), context.end())});
}

Checked<HandshakeState> Engine::on(state::ExpectCertificate& s, const Incoming& in) {
  const HandshakeMessage* m = handshakeOf(in, HandshakeType::Certificate);
  if (m == nullptr) return abortWith(Failure::UnexpectedMessage);
  Bytes context;
  auto certs = parseCertificateList13(m->body(), context);
  // The context echoes a request, and the client made none, so the server's has to be empty.
  if (!certs || !context.empty()) return abortWith(Failure::DecodeError);
  if (certs->empty()) return abortWith(Failure::EmptyCertificates13);
  addToTranscript(*m);
  // This judges the certificates themselves. That the server holds the matching private key is
  // shown only by the CertificateVerify that follows.
  auto key = checkCertificates(*certs);
  if (!key.ok()) return key.error();
  return HandshakeState(state::ExpectCertificateVerify{std::move(s.schedule), std::move(s.certificateRequestContext),
                                                       std::move(key).value()});
}

Checked<HandshakeState> Engine::on(state::ExpectCertificateVerify& s, const Incoming& in) {
  const HandshakeMessage* m = handshakeOf(in, HandshakeType::CertificateVerify);
  if (m == nullptr) return abortWith(Failure::UnexpectedMessage);
  uint16_t scheme = 0;
  ByteView signature;
  if (!readAll(m->body(), [&](Reader& r) { return r.u16(scheme) && r.u16Prefixed(signature); }))
    return abortWith(Failure::DecodeError);
  // RFC 8446 4.4.3: 64 spaces, the context string, a zero byte, the transcript hash.
  Bytes content(64, 0x20);
  // The label is 33 characters long, so with SHA-256 the content is 64 + 33 + 1 + 32 = 130 bytes.
  // Naming the server in it keeps a client's signature from passing as the server's.
  std::string_view label = "TLS 1.3, server CertificateVerify";
  content.insert(content.end(), label.begin(), label.end());
  content.push_back(0);
  // The hash is taken before this message is added, because the signature covers the transcript
  // only through Certificate.
  Bytes h = transcriptHash();
  content.insert(content.end(), h.begin(), h.end());
  if (Step v = verifyServerSignature(s.serverKey, scheme, content, signature); !v) return v.error();
  addToTranscript(*m);
  return HandshakeState(state::ExpectFinished{std::move(s.schedule), std::move(s.certificateRequestContext)});
}

// Checks the server's Finished, then changes keys in two steps: reading moves to the application
// keys at once, while writing stays on the handshake keys until the client's own Finished is out.
Checked<HandshakeState> Engine::on(state::ExpectFinished& s, const Incoming& in) {
  const HandshakeMessage* m = handshakeOf(in, HandshakeType::Finished);
  if (m == nullptr) return abortWith(Failure::UnexpectedMessage);
  crypto::Hash h = suite_->prfHash;
  Bytes expected = finishedVerifyData13(h, s.schedule.serverHandshakeSecret(), transcriptHash());
  if (!crypto::equalConstantTime(m->body(), expected)) return abortWith(Failure::BadFinished);
  addToTranscript(*m);
  // The application secrets cover the transcript through the server's Finished. They must be
  // derived after it is added and before any answer of the client's goes out.
  s.schedule.deriveApplicationSecrets(transcriptHash());
  // Bytes left over here came under the handshake keys, although whatever follows Finished must be
  // protected with the application keys.
  if (!handshakeBuffer_.empty()) return abortWith(Failure::UnexpectedMessage);
  state::Traffic13 traffic{Secret(s.schedule.clientApplicationSecret()),
                           Secret(s.schedule.serverApplicationSecret())};
  // The server may send application data right behind its Finished, without waiting for the
  // client, so the reading side cannot wait either.
  TrafficKeys rk = trafficKeys(h, suite_->cipher, traffic.serverTrafficSecret);
  records_.setReadProtection(makeTls13Protection(suite_->cipher, rk.key, rk.iv));

  if (s.certificateRequestContext) {
    // No client certificate: the context and an empty list, and no CertificateVerify.
    Writer w;
    w.u8Prefixed([&] { w.bytes(*s.certificateRequestContext); });
    // A zero length is the empty certificate list. With an empty context the whole body is 00 00
    // 00 00.
    w.u24(0);
    auto body = w.take();
    if (!body) return abortWith(Failure::EncodingOverflow);
    if (Step sent = sendHandshake(HandshakeType::Certificate, *body); !sent) return sent.error();
  }
  // Computed after the optional Certificate, which this Finished has to cover too. It uses the
  // handshake secret, not the application secret.
  Bytes finished = finishedVerifyData13(h, s.schedule.clientHandshakeSecret(), transcriptHash());
  if (Step sent = sendHandshake(HandshakeType::Finished, finished); !sent) return sent.error();
  TrafficKeys wk = trafficKeys(h, suite_->cipher, traffic.clientTrafficSecret);
  records_.setWriteProtection(makeTls13Protection(suite_->cipher, wk.key, wk.iv));
  // Only the application traffic secrets are needed from here on; the
  // schedule goes with this state.
  return HandshakeState(std::move(traffic));
}

// Handles handshake messages that arrive once the connection carries data. The state does not
// change, so the secrets are updated in place and only success or an abort is returned.
Step Engine::onPostHandshake13(state::Traffic13& s, const HandshakeMessage& m) {
  switch (m.type) {
    case HandshakeType::NewSessionTicket: {
      // Never used: no session is resumed. Checked for shape only.
      uint32_t lifetime = 0, ageAdd = 0;
      ByteView nonce, ticket, exts;
      if (!readAll(m.body(),
                   [&](Reader& r) {
                     // The nonce and the extensions may be empty; the ticket may not.
                     return r.u32(lifetime) && r.u32(ageAdd) && r.u8Prefixed(nonce) && r.u16Prefixed(ticket) &&
                            !ticket.empty() && r.u16Prefixed(exts);
                   }))
        return abortWith(Failure::DecodeError);
      return Step::success();
    }
    case HandshakeType::KeyUpdate: {
      uint8_t request = 0;
      // The one-byte body is 0 for a plain update and 1 when the client is to update its sending
      // keys as well.
      if (!readAll(m.body(), [&](Reader& r) { return r.u8(request); }) || request > 1)
        return abortWith(Failure::DecodeError);
      // New read keys start with the next record: nothing may straddle them.
      if (!handshakeBuffer_.empty()) return abortWith(Failure::UnexpectedMessage);
      // The secret is overwritten by its successor, and the new key and IV are derived from that.
      // Deriving them first would yield the old keys again.
      advanceTrafficSecret(suite_->prfHash, s.serverTrafficSecret.bytes());
      TrafficKeys rk = trafficKeys(suite_->prfHash, suite_->cipher, s.serverTrafficSecret);
      records_.setReadProtection(makeTls13Protection(suite_->cipher, rk.key, rk.iv));
      if (request == 1) {
        // The answer itself asks for nothing, or the two sides would keep requesting updates from
        // each other.
        const uint8_t notRequested = 0;
        auto answer = handshakeMessage(HandshakeType::KeyUpdate, ByteView(&notRequested, 1));
        if (!answer) return abortWith(Failure::EncodingOverflow);
        // The answer must go out under the old write keys, since it announces the change; the new
        // ones apply from the next record. Setting them first would leave the server unable to
        // read it.
        records_.queue(ContentType::Handshake, *answer);
        advanceTrafficSecret(suite_->prfHash, s.clientTrafficSecret.bytes());
        TrafficKeys wk = trafficKeys(suite_->prfHash, suite_->cipher, s.clientTrafficSecret);
        records_.setWriteProtection(makeTls13Protection(suite_->cipher, wk.key, wk.iv));
      }
      return Step::success();
    }
    // Everything else is refused, including a CertificateRequest after the handshake.
    default: return abortWith(Failure::UnexpectedMessage);
  }
}

}  // namespace chainpeek::tls
