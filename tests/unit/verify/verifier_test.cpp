/*
 * Checks the verifier and its error texts against certificate chains minted during the test run.
 * Descriptions built by leafSpec and caSpec are edited, then signed from the root down, and the
 * resulting leaf, intermediates and roots go to the verifier, which yields either a list of
 * chains, leaf first, or an error whose text is compared. The TZ environment variable is
 * process-wide state, so tests whose texts depend on the local zone set it and put it back. Many
 * edits reach extensions by index, which ties them to the order in which the two description
 * builders list them.
 */
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <random>
#include <ctime>

#include "verify/errors.h"
#include "verify/verifier.h"
#include "verify_fixtures.h"

namespace chainpeek::verify::test {
namespace {

using namespace chainpeek::testing;

const char kHost[] = "www.example.test";
// Doubles as the whole text when no candidate issuer failed a check and as the prefix of the
// longer text that carries a hint in parentheses, so an exact match against it also asserts that
// there is no hint.
const char kUnknown[] = "x509: certificate signed by unknown authority";

// Verification-time texts use the local zone; pin it so expectations hold.
class UtcZone : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    // The value is copied into a string because the pointer from getenv may stop being valid once
    // setenv changes the variable. An unset TZ is kept apart from an empty one.
    saved_ = tz ? std::optional<std::string>(tz) : std::nullopt;
    setenv("TZ", "UTC", 1);
    // The C library caches the zone, so a change to TZ is only sure to take effect after tzset.
    tzset();
  }
  void TearDown() override {
    // A variable that was unset must be removed again, since an empty TZ is not the same setting
    // as no TZ.
    if (saved_) setenv("TZ", saved_->c_str(), 1); else unsetenv("TZ");
    tzset();
  }
  std::optional<std::string> saved_;
};

// Input for one verification. The first three members are filled by position in aggregate
// initialisation, so their order matters; host and now keep their defaults unless a case
// overwrites them afterwards.
struct Scenario {
  Cert leaf;
  std::vector<Cert> intermediates;
  std::vector<Cert> roots;
  std::string host = kHost;
  // Evaluated anew for each Scenario that does not set it, so an error text quoting this time
  // differs from run to run and can only be compared up to that point.
  Timestamp now = wallClockNow();
};

// Wide enough that the wall clock and the fixed times below fall inside.
const Timestamp kFrom = at(2020, 1, 1), kTo = at(2040, 1, 1);

// Describes a server certificate with no issuer link yet. Callers rely on the extension order:
// index 0 is the alternative names and index 1 the extended key usage. A new extension belongs at
// the end, or the edits by index would hit the wrong one.
CertSpec leafSpec(const std::string& host = kHost) {
  CertSpec spec;
  spec.withCN(host).withValidity(kFrom, kTo);
  // The last argument tells keys of one kind apart; the tests pass different numbers wherever two
  // certificates must not share a key.
  spec.key = makeKey(KeyKind::EcP256, 0, 3);
  spec.extensions = {ext::dnsNames({host}), ext::extKeyUsage({oids::kServerAuth}),
                     ext::keyUsage(kuDigitalSignature)};
  return spec;
}

// Describes a CA certificate. Callers rely on basic constraints at index 0, key usage at index 1
// and the subject key id last, because one test removes the latter with pop_back.
CertSpec caSpec(const std::string& cn, Key key) {
  CertSpec spec;
  spec.withCN(cn).withKey(key).withValidity(kFrom, kTo);
  spec.extensions = {ext::basicConstraints(true), ext::keyUsage(kuCertSign | kuCrlSign),
                     ext::subjectKeyId(keyIdOf(key))};
  return spec;
}

// root -> intermediate -> leaf, with hooks to change each description.
Scenario standardChain(std::function<void(CertSpec&)> rootEdit = nullptr,
                       std::function<void(CertSpec&)> interEdit = nullptr,
                       std::function<void(CertSpec&)> leafEdit = nullptr) {
  CertSpec rs = caSpec("Test Root", makeKey(KeyKind::EcP256, 0, 1));
  // Hooks run before signing, so the signature covers the edited content. An edit to a finished
  // certificate would break its signature and test something else.
  if (rootEdit) rootEdit(rs);
  Cert root = selfSign(rs);
  CertSpec is = caSpec("Test Intermediate", makeKey(KeyKind::EcP256, 0, 2));
  // The root has to be issued first, since its key id is copied here. The hook runs after this
  // line and can therefore also drop or replace the link, as the version 1 case does by clearing
  // all extensions.
  is.with(ext::authorityKeyId(root.subjectKeyId));
  if (interEdit) interEdit(is);
  Cert inter = issue(is, root);
  CertSpec ls = leafSpec();
  ls.with(ext::authorityKeyId(inter.subjectKeyId));
  // Runs after the authority key id was appended at index 3, so indexes 0 and 1 still mean what
  // leafSpec put there.
  if (leafEdit) leafEdit(ls);
  Cert leaf = issue(ls, inter);
  // host and now are left out and take their defaults: the name in the leaf and the present time.
  return Scenario{leaf, {inter}, {root}};
}

