/*
 * Composes the texts of verification errors, with the times, serial numbers and certificate names
 * that go into them. Callers pass in the facts and get back a finished Error; the one piece of
 * shared state is an atomic count of composed authority hints. errorKind recognises failures by
 * how these texts begin, so a changed opening needs the same change in its prefix table.
 */
#include "verify/errors.h"

#include <atomic>
#include <cstdio>
#include <ctime>

#include "base/text.h"
#include "crypto/bignum.h"
#include "report/report.h"

namespace chainpeek::verify::errors {
namespace {

std::string twoDigits(int v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02d", v);
  return buf;
}

// The offset is added before the split into civil fields, so the digits show local time and the
// suffix leads back to UTC. For 12:00:00 UTC and an offset of 19800 the fields read 17:30:00,
// minutes is 330 and the suffix is +05:30.
std::string rfc3339(const Timestamp& t, int offsetSeconds) {
  CivilTime c = toCivil(Timestamp{t.seconds + offsetSeconds, 0});
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04lld-%02d-%02dT%02d:%02d:%02d", static_cast<long long>(c.year),
                c.month, c.day, c.hour, c.minute, c.second);
  std::string out = buf;
  if (offsetSeconds == 0) return out + "Z";
  // The sign is taken off first so that quotient and remainder are both non-negative: -12600 gives
  // 210 minutes and -03:30. Seconds beyond a whole minute are dropped.
  int minutes = (offsetSeconds < 0 ? -offsetSeconds : offsetSeconds) / 60;
  out += offsetSeconds < 0 ? "-" : "+";
  return out + twoDigits(minutes / 60) + ":" + twoDigits(minutes % 60);
}


}  // namespace

std::string rfc3339Utc(const Timestamp& t) { return rfc3339(t, 0); }

std::string rfc3339Local(const Timestamp& t) {
  time_t seconds = static_cast<time_t>(t.seconds);
  struct tm local {};
  // A time that cannot be converted, such as one whose year does not fit struct tm, is shown in
  // UTC.
  if (localtime_r(&seconds, &local) == nullptr) return rfc3339(t, 0);
  // tm_gmtoff is the offset in force at that moment, daylight saving included, so two times in one
  // zone may carry different suffixes.
  return rfc3339(t, static_cast<int>(local.tm_gmtoff));
}

// Reads the bytes as a big-endian signed integer, the form of a DER INTEGER's contents. FF 7F has
// its top bit set: the complement is 00 80, plus one is 00 81, and the result is -129.
std::string decimalSerial(const Bytes& twosComplement) {
  if (twosComplement.empty()) return "0";
  if ((twosComplement[0] & 0x80) == 0) return crypto::decimalText(twosComplement);
  // Negative: the magnitude is the complement plus one.
  Bytes magnitude = twosComplement;
  for (auto& b : magnitude) b = static_cast<uint8_t>(~b);
  // The carry moves from the last byte to the front and stops at the first byte that does not wrap
  // to zero. FF 00 becomes 00 FF, then 01 00, so -256. It cannot run off the front: the first byte
  // had its top bit set, so its complement is at most 7F.
  for (size_t i = magnitude.size(); i-- > 0;) {
    if (++magnitude[i] != 0) break;
  }
  std::string out = "-";
  out += crypto::decimalText(magnitude);
  return out;
}

Error systemRootsUnavailable(const Error& loadError) {
  return Error("x509: failed to load system roots and no roots provided; " + loadError.text);
}

Error unhandledCriticalExtension() { return Error("x509: unhandled critical extension"); }

// errorKind tells this error from expired by the words " is before " after the opening they share,
// so both wordings must stay distinct.
Error notYetValid(const Timestamp& now, const Timestamp& notBefore) {
  return Error("x509: certificate has expired or is not yet valid: current time " +
               rfc3339Local(now) + " is before " + rfc3339Utc(notBefore));
}

Error expired(const Timestamp& now, const Timestamp& notAfter) {
  return Error("x509: certificate has expired or is not yet valid: current time " +
               rfc3339Local(now) + " is after " + rfc3339Utc(notAfter));
}

Error nameConstraintViolation(const std::string& detail) {
  return Error("x509: a root or intermediate certificate is not authorized to sign for this name: " +
               detail);
}

// errorKind maps this bare text to "name_constraints", so using it for another failure would put
// that one in the wrong class.
Error tooManyConstraintComparisons() { return Error("x509: unknown error"); }

