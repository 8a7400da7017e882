#include "verify/name_constraints.h"

#include <algorithm>
#include <array>
#include <cstdint>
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

constexpr size_t kNone = static_cast<size_t>(-1);

// The subtrees of one form and list (excluded or permitted), by text. A
// name's first subtree is found by looking up the few parts of the name that
// could hold it (see the two functions below) rather than by comparing it
// with every subtree, which for the hundreds of names and subtrees the
// comparison limit allows would make most of a verification's time.
//
// Every part looked up is a suffix of the name, so the texts are kept
// reversed and sorted, and a name is read once from its end: each character
// narrows the range of texts that still agree with the suffix read so far,
// and a text exactly as long as that suffix leads the range. A name of n
// characters costs n binary searches, however many dots it has; hashing each
// suffix whole would cost the square of its length.
class SubtreeIndex {
 public:
  explicit SubtreeIndex(std::vector<std::string> texts) : size_(texts.size()) {
    entries_.reserve(texts.size());
    for (size_t i = 0; i < texts.size(); ++i) {
      std::reverse(texts[i].begin(), texts[i].end());
      entries_.push_back({std::move(texts[i]), i});
    }
    std::sort(entries_.begin(), entries_.end(), [](const Entry& a, const Entry& b) {
      return a.reversed != b.reversed ? a.reversed < b.reversed : a.index < b.index;
    });
    // Of equal texts the lowest index, which sorted first, stays.
    entries_.erase(std::unique(entries_.begin(), entries_.end(),
                               [](const Entry& a, const Entry& b) { return a.reversed == b.reversed; }),
                   entries_.end());
  }

  size_t size() const { return size_; }

  // The lowest index of a text equal to name.substr(p) for a p where
  // wanted(p) holds, or kNone.
  template <class Wanted>
  size_t firstSuffix(std::string_view name, Wanted wanted) const {
    size_t first = kNone;
    size_t lo = 0, hi = entries_.size();
    // Invariant: the entries in [lo, hi) are those whose first `depth`
    // characters are the name's last `depth` characters, reversed.
    for (size_t depth = 0; lo < hi; ++depth) {
      // A text that ends here sorts before every longer one in the range.
      if (entries_[lo].reversed.size() == depth) {
        if (wanted(name.size() - depth)) first = std::min(first, entries_[lo].index);
        ++lo;
      }
      if (depth == name.size()) break;
      // The rest are longer, and sorted by their next character.
      const auto c = static_cast<unsigned char>(name[name.size() - 1 - depth]);
      const auto at = [depth](const Entry& e) { return static_cast<unsigned char>(e.reversed[depth]); };
      auto begin = entries_.begin() + static_cast<std::ptrdiff_t>(lo);
      auto end = entries_.begin() + static_cast<std::ptrdiff_t>(hi);
      auto from = std::partition_point(begin, end, [&](const Entry& e) { return at(e) < c; });
      auto to = std::partition_point(from, end, [&](const Entry& e) { return at(e) == c; });
      lo = static_cast<size_t>(from - entries_.begin());
      hi = static_cast<size_t>(to - entries_.begin());
    }
    return first;
  }

  // The lowest index of a constraint with exactly this text, or kNone.
  size_t find(std::string_view text) const {
    return firstSuffix(text, [](size_t p) { return p == 0; });
  }

 private:
  struct Entry {
    std::string reversed;
    size_t index;
  };
  size_t size_;  // every subtree, repeated texts included
  std::vector<Entry> entries_;
};

// The first subtree holding a lowered host under hostWithinLowered: the
// empty constraint; the host itself, unless it begins with a dot (a text
// with a leading dot holds only longer hosts); and every part of the host
// from one of its dots on, other than the whole.
size_t firstHostWithin(const SubtreeIndex& index, std::string_view host) {
  return index.firstSuffix(host, [host](size_t p) {
    if (p == host.size()) return true;
    if (p == 0) return host.front() != '.';
    return host[p] == '.';
  });
}

