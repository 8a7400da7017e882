/*
 * Fetches from a local HttpServer and checks both halves of each result, the fact (URL, error
 * text, status, byte count) and the body. The fixture registers the paths, and the tests make
 * their own sessions, because a session carries its deadline and its count of requests from one
 * fetch to the next. The server's request log is the second witness: it tells a fetch that was
 * refused before anything was sent from one that failed during the exchange.
 */
#include "fetch/session.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/http_server.h"
#include "support/loopback_socket.h"

namespace chainpeek::fetch::test {
namespace {

using testing::HttpReply;
using testing::HttpServer;
using Transfer = HttpReply::Transfer;

// Byte i is i * 7 modulo 256, so byte 37 is 259 - 256 = 3. As 7 is odd, the pattern repeats only
// every 256 bytes, and a lost or shifted piece of another length shows up in a comparison.
Bytes filled(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 7);
  return b;
}

HttpReply ok(Bytes body, Transfer transfer = Transfer::Length) { return HttpReply{200, "", std::move(body), transfer}; }
HttpReply redirect(std::string to) { return HttpReply{302, std::move(to), {}, Transfer::Length}; }

class Fetching : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so no test reports fetch errors
    // when the server itself did not start.
    ASSERT_EQ(server_.error(), "");
    server_.serve("/der", ok(filled(1500)));
    server_.serve("/chunked", ok(filled(5000), Transfer::Chunked));
    server_.serve("/exactly-cap", ok(filled(kDefaultMaxBytes)));
    server_.serve("/over-cap", ok(filled(kDefaultMaxBytes + 1)));
    // A chunked reply announces no total length, so the excess can only be noticed while the body
    // arrives.
    server_.serve("/over-cap-chunked", ok(filled(kDefaultMaxBytes + 1000), Transfer::Chunked));
    // Three redirects, one of them relative, then the object.
    server_.serve("/r3", redirect(server_.url("/r3-2")));
    // Relative to /r3-2 this resolves to /r3-3.
    server_.serve("/r3-2", redirect("r3-3"));
    server_.serve("/r3-3", redirect(server_.url("/der")));
    // One hop more than /r3: the server sees /r4, /r3, /r3-2 and /r3-3, and the fourth redirect,
    // to /der, is not followed.
    server_.serve("/r4", redirect(server_.url("/r3")));
    server_.serve("/to-https", redirect("https://127.0.0.1:" + std::to_string(server_.port()) + "/der"));
    server_.serve("/to-file", redirect("file:///etc/passwd"));
    server_.serve("/drip", ok(filled(100), Transfer::Drip));
  }

  HttpServer server_;
};

