// The two LDAP messages of a StartTLS exchange: the ExtendedRequest this
// client sends, and how it routes and judges what comes back.
#pragma once

#include <cstdint>
#include <string>

#include "base/bytes.h"
#include "base/error.h"
#include "starttls/ber.h"

namespace chainpeek::starttls {

// StartTLS is the only request this client sends, and the first message ID
// handed out on a connection is 1.
constexpr int64_t kStartTlsMessageId = 1;
inline constexpr char kStartTlsOid[] = "1.3.6.1.4.1.1466.20037";

// LDAPMessage { messageID, ExtendedRequest { requestName } }: no request
// value, no controls, definite lengths.
Bytes startTlsRequest(int64_t messageId = kStartTlsMessageId);

// The message ID of an LDAPMessage, its first element. An error when it is
// missing or no INTEGER; such a message cannot be routed.
Result<int64_t> messageIdOf(const BerElement& message);

// An LDAPMessage that holds no element at all is passed over by the reader.
inline bool holdsNothing(const BerElement& message) { return message.children.empty(); }

struct LdapResult {
  uint8_t resultCode = 0;  // low eight bits of the code the server sent
  std::string diagnosticMessage;
};

// Takes the result out of an extended response. Deliberately lenient where
// servers differ (the response's tag, matched DN, response name, trailing
// elements) and strict where a wrong type leaves nothing to read: an error
// means the answer is unusable, which the caller treats as a refusal.
Result<LdapResult> parseExtendedResponse(const BerElement& message);

}  // namespace chainpeek::starttls
