// Every way the client itself aborts a handshake, with the alert it sends
// and the text the user sees: one table, so no text is composed twice.
#pragma once

#include <optional>
#include <string_view>

#include "base/error.h"
#include "tls/alert.h"

namespace chainpeek::tls {

enum class Failure {
  // Record layer.
  NotTls,            // the first record is not a handshake or alert
  UnexpectedEof,     // the stream ended inside a record
  BadRecordMac,
  RecordOverflow,
  UnexpectedRecord,  // a content type that is not allowed here
  BadAlertRecord,
  BadChangeCipherSpec,
  TooManyIgnoredRecords,  // records that carry nothing, sent in a stream
  // Generic message faults.
  UnexpectedMessage,
  DecodeError,
  HandshakeTooLarge,
  // ServerHello and HelloRetryRequest.
  UnsupportedVersion,
  Tls13ByLegacyVersion,        // 0x0304 in legacy_version, no supported_versions
  Tls13WithWrongLegacyVersion,
  Tls12BySupportedVersions,
  UnconfiguredSuite,
  DowngradeDetected,
  SessionIdNotEchoed,
  UnsupportedCompression,
  UnsolicitedExtension,
  RenegotiationNotEmpty,
  NoUncompressedPoints,
  MissingKeyShare,
  UnsupportedGroup,
  InvalidKeyShare,
  SecondHelloRetryRequest,
  UselessHelloRetryRequest,
  SuiteChangedAfterRetry,
  UnexpectedCertificateStatus,
  // Certificates, before the callback.
  EmptyCertificates13,
  EmptyCertificates12,
  CertificateParse,
  RsaKeyTooLarge,
  UnsupportedLeafKey,
  CallbackRejected,
  // Authentication of the server.
  UnofferedSignatureAlgorithm,
  BadSignature,
  KeyDoesNotFitSuite,
  BadFinished,
  KeyExchangeFailed,
  // Our own messages.
  EncodingOverflow,  // a field of ours too long for its length prefix
  Count  // not a failure: the number of them, kept last
};

struct FailureInfo {
  std::optional<Alert> alert;  // nullopt: the handshake ends without an alert
  // The text; a failure with detail appends it (joined by nothing when the
  // text ends in ": " or " ", as the table states).
  std::string_view text;
};

const FailureInfo& failureInfo(Failure f);

// The error for f, with the failure's detail appended where it takes one.
Error failureError(Failure f, std::string_view detail = {});

// Why a handshake or a read cannot go on: the error the caller is told and
// the alert, if any, that tells the server. Errors from the transport, the
// server's own alerts and EOF carry none.
struct Abort {
  Error error;
  std::optional<Alert> alert;

  Abort(Error e) : error(std::move(e)) {}  // NOLINT(google-explicit-constructor)
  Abort(Error e, std::optional<Alert> a) : error(std::move(e)), alert(a) {}
};

// The abort for f: its text, with detail where it takes one, and its alert.
Abort abortWith(Failure f, std::string_view detail = {});

// The engine's steps: success or an Abort.
using Step = BasicStatus<Abort>;
template <class T>
using Checked = Result<T, Abort>;

// "remote error: tls: ..." for an alert the server sent.
Error remoteError(uint8_t code);

// "EOF": the server closed at a record boundary or sent close_notify.
Error eofError();

}  // namespace chainpeek::tls
