#include "cli/server_name.h"

#include <arpa/inet.h>

#include <string>

namespace chainpeek::cli {
namespace {

bool isAddressLiteral(const std::string& text) {
  unsigned char buf[16];
  return ::inet_pton(AF_INET, text.c_str(), buf) == 1 || ::inet_pton(AF_INET6, text.c_str(), buf) == 1;
}

// Brackets and a zone only matter for recognising a literal such as
// "[fe80::1%eth0]".
bool namesAnAddress(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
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
  std::string name(host);
  while (!name.empty() && name.back() == '.') name.pop_back();
  return name;
}

}  // namespace chainpeek::cli
