/*
 * Keeps certificates once per encoding and finds possible issuers by name. CertPool holds the
 * handles in a vector and two maps of positions in it; add fills all three and nothing removes an
 * entry, so positions stay valid. PooledCert puts late parsing and key loading behind once flags,
 * so threads can share a const handle.
 */
#include "verify/cert_pool.h"

#include <cstdlib>

#include "x509/public_key.h"

namespace chainpeek::verify {
namespace {

std::string_view viewOf(ByteView b) { return asText(b); }

}  // namespace

std::shared_ptr<const PooledCert> PooledCert::compact(Bytes der, const x509::Certificate& cert) {
  // std::make_shared cannot reach the private constructor, hence the plain new. Only the subject's
  // range is kept from cert; the rest of the parse is dropped.
  return std::shared_ptr<const PooledCert>(new PooledCert(std::move(der), cert.subjectRange));
}

const x509::Certificate& PooledCert::cert() const {
  if (parsedEagerly()) return *parsed_;
  std::call_once(parseOnce_, [this] {
    auto again = x509::parseCertificate(der_);
    // The same bytes parsed before; parsing is deterministic.
    if (!again) std::abort();
    parsed_ = std::make_unique<const x509::Certificate>(std::move(again).value());
  });
  return *parsed_;
}

const crypto::PublicKey* PooledCert::publicKey() const {
  std::call_once(keyOnce_, [this] {
    auto loaded = x509::loadPublicKey(cert().publicKey);
    if (loaded) key_ = std::move(loaded).value();
  });
  // A refused key leaves key_ empty with the once flag spent, so later calls return null without
  // loading again.
  return key_ ? &*key_ : nullptr;
}

CertHandle makeCertHandle(x509::Certificate cert) {
  return std::make_shared<const PooledCert>(std::move(cert));
}

bool CertPool::add(CertHandle cert) {
  // The view stays valid when cert is moved into certs_ below, because the move passes on the
  // pointer and not the bytes.
  std::string_view der = viewOf(cert->der());
  if (byDer_.count(der) != 0) return false;
  size_t index = certs_.size();
  byDer_.emplace(der, index);
  bySubject_[viewOf(cert->rawSubject())].push_back(index);
  certs_.push_back(std::move(cert));
  return true;
}

bool CertPool::containsDer(ByteView der) const { return byDer_.count(viewOf(der)) != 0; }

bool CertPool::hasSubject(ByteView rawSubject) const { return bySubject_.count(viewOf(rawSubject)) != 0; }

void CertPool::appendGroup(const x509::Certificate& child, int group, std::vector<CertHandle>& out) const {
  auto found = bySubject_.find(viewOf(child.rawIssuer()));
  if (found == bySubject_.end()) return;
  const Bytes& aki = child.authorityKeyId;
  // For a child with authority key id 01 02, an issuer with subject key id 01 02 is in group 0,
  // one without any in group 1, and one with 03 04 in group 2.
  auto groupOf = [&](const x509::Certificate& c) {
    const Bytes& ski = c.subjectKeyId;
    if (ski.empty() && aki.empty()) return 0;
    if (ski.empty() != aki.empty()) return 1;
    return ski == aki ? 0 : 2;
  };
  for (size_t index : found->second) {
    if (groupOf(certs_[index]->cert()) == group) out.push_back(certs_[index]);
  }
}

void CertPool::candidates(const x509::Certificate& child, std::vector<CertHandle>& out) const {
  candidates({this}, child, out);
}

void CertPool::candidates(std::initializer_list<const CertPool*> pools, const x509::Certificate& child,
                          std::vector<CertHandle>& out) {
  // Groups form the outer loop so that a matching key id in the last pool still comes before a
  // weaker match in the first.
  for (int group = 0; group < 3; ++group) {
    for (const CertPool* pool : pools) {
      if (pool != nullptr) pool->appendGroup(child, group, out);
    }
  }
}

}  // namespace chainpeek::verify