TEST_F(UtcZone, VerifiesAStandardChainForEverySignatureKind) {
  struct Case {
    const char* name;
    Key key;
    SignatureSpec sig;
  };
  const Case cases[] = {
      {"SHA256-RSA", makeKey(KeyKind::Rsa, 2048, 1), SignatureSpec::rsa(Digest::Sha256)},
      {"SHA384-RSA", makeKey(KeyKind::Rsa, 2048, 1), SignatureSpec::rsa(Digest::Sha384)},
      {"SHA512-RSA", makeKey(KeyKind::Rsa, 2048, 1), SignatureSpec::rsa(Digest::Sha512)},
      {"SHA256-RSAPSS", makeKey(KeyKind::Rsa, 2048, 1), SignatureSpec::rsaPss(Digest::Sha256)},
      {"SHA384-RSAPSS", makeKey(KeyKind::Rsa, 2048, 1), SignatureSpec::rsaPss(Digest::Sha384)},
      {"SHA512-RSAPSS", makeKey(KeyKind::Rsa, 2048, 1), SignatureSpec::rsaPss(Digest::Sha512)},
      {"ECDSA-SHA256", makeKey(KeyKind::EcP256, 0, 1), SignatureSpec::ecdsa(Digest::Sha256)},
      {"ECDSA-SHA384", makeKey(KeyKind::EcP384, 0, 1), SignatureSpec::ecdsa(Digest::Sha384)},
      {"ECDSA-SHA512", makeKey(KeyKind::EcP521, 0, 1), SignatureSpec::ecdsa(Digest::Sha512)},
      {"Ed25519", makeKey(KeyKind::Ed25519, 0, 1), SignatureSpec::ed25519()},
  };
  // Root and intermediate share the case's key, while the leaf always has its own P-256 key,
  // because a leaf's key signs nothing in the chain.
  for (const auto& c : cases) {
    // The intermediate is signed by the root under test, and signs the leaf
    // with the same kind, so both links exercise the algorithm.
    Cert root = selfSign(caSpec("Root", c.key).withSignature(c.sig));
    Cert inter = issue(caSpec("Inter", c.key).withSignature(c.sig), root);
    // The signature kind set on a description is the one its issuer uses, so it has to suit the
    // issuer's key and not the key of the certificate described.
    Cert leaf = issue(leafSpec().withSignature(c.sig), inter);
    auto r = verifyWith(leaf, {inter}, {root}, kHost);
    // ASSERT rather than EXPECT, because value() is read next and the element at index 0 must
    // exist.
    ASSERT_TRUE(r.ok()) << c.name << ": " << errorText(r);
    ASSERT_EQ(r.value().size(), 1u) << c.name;
    // Comparing the encoded bytes pins both the identity of each certificate and the order from
    // leaf to root.
    EXPECT_EQ(dersOf(r.value()[0]), (std::vector<Bytes>{leaf.der, inter.der, root.der})) << c.name;
  }
}

