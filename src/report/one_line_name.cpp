/*
 * Turns the DER of a Name into one line of text. oneLineName first collects the RDNs, then walks
 * them backwards, with rdnText joining the attributes of each and appendAttribute choosing between
 * the readable and the hex form. They append to one shared string, and a failure at any depth
 * drops what was written so far, so a caller never sees half a name.
 */
#include "report/one_line_name.h"

#include <string_view>
#include <vector>

#include "base/text.h"
#include "report/report.h"
#include "x509/der.h"
#include "x509/directory_string.h"

namespace chainpeek::report {
namespace {

namespace der = x509::der;

struct ShortName {
  std::string_view oid;
  std::string_view name;
};

constexpr ShortName kShortNames[] = {
    {"2.5.4.3", "CN"},
    {"2.5.4.7", "L"},
    {"2.5.4.8", "ST"},
    {"2.5.4.10", "O"},
    {"2.5.4.11", "OU"},
    {"2.5.4.6", "C"},
    {"2.5.4.9", "STREET"},
    {"0.9.2342.19200300.100.1.25", "DC"},
    {"0.9.2342.19200300.100.1.1", "UID"},
    {"1.2.840.113549.1.9.1", "emailAddress"},
    {"2.5.4.5", "serialNumber"},
    {"2.5.4.17", "postalCode"},
};

std::string_view shortNameOf(std::string_view oid) {
  for (const ShortName& s : kShortNames)
    if (s.oid == oid) return s.name;
  return {};
}

// RFC 4514 section 2.4: the special characters anywhere, a '#' or space in
// front, a space at the end, and NUL as a hex pair.
void appendEscaped(std::string_view value, std::string& out) {
  for (size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    if (c == '\0') {
      out += "\\00";
      continue;
    }
    const bool special = c == '"' || c == '+' || c == ',' || c == ';' || c == '<' || c == '>' || c == '\\';
    const bool leading = i == 0 && (c == '#' || c == ' ');
    const bool trailing = i + 1 == value.size() && c == ' ';
    if (special || leading || trailing) out.push_back('\\');
    out.push_back(c);
  }
}

// One AttributeTypeAndValue as "type=value".
bool appendAttribute(der::Reader& attribute, std::string& out) {
  ByteView type, content, whole;
  der::Tag tag;
  if (!attribute.readOid(type) || !attribute.readAny(tag, content, &whole)) return false;
  const std::string oid = der::oidToString(type);
  const std::string_view shortName = shortNameOf(oid);
  std::optional<std::string> text;
  if (!shortName.empty()) text = x509::directoryStringText(tag, content);
  if (!text) {
    out += oid;
    out += "=#";
    out += lowerHex(whole);
    return true;
  }
  out += shortName;
  out.push_back('=');
  appendEscaped(*text, out);
  return true;
}

bool rdnText(der::Reader rdn, std::string& out) {
  // Without this test an empty SET would skip the loop and succeed, leaving an empty place between
  // two commas.
  if (rdn.empty()) return false;
  bool first = true;
  while (!rdn.empty()) {
    if (!first) out.push_back('+');
    first = false;
    if (!rdn.readAll(der::kSequence, [&](der::Reader& attribute) { return appendAttribute(attribute, out); }))
      return false;
  }
  return true;
}

}  // namespace

std::string oneLineName(ByteView rawNameDer) {
  std::vector<ByteView> rdns;  // in encoded order; written last first
  const bool parsed = der::readAll(rawNameDer, der::kSequence, [&](der::Reader& sequence) {
    while (!sequence.empty()) {
      ByteView rdn;
      if (!sequence.read(der::kSet, rdn)) return false;
      rdns.push_back(rdn);
    }
    return true;
  });
  if (!parsed) return "";
  std::string out;
  for (size_t i = rdns.size(); i-- > 0;) {
    // For three RDNs encoded as C, O, CN, i runs 2, 1, 0 and the comma goes in front of O and C
    // only.
    if (i + 1 != rdns.size()) out.push_back(',');
    if (!rdnText(der::Reader(rdns[i]), out)) return "";
  }
  return escapeControls(out);
}

}  // namespace chainpeek::report
