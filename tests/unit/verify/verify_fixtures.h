// Shared helpers for the verifier tests: certificates from the factory,
// parsed into the handles and pools the verifier works on.
#pragma once

#include <gtest/gtest.h>

#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "support/cert_factory.h"
#include "verify/cert_pool.h"
#include "verify/verifier.h"
#include "x509/certificate.h"

namespace chainpeek::verify::test {

inline CertHandle handleOf(const testing::Cert& c) {
  auto parsed = x509::parseCertificate(c.der);
  if (!parsed) {
    ADD_FAILURE() << "factory certificate does not parse: " << parsed.error().text;
    return nullptr;
  }
  return makeCertHandle(std::move(parsed).value());
}

inline std::shared_ptr<CertPool> poolOf(const std::vector<testing::Cert>& certs) {
  auto pool = std::make_shared<CertPool>();
  for (const auto& c : certs) pool->add(handleOf(c));
  return pool;
}

// Verifies leaf for host with the given pools at `now` (default: the wall
// clock, which the factory's default validity brackets).
inline Result<std::vector<Chain>> verifyWith(const testing::Cert& leaf,
                                             const std::vector<testing::Cert>& intermediates,
                                             const std::vector<testing::Cert>& roots,
                                             const std::string& host,
                                             Timestamp now = wallClockNow()) {
  VerifyOptions opts;
  opts.dnsName = host;
  opts.intermediates = poolOf(intermediates);
  opts.roots = poolOf(roots);
  opts.currentTime = now;
  return verify(handleOf(leaf), opts);
}

inline std::string errorText(const Result<std::vector<Chain>>& r) {
  return r.ok() ? std::string("<verified>") : r.error().text;
}

// DERs of a chain, for comparing with the factory's certificates.
inline std::vector<Bytes> dersOf(const Chain& chain) {
  std::vector<Bytes> out;
  for (const auto& h : chain) out.push_back(h->cert().der);
  return out;
}

}  // namespace chainpeek::verify::test