TEST_F(UtcZone, ReportsEachVerificationErrorWithItsText) {
  const Timestamp t2030 = at(2030, 1, 15, 8, 30, 0);
  struct Case {
    const char* name;
    std::function<Scenario()> make;
    std::string expected;
  };
  // Each case builds its scenario lazily through a function, so certificates are minted only when
  // the loop reaches it. An expected text that ends in a space is treated as a prefix; the others
  // must match in full.
  const std::vector<Case> cases = {
      {"critical extension nobody processes",
       [] { return standardChain(nullptr, nullptr, [](CertSpec& s) { s.with(ext::raw("1.2.3.4", {0x05, 0x00}, true)); }); },
       "x509: unhandled critical extension"},
      {"critical alternative names without a usable name",
       [] {
         return standardChain(nullptr, nullptr, [](CertSpec& s) {
           // directoryName only: a SAN the verifier cannot honour.
           s.extensions[0] = ext::raw("2.5.29.17", der::seq({der::tlv(0xa4, der::seq({}))}), true);
         });
       },
       "x509: unhandled critical extension"},
      {"leaf expired (any instant after NotAfter)",
       [&] {
         auto s = standardChain(nullptr, nullptr, [](CertSpec& l) {
           l.withValidity(at(2029, 1, 1), at(2030, 1, 15, 8, 29, 59));
         });
         // One nanosecond late; both times print to the second.
         s.now = Timestamp{at(2030, 1, 15, 8, 29, 59).seconds, 1};
         return s;
       },
       "x509: certificate has expired or is not yet valid: current time 2030-01-15T08:29:59Z is after "
       "2030-01-15T08:29:59Z"},
      {"leaf not yet valid",
       [&] {
         auto s = standardChain(nullptr, nullptr, [](CertSpec& l) {
           l.withValidity(at(2031, 2, 3, 4, 5, 6), at(2032, 1, 1));
         });
         s.now = t2030;
         return s;
       },
       "x509: certificate has expired or is not yet valid: current time 2030-01-15T08:30:00Z is before "
       "2031-02-03T04:05:06Z"},
      {"expired intermediate with no other path is reported, not U1",
       [] {
         // This scenario runs at the wall clock, which is printed right after the expected text.
         // The trailing space there switches the loop to prefix comparison.
         return standardChain(nullptr, [](CertSpec& s) { s.withValidity(at(2001, 1, 1), at(2002, 1, 1)); });
       },
       "x509: certificate has expired or is not yet valid: current time "},
      {"excluded DNS subtree",
       [] {
         NameConstraintsSpec nc;
         nc.excludedDns = {"example.test"};
         // Capturing nc by reference is fine here because standardChain calls the hook before it
         // returns and keeps no copy beyond that.
         return standardChain(nullptr, [&](CertSpec& s) { s.with(ext::nameConstraints(nc)); });
       },
       "x509: a root or intermediate certificate is not authorized to sign for this name: DNS name "
       "\"www.example.test\" is excluded by constraint \"example.test\""},
      {"no permitted DNS subtree holds the name",
       [] {
         NameConstraintsSpec nc;
         nc.permittedDns = {"other.test"};
         // Here the constraint sits in the root, whereas the excluded subtree case puts it in the
         // intermediate, so the pair shows that constraints from both levels are applied.
         return standardChain([&](CertSpec& s) { s.with(ext::nameConstraints(nc)); });
       },
       "x509: a root or intermediate certificate is not authorized to sign for this name: DNS name "
       "\"www.example.test\" is not permitted by any constraint"},
      {"excluded IP range",
       [] {
         NameConstraintsSpec nc;
         nc.excludedIps = {"10.0.0.0/8"};
         auto s = standardChain(nullptr, [&](CertSpec& c) { c.with(ext::nameConstraints(nc)); },
                                [](CertSpec& l) {
                                  AltNames n;
                                  n.ips = {"10.1.2.3"};
                                  // Replaces the DNS name altogether, so the IP address is the
                                  // leaf's only alternative name and the requested host has to be
                                  // that address for the name test to pass.
                                  l.extensions[0] = ext::subjectAltName(n);
                                });
         s.host = "10.1.2.3";
         return s;
       },
       "x509: a root or intermediate certificate is not authorized to sign for this name: IP address "
       "\"10.1.2.3\" is excluded by constraint \"10.0.0.0/8\""},
      {"v1 intermediate cannot act as a CA",
       [] {
         return standardChain(nullptr, [](CertSpec& s) {
           s.version = 1;
           // Version 1 certificates have no extensions field, so all of them go, basic constraints
           // and the authority key id included.
           s.extensions.clear();
         });
       },
       "x509: certificate is not authorized to sign other certificates"},
      {"root path length 0 with an intermediate below",
       [] {
         // A path length of 0 allows no intermediate below the root except the leaf itself, and
         // the standard chain has one.
         return standardChain([](CertSpec& s) { s.extensions[0] = ext::basicConstraints(true, 0); });
       },
       "x509: too many intermediates for path length constraint"},
      {"single self-signed certificate in no root source",
       [] {
         Cert self = selfSign(leafSpec());
         // The same certificate is in neither pool, so there is no candidate issuer at all and the
         // text has no hint.
         return Scenario{self, {}, {}};
       },
       kUnknown},
      {"issuer in no root source",
       [] {
         auto s = standardChain();
         // The replacement differs from the real root in both name and key. As the name does not
         // match the intermediate's issuer, it is not tried as a candidate and leaves no hint.
         s.roots = {selfSign(caSpec("Some Other Root", makeKey(KeyKind::EcP256, 0, 9)))};
         return s;
       },
       kUnknown},
      {"intermediate signed with SHA-1 names the root as the candidate",
       [] {
         // The root needs an RSA key because the next hook asks it to sign the intermediate with
         // RSA and SHA-1. The intermediate keeps its P-256 key and signs the leaf normally, so
         // only the upper link is refused.
         Key rsa = makeKey(KeyKind::Rsa, 2048, 1);
         return standardChain([&](CertSpec& s) { s.withKey(rsa); },
                              [](CertSpec& s) { s.withSignature(SignatureSpec::rsa(Digest::Sha1)); });
       },
       std::string(kUnknown) +
           " (possibly because of \"x509: cannot verify signature: insecure algorithm SHA1-RSA (SHA-1 "
           "signatures are refused and no setting re-enables them; the issuer must re-sign with "
           "SHA-256 or stronger)\" while trying to verify candidate authority certificate \"Test Root\")"},
      {"leaf allows client authentication only",
       [] {
         return standardChain(nullptr, nullptr,
                              [](CertSpec& s) { s.extensions[1] = ext::extKeyUsage({oids::kClientAuth}); });
       },
       "x509: certificate specifies an incompatible key usage"},
      {"intermediate restricted to code signing",
       [] {
         // The leaf itself allows server authentication; the chain fails because an extended key
         // usage in an intermediate narrows what the certificates below it may be used for.
         return standardChain(nullptr, [](CertSpec& s) { s.with(ext::extKeyUsage({oids::kCodeSigning})); });
       },
       "x509: certificate specifies an incompatible key usage"},
      {"name mismatch",
       [] {
         auto s = standardChain();
         s.host = "mail.example.test";
         return s;
       },
       "x509: certificate is valid for www.example.test, not mail.example.test"},
  };
  for (const auto& c : cases) {
    Scenario s = c.make();
    auto r = verifyWith(s.leaf, s.intermediates, s.roots, s.host, s.now);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().text.substr(0, c.expected.size()), c.expected) << c.name;
    // Both comparisons run for a full text: the prefix check above would accept extra words at the
    // end, which this one rejects.
    if (c.expected.back() != ' ') {
      EXPECT_EQ(r.error().text, c.expected) << c.name;
    }
  }
}

TEST_F(UtcZone, ValidityBoundsAreInsideThePeriod) {
  const Timestamp from = at(2030, 1, 1), to = at(2031, 1, 1);
  auto s = standardChain(nullptr, nullptr, [&](CertSpec& l) { l.withValidity(from, to); });
  // Both ends of the period count as valid, so the exact first and last instants are accepted, and
  // a single nanosecond outside either end is refused.
  EXPECT_TRUE(verifyWith(s.leaf, s.intermediates, s.roots, kHost, from).ok());
  EXPECT_TRUE(verifyWith(s.leaf, s.intermediates, s.roots, kHost, to).ok());
  EXPECT_FALSE(verifyWith(s.leaf, s.intermediates, s.roots, kHost, Timestamp{to.seconds, 1}).ok());
  // One nanosecond before the start is written as the previous second plus 999999999 nanoseconds,
  // since the nanosecond part counts forward from the second.
  EXPECT_FALSE(verifyWith(s.leaf, s.intermediates, s.roots, kHost, Timestamp{from.seconds - 1, 999999999}).ok());
}

// Does not use the UtcZone fixture because it needs two zones of its own, and so saves and
// restores TZ by hand. The current time appears in the local zone with its offset, the
// certificate's bound in UTC.
TEST(VerificationTime, IsPrintedInTheLocalZoneAndTheBoundInUtc) {
  const char* tz = std::getenv("TZ");
  std::optional<std::string> saved = tz ? std::optional<std::string>(tz) : std::nullopt;
  // POSIX zone strings: "XYZ-2" is two hours east of UTC.
  setenv("TZ", "XYZ-2", 1);
  tzset();
  // The text has to be composed while the zone is in force. 08:30 UTC becomes 10:30+02:00, and the
  // 500 nanoseconds do not show.
  std::string east = errors::expired(at(2030, 1, 15, 8, 30, 0, 500), at(2030, 1, 1)).text;
  // POSIX offsets count westward, so +5:30 is 5 hours 30 minutes behind UTC. 02:00 on 1 January
  // 2030 then falls on the previous day and year, 2029-12-31T20:30, which also checks the date
  // carry.
  setenv("TZ", "ABC+5:30", 1);
  tzset();
  std::string west = errors::notYetValid(at(2030, 1, 1, 2, 0, 0), at(2031, 1, 1)).text;
  // Restored before the comparisons, so the zone is already back in place whatever they find.
  if (saved) setenv("TZ", saved->c_str(), 1); else unsetenv("TZ");
  tzset();
  EXPECT_EQ(east,
            "x509: certificate has expired or is not yet valid: current time 2030-01-15T10:30:00+02:00 is "
            "after 2030-01-01T00:00:00Z");
  EXPECT_EQ(west,
            "x509: certificate has expired or is not yet valid: current time 2029-12-31T20:30:00-05:30 is "
            "before 2031-01-01T00:00:00Z");
}

