/*
 * Turns the host text of a target into the name a connection announces, with an empty string where
 * the text is an IPv4 or IPv6 literal. The functions share one literal test, namesAnAddress, and
 * differ in what they strip before it and in what they return for a literal.
 */
#include "cli/server_name.h"

#include <arpa/inet.h>

#include <string>

#include "verify/name_match.h"

namespace chainpeek::cli {
namespace {

bool isAddressLiteral(const std::string& text) {
  // Sixteen bytes hold the larger of the two results, an IPv6 address; the bytes themselves are
  // discarded.
  unsigned char buf[16];
  return ::inet_pton(AF_INET, text.c_str(), buf) == 1 || ::inet_pton(AF_INET6, text.c_str(), buf) == 1;
}

std::string_view withoutBrackets(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return host;
}

std::string_view withoutTrailingDots(std::string_view name) {
  while (!name.empty() && name.back() == '.') name.remove_suffix(1);
  return name;
}

// Brackets and a zone only matter for recognising a literal such as
// "[fe80::1%eth0]".
bool namesAnAddress(std::string_view host) {
  // Brackets go first because a zone sits inside them: "[fe80::1%eth0]" becomes "fe80::1%eth0",
  // then "fe80::1".
  host = withoutBrackets(host);
  if (size_t percent = host.rfind('%'); percent != std::string_view::npos && percent > 0)
    host = host.substr(0, percent);
  return isAddressLiteral(std::string(host));
}

}  // namespace

std::string serverNameFor(std::string_view hostname) {
  std::string_view host = hostname;
  if (size_t colon = host.rfind(':'); colon != std::string_view::npos) host = host.substr(0, colon);
  return serverNameFromHost(host);
}

std::string serverNameFromHost(std::string_view host) {
  if (namesAnAddress(host)) return {};
  return std::string(withoutTrailingDots(host));
}

std::string serverNameGiven(std::string_view given) {
  const std::string_view name = withoutTrailingDots(given);
  if (namesAnAddress(name)) return {};
  return std::string(name);
}

Status acceptServerName(std::string_view given) {
  if (given.empty()) return Status::success();
  const std::string_view name = withoutTrailingDots(given);
  // A value of dots alone is empty by now and goes on to serverNameSyntax, unlike a value that was
  // not given.
  if (!name.empty() && namesAnAddress(name)) return Status::success();
  return verify::serverNameSyntax(name);
}

std::string xmppDomain(std::string_view given) {
  const std::string_view name = withoutTrailingDots(given);
  // Only the brackets go; a zone stays in the result.
  if (namesAnAddress(name)) return std::string(withoutBrackets(name));
  return std::string(name);
}

}  // namespace chainpeek::cli
