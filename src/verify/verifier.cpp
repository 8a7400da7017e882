/*
 * Builds and judges certificate chains from a server certificate up to a trusted root. The leaf's
 * own validity and name are tested first, then ChainSearch walks depth-first through possible
 * issuers and collects complete chains, or one failure to report. A candidate must pass
 * checkSignatureFrom and then certificateTest before it extends a chain. Extended key usage is
 * applied last, to finished chains, so it can discard chains but does not steer the search.
 */
#include "verify/verifier.h"

#include <algorithm>
#include <optional>

#include "verify/errors.h"
#include "verify/name_constraints.h"
#include "verify/name_match.h"
#include "verify/parent_rules.h"
#include "verify/system_roots.h"

namespace chainpeek::verify {
namespace {

using x509::Certificate;

// A maxPathLen of 0 counts as a limit only with maxPathLenZero set; without it, 0 means that none
// was stated, as does a negative value.
bool pathLengthStated(const Certificate& c) {
  return c.basicConstraintsValid && (c.maxPathLen > 0 || (c.maxPathLen == 0 && c.maxPathLenZero));
}

bool sameKey(const x509::PublicKey& a, const x509::PublicKey& b) {
  // Equal indexes mean both variants hold the same type, so the std::get calls below cannot throw.
  if (a.index() != b.index()) return false;
  if (auto* x = std::get_if<x509::RsaPublicKey>(&a)) {
    auto& y = std::get<x509::RsaPublicKey>(b);
    return x->modulus == y.modulus && x->exponent == y.exponent;
  }
  if (auto* x = std::get_if<x509::EcdsaPublicKey>(&a)) {
    auto& y = std::get<x509::EcdsaPublicKey>(b);
    return x->curve == y.curve && x->point == y.point;
  }
  if (auto* x = std::get_if<x509::Ed25519PublicKey>(&a)) return x->key == std::get<x509::Ed25519PublicKey>(b).key;
  if (auto* x = std::get_if<x509::DsaPublicKey>(&a)) {
    auto& y = std::get<x509::DsaPublicKey>(b);
    return x->p == y.p && x->q == y.q && x->g == y.g && x->y == y.y;
  }
  return false;  // no parsed key: never the same
}

// A chain must not pass through the same certificate twice, where "same"
// is subject, key and alternative names (re-issued copies included).
bool alreadyInChain(const Chain& below, const Certificate& candidate) {
  for (const CertHandle& h : below) {
    const Certificate& c = h->cert();
    if (equalBytes(c.rawSubject(), candidate.rawSubject()) && sameKey(c.publicKey, candidate.publicKey) &&
        c.hasSubjectAltName == candidate.hasSubjectAltName &&
        c.subjectAltNameValue == candidate.subjectAltNameValue)
      return true;
  }
  return false;
}

// No extended usage at all means no restriction. A certificate listing only unknown usages is
// restricted, and refused.
bool allowsServerAuth(const Certificate& c) {
  if (c.extKeyUsage.empty() && c.unknownExtKeyUsage.empty()) return true;
  for (x509::ExtKeyUsage u : c.extKeyUsage) {
    if (u == x509::ExtKeyUsage::Any || u == x509::ExtKeyUsage::ServerAuth) return true;
  }
  return false;
}

// How a search that found no chain failed. The unknown-authority error is
// kept as its hint and candidate until it is known to be the one reported:
// naming the candidate may convert a long serial to decimal, and every dead
// end of the search fails this way while only one failure is printed.
class SearchFailure {
 public:
  explicit SearchFailure(Error error) : error_(std::move(error)) {}
  SearchFailure(Error hint, CertHandle candidate) : hint_(std::move(hint)), candidate_(std::move(candidate)) {}
  static SearchFailure unknownAuthority() { return SearchFailure(errors::unknownAuthority()); }

  // Either error_ is set, or hint_ and candidate_ both are; the constructors keep this, and the
  // dereferences depend on it.
  Error error() const {
    if (error_) return *error_;
    return errors::unknownAuthority(*hint_, candidate_->cert());
  }

 private:
  std::optional<Error> error_;
  std::optional<Error> hint_;
  CertHandle candidate_;
};

struct SearchResult {
  std::vector<Chain> found;               // empty when the search failed
  std::optional<SearchFailure> failure;  // set when found is empty
};

// One instance serves one verification, because the signature count runs across the whole
// recursion. The pools are not owned, so the caller must keep them alive.
class ChainSearch {
 public:
  // Either intermediate pool may be null.
  ChainSearch(const CertPool& roots, const CertPool* shared, const CertPool* own, const Timestamp& now)
      : roots_(roots), shared_(shared), own_(own), now_(now) {}

