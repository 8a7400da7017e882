// Checks a -json document the way a consumer would: strict UTF-8, parsed by
// Python's json module and validated against doc/chainpeek.schema.json by
// python3-jsonschema (JSON Schema 2020-12).
#pragma once

#include <string>

namespace chainpeek::testsupport {

// "" when the document is accepted; otherwise why not.
std::string schemaViolation(const std::string& document);

}  // namespace chainpeek::testsupport
