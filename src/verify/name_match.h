// Does certificate 0 belong to the name the user asked for? Host names,
// single-label wildcards, and IPv4/IPv6 literals (optionally in brackets).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"
#include "x509/certificate.h"

namespace chainpeek::verify {

// Success when one SAN entry of leaf matches name; otherwise the error that
// explains the mismatch best (legacy Common Name, no IP SANs, no names, or
// the list of names the certificate is valid for).
Status verifyHostname(const x509::Certificate& leaf, const std::string& name);

// Dotted-decimal IPv4 (4 bytes, no leading zeros) or textual IPv6 (16 bytes,
// no zone); nullopt for anything else.
std::optional<Bytes> parseIpAddress(std::string_view text);

// Dotted decimal for 4 bytes, RFC 5952 for 16 (IPv4-mapped as ::ffff:a.b.c.d).
std::string formatIpAddress(ByteView address);

// Host-name syntax: letters, digits, '-' (not first in a label) and '_',
// no empty label. A host may end in one dot; a pattern may start with "*".
bool validHostname(std::string_view text, bool isPattern);

// One byte of a host-name label by the rule above; `first` when it starts
// the label.
bool isLabelByte(char c, bool first);

// Whether `name` (trailing dots already removed, not an address literal) can
// be announced as a server name: labels by the rule above, 1 to 63 bytes
// each, at most 253 bytes in all. The error is the first that applies of
// "not a host name", "a label is longer than 63 bytes", "longer than 253
// bytes" and "not ASCII; give its A-label (xn--…) form"; bytes above 0x7F
// are judged by the last alone, so a name in another script gets that
// advice.
Status serverNameSyntax(std::string_view name);

// Label-by-label match of a lowered pattern against a lowered host, with a
// first label "*" matching exactly one label.
bool matchHostnames(std::string_view pattern, std::string_view host);

}  // namespace chainpeek::verify
