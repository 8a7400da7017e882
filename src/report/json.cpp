/*
 * Writes run results, single certificates and version details as JSON text. Each public function
 * makes a Writer, walks its input once in document order and ends with finish, which takes the
 * text, escapes terminal controls and adds a newline. The helpers share the Writer by reference:
 * the caller writes a key, then the helper must write exactly one value, be it an object, an
 * array, a scalar or null. Missing facts mostly become null, so the keys of an object stay the
 * same from run to run.
 */
#include "report/json.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string_view>
#include <type_traits>

#include "base/text.h"
#include "crypto/hash.h"
#include "pem/pem.h"
#include "report/cert_text.h"
#include "report/report.h"
#include "report/self_issued.h"

namespace chainpeek::report {
namespace {

// The document is written as it is walked, so no tree of values is built
// and torn down again (that cost more than the rest of a run's output); the
// library encodes every string, which is where JSON's rules lie.
class Writer {
 public:
  // Returns the writer so that a value can be chained on or the call passed to a helper. The comma
  // flag is cleared because the value follows the colon directly; a key without a value would
  // leave broken JSON.
  Writer& key(std::string_view k) {  // our own names: plain ASCII
    separate();
    out_ += '"';
    out_ += k;
    out_ += "\":";
    needComma_ = false;
    return *this;
  }
  void string(std::string_view s) {
    separate();
    if (plain(s)) {
      out_ += '"';
      out_ += s;
      out_ += '"';
    } else {
      // Compact output that keeps non-ASCII characters as they are. The `replace` handler matters:
      // the library's default throws on invalid UTF-8, and certificate fields may hold any bytes.
      out_ += nlohmann::json(std::string(s)).dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
    }
    needComma_ = true;
  }
  void number(int64_t v) { raw(std::to_string(v)); }
  void boolean(bool v) { raw(v ? "true" : "false"); }
  void null() { raw("null"); }
  // Writes null when empty, text as a string and bool as true or false; other types must convert
  // to int64_t. Without the bool branch, true would come out as 1.
  template <class T>
  void optional(const std::optional<T>& v) {
    if (!v) return null();
    if constexpr (std::is_same_v<T, std::string>) {
      string(*v);
    } else if constexpr (std::is_same_v<T, bool>) {
      boolean(*v);
    } else {
      number(static_cast<int64_t>(*v));
    }
  }
  void strings(const std::vector<std::string>& list) {
    beginArray();
    for (const std::string& s : list) string(s);
    endArray();
  }
  void beginObject() { open('{'); }
  void endObject() { close('}'); }
  void beginArray() { open('['); }
  void endArray() { close(']'); }

  // Moves the buffer out, so this is the last call to make on a writer.
  std::string take() { return std::move(out_); }

 private:
  // Printable ASCII without a quote or a backslash is its own encoding.
  static bool plain(std::string_view s) {
    // Bytes from 0x80 up fail on either kind of platform: where char is signed they are negative
    // and below 0x20, where it is unsigned they exceed 0x7e.
    for (char c : s)
      if (c < 0x20 || c > 0x7e || c == '"' || c == '\\') return false;
    return true;
  }
  // Commas are written late, just before the next item, so there is no need to know in advance
  // whether another item follows.
  void separate() {
    if (needComma_) out_ += ',';
    needComma_ = false;
  }
  void raw(std::string_view text) {
    separate();
    out_ += text;
    needComma_ = true;
  }
  void open(char c) {
    separate();
    out_ += c;
    needComma_ = false;
  }
  // Does not call separate, which would put a comma before the bracket, as in "[1,]". The closed
  // container is itself a value, so the flag is set for a following sibling.
  void close(char c) {
    out_ += c;
    needComma_ = true;
  }

