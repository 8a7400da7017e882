// How a STARTTLS exchange ends: the server agreed to switch to TLS now, or
// it did not, with its last reply and, where that reply alone does not say
// why, our words for it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/error.h"

namespace chainpeek::starttls {

struct Outcome {
  bool accepted = false;
  // The server's last reply as it came, lines joined by "\n"; empty when it
  // sent none.
  std::string reply;
  // Why the exchange ended without TLS when the reply does not say it: "it
  // closed the connection", "it does not offer STARTTLS". Empty otherwise.
  std::string reason;
  // Commands sent in the exchange (IMAP numbers its tags by them).
  int commandsSent = 0;
  // LDAP's answer: the result code and diagnostic message of the response.
  std::optional<int64_t> resultCode;
  std::optional<std::string> diagnosticMessage;
};

Outcome agreed(std::string reply, int commandsSent);
Outcome refused(std::string reply, std::string reason = {});

// A failed read or write ends the exchange. The time limit stays an error
// (the run reports it as a failed connection); anything else the server did,
// closing or resetting included, is a refusal that says so.
Result<Outcome> endedBy(const Error& e, std::string lastReply = {});

// "it sent more after agreeing to start TLS": bytes that arrived before the
// handshake though the server had agreed; they would be lost, or believed.
Outcome sentMoreAfterAgreeing(std::string reply);

// "it sent more before we asked to start TLS": bytes queued behind the last
// complete reply when the request goes out; they would be read as its answer.
Outcome sentMoreBeforeAsking(std::string lastReply);

// "its reply is not SMTP", with the protocol's display name.
Outcome notUnderstood(std::string reply, const char* protocol);

// "it does not offer STARTTLS".
Outcome notOffered(std::string reply);

// The printed line for a refusal: "The server did not start TLS: " and our
// words, or the reply quoted, terminal controls escaped and cut to at most
// kMaxShownReply bytes, then a line break.
constexpr size_t kMaxShownReply = 1024;
std::string refusalLine(const Outcome& o);

}  // namespace chainpeek::starttls
