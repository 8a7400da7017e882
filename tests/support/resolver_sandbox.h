// Runs a piece of code where the system resolver talks only to a fake DNS
// server on loopback, so tests can see failed lookups without ever asking the
// machine's real resolver.
//
//   auto r = testing::runWithFakeResolver(testing::DnsAnswer::NxDomain, [] {
//     auto c = net::dial("nowhere.test:443", steady_clock::now() + 2s);
//     return c ? std::string("connected") : c.error().text;
//   });
//   if (r.skipped) GTEST_SKIP() << r.skipReason;
//   EXPECT_EQ(r.output, "dial tcp: lookup nowhere.test: no such host");
//   EXPECT_THAT(r.queries, Contains("nowhere.test"));
//
// The body runs in a forked child with a private network namespace (only its
// own loopback, brought up) and a private mount namespace whose
// /etc/resolv.conf names 127.0.0.1 and whose /etc/nsswitch.conf says
// "hosts: files dns". The fake server lives in the child and dies with it.
// The body must not touch gtest: its result travels back as text.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace chainpeek::testing {

enum class DnsAnswer {
  NxDomain,  // every query gets "no such name"
  Silent,    // queries are read and never answered
};

struct SandboxResult {
  bool skipped = false;     // namespaces unavailable; see skipReason
  std::string skipReason;
  std::string output;       // what the body returned
  std::vector<std::string> queries;  // names the fake server was asked for, in order
};

// Gives up on (and kills) the child after `limit`; the output then says so.
// A non-empty hostsFile replaces /etc/hosts inside the sandbox, so names
// with several addresses can be made up without any DNS answer.
SandboxResult runWithFakeResolver(DnsAnswer answer, const std::function<std::string()>& body,
                                  std::chrono::seconds limit = std::chrono::seconds(60),
                                  const std::string& hostsFile = "");

}  // namespace chainpeek::testing
