/*
 * Follows caIssuers URLs upwards from the certificate an incomplete_chain finding points at, then
 * asks the caller's retry function whether the chain verifies with what was collected. The loop in
 * fetchMissing fetches a URL, picks one certificate from the answer and takes the next URL from
 * that certificate. Results go into the run's fetches, its withFetched field and the finding
 * itself. fetchLines renders the recorded fetches as text.
 */
#include "cli/fetch_missing.h"

#include <optional>

#include "base/text.h"
#include "crypto/hash.h"
#include "fetch/session.h"
#include "report/one_line_name.h"
#include "report/report.h"
#include "report/self_issued.h"
#include "verify/ca_issuers_answer.h"

namespace chainpeek::cli {
namespace {

constexpr std::string_view kIncompleteChain = "incomplete_chain";

// The first http: caIssuers URL, else the first of any scheme, which the
// fetch then reports as refused rather than leaving it unsaid.
std::optional<std::string> issuerUrl(const x509::Certificate& c) {
  for (const std::string& url : c.issuingCertificateUrls)
    if (asciiLower(url.substr(0, 5)) == "http:") return url;
  if (c.issuingCertificateUrls.empty()) return std::nullopt;
  return c.issuingCertificateUrls.front();
}

report::FetchFacts factsOf(const fetch::Fact& f) {
  report::FetchFacts out;
  out.url = f.url;
  out.purpose = std::string(fetch::purposeName(f.purpose));
  if (f.httpStatus) out.httpStatus = *f.httpStatus;
  out.bytes = static_cast<int64_t>(f.bytes);
  out.milliseconds = f.milliseconds;
  if (f.error) out.error = f.error->text;
  return out;
}

// The certificate of the answer that names the wanted issuer, else its
// first one that parses: a wrong certificate is then the verifier's to
// refuse, with its own error.
Result<verify::CertHandle> issuerIn(ByteView answer, ByteView wantedSubject) {
  auto ders = verify::certificatesFromCaIssuersAnswer(answer);
  if (!ders) return ders.error();
  std::optional<verify::CertHandle> first;
  for (const Bytes& der : ders.value()) {
    auto parsed = x509::parseCertificate(der);
    if (!parsed) continue;
    const bool wanted = equalBytes(parsed.value().rawSubject(), wantedSubject);
    verify::CertHandle handle = verify::makeCertHandle(std::move(parsed).value());
    if (wanted) return handle;
    if (!first) first = handle;
  }
  if (first) return *first;
  return Error("no certificate in the answer parses");
}

// Compares whole DER encodings, not names, so a different certificate with the same subject still
// counts as new.
bool alreadyHeld(const std::vector<verify::CertHandle>& fetched, const report::RunResult& run, ByteView der) {
  for (const verify::CertHandle& c : fetched)
    if (equalBytes(c->der(), der)) return true;
  for (const report::CertFacts& c : run.certificates)
    if (equalBytes(c.cert->der, der)) return true;
  return false;
}

std::string certificatesNamed(const std::vector<std::shared_ptr<const x509::Certificate>>& certs) {
  std::string out;
  for (const auto& c : certs) {
    if (!out.empty()) out += ", ";
    out += report::oneLineName(c->rawSubject()) + " (SHA-256 " +
           report::lowerHex(crypto::hash(crypto::Hash::SHA256, c->der)) + ")";
  }
  return out;
}

// Requires f.certificate to be a valid index, which fetchMissing checks when it picks the finding,
// and a non-empty retry.chain when verified is set. If the retry failed, the message grows but the
// fix stays as it was.
void amendFinding(report::Finding& f, const report::RunResult& run, const report::RetryFacts& retry) {
  const std::string fetchedText = retry.fetched.size() == 1 ? "the fetched certificate" : "the fetched certificates";
  if (!retry.verified) {
    f.message += " With " + fetchedText + " the chain still does not verify: " + retry.error.value_or("") + ".";
    return;
  }
  f.message += " With " + fetchedText + " the chain verifies to " +
               report::oneLineName(retry.chain.back().cert->rawSubject()) + ".";
  const std::string top = report::oneLineName(run.certificates[*f.certificate].cert->rawSubject());
  f.fix = "Send " + certificatesNamed(retry.fetched) + " after " + top + ", in this order.";
}

}  // namespace

void fetchMissing(report::RunResult& run, const report::TrustView& trust, const RetryWithFetched& retry,
                  int64_t timeoutSeconds, fetch::Library& library) {
  // Points into run.findings, so that vector must not change size until amendFinding has run. If
  // several findings match, the last one is used.
  report::Finding* incomplete = nullptr;
  for (report::Finding& f : run.findings)
    if (f.code == kIncompleteChain && f.certificate && *f.certificate < run.certificates.size()) incomplete = &f;
  if (incomplete == nullptr || !retry) return;
  const x509::Certificate* current = run.certificates[*incomplete->certificate].cert.get();
  std::optional<std::string> url = issuerUrl(*current);
  if (!url) return;

  fetch::Session session(timeoutSeconds, library);
  std::vector<verify::CertHandle> fetched;
  while (url && fetched.size() < kMaxFetchedCertificates) {
    fetch::FetchResult got = session.fetch(*url, fetch::Purpose::CaIssuers);
    // Recorded before the result is tested, so a failed fetch is reported too.
    run.fetches.push_back(factsOf(got.fact));
    if (!got.ok()) break;
    auto issuer = issuerIn(got.body, current->rawIssuer());
    if (!issuer) {
      // The download worked but gave no usable certificate; setting the error makes fetchLines
      // report it as a failed fetch.
      run.fetches.back().error = issuer.error().text;
      break;
    }
    // A URL that leads back to a certificate already held would go round.
    if (alreadyHeld(fetched, run, issuer.value()->der())) break;
    fetched.push_back(issuer.value());
    current = &fetched.back()->cert();
    if (report::selfIssued(*current) || trust.hasRootSubject(current->rawIssuer())) break;
    url = issuerUrl(*current);
  }
  // An early break does not discard what was gathered: if the second fetch fails, the retry still
  // runs with the first certificate.
  if (fetched.empty()) return;
  run.verification.withFetched = retry(fetched);
  amendFinding(*incomplete, run, *run.verification.withFetched);
}

std::string fetchLines(const std::vector<report::FetchFacts>& fetches) {
  std::string out;
  for (const report::FetchFacts& f : fetches) {
    // The URL comes from a certificate and may hold control characters, so it is escaped before it
    // is printed.
    const std::string url = escapeControls(f.url);
    if (f.error)
      out += "Could not fetch " + url + ": " + escapeControls(*f.error) + "\n";
    else
      out += "Fetched " + url + ": HTTP " + std::to_string(f.httpStatus.value_or(0)) + ", " + std::to_string(f.bytes) +
             " bytes\n";
  }
  return out;
}

}  // namespace chainpeek::cli
