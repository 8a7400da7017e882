// A stable word for each class of verification failure, for programs that
// read the result: the error texts may grow details, these words do not.
#pragma once

#include "base/error.h"

namespace chainpeek::verify {

// "unknown_authority", "name_mismatch", "expired", "not_yet_valid",
// "incompatible_usage", "name_constraints", "too_many_signatures",
// "not_authorized_to_sign", "too_many_intermediates", or "other" (an
// unhandled critical extension, a system store that could not be loaded).
const char* errorKind(const Error& verificationError);

}  // namespace chainpeek::verify
