#include "verify/verify_dumper.h"

#include <memory>

#include "base/text.h"
#include "report/report.h"
#include "verify/system_roots.h"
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

void printFailure(const Error& error, const std::vector<CertHandle>& certs, Output& out) {
  const x509::Certificate& leaf = certs.front()->cert();
  std::string text = "I couldn't verify this connection.\n";
  text += "I got the error: '" + error.text + "'\n";
  text += "\n\nTo validate this connection, you must connect to a hostname that matches one of:\n";
  out.write(text);
  // Appended, not `"\t" + text`, which g++ 12 falsely flags (-Wrestrict).
  auto writeName = [&out](std::string_view name) {
    std::string line = "\t";
    line += escapeControls(name);
    line += '\n';
    out.write(line);
  };
  writeName(leaf.subject.commonName);
  for (const std::string& name : leaf.dnsNames) writeName(name);
  out.write("Also, you need to give me a certificate bundle file containing a root or intermediate cert with the subject:\n");
  report::subjectDumper("\t", certs.back()->cert().issuer, out);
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
  Dumper(VerifyOptions opts, Output& out, Clock clock, Bundle bundle = {})
      : opts_(std::move(opts)), out_(out), clock_(std::move(clock)), bundle_(std::move(bundle)) {}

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
    StringOutput report;
    report.write("I've connected, and the server gave me " + std::to_string(rawCerts.size()) +
                 " certificates\n");
    auto parsed = parseCerts(rawCerts);
    if (!parsed) {
      out_.write(report.text());
      return parsed.error();
    }
    const std::vector<CertHandle>& certs = parsed.value();
    for (size_t i = 0; i < certs.size(); ++i) {
      report.write("Cert " + std::to_string(i) + "\n");
      report::certDumper(certs[i]->cert(), report, clock_);
    }
    out_.write(report.text());
    // The TLS client never calls with an empty list; nothing to verify if so.
    if (certs.empty()) return Status::success();
    for (size_t i = 1; i < certs.size(); ++i) opts_.intermediates->add(certs[i]);

    StringOutput verdict;
    auto chains = verify(certs.front(), opts_);
    if (!chains) {
      printFailure(chains.error(), certs, verdict);
    } else {
      verdict.write("\nThis connection is verified! Congratulations!\n");
      verdict.write("This is your trust anchor Root CA:\n");
      report::certDumper(chains.value().front().back()->cert(), verdict, clock_);
    }
    out_.write(verdict.text());
    return Status::success();
  }

 private:
  VerifyOptions opts_;
  Output& out_;
  Clock clock_;
  Bundle bundle_;
  bool prepared_ = false;
};

}  // namespace

DumperResult getVerifyDumper(const std::string& dnsname, BundleFile* rootReader, Output& out,
                             const Clock& clock) {
  VerifyOptions opts;
  opts.dnsName = dnsname;
  opts.intermediates = std::make_shared<CertPool>();
  Bundle bundle;
  if (rootReader != nullptr) {
    auto rootCerts = rootReader->readAll();
    if (!rootCerts) {
      out.write("I couldn't read that file: " + rootCerts.error().text + "\n");
      return {DumperOutcome::NoDumper, nullptr, nullptr};
    }
    bundle = readBundle(rootCerts.value());
    if (!bundle.usable) {
      out.write("Failed to append the certs :(\n");
      return {DumperOutcome::AppendFailed, nullptr, nullptr};
    }
    opts.roots = bundle.roots;
    opts.intermediates = bundle.intermediates;
  }
  opts.currentTime = clock();
  // The dumper is shared so copies of the callback grow one pool.
  auto dumper = std::make_shared<Dumper>(std::move(opts), out, clock, std::move(bundle));
  return {DumperOutcome::Ready, [dumper](const std::vector<Bytes>& rawCerts) { return (*dumper)(rawCerts); },
          [dumper] { dumper->prepare(); }};
}

}  // namespace chainpeek::verify
