#include "report/json.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string_view>

#include "crypto/hash.h"
#include "pem/pem.h"
#include "report/report.h"

namespace chainpeek::report {
namespace {

// Key order as written, so the document reads in the order of the run.
using Json = nlohmann::ordered_json;

constexpr char kHexDigits[] = "0123456789abcdef";

std::string hex(ByteView bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    out.push_back(kHexDigits[b >> 4]);
    out.push_back(kHexDigits[b & 0xF]);
  }
  return out;
}

Json hexOrNull(const Bytes& bytes) { return bytes.empty() ? Json(nullptr) : Json(hex(bytes)); }

template <class T>
Json orNull(const std::optional<T>& v) {
  return v ? Json(*v) : Json(nullptr);
}

// Lower-case hex of the serial's magnitude, "-" first when negative.
std::string serialHex(const Bytes& twosComplement) {
  Bytes magnitude = twosComplement;
  const bool negative = !magnitude.empty() && (magnitude[0] & 0x80) != 0;
  if (negative) {
    for (auto& b : magnitude) b = static_cast<uint8_t>(~b);
    for (size_t i = magnitude.size(); i-- > 0;)
      if (++magnitude[i] != 0) break;
  }
  std::string digits = hex(magnitude);
  const size_t first = digits.find_first_not_of('0');
  digits = first == std::string::npos ? "0" : digits.substr(first);
  return negative ? "-" + digits : digits;
}

// RFC 3339 in UTC: "2030-01-15T08:30:00Z", with a fraction when there is one.
std::string rfc3339(const Timestamp& t) {
  const CivilTime c = toCivil(t);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04" PRId64 "-%02d-%02dT%02d:%02d:%02d", c.year, c.month, c.day, c.hour,
                c.minute, c.second);
  std::string s = buf;
  if (c.nanos != 0) {
    std::snprintf(buf, sizeof buf, ".%09d", static_cast<int>(c.nanos));
    std::string frac = buf;
    while (frac.back() == '0') frac.pop_back();
    s += frac;
  }
  return s + "Z";
}

// The names the report prints, so both renderings say the same.
Json name(const x509::Name& n) {
  return Json{{"Country", n.country},
              {"Organization", n.organization},
              {"OrganizationalUnit", n.organizationalUnit},
              {"Locality", n.locality},
              {"Province", n.province},
              {"StreetAddress", n.streetAddress},
              {"PostalCode", n.postalCode},
              {"SerialNumber", n.serialNumber},
              {"CommonName", n.commonName}};
}

std::string ipText(const Bytes& ip) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (ip.size() == 4 && ::inet_ntop(AF_INET, ip.data(), buf, sizeof buf)) return buf;
  if (ip.size() == 16 && ::inet_ntop(AF_INET6, ip.data(), buf, sizeof buf)) return buf;
  return hex(ip);  // the parser keeps only 4 or 16 bytes; never reached
}

bool hasExtension(const x509::Certificate& cert, std::string_view oid) {
  return std::any_of(cert.extensions.begin(), cert.extensions.end(),
                     [&](const x509::Extension& e) { return e.oid == oid; });
}

Json keyUsage(const x509::Certificate& cert) {
  if (!hasExtension(cert, "2.5.29.15")) return nullptr;
  static constexpr const char* kNames[9] = {"digitalSignature", "contentCommitment", "keyEncipherment",
                                            "dataEncipherment", "keyAgreement",     "keyCertSign",
                                            "cRLSign",          "encipherOnly",     "decipherOnly"};
  Json out = Json::array();
  for (int bit = 0; bit < 9; ++bit)
    if (cert.keyUsage & (1u << bit)) out.push_back(kNames[bit]);
  return out;
}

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

Json extendedKeyUsage(const x509::Certificate& cert) {
  if (!hasExtension(cert, "2.5.29.37")) return nullptr;
  Json out = Json::array();
  for (x509::ExtKeyUsage u : cert.extKeyUsage) out.push_back(ekuName(u));
  for (const std::string& oid : cert.unknownExtKeyUsage) out.push_back(oid);
  return out;
}

