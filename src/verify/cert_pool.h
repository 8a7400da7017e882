// Certificate pools: certificates in insertion order, without DER
// duplicates, looked up as candidate issuers by raw subject.
#pragma once

#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/bytes.h"
#include "crypto/public_key.h"
#include "x509/certificate.h"

namespace chainpeek::verify {

// Hashes a certificate's DER, or the PEM text of one, by its length and its
// last 64 bytes: the signature sits there, so distinct certificates differ
// in them, and a store load need not hash every byte of a few hundred
// kilobytes. Equality still compares the whole text.
struct TailHash {
  size_t operator()(std::string_view s) const {
    const size_t tail = s.size() < 64 ? s.size() : 64;
    return std::hash<std::string_view>()(s.substr(s.size() - tail)) ^ (s.size() * 0x9E3779B97F4A7C15ull);
  }
};

// A certificate as pools and chains share it. Its public key is loaded
// only when a signature is first checked with it, and then kept, so
// a pool that serves many verifications loads each key once.
//
// A compact one keeps only its DER and is parsed again when first looked at:
// a system store holds well over a hundred roots of which a run examines a
// handful, and keeping every parse would make the store load, in a fresh
// process, cost more than the handshake.
class PooledCert {
 public:
  explicit PooledCert(x509::Certificate cert)
      : subject_(cert.subjectRange), parsed_(std::make_unique<const x509::Certificate>(std::move(cert))) {}
  // cert must be the parse of der.
  static std::shared_ptr<const PooledCert> compact(Bytes der, const x509::Certificate& cert);
  PooledCert(const PooledCert&) = delete;
  PooledCert& operator=(const PooledCert&) = delete;

  const Bytes& der() const { return parsedEagerly() ? parsed_->der : der_; }
  ByteView rawSubject() const { return ByteView(der()).subspan(subject_.offset, subject_.length); }
  const x509::Certificate& cert() const;

  // The loaded key, or null when its encoding is refused.
  const crypto::PublicKey* publicKey() const;

 private:
  PooledCert(Bytes der, x509::Certificate::Range subject) : der_(std::move(der)), subject_(subject) {}
  bool parsedEagerly() const { return der_.empty(); }

  Bytes der_;  // compact form only
  x509::Certificate::Range subject_;
  mutable std::once_flag parseOnce_;
  mutable std::unique_ptr<const x509::Certificate> parsed_;
  mutable std::once_flag keyOnce_;
  mutable std::optional<crypto::PublicKey> key_;
};

using CertHandle = std::shared_ptr<const PooledCert>;

CertHandle makeCertHandle(x509::Certificate cert);

class CertPool {
 public:
  // Adds the certificate unless one with identical DER is present; returns
  // whether it was added.
  bool add(CertHandle cert);
  bool add(x509::Certificate cert) { return add(makeCertHandle(std::move(cert))); }

  bool containsDer(ByteView der) const;
  // Whether some member has exactly this raw subject.
  bool hasSubject(ByteView rawSubject) const;
  size_t size() const { return certs_.size(); }
  bool empty() const { return certs_.empty(); }
  const std::vector<CertHandle>& certs() const { return certs_; }

  // The members whose raw subject equals child's raw issuer, appended to
  // out in three groups: subject key id equal to child's authority key id
  // (both absent counts as equal), then exactly one of the two present, then
  // the rest; insertion order within a group.
  void candidates(const x509::Certificate& child, std::vector<CertHandle>& out) const;

  // The same over pools taken as one that holds each pool's members in turn
  // (null pools skipped): the groups span them all, so a run's own pool
  // layered over a shared one is searched as if its certificates had been
  // added to that one.
  static void candidates(std::initializer_list<const CertPool*> pools, const x509::Certificate& child,
                         std::vector<CertHandle>& out);

 private:
  // The members of one of candidates()' groups.
  void appendGroup(const x509::Certificate& child, int group, std::vector<CertHandle>& out) const;

  std::vector<CertHandle> certs_;
  // Keys are views into the DER of the pooled certificates, which stay put
  // because each lives in its own heap node.
  std::unordered_map<std::string_view, size_t, TailHash> byDer_;
  std::unordered_map<std::string_view, std::vector<size_t>> bySubject_;
};

}  // namespace chainpeek::verify