TEST_F(Fetching, EachOutcomeHasItsFact) {
  // Holding the port without listening makes connects to it fail for as long as this object lives.
  testing::LoopbackSocket refusing(false, testing::LoopbackSocket::Kind::BoundOnly);
  ASSERT_EQ(refusing.error(), "");
  const std::string https = "https://127.0.0.1:" + std::to_string(server_.port()) + "/der";
  struct Case {
    std::string url;
    size_t maxBytes;
    std::optional<std::string> error;  // none: the object is served
    // Empty when no reply came; after a refused redirect it is the 302 of the last reply.
    std::optional<long> status;
    // Counts what was received even when the body is withheld, as with the 8 bytes of the 404.
    size_t bytes;     // over maxBytes: any count above it
    size_t requests;  // what the server saw
  } cases[] = {
      {server_.url("/der"), kDefaultMaxBytes, std::nullopt, 200, 1500, 1},
      {server_.url("/chunked"), kDefaultMaxBytes, std::nullopt, 200, 5000, 1},
      {server_.url("/exactly-cap"), kDefaultMaxBytes, std::nullopt, 200, kDefaultMaxBytes, 1},
      {"HTTP://127.0.0.1:" + std::to_string(server_.port()) + "/der", kDefaultMaxBytes, std::nullopt, 200, 1500, 1},
      {server_.url("/r3"), kDefaultMaxBytes, std::nullopt, 200, 1500, 4},
      {server_.url("/r4"), kDefaultMaxBytes, "more than 3 redirects", 302, 0, 4},
      {server_.url("/to-https"), kDefaultMaxBytes, "a redirect to a URL that is not http:", 302, 0, 1},
      {server_.url("/to-file"), kDefaultMaxBytes, "a redirect to a URL that is not http:", 302, 0, 1},
      {server_.url("/missing"), kDefaultMaxBytes, "HTTP 404", 404, 8, 1},
      {server_.url("/over-cap"), kDefaultMaxBytes, "larger than 65536 bytes", 200, kDefaultMaxBytes + 1, 1},
      {server_.url("/over-cap-chunked"), kDefaultMaxBytes, "larger than 65536 bytes", 200, kDefaultMaxBytes + 1, 1},
      {server_.url("/der"), 1000, "larger than 1000 bytes", 200, 1001, 1},
      {https, kDefaultMaxBytes, "not an http: URL", std::nullopt, 0, 0},
      {"file:///etc/passwd", kDefaultMaxBytes, "not an http: URL", std::nullopt, 0, 0},
      {"ftp://127.0.0.1/der", kDefaultMaxBytes, "not an http: URL", std::nullopt, 0, 0},
  };
  // The log grows over the whole loop, so each case is judged by the difference from this mark.
  size_t seen = 0;
  for (const Case& c : cases) {
    // A shared session would reach its limit of 8 requests after the first five cases (1 + 1 + 1 +
    // 1 + 4).
    Session session(0);
    FetchResult r = session.fetch(c.url, Purpose::CaIssuers, c.maxBytes);
    EXPECT_EQ(r.fact.url, c.url);
    EXPECT_EQ(r.fact.error ? std::optional<std::string>(r.fact.error->text) : std::nullopt, c.error) << c.url;
    EXPECT_EQ(r.fact.httpStatus, c.status) << c.url;
    // The 1001 in the 1000-byte case only selects this branch; a count of 1500 would pass too.
    if (c.bytes > c.maxBytes) EXPECT_GT(r.fact.bytes, c.maxBytes) << c.url;
    else EXPECT_EQ(r.fact.bytes, c.bytes) << c.url;
    // An error must leave the body empty, even when part of it had arrived.
    EXPECT_EQ(r.body, c.error ? Bytes{} : filled(c.bytes)) << c.url;
    EXPECT_EQ(server_.requests().size() - seen, c.requests) << c.url;
    seen = server_.requests().size();
  }

  // A refused connection gives libcurl's own words.
  Session session(0);
  FetchResult r = session.fetch("http://" + refusing.address() + "/der", Purpose::CaIssuers);
  ASSERT_TRUE(r.fact.error);
  // Looks for the port alone, since the rest of the wording belongs to libcurl.
  EXPECT_NE(r.fact.error->text.find(std::to_string(refusing.port())), std::string::npos) << r.fact.error->text;
  EXPECT_EQ(r.fact.httpStatus, std::nullopt);
}

TEST_F(Fetching, ADripEndsAtTheRunsDeadlineAndLaterFetchesDoNotStart) {
  // The one second covers the session as a whole, not each fetch.
  Session session(1);
  FetchResult drip = session.fetch(server_.url("/drip"), Purpose::CaIssuers);
  ASSERT_TRUE(drip.fact.error);
  EXPECT_EQ(drip.fact.error->text, "time limit reached");
  // The status line came before the deadline, so the status is kept although the body is
  // incomplete.
  EXPECT_EQ(drip.fact.httpStatus, 200);
  EXPECT_LT(drip.fact.bytes, 100u);
  EXPECT_TRUE(drip.body.empty());

  // /der is answered at once in other tests, so only the spent deadline can make this fail.
  FetchResult after = session.fetch(server_.url("/der"), Purpose::CaIssuers);
  ASSERT_TRUE(after.fact.error);
  EXPECT_EQ(after.fact.error->text, "time limit reached");
  EXPECT_EQ(server_.requests(), std::vector<std::string>{"/drip"});

  // A negative -timeout is a limit already reached.
  Session expired(-1);
  FetchResult none = expired.fetch(server_.url("/der"), Purpose::CaIssuers);
  ASSERT_TRUE(none.fact.error);
  EXPECT_EQ(none.fact.error->text, "time limit reached");
  EXPECT_EQ(server_.requests().size(), 1u);
}

