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

Status Engine::onServerHello12(const Message& m, const ServerHello& sh) {
  for (const auto& [type, data] : sh.extensions) {
    Reader r(data);
    switch (type) {
      case ext::kRenegotiationInfo: {
        // On an initial handshake the server's renegotiated_connection is empty.
        ByteView renegotiated;
        if (!r.u8Prefixed(renegotiated) || !r.empty()) return fail(Failure::DecodeError);
        if (!renegotiated.empty()) return fail(Failure::RenegotiationNotEmpty);
        break;
      }
      case ext::kExtendedMasterSecret:
        if (!data.empty()) return fail(Failure::DecodeError);
        extendedMasterSecret_ = true;
        break;
      case ext::kEcPointFormats: {
        ByteView formats;
        if (!r.u8Prefixed(formats) || formats.empty() || !r.empty()) return fail(Failure::DecodeError);
        if (std::find(formats.begin(), formats.end(), 0) == formats.end())
          return fail(Failure::NoUncompressedPoints);
        break;
      }
      case ext::kStatusRequest:
        if (!data.empty()) return fail(Failure::DecodeError);
        statusRequestAcked_ = true;
        break;
      case ext::kServerName:
        if (!data.empty()) return fail(Failure::DecodeError);
        break;
      case ext::kSignedCertificateTimestamp: break;  // the SCT list is not interpreted
      default: return fail(Failure::UnsolicitedExtension, std::to_string(type));
    }
  }
  addToTranscript(m);
  state_ = HandshakeState::ExpectCertificate12;
  return Status::success();
}

Status Engine::onCertificate12(const Message& m) {
  if (m.changeCipherSpec || m.type != HandshakeType::Certificate) return fail(Failure::UnexpectedMessage);
  auto certs = parseCertificateList12(m.body());
  if (!certs) return fail(Failure::DecodeError);
  if (certs->empty()) return fail(Failure::EmptyCertificates12);
  addToTranscript(m);
  pendingCertificates12_ = std::move(*certs);
  state_ = HandshakeState::ExpectCertificateStatusOrNext12;
  return Status::success();
}

// The certificates are judged once the message after them (and after the
// optional CertificateStatus) has arrived, before that message is processed.
Status Engine::onCertificateStatusOrNext12(const Message& m) {
  if (m.changeCipherSpec) return fail(Failure::UnexpectedMessage);
  if (m.type == HandshakeType::CertificateStatus) {
    // Only one, and only after the server acknowledged status_request
    // (RFC 6066 section 8); anything else must not pass for the message
    // that lets the certificates be judged.
    if (!statusRequestAcked_ || certificateStatusSeen12_) return fail(Failure::UnexpectedCertificateStatus);
    Reader r(m.body());
    uint8_t statusType = 0;
    ByteView response;
    if (!r.u8(statusType) || statusType != 1 || !r.u24Prefixed(response) || !r.empty())
      return fail(Failure::DecodeError);
    certificateStatusSeen12_ = true;
    addToTranscript(m);
    return Status::success();
  }
  if (Status s = checkCertificates(pendingCertificates12_); !s) return s;
  pendingCertificates12_.clear();

  bool fits = false;
  switch (suite_->keyExchange) {
    case KeyExchange::EcdheEcdsa: fits = leafKind_ == LeafKind::Ecdsa || leafKind_ == LeafKind::Ed25519; break;
    case KeyExchange::EcdheRsa:
    case KeyExchange::Rsa: fits = leafKind_ == LeafKind::Rsa; break;
    case KeyExchange::Tls13: break;
  }
  if (!fits) return fail(Failure::KeyDoesNotFitSuite);

  if (suite_->keyExchange == KeyExchange::Rsa) {
    state_ = HandshakeState::ExpectCertificateRequestOrServerHelloDone12;
    return dispatch(m);
  }
  state_ = HandshakeState::ExpectServerKeyExchange12;
  return onServerKeyExchange12(m);
}

Status Engine::onServerKeyExchange12(const Message& m) {
  if (m.changeCipherSpec || m.type != HandshakeType::ServerKeyExchange) return fail(Failure::UnexpectedMessage);
  Reader r(m.body());
  uint8_t curveType = 0;
  uint16_t group = 0;
  ByteView point;
  if (!r.u8(curveType) || !r.u16(group) || !r.u8Prefixed(point) || point.empty()) return fail(Failure::DecodeError);
  // Only named curves (type 3) from the offered list.
  if (curveType != 3 || !groupFor(group)) return fail(Failure::UnsupportedGroup);
  ByteView params = m.body().first(m.body().size() - r.remaining());
  uint16_t scheme = 0;
  ByteView signature;
  if (!r.u16(scheme) || !r.u16Prefixed(signature) || !r.empty()) return fail(Failure::DecodeError);
  Bytes signed_(serializedRandoms());
  signed_.insert(signed_.end(), params.begin(), params.end());
  if (Status s = verifyServerSignature(scheme, signed_, signature, false); !s) return s;
  serverGroup12_ = group;
  serverPublic12_.assign(point.begin(), point.end());
  addToTranscript(m);
  state_ = HandshakeState::ExpectCertificateRequestOrServerHelloDone12;
  return Status::success();
}