TEST_F(UtcZone, MissingSystemStoreIsReportedWithTheLoadError) {
  auto s = standardChain();
  // No explicit root pool is set, which makes the verifier turn to the systemRoots callback. No
  // host is set either, since the point is the root lookup.
  VerifyOptions opts;
  opts.intermediates = poolOf(s.intermediates);
  opts.currentTime = wallClockNow();
  opts.systemRoots = []() -> Result<std::shared_ptr<const CertPool>> {
    // The callback's text must reappear after the semicolon in the final error, so the cause of
    // the failed load is not lost.
    return Error("open /etc/ssl/cert.pem: permission denied");
  };
  auto r = verify(handleOf(s.leaf), opts);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text,
            "x509: failed to load system roots and no roots provided; open /etc/ssl/cert.pem: permission denied");

  // With a store that holds the root, the same chain verifies.
  auto store = poolOf(s.roots);
  // The callback captures the shared pointer by value and so keeps the pool alive. The cast turns
  // it into a pointer to a const pool, which is what the result type holds.
  opts.systemRoots = [store]() -> Result<std::shared_ptr<const CertPool>> { return std::shared_ptr<const CertPool>(store); };
  EXPECT_TRUE(verify(handleOf(s.leaf), opts).ok());
}

// A certificate signed by issuerKey under issuerName, for candidates that
// share the name but not the key.
Cert leafUnder(const DistinguishedName& issuerName, const Key& issuerKey, std::optional<SignatureSpec> sig = {}) {
  CertSpec spec = leafSpec();
  if (sig) spec.withSignature(*sig);
  return issue(spec, issuerName, issuerKey);
}

TEST_F(UtcZone, SignatureFailuresBecomeTheUnknownAuthorityHint) {
  // Must equal the common name that the ca helper passes to caSpec, or the candidate would not be
  // found by name and no hint would appear.
  const auto rootName = DistinguishedName::cn("Hint Root");
  const auto hint = [](const std::string& failure, const std::string& candidate) {
    return std::string(kUnknown) + " (possibly because of \"" + failure +
           "\" while trying to verify candidate authority certificate \"" + candidate + "\")";
  };
  struct Case {
    const char* name;
    Cert leaf;
    Cert candidate;
    std::string expected;
  };
  Key ec = makeKey(KeyKind::EcP256, 0, 1), ec2 = makeKey(KeyKind::EcP256, 0, 2);
  Key rsa = makeKey(KeyKind::Rsa, 2048, 1), rsa2 = makeKey(KeyKind::Rsa, 2048, 2);
  Key ed = makeKey(KeyKind::Ed25519, 0, 1), ed2 = makeKey(KeyKind::Ed25519, 0, 2);
  Key dsa = makeKey(KeyKind::Dsa, 2048, 1);
  // Builds the candidate as a self-signed root. The optional edit runs before signing and uses the
  // index positions set up by caSpec.
  auto ca = [&](const Key& k, std::function<void(CertSpec&)> edit = nullptr) {
    CertSpec s = caSpec("Hint Root", k);
    if (edit) edit(s);
    return selfSign(s);
  };
  // In the first three rows the candidate does hold the signing key, so the refusal comes from its
  // CA attributes alone. The rows after that vary the algorithm, then the kind of key, then the
  // key itself within one kind, each with its own failure text.
  const std::vector<Case> cases = {
      {"candidate without the CA flag", leafUnder(rootName, ec),
       ca(ec, [](CertSpec& s) { s.extensions[0] = ext::basicConstraints(false); }),
       hint("x509: invalid signature: parent certificate cannot sign this kind of certificate", "Hint Root")},
      {"v3 candidate without basic constraints", leafUnder(rootName, ec),
       ca(ec, [](CertSpec& s) { s.extensions.erase(s.extensions.begin()); }),
       hint("x509: invalid signature: parent certificate cannot sign this kind of certificate", "Hint Root")},
      {"candidate key usage lacks certificate signing", leafUnder(rootName, ec),
       ca(ec, [](CertSpec& s) { s.extensions[1] = ext::keyUsage(kuDigitalSignature); }),
       hint("x509: invalid signature: parent certificate cannot sign this kind of certificate", "Hint Root")},
      {"DSA-SHA256 from a DSA key", leafUnder(rootName, dsa, SignatureSpec::dsa(Digest::Sha256)), ca(dsa),
       hint("x509: cannot verify signature: algorithm unimplemented", "Hint Root")},
      {"MD5 carries no note", leafUnder(rootName, rsa, SignatureSpec::rsa(Digest::Md5)), ca(rsa),
       hint("x509: cannot verify signature: insecure algorithm MD5-RSA", "Hint Root")},
      {"DSA-SHA1 carries no note", leafUnder(rootName, dsa, SignatureSpec::dsa(Digest::Sha1)), ca(dsa),
       hint("x509: cannot verify signature: insecure algorithm DSA-SHA1", "Hint Root")},
      {"ECDSA-SHA1 carries the note", leafUnder(rootName, ec, SignatureSpec::ecdsa(Digest::Sha1)), ca(ec),
       hint("x509: cannot verify signature: insecure algorithm ECDSA-SHA1 (SHA-1 signatures are refused and "
            "no setting re-enables them; the issuer must re-sign with SHA-256 or stronger)",
            "Hint Root")},
      {"ECDSA signature, RSA candidate", leafUnder(rootName, ec), ca(rsa),
       hint("x509: signature algorithm specifies an ECDSA public key, but have public key of type "
            "x509::RsaPublicKey",
            "Hint Root")},
      {"DSA signature, Ed25519 candidate", leafUnder(rootName, dsa, SignatureSpec::dsa(Digest::Sha256)), ca(ed),
       hint("x509: signature algorithm specifies an DSA public key, but have public key of type "
            "x509::Ed25519PublicKey",
            "Hint Root")},
      {"RSA signature, other RSA key", leafUnder(rootName, rsa), ca(rsa2),
       hint("x509: RSA verification failure", "Hint Root")},
      {"RSA-PSS signature, other RSA key", leafUnder(rootName, rsa, SignatureSpec::rsaPss(Digest::Sha256)),
       ca(rsa2), hint("x509: RSA verification failure", "Hint Root")},
      {"ECDSA signature, other EC key", leafUnder(rootName, ec), ca(ec2),
       hint("x509: ECDSA verification failure", "Hint Root")},
      {"Ed25519 signature, other Ed25519 key", leafUnder(rootName, ed), ca(ed2),
       hint("x509: Ed25519 verification failure", "Hint Root")},
  };
  for (const auto& c : cases) {
    // The candidate is supplied as a root, so being in the root source does not exempt it from the
    // checks on a signing certificate.
    auto r = verifyWith(c.leaf, {}, {c.candidate}, kHost);
    EXPECT_EQ(errorText(r), c.expected) << c.name;
  }
}

