// The text of a name attribute's value, for renderers that walk a raw Name
// themselves (the parsed Name keeps only nine attribute types).
#pragma once

#include <optional>
#include <string>

#include "base/bytes.h"
#include "x509/der.h"

namespace chainpeek::x509 {

// UTF8String, PrintableString, IA5String, NumericString and T61String as
// their bytes; BMPString converted to UTF-8. Nullopt for any other type, or
// for a BMPString that is not whole code units: the certificate parser
// refuses names holding such values.
std::optional<std::string> directoryStringText(der::Tag tag, ByteView content);

}  // namespace chainpeek::x509