Error notAuthorizedToSign() {
  return Error("x509: certificate is not authorized to sign other certificates");
}

Error tooManyIntermediates() {
  return Error("x509: too many intermediates for path length constraint");
}

Error legacyCommonName() {
  return Error("x509: certificate relies on legacy Common Name field, use SANs instead");
}

Error noIpSans(const std::string& host) {
  return Error("x509: cannot validate certificate for " + host +
               " because it doesn't contain any IP SANs");
}

Error notValidForAnyNames(const std::string& host) {
  return Error("x509: certificate is not valid for any names, but wanted to match " + host);
}

// Expects at least one name; with none the sentence would have a gap, and notValidForAnyNames has
// the wording for that case.
Error validForOtherNames(const std::vector<std::string>& names, const std::string& host) {
  // The names are the certificate's, the host is the user's own text.
  std::string joined;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) joined += ", ";
    // A certificate's name can hold control characters, which would otherwise reach the output as
    // they are.
    joined += escapeControls(names[i]);
  }
  return Error("x509: certificate is valid for " + joined + ", not " + host);
}

Error unknownAuthority() { return Error("x509: certificate signed by unknown authority"); }

namespace {
// Counts over the whole process. Relaxed order is enough because the number stands alone and no
// other data is published through it.
std::atomic<uint64_t> hintsComposed{0};
}  // namespace

uint64_t unknownAuthorityHintsComposed() { return hintsComposed.load(std::memory_order_relaxed); }

// Falls back from the Common Name to the first Organization and then to the serial number. Only an
// empty Organization list leads to the serial, for example "serial:4096" for the bytes 10 00.
std::string certificateName(const x509::Certificate& cert) {
  // An Organization value that is present names the certificate even when
  // it is empty.
  const x509::Name& subject = cert.subject;
  if (!subject.commonName.empty()) return subject.commonName;
  return subject.organization.empty() ? "serial:" + decimalSerial(cert.serialNumber) : subject.organization.front();
}

// Starts from the plain unknownAuthority text, so errorKind gives "unknown_authority" with or
// without a hint. Both the hint and the candidate's name go through quote, which marks where each
// ends within the sentence.
Error unknownAuthority(const Error& hint, const x509::Certificate& candidate) {
  hintsComposed.fetch_add(1, std::memory_order_relaxed);
  return Error(unknownAuthority().text + " (possibly because of " + quote(hint.text) +
               " while trying to verify candidate authority certificate " + quote(certificateName(candidate)) + ")");
}

Error signatureCheckLimit() {
  return Error("x509: signature check attempts limit reached while verifying certificate chain");
}

Error incompatibleKeyUsage() { return Error("x509: certificate specifies an incompatible key usage"); }

// errorKind has no prefix for this text or for the signature errors below, so one of them on its
// own would be classed as "other".
Error cannotSign() {
  return Error("x509: invalid signature: parent certificate cannot sign this kind of certificate");
}

Error algorithmUnimplemented() { return Error("x509: cannot verify signature: algorithm unimplemented"); }

Error insecureAlgorithm(x509::SignatureAlgorithm algorithm) {
  std::string text = "x509: cannot verify signature: insecure algorithm " + x509::algorithmName(algorithm);
  // Only the SHA-1 algorithms of keys this verifier can check get the note;
  // this build has no switch that re-enables SHA-1, so the note says so.
  if (algorithm == x509::SignatureAlgorithm::SHA1WithRSA ||
      algorithm == x509::SignatureAlgorithm::ECDSAWithSHA1)
    text += " (SHA-1 signatures are refused and no setting re-enables them; the issuer must re-sign with SHA-256 or stronger)";
  return Error(text);
}

// needed is the key type the signature algorithm calls for, and have is the key that was found
// instead.
Error keyKindMismatch(x509::PublicKeyAlgorithm needed, const x509::PublicKey& have) {
  return Error("x509: signature algorithm specifies an " + x509::algorithmName(needed) +
               " public key, but have public key of type " + std::string(x509::keyTypeName(have)));
}

Error badRsaSignature() { return Error("x509: RSA verification failure"); }
Error badEcdsaSignature() { return Error("x509: ECDSA verification failure"); }
Error badEd25519Signature() { return Error("x509: Ed25519 verification failure"); }

}  // namespace chainpeek::verify::errors
