// Every error text the verifier composes has the word a program reads in
// place of it; a text that changes without its word fails here.
#include "verify/error_kind.h"

#include <gtest/gtest.h>

#include "verify/errors.h"

namespace chainpeek::verify {
namespace {

TEST(ErrorKind, EachVerifierErrorHasItsWord) {
  const Timestamp t{1'900'000'000, 0};
  x509::Certificate candidate;
  candidate.subject.commonName = "Candidate";
  struct Case {
    Error error;
    const char* kind;
  };
  const Case cases[] = {
      {errors::unknownAuthority(), "unknown_authority"},
      {errors::unknownAuthority(errors::badEcdsaSignature(), candidate), "unknown_authority"},
      {errors::unknownAuthority(errors::insecureAlgorithm(x509::SignatureAlgorithm::SHA1WithRSA), candidate),
       "unknown_authority"},
      {errors::validForOtherNames({"a.test", "b.test"}, "c.test"), "name_mismatch"},
      {errors::notValidForAnyNames("c.test"), "name_mismatch"},
      {errors::noIpSans("192.0.2.1"), "name_mismatch"},
      {errors::legacyCommonName(), "name_mismatch"},
      // The host text is the user's and may say anything.
      {errors::validForOtherNames({"a.test"}, " is before "), "name_mismatch"},
      {errors::expired(t, Timestamp{t.seconds - 1, 0}), "expired"},
      {errors::notYetValid(t, Timestamp{t.seconds + 1, 0}), "not_yet_valid"},
      {errors::incompatibleKeyUsage(), "incompatible_usage"},
      {errors::nameConstraintViolation("DNS name \"a.test\" is not permitted by any constraint"),
       "name_constraints"},
      {errors::tooManyConstraintComparisons(), "name_constraints"},
      {errors::signatureCheckLimit(), "too_many_signatures"},
      {errors::notAuthorizedToSign(), "not_authorized_to_sign"},
      {errors::tooManyIntermediates(), "too_many_intermediates"},
      {errors::unhandledCriticalExtension(), "other"},
      {errors::systemRootsUnavailable(Error("open /nowhere: no such file or directory")), "other"},
  };
  for (const Case& c : cases) EXPECT_STREQ(errorKind(c.error), c.kind) << c.error.text;
}

}  // namespace
}  // namespace chainpeek::verify
