// Distinguished names reduced to the nine attributes the report shows.

#include "x509/der.h"
#include "x509/directory_string.h"
#include "x509/oids.h"
#include "x509/parse_parts.h"

namespace chainpeek::x509::detail {

namespace {

// Expects a code point of at most 0x10ffff that is not a surrogate; decodeBmpString sees to both.
// The first byte carries the length mark and the top bits, each later byte six more bits: U+20AC
// gives 0xe0 | 2, 0x80 | 2, 0x80 | 0x2c, that is e2 82 ac.
void appendUtf8(uint32_t cp, std::string& out) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xc0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xe0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  }
}

// The text of an attribute value. A type that is not a string type names
// may use is unsupported; a BMPString that is not whole code units is a
// supported type badly encoded.
Status attributeText(der::Tag tag, ByteView content, std::string& out) {
  // On failure out keeps its old content, since it is assigned only once there is a text.
  std::optional<std::string> text = directoryStringText(tag, content);
  if (!text) return parseError(tag == der::kBmpString ? "malformed name attribute" : "unsupported string type in name");
  out = std::move(*text);
  return Status::success();
}

}  // namespace

bool decodeBmpString(ByteView utf16, std::string& out) {
  // Refused before out is touched.
  if (utf16.size() % 2) return false;
  size_t units = utf16.size() / 2;
  // High byte first: 20 ac reads as 0x20ac.
  auto unit = [&](size_t i) { return static_cast<uint32_t>(utf16[2 * i] << 8 | utf16[2 * i + 1]); };
  // Some encoders terminate the string as if it were C text.
  if (units > 0 && unit(units - 1) == 0) --units;
  out.clear();
  // Three bytes per unit is the worst case. A surrogate pair takes two units but only four bytes.
  out.reserve(units * 3);
  for (size_t i = 0; i < units; ++i) {
    uint32_t u = unit(i);
    // The bound keeps a high surrogate in last place from reading past the end; it falls through
    // to the replacement below.
    if (u >= 0xd800 && u <= 0xdbff && i + 1 < units) {
      uint32_t low = unit(i + 1);
      if (low >= 0xdc00 && low <= 0xdfff) {
        // Each half adds ten bits above 0x10000. d83d de00 gives 0x10000 + (0x3d << 10) + 0x200 =
        // 0x1f600.
        appendUtf8(0x10000 + ((u - 0xd800) << 10) + (low - 0xdc00), out);
        // Steps over the low half, which would otherwise be decoded again as unpaired.
        ++i;
        continue;
      }
    }
    if (u >= 0xd800 && u <= 0xdfff) u = 0xfffd;  // unpaired surrogate
    appendUtf8(u, out);
  }
  return true;
}

// A name is a sequence of sets, each holding one or more attributes, hence the two loops. An empty
// sequence is a valid empty name, while an empty set is refused. Fields are filled on the way, so
// out may be partly set after an error.
Status parseName(ByteView rdnSequence, Name& out) {
  der::Reader rdns(rdnSequence);
  std::string text;
  while (!rdns.empty()) {
    der::Reader rdn;
    if (!rdns.read(der::kSet, rdn) || rdn.empty()) return parseError("malformed name");
    while (!rdn.empty()) {
      ByteView type, value;
      der::Tag valueTag;
      if (!rdn.readAll(der::kSequence, [&](der::Reader& attribute) {
            return attribute.readOid(type) && attribute.readAny(valueTag, value);
          }))
        return parseError("malformed name attribute");
      // The text is decoded before the type is looked at, so a value of an unsupported string type
      // fails the whole name even under an attribute that is not kept.
      if (Status s = attributeText(valueTag, value, text); !s) return s;

      // Common name and serial number hold one value, so the last one in the name wins. The others
      // collect each value in order, and unlisted types are dropped.
      if (oid::is(type, oid::kCommonName))
        out.commonName = text;
      else if (oid::is(type, oid::kSerialNumber))
        out.serialNumber = text;
      else if (oid::is(type, oid::kCountry))
        out.country.push_back(text);
      else if (oid::is(type, oid::kOrganization))
        out.organization.push_back(text);
      else if (oid::is(type, oid::kOrganizationalUnit))
        out.organizationalUnit.push_back(text);
      else if (oid::is(type, oid::kLocality))
        out.locality.push_back(text);
      else if (oid::is(type, oid::kProvince))
        out.province.push_back(text);
      else if (oid::is(type, oid::kStreetAddress))
        out.streetAddress.push_back(text);
      else if (oid::is(type, oid::kPostalCode))
        out.postalCode.push_back(text);
    }
  }
  return Status::success();
}

}  // namespace chainpeek::x509::detail

namespace chainpeek::x509 {

std::optional<std::string> directoryStringText(der::Tag tag, ByteView content) {
  if (tag == der::kUtf8String || tag == der::kPrintableString || tag == der::kIa5String ||
      tag == der::kNumericString || tag == der::kT61String)
    return std::string(asText(content));
  std::string out;
  // The tag is tested first, so only a BMPString is ever decoded. Both failures look alike to the
  // caller; attributeText tells them apart by the tag.
  if (tag != der::kBmpString || !detail::decodeBmpString(content, out)) return std::nullopt;
  return out;
}

}  // namespace chainpeek::x509
