// Certificate extensions: each known one decoded into its fields, every one
// kept raw, and the verdict on critical extensions the verifier cannot honour.

#include <algorithm>
#include <utility>

#include "x509/der.h"
#include "x509/oids.h"
#include "x509/parse_parts.h"

namespace chainpeek::x509::detail {

namespace {

// GeneralName choices (RFC 5280 4.2.1.6) that the certificate fields keep.
constexpr uint32_t kRfc822Name = 1;
constexpr uint32_t kDnsName = 2;
constexpr uint32_t kUri = 6;
constexpr uint32_t kIpAddress = 7;

// An empty value passes, since there is no byte to object to; an empty DNS name is therefore kept
// as an empty string and not refused.
bool isIa5(ByteView v) {
  return std::all_of(v.begin(), v.end(), [](uint8_t b) { return b < 0x80; });
}

// One GeneralName: its choice number and content. The four text and address
// forms are primitive by definition and text forms must be IA5.
bool readGeneralName(der::Reader& in, uint32_t& choice, ByteView& value) {
  // The choice is the context-specific tag number itself, so a universal tag such as a plain
  // SEQUENCE is refused even where its content would make sense.
  der::Tag tag;
  if (!in.readAny(tag, value) || tag.tagClass != der::TagClass::ContextSpecific) return false;
  choice = tag.number;
  switch (choice) {
    case kRfc822Name:
    case kDnsName:
    case kUri:
      return !tag.constructed && isIa5(value);
    case kIpAddress:
      // The length is left to the callers because it depends on the place: 4 or 16 bytes in an
      // alternative name, 8 or 32 in a name constraint, where a mask follows the address.
      return !tag.constructed;
    default:
      // Other choices count as well formed whatever they hold. The caller decides whether to skip
      // them or to record that it met one.
      return true;
  }
}

std::string text(ByteView v) { return std::string(asText(v)); }

// Reads the extension value as exactly one SEQUENCE and returns its content.
bool onlySequence(ByteView value, der::Reader& content) {
  return der::readAll(value, [&](der::Reader& in) { return in.read(der::kSequence, content); });
}

// Entries are appended to cert as they are read, so an error part way through leaves the earlier
// names in place. A caller must discard the certificate when the status is an error.
Status parseSubjectAltName(ByteView value, Certificate& cert) {
  der::Reader names;
  if (!onlySequence(value, names)) return parseError("malformed subject alternative name");
  // Set before any name is read, so that an empty list, or one holding only forms that are not
  // kept, still counts as an extension that was present.
  cert.hasSubjectAltName = true;
  cert.subjectAltNameValue.assign(value.begin(), value.end());
  while (!names.empty()) {
    uint32_t choice = 0;
    ByteView v;
    if (!readGeneralName(names, choice, v)) return parseError("malformed subject alternative name");
    using Form = AltNameRef::Form;
    // The index is the list's size before the push, which is the position the new value is about
    // to take. DNS a, IP x, DNS b thus give {Dns, 0}, {Ip, 0}, {Dns, 1}, from which the
    // certificate's own order can be rebuilt across the separate lists. Swapping the two pushes
    // would make each index one too large.
    const auto keep = [&](auto& list, Form form, auto&& value) {
      cert.altNameOrder.push_back({form, static_cast<uint32_t>(list.size())});
      list.push_back(std::forward<decltype(value)>(value));
    };
    switch (choice) {
      case kRfc822Name: keep(cert.emailAddresses, Form::Email, text(v)); break;
      case kDnsName: keep(cert.dnsNames, Form::Dns, text(v)); break;
      case kUri: keep(cert.uris, Form::Uri, text(v)); break;
      case kIpAddress:
        // IPv4 or IPv6 address, with no mask in this extension.
        if (v.size() != 4 && v.size() != 16) return parseError("cannot parse IP address in subject alternative name");
        keep(cert.ipAddresses, Form::Ip, Bytes(v.begin(), v.end()));
        break;
      // Valid but not kept, and absent from altNameOrder too. If no name of a kept form turns up,
      // parseKnown reports the extension as not handled.
      default: break;
    }
  }
  return Status::success();
}

// Whether a mask is a run of one bits followed only by zero bits.
bool contiguousMask(ByteView mask) {
  // Bits are read from the most significant down, across byte borders. ff f0 passes; ff 0f fails,
  // because the top bit of the second byte sets seenZero and bit 3 is then a one. Masks of all
  // ones or all zeros pass.
  bool seenZero = false;
  for (uint8_t b : mask) {
    for (int bit = 7; bit >= 0; --bit) {
      bool one = (b >> bit) & 1;
      if (one && seenZero) return false;
      if (!one) seenZero = true;
    }
  }
  return true;
}

// Serves both halves of the extension: the flag picks the four lists to fill, and the loop is the
// same for each. The reader is taken by value, so the caller's copy does not advance.
Status parseSubtrees(der::Reader subtrees, NameConstraints& nc, bool permitted) {
  auto& dns = permitted ? nc.permittedDnsDomains : nc.excludedDnsDomains;
  auto& ips = permitted ? nc.permittedIpRanges : nc.excludedIpRanges;
  auto& emails = permitted ? nc.permittedEmailAddresses : nc.excludedEmailAddresses;
  auto& uris = permitted ? nc.permittedUriDomains : nc.excludedUriDomains;
  while (!subtrees.empty()) {
    der::Reader subtree;
    uint32_t choice = 0;
    ByteView v;
    if (!subtrees.read(der::kSequence, subtree) || !readGeneralName(subtree, choice, v))
      return parseError("malformed name constraints");
    // minimum and maximum ([0], [1]) have no meaning for these name forms
    // (RFC 5280 4.2.1.10); they are read past but not kept.
    while (!subtree.empty()) {
      // Declared anew for each field, since only the tag is tested and the content goes nowhere.
      der::Tag tag;
      ByteView unused;
      if (!subtree.readAny(tag, unused) || tag.tagClass != der::TagClass::ContextSpecific || tag.number > 1)
        return parseError("malformed name constraints");
    }
    switch (choice) {
      case kDnsName: dns.push_back(text(v)); break;
      case kRfc822Name: emails.push_back(text(v)); break;
      case kUri: uris.push_back(text(v)); break;
      case kIpAddress: {
        // The address and a mask of equal length are joined in one string: 4 + 4 bytes for IPv4,
        // 16 + 16 for IPv6. With 8 bytes half is 4, so bytes 0 to 3 are the address and 4 to 7 the
        // mask.
        if (v.size() != 8 && v.size() != 32) return parseError("invalid IP address constraint length");
        size_t half = v.size() / 2;
        ByteView mask = v.subspan(half);
        if (!contiguousMask(mask)) return parseError("IP constraint contained invalid mask");
        ips.push_back(IpNet{Bytes(v.begin(), v.begin() + half), Bytes(mask.begin(), mask.end())});
        break;
      }
      // A constraint on a form that is not kept cannot be checked later, so it is noted here
      // instead of dropped. parseKnown turns the note into "not handled", which counts against the
      // certificate only if the extension is critical.
      default: nc.hasUnhandledForms = true; break;
    }
  }
  return Status::success();
}

// Everything is gathered in a local record and moved into cert at the end, so a malformed subtree
// on either side leaves the certificate's constraints as they were.
Status parseNameConstraints(ByteView value, bool critical, Certificate& cert) {
  NameConstraints nc;
  nc.critical = critical;
  bool hasPermitted = false, hasExcluded = false;
  // These are meaningful only when the matching flag is set, hence the two tests before
  // parseSubtrees is called. With neither side present, an empty set of constraints is stored.
  der::Reader permitted, excluded;
  if (!der::readAll(value, der::kSequence, [&](der::Reader& fields) {
        return fields.readOptional(der::contextConstructed(0), permitted, hasPermitted) &&
               fields.readOptional(der::contextConstructed(1), excluded, hasExcluded);
      }))
    return parseError("malformed name constraints");
  if (hasPermitted)
    if (Status s = parseSubtrees(permitted, nc, true); !s) return s;
  if (hasExcluded)
    if (Status s = parseSubtrees(excluded, nc, false); !s) return s;
  cert.hasNameConstraints = true;
  cert.nameConstraints = std::move(nc);
  return Status::success();
}

Status parseKeyUsage(ByteView value, Certificate& cert) {
  der::BitString bits;
  if (!der::readAll(value, [&](der::Reader& in) { return in.readBitString(bits); }))
    return parseError("malformed key usage");
  // Key usage names bits 0 to 8, and bit i of the string becomes 1 << i here. Bits 5 and 6
  // (certificate and CRL signing) give 0x20 | 0x40 = 0x60. The ninth bit is why the mask needs 16
  // bits and not 8.
  uint16_t usage = 0;
  for (size_t i = 0; i < 9; ++i)
    if (bits.at(i)) usage |= static_cast<uint16_t>(1u << i);
  cert.keyUsage = usage;
  return Status::success();
}

// Both fields are optional: an empty SEQUENCE means not a CA and no path limit. The BOOLEAN is
// tried only if the next tag is one, so a lone INTEGER is read as the limit.
Status parseBasicConstraints(ByteView value, Certificate& cert) {
  bool isCA = false;
  int64_t limit = -1;  // absent: no limit
  if (!der::readAll(value, der::kSequence, [&](der::Reader& fields) {
        return (!fields.peekIs(der::kBoolean) || fields.readBoolean(isCA)) &&
               (fields.empty() || fields.readUint(limit));
      }) ||
      limit > INT32_MAX)
    return parseError("malformed basic constraints");
  // The range test above makes this narrowing lossless. The value is -1 when the field was absent,
  // otherwise 0 to INT32_MAX.
  const int maxPathLen = static_cast<int>(limit);
  cert.basicConstraintsValid = true;
  cert.isCA = isCA;
  cert.maxPathLen = maxPathLen;
  // Tells an explicit limit of 0, which allows no further intermediate CA, from the -1 of an
  // absent limit.
  cert.maxPathLenZero = maxPathLen == 0;
  return Status::success();
}

// The extension's value is itself an encoded OCTET STRING, so one more header is taken off here.
// The bytes stored are the bare identifier, in the same form as the authority key identifier and
// so comparable with it.
Status parseSubjectKeyId(ByteView value, Certificate& cert) {
  ByteView id;
  if (!der::readAll(value, [&](der::Reader& in) { return in.readOctetString(id); }))
    return parseError("malformed subject key identifier");
  cert.subjectKeyId.assign(id.begin(), id.end());
  return Status::success();
}

Status parseAuthorityKeyId(ByteView value, Certificate& cert) {
  // Only the key identifier is kept. Issuer and serial are still read, in their fixed order, so
  // that a value carrying them is accepted; both land in the same scratch view.
  bool hasId = false, hasIssuer = false, hasSerial = false;
  ByteView id, unused;
  if (!der::readAll(value, der::kSequence, [&](der::Reader& fields) {
        return fields.readOptional(der::contextPrimitive(0), id, hasId) &&
               fields.readOptional(der::contextConstructed(1), unused, hasIssuer) &&
               fields.readOptional(der::contextPrimitive(2), unused, hasSerial);
      }))
    return parseError("malformed authority key identifier");
  // A value without a key identifier is well formed and simply leaves the field alone.
  if (hasId) cert.authorityKeyId.assign(id.begin(), id.end());
  return Status::success();
}

// Writes out only on a match, so a caller must test the result before reading it.
bool knownExtKeyUsage(ByteView id, ExtKeyUsage& out) {
  struct Row {
    ByteView oid;
    ExtKeyUsage usage;
  };
  static const Row kTable[] = {
      {oid::kEkuAny, ExtKeyUsage::Any},
      {oid::kEkuServerAuth, ExtKeyUsage::ServerAuth},
      {oid::kEkuClientAuth, ExtKeyUsage::ClientAuth},
      {oid::kEkuCodeSigning, ExtKeyUsage::CodeSigning},
      {oid::kEkuEmailProtection, ExtKeyUsage::EmailProtection},
      {oid::kEkuIpsecEndSystem, ExtKeyUsage::IPSECEndSystem},
      {oid::kEkuIpsecTunnel, ExtKeyUsage::IPSECTunnel},
      {oid::kEkuIpsecUser, ExtKeyUsage::IPSECUser},
      {oid::kEkuTimeStamping, ExtKeyUsage::TimeStamping},
      {oid::kEkuOcspSigning, ExtKeyUsage::OCSPSigning},
      {oid::kEkuMicrosoftServerGatedCrypto, ExtKeyUsage::MicrosoftServerGatedCrypto},
      {oid::kEkuNetscapeServerGatedCrypto, ExtKeyUsage::NetscapeServerGatedCrypto},
      {oid::kEkuMicrosoftCommercialCodeSigning, ExtKeyUsage::MicrosoftCommercialCodeSigning},
      {oid::kEkuMicrosoftKernelCodeSigning, ExtKeyUsage::MicrosoftKernelCodeSigning},
  };
  for (const Row& row : kTable)
    if (equalBytes(id, row.oid)) {
      out = row.usage;
      return true;
    }
  return false;
}

// Every usage ends up in exactly one of two lists, as an enum value if the table knows it and
// otherwise as a dotted OID. The order between the two lists is not kept.
Status parseExtKeyUsage(ByteView value, Certificate& cert) {
  der::Reader ids;
  if (!onlySequence(value, ids)) return parseError("malformed extended key usage");
  while (!ids.empty()) {
    ByteView id;
    if (!ids.readOid(id)) return parseError("malformed extended key usage");
    // Left uninitialised on purpose of the lookup: it is read only in the branch where
    // knownExtKeyUsage has filled it.
    ExtKeyUsage usage;
    if (knownExtKeyUsage(id, usage))
      cert.extKeyUsage.push_back(usage);
    else
      cert.unknownExtKeyUsage.push_back(der::oidToString(id));
  }
  return Status::success();
}

Status parseCrlDistributionPoints(ByteView value, Certificate& cert) {
  der::Reader points;
  if (!onlySequence(value, points)) return parseError("malformed CRL distribution points");
  while (!points.empty()) {
    // Readers and flags live inside the loop, so that a name found in one point cannot carry over
    // to the next.
    der::Reader point, fullName;
    ByteView name;
    bool hasName = false, hasFullName = false;
    if (!points.read(der::kSequence, point) || !point.readOptional(der::contextConstructed(0), name, hasName))
      return parseError("malformed CRL distribution points");
    // reasons [1] and cRLIssuer [2] are not used.
    while (!point.empty())
      if (!point.skipAny()) return parseError("malformed CRL distribution points");
    // A point may give only reasons or a CRL issuer; it adds no address but is no error.
    if (!hasName) continue;
    // DistributionPointName: fullName [0] or nameRelativeToCRLIssuer [1].
    if (!der::readAll(name, [&](der::Reader& choice) {
          // The name is a choice, so exactly one of the two must be there. The flag is set by the
          // call just before it is tested: with a full name the skip is not attempted, without one
          // the element has to be [1].
          return choice.readOptional(der::contextConstructed(0), fullName, hasFullName) &&
                 (hasFullName || choice.skip(der::contextConstructed(1)));
        }))
      return parseError("malformed CRL distribution points");
    if (!hasFullName) continue;
    while (!fullName.empty()) {
      uint32_t choice = 0;
      ByteView v;
      if (!readGeneralName(fullName, choice, v)) return parseError("malformed CRL distribution points");
      // A full name may list several names for the same CRL. The other forms must still parse, but
      // only URIs are kept.
      if (choice == kUri) cert.crlDistributionPoints.push_back(text(v));
    }
  }
  return Status::success();
}

Status parseCertificatePolicies(ByteView value, Certificate& cert) {
  der::Reader policies;
  if (!onlySequence(value, policies)) return parseError("malformed certificate policies");
  while (!policies.empty()) {
    ByteView id;
    // policyQualifiers, if any, are informational only.
    if (!policies.readAll(der::kSequence, [&](der::Reader& policy) {
          // Qualifiers are stepped over as one SEQUENCE without looking inside, so their content
          // cannot make the certificate fail.
          return policy.readOid(id) && (policy.empty() || policy.skip(der::kSequence));
        }))
      return parseError("malformed certificate policies");
    cert.policyIdentifiers.push_back(der::oidToString(id));
  }
  return Status::success();
}

Status parseAuthorityInfoAccess(ByteView value, Certificate& cert) {
  der::Reader descriptions;
  if (!onlySequence(value, descriptions)) return parseError("malformed authority information access");
  while (!descriptions.empty()) {
    ByteView method, location;
    uint32_t choice = 0;
    if (!descriptions.readAll(der::kSequence, [&](der::Reader& description) {
          return description.readOid(method) && readGeneralName(description, choice, location);
        }))
      return parseError("malformed authority information access");
    // Both target lists hold URLs, so a location of another form, such as a directory name, is
    // passed over whatever its method. Access methods other than the two below are ignored as
    // well.
    if (choice != kUri) continue;
    if (oid::is(method, oid::kOcsp))
      cert.ocspServers.push_back(text(location));
    else if (oid::is(method, oid::kCaIssuers))
      cert.issuingCertificateUrls.push_back(text(location));
  }
  return Status::success();
}

// Dispatches a known extension to its parser; sets handled to whether the
// verifier can honour it when it is critical.
Status parseKnown(ByteView id, const Extension& ext, Certificate& cert, bool& handled) {
  // Two separate answers leave this function: the status says whether the value was well formed,
  // handled whether its meaning can be enforced. Handled starts out true and is lowered only for
  // names, name constraints and unknown extensions.
  handled = true;
  if (oid::is(id, oid::kSubjectKeyId)) return parseSubjectKeyId(ext.value, cert);
  if (oid::is(id, oid::kKeyUsage)) return parseKeyUsage(ext.value, cert);
  if (oid::is(id, oid::kSubjectAltName)) {
    Status s = parseSubjectAltName(ext.value, cert);
    // A SAN of other name forms only (a directory name, say) leaves nothing
    // to check the host against.
    handled = !cert.dnsNames.empty() || !cert.emailAddresses.empty() || !cert.ipAddresses.empty() ||
              !cert.uris.empty();
    return s;
  }
  if (oid::is(id, oid::kBasicConstraints)) return parseBasicConstraints(ext.value, cert);
  if (oid::is(id, oid::kNameConstraints)) {
    Status s = parseNameConstraints(ext.value, ext.critical, cert);
    // After a failed parse this reads whatever cert held before, which does no harm because
    // parseExtensions returns on the error before it looks at handled.
    handled = !cert.nameConstraints.hasUnhandledForms;
    return s;
  }
  if (oid::is(id, oid::kCrlDistributionPoints)) return parseCrlDistributionPoints(ext.value, cert);
  if (oid::is(id, oid::kCertificatePolicies)) return parseCertificatePolicies(ext.value, cert);
  if (oid::is(id, oid::kAuthorityKeyId)) return parseAuthorityKeyId(ext.value, cert);
  if (oid::is(id, oid::kExtKeyUsage)) return parseExtKeyUsage(ext.value, cert);
  if (oid::is(id, oid::kAuthorityInfoAccess)) return parseAuthorityInfoAccess(ext.value, cert);
  // An extension with no parser is not an error. It stays in its raw form, and parseExtensions
  // flags it only if it is critical.
  handled = false;
  return Status::success();
}

}  // namespace

// Extensions are decoded in certificate order, and the first failure ends the walk with cert
// partly filled. Duplicates are looked for only after the loop, so a malformed extension is
// reported ahead of a repeated one.
Status parseExtensions(ByteView extensions, Certificate& cert) {
  der::Reader in(extensions);
  // Views into the input, not copies; they are needed only until this function returns.
  std::vector<ByteView> seen;
  while (!in.empty()) {
    ByteView id, value;
    // The flag defaults to false in the encoding and is normally left out, so the BOOLEAN is read
    // only when it is there.
    bool critical = false;
    if (!in.readAll(der::kSequence, [&](der::Reader& fields) {
          return fields.readOid(id) && (!fields.peekIs(der::kBoolean) || fields.readBoolean(critical)) &&
                 fields.readOctetString(value);
        }))
      return parseError("malformed extension");
    seen.push_back(id);

    // The raw copy is made before parsing because parseKnown reads from it. The reference stays
    // valid only while nothing is added to cert.extensions, so the parsers must not append to that
    // list.
    Extension& ext = cert.extensions.emplace_back();
    ext.oid = der::oidToString(id);
    ext.critical = critical;
    ext.value.assign(value.begin(), value.end());
    bool handled = false;
    if (Status s = parseKnown(id, ext, cert, handled); !s) return s;
    // Only ever raised, so one such extension marks the certificate whatever follows it.
    if (critical && !handled) cert.hasUnhandledCriticalExtension = true;
  }
  // Sorted rather than compared pairwise: a peer can send a certificate of
  // millions of tiny extensions.
  auto less = [](ByteView a, ByteView b) { return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end()); };
  std::sort(seen.begin(), seen.end(), less);
  // Sorting has put equal OIDs next to each other, so comparing neighbours finds every repeat.
  // Starting at 1 also covers a list of none or one.
  for (size_t i = 1; i < seen.size(); ++i)
    if (equalBytes(seen[i - 1], seen[i])) return parseError("certificate contains duplicate extensions");
  return Status::success();
}

}  // namespace chainpeek::x509::detail
