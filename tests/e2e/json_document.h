// A -json document as a consumer reads it: accepted by the published schema
// and parsed, with nothing on standard error.
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/json_schema.h"
#include "support/process.h"

namespace chainpeek::testing {

// A failed check is reported and gives an empty object.
inline nlohmann::json documentOf(const testsupport::ProcessResult& r) {
  EXPECT_EQ(testsupport::schemaViolation(r.out), "") << r.out;
  EXPECT_EQ(r.err, "");
  nlohmann::json doc = nlohmann::json::parse(r.out, nullptr, false);
  EXPECT_FALSE(doc.is_discarded()) << r.out;
  return doc.is_discarded() ? nlohmann::json::object() : doc;
}

}  // namespace chainpeek::testing