  std::string out_;
  // True when a complete value was written last, at whatever depth. For [1,2]: the bracket clears
  // it, 1 sets it, the comma is written before 2, and the closing bracket sets it again. One flag
  // is enough, with no stack, since opening and closing fix its value.
  bool needComma_ = false;
};

std::string hex(ByteView bytes) { return lowerHex(bytes); }

// RFC 3339 in UTC: "2030-01-15T08:30:00Z", with a fraction when there is one.
std::string rfc3339(const Timestamp& t) { return dateTimeText(t, 'T') + "Z"; }

// The names the report prints, so both renderings say the same.
void name(Writer& w, const x509::Name& n) {
  // Attributes held as lists are written as arrays, "[]" when empty; the serial number and common
  // name are single strings.
  w.beginObject();
  w.key("Country").strings(n.country);
  w.key("Organization").strings(n.organization);
  w.key("OrganizationalUnit").strings(n.organizationalUnit);
  w.key("Locality").strings(n.locality);
  w.key("Province").strings(n.province);
  w.key("StreetAddress").strings(n.streetAddress);
  w.key("PostalCode").strings(n.postalCode);
  w.key("SerialNumber").string(n.serialNumber);
  w.key("CommonName").string(n.commonName);
  w.endObject();
}

bool hasExtension(const x509::Certificate& cert, std::string_view oid) {
  return std::any_of(cert.extensions.begin(), cert.extensions.end(),
                     [&](const x509::Extension& e) { return e.oid == oid; });
}

void keyUsage(Writer& w, const x509::Certificate& cert) {
  // Null means that the extension is absent, while an empty array means that it is present with
  // none of the listed bits set.
  if (!hasExtension(cert, "2.5.29.15")) return w.null();
  // The position in the table is the bit number, counted from the least significant bit, so the
  // order must not change. A value of 0x21 has bits 0 and 5 set and gives digitalSignature and
  // keyCertSign.
  static constexpr const char* kNames[9] = {"digitalSignature", "contentCommitment", "keyEncipherment",
                                            "dataEncipherment", "keyAgreement",     "keyCertSign",
                                            "cRLSign",          "encipherOnly",     "decipherOnly"};
  w.beginArray();
  for (int bit = 0; bit < 9; ++bit)
    if (cert.keyUsage & (1u << bit)) w.string(kNames[bit]);
  w.endArray();
}

// Some purposes are written as a word and the others as their dotted OID, the form that unknown
// purposes also take in extendedKeyUsage. The empty string is reached only by a value outside the
// listed cases.
const char* ekuName(x509::ExtKeyUsage u) {
  using E = x509::ExtKeyUsage;
  switch (u) {
    case E::Any: return "any";
    case E::ServerAuth: return "serverAuth";
    case E::ClientAuth: return "clientAuth";
    case E::CodeSigning: return "codeSigning";
    case E::EmailProtection: return "emailProtection";
    case E::IPSECEndSystem: return "1.3.6.1.5.5.7.3.5";
    case E::IPSECTunnel: return "1.3.6.1.5.5.7.3.6";
    case E::IPSECUser: return "1.3.6.1.5.5.7.3.7";
    case E::TimeStamping: return "timeStamping";
    case E::OCSPSigning: return "OCSPSigning";
    case E::MicrosoftServerGatedCrypto: return "1.3.6.1.4.1.311.10.3.3";
    case E::NetscapeServerGatedCrypto: return "2.16.840.1.113730.4.1";
    case E::MicrosoftCommercialCodeSigning: return "1.3.6.1.4.1.311.2.1.22";
    case E::MicrosoftKernelCodeSigning: return "1.3.6.1.4.1.311.61.1.1";
  }
  return "";
}

void extendedKeyUsage(Writer& w, const x509::Certificate& cert) {
  // As with key usage, null means no extension. Recognised purposes come before unknown OIDs, so
  // the array need not follow the order in the certificate.
  if (!hasExtension(cert, "2.5.29.37")) return w.null();
  w.beginArray();
  for (x509::ExtKeyUsage u : cert.extKeyUsage) w.string(ekuName(u));
  for (const std::string& oid : cert.unknownExtKeyUsage) w.string(oid);
  w.endArray();
}

void hexOrNull(Writer& w, const Bytes& bytes) {
  if (bytes.empty()) return w.null();
  w.string(hex(bytes));
}

void certificate(Writer& w, const CertFacts& facts, size_t index) {
  const x509::Certificate& cert = *facts.cert;
  w.beginObject();
  w.key("index").number(static_cast<int64_t>(index));
  // The argument w.key(...) is evaluated before the helper's body runs, so the key is already in
  // the buffer when the helper opens its object. The calls below that pass a key to a helper rely
  // on the same order.
  name(w.key("subject"), cert.subject);
  name(w.key("issuer"), cert.issuer);
  w.key("serial").string(serialHex(cert.serialNumber));
  w.key("not_before").string(rfc3339(cert.notBefore));
  w.key("not_after").string(rfc3339(cert.notAfter));
  w.key("days_left").number(facts.daysLeft);
  w.key("signature_algorithm").string(x509::algorithmName(cert.signatureAlgorithm));
  w.key("public_key_algorithm").string(x509::algorithmName(cert.publicKeyAlgorithm));
  w.key("public_key_bits").number(publicKeyBits(cert));
  w.key("dns_names").strings(cert.dnsNames);
  w.key("ip_addresses").beginArray();
  for (const Bytes& ip : cert.ipAddresses) w.string(ipText(ip));
  w.endArray();
  w.key("email_addresses").strings(cert.emailAddresses);
  w.key("uris").strings(cert.uris);
  keyUsage(w.key("key_usage"), cert);
  extendedKeyUsage(w.key("extended_key_usage"), cert);
  // Without valid basic constraints the answer is null rather than false, which keeps "not stated"
  // apart from "stated not to be a CA".
  if (cert.basicConstraintsValid)
    w.key("is_ca").boolean(cert.isCA);
  else
    w.key("is_ca").null();
  // A negative length means that no limit is given and becomes null. Zero is a real limit and is
  // written as 0.
  if (cert.basicConstraintsValid && cert.maxPathLen >= 0)
    w.key("max_path_length").number(cert.maxPathLen);
  else
    w.key("max_path_length").null();
  w.key("self_signed").boolean(selfIssued(cert));
  w.key("sha256_fingerprint").string(fingerprint(cert));
  // Base64 rather than the hex of the fingerprint above, and taken over the public key info alone,
  // so a renewed certificate with the same key keeps this value.
  w.key("spki_sha256").string(pem::base64(crypto::hash(crypto::Hash::SHA256, cert.rawSubjectPublicKeyInfo())));
  hexOrNull(w.key("subject_key_id"), cert.subjectKeyId);
  hexOrNull(w.key("authority_key_id"), cert.authorityKeyId);
  w.key("ocsp_servers").strings(cert.ocspServers);
  w.key("issuing_certificate_urls").strings(cert.issuingCertificateUrls);
  w.key("crl_distribution_points").strings(cert.crlDistributionPoints);
  w.key("warnings").beginArray();
  if (std::string warning = caKeyUsageWarning(cert); !warning.empty()) w.string(warning);
  w.endArray();
  w.key("expiring").boolean(facts.expiring);
  // The PEM text contains line ends, so it takes the library path in string and comes out on one
  // line with "\n" escapes.
  w.key("pem").string(pem::encode("CERTIFICATE", cert.der));
  w.endObject();
}

void connection(Writer& w, const ConnectionFacts& c) {
  w.beginObject();
  w.key("remote_address").optional(c.remoteAddress);
  w.key("tls_version").optional(c.tlsVersion);
  w.key("cipher_suite").optional(c.cipherSuite);
  w.key("key_exchange_group").optional(c.keyExchangeGroup);
  w.key("client_certificate_requested").optional(c.clientCertificateRequested);
  w.key("handshake_completed").boolean(c.handshakeCompleted);
  w.key("error").optional(c.error);
  // The key is written ahead of the branch, so both arms must write exactly one value.
  w.key("starttls");
  if (c.starttls) {
    w.beginObject();
    w.key("accepted").boolean(c.starttls->accepted);
    w.key("reply").optional(c.starttls->reply);
    w.key("result_code").optional(c.starttls->resultCode);
    w.key("diagnostic_message").optional(c.starttls->diagnosticMessage);
    w.endObject();
  } else {
    w.null();
  }
  w.key("elapsed_ms").beginObject();
  w.key("connect").optional(c.connectMs);
  w.key("handshake").optional(c.handshakeMs);
  w.key("total").optional(c.totalMs);
  w.endObject();
  w.key("stage").optional(c.stage);
  w.key("bytes_received").number(c.bytesReceived);
  // The received bytes are treated as text: invalid UTF-8 is replaced on output, so this field
  // cannot be turned back into the exact bytes.
  w.key("first_bytes");
  if (c.firstBytes)
    w.string(asText(*c.firstBytes));
  else
    w.null();
  w.endObject();
}

void findings(Writer& w, const std::vector<Finding>& list) {
  w.beginArray();
  for (const Finding& f : list) {
    w.beginObject();
    w.key("code").string(f.code);
    w.key("severity").string(f.severity);
    w.key("certificate").optional(f.certificate);
    w.key("chain_link").optional(f.chainLink);
    w.key("message").string(f.message);
    w.key("fix").string(f.fix);
    w.endObject();
  }
  w.endArray();
}

// `index` is null for a link that carries none; the place in this array gives the chain position.
void chainLinks(Writer& w, const std::vector<ChainLink>& chain) {
  w.beginArray();
  for (const ChainLink& l : chain) {
    w.beginObject();
    w.key("index").optional(l.index);
    w.key("source").string(l.source);
    w.key("sha256_fingerprint").string(fingerprint(*l.cert));
    name(w.key("subject"), l.cert->subject);
    w.key("not_after").string(rfc3339(l.cert->notAfter));
    w.key("days_left").number(l.daysLeft);
    w.key("expiring").boolean(l.expiring);
    w.endObject();
  }
  w.endArray();
}

// The verification again with fetched intermediates, or null.
void withFetched(Writer& w, const std::optional<RetryFacts>& retry) {
  if (!retry) {
    w.null();
    return;
  }
  w.beginObject();
  w.key("verified").boolean(retry->verified);
  w.key("error").optional(retry->error);
  w.key("error_kind").optional(retry->errorKind);
  w.key("chain");
  // The chain is written only after success; on failure it is null, not an empty array.
  if (retry->verified) {
    chainLinks(w, retry->chain);
  } else {
    w.null();
  }
  w.endObject();
}

void fetches(Writer& w, const std::vector<FetchFacts>& list) {
  w.beginArray();
  for (const FetchFacts& f : list) {
    w.beginObject();
    w.key("url").string(f.url);
    w.key("purpose").string(f.purpose);
    w.key("http_status").optional(f.httpStatus);
    w.key("bytes").number(f.bytes);
    w.key("milliseconds").number(f.milliseconds);
    w.key("error").optional(f.error);
    w.endObject();
  }
  w.endArray();
}

void verification(Writer& w, const VerificationFacts& v) {
  w.beginObject();
  w.key("name_checked").optional(v.nameChecked);
  w.key("trust_source").string(v.bundle ? "bundle" : "system");
  w.key("bundle").optional(v.bundlePath);
  // Three states are possible: true, false and null when unset. The comparison below holds only
  // for true, so the other two both give a null chain.
  w.key("verified").optional(v.verified);
  w.key("error").optional(v.error);
  w.key("error_kind").optional(v.errorKind);
  w.key("chain");
  if (v.verified == true) {
    chainLinks(w, v.chain);
  } else {
    w.null();
  }
  w.key("anchor");
  if (v.anchor) {
    w.beginObject();
    name(w.key("subject"), v.anchor->cert->subject);
    w.key("sha256_fingerprint").string(fingerprint(*v.anchor->cert));
    w.key("not_after").string(rfc3339(v.anchor->cert->notAfter));
    w.key("days_left").number(v.anchor->daysLeft);
    w.key("expiring").boolean(v.anchor->expiring);
    w.endObject();
  } else {
    w.null();
  }
  w.key("hints");
  if (v.hints) {
    w.beginObject();
    // The common name, if there is one, comes first, followed by the DNS names in their stored
    // order.
    w.key("valid_names").beginArray();
    if (!v.hints->commonName.empty()) w.string(v.hints->commonName);
    for (const std::string& n : v.hints->dnsNames) w.string(n);
    w.endArray();
    name(w.key("issuer_needed"), v.hints->issuerNeeded);
    w.endObject();
  } else {
    w.null();
  }
  withFetched(w.key("with_fetched"), v.withFetched);
  w.endObject();
}

// The library escapes what JSON requires and replaces invalid UTF-8 with
// U+FFFD. It leaves DEL, the C1 controls and the layout controls as they
// are, and those can steer a terminal; in valid UTF-8 they can only stand
// inside strings, so they are swapped for their \u escapes here.
std::string escapeTerminalControls(std::string text) {
  const auto needsEscape = [](std::string_view s, size_t i, size_t& len, uint32_t& code) {
    len = decodeUtf8(s, i, code);
    // A byte that does not decode counts as one ordinary byte. The length must never stay 0, or
    // the loops below would not advance.
    if (len == 0) return len = 1, false;
    return isTerminalControl(code);
  };
  size_t i = 0, len = 0;
  uint32_t code = 0;
  while (i < text.size() && !needsEscape(text, i, len, code)) i += len;
  // Text with nothing to escape is returned here without building a second string. Otherwise the
  // part before the first control is copied whole and the scan goes on from there.
  if (i == text.size()) return text;
  std::string out = text.substr(0, i);
  while (i < text.size()) {
    if (needsEscape(text, i, len, code)) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(code));
      out += buf;
    } else {
      out.append(text, i, len);
    }
    // needsEscape has set `len` in either case, so the step covers the whole character.
    i += len;
  }
  return out;
}

