/*
 * Turns a verified chain into report links, and repeats a verification with fetched certificates
 * added. verifyWithFetched builds its own intermediate pool, calls verify and passes the first
 * chain to chainLinksOf, which labels each link by looking it up in the sent and fetched lists.
 * The report's certificate pointers share ownership with the handles, so they stay valid after the
 * pools are gone.
 */
#include "verify/chain_links.h"

#include <memory>

#include "verify/error_kind.h"
#include "verify/errors.h"

namespace chainpeek::verify {
std::shared_ptr<const x509::Certificate> certOf(const CertHandle& handle) {
  return {handle, &handle->cert()};  // shares the handle's ownership
}

namespace {

// Compares handles, not encodings: an equal certificate held by another handle does not match.
bool holds(const std::vector<CertHandle>& certs, const CertHandle& link) {
  for (const CertHandle& c : certs)
    if (c == link) return true;
  return false;
}

}  // namespace

std::vector<report::ChainLink> chainLinksOf(const Chain& chain, const LinkSources& sources, const Timestamp& now,
                                            int64_t warnDays) {
  std::vector<report::ChainLink> links;
  for (const CertHandle& link : chain) {
    report::ChainLink l;
    l.cert = certOf(link);
    l.source = holds(sources.sent, link) ? "server" : holds(sources.fetched, link) ? "fetched" : sources.elsewhere;
    // The position goes by encoding, unlike the source above. A root taken from the bundle that
    // the server also sent at position 2 is reported as "bundle" with index 2.
    for (size_t i = 0; i < sources.sent.size() && !l.index; ++i)
      if (sources.sent[i]->der() == link->der()) l.index = i;
    const report::CertFacts judged = report::judgeCertificate(l.cert, now, warnDays);
    l.daysLeft = judged.daysLeft;
    l.expiring = judged.expiring;
    if (!l.index) l.name = errors::certificateName(link->cert());
    links.push_back(std::move(l));
  }
  return links;
}

report::RetryFacts verifyWithFetched(const VerifyOptions& base, const std::vector<CertHandle>& sent,
                                     const std::vector<CertHandle>& fetched, int64_t warnDays) {
  report::RetryFacts facts;
  for (const CertHandle& c : fetched) facts.fetched.push_back(certOf(c));
  // With nothing sent there is no certificate 0 to verify, and sent.front() below would be
  // undefined.
  if (sent.empty()) return facts;
  VerifyOptions opts = base;
  // opts is a copy, so replacing its pools leaves the caller's base as it was.
  opts.sharedIntermediates = nullptr;
  opts.intermediates = std::make_shared<CertPool>();
  // Starts at 1 because certificate 0 is the one being verified.
  for (size_t i = 1; i < sent.size(); ++i) opts.intermediates->add(sent[i]);
  for (const CertHandle& c : fetched) opts.intermediates->add(c);
  auto chains = verify(sent.front(), opts);
  facts.verified = chains.ok();
  if (!chains) {
    facts.error = chains.error().text;
    facts.errorKind = errorKind(chains.error());
    return facts;
  }
  facts.chain = chainLinksOf(chains.value().front(), {sent, fetched, base.roots ? "bundle" : "system"},
                             base.currentTime, warnDays);
  return facts;
}

}  // namespace chainpeek::verify