TEST_F(UtcZone, HintNamesTheCandidateByCommonNameOrganizationOrSerial) {
  // The leaf is signed with one key and the candidate holds the other, so the names match, the
  // signature check fails and a hint naming the candidate is produced.
  Key signer = makeKey(KeyKind::EcP256, 0, 1), other = makeKey(KeyKind::EcP256, 0, 2);
  struct Case {
    DistinguishedName name;
    Bytes serial;
    const char* shown;
  };
  // The common name wins, then the first organization, then the serial number in decimal: 0x30
  // 0x39 is 48 * 256 + 57 = 12345. A value that is present but empty still counts, so the search
  // for a label stops there and shows nothing between the quotes.
  const Case cases[] = {
      {DistinguishedName().add("O", "First Org").add("O", "Second Org").add("CN", "The CN"), {0x01}, "The CN"},
      {DistinguishedName().add("O", "First Org").add("O", "Second Org"), {0x01}, "First Org"},
      {DistinguishedName().add("C", "DE").add("OU", "unit"), {0x30, 0x39}, "serial:12345"},
      // An Organization value that is present but empty still names it.
      {DistinguishedName().add("O", "").add("O", "Second Org"), {0x30, 0x39}, ""},
      {DistinguishedName().add("CN", "").add("O", ""), {0x30, 0x39}, ""},
  };
  for (const auto& c : cases) {
    Cert leaf = leafUnder(c.name, signer);
    CertSpec cs = caSpec("x", other);
    // Overwrites the placeholder name "x" so that the candidate's subject equals the leaf's issuer
    // name, which is how it gets found.
    cs.subject = c.name;
    cs.serial = c.serial;
    auto r = verifyWith(leaf, {}, {selfSign(cs)}, kHost);
    EXPECT_EQ(errorText(r), std::string(kUnknown) +
                                " (possibly because of \"x509: ECDSA verification failure\" while trying to "
                                "verify candidate authority certificate \"" + c.shown + "\")")
        << c.shown;
  }
}

// The decimal text of a two's-complement integer as libcrypto computes it.
std::string decimalByLibcrypto(const Bytes& twosComplement) {
  // BN_bin2bn reads the octets as an unsigned big-endian magnitude, so a negative number comes out
  // too large by 2 to the power of 8 times the length.
  std::unique_ptr<BIGNUM, void (*)(BIGNUM*)> n(BN_bin2bn(twosComplement.data(), static_cast<int>(twosComplement.size()), nullptr), BN_free);
  // A set top bit means negative. For 0xff the value read is 255, and subtracting 256 gives -1.
  if (!twosComplement.empty() && (twosComplement[0] & 0x80)) {
    std::unique_ptr<BIGNUM, void (*)(BIGNUM*)> modulus(BN_new(), BN_free);
    BN_set_bit(modulus.get(), static_cast<int>(8 * twosComplement.size()));
    BN_sub(n.get(), n.get(), modulus.get());
  }
  char* text = BN_bn2dec(n.get());
  std::string out = text;
  // BN_bn2dec allocates the text with libcrypto's allocator, so it must be released with
  // OPENSSL_free, after the copy into out.
  OPENSSL_free(text);
  return out;
}

// 10^digits - 1 as a positive two's-complement integer: all nines, where a
// digit count estimated from the bit length runs one over.
Bytes allNines(int digits) {
  std::unique_ptr<BN_CTX, void (*)(BN_CTX*)> ctx(BN_CTX_new(), BN_CTX_free);
  std::unique_ptr<BIGNUM, void (*)(BIGNUM*)> n(BN_new(), BN_free), ten(BN_new(), BN_free), power(BN_new(), BN_free);
  BN_set_word(ten.get(), 10);
  // Despite its name, this holds the exponent; the power itself lands in n on the next line.
  BN_set_word(power.get(), static_cast<BN_ULONG>(digits));
  BN_exp(n.get(), ten.get(), power.get(), ctx.get());
  BN_sub_word(n.get(), 1);
  Bytes out(static_cast<size_t>(BN_num_bytes(n.get())) + 1, 0);  // room for a sign octet
  BN_bn2bin(n.get(), out.data() + 1);
  // The extra octet stays only when the magnitude's top bit is set and would read as a minus sign.
  // For 2 digits, 99 is 0x63 and the zero is dropped; for 19 digits the first octet is 0x8a, so
  // the zero stays and the result has 9 octets.
  if (!(out[1] & 0x80)) out.erase(out.begin());
  return out;
}

