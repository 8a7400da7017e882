// The TLS 1.2 client handshake (RFC 5246 7.3 with RFC 8422 ECDHE, RFC 7627
// extended master secret, RFC 5746 renegotiation_info): Certificate,
// [CertificateStatus], ServerKeyExchange (ECDHE), [CertificateRequest],
// ServerHelloDone; the client sends [an empty Certificate],
// ClientKeyExchange, ChangeCipherSpec and Finished, then reads the server's
// ChangeCipherSpec and Finished.
#include "crypto/hash.h"
#include "tls/engine.h"

namespace chainpeek::tls {
namespace {

// Maps a group number from the wire to the crypto layer's enum. nullopt means the client cannot do
// the exchange, which the ServerKeyExchange handler reports as UnsupportedGroup.
std::optional<crypto::Group> groupFor(uint16_t g) {
  switch (g) {
    case kGroupX25519: return crypto::Group::X25519;
    case kGroupP256: return crypto::Group::P256;
    case kGroupP384: return crypto::Group::P384;
    case kGroupP521: return crypto::Group::P521;
    default: return std::nullopt;
  }
}

}  // namespace

// Checks the ServerHello's extensions, records what later messages depend on in the session, and
// moves on to Certificate. The message enters the transcript only once the extensions have passed.
Checked<HandshakeState> Engine::onServerHello12(state::ExpectServerHello& s, const HandshakeMessage& m,
                                                const ServerHello& sh) {
  state::ExpectCertificate12 next;
  for (const auto& [type, data] : sh.extensions) {
    switch (type) {
      case ext::kRenegotiationInfo: {
        // On an initial handshake the server's renegotiated_connection is empty.
        ByteView renegotiated;
        // The value sits behind a one-byte length, so the accepted body is the single byte 00.
        if (!readAll(data, [&](Reader& r) { return r.u8Prefixed(renegotiated); }))
          return abortWith(Failure::DecodeError);
        if (!renegotiated.empty()) return abortWith(Failure::RenegotiationNotEmpty);
        break;
      }
      case ext::kExtendedMasterSecret:
        if (!data.empty()) return abortWith(Failure::DecodeError);
        // serverHelloDone12 reads this flag to decide whether the transcript hash goes into the
        // master secret. Both sides must decide alike, or their Finished values differ.
        next.session.extendedMasterSecret = true;
        break;
      case ext::kEcPointFormats: {
        ByteView formats;
        if (!readAll(data, [&](Reader& r) { return r.u8Prefixed(formats); }) || formats.empty())
          return abortWith(Failure::DecodeError);
        // Format 0 is the uncompressed point. Others may stand beside it, so {1, 0} passes and {1,
        // 2} does not.
        if (std::find(formats.begin(), formats.end(), 0) == formats.end())
          return abortWith(Failure::NoUncompressedPoints);
        break;
      }
      case ext::kStatusRequest:
        if (!data.empty()) return abortWith(Failure::DecodeError);
        // This is only a permission: the server may still leave CertificateStatus out, so the
        // state after Certificate accepts either that message or the one following it.
        next.statusRequestAcked = true;
        break;
      case ext::kServerName:
        if (!data.empty()) return abortWith(Failure::DecodeError);
        break;
      case ext::kSignedCertificateTimestamp: break;  // the SCT list is not interpreted
      default: return abortWith(Failure::UnsolicitedExtension, std::to_string(type));
    }
  }
  // One buffer holds the client random and then the server random. The order matters twice: the
  // ServerKeyExchange signature covers it as it stands, and serverHelloDone12 splits it at byte
  // 32.
  next.session.randoms.assign(s.hello.random.begin(), s.hello.random.end());
  next.session.randoms.insert(next.session.randoms.end(), sh.random.begin(), sh.random.end());
  addToTranscript(m);
  return HandshakeState(std::move(next));
}

// The list is only parsed here. It is judged in the next state, once a message other than
// CertificateStatus arrives.
Checked<HandshakeState> Engine::on(state::ExpectCertificate12& s, const Incoming& in) {
  const HandshakeMessage* m = handshakeOf(in, HandshakeType::Certificate);
  if (m == nullptr) return abortWith(Failure::UnexpectedMessage);
  auto certs = parseCertificateList12(m->body());
  if (!certs) return abortWith(Failure::DecodeError);
  if (certs->empty()) return abortWith(Failure::EmptyCertificates12);
  addToTranscript(*m);
  return HandshakeState(
      state::ExpectCertificateStatusOrNext12{std::move(s.session), s.statusRequestAcked, false, std::move(*certs)});
}

// Serves two kinds of message. A CertificateStatus is consumed and the same state returned; any
// other handshake message first has the certificates checked and is then handed to the state that
// expects it, which rejects it if its type is wrong.
Checked<HandshakeState> Engine::on(state::ExpectCertificateStatusOrNext12& s, const Incoming& in) {
  const auto* m = std::get_if<HandshakeMessage>(&in);
  if (m == nullptr) return abortWith(Failure::UnexpectedMessage);
  if (m->type == HandshakeType::CertificateStatus) {
    // Only one, and only after the server acknowledged status_request
    // (RFC 6066 section 8); anything else must not pass for the message
    // that lets the certificates be judged.
    if (!s.statusRequestAcked || s.certificateStatusSeen) return abortWith(Failure::UnexpectedCertificateStatus);
    uint8_t statusType = 0;
    ByteView response;
    // Status type 1 is OCSP. The response is read for its framing and not evaluated.
    if (!readAll(m->body(), [&](Reader& r) { return r.u8(statusType) && statusType == 1 && r.u24Prefixed(response); }))
      return abortWith(Failure::DecodeError);
    s.certificateStatusSeen = true;
    addToTranscript(*m);
    return HandshakeState(std::move(s));
  }
  // Runs at most once per handshake, since every path from here either aborts or ends in a later
  // state.
  auto key = checkCertificates(s.certificates);
  if (!key.ok()) return key.error();

  bool fits = false;
  // The suite fixes which kind of key the certificate must hold. Ed25519 keys go with the ECDSA
  // suites, as RFC 8422 has it. fits starts out false, so a TLS 1.3 suite is refused here.
  switch (suite_->keyExchange) {
    case KeyExchange::EcdheEcdsa: fits = key->kind == ServerKey::Kind::Ecdsa || key->kind == ServerKey::Kind::Ed25519; break;
    case KeyExchange::EcdheRsa:
    case KeyExchange::Rsa: fits = key->kind == ServerKey::Kind::Rsa; break;
    case KeyExchange::Tls13: break;
  }
  if (!fits) return abortWith(Failure::KeyDoesNotFitSuite);

  // The message that came is the first of the next state's.
  if (suite_->keyExchange == KeyExchange::Rsa) {
    // With RSA key exchange there is no ServerKeyExchange: the certificate's key itself encrypts
    // the premaster secret, so it is stored as the exchange and that state is skipped.
    state::ExpectCertificateRequestOrServerHelloDone12 next{std::move(s.session), std::move(key).value()};
    return on(next, in);
  }
  // With ECDHE the certificate's key does not encrypt anything; it is carried along to verify the
  // signature over the server's ephemeral key.
  state::ExpectServerKeyExchange12 next{std::move(s.session), std::move(key).value()};
  return on(next, in);
}

// Reads the ephemeral key, verifies the signature over it and keeps the point for
// serverHelloDone12. Nothing is recorded in the engine until the signature holds.
Checked<HandshakeState> Engine::on(state::ExpectServerKeyExchange12& s, const Incoming& in) {
  const HandshakeMessage* m = handshakeOf(in, HandshakeType::ServerKeyExchange);
  if (m == nullptr) return abortWith(Failure::UnexpectedMessage);
  Reader r(m->body());
  uint8_t curveType = 0;
  uint16_t group = 0;
  ByteView point;
  if (!r.u8(curveType) || !r.u16(group) || !r.u8Prefixed(point) || point.empty())
    return abortWith(Failure::DecodeError);
  // Only named curves (type 3) from the offered list.
  std::optional<crypto::Group> named = groupFor(group);
  if (curveType != 3 || !named) return abortWith(Failure::UnsupportedGroup);
  // The signed parameters are the exact bytes read so far, measured by what the reader has left:
  // curve type 1, group 2, length 1 and the point. A 32-byte X25519 point makes 36 bytes.
  ByteView params = m->body().first(m->body().size() - r.remaining());
  uint16_t scheme = 0;
  ByteView signature;
  if (!readAll(r.rest(), [&](Reader& rest) { return rest.u16(scheme) && rest.u16Prefixed(signature); }))
    return abortWith(Failure::DecodeError);
  // The server signs both randoms followed by the parameters, 64 + 36 = 100 bytes for X25519. The
  // randoms tie the signature to this handshake, so one taken from another connection does not
  // verify.
  Bytes signed_(s.session.randoms);
  signed_.insert(signed_.end(), params.begin(), params.end());
  if (Step v = verifyServerSignature(s.serverKey, scheme, signed_, signature); !v) return v.error();
  group_ = group;
  addToTranscript(*m);
  return HandshakeState(state::ExpectCertificateRequestOrServerHelloDone12{
      std::move(s.session), state::EphemeralKey12{*named, Bytes(point.begin(), point.end())}});
}

// CertificateRequest is optional. Any other input is passed on as the presumed ServerHelloDone,
// and serverHelloDone12 aborts if it is not.
Checked<HandshakeState> Engine::on(state::ExpectCertificateRequestOrServerHelloDone12& s, const Incoming& in) {
  const HandshakeMessage* m = handshakeOf(in, HandshakeType::CertificateRequest);
  if (m == nullptr) return serverHelloDone12(s.session, s.exchange, in, false);
  ByteView types, schemes, authorities;
  // The three lists are read for their framing alone, since the client answers with no certificate
  // whatever they ask for.
  if (!readAll(m->body(),
               [&](Reader& r) { return r.u8Prefixed(types) && r.u16Prefixed(schemes) && r.u16Prefixed(authorities); }))
    return abortWith(Failure::DecodeError);
  clientCertificateRequested_ = true;
  addToTranscript(*m);
  return HandshakeState(state::ExpectServerHelloDone12{std::move(s.session), std::move(s.exchange)});
}

// This state is entered only after a CertificateRequest, hence the true: an empty Certificate must
// precede the key exchange.
Checked<HandshakeState> Engine::on(state::ExpectServerHelloDone12& s, const Incoming& in) {
  return serverHelloDone12(s.session, s.exchange, in, true);
}

// Answers the server's flight with the client's whole flight and derives the connection's keys on
// the way. The order of sends, transcript hashes and key changes below is part of the protocol and
// cannot be rearranged.
Checked<HandshakeState> Engine::serverHelloDone12(const state::Session12& session, const state::ServerKeyExchange12& exchange,
                                                  const Incoming& in, bool clientCertificateRequested) {
  const HandshakeMessage* m = handshakeOf(in, HandshakeType::ServerHelloDone);
  if (m == nullptr) return abortWith(Failure::UnexpectedMessage);
  if (!m->body().empty()) return abortWith(Failure::DecodeError);
  addToTranscript(*m);

  if (clientCertificateRequested) {
    // The three bytes are the 24-bit length of a certificate list with no entries.
    const uint8_t emptyList[3] = {0, 0, 0};
    if (Step sent = sendHandshake(HandshakeType::Certificate, emptyList); !sent) return sent.error();
  }

  Secret preMaster;
  Writer keyExchange;
  if (const auto* leaf = std::get_if<ServerKey>(&exchange)) {
    // For RSA the client alone picks the premaster secret: 48 bytes, of which the first two are
    // overwritten with the version and 46 stay random.
    preMaster.bytes().resize(48);
    crypto::randomBytes(preMaster.bytes());
    // The version offered in the first ClientHello, against rollback.
    preMaster.bytes()[0] = 0x03;
    preMaster.bytes()[1] = 0x03;
    auto encrypted = crypto::rsaEncryptPkcs1(leaf->key, preMaster);
    if (!encrypted.ok()) return abortWith(Failure::KeyExchangeFailed, encrypted.error().text);
    // The ciphertext has a two-byte length: a 2048-bit key gives 256 bytes, sent as 01 00 and then
    // the data. The ECDHE point below has a one-byte length instead.
    keyExchange.u16Prefixed([&] { keyExchange.bytes(*encrypted); });
  } else {
    const auto& ephemeral = std::get<state::EphemeralKey12>(exchange);
    // The client's key pair is made for this handshake and lives only in this block, so the
    // private half is gone once the shared secret is computed.
    crypto::KeyShare share = crypto::KeyShare::generate(ephemeral.group);
    auto shared = share.sharedSecret(ephemeral.point);
    if (!shared) return abortWith(Failure::InvalidKeyShare);
    preMaster = Secret(std::move(*shared));
    keyExchange.u8Prefixed([&] { keyExchange.bytes(share.publicKey()); });
  }
  auto keyExchangeBody = keyExchange.take();
  if (!keyExchangeBody) return abortWith(Failure::EncodingOverflow);
  if (Step sent = sendHandshake(HandshakeType::ClientKeyExchange, *keyExchangeBody); !sent) return sent.error();

  // An extended master secret covers the transcript up to and including ClientKeyExchange, so the
  // derivation has to stand after that message is sent and before Finished.
  crypto::Hash h = suite_->prfHash;
  ByteView clientRandom = ByteView(session.randoms).first(32), serverRandom = ByteView(session.randoms).subspan(32);
  Secret master(masterSecret12(h, preMaster, session.extendedMasterSecret, clientRandom, serverRandom,
                               session.extendedMasterSecret ? transcriptHash() : Bytes()));
  bool cbc = suite_->kind == RecordCipher::Cbc;
  // CBC records carry their own IV, so none is derived. ChaCha20-Poly1305 needs a full 12-byte IV;
  // the other AEADs take 4 bytes, as AES-GCM gets the remaining 8 nonce bytes per record.
  size_t ivLen = cbc ? 0 : suite_->cipher == crypto::Cipher::ChaCha20Poly1305 ? 12 : 4;
  KeyBlock12 keys =
      keyBlock12(h, master, clientRandom, serverRandom, cbc ? 20 : 0, crypto::keyLength(suite_->cipher), ivLen);

  // Queued before the write protection is set, because this record still goes out in the clear;
  // Finished is the first one under the new keys.
  records_.queue(ContentType::ChangeCipherSpec, Bytes{1});
  if (cbc)
    records_.setWriteProtection(makeTls12CbcProtection(suite_->cipher, keys.clientKey, keys.clientMac, true));
  else
    records_.setWriteProtection(makeTls12AeadProtection(suite_->cipher, keys.clientKey, keys.clientIv));
  // ChangeCipherSpec is not a handshake message and does not count in this hash. The true selects
  // the client's side of the computation.
  Bytes finished = finishedVerifyData12(h, master, true, transcriptHash());
  if (Step sent = sendHandshake(HandshakeType::Finished, finished); !sent) return sent.error();
  return HandshakeState(state::ExpectChangeCipherSpec12{std::move(master), std::move(keys)});
}

Checked<HandshakeState> Engine::on(state::ExpectChangeCipherSpec12& s, const Incoming& in) {
  // No session ticket was offered, so nothing else may come first.
  if (!std::holds_alternative<ChangeCipherSpec>(in)) return abortWith(Failure::UnexpectedMessage);
  if (suite_->kind == RecordCipher::Cbc)
    records_.setReadProtection(makeTls12CbcProtection(suite_->cipher, s.keys.serverKey, s.keys.serverMac, false));
  else
    records_.setReadProtection(makeTls12AeadProtection(suite_->cipher, s.keys.serverKey, s.keys.serverIv));
  // Both directions are keyed: the key block goes with this state.
  return HandshakeState(state::ExpectFinished12{std::move(s.masterSecret)});
}

// The server's Finished also covers the client's, so the hash is taken before this message is
// added. A match shows that both sides hold the same master secret and saw the same messages.
Checked<HandshakeState> Engine::on(state::ExpectFinished12& s, const Incoming& in) {
  const HandshakeMessage* m = handshakeOf(in, HandshakeType::Finished);
  if (m == nullptr) return abortWith(Failure::UnexpectedMessage);
  // The master secret's last use (no session is resumed, no renegotiation
  // accepted); it is wiped with this state.
  Bytes expected = finishedVerifyData12(suite_->prfHash, s.masterSecret, false, transcriptHash());
  if (!crypto::equalConstantTime(m->body(), expected)) return abortWith(Failure::BadFinished);
  addToTranscript(*m);
  return HandshakeState(state::Traffic12{});
}

}  // namespace chainpeek::tls
