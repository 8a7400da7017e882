// A distinguished name on one line, the way findings and the compact view
// name certificates: RFC 4514, read from the raw Name so that no attribute
// is lost, then made safe for a terminal.
#pragma once

#include <string>

#include "base/bytes.h"

namespace chainpeek::report {

// The most specific RDN first, RDNs separated by ',' and the values of a
// multi-valued RDN by '+', in encoded order. Types by their short names
// (CN, L, ST, O, OU, C, STREET, DC, UID, emailAddress, serialNumber,
// postalCode), values with RFC 4514's escapes; any other type as its dotted
// OID and '#' with the hex of the value's DER. The result has passed
// escapeControls. A Name that does not parse gives "" (a parsed
// certificate's names always do).
std::string oneLineName(ByteView rawNameDer);

}  // namespace chainpeek::report
