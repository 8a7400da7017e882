// Name constraints of a root or intermediate, applied to the subject
// alternative names of every certificate below it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "verify/cert_pool.h"

namespace chainpeek::verify {

inline constexpr long kMaxConstraintComparisons = 250000;

// Tests every SAN name of every certificate in below (that has a SAN
// extension), in encoded order, against constrained's subtrees, excluded
// before permitted. A DNS name with an empty label, or an absolute one, cannot
// be compared and fails wherever DNS subtrees exist.
// Each name adds the number of excluded, then permitted subtrees of its form
// to the comparison count; passing the limit fails with "x509: unknown error".
Status checkNameConstraints(const x509::Certificate& constrained, const std::vector<CertHandle>& below,
                            long limit = kMaxConstraintComparisons);

// Single comparisons, exposed for tests. Names and constraints are compared
// ignoring ASCII case; an empty constraint matches every name of its form.
bool dnsNameWithin(std::string_view name, std::string_view constraint);
// Result: 1 inside, 0 outside, -1 when the address cannot be parsed.
int emailWithin(std::string_view address, std::string_view constraint);
int uriWithin(std::string_view uri, std::string_view constraint);
// An IPv4 address and its IPv4-mapped IPv6 form are within the same ranges.
bool ipWithin(ByteView address, const x509::IpNet& net);

}  // namespace chainpeek::verify
