#include "verify/verify_dumper.h"

#include <memory>

#include "base/text.h"
#include "report/report.h"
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
  out.write("\t" + escapeControls(leaf.subject.commonName) + "\n");
  for (const std::string& name : leaf.dnsNames) out.write("\t" + escapeControls(name) + "\n");
  out.write("Also, you need to give me a certificate bundle file containing a root or intermediate cert with the subject:\n");
  report::subjectDumper("\t", certs.back()->cert().issuer, out);
}

class Dumper {
 public:
  Dumper(VerifyOptions opts, Output& out, Clock clock)
      : opts_(std::move(opts)), out_(out), clock_(std::move(clock)) {}

  Status operator()(const std::vector<Bytes>& rawCerts) {
    out_.write("I've connected, and the server gave me " + std::to_string(rawCerts.size()) +
               " certificates\n");
    auto parsed = parseCerts(rawCerts);
    if (!parsed) return parsed.error();
    const std::vector<CertHandle>& certs = parsed.value();
    // The TLS client never calls with an empty list; nothing to verify if so.
    if (certs.empty()) return Status::success();
    for (size_t i = 0; i < certs.size(); ++i) {
      out_.write("Cert " + std::to_string(i) + "\n");
      report::certDumper(certs[i]->cert(), out_, clock_);
    }
    for (size_t i = 1; i < certs.size(); ++i) opts_.intermediates->add(certs[i]);

    auto chains = verify(certs.front(), opts_);
    if (!chains) {
      printFailure(chains.error(), certs, out_);
      return Status::success();
    }
    out_.write("\nThis connection is verified! Congratulations!\n");
    out_.write("This is your trust anchor Root CA:\n");
    report::certDumper(chains.value().front().back()->cert(), out_, clock_);
    return Status::success();
  }

 private:
  VerifyOptions opts_;
  Output& out_;
  Clock clock_;
};

}  // namespace

DumperResult getVerifyDumper(const std::string& dnsname, BundleFile* rootReader, Output& out,
                             const Clock& clock) {
  VerifyOptions opts;
  opts.dnsName = dnsname;
  opts.intermediates = std::make_shared<CertPool>();
  if (rootReader != nullptr) {
    auto rootCerts = rootReader->readAll();
    if (!rootCerts) {
      out.write("I couldn't read that file: " + rootCerts.error().text + "\n");
      return {DumperOutcome::NoDumper, nullptr};
    }
    auto roots = std::make_shared<CertPool>();
    auto intermediates = std::make_shared<CertPool>();
    if (!appendCertsFromPEM(rootCerts.value(), *roots, *intermediates)) {
      out.write("Failed to append the certs :(\n");
      return {DumperOutcome::AppendFailed, nullptr};
    }
    opts.roots = std::move(roots);
    opts.intermediates = std::move(intermediates);
  }
  opts.currentTime = clock();
  // The dumper is shared so copies of the callback grow one pool.
  auto dumper = std::make_shared<Dumper>(std::move(opts), out, clock);
  return {DumperOutcome::Ready, [dumper](const std::vector<Bytes>& rawCerts) { return (*dumper)(rawCerts); }};
}

}  // namespace chainpeek::verify