  SearchResult search(const Chain& below) {
    const Certificate& x = below.back()->cert();
    std::vector<CertHandle> candidates;
    roots_.candidates(x, candidates);
    // Roots come first in the list, so an index under rootCount marks a root. With 2 roots and 3
    // intermediates, indexes 0 and 1 are roots.
    size_t rootCount = candidates.size();
    CertPool::candidates({shared_, own_}, x, candidates);

    SearchResult result;
    std::optional<SearchFailure> pending;
    std::optional<Error> hint;
    CertHandle hintCandidate;
    auto noteHint = [&](const Error& e, const CertHandle& c) {
      if (!hint) hint = e, hintCandidate = c;
    };

    for (size_t i = 0; i < candidates.size(); ++i) {
      const CertHandle& candidate = candidates[i];
      const Certificate& cert = candidate->cert();
      bool isRoot = i < rootCount;
      // Skipped before the counter, so these do not use up the limit. Refusing repeats also ends
      // the recursion when cross-signed certificates name each other as issuer.
      if (std::holds_alternative<std::monostate>(cert.publicKey) || alreadyInChain(below, cert)) continue;
      // Past the limit the remaining candidates are passed over, but chains already found are
      // still returned.
      if (++signatureChecks_ > kMaxSignatureChecks) {
        pending.emplace(errors::signatureCheckLimit());
        continue;
      }
      if (Status s = checkSignatureFrom(x, *candidate); !s) {
        noteHint(s.error(), candidate);
        continue;
      }
      Status tested = certificateTest(cert, isRoot ? CertRole::Root : CertRole::Intermediate, below, now_);
      if (!tested) {
        // The signature matched but the certificate failed, which outranks a hint: if one
        // candidate is expired and the next has a bad signature, the expiry is reported.
        pending.emplace(tested.error());
        noteHint(tested.error(), candidate);
        continue;
      }
      pending.reset();
      Chain extended = below;
      extended.push_back(candidate);
      if (isRoot) {
        result.found.push_back(std::move(extended));
        continue;
      }
      SearchResult deeper = search(extended);
      for (Chain& c : deeper.found) result.found.push_back(std::move(c));
      // Empty when the deeper search found chains; otherwise its failure replaces what this level
      // held, and a later candidate may replace it again.
      pending = std::move(deeper.failure);
    }

    if (!result.found.empty()) return result;
    if (pending)
      result.failure = std::move(pending);
    else if (hint)
      result.failure.emplace(std::move(*hint), std::move(hintCandidate));
    else
      result.failure = SearchFailure::unknownAuthority();
    return result;
  }

 private:
  const CertPool& roots_;
  const CertPool* shared_;
  const CertPool* own_;
  Timestamp now_;
  int signatureChecks_ = 0;
};

}  // namespace

Status certificateTest(const Certificate& cert, CertRole role, const Chain& below, const Timestamp& now) {
  // The parser marks critical extensions it does not process, including a
  // SAN without any name form we read and constraints of other forms.
  if (cert.hasUnhandledCriticalExtension) return errors::unhandledCriticalExtension();
  if (now < cert.notBefore) return errors::notYetValid(now, cert.notBefore);
  if (now > cert.notAfter) return errors::expired(now, cert.notAfter);
  if (role != CertRole::Leaf && cert.hasNameConstraints) {
    if (Status s = checkNameConstraints(cert, below); !s) return s;
  }
  // Needed besides checkSignatureFrom, which lets a version 1 certificate without basic
  // constraints sign; here that is accepted for a root but not for an intermediate.
  if (role == CertRole::Intermediate && !(cert.basicConstraintsValid && cert.isCA))
    return errors::notAuthorizedToSign();
  if (pathLengthStated(cert)) {
    // Certificates below other than certificate 0.
    long intermediatesBelow = below.empty() ? 0 : static_cast<long>(below.size()) - 1;
    // With below holding the leaf and one intermediate, the count is 2 - 1 = 1, so a maxPathLen of
    // 0 is refused and 1 passes.
    if (intermediatesBelow > cert.maxPathLen) return errors::tooManyIntermediates();
  }
  return Status::success();
}

Result<std::vector<Chain>> verify(const CertHandle& leaf, const VerifyOptions& opts) {
  std::shared_ptr<const CertPool> roots = opts.roots;
  if (!roots) {
    auto loaded = opts.systemRoots ? opts.systemRoots() : systemRoots();
    if (!loaded) return errors::systemRootsUnavailable(loaded.error());
    roots = loaded.value();
  }
  const Certificate& cert0 = leaf->cert();
  if (Status s = certificateTest(cert0, CertRole::Leaf, {}, opts.currentTime); !s) return s.error();
  if (!opts.dnsName.empty()) {
    if (Status s = verifyHostname(cert0, opts.dnsName); !s) return s.error();
  }

  std::vector<Chain> candidates;
  // A leaf that is itself in the root pool is a complete chain of one; no issuer is sought and no
  // signature checked.
  if (roots->containsDer(cert0.der)) {
    candidates.push_back(Chain{leaf});
  } else {
    SearchResult searched =
        ChainSearch(*roots, opts.sharedIntermediates.get(), opts.intermediates.get(), opts.currentTime)
            .search(Chain{leaf});
    if (searched.failure) return searched.failure->error();
    candidates = std::move(searched.found);
  }

  std::vector<Chain> kept;
  for (Chain& chain : candidates) {
    // Each certificate, the root included, must allow server authentication; one that does not
    // drops the whole chain.
    if (std::all_of(chain.begin(), chain.end(), [](const CertHandle& h) { return allowsServerAuth(h->cert()); }))
      kept.push_back(std::move(chain));
  }
  if (kept.empty()) return errors::incompatibleKeyUsage();
  return kept;
}

}  // namespace chainpeek::verify
