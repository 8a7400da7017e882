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

// Label-by-label match of a lowered pattern against a lowered host, with a
// first label "*" matching exactly one label.
bool matchHostnames(std::string_view pattern, std::string_view host);

}  // namespace chainpeek::verify