Status Engine::onCertificateRequest12(const Message& m) {
  Reader r(m.body());
  ByteView types, schemes, authorities;
  if (!r.u8Prefixed(types) || !r.u16Prefixed(schemes) || !r.u16Prefixed(authorities) || !r.empty())
    return fail(Failure::DecodeError);
  clientCertificateRequested_ = true;
  addToTranscript(m);
  state_ = HandshakeState::ExpectServerHelloDone12;
  return Status::success();
}

Status Engine::onServerHelloDone12(const Message& m) {
  if (m.changeCipherSpec || m.type != HandshakeType::ServerHelloDone) return fail(Failure::UnexpectedMessage);
  if (!m.body().empty()) return fail(Failure::DecodeError);
  addToTranscript(m);

  if (clientCertificateRequested_) {
    uint8_t emptyList[3] = {0, 0, 0};
    sendHandshake(HandshakeType::Certificate, emptyList);
  }

  Bytes preMaster;
  Writer keyExchange;
  if (suite_->keyExchange == KeyExchange::Rsa) {
    // The state machine admits no ServerHelloDone before a Certificate; a key
    // is there, but its absence must not be a crash.
    if (!leafKey_) return fail(Failure::UnexpectedMessage);
    preMaster.resize(48);
    crypto::randomBytes(preMaster);
    // The version offered in the first ClientHello, against rollback.
    preMaster[0] = 0x03;
    preMaster[1] = 0x03;
    auto encrypted = crypto::rsaEncryptPkcs1(*leafKey_, preMaster);
    if (!encrypted.ok()) {
      crypto::wipe(preMaster);
      return fail(Failure::KeyExchangeFailed, encrypted.error().text);
    }
    auto len = keyExchange.beginU16();
    keyExchange.bytes(*encrypted);
    keyExchange.end(len);
  } else {
    crypto::KeyShare share = crypto::KeyShare::generate(*groupFor(serverGroup12_));
    auto shared = share.sharedSecret(serverPublic12_);
    if (!shared) return fail(Failure::InvalidKeyShare);
    preMaster = std::move(*shared);
    auto len = keyExchange.beginU8();
    keyExchange.bytes(share.publicKey());
    keyExchange.end(len);
  }
  sendHandshake(HandshakeType::ClientKeyExchange, keyExchange.data());

  crypto::Hash h = suite_->prfHash;
  masterSecret12_ = masterSecret12(h, preMaster, extendedMasterSecret_, hello_.random, serverRandom_,
                                   extendedMasterSecret_ ? transcriptHash() : Bytes());
  crypto::wipe(preMaster);
  bool cbc = suite_->kind == RecordCipher::Cbc;
  size_t ivLen = cbc ? 0 : suite_->cipher == crypto::Cipher::ChaCha20Poly1305 ? 12 : 4;
  keys12_ = keyBlock12(h, masterSecret12_, hello_.random, serverRandom_, cbc ? 20 : 0,
                       crypto::keyLength(suite_->cipher), ivLen);

  records_.queue(ContentType::ChangeCipherSpec, Bytes{1});
  if (cbc)
    records_.setWriteProtection(makeTls12CbcProtection(suite_->cipher, keys12_->clientKey, keys12_->clientMac, true));
  else
    records_.setWriteProtection(makeTls12AeadProtection(suite_->cipher, keys12_->clientKey, keys12_->clientIv));
  Bytes finished = finishedVerifyData12(h, masterSecret12_, true, transcriptHash());
  sendHandshake(HandshakeType::Finished, finished);
  state_ = HandshakeState::ExpectChangeCipherSpec12;
  return Status::success();
}

Status Engine::onChangeCipherSpec12(const Message& m) {
  // No session ticket was offered, so nothing else may come first.
  if (!m.changeCipherSpec) return fail(Failure::UnexpectedMessage);
  if (suite_->kind == RecordCipher::Cbc)
    records_.setReadProtection(makeTls12CbcProtection(suite_->cipher, keys12_->serverKey, keys12_->serverMac, false));
  else
    records_.setReadProtection(makeTls12AeadProtection(suite_->cipher, keys12_->serverKey, keys12_->serverIv));
  // Both directions are keyed: the key block has done its work.
  keys12_.reset();
  state_ = HandshakeState::ExpectFinished12;
  return Status::success();
}

Status Engine::onFinished12(const Message& m) {
  if (m.changeCipherSpec || m.type != HandshakeType::Finished) return fail(Failure::UnexpectedMessage);
  Bytes expected = finishedVerifyData12(suite_->prfHash, masterSecret12_, false, transcriptHash());
  // Its last use: no session is resumed and no renegotiation accepted.
  crypto::wipe(masterSecret12_);
  ByteView got = m.body();
  if (!crypto::equalConstantTime(got, expected))
    return fail(Failure::BadFinished);
  addToTranscript(m);
  state_ = HandshakeState::Complete;
  return Status::success();
}

}  // namespace chainpeek::tls