TEST_F(Fetching, EightRequestsARunFromAnyNumberOfThreads) {
  // Eight threads at once through one session, then one more request.
  Session session(0);
  // Sized before the threads start, so the references they hold stay valid and each thread writes
  // its own element without a lock.
  std::vector<FetchResult> results(kMaxRequestsPerRun);
  std::vector<std::thread> threads;
  for (FetchResult& r : results)
    threads.emplace_back([&session, &r, this] { r = session.fetch(server_.url("/chunked"), Purpose::CaIssuers); });
  for (std::thread& t : threads) t.join();
  for (const FetchResult& r : results) {
    // The message is evaluated only on failure, so a missing error is not dereferenced on success.
    EXPECT_TRUE(r.ok()) << r.fact.error->text;
    EXPECT_EQ(r.body, filled(5000));
  }
  FetchResult ninth = session.fetch(server_.url("/der"), Purpose::CaIssuers);
  ASSERT_TRUE(ninth.fact.error);
  EXPECT_EQ(ninth.fact.error->text, "the limit of 8 requests per run is reached");

  // Redirects count: two chains of three take a fresh session's eight.
  Session chains(0);
  // Each chain costs four requests, three redirects and the object, so 4 + 4 uses up the eight.
  EXPECT_TRUE(chains.fetch(server_.url("/r3"), Purpose::CaIssuers).ok());
  EXPECT_TRUE(chains.fetch(server_.url("/r3"), Purpose::CaIssuers).ok());
  EXPECT_FALSE(chains.fetch(server_.url("/der"), Purpose::CaIssuers).ok());
  // Eight requests from each session; the two refused fetches add nothing.
  EXPECT_EQ(server_.requests().size(), 2 * kMaxRequestsPerRun);
}

TEST_F(Fetching, WithoutTheLibraryEveryFetchFailsAndNothingElse) {
  Library absent({"libchainpeek-absent-curl.so.4"});
  Session session(0, absent);
  // The second round shows that the failure stays the same once loading has already been tried.
  for (int i = 0; i < 2; ++i) {
    FetchResult r = session.fetch(server_.url("/der"), Purpose::CaIssuers);
    ASSERT_TRUE(r.fact.error);
    EXPECT_EQ(r.fact.error->text, "HTTP fetching needs libcurl (install the libcurl4 package)");
    EXPECT_EQ(r.fact.httpStatus, std::nullopt);
  }
  EXPECT_TRUE(server_.requests().empty());
  // The process's own library is untouched by that.
  EXPECT_TRUE(Session(0).fetch(server_.url("/der"), Purpose::CaIssuers).ok());
}

// Sets environment variables for one test and puts the old values back.
class ScopedEnv {
 public:
  void set(const char* name, const std::optional<std::string>& value) {
    const char* old = std::getenv(name);
    // Copied before the change, because setenv or unsetenv may invalidate the pointer from getenv.
    saved_.push_back({name, old ? std::optional<std::string>(old) : std::nullopt});
    put(name, value);
  }
  ~ScopedEnv() {
    // Newest first, so that a name set twice ends with the value it had before the first set.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) put(it->first.c_str(), it->second);
  }

 private:
  static void put(const char* name, const std::optional<std::string>& value) {
    if (value) setenv(name, value->c_str(), 1);
    else unsetenv(name);
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(Fetching, ProxiesComeFromTheLowerCaseVariablesOnly) {
  testing::LoopbackSocket refusing(false, testing::LoopbackSocket::Kind::BoundOnly);
  ASSERT_EQ(refusing.error(), "");
  // A proxy that refuses connections: a fetch that succeeds while this is set did not go through
  // it.
  const std::string dead = "http://" + refusing.address();
  HttpServer proxy;
  ASSERT_EQ(proxy.error(), "");
  // The proxy answers for a loopback address nothing listens on.
  const std::string behindProxy = "http://127.0.0.2:9/der";
  // Registered under the full URL, because a client sends a proxy the absolute URL in its request
  // line.
  proxy.serve(behindProxy, ok(filled(1500)));

  {
    ScopedEnv env;
    for (const char* name : {"HTTP_PROXY", "ALL_PROXY", "all_proxy"}) env.set(name, dead);
    // Cleared so that settings inherited from the surrounding environment cannot decide the
    // outcome.
    env.set("http_proxy", std::nullopt);
    env.set("no_proxy", std::nullopt);
    FetchResult direct = Session(0).fetch(server_.url("/der"), Purpose::CaIssuers);
    EXPECT_TRUE(direct.ok()) << direct.fact.error->text;
  }
  {
    ScopedEnv env;
    env.set("http_proxy", proxy.url(""));
    env.set("no_proxy", std::nullopt);
    env.set("NO_PROXY", "127.0.0.2");
    FetchResult viaProxy = Session(0).fetch(behindProxy, Purpose::CaIssuers);
    EXPECT_TRUE(viaProxy.ok()) << viaProxy.fact.error->text;
    EXPECT_EQ(proxy.requests(), std::vector<std::string>{behindProxy});
  }
  {
    ScopedEnv env;
    env.set("http_proxy", dead);
    // The proxy is dead, so success here means the exemption was applied.
    env.set("no_proxy", "127.0.0.1");
    FetchResult exempt = Session(0).fetch(server_.url("/der"), Purpose::CaIssuers);
    EXPECT_TRUE(exempt.ok()) << exempt.fact.error->text;
  }
}

}  // namespace
}  // namespace chainpeek::fetch::test
