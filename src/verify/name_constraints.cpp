#include "verify/name_constraints.h"

#include <algorithm>
#include <cstdio>
#include <optional>

#include "base/text.h"
#include "verify/errors.h"
#include "verify/name_match.h"

namespace chainpeek::verify {
namespace {

// A name the constraint check can compare: labels separated by single
// dots, none of them empty. An absolute name ("a.example.", which the name
// test accepts as "a.example") or one with an empty label would slip past
// the suffix comparison, so it is refused instead.
bool parsableDnsName(std::string_view name) {
  if (name.empty() || name.front() == '.' || name.back() == '.') return false;
  return name.find("..") == std::string_view::npos;
}

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Both already lowered. "example.com" covers itself and every name below
// it; ".example.com" only the names below it.
bool domainWithinLowered(std::string_view name, std::string_view constraint) {
  if (constraint.empty()) return true;
  if (constraint.front() == '.') return name.size() > constraint.size() && endsWith(name, constraint);
  if (name.size() == constraint.size()) return name == constraint;
  return name.size() > constraint.size() && endsWith(name, constraint) &&
         name[name.size() - constraint.size() - 1] == '.';
}

// A host constraint (mailbox domain, URI host): without a leading dot it
// names exactly one host, with one it names every host below.
bool hostWithinLowered(std::string_view host, std::string_view constraint) {
  if (constraint.empty()) return true;
  if (constraint.front() == '.') return host.size() > constraint.size() && endsWith(host, constraint);
  return host == constraint;
}

std::optional<std::string_view> uriHost(std::string_view uri) {
  size_t colon = uri.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  std::string_view rest = uri.substr(colon + 1);
  if (rest.substr(0, 2) != "//") return std::nullopt;
  rest.remove_prefix(2);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  size_t at = authority.rfind('@');
  if (at != std::string_view::npos) authority.remove_prefix(at + 1);
  if (!authority.empty() && authority.front() == '[') return std::nullopt;  // IP literal
  size_t portColon = authority.rfind(':');
  if (portColon != std::string_view::npos) authority = authority.substr(0, portColon);
  if (authority.empty() || parseIpAddress(authority)) return std::nullopt;
  return authority;
}

std::string formatNet(const x509::IpNet& net) {
  std::string out = formatIpAddress(net.address);
  int ones = 0;
  bool contiguous = true, seenZero = false;
  for (uint8_t b : net.mask) {
    for (int bit = 7; bit >= 0; --bit) {
      bool set = (b >> bit) & 1;
      if (set && seenZero) contiguous = false;
      if (set) ++ones; else seenZero = true;
    }
  }
  if (contiguous) return out + "/" + std::to_string(ones);
  out += "/";
  char buf[4];
  for (uint8_t b : net.mask) {
    std::snprintf(buf, sizeof buf, "%02x", b);
    out += buf;
  }
  return out;
}

// One name form's work: a name, its subtrees, the comparison and the texts.
class Checker {
 public:
  explicit Checker(long limit) : limit_(limit) {}

  // match(constraintIndex) -> 1 inside, 0 outside, -1 unparsable name.
  template <class Match, class Describe>
  Status check(const char* form, const std::string& name, size_t excludedCount,
               size_t permittedCount, Match match, Describe describeExcluded) {
    count_ += static_cast<long>(excludedCount);
    if (count_ > limit_) return errors::tooManyConstraintComparisons();
    for (size_t i = 0; i < excludedCount; ++i) {
      int r = match(true, i);
      if (r < 0) return unparsable(form, name);
      if (r > 0)
        return errors::nameConstraintViolation(std::string(form) + " " + quote(name) +
                                               " is excluded by constraint " +
                                               quote(describeExcluded(i)));
    }
    count_ += static_cast<long>(permittedCount);
    if (count_ > limit_) return errors::tooManyConstraintComparisons();
    if (permittedCount == 0) return Status::success();
    for (size_t i = 0; i < permittedCount; ++i) {
      int r = match(false, i);
      if (r < 0) return unparsable(form, name);
      if (r > 0) return Status::success();
    }
    return errors::nameConstraintViolation(std::string(form) + " " + quote(name) +
                                           " is not permitted by any constraint");
  }

 private:
  static Status unparsable(const char* form, const std::string& name) {
    return errors::nameConstraintViolation("cannot parse " + std::string(form) + " " + quote(name));
  }

