/*
 * Turns a failure code into the text the user sees and the alert, if any, that goes to the server.
 * Both sit in one constexpr table indexed by the enum value, so a lookup is a plain array access,
 * and a compile-time check keeps the rows and the enum in step. Composing an error and building an
 * abort read the same row, so the text and the alert cannot drift apart. Alerts received from the
 * server and the end of the stream bypass the table, because they do not call for an alert of the
 * client's own.
 */
#include "tls/failure.h"

#include <iterator>

namespace chainpeek::tls {
namespace {

// The failure is stored beside its info so that the build can compare it with the row's position.
// Lookups go by index and do not read it.
struct Row {
  Failure failure;
  FailureInfo info;
};

// Faults that the client reports by the alert it sends read "local error: "
// and the alert's text, like the server's alerts read "remote error: ".
constexpr Row kTable[] = {
    {Failure::NotTls, {std::nullopt, "tls: first record does not look like a TLS handshake"}},
    {Failure::UnexpectedEof, {std::nullopt, "unexpected EOF"}},
    {Failure::BadRecordMac, {Alert::BadRecordMac, "local error: tls: bad record MAC"}},
    {Failure::RecordOverflow, {Alert::RecordOverflow, "local error: tls: record overflow"}},
    {Failure::UnexpectedRecord, {Alert::UnexpectedMessage, "local error: tls: unexpected message"}},
    {Failure::BadAlertRecord, {Alert::DecodeError, "local error: tls: error decoding message"}},
    {Failure::BadChangeCipherSpec, {Alert::UnexpectedMessage, "local error: tls: unexpected message"}},
    {Failure::TooManyIgnoredRecords, {Alert::UnexpectedMessage, "tls: too many ignored records"}},
    {Failure::UnexpectedMessage, {Alert::UnexpectedMessage, "local error: tls: unexpected message"}},
    {Failure::DecodeError, {Alert::DecodeError, "local error: tls: error decoding message"}},
    {Failure::HandshakeTooLarge, {Alert::DecodeError, "tls: handshake message too large: "}},
    {Failure::UnsupportedVersion, {Alert::ProtocolVersion, "tls: server selected unsupported protocol version "}},
    {Failure::Tls13ByLegacyVersion,
     {Alert::MissingExtension, "tls: server selected TLS 1.3 in the legacy version field without supported_versions"}},
    {Failure::Tls13WithWrongLegacyVersion,
     {Alert::IllegalParameter, "tls: server selected TLS 1.3 but set the legacy version to "}},
    {Failure::Tls12BySupportedVersions,
     {Alert::IllegalParameter, "tls: server selected TLS 1.2 in the supported_versions extension"}},
    {Failure::UnconfiguredSuite, {Alert::HandshakeFailure, "tls: server chose an unconfigured cipher suite"}},
    {Failure::DowngradeDetected,
     {Alert::IllegalParameter, "tls: downgrade attempt detected, possibly due to a MitM attack or a broken middlebox"}},
    {Failure::SessionIdNotEchoed, {Alert::IllegalParameter, "tls: server did not echo the legacy session ID"}},
    {Failure::UnsupportedCompression, {Alert::IllegalParameter, "tls: server selected unsupported compression format"}},
    {Failure::UnsolicitedExtension, {Alert::UnsupportedExtension, "tls: server sent an unsolicited extension: "}},
    {Failure::RenegotiationNotEmpty, {Alert::HandshakeFailure, "tls: initial handshake had non-empty renegotiation extension"}},
    {Failure::NoUncompressedPoints, {Alert::IllegalParameter, "tls: server does not support uncompressed EC points"}},
    {Failure::MissingKeyShare, {Alert::MissingExtension, "tls: server did not send a key share"}},
    {Failure::UnsupportedGroup, {Alert::IllegalParameter, "tls: server selected unsupported group"}},
    {Failure::InvalidKeyShare, {Alert::IllegalParameter, "tls: invalid server key share"}},
    {Failure::SecondHelloRetryRequest, {Alert::UnexpectedMessage, "tls: server sent two HelloRetryRequest messages"}},
    {Failure::UselessHelloRetryRequest, {Alert::IllegalParameter, "tls: server sent an unnecessary HelloRetryRequest message"}},
    {Failure::SuiteChangedAfterRetry, {Alert::IllegalParameter, "tls: server changed cipher suite after a HelloRetryRequest"}},
    {Failure::UnexpectedCertificateStatus,
     {Alert::UnexpectedMessage, "tls: received unexpected CertificateStatus message"}},
    {Failure::EmptyCertificates13, {Alert::DecodeError, "tls: received empty certificates message"}},
    {Failure::EmptyCertificates12, {Alert::UnexpectedMessage, "local error: tls: unexpected message"}},
    {Failure::CertificateParse, {Alert::BadCertificate, "tls: failed to parse certificate from server: "}},
    {Failure::RsaKeyTooLarge, {Alert::BadCertificate, "tls: server sent certificate containing RSA key larger than 8192 bits"}},
    {Failure::UnsupportedLeafKey,
     {Alert::UnsupportedCertificate, "tls: server's certificate contains an unsupported type of public key: "}},
    {Failure::CallbackRejected, {Alert::BadCertificate, ""}},
    {Failure::UnofferedSignatureAlgorithm,
     {Alert::IllegalParameter, "tls: server used a signature algorithm that was not offered"}},
    {Failure::BadSignature, {Alert::DecryptError, "tls: invalid signature by the server certificate"}},
    {Failure::KeyDoesNotFitSuite,
     {Alert::UnsupportedCertificate, "tls: server's certificate key does not fit the negotiated cipher suite"}},
    {Failure::BadFinished, {Alert::DecryptError, "tls: server's Finished message is incorrect"}},
    {Failure::KeyExchangeFailed, {Alert::InternalError, "tls: key exchange failed: "}},
    // Nothing the server did: nothing to tell it.
    {Failure::EncodingOverflow, {std::nullopt, "tls: message field too long to encode"}},
};

// The table is indexed by the failure; a row missing, doubled or out of
// order stops the build instead of the handshake that meets it.
constexpr bool rowsFollowTheEnum() {
  // The loop below visits only rows that exist, so a missing last row would pass it; the size has
  // to be compared as well.
  if (std::size(kTable) != static_cast<size_t>(Failure::Count)) return false;
  // The enumerators have no explicit values, so NotTls is 0, UnexpectedEof is 1 and so on.
  // Swapping those two rows already fails at i = 0.
  for (size_t i = 0; i < std::size(kTable); ++i)
    if (kTable[i].failure != static_cast<Failure>(i)) return false;
  return true;
}
static_assert(rowsFollowTheEnum(), "kTable needs exactly one row per Failure, in the enum's order");

}  // namespace

// f must be a real failure, not Count, whose value is the table's size and so one past its last
// row. The reference points into a table that lives as long as the program.
const FailureInfo& failureInfo(Failure f) { return kTable[static_cast<size_t>(f)].info; }

// The last character of the row's text decides whether detail is used: a trailing space marks a
// prefix waiting for it. UnsolicitedExtension with detail "16" gives "tls: server sent an
// unsolicited extension: 16", while BadRecordMac drops the same detail.
Error failureError(Failure f, std::string_view detail) {
  const FailureInfo& info = failureInfo(f);
  std::string text(info.text);
  // empty() is tested first because back() on an empty string is undefined. An empty text falls
  // through, so the detail alone becomes the message.
  if (!text.empty() && text.back() != ' ') return Error(text);
  text += detail;
  return Error(text);
}

// Where the row holds nullopt, as for UnexpectedEof, the Abort carries no alert and the handshake
// ends silently.
Abort abortWith(Failure f, std::string_view detail) { return Abort(failureError(f, detail), failureInfo(f).alert); }

// Takes the raw byte from the wire. Returned where an Abort is expected, the Error converts with
// an empty alert, so an alert is not answered with another one.
Error remoteError(uint8_t code) { return Error("remote error: " + alertText(code)); }

// The kind is set explicitly so that callers can recognise this end by kind instead of comparing
// the text.
Error eofError() { return Error("EOF", ErrorKind::Eof); }

}  // namespace chainpeek::tls
