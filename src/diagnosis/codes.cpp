/*
 * Holds the table that gives each finding code its name, severity and meaning, and finds a row by
 * using the code's numeric value as the index. Row order and enum order must therefore agree,
 * which two static assertions check during compilation. FindingList::add copies the name and
 * severity out of the row that infoOf returns, so editing a row changes every finding added with
 * that code.
 */
#include "diagnosis/codes.h"

#include <array>

namespace chainpeek::diagnosis {
namespace {

// A new code needs an enumerator, a row at the same position and a larger array size. With too few
// rows the rest would be value-initialized, holding code 0 at a nonzero index, which inEnumOrder
// rejects.
constexpr std::array<CodeInfo, 21> kCodes{{
    {Code::IncompleteChain, "incomplete_chain", "error",
     "The certificates the server sends stop at one whose issuer is neither sent nor a root of the trust source, "
     "even when the verification succeeded through an intermediate from the bundle."},
    {Code::UntrustedRoot, "untrusted_root", "error",
     "The sent chain ends at a self-issued certificate, other than certificate 0, that is not in the trust source."},
    {Code::SelfSignedLeaf, "self_signed_leaf", "error",
     "Certificate 0 is self-issued and the chain did not verify."},
    {Code::NameMismatch, "name_mismatch", "error",
     "Certificate 0 is not valid for the name given with -host."},
    {Code::NameOnlyInCommonName, "name_only_in_common_name", "error",
     "The name given with -host matches only certificate 0's Common Name; the certificate has no subject "
     "alternative name of that kind."},
    {Code::NoNameChecked, "no_name_checked", "warning",
     "A verification ran without -host, so no name was checked."},
    {Code::Expired, "expired", "error",
     "Certificate 0, a certificate of the sent chain or a link of the verified chain has expired."},
    {Code::NotYetValid, "not_yet_valid", "error",
     "Certificate 0, a certificate of the sent chain or a link of the verified chain is not valid yet."},
    {Code::ExpiredUnused, "expired_unused", "warning",
     "A sent certificate that is not part of the sent chain has expired (an expired cross-signature, for "
     "instance): most clients ignore it, some old ones fail."},
    {Code::Expiring, "expiring", "warning",
     "A certificate or chain link that -warn-days marked and that has not expired yet."},
    {Code::WrongOrder, "wrong_order", "warning",
     "The certificates of the sent chain are not sent each right after the one it issued."},
    {Code::RootSent, "root_sent", "info",
     "The server sends a root of the trust source, which clients already hold; it may be omitted."},
    {Code::UnneededCertificate, "unneeded_certificate", "warning",
     "A sent certificate is not reachable from the sent chain by issuer links, or repeats an earlier one."},
    {Code::WeakKey, "weak_key", "warning",
     "A certificate of the sent chain or a verified link has an RSA key under 2048 bits, a DSA key or a P-224 "
     "key."},
    {Code::WeakSignature, "weak_signature", "error",
     "A certificate of the sent chain that is not self-issued is signed with MD5 or SHA-1."},
    {Code::LeafIsCa, "leaf_is_ca", "warning",
     "Certificate 0 is a CA certificate, and a name was checked against it."},
    {Code::NoServerAuth, "no_server_auth", "error",
     "A certificate of the sent chain or a verified link has an extended key usage that allows neither server "
     "authentication nor any usage."},
    {Code::LongValidity, "long_validity", "info",
     "The chain verified to the system store, and certificate 0 is valid for longer than the CA/Browser Forum "
     "allowed when it was issued."},
    {Code::PlaintextReply, "plaintext_reply", "error",
     "The server answered the handshake with a plain-text line, not TLS."},
    {Code::NoReply, "no_reply", "error",
     "The connection was made, but the server sent nothing before the time limit."},
    {Code::ConnectTimeout, "connect_timeout", "error",
     "The connection could not be made within the time limit."},
}};

// Enumerators count from 0, so a row's code must equal its index: Code::Expired is 6 and has to be
// row 6. Swapping it with NotYetValid would return false at i = 6.
constexpr bool inEnumOrder() {
  for (size_t i = 0; i < kCodes.size(); ++i)
    if (static_cast<size_t>(kCodes[i].code) != i) return false;
  return true;
}
static_assert(inEnumOrder(), "one row per code, in the order of the enum");
// The order check looks only at rows that exist, so it cannot notice a last enumerator without
// one. ConnectTimeout is 20, hence 21 rows; an enumerator appended after it must take its place in
// this assertion.
static_assert(kCodes.size() == static_cast<size_t>(Code::ConnectTimeout) + 1, "a row for every code");

}  // namespace

std::span<const CodeInfo> codes() { return kCodes; }

// There is no bounds check: code must be one of the enumerators. The reference points into static
// data and stays valid.
const CodeInfo& infoOf(Code code) { return kCodes[static_cast<size_t>(code)]; }

}  // namespace chainpeek::diagnosis
