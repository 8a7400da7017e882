#include "verify/verify_dumper.h"

#include <memory>

#include "base/text.h"
#include "report/report.h"
#include "verify/chain_links.h"
#include "verify/error_kind.h"
#include "verify/errors.h"
#include "verify/system_roots.h"
#include "verify/trust_view.h"
#include "verify/verifier.h"

namespace chainpeek::verify {
namespace {

// Every certificate or none: the first one that does not parse ends it.
Result<std::vector<CertHandle>> parseCerts(const std::vector<Bytes>& rawCerts) {
  std::vector<CertHandle> certs;
  certs.reserve(rawCerts.size());
  for (const Bytes& raw : rawCerts) {
    auto parsed = x509::parseCertificate(raw);
    if (!parsed) return Error::wrap("tls: failed to parse certificate from server", parsed.error());
    certs.push_back(makeCertHandle(std::move(parsed).value()));
  }
  return certs;
}

// The verdict message, rendered from the facts the verification left.
void writeVerdict(const report::RunResult& r, Output& out, const Clock& clock) {
  const report::VerificationFacts& v = r.verification;
  if (v.verified != true) {
    std::string text = "I couldn't verify this connection.\n";
    text += "I got the error: '" + v.error.value_or("") + "'\n";
    text += "\n\nTo validate this connection, you must connect to a hostname that matches one of:\n";
    out.write(text);
    const report::Hints& hints = *v.hints;
    // Appended, not `"\t" + text`, which g++ 12 falsely flags (-Wrestrict).
    auto writeName = [&out](std::string_view name) {
      std::string line = "\t";
      line += escapeControls(name);
      line += '\n';
      out.write(line);
    };
    writeName(hints.commonName);
    for (const std::string& name : hints.dnsNames) writeName(name);
    out.write("Also, you need to give me a certificate bundle file containing a root or intermediate cert with the subject:\n");
    report::subjectDumper("\t", hints.issuerNeeded, out);
  } else {
    out.write("\nThis connection is verified! Congratulations!\n");
    out.write("This is your trust anchor Root CA:\n");
    report::certDumper(*v.anchor->cert, out, clock);
  }
  // Part of the same message, so the warnings stay even when the handshake
  // fails afterwards.
  out.write(report::expiryWarnings(r));
}

// Sorting a bundle costs a signature check per certificate. A bundle of up
// to this many certificates is only parsed before the connection (so one
// without a usable certificate still ends the run there) and sorted while
// the server computes its answer; a larger one is sorted at once, so that
// its cost never counts against the connection's time limit.
constexpr size_t kSortedWhileWaitingMax = 16;

// A bundle read for a run: its pools, and the certificates not yet sorted
// into them.
struct Bundle {
  std::shared_ptr<CertPool> roots = std::make_shared<CertPool>();
  std::shared_ptr<CertPool> intermediates = std::make_shared<CertPool>();
  std::vector<CertHandle> unsorted;
  bool usable = false;  // at least one certificate parsed
};

Bundle readBundle(ByteView pemCerts) {
  Bundle b;
  while (b.unsorted.size() <= kSortedWhileWaitingMax) {
    auto der = nextCertificateBlock(pemCerts);
    if (!der) break;
    auto parsed = x509::parseCertificate(*der);
    if (parsed) b.unsorted.push_back(makeCertHandle(std::move(parsed).value()));
  }
  b.usable = !b.unsorted.empty();
  if (b.unsorted.size() > kSortedWhileWaitingMax) {
    for (CertHandle& cert : b.unsorted) sortBundleCertificate(std::move(cert), *b.roots, *b.intermediates);
    b.unsorted.clear();
    appendCertsFromPEM(pemCerts, *b.roots, *b.intermediates);
  }
  return b;
}

class Dumper {
 public:
  Dumper(VerifyOptions opts, Output& out, Clock clock, Bundle bundle, Reporting reporting)
      : opts_(std::move(opts)),
        out_(out),
        clock_(std::move(clock)),
        bundle_(std::move(bundle)),
        text_(reporting.text && !reporting.compactView),
        compactView_(std::move(reporting.compactView)),
        chainFile_(reporting.chainFile),
        warnDays_(reporting.warnDays),
        facts_(reporting.result != nullptr ? reporting.result : &ownFacts_) {
    facts_->verificationTime = opts_.currentTime;
    facts_->warnDays = warnDays_;
  }

  // Whatever the verification needs before the certificates arrive: the
  // bundle sorted, or the system store loaded. It prints nothing, and a
  // store that fails to load is reported by the verification.
  void prepare() {
    if (prepared_) return;
    prepared_ = true;
    if (opts_.roots) {
      for (CertHandle& cert : bundle_.unsorted)
        sortBundleCertificate(std::move(cert), *bundle_.roots, *bundle_.intermediates);
      bundle_.unsorted.clear();
    } else {
      (void)(opts_.systemRoots ? opts_.systemRoots() : systemRoots());
    }
  }

