/*
 * Formats a run as compact text for a terminal, from facts that are already worked out in
 * RunResult. The two public functions at the end build one string each and pass it by reference to
 * the append helpers, so the order of calls is the order of lines on screen. Facts that are
 * missing are mostly left out rather than shown as blanks. Colour is a plain flag handed down by
 * the caller; nothing here looks at the output device.
 */
#include "report/brief.h"

#include <string_view>

#include "base/text.h"
#include "report/cert_text.h"
#include "report/one_line_name.h"
#include "report/report.h"

namespace chainpeek::report {
namespace {

constexpr std::string_view kArrow = " \u2192 ";
constexpr std::string_view kDot = " \u00b7 ";

// ANSI colours, written only when the caller says a terminal reads them.
constexpr std::string_view kRed = "\x1b[31m", kYellow = "\x1b[33m", kCyan = "\x1b[36m", kGreen = "\x1b[32m",
                           kReset = "\x1b[0m";

// The reset follows the text at once, so the colour cannot run into what is appended next. With
// `on` false the text comes back unchanged.
std::string painted(std::string_view text, std::string_view colour, bool on) {
  std::string out;
  if (on) out += colour;
  out += text;
  if (on) out += kReset;
  return out;
}

// Any other word, "info" included, falls through to cyan.
std::string_view severityColour(std::string_view severity) {
  if (severity == "error") return kRed;
  if (severity == "warning") return kYellow;
  return kCyan;
}

// "(12 days left)", "(expired 3 days ago)" or "(not valid for another 2 days)".
std::string validityState(const CertFacts& facts, const Timestamp& now) {
  const x509::Certificate& cert = *facts.cert;
  // This test must come first: a certificate that is not valid yet can have days left too, and
  // would otherwise read as "(90 days left)".
  if (now < cert.notBefore)
    return "(not valid for another " + std::to_string(-floorDays(now, cert.notBefore)) + " days)";
  // Zero is not yet expired here: 0 gives "(0 days left)" and -3 gives "(expired 3 days ago)".
  if (facts.daysLeft < 0) return "(expired " + std::to_string(-facts.daysLeft) + " days ago)";
  return "(" + std::to_string(facts.daysLeft) + " days left)";
}

// `index` is printed in square brackets, and sourceOf prints the same form, so a reader can match
// a chain link to its certificate.
void appendCertificate(std::string& out, const CertFacts& facts, size_t index, const Timestamp& now) {
  const x509::Certificate& cert = *facts.cert;
  out += "[" + std::to_string(index) + "] " + oneLineName(cert.rawSubject()) + "\n";
  if (std::string issuer = oneLineName(cert.rawIssuer()); !issuer.empty()) out += "    issuer " + issuer + "\n";
  out += "    valid " + formatTime(cert.notBefore) + std::string(kArrow) + formatTime(cert.notAfter) + " " +
         validityState(facts, now) + "\n";
  out += "    key " + x509::algorithmName(cert.publicKeyAlgorithm);
  // A size of 0 stands for no number to show, so the algorithm name then appears alone.
  if (const int bits = publicKeyBits(cert); bits != 0) out += " " + std::to_string(bits);
  out += "; sig " + x509::algorithmName(cert.signatureAlgorithm) + "; serial " + serialHex(cert.serialNumber) + "\n";
  // DNS names and then IP addresses share one comma-separated list; with neither, the last line
  // holds only the fingerprint.
  std::string names;
  const auto addName = [&names](const std::string& name) {
    if (!names.empty()) names += ", ";
    names += escapeControls(name);
  };
  for (const std::string& dns : cert.dnsNames) addName(dns);
  for (const Bytes& ip : cert.ipAddresses) addName(ipText(ip));
  out += "    ";
  if (!names.empty()) out += "names " + names + "; ";
  out += "sha256 " + fingerprint(cert) + "\n";
}

std::string sourceOf(const ChainLink& link) {
  // Tests whether an index is present, not its value, so the first certificate gives "[0] server".
  if (link.index) return "[" + std::to_string(*link.index) + "] server";
  return link.source;
}

void appendChain(std::string& out, const VerificationFacts& v) {
  // `verified` is optional: both unset and false differ from true and end here.
  if (v.verified != true || v.chain.empty()) {
    out += "chain: not verified\n";
    return;
  }
  out += "chain: ";
  // The first pass gives the path on one line, such as "[0] server → [1] server (anchor)"; the
  // suffix lands on the last link because it follows the loop. The second pass numbers links by
  // chain position, which can differ from the index in brackets.
  for (size_t i = 0; i < v.chain.size(); ++i) {
    if (i > 0) out += kArrow;
    out += sourceOf(v.chain[i]);
  }
  out += " (anchor)\n";
  for (size_t i = 0; i < v.chain.size(); ++i)
    out += "  " + std::to_string(i) + " " + v.chain[i].source + " " + oneLineName(v.chain[i].cert->rawSubject()) + "\n";
}

// An unset `verified` counts as not verified, and a missing error leaves the text after the colon
// empty.
void appendVerdict(std::string& out, const VerificationFacts& v, bool colour) {
  if (v.verified == true) {
    out += painted("verified", kGreen, colour);
    out += v.nameChecked ? " for " + escapeControls(*v.nameChecked) : std::string(" (no name checked)");
  } else {
    out += painted("NOT verified", kRed, colour);
    out += ": " + escapeControls(v.error.value_or(""));
  }
  out += "\n";
}

// What the group is called: none is negotiated by the RSA key exchange.
std::string groupOf(const ConnectionFacts& c) {
  // The suite is checked before the recorded group and wins over it. "TLS_ECDHE_RSA_WITH_..." does
  // not match, since the prefix must stand at the start.
  if (c.cipherSuite && c.cipherSuite->starts_with("TLS_RSA_WITH_")) return "RSA key exchange";
  return c.keyExchangeGroup.value_or("");
}

std::string connectionLine(const RunResult& r) {
  // A file target has no connection to describe, so its path is the whole line.
  if (r.target.file) return "file " + escapeControls(*r.target.file) + "\n";
  const ConnectionFacts& c = r.connection;
  std::string line = escapeControls(c.remoteAddress.value_or(r.target.address));
  line += std::string(kDot) + "SNI " + (r.target.serverName ? escapeControls(*r.target.serverName) : "none");
  // Skips empty text together with its separator, so an unknown version or suite leaves no stray
  // dot.
  const auto fact = [&line](const std::string& text) {
    if (!text.empty()) line += std::string(kDot) + text;
  };
  fact(c.tlsVersion.value_or(""));
  fact(c.cipherSuite.value_or(""));
  fact(groupOf(c));
  if (r.target.protocol != "direct") fact("STARTTLS " + r.target.protocol);
  return line + "\n";
}

}  // namespace

std::string briefCertificates(const RunResult& r, bool colour) {
  if (r.certificates.empty()) return "";
  std::string out;
  for (size_t i = 0; i < r.certificates.size(); ++i) appendCertificate(out, r.certificates[i], i, r.verificationTime);
  appendChain(out, r.verification);
  appendVerdict(out, r.verification, colour);
  return out;
}

// `requests` is inserted as given, so it must bring its own line ends.
std::string briefClosing(const RunResult& r, bool colour, std::string_view requests) {
  std::string out = connectionLine(r);
  out += requests;
  if (r.findings.empty()) out += "no findings\n";
  for (const Finding& f : r.findings) {
    out += painted(f.severity, severityColour(f.severity), colour);
    out += ": " + escapeControls(f.message) + "\n    fix: " + escapeControls(f.fix) + "\n";
  }
  return out;
}

}  // namespace chainpeek::report