TEST(DecimalSerial, LongSerialsAgreeWithLibcrypto) {
  // A fixed seed makes mt19937 give the same serials on every run, so a failure can be reproduced.
  std::mt19937 rng(16);
  std::vector<Bytes> serials;
  for (size_t length : {1u, 9u, 100u, 4096u, 40000u}) {
    for (bool negative : {false, true}) {
      Bytes serial(length);
      for (auto& b : serial) b = static_cast<uint8_t>(rng());
      // Forces the sign bit, because random data alone would not guarantee that both signs occur
      // at each length.
      serial[0] = negative ? (serial[0] | 0x80) : (serial[0] & 0x7f);
      if (length > 1) serial[1] = 0;  // a zero octet inside the number
      serials.push_back(serial);
    }
  }
  for (int digits : {1, 2, 3, 19, 20, 1000, 30000}) serials.push_back(allNines(digits));
  for (const Bytes& serial : serials) {
    // Names the failing serial by length and first octet instead of dumping up to 40000 octets.
    SCOPED_TRACE(std::to_string(serial.size()) + " octets, first " + std::to_string(serial[0]));
    EXPECT_EQ(errors::decimalSerial(serial), decimalByLibcrypto(serial));
  }
}

// Every dead end of the search fails with its own unknown-authority error,
// and all but one are dropped: only the reported one is composed, however
// long the serial that names its candidate.
TEST_F(UtcZone, OnlyTheReportedHintIsComposed) {
  // With neither a common name nor an organization, the candidate can only be labelled by its
  // serial, which is the costly case this test is about.
  const DistinguishedName nameless = DistinguishedName().add("C", "DE").add("OU", "unit");
  Bytes serial(4000, 0x5a);
  // The first octet has its top bit clear, so the 4000 octet serial is a positive number.
  serial[0] = 0x12;
  CertSpec cs = caSpec("x", makeKey(KeyKind::EcP256, 0, 6));
  cs.subject = nameless;
  cs.serial = serial;
  // Bears the name that issued the intermediates below but holds key 6, while they are signed with
  // key 5, so every path that reaches it fails on the signature.
  const Cert wrongKey = selfSign(cs);

  const Key interKey = makeKey(KeyKind::EcP256, 0, 2);
  std::vector<Cert> deadEnds;
  for (int i = 0; i < 12; ++i) {
    CertSpec is = caSpec("Inter", interKey);
    // A different alternative name makes each of the 12 certificates distinct although they share
    // subject and key. All of them verify the leaf, which gives 12 separate paths that each end at
    // wrongKey.
    is.with(ext::dnsNames({"inter" + std::to_string(i) + ".test"}));
    deadEnds.push_back(issue(is, nameless, makeKey(KeyKind::EcP256, 0, 5)));
  }
  deadEnds.push_back(wrongKey);
  const Cert leaf = issue(leafSpec(), DistinguishedName::cn("Inter"), interKey);

  // The counter keeps running across the tests in this process, so only the difference over this
  // one call means anything.
  const uint64_t before = errors::unknownAuthorityHintsComposed();
  auto r = verifyWith(leaf, deadEnds, {}, kHost);
  EXPECT_EQ(errorText(r), std::string(kUnknown) +
                              " (possibly because of \"x509: ECDSA verification failure\" while trying to verify "
                              "candidate authority certificate \"serial:" + decimalByLibcrypto(serial) + "\")");
  EXPECT_EQ(errors::unknownAuthorityHintsComposed() - before, 1u);
}

TEST(DecimalSerial, ConvertsTwosComplement) {
  // No octets at all count as zero. The other rows cover the sign: 0xff00 is 65280 - 65536 = -256
  // and 0x8000 is 32768 - 65536 = -32768, whereas a leading zero octet keeps eight 0xff octets
  // positive at 2^64 - 1.
  EXPECT_EQ(errors::decimalSerial({}), "0");
  EXPECT_EQ(errors::decimalSerial({0x00}), "0");
  EXPECT_EQ(errors::decimalSerial({0x30, 0x39}), "12345");
  EXPECT_EQ(errors::decimalSerial({0xff}), "-1");
  EXPECT_EQ(errors::decimalSerial({0xff, 0x00}), "-256");
  EXPECT_EQ(errors::decimalSerial({0x00, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}),
            "18446744073709551615");
  EXPECT_EQ(errors::decimalSerial({0x80, 0x00}), "-32768");
}

TEST_F(UtcZone, RootSourceCandidatesComeBeforeTheServersCopy) {
  // The server sends its root too; the store holds a re-issued copy (same
  // subject and key, other serial). The store's copy ends the chain, and the
  // server's copy cannot extend a chain through the store's copy.
  Key rootKey = makeKey(KeyKind::EcP256, 0, 1);
  Cert sentRoot = selfSign(caSpec("Test Root", rootKey).withSerial(1));
  Cert storeRoot = selfSign(caSpec("Test Root", rootKey).withSerial(2));
  // Issued by the sent copy, yet the store's copy verifies it equally well because both have the
  // same subject and key.
  Cert inter = issue(caSpec("Test Intermediate", makeKey(KeyKind::EcP256, 0, 2)), sentRoot);
  Cert leaf = issue(leafSpec(), inter);
  auto r = verifyWith(leaf, {inter, sentRoot}, {storeRoot}, kHost);
  ASSERT_TRUE(r.ok()) << errorText(r);
  // Exactly one chain: a second one through sentRoot would repeat the same root name and key.
  ASSERT_EQ(r.value().size(), 1u);
  EXPECT_EQ(dersOf(r.value()[0]), (std::vector<Bytes>{leaf.der, inter.der, storeRoot.der}));
}