  // The report goes out in two messages, the certificates before the
  // verification and the verdict after it: a few writes rather than one per
  // line, and what was printed is already out if verifying takes long.
  Status operator()(const std::vector<Bytes>& rawCerts) {
    prepare();
    report::RunResult& r = *facts_;
    r.certificatesReached = true;
    StringOutput report;
    if (text_)
      report.write((chainFile_ ? "I've read the chain file, and it holds " : "I've connected, and the server gave me ") +
                   std::to_string(rawCerts.size()) + " certificates\n");
    auto parsed = parseCerts(rawCerts);
    if (!parsed) {
      if (text_) out_.write(report.text());
      return parsed.error();
    }
    const std::vector<CertHandle>& certs = parsed.value();
    r.certificates.clear();
    for (size_t i = 0; i < certs.size(); ++i) {
      if (text_) {
        report.write("Cert " + std::to_string(i) + "\n");
        report::certDumper(certs[i]->cert(), report, clock_);
      }
      r.certificates.push_back(report::judgeCertificate(certOf(certs[i]), opts_.currentTime, warnDays_));
    }
    if (text_) out_.write(report.text());
    // The TLS client never calls with an empty list; nothing to verify if so.
    if (certs.empty()) return Status::success();
    // A copy of a bundle certificate stays the bundle's, as if the server's
    // had been added to the bundle's pool.
    for (size_t i = 1; i < certs.size(); ++i) {
      if (!opts_.sharedIntermediates || !opts_.sharedIntermediates->containsDer(certs[i]->der()))
        opts_.intermediates->add(certs[i]);
    }

    sent_ = certs;
    auto chains = verify(certs.front(), opts_);
    record(chains, certs);
    if (text_) {
      StringOutput verdict;
      writeVerdict(r, verdict, clock_);
      out_.write(verdict.text());
    }
    if (compactView_) out_.write(compactView_(r));
    return Status::success();
  }

 report::RetryFacts retry(const std::vector<CertHandle>& fetched) const {
    return verifyWithFetched(opts_, sent_, fetched, warnDays_);
  }

 private:
  void record(const Result<std::vector<Chain>>& chains, const std::vector<CertHandle>& certs) {
    report::VerificationFacts& v = facts_->verification;
    if (!opts_.dnsName.empty()) v.nameChecked = opts_.dnsName;
    v.verified = chains.ok();
    if (!chains) {
      v.error = chains.error().text;
      v.errorKind = errorKind(chains.error());
      const x509::Certificate& leaf = certs.front()->cert();
      v.hints = report::Hints{leaf.subject.commonName, leaf.dnsNames, certs.back()->cert().issuer};
      return;
    }
    // Where each link came from: the server's own objects are the ones it
    // sent; anything else came from the one root source of the run (a
    // bundle also supplies intermediates).
    v.chain = chainLinksOf(chains.value().front(), {certs, {}, opts_.roots ? "bundle" : "system"}, opts_.currentTime,
                           warnDays_);
    v.anchor = report::judgeCertificate(v.chain.back().cert, opts_.currentTime, warnDays_);
  }

  VerifyOptions opts_;
  std::vector<CertHandle> sent_;  // parsed, once the server's certificates came
  Output& out_;
  Clock clock_;
  Bundle bundle_;
  bool prepared_ = false;
  bool text_;  // the full report
  std::function<std::string(const report::RunResult&)> compactView_;
  bool chainFile_;
  int64_t warnDays_;
  report::RunResult ownFacts_;
  report::RunResult* facts_;
};

DumperResult makeDumper(VerifyOptions opts, Output& out, const Clock& clock, Bundle bundle, Reporting reporting) {
  auto trust = trustViewOf(opts);
  // The dumper is shared so copies of the callback grow one pool.
  auto dumper = std::make_shared<Dumper>(std::move(opts), out, clock, std::move(bundle), reporting);
  return {DumperOutcome::Ready, [dumper](const std::vector<Bytes>& rawCerts) { return (*dumper)(rawCerts); },
          [dumper] { dumper->prepare(); }, std::move(trust),
          [dumper](const std::vector<CertHandle>& fetched) { return dumper->retry(fetched); }};
}

void recordBundle(const Reporting& reporting, const std::string& path) {
  if (reporting.result == nullptr) return;
  reporting.result->verification.bundle = true;
  reporting.result->verification.bundlePath = path;
}

}  // namespace

DumperResult getVerifyDumper(const std::string& dnsname, BundleFile* rootReader, Output& out,
                             const Clock& clock, Reporting reporting) {
  // The loader's sentences go to the report as they are said, and stay in
  // the facts; either one makes the outcome an error.
  const auto say = [&](const std::string& sentence) {
    if (reporting.text) out.write(sentence + "\n");
    if (reporting.result != nullptr) {
      reporting.result->bundleMessages.push_back(sentence);
      reporting.result->error = sentence;
    }
  };
  if (rootReader != nullptr) recordBundle(reporting, rootReader->path());
  VerifyOptions opts;
  opts.dnsName = dnsname;
  opts.intermediates = std::make_shared<CertPool>();
  Bundle bundle;
  if (rootReader != nullptr) {
    auto rootCerts = rootReader->readAll();
    if (!rootCerts) {
      say(unreadableBundleSentence(rootCerts.error()));
      return {DumperOutcome::NoDumper, nullptr, nullptr, nullptr, nullptr};
    }
    bundle = readBundle(rootCerts.value());
    if (!bundle.usable) {
      say(kNoUsableCertificateSentence);
      return {DumperOutcome::AppendFailed, nullptr, nullptr, nullptr, nullptr};
    }
    opts.roots = bundle.roots;
    opts.sharedIntermediates = bundle.intermediates;
  }
  opts.currentTime = clock();
  return makeDumper(std::move(opts), out, clock, std::move(bundle), reporting);
}

DumperResult getVerifyDumper(const std::string& dnsname, const TrustSource& trust, Output& out,
                             const Clock& clock, Reporting reporting) {
  if (trust.bundlePath()) recordBundle(reporting, *trust.bundlePath());
  VerifyOptions opts;
  opts.dnsName = dnsname;
  opts.roots = trust.roots();
  opts.sharedIntermediates = trust.intermediates();
  opts.systemRoots = trust.systemRootsLoader();
  opts.currentTime = clock();
  return makeDumper(std::move(opts), out, clock, Bundle{}, reporting);
}

}  // namespace chainpeek::verify
