/*
 * Traces the path the sent certificates form from certificate 0 upwards, then marks what issuer
 * names can reach from it. One pass over the input finds repeats and fills two indexes:
 * Candidates, which shrinks as the path takes certificates, and allBySubject, which keeps every
 * distinct one. The path loop matches key identifiers too, while the later walk goes by name only
 * and so also reaches certificates the path passed over. No signature is checked in either.
 */
#include "diagnosis/sent_chain.h"

#include <algorithm>
#include <array>
#include <map>
#include <optional>
#include <set>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "report/self_issued.h"

namespace chainpeek::diagnosis {
namespace {

std::string_view key(ByteView bytes) { return asText(bytes); }

// The certificates not yet on the path, by what a child's issuer and
// authority key identifier ask for. Each set is ordered by index, so the
// first one sent is the first candidate.
class Candidates {
 public:
  void add(size_t i, const x509::Certificate& c) {
    for (std::set<size_t>* bucket : bucketsOf(c)) bucket->insert(i);
  }
  // Must get the same certificate as add did, since its fields select the sets. An emptied set
  // stays in its map, which is why first() tests for one.
  void remove(size_t i, const x509::Certificate& c) {
    for (std::set<size_t>* bucket : bucketsOf(c)) bucket->erase(i);
  }

  // The first candidate issuer of child, if any.
  std::optional<size_t> issuerOf(const x509::Certificate& child) const {
    const std::string_view issuer = key(child.rawIssuer());
    if (child.authorityKeyId.empty()) return first(bySubject_, issuer);
    const auto withKey = first(byKeyId_, std::pair{issuer, key(child.authorityKeyId)});
    const auto withoutKey = first(withoutKeyId_, issuer);
    // A candidate without a key identifier is as good as one whose identifier matches, so the
    // lower index wins: a match at 3 and one without at 1 gives 1. Candidates with a different
    // identifier are in neither set.
    if (withKey && withoutKey) return std::min(*withKey, *withoutKey);
    return withKey ? withKey : withoutKey;
  }

 private:
  // By subject alone, and by subject and key identifier (or its absence).
  std::array<std::set<size_t>*, 2> bucketsOf(const x509::Certificate& c) {
    const std::string_view subject = key(c.rawSubject());
    std::set<size_t>& byKey =
        c.subjectKeyId.empty() ? withoutKeyId_[subject] : byKeyId_[{subject, key(c.subjectKeyId)}];
    return {&bySubject_[subject], &byKey};
  }

  template <class Map, class Key>
  static std::optional<size_t> first(const Map& map, const Key& k) {
    auto it = map.find(k);
    if (it == map.end() || it->second.empty()) return std::nullopt;
    return *it->second.begin();
  }

  std::unordered_map<std::string_view, std::set<size_t>> bySubject_, withoutKeyId_;
  std::map<std::pair<std::string_view, std::string_view>, std::set<size_t>> byKeyId_;
};

}  // namespace

SentChain traceSentChain(const std::vector<report::CertFacts>& certs, const report::TrustView& trust) {
  const size_t n = certs.size();
  const auto cert = [&](size_t i) -> const x509::Certificate& { return *certs[i].cert; };
  SentChain s;
  s.onPath.assign(n, false);
  s.reachable.assign(n, false);
  s.firstOfDer.resize(n);

  Candidates candidates;
  std::unordered_map<std::string_view, std::vector<size_t>> allBySubject;
  std::unordered_map<std::string_view, size_t> byDer;
  for (size_t i = 0; i < n; ++i) {
    // emplace keeps an existing entry, so DERs A, B, A give 0, 1, 0. Repeats are then left out of
    // both indexes and stay unmarked in onPath and reachable.
    s.firstOfDer[i] = byDer.emplace(key(cert(i).der), i).first->second;
    if (s.repeats(i)) continue;
    allBySubject[key(cert(i).rawSubject())].push_back(i);
    // Certificate 0 starts the path, so offering it as an issuer could lead the path back to
    // itself.
    if (i != 0) candidates.add(i, cert(i));
  }

  s.path.push_back(0);
  s.onPath[0] = true;
  for (;;) {
    const x509::Certificate& current = cert(s.top());
    // Tested before the trust source, so a sent root ends the path as SelfIssued even when it is
    // trusted.
    if (report::selfIssued(current)) {
      s.end = SentChain::End::SelfIssued;
      break;
    }
    if (trust.hasRootSubject(current.rawIssuer())) {
      s.end = SentChain::End::TrustedIssuer;
      break;
    }
    const std::optional<size_t> next = candidates.issuerOf(current);
    if (!next) {
      s.end = SentChain::End::MissingIssuer;
      break;
    }
    // Each step uses up a candidate, so the loop ends even when certificates name each other as
    // issuers.
    candidates.remove(*next, cert(*next));
    s.path.push_back(*next);
    s.onPath[*next] = true;
  }

  // Issuer links from the path, by name: each subject's certificates are
  // visited once.
  std::vector<size_t> queue = s.path;
  for (size_t i : queue) s.reachable[i] = true;
  std::unordered_set<std::string_view> expanded;
  // Goes by index because push_back may reallocate the queue.
  for (size_t q = 0; q < queue.size(); ++q) {
    const std::string_view issuer = key(cert(queue[q]).rawIssuer());
    if (!expanded.insert(issuer).second) continue;
    auto it = allBySubject.find(issuer);
    if (it == allBySubject.end()) continue;
    for (size_t j : it->second) {
      if (s.reachable[j]) continue;
      s.reachable[j] = true;
      queue.push_back(j);
    }
  }
  return s;
}

}  // namespace chainpeek::diagnosis