TEST_F(UtcZone, RootSourceIsSearchedBeforeTheIntermediatePool) {
  // The leaf's issuer exists twice: as a root, and as an intermediate
  // cross-signed by a second root. Both chains are found, the one through
  // the root source first, though the intermediate pool could be tried first.
  Key caKey = makeKey(KeyKind::EcP256, 0, 1);
  Cert rootB = selfSign(caSpec("Other Root", makeKey(KeyKind::EcP256, 0, 8)));
  Cert rootA = selfSign(caSpec("Test CA", caKey));
  Cert cross = issue(caSpec("Test CA", caKey), rootB);
  // Signed by name and key only, so both certificates for Test CA, the self-signed one and the
  // cross-signed one, are valid issuers for it.
  Cert leaf = issue(leafSpec(), DistinguishedName::cn("Test CA"), caKey);
  auto r = verifyWith(leaf, {cross}, {rootB, rootA}, kHost);
  ASSERT_TRUE(r.ok()) << errorText(r);
  ASSERT_EQ(r.value().size(), 2u);
  EXPECT_EQ(dersOf(r.value()[0]), (std::vector<Bytes>{leaf.der, rootA.der}));
  EXPECT_EQ(dersOf(r.value()[1]), (std::vector<Bytes>{leaf.der, cross.der, rootB.der}));
}

TEST_F(UtcZone, CandidatesAreOrderedByKeyIdentifierGroups) {
  // Three roots with one key and one name; only their subject key ids
  // differ. Added in the order mismatch, absent, match; found in the order
  // match, absent, mismatch.
  Key key = makeKey(KeyKind::EcP256, 0, 1);
  // Makes one variant of the root. The serial keeps the three certificates distinct, which matters
  // for telling the resulting chains apart.
  auto root = [&](std::optional<Bytes> ski, int serial) {
    CertSpec s = caSpec("Same Root", key).withSerial(serial);
    // Removes the subject key id that caSpec puts last; the variant then gets its own or none.
    s.extensions.pop_back();
    if (ski) s.with(ext::subjectKeyId(*ski));
    return selfSign(s);
  };
  Cert mismatch = root(Bytes{1, 2, 3}, 1), absent = root(std::nullopt, 2), match = root(keyIdOf(key), 3);
  Cert leaf = issue(leafSpec().with(ext::authorityKeyId(keyIdOf(key))), DistinguishedName::cn("Same Root"), key);
  auto r = verifyWith(leaf, {}, {mismatch, absent, match}, kHost);
  ASSERT_TRUE(r.ok()) << errorText(r);
  ASSERT_EQ(r.value().size(), 3u);
  // The last element of a chain is its root, the only part in which these three chains differ.
  EXPECT_EQ(r.value()[0].back()->cert().der, match.der);
  EXPECT_EQ(r.value()[1].back()->cert().der, absent.der);
  EXPECT_EQ(r.value()[2].back()->cert().der, mismatch.der);

  // A leaf without an authority key id puts the root without one first.
  Cert bare = issue(leafSpec(), DistinguishedName::cn("Same Root"), key);
  auto b = verifyWith(bare, {}, {mismatch, absent, match}, kHost);
  ASSERT_TRUE(b.ok()) << errorText(b);
  // Without an authority key id in the leaf, neither mismatch nor match stands out, so after
  // absent they keep the order in which they were added.
  EXPECT_EQ(b.value()[0].back()->cert().der, absent.der);
  EXPECT_EQ(b.value()[1].back()->cert().der, mismatch.der);
  EXPECT_EQ(b.value()[2].back()->cert().der, match.der);
}

TEST_F(UtcZone, CertificateZeroHeldByTheRootSourceIsAChainOfOne) {
  // Not a CA: only the DER identity makes it a trust anchor.
  Cert self = selfSign(leafSpec());
  // One certificate serves as leaf and as root. It has no CA flag and would be refused as an
  // issuer, so the chain of one can only come from recognising the leaf itself in the root source.
  auto r = verifyWith(self, {}, {self}, kHost);
  ASSERT_TRUE(r.ok()) << errorText(r);
  ASSERT_EQ(r.value().size(), 1u);
  EXPECT_EQ(dersOf(r.value()[0]), std::vector<Bytes>{self.der});
  // The tests before the chain still apply to it.
  EXPECT_EQ(errorText(verifyWith(self, {}, {self}, "other.test")),
            "x509: certificate is valid for www.example.test, not other.test");
}

TEST_F(UtcZone, SelfSignedLeafSentAgainIsNotItsOwnIssuer) {
  Cert self = selfSign(leafSpec());
  // The exact text matters: had the copy been tried as an issuer, its missing CA flag would have
  // added a hint.
  EXPECT_EQ(errorText(verifyWith(self, {self}, {}, kHost)), kUnknown);
}

TEST_F(UtcZone, PendingErrorSurvivesALaterSignatureFailure) {
  // Two intermediates with the leaf's issuer name: the first is expired and
  // signed the leaf; the second has another key. The expiry stays the error.
  Key interKey = makeKey(KeyKind::EcP256, 0, 2);
  // The expired intermediate is listed first and so fails first; its valid signature takes the
  // search as far as the date check. The wrong key then fails on its signature, and that later
  // failure must not replace the more telling expiry error.
  Cert root = selfSign(caSpec("Test Root", makeKey(KeyKind::EcP256, 0, 1)));
  Cert expired = issue(caSpec("Test Intermediate", interKey).withValidity(at(2001, 1, 1), at(2002, 1, 1)), root);
  Cert wrongKey = issue(caSpec("Test Intermediate", makeKey(KeyKind::EcP256, 0, 7)), root);
  Cert leaf = issue(leafSpec(), DistinguishedName::cn("Test Intermediate"), interKey);
  EXPECT_EQ(errorText(verifyWith(leaf, {expired, wrongKey}, {root}, kHost, at(2030, 1, 1))),
            "x509: certificate has expired or is not yet valid: current time 2030-01-01T00:00:00Z is after "
            "2002-01-01T00:00:00Z");
}

