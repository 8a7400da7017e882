#include "verify/trust_source.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "report/run_result.h"
#include "support/temp_dir.h"
#include "verify/verify_dumper.h"
#include "verify_fixtures.h"

namespace chainpeek::verify::test {
namespace {

using namespace chainpeek::testing;

struct Fleet {
  Cert root = rootCA("Fleet Root", makeKey(KeyKind::EcP256, 0, 11));
  Cert inter = intermediateCA("Fleet Intermediate", root, makeKey(KeyKind::EcP256, 0, 12));
  Cert leafA = leafFor("a.test", inter, makeKey(KeyKind::EcP256, 0, 13));
  Cert leafB = leafFor("b.test", inter, makeKey(KeyKind::EcP256, 0, 14));
};

// One target's verification over the shared source: "verified via SOURCES"
// or the error.
std::string verifyTarget(const TrustSource& trust, const std::string& host, const std::vector<Bytes>& sent) {
  report::RunResult facts;
  NullOutput quiet;
  DumperResult r = getVerifyDumper(host, trust, quiet, systemClock(), Reporting{&facts, 0, false});
  EXPECT_EQ(r.outcome, DumperOutcome::Ready);
  r.prepare();
  EXPECT_TRUE(r.dumper(sent).ok());
  const report::VerificationFacts& v = facts.verification;
  if (v.verified != true) return v.error.value_or("<no error>");
  std::string out = "verified via";
  for (const report::ChainLink& link : v.chain) out += std::string(" ") + link.source;
  return out;
}

// Target A sends its intermediate, target B (under the same intermediate)
// does not. Whatever order they run in, A's intermediate must not complete
// B's chain, and the shared pools stay as they were loaded. An intermediate
// in the bundle itself serves every target.
TEST(SharedTrust, OneTargetsIntermediateNeverCompletesAnothers) {
  Fleet f;
  TempDir tmp("trust-source");
  ASSERT_TRUE(tmp.ok());
  auto rootOnly = openBundle(tmp.write("root.pem", f.root.pem()));
  ASSERT_TRUE(rootOnly.ok());
  auto bundleTrust = loadBundleTrust(**rootOnly);
  ASSERT_TRUE(bundleTrust.ok());
  EXPECT_EQ(*bundleTrust.value()->bundlePath(), tmp.path() + "/root.pem");
  auto storeTrust = TrustSource::systemStore(
      [root = handleOf(f.root)]() -> Result<std::shared_ptr<const CertPool>> {
        auto pool = std::make_shared<CertPool>();
        pool->add(root);
        return std::shared_ptr<const CertPool>(pool);
      });

  const std::string unknown = "x509: certificate signed by unknown authority";
  for (const auto& [name, trust] : {std::pair{"bundle", bundleTrust.value()}, std::pair{"store", storeTrust}}) {
    SCOPED_TRACE(name);
    const std::string anchor = trust->roots() ? "bundle" : "system";
    // Each target after the other has run.
    std::vector<std::string> seen;
    for (int round = 0; round < 2; ++round) {
      seen.push_back(verifyTarget(*trust, "a.test", {f.leafA.der, f.inter.der}));
      seen.push_back(verifyTarget(*trust, "b.test", {f.leafB.der}).substr(0, unknown.size()));
    }
    const std::string a = "verified via server server " + anchor;
    EXPECT_EQ(seen, (std::vector<std::string>{a, unknown, a, unknown}));
  }
  EXPECT_EQ(bundleTrust.value()->roots()->size(), 1u);
  EXPECT_TRUE(bundleTrust.value()->intermediates()->empty());

  auto withIntermediate = openBundle(tmp.write("both.pem", f.root.pem() + f.inter.pem()));
  ASSERT_TRUE(withIntermediate.ok());
  auto both = loadBundleTrust(**withIntermediate);
  ASSERT_TRUE(both.ok());
  EXPECT_EQ(verifyTarget(*both.value(), "b.test", {f.leafB.der}), "verified via server bundle bundle");
  // The server's copy of a bundle certificate is the bundle's, as in a single run.
  EXPECT_EQ(verifyTarget(*both.value(), "a.test", {f.leafA.der, f.inter.der}), "verified via server bundle bundle");
  EXPECT_EQ(both.value()->intermediates()->size(), 1u);
}

TEST(SharedTrust, BundleFailuresSayWhatASingleRunSays) {
  TempDir tmp("trust-source");
  ASSERT_TRUE(tmp.ok());
  auto directory = openBundle(tmp.path());
  ASSERT_TRUE(directory.ok());
  auto unreadable = loadBundleTrust(**directory);
  ASSERT_FALSE(unreadable.ok());
  EXPECT_EQ(unreadable.error().sentence, "I couldn't read that file: read " + tmp.path() + ": is a directory");
  EXPECT_FALSE(unreadable.error().unusable);

  auto noCerts = openBundle(tmp.write("none.pem", "no certificates here\n"));
  ASSERT_TRUE(noCerts.ok());
  auto unusable = loadBundleTrust(**noCerts);
  ASSERT_FALSE(unusable.ok());
  EXPECT_EQ(unusable.error().sentence, "Failed to append the certs :(");
  EXPECT_TRUE(unusable.error().unusable);
}

// A run's own pool layered over a shared one answers as the one pool the
// shared pool would have become with the run's certificates added: the
// key-identifier groups span both pools.
TEST(SharedTrust, LayeredPoolsKeepTheOrderOfOnePool) {
  const Bytes keyId = {1, 2, 3, 4};
  const auto name = DistinguishedName::cn("Layered CA");
  auto ca = [&](std::optional<Bytes> ski, int instance) {
    CertSpec s;
    s.withSubject(name).withKey(makeKey(KeyKind::EcP256, 0, instance)).with(ext::basicConstraints(true));
    if (ski) s.with(ext::subjectKeyId(*ski));
    return selfSign(std::move(s));
  };
  const Cert mismatched = ca(Bytes{9, 9}, 21), absent = ca(std::nullopt, 22), matching = ca(keyId, 23);
  CertSpec leafSpec;
  leafSpec.withCN("leaf.test").with(ext::authorityKeyId(keyId));
  auto child = handleOf(issue(std::move(leafSpec), name, matching.key));

  CertPool shared, own, one;
  for (const Cert* c : {&mismatched, &absent}) shared.add(handleOf(*c)), one.add(handleOf(*c));
  own.add(handleOf(matching)), one.add(handleOf(matching));
  std::vector<CertHandle> layered, single;
  CertPool::candidates({&shared, nullptr, &own}, child->cert(), layered);
  one.candidates(child->cert(), single);
  ASSERT_EQ(layered.size(), 3u);
  EXPECT_EQ(dersOf(layered), dersOf(single));
  EXPECT_EQ(dersOf(layered), (std::vector<Bytes>{matching.der, absent.der, mismatched.der}));
}

}  // namespace
}  // namespace chainpeek::verify::test