// By names and key identifiers only: checking the signature would add a
// check per certificate the server sent.
bool selfSigned(const x509::Certificate& cert) {
  if (!std::ranges::equal(cert.rawIssuer(), cert.rawSubject())) return false;
  if (!cert.authorityKeyId.empty() && !cert.subjectKeyId.empty()) return cert.authorityKeyId == cert.subjectKeyId;
  return true;
}

std::string fingerprint(const x509::Certificate& cert) { return hex(crypto::hash(crypto::Hash::SHA256, cert.der)); }

Json certificate(const CertFacts& facts, size_t index) {
  const x509::Certificate& cert = *facts.cert;
  Json warnings = Json::array();
  if (std::string w = caKeyUsageWarning(cert); !w.empty()) warnings.push_back(w);
  return Json{
      {"index", index},
      {"subject", name(cert.subject)},
      {"issuer", name(cert.issuer)},
      {"serial", serialHex(cert.serialNumber)},
      {"not_before", rfc3339(cert.notBefore)},
      {"not_after", rfc3339(cert.notAfter)},
      {"days_left", facts.daysLeft},
      {"signature_algorithm", x509::algorithmName(cert.signatureAlgorithm)},
      {"public_key_algorithm", x509::algorithmName(cert.publicKeyAlgorithm)},
      {"public_key_bits", publicKeyBits(cert)},
      {"dns_names", cert.dnsNames},
      {"ip_addresses", [&] {
         Json ips = Json::array();
         for (const Bytes& ip : cert.ipAddresses) ips.push_back(ipText(ip));
         return ips;
       }()},
      {"email_addresses", cert.emailAddresses},
      {"uris", cert.uris},
      {"key_usage", keyUsage(cert)},
      {"extended_key_usage", extendedKeyUsage(cert)},
      {"is_ca", cert.basicConstraintsValid ? Json(cert.isCA) : Json(nullptr)},
      {"max_path_length",
       cert.basicConstraintsValid && cert.maxPathLen >= 0 ? Json(cert.maxPathLen) : Json(nullptr)},
      {"self_signed", selfSigned(cert)},
      {"sha256_fingerprint", fingerprint(cert)},
      {"spki_sha256", pem::base64(crypto::hash(crypto::Hash::SHA256, cert.rawSubjectPublicKeyInfo()))},
      {"subject_key_id", hexOrNull(cert.subjectKeyId)},
      {"authority_key_id", hexOrNull(cert.authorityKeyId)},
      {"ocsp_servers", cert.ocspServers},
      {"issuing_certificate_urls", cert.issuingCertificateUrls},
      {"crl_distribution_points", cert.crlDistributionPoints},
      {"warnings", std::move(warnings)},
      {"expiring", facts.expiring},
      {"pem", pem::encode("CERTIFICATE", cert.der)},
  };
}

Json connection(const ConnectionFacts& c) {
  Json starttls = nullptr;
  if (c.starttls)
    starttls = Json{{"accepted", c.starttls->accepted},
                    {"reply", orNull(c.starttls->reply)},
                    {"result_code", orNull(c.starttls->resultCode)},
                    {"diagnostic_message", orNull(c.starttls->diagnosticMessage)}};
  return Json{{"remote_address", orNull(c.remoteAddress)},
              {"tls_version", orNull(c.tlsVersion)},
              {"cipher_suite", orNull(c.cipherSuite)},
              {"key_exchange_group", orNull(c.keyExchangeGroup)},
              {"client_certificate_requested", orNull(c.clientCertificateRequested)},
              {"handshake_completed", c.handshakeCompleted},
              {"error", orNull(c.error)},
              {"starttls", std::move(starttls)},
              {"elapsed_ms",
               {{"connect", orNull(c.connectMs)}, {"handshake", orNull(c.handshakeMs)}, {"total", orNull(c.totalMs)}}}};
}

