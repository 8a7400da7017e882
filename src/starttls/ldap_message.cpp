/*
 * Builds the StartTLS request from the innermost element outwards and reads the decoded answer by
 * position: child 0 is the message ID, child 1 the response. The connection code calls messageIdOf
 * first and hands a message to parseExtendedResponse only when the ID matches, since the latter
 * never looks at child 0. The elements point into the received buffer, while the LdapResult owns
 * its text and may outlive it.
 */
#include "starttls/ldap_message.h"

namespace chainpeek::starttls {
namespace {

constexpr uint8_t kSequence = 0x30;            // universal, constructed, 16
constexpr uint8_t kInteger = 0x02;             // universal, primitive, 2
constexpr uint8_t kExtendedRequest = 0x77;     // application, constructed, 23
constexpr uint8_t kRequestName = 0x80;         // context, primitive, 0

Error ldapError(const char* what) { return Error(std::string("ldap: ") + what); }

// is() compares class and tag only. The constructed form is ruled out here because its content
// would be nested elements, not the value itself.
bool isUniversalPrimitive(const BerElement& e, uint32_t tag) {
  return e.is(BerClass::Universal, tag) && !e.constructed;
}

}  // namespace

// With one-octet lengths and ID 1, the 22-character OID becomes a 24-byte name, then a 26-byte
// operation; the 3-byte ID before it makes a 29-byte body, 31 bytes in all.
Bytes startTlsRequest(int64_t messageId) {
  Bytes body = berElement(kInteger, berIntegerContent(messageId));
  Bytes op = berElement(kExtendedRequest, berElement(kRequestName, asBytes(kStartTlsOid)));
  body.insert(body.end(), op.begin(), op.end());
  return berElement(kSequence, body);
}

Result<int64_t> messageIdOf(const BerElement& message) {
  if (message.children.empty()) return ldapError("message without a message ID");
  const BerElement& id = message.children[0];
  if (!isUniversalPrimitive(id, bertag::Integer)) return ldapError("message ID is not an INTEGER");
  return berIntegerValue(id);
}

Result<LdapResult> parseExtendedResponse(const BerElement& message) {
  if (message.children.size() < 2) return ldapError("message without a response");
  const BerElement& response = message.children[1];
  if (response.cls != BerClass::Application || !response.constructed)
    return ldapError("response is not a constructed application element");
  // Result code, matched DN and diagnostic message, in that order; child 1 is skipped without a
  // type check.
  if (response.children.size() < 3) return ldapError("response with fewer than three elements");

  const BerElement& code = response.children[0];
  if (!isUniversalPrimitive(code, bertag::Integer) && !isUniversalPrimitive(code, bertag::Enumerated))
    return ldapError("result code is not an INTEGER or ENUMERATED");
  // Must come before back() below, which is undefined on an empty view.
  if (code.content.empty()) return ldapError("empty result code");

  const BerElement& diagnostic = response.children[2];
  if (!isUniversalPrimitive(diagnostic, bertag::OctetString) &&
      !isUniversalPrimitive(diagnostic, bertag::Utf8String) &&
      !isUniversalPrimitive(diagnostic, bertag::PrintableString))
    return ldapError("diagnostic message is not a string");

  LdapResult result;
  // The low eight bits of a two's-complement integer of any length are its
  // last octet, so no length limit is needed for the code.
  result.resultCode = code.content.back();
  result.diagnosticMessage.assign(asText(diagnostic.content));
  return result;
}

}  // namespace chainpeek::starttls