std::string finish(Writer& w) {
  std::string out = escapeTerminalControls(w.take());
  // Added after the escaping, so the line end is not scanned with the rest.
  out.push_back('\n');
  return out;
}

}  // namespace

std::string renderJson(const RunResult& r) {
  Writer w;
  w.beginObject();
  w.key("chainpeek").beginObject();
  w.key("version").string(r.version);
  w.key("commit").string(r.commit);
  w.endObject();
  w.key("outcome").string(outcomeName(r.outcome));
  w.key("exit_status").number(r.exitStatus);
  w.key("error").optional(r.error);
  const TargetFacts& t = r.target;
  w.key("target").beginObject();
  w.key("host").optional(t.host);
  w.key("ip").optional(t.ip);
  // A file or a malformed target has no port or address to report, yet both keys stay in place as
  // null.
  if (t.file || t.malformed) {
    w.key("port").null();
    w.key("address").null();
  } else {
    w.key("port").number(t.port);
    w.key("address").string(t.address);
  }
  w.key("protocol").string(t.protocol);
  w.key("server_name").optional(t.serverName);
  w.key("file").optional(t.file);
  w.key("line").optional(t.line);
  w.endObject();
  // Only a file target gets a null connection; a malformed target still gets the object, filled
  // from whatever facts were recorded.
  if (t.file) {
    w.key("connection").null();
  } else {
    connection(w.key("connection"), r.connection);
  }
  w.key("certificates").beginArray();
  // The loop position becomes "index", the number that findings and chain links use to point back
  // at a certificate sent by the server.
  for (size_t i = 0; i < r.certificates.size(); ++i) certificate(w, r.certificates[i], i);
  w.endArray();
  verification(w.key("verification"), r.verification);
  w.key("bundle_messages").strings(r.bundleMessages);
  findings(w.key("findings"), r.findings);
  fetches(w.key("fetches"), r.fetches);
  w.endObject();
  return finish(w);
}

// Gives one certificate the same form as an entry of "certificates" in renderJson, as both use the
// same helper. The certificate is copied into a shared pointer for judgeCertificate, and the
// temporary facts live until the call ends.
std::string certificateJson(const x509::Certificate& cert, size_t index, const Timestamp& now, int64_t warnDays) {
  Writer w;
  certificate(w, judgeCertificate(std::make_shared<const x509::Certificate>(cert), now, warnDays), index);
  return finish(w);
}

// Uses the same "chainpeek" wrapper as the full document and adds "built", which renderJson does
// not write.
std::string versionJson(const std::string& version, const std::string& commit, const std::string& built) {
  Writer w;
  w.beginObject();
  w.key("chainpeek").beginObject();
  w.key("version").string(version);
  w.key("commit").string(commit);
  w.key("built").string(built);
  w.endObject();
  w.endObject();
  return finish(w);
}

}  // namespace chainpeek::report