  long limit_;
  long count_ = 0;
};

std::vector<std::string> lowered(const std::vector<std::string>& in) {
  std::vector<std::string> out;
  out.reserve(in.size());
  for (const auto& s : in) out.push_back(asciiLower(s));
  return out;
}

struct Mailbox {
  std::string local;   // as written
  std::string domain;  // lowered
};

struct MailboxConstraint {
  bool wholeMailbox = false;  // "user@host" rather than a host or ".domain"
  std::string local;
  std::string domain;  // lowered
};

std::optional<Mailbox> parseMailbox(std::string_view address) {
  size_t at = address.rfind('@');
  if (at == std::string_view::npos || at == 0 || at + 1 == address.size()) return std::nullopt;
  return Mailbox{std::string(address.substr(0, at)), asciiLower(address.substr(at + 1))};
}

std::vector<MailboxConstraint> mailboxConstraints(const std::vector<std::string>& in) {
  std::vector<MailboxConstraint> out;
  for (const std::string& c : in) {
    size_t at = c.rfind('@');
    if (at == std::string::npos) out.push_back({false, "", asciiLower(c)});
    else out.push_back({true, c.substr(0, at), asciiLower(std::string_view(c).substr(at + 1))});
  }
  return out;
}

bool mailboxWithin(const Mailbox& box, const MailboxConstraint& c) {
  if (c.wholeMailbox) return box.local == c.local && box.domain == c.domain;
  return hostWithinLowered(box.domain, c.domain);
}

}  // namespace

bool dnsNameWithin(std::string_view name, std::string_view constraint) {
  return domainWithinLowered(asciiLower(name), asciiLower(constraint));
}

int emailWithin(std::string_view address, std::string_view constraint) {
  auto box = parseMailbox(address);
  if (!box) return -1;
  return mailboxWithin(*box, mailboxConstraints({std::string(constraint)}).front()) ? 1 : 0;
}

int uriWithin(std::string_view uri, std::string_view constraint) {
  auto host = uriHost(uri);
  if (!host) return -1;
  return hostWithinLowered(asciiLower(*host), asciiLower(constraint)) ? 1 : 0;
}

bool ipWithin(ByteView address, const x509::IpNet& net) {
  if (net.mask.size() != net.address.size()) return false;
  // The name test takes an IPv4 address and its IPv4-mapped form as one
  // address, so a range of either size must see it in both forms.
  static const uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  uint8_t widened[16];
  if (address.size() == 16 && net.address.size() == 4) {
    if (!std::equal(kMappedPrefix, kMappedPrefix + 12, address.begin())) return false;
    address = address.subspan(12);
  } else if (address.size() == 4 && net.address.size() == 16) {
    std::copy(kMappedPrefix, kMappedPrefix + 12, widened);
    std::copy(address.begin(), address.end(), widened + 12);
    address = ByteView(widened, 16);
  }
  if (address.size() != net.address.size()) return false;
  for (size_t i = 0; i < address.size(); ++i) {
    if ((address[i] & net.mask[i]) != (net.address[i] & net.mask[i])) return false;
  }
  return true;
}

Status checkNameConstraints(const x509::Certificate& constrained, const std::vector<CertHandle>& below,
                            long limit) {
  const x509::NameConstraints& nc = constrained.nameConstraints;
  // Lowered once per test: the comparisons below are then plain byte
  // compares, which keeps the worst case the limit allows cheap.
  const std::vector<std::string> dnsExcluded = lowered(nc.excludedDnsDomains);
  const std::vector<std::string> dnsPermitted = lowered(nc.permittedDnsDomains);
  const std::vector<MailboxConstraint> emailExcluded = mailboxConstraints(nc.excludedEmailAddresses);
  const std::vector<MailboxConstraint> emailPermitted = mailboxConstraints(nc.permittedEmailAddresses);
  const std::vector<std::string> uriExcluded = lowered(nc.excludedUriDomains);
  const std::vector<std::string> uriPermitted = lowered(nc.permittedUriDomains);
  Checker checker(limit);

  // Name by name in the order the extension lists them: that order decides
  // which violation is reported, and where the comparison limit strikes.
  const auto checkOne = [&](const x509::Certificate& c, x509::AltNameRef ref) -> Status {
    switch (ref.form) {
      case x509::AltNameRef::Form::Dns: {
        const std::string& name = c.dnsNames[ref.index];
        const std::string low = asciiLower(name);
        const bool parsable = parsableDnsName(low);
        return checker.check(
            "DNS name", name, dnsExcluded.size(), dnsPermitted.size(),
            [&](bool excluded, size_t i) {
              if (!parsable) return -1;
              return domainWithinLowered(low, excluded ? dnsExcluded[i] : dnsPermitted[i]) ? 1 : 0;
            },
            [&](size_t i) { return nc.excludedDnsDomains[i]; });
      }
      case x509::AltNameRef::Form::Email: {
        const std::string& name = c.emailAddresses[ref.index];
        std::optional<Mailbox> box = parseMailbox(name);
        return checker.check(
            "email address", name, emailExcluded.size(), emailPermitted.size(),
            [&](bool excluded, size_t i) {
              if (!box) return -1;
              return mailboxWithin(*box, excluded ? emailExcluded[i] : emailPermitted[i]) ? 1 : 0;
            },
            [&](size_t i) { return nc.excludedEmailAddresses[i]; });
      }
      case x509::AltNameRef::Form::Ip: {
        const Bytes& address = c.ipAddresses[ref.index];
        return checker.check(
            "IP address", formatIpAddress(address), nc.excludedIpRanges.size(), nc.permittedIpRanges.size(),
            [&](bool excluded, size_t i) {
              return ipWithin(address, excluded ? nc.excludedIpRanges[i] : nc.permittedIpRanges[i]) ? 1 : 0;
            },
            [&](size_t i) { return formatNet(nc.excludedIpRanges[i]); });
      }
      case x509::AltNameRef::Form::Uri: {
        const std::string& name = c.uris[ref.index];
        std::optional<std::string> host;
        if (auto h = uriHost(name)) host = asciiLower(*h);
        return checker.check(
            "URI", name, uriExcluded.size(), uriPermitted.size(),
            [&](bool excluded, size_t i) {
              if (!host) return -1;
              return hostWithinLowered(*host, excluded ? uriExcluded[i] : uriPermitted[i]) ? 1 : 0;
            },
            [&](size_t i) { return nc.excludedUriDomains[i]; });
      }
    }
    return Status::success();
  };

  for (const CertHandle& handle : below) {
    const x509::Certificate& c = handle->cert();
    if (!c.hasSubjectAltName) continue;
    for (const x509::AltNameRef& ref : c.altNameOrder) {
      Status s = checkOne(c, ref);
      if (!s) return s;
    }
  }
  return Status::success();
}

}  // namespace chainpeek::verify
