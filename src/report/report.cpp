/*
 * Writes a certificate as lines of text and supplies the small conversions this needs: key size,
 * times, day counts and hex. certDumper sets the order of the block and calls subjectDumper once
 * for the subject and once for the issuer. Names and DNS entries come from the certificate, so
 * they pass through escapeControls on their way out. keyFacts stands behind both certDumper and
 * publicKeyBits, which keeps the two in agreement on a key's length.
 */
#include "report/report.h"

#include <cinttypes>
#include <cstdio>
#include <variant>

#include "base/text.h"
#include "pem/pem.h"

namespace chainpeek::report {
namespace {

constexpr int64_t kNanosPerHour = 3'600'000'000'000;

// Bit length of a big-endian magnitude; leading zero octets do not count.
int bitLength(const Bytes& magnitude) {
  // For the octets 00 01 00, i stops at 1, the one octet after it counts 8 bits and the top octet
  // 01 adds 1, giving 9.
  size_t i = 0;
  while (i < magnitude.size() && magnitude[i] == 0) ++i;
  // An empty or all-zero magnitude has no top octet; going on would index past the end and wrap
  // the size subtraction below.
  if (i == magnitude.size()) return 0;
  int bits = static_cast<int>(magnitude.size() - i - 1) * 8;
  for (uint8_t top = magnitude[i]; top; top >>= 1) ++bits;
  return bits;
}

struct KeyFacts {
  int bitLen = 0;
  std::string_view unknownTypeName;  // empty for RSA and ECDSA keys
};

// std::visit needs an overload for every alternative of the key variant, so a newly added key type
// does not compile until it is handled here. Keys given a name here make certDumper print its
// unknown key type line.
KeyFacts keyFacts(const x509::PublicKey& key) {
  struct Visitor {
    KeyFacts operator()(const std::monostate& k) const { return {0, x509::keyTypeName(k)}; }
    KeyFacts operator()(const x509::RsaPublicKey& k) const { return {bitLength(k.modulus), {}}; }
    KeyFacts operator()(const x509::EcdsaPublicKey& k) const { return {x509::curveBits(k.curve), {}}; }
    KeyFacts operator()(const x509::Ed25519PublicKey& k) const { return {0, x509::keyTypeName(k)}; }
    KeyFacts operator()(const x509::DsaPublicKey& k) const { return {0, x509::keyTypeName(k)}; }
  };
  return std::visit(Visitor{}, key);
}

std::string decimal(int64_t v) {
  // The longest value, INT64_MIN, takes 20 characters with its sign, so it fits with the
  // terminator.
  char buf[24];
  std::snprintf(buf, sizeof buf, "%" PRId64, v);
  return buf;
}

struct KeyUsageLine {
  const char* label;
  uint16_t bit;
};
// The order users of this report have always seen, not the bit order.
constexpr KeyUsageLine kKeyUsageLines[] = {
    {"Certificate Signing", x509::kCertSign},
    {"Content Commitment", x509::kContentCommitment},
    {"Key Encipherment", x509::kKeyEncipherment},
    {"Data Encipherment", x509::kDataEncipherment},
    {"Digital Signature", x509::kDigitalSignature},
    {"Key Agreement", x509::kKeyAgreement},
    {"Certificate Revocation List Signing", x509::kCrlSign},
    {"Encipher Only", x509::kEncipherOnly},
    {"Decipher Only", x509::kDecipherOnly},
};

}  // namespace

int publicKeyBits(const x509::Certificate& cert) { return keyFacts(cert.publicKey).bitLen; }

std::string caKeyUsageWarning(const x509::Certificate& cert) {
  // A CA certificate whose keyUsage is 0 gets the sentence too, although certDumper prints no Key
  // Usage block for it.
  if (!cert.basicConstraintsValid || !cert.isCA || (cert.keyUsage & x509::kCertSign)) return {};
  return "Error: This is a CA certificate but it does't have certificate signing in its KeyUsage extension";
}

std::string formatTime(const Timestamp& t) {
  std::string s = dateTimeText(t, ' ');
  s += " +0000 UTC";
  return s;
}

int64_t wholeDays(int64_t d) {
  int64_t q = d / kNanosPerHour;
  int64_t r = d % kNanosPerHour;
  // Division and remainder both truncate toward zero, so q and r carry the same sign and add up
  // correctly for negative durations. Minus 36 hours gives q = -36 and r = 0, then -1.5 days,
  // which the cast turns into -1.
  double hours = static_cast<double>(q) + static_cast<double>(r) / 3.6e12;
  double days = hours / 24.0;
  return static_cast<int64_t>(days);
}

void subjectDumper(std::string_view prefix, const x509::Name& name, Output& out) {
  // The prefix is the caller's; every value is the certificate's.
  const std::string p(prefix);
  // Each label is written even when its value is empty, which keeps the block at nine lines for
  // every name.
  const auto line = [&](const char* label, const std::string& value) {
    out.write(p + label + ":\t" + escapeControls(value) + "\n");
  };
  line("Country", formatList(name.country));
  line("Organization", formatList(name.organization));
  line("OrganizationalUnit", formatList(name.organizationalUnit));
  line("Locality", formatList(name.locality));
  line("Province", formatList(name.province));
  line("StreetAddress", formatList(name.streetAddress));
  line("PostalCode", formatList(name.postalCode));
  line("SerialNumber", name.serialNumber);
  line("CommonName", name.commonName);
}

void certDumper(const x509::Certificate& cert, Output& out, const Clock& clock) {
  out.write("\tNotBefore=" + formatTime(cert.notBefore) + "\n");
  // An int64_t of nanoseconds spans only about 292 years, and certificate dates can lie further
  // off, hence the saturating subtraction. The day count then stays within 106751 either way, so
  // negating it below cannot overflow.
  const int64_t since = wholeDays(subtractNanosSaturating(clock(), cert.notBefore));
  if (since > 0)
    out.write("\t\tGood since " + decimal(since) + " days ago.\n");
  else
    out.write("\t\tThis cert isn't valid for another " + decimal(-since) + " days\n");

  out.write("\tNotAfter=" + formatTime(cert.notAfter) + "\n");
  const int64_t until = wholeDays(subtractNanosSaturating(cert.notAfter, clock()));
  if (until > 0)
    out.write("\t\tGood for another " + decimal(until) + " days.\n");
  else
    out.write("\t\tThis cert expired " + decimal(-until) + " days ago\n");

  out.write("\tSignature=" + x509::algorithmName(cert.signatureAlgorithm) + "\n");
  out.write("\tPublicKeyAlgorithm=" + x509::algorithmName(cert.publicKeyAlgorithm) + "\n");
  const KeyFacts key = keyFacts(cert.publicKey);
  // This line is an addition, not a replacement: PublicKeyLength still follows, with 0 for such a
  // key.
  if (!key.unknownTypeName.empty())
    out.write("Unknown key type: '" + std::string(key.unknownTypeName) + "'\n");
  out.write("\tPublicKeyLength=" + decimal(key.bitLen) + "\n");

  for (const std::string& dns : cert.dnsNames) out.write("\tDNS Name: '" + escapeControls(dns) + "'\n");

  out.write("\tSubject\n");
  subjectDumper("\t\t", cert.subject, out);
  out.write("\tIssuer\n");
  subjectDumper("\t\t", cert.issuer, out);

  // With no usage bits the whole block is left out; with at least one, all nine lines appear, each
  // true or false.
  if (cert.keyUsage != 0) {
    out.write("\tKey Usage\n");
    for (const KeyUsageLine& line : kKeyUsageLines)
      out.write(std::string("\t\t") + line.label + ": " +
                ((cert.keyUsage & line.bit) ? "true" : "false") + "\n");
  }

  // IsCA=false therefore means that valid basic constraints say so, while a certificate without
  // them gets no IsCA line at all.
  if (cert.basicConstraintsValid) {
    out.write(std::string("\tIsCA=") + (cert.isCA ? "true" : "false") + "\n");
    if (std::string warning = caKeyUsageWarning(cert); !warning.empty()) out.write(warning + "\n");
  }

  out.write(pem::encode("CERTIFICATE", cert.der) + "\n");
}

std::string lowerHex(ByteView bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    // The high half goes first, so 0x0a becomes "0a" and the leading zero is kept.
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0xF]);
  }
  return out;
}

}  // namespace chainpeek::report