TEST_F(UtcZone, EmptyNameSkipsTheNameTest) {
  auto s = standardChain();
  // An empty host means that no name is asked for, so the leaf's names are not compared with
  // anything.
  EXPECT_TRUE(verifyWith(s.leaf, s.intermediates, s.roots, "").ok());
}

TEST_F(UtcZone, ManyCandidatesWithOneNameHitTheSignatureCheckLimit) {
  // 150 intermediates share the leaf's issuer name; none holds the right key.
  Cert root = selfSign(caSpec("Root", makeKey(KeyKind::EcP256, 0, 1)));
  std::vector<Cert> decoys;
  for (int i = 0; i < 150; ++i)
    decoys.push_back(issue(caSpec("Crowded Name", makeKey(KeyKind::EcP256, 0, 1000 + i)), root));
  // The leaf is signed with key 5, while the decoys hold keys numbered from 1000, so each decoy
  // costs one failed signature check.
  Cert leaf = issue(leafSpec(), DistinguishedName::cn("Crowded Name"), makeKey(KeyKind::EcP256, 0, 5));
  EXPECT_EQ(errorText(verifyWith(leaf, decoys, {root}, kHost)),
            "x509: signature check attempts limit reached while verifying certificate chain");
  // 99 decoys stay within the limit: the verdict is the plain hint.
  decoys.resize(99);
  // Only the start is compared, since the hint goes on with details of one particular decoy.
  EXPECT_TRUE(errorText(verifyWith(leaf, decoys, {root}, kHost)).starts_with(std::string(kUnknown) + " (possibly because"));
}

TEST_F(UtcZone, CrossSignedCasWithoutARootStopAtTheLimit) {
  // Five keys under one CA name, each cross-signed by every other: every
  // ordering of the keys is a path, none reaches a root, and the search
  // would run through all of them without the limit.
  const int n = 5;
  std::vector<Key> keys;
  for (int i = 0; i < n; ++i) keys.push_back(makeKey(KeyKind::EcP256, 0, 2000 + i));
  const auto name = DistinguishedName::cn("Loop CA");
  std::vector<Cert> cross;
  // The loops include i equal to j, so the pool holds 25 certificates, 5 for each key, of which 5
  // are self-signed. A single step of the search can already meet 25 candidates with the right
  // name.
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) cross.push_back(issue(caSpec("Loop CA", keys[i]), name, keys[j]));
  // Its name matches no issuer in the pool, so it is present as a root but no path can end in it.
  Cert root = selfSign(caSpec("Unrelated Root", makeKey(KeyKind::EcP256, 0, 1)));
  Cert leaf = issue(leafSpec(), name, keys[0]);
  EXPECT_EQ(errorText(verifyWith(leaf, cross, {root}, kHost)),
            "x509: signature check attempts limit reached while verifying certificate chain");
}

TEST_F(UtcZone, NameConstraintExplosionIsCutOffByTheComparisonLimit) {
  NameConstraintsSpec nc;
  // None of the excluded subtrees holds any of the leaf's names, so no comparison ends the work
  // early and the cost is the number of names times 600.
  for (int i = 0; i < 600; ++i) nc.excludedDns.push_back("excluded" + std::to_string(i) + ".test");
  std::vector<std::string> names;
  for (int i = 0; i < 500; ++i) names.push_back("host" + std::to_string(i) + ".example.test");
  // The requested host must be among the names, or the name test would fail first. It brings this
  // list to 501 names, or 501 * 600 = 300600 comparisons.
  names.push_back(kHost);
  auto s = standardChain(nullptr, [&](CertSpec& c) { c.with(ext::nameConstraints(nc)); },
                         [&](CertSpec& l) { l.extensions[0] = ext::dnsNames(names); });
  EXPECT_EQ(errorText(verifyWith(s.leaf, s.intermediates, s.roots, kHost)), "x509: unknown error");
  // 400 names x 600 subtrees = 240000 comparisons: within the limit.
  names.resize(400);
  // Added back because resize cut it off; it accounts for another 600 comparisons, 240600 in
  // total.
  names.push_back(kHost);
  s = standardChain(nullptr, [&](CertSpec& c) { c.with(ext::nameConstraints(nc)); },
                    [&](CertSpec& l) { l.extensions[0] = ext::dnsNames(names); });
  EXPECT_TRUE(verifyWith(s.leaf, s.intermediates, s.roots, kHost).ok());
}

TEST_F(UtcZone, KeyUsageFilterKeepsOnlyServerAuthChains) {
  struct Case {
    const char* name;
    std::vector<std::string> leafEku;  // empty: no extension
    bool ok;
  };
  const Case cases[] = {
      {"no extended key usage", {}, true},
      {"any usage", {oids::kAnyExtKeyUsage}, true},
      {"server among others", {oids::kClientAuth, oids::kServerAuth}, true},
      {"unknown usage only", {"1.2.3.4.5"}, false},
      {"client only", {oids::kClientAuth}, false},
  };
  for (const auto& c : cases) {
    auto s = standardChain(nullptr, nullptr, [&](CertSpec& l) {
      // Index 1 is the extended key usage from leafSpec. The chain's CA certificates have no such
      // extension, so the leaf alone decides the outcome.
      l.extensions.erase(l.extensions.begin() + 1);
      if (!c.leafEku.empty()) l.with(ext::extKeyUsage(c.leafEku));
    });
    auto r = verifyWith(s.leaf, s.intermediates, s.roots, kHost);
    // The usage 1.2.3.4.5 is refused although it is merely unknown: an extension that is present
    // must list server authentication or any usage, while a missing one restricts nothing.
    EXPECT_EQ(r.ok(), c.ok) << c.name << ": " << errorText(r);
  }
}

}  // namespace
}  // namespace chainpeek::verify::test
