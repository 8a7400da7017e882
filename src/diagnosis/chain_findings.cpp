// The findings about certificates. Every finding about a certificate names
// it by its one-line subject; a certificate that is both sent and a link of
// the verified chain is located by both.
#include <algorithm>
#include <string_view>

#include "base/text.h"
#include "diagnosis/findings_builder.h"
#include "diagnosis/sent_chain.h"
#include "diagnosis/validity_limit.h"
#include "report/one_line_name.h"
#include "report/self_issued.h"
#include "verify/name_match.h"

namespace chainpeek::diagnosis {
namespace {

using x509::Certificate;

constexpr std::string_view kExtKeyUsageOid = "2.5.29.37";

std::string utcText(const Timestamp& t) { return dateTimeText(t, ' ') + " UTC"; }

// Looks at the list of extensions itself, so a caller can tell an absent extension from one whose
// decoded values are empty.
bool hasExtension(const Certificate& c, std::string_view oid) {
  return std::any_of(c.extensions.begin(), c.extensions.end(), [&](const x509::Extension& e) { return e.oid == oid; });
}

// The first caIssuers URL with the http scheme; others cannot be fetched
// the way clients do.
std::optional<std::string> httpIssuerUrl(const Certificate& c) {
  for (const std::string& url : c.issuingCertificateUrls)
    if (asciiLower(url.substr(0, 5)) == "http:") return escapeControls(url);
  return std::nullopt;
}

// What makes a key weak, or empty.
std::string weakKeyText(const Certificate& c) {
  // The result is worded to follow "has " in the WeakKey message. An RSA key of 2047 bits is weak
  // and one of 2048 is not.
  if (const auto* rsa = std::get_if<x509::RsaPublicKey>(&c.publicKey); rsa && rsa->bitLength < 2048)
    return "a " + std::to_string(rsa->bitLength) + "-bit RSA key";
  if (std::holds_alternative<x509::DsaPublicKey>(c.publicKey)) return "a DSA key";
  if (const auto* ec = std::get_if<x509::EcdsaPublicKey>(&c.publicKey); ec && ec->curve == x509::Curve::P224)
    return "a P-224 key";
  return "";
}

// MD2 is weaker still than the two the rule names.
bool weakSignature(x509::SignatureAlgorithm a) {
  using S = x509::SignatureAlgorithm;
  return a == S::MD2WithRSA || a == S::MD5WithRSA || a == S::SHA1WithRSA || a == S::DSAWithSHA1 ||
         a == S::ECDSAWithSHA1;
}

// A certificate without the extension is unrestricted. Once the extension is present, serverAuth
// or the any usage must be listed, so an empty decoded list refuses.
bool allowsServerAuth(const Certificate& c) {
  if (!hasExtension(c, kExtKeyUsageOid)) return true;
  return std::any_of(c.extKeyUsage.begin(), c.extKeyUsage.end(), [](x509::ExtKeyUsage u) {
    return u == x509::ExtKeyUsage::ServerAuth || u == x509::ExtKeyUsage::Any;
  });
}

bool isCa(const Certificate& c) { return c.basicConstraintsValid && c.isCA; }

// The names certificate 0 is valid for: its DNS and IP subject alternative
// names, each once, in certificate order.
std::vector<std::string> validNames(const Certificate& leaf) {
  std::vector<std::string> names;
  // Each reference holds a form and an index into the list for that form, which is how DNS names
  // and addresses keep their mixed order. Other forms, and an index past the end of its list, are
  // skipped.
  for (const x509::AltNameRef& ref : leaf.altNameOrder) {
    std::string name;
    if (ref.form == x509::AltNameRef::Form::Dns && ref.index < leaf.dnsNames.size())
      name = escapeControls(leaf.dnsNames[ref.index]);
    else if (ref.form == x509::AltNameRef::Form::Ip && ref.index < leaf.ipAddresses.size())
      name = verify::formatIpAddress(leaf.ipAddresses[ref.index]);
    else
      continue;
    // Duplicates are found on the finished text, after escaping or address formatting.
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
  }
  return names;
}

std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (const std::string& item : items) {
    if (!out.empty()) out += ", ";
    out += item;
  }
  return out;
}

// The name matches the Common Name, and the leaf has no subject
// alternative name of the kind (address or host name) that would match it.
bool onlyInCommonName(const Certificate& leaf, const std::string& name) {
  std::string_view host = name;
  // An IPv6 address may come in brackets: "[::1]" is parsed as "::1". The size test leaves "[]"
  // alone, as it has nothing inside.
  if (host.size() >= 3 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (auto ip = verify::parseIpAddress(host)) {
    // Both sides are parsed, so two spellings of one address compare equal, and a Common Name that
    // is no address never matches one.
    const auto cn = verify::parseIpAddress(leaf.subject.commonName);
    return leaf.ipAddresses.empty() && cn && *cn == *ip;
  }
  return leaf.dnsNames.empty() && verify::matchHostnames(leaf.subject.commonName, name);
}

// A certificate the validity, key and usage rules look at: one on the sent
// path, or a link of the verified chain, once per DER.
struct Examined {
  // Borrowed from the run result, which must outlive this entry.
  const Certificate* cert;
  // Position in the sent list and in the verified chain. The first is empty for a link the server
  // did not send, the second for a sent certificate that is not matched to a link.
  std::optional<size_t> certificate, chainLink;
};

// Joins two views of the certificates, the path traced through what the server sent and the chain
// the verifier built, and then applies the rules to them one by one. It keeps references to the
// run, the trust view and the output list, so it must not outlive them. At least one certificate
// must have been sent, because certificate 0 is read without a check.
class ChainAnalysis {
 public:
  ChainAnalysis(const report::RunResult& run, const report::TrustView& trust, FindingList& out)
      : run_(run), trust_(trust), out_(out), sent_(traceSentChain(run.certificates, trust)) {
    const auto& chain = run.verification.chain;
    linkOfSent_.resize(run.certificates.size());
    // This map has to be complete before the path is walked below, since each path entry takes its
    // chain link from it. With certificates 0, 1 and 2 sent, the path 0, 1 and a chain of 0, 1 and
    // an unsent root, the map is 0, 1, empty, and examined_ becomes (0, 0), (1, 1), (none, 2).
    for (size_t k = 0; k < chain.size(); ++k)
      if (chain[k].index && *chain[k].index < linkOfSent_.size()) linkOfSent_[*chain[k].index] = k;
    for (size_t i : sent_.path) examined_.push_back({&cert(i), i, linkOfSent_[i]});
    // Links already added from the path are passed over. What remains is links that were not sent
    // and links that were sent but lie off the path.
    for (size_t k = 0; k < chain.size(); ++k) {
      const auto& index = chain[k].index;
      if (!index || *index >= sent_.onPath.size() || !sent_.onPath[*index])
        examined_.push_back({chain[k].cert.get(), index, k});
    }
  }

  void run() {
    // A self-issued leaf that did verify takes the ordinary branch. For one that did not, the
    // findings on a missing issuer, sent roots and the CA flag are left out, because replacing the
    // leaf is the fix. The rules after the branch run in both cases.
    const bool selfSignedLeaf = report::selfIssued(cert(0)) && run_.verification.verified != true;
    if (selfSignedLeaf) {
      say(Code::SelfSignedLeaf, 0, name(0) + " is self-signed, and clients do not trust it.",
          "Install a certificate issued by a certificate authority that clients trust.");
    } else {
      incompleteOrUntrusted();
      rootsSent();
      leafIsCa();
    }
    names();
    validity();
    order();
    unneeded();
    keysAndSignatures();
    longValidity();
  }

 private:
  const Certificate& cert(size_t i) const { return *run_.certificates[i].cert; }
  std::string name(size_t i) const { return report::oneLineName(cert(i).rawSubject()); }
  std::string nameOf(const Examined& e) const { return report::oneLineName(e.cert->rawSubject()); }
  // Both ends of the validity period count as valid: a certificate whose notAfter equals the
  // verification time has not expired. The time comes from the run, not from the clock, so one
  // result gives the same findings whenever it is analysed.
  bool expired(const Certificate& c) const { return run_.verificationTime > c.notAfter; }
  bool notYetValid(const Certificate& c) const { return run_.verificationTime < c.notBefore; }

  // For findings about a sent certificate: i is its index in the sent list, and the chain link is
  // looked up from it. Findings about an unsent link, or about no certificate, go to out_.add
  // directly.
  void say(Code code, size_t i, std::string message, std::string fix) {
    out_.add(code, i, linkOfSent_[i], std::move(message), std::move(fix));
  }

  void incompleteOrUntrusted() {
    const size_t top = sent_.top();
    if (sent_.end == SentChain::End::MissingIssuer) {
      const std::string issuer = report::oneLineName(cert(top).rawIssuer());
      std::string message = "The server does not send the issuer of " + name(top) + ": " + issuer + " is missing";
      if (auto url = httpIssuerUrl(cert(top))) message += "; its certificate is at " + *url;
      std::string fix = "Send " + issuer + " after " + name(top) + ".";
      // The hint about a private root is added when the last certificate found is itself a CA.
      if (isCa(cert(top)))
        fix += " If " + issuer + " is your private root, clients need it in their trust store instead.";
      // The full stop is added here because the URL clause may have been appended to the message.
      say(Code::IncompleteChain, top, message + ".", fix);
    } else if (sent_.end == SentChain::End::SelfIssued && top != 0 && !trust_.containsDer(cert(top).der)) {
      // The end of the chain is looked up by its exact DER, not by its subject. A leaf that is its
      // own end is excluded by the test on top, as it reaches this point only when it verified.
      say(Code::UntrustedRoot, top, "The chain ends at " + name(top) + ", a root the trust source does not hold.",
          "Chain to a root that clients trust, or, for a private root, install " + name(top) +
              " in the clients' trust stores.");
    }
  }

  void rootsSent() {
    for (size_t i = 1; i < run_.certificates.size(); ++i) {
      // Repeats are skipped so that one root gives one finding, and a root the path does not reach
      // is left to unneeded().
      if (sent_.repeats(i) || !sent_.reachable[i] || !report::selfIssued(cert(i))) continue;
      // Here a shared subject is enough, unlike the exact DER match in incompleteOrUntrusted().
      if (!trust_.hasRootSubject(cert(i).rawSubject())) continue;
      say(Code::RootSent, i,
          "The server sends the root " + name(i) +
              ", which clients already hold; it may be omitted in TLS 1.2 and 1.3 alike, which saves bytes.",
          "Stop sending " + name(i) + ".");
    }
  }

  void leafIsCa() {
    const auto& chain = run_.verification.chain;
    // The chain ends at certificate 0 itself, so the leaf is its own trust anchor and its CA flag
    // is not reported.
    const bool pinned = run_.verification.verified == true && !chain.empty() && chain.back().index == size_t{0};
    if (!isCa(cert(0)) || !run_.verification.nameChecked || pinned) return;
    say(Code::LeafIsCa, 0, name(0) + " is a CA certificate, which some clients refuse as a server's certificate.",
        "Install a server certificate without the CA flag.");
  }

  void names() {
    const report::VerificationFacts& v = run_.verification;
    if (!v.nameChecked) {
      if (v.verified)
        out_.add(Code::NoNameChecked, std::nullopt, std::nullopt,
                 "No name was checked against the certificate, because -host was not given.",
                 "Pass -host with the name clients use.");
      return;
    }
    const std::string& wanted = *v.nameChecked;
    // Matching uses the name as given; the escaped form below is for messages alone.
    if (verify::verifyHostname(cert(0), wanted).ok()) return;
    const std::string shown = escapeControls(wanted);
    // Tested before the general mismatch, so a name gets one of the two findings and not both.
    if (onlyInCommonName(cert(0), wanted)) {
      say(Code::NameOnlyInCommonName, 0,
          name(0) + " names " + shown + " only in its Common Name, which clients no longer read.",
          "Add " + shown + " to the certificate as a subject alternative name.");
      return;
    }
    const std::vector<std::string> valid = validNames(cert(0));
    say(Code::NameMismatch, 0,
        name(0) + " is not valid for " + shown +
            (valid.empty() ? "; it names no host name or address." : "; it is valid for " + joined(valid) + "."),
        "Install a certificate whose subject alternative names include " + shown + ".");
  }

  void validity() {
    // Covers unsent links too, so an expired root from the trust source is reported here.
    for (const Examined& e : examined_) {
      if (expired(*e.cert))
        out_.add(Code::Expired, e.certificate, e.chainLink,
                 nameOf(e) + " expired on " + utcText(e.cert->notAfter) + ".",
                 "Replace " + nameOf(e) + " with a renewed certificate.");
      else if (notYetValid(*e.cert))
        out_.add(Code::NotYetValid, e.certificate, e.chainLink,
                 nameOf(e) + " is not valid before " + utcText(e.cert->notBefore) + ".",
                 "Install a certificate that is valid now, or correct the server's clock if it was issued "
                 "for a later date by mistake.");
    }
    for (size_t i = 0; i < run_.certificates.size(); ++i) {
      if (sent_.repeats(i)) continue;
      // An expired certificate on the path fails both tests, since the loop above has already
      // reported it.
      if (!sent_.onPath[i] && expired(cert(i)))
        say(Code::ExpiredUnused, i,
            name(i) + " expired on " + utcText(cert(i).notAfter) +
                "; it is not needed for the chain, but some old clients still choose it and fail.",
            "Stop sending " + name(i) + ".");
      else if (run_.certificates[i].expiring && !expired(cert(i)))
        say(Code::Expiring, i, expiringText(name(i), run_.certificates[i].daysLeft),
            "Renew " + name(i) + " before it expires.");
    }
    const auto& v = run_.verification;
    // Applies when the last link was not sent; a sent anchor is covered by the loop above, and an
    // expired one by the first loop.
    if (v.anchor && v.anchor->expiring && !v.chain.empty() && !v.chain.back().index && !expired(*v.anchor->cert)) {
      const std::string anchor = report::oneLineName(v.anchor->cert->rawSubject());
      out_.add(Code::Expiring, std::nullopt, v.chain.size() - 1, expiringText(anchor, v.anchor->daysLeft),
               "Move to a chain that does not end at " + anchor + " before it expires.");
    }
  }

  std::string expiringText(const std::string& who, int64_t daysLeft) const {
    return who + " expires in " + std::to_string(daysLeft) + " days, within the " + std::to_string(run_.warnDays) +
           " days of -warn-days.";
  }

  void order() {
    const std::vector<size_t>& path = sent_.path;
    for (size_t k = 1; k < path.size(); ++k) {
      // Each path entry issues the one before it and should sit at the next index. For the path 0,
      // 2, 1, certificate 2 is not at index 1, so the finding names 2 and 0 and advises the order
      // "0, 2, 1". A self-issued certificate may stand anywhere.
      if (report::selfIssued(cert(path[k])) || path[k] == path[k - 1] + 1) continue;
      std::vector<std::string> indices;
      for (size_t i : path) indices.push_back(std::to_string(i));
      out_.add(Code::WrongOrder, std::nullopt, std::nullopt,
               "The server sends its certificates out of order: certificate " + std::to_string(path[k]) + " (" +
                   name(path[k]) + ") issues certificate " + std::to_string(path[k - 1]) +
                   " but does not come right after it.",
               "Send the certificates in this order: " + joined(indices) + ".");
      // One finding is enough, because its fix already lists the whole path.
      return;
    }
  }

  void unneeded() {
    std::vector<bool> told(run_.certificates.size(), false);  // by first index of a DER
    for (size_t i = 0; i < run_.certificates.size(); ++i) {
      // All copies of one DER share this index, so they give at most one finding. If certificates
      // 2 and 3 are the same and unreachable, 2 is reported and 3 is skipped. If they are
      // reachable, 2 passes and 3 is reported as a repeat.
      const size_t first = sent_.firstOfDer[i];
      if (told[first]) continue;
      if (!sent_.repeats(i) && !sent_.reachable[i]) {
        say(Code::UnneededCertificate, i,
            name(i) + " is sent, but no certificate of the chain was issued by it.", "Stop sending " + name(i) + ".");
      } else if (sent_.repeats(i)) {
        say(Code::UnneededCertificate, i,
            "Certificate " + std::to_string(i) + " repeats certificate " + std::to_string(first) + " (" + name(i) + ").",
            "Send " + name(i) + " once.");
      } else {
        continue;
      }
      told[first] = true;
    }
  }

  void keysAndSignatures() {
    // Key and usage rules also cover links that were not sent, whereas the signature rule below
    // looks at the sent path alone.
    for (const Examined& e : examined_) {
      if (std::string weak = weakKeyText(*e.cert); !weak.empty())
        out_.add(Code::WeakKey, e.certificate, e.chainLink, nameOf(e) + " has " + weak + ".",
                 "Replace " + nameOf(e) + " with a certificate for an RSA key of at least 2048 bits or an ECDSA "
                 "key on P-256 or larger.");
      if (!allowsServerAuth(*e.cert))
        out_.add(Code::NoServerAuth, e.certificate, e.chainLink,
                 nameOf(e) + " has an extended key usage that does not allow server authentication.",
                 "Use a certificate whose extended key usage includes serverAuth, or that has none.");
    }
    for (size_t i : sent_.path) {
      // Trust in a root does not rest on its own signature, so self-issued certificates are
      // exempt.
      if (report::selfIssued(cert(i)) || !weakSignature(cert(i).signatureAlgorithm)) continue;
      say(Code::WeakSignature, i,
          name(i) + " is signed with " + x509::algorithmName(cert(i).signatureAlgorithm) +
              ", which clients no longer accept.",
          "Have " + name(i) + " issued again with a SHA-256 signature.");
    }
  }

  void longValidity() {
    const report::VerificationFacts& v = run_.verification;
    if (v.verified != true || v.bundle) return;
    const Certificate& leaf = cert(0);
    // The limit follows from the issue date, so an older certificate is held to the limit of its
    // own time.
    const int64_t limit = maxValidityDays(leaf.notBefore);
    if (!longerThanDays(leaf.notBefore, leaf.notAfter, limit)) return;
    say(Code::LongValidity, 0,
        name(0) + " is valid for longer than the " + std::to_string(limit) +
            " days the CA/Browser Forum allowed when it was issued.",
        "Replace it with a certificate valid for at most " + std::to_string(limit) + " days.");
  }

  const report::RunResult& run_;
  const report::TrustView& trust_;
  FindingList& out_;
  SentChain sent_;
  // Indexed like the sent list; empty where no chain link refers to that certificate.
  std::vector<std::optional<size_t>> linkOfSent_;
  std::vector<Examined> examined_;
};

}  // namespace

// The caller must make sure that run.certificates is not empty, as analyse() does. Findings are
// appended to out in rule order and sorted later by analyse().
void chainFindings(const report::RunResult& run, const report::TrustView& trust, FindingList& out) {
  ChainAnalysis(run, trust, out).run();
}

}  // namespace chainpeek::diagnosis