// The same for a lowered DNS name under domainWithinLowered, which also
// takes, after any dot, the rest of the name as the domain it lies in.
size_t firstDomainWithin(const SubtreeIndex& index, std::string_view name) {
  return index.firstSuffix(name, [name](size_t p) {
    if (p == name.size()) return true;
    if (p == 0) return name.front() != '.';
    return name[p] == '.' || (name[p - 1] == '.' && name[p] != '.');
  });
}

// One list of IP ranges (excluded or permitted) in a single 128-bit form,
// so that a comparison is two masked 64-bit words instead of a byte loop
// with the two address sizes sorted out each time. IPv4 ranges and
// addresses take their IPv4-mapped form: the name test holds an IPv4
// address and its mapped form to be one address, and a mapped range's
// all-ones prefix then keeps every other IPv6 address out of an IPv4 range,
// just as ipWithin decides it.
class IpRangeList {
 public:
  explicit IpRangeList(const std::vector<x509::IpNet>& nets) {
    ranges_.reserve(nets.size());
    for (size_t i = 0; i < nets.size(); ++i) {
      const x509::IpNet& n = nets[i];
      if (n.mask.size() != n.address.size()) continue;  // holds no address
      auto net = widened(n.address);
      auto mask = widened(n.mask, 0xff);
      if (!net || !mask) continue;
      ranges_.push_back({(*net)[0] & (*mask)[0], (*net)[1] & (*mask)[1], (*mask)[0], (*mask)[1], i});
    }
  }

  // The lowest index of a range holding the address, or kNone.
  size_t firstHolding(ByteView address) const {
    auto a = widened(address);
    if (!a) return kNone;
    for (const Range& r : ranges_)
      if ((((*a)[0] & r.maskHigh) == r.high) && (((*a)[1] & r.maskLow) == r.low)) return r.index;
    return kNone;
  }

 private:
  struct Range {
    uint64_t high, low, maskHigh, maskLow;
    size_t index;
  };
  using Words = std::array<uint64_t, 2>;

  // 16 bytes as they are, 4 bytes behind the mapped prefix (whose bytes are
  // prefixByte for a mask, so that an IPv4 mask also demands the prefix).
  static std::optional<Words> widened(ByteView bytes, uint8_t prefixByte = 0) {
    uint8_t full[16];
    if (bytes.size() == 16) {
      std::copy(bytes.begin(), bytes.end(), full);
    } else if (bytes.size() == 4) {
      std::fill(full, full + 10, prefixByte);
      full[10] = full[11] = 0xff;
      std::copy(bytes.begin(), bytes.end(), full + 12);
    } else {
      return std::nullopt;
    }
    Words w{};
    for (int i = 0; i < 16; ++i) w[i / 8] = (w[i / 8] << 8) | full[i];
    return w;
  }

  std::vector<Range> ranges_;
};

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

// One name form's work: the count, the order of the tests and the texts.
class Checker {
 public:
  explicit Checker(long limit) : limit_(limit) {}

