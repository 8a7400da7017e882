#include "verify/error_kind.h"

#include <string_view>

namespace chainpeek::verify {
namespace {

struct KindByPrefix {
  std::string_view prefix;
  const char* kind;
};

// Every text verify() can end with starts with one of these (errors.cpp
// composes them); the error-kind test holds the two together.
constexpr KindByPrefix kKinds[] = {
    {"x509: certificate signed by unknown authority", "unknown_authority"},
    {"x509: certificate is valid for ", "name_mismatch"},
    {"x509: certificate is not valid for any names", "name_mismatch"},
    {"x509: cannot validate certificate for ", "name_mismatch"},
    {"x509: certificate relies on legacy Common Name field", "name_mismatch"},
    {"x509: certificate specifies an incompatible key usage", "incompatible_usage"},
    {"x509: a root or intermediate certificate is not authorized to sign for this name", "name_constraints"},
    // The name-constraint comparison limit has no text of its own.
    {"x509: unknown error", "name_constraints"},
    {"x509: signature check attempts limit reached", "too_many_signatures"},
    {"x509: certificate is not authorized to sign other certificates", "not_authorized_to_sign"},
    {"x509: too many intermediates for path length constraint", "too_many_intermediates"},
};

constexpr std::string_view kValidity = "x509: certificate has expired or is not yet valid: current time ";

}  // namespace

const char* errorKind(const Error& error) {
  const std::string_view text = error.text;
  if (text.starts_with(kValidity)) {
    // Two of our own timestamps follow, joined by " is before " or " is after ".
    return text.find(" is before ", kValidity.size()) != std::string_view::npos ? "not_yet_valid" : "expired";
  }
  for (const KindByPrefix& k : kKinds)
    if (text.starts_with(k.prefix)) return k.kind;
  return "other";
}

}  // namespace chainpeek::verify