Json verification(const VerificationFacts& v) {
  Json chain = nullptr;
  if (v.verified == true) {
    chain = Json::array();
    for (const ChainLink& l : v.chain)
      chain.push_back(Json{{"index", orNull(l.index)},
                           {"source", l.source},
                           {"sha256_fingerprint", fingerprint(*l.cert)},
                           {"subject", name(l.cert->subject)}});
  }
  Json anchor = nullptr;
  if (v.anchor)
    anchor = Json{{"subject", name(v.anchor->cert->subject)},
                  {"sha256_fingerprint", fingerprint(*v.anchor->cert)},
                  {"not_after", rfc3339(v.anchor->cert->notAfter)},
                  {"days_left", v.anchor->daysLeft},
                  {"expiring", v.anchor->expiring}};
  Json hints = nullptr;
  if (v.hints) {
    Json names = Json::array();
    if (!v.hints->commonName.empty()) names.push_back(v.hints->commonName);
    for (const std::string& n : v.hints->dnsNames) names.push_back(n);
    hints = Json{{"valid_names", std::move(names)}, {"issuer_needed", name(v.hints->issuerNeeded)}};
  }
  return Json{{"name_checked", orNull(v.nameChecked)},
              {"trust_source", v.bundle ? "bundle" : "system"},
              {"bundle", orNull(v.bundlePath)},
              {"verified", orNull(v.verified)},
              {"error", orNull(v.error)},
              {"error_kind", orNull(v.errorKind)},
              {"chain", std::move(chain)},
              {"anchor", std::move(anchor)},
              {"hints", std::move(hints)}};
}

// The encoder escapes what JSON requires and replaces invalid UTF-8 with
// U+FFFD. It leaves DEL, the C1 controls and the bidirectional controls as
// they are, and those can steer a terminal; in valid UTF-8 they can only
// stand inside strings, so they are swapped for their \u escapes here.
std::string escapeTerminalControls(std::string text) {
  const auto needsEscape = [](std::string_view s, size_t i, size_t& len, unsigned& code) {
    const auto b = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
    if (b(i) == 0x7F) return len = 1, code = 0x7F, true;
    if (b(i) == 0xC2 && i + 1 < s.size() && b(i + 1) >= 0x80 && b(i + 1) <= 0x9F)
      return len = 2, code = b(i + 1), true;
    if (b(i) == 0xE2 && i + 2 < s.size()) {
      code = 0x2000u | ((b(i + 1) & 0x3Fu) << 6) | (b(i + 2) & 0x3Fu);
      len = 3;
      return (code >= 0x202A && code <= 0x202E) || (code >= 0x2066 && code <= 0x2069);
    }
    return false;
  };
  size_t i = 0, len = 0;
  unsigned code = 0;
  while (i < text.size() && !needsEscape(text, i, len, code)) ++i;
  if (i == text.size()) return text;
  std::string out = text.substr(0, i);
  while (i < text.size()) {
    if (needsEscape(text, i, len, code)) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", code);
      out += buf;
      i += len;
    } else {
      out.push_back(text[i++]);
    }
  }
  return out;
}

std::string dump(const Json& j) {
  return escapeTerminalControls(j.dump(2, ' ', false, nlohmann::detail::error_handler_t::replace)) + "\n";
}

}  // namespace

std::string renderJson(const RunResult& r) {
  Json certs = Json::array();
  for (size_t i = 0; i < r.certificates.size(); ++i) certs.push_back(certificate(r.certificates[i], i));
  const TargetFacts& t = r.target;
  Json doc{
      {"chainpeek", {{"version", r.version}, {"commit", r.commit}}},
      {"outcome", outcomeName(r.outcome)},
      {"exit_status", r.exitStatus},
      {"error", orNull(r.error)},
      {"target",
       {{"host", orNull(t.host)},
        {"ip", orNull(t.ip)},
        {"port", t.port},
        {"address", t.address},
        {"protocol", t.protocol},
        {"server_name", orNull(t.serverName)}}},
      {"connection", connection(r.connection)},
      {"certificates", std::move(certs)},
      {"verification", verification(r.verification)},
      {"bundle_messages", r.bundleMessages},
  };
  return dump(doc);
}

std::string certificateJson(const x509::Certificate& cert, size_t index, const Timestamp& now, int64_t warnDays) {
  auto shared = std::make_shared<const x509::Certificate>(cert);
  return dump(certificate(judgeCertificate(std::move(shared), now, warnDays), index));
}

}  // namespace chainpeek::report