  // firstWithin(excluded) -> the lowest index of a subtree of that list
  // holding the name, or kNone. Only called for a parsable name. Every
  // subtree of a list counts as compared, whether or not it was looked at.
  template <class FirstWithin, class Describe>
  Status check(const char* form, const std::string& name, bool parsable, size_t excludedCount,
               size_t permittedCount, FirstWithin firstWithin, Describe describeExcluded) {
    count_ += static_cast<long>(excludedCount);
    if (count_ > limit_) return errors::tooManyConstraintComparisons();
    if (excludedCount > 0) {
      if (!parsable) return unparsable(form, name);
      if (size_t i = firstWithin(true); i != kNone)
        return errors::nameConstraintViolation(std::string(form) + " " + quote(name) +
                                               " is excluded by constraint " +
                                               quote(describeExcluded(i)));
    }
    count_ += static_cast<long>(permittedCount);
    if (count_ > limit_) return errors::tooManyConstraintComparisons();
    if (permittedCount == 0) return Status::success();
    if (!parsable) return unparsable(form, name);
    if (firstWithin(false) != kNone) return Status::success();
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

// Mailbox subtrees in one index: a host or domain by its lowered text, a
// whole mailbox as its local part, "@" and its lowered domain. A domain never
// holds an "@" (the mailbox and the constraint are split at their last one),
// so host texts and whole mailboxes cannot be taken for one another.
std::string mailboxText(const MailboxConstraint& c) { return c.wholeMailbox ? c.local + "@" + c.domain : c.domain; }
std::string mailboxText(const Mailbox& box) { return box.local + "@" + box.domain; }

std::vector<std::string> mailboxTexts(const std::vector<std::string>& in) {
  std::vector<std::string> out;
  for (const MailboxConstraint& c : mailboxConstraints(in)) out.push_back(mailboxText(c));
  return out;
}

size_t firstMailboxWithin(const SubtreeIndex& index, const Mailbox& box) {
  return std::min(firstHostWithin(index, box.domain), index.find(mailboxText(box)));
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
  const SubtreeIndex dnsExcluded(lowered(nc.excludedDnsDomains));
  const SubtreeIndex dnsPermitted(lowered(nc.permittedDnsDomains));
  const SubtreeIndex emailExcluded(mailboxTexts(nc.excludedEmailAddresses));
  const SubtreeIndex emailPermitted(mailboxTexts(nc.permittedEmailAddresses));
  const SubtreeIndex uriExcluded(lowered(nc.excludedUriDomains));
  const SubtreeIndex uriPermitted(lowered(nc.permittedUriDomains));
  const IpRangeList ipExcluded(nc.excludedIpRanges);
  const IpRangeList ipPermitted(nc.permittedIpRanges);
  Checker checker(limit);

  // Name by name in the order the extension lists them: that order decides
  // which violation is reported, and where the comparison limit strikes.
  const auto checkOne = [&](const x509::Certificate& c, x509::AltNameRef ref) -> Status {
    switch (ref.form) {
      case x509::AltNameRef::Form::Dns: {
        const std::string& name = c.dnsNames[ref.index];
        const std::string low = asciiLower(name);
        return checker.check(
            "DNS name", name, parsableDnsName(low), dnsExcluded.size(), dnsPermitted.size(),
            [&](bool excluded) { return firstDomainWithin(excluded ? dnsExcluded : dnsPermitted, low); },
            [&](size_t i) { return nc.excludedDnsDomains[i]; });
      }
      case x509::AltNameRef::Form::Email: {
        const std::string& name = c.emailAddresses[ref.index];
        std::optional<Mailbox> box = parseMailbox(name);
        return checker.check(
            "email address", name, box.has_value(), emailExcluded.size(), emailPermitted.size(),
            [&](bool excluded) { return firstMailboxWithin(excluded ? emailExcluded : emailPermitted, *box); },
            [&](size_t i) { return nc.excludedEmailAddresses[i]; });
      }
      case x509::AltNameRef::Form::Ip: {
        const Bytes& address = c.ipAddresses[ref.index];
        return checker.check(
            "IP address", formatIpAddress(address), true, nc.excludedIpRanges.size(), nc.permittedIpRanges.size(),
            [&](bool excluded) { return (excluded ? ipExcluded : ipPermitted).firstHolding(address); },
            [&](size_t i) { return formatNet(nc.excludedIpRanges[i]); });
      }
      case x509::AltNameRef::Form::Uri: {
        const std::string& name = c.uris[ref.index];
        std::optional<std::string> host;
        if (auto h = uriHost(name)) host = asciiLower(*h);
        return checker.check(
            "URI", name, host.has_value(), uriExcluded.size(), uriPermitted.size(),
            [&](bool excluded) { return firstHostWithin(excluded ? uriExcluded : uriPermitted, *host); },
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
