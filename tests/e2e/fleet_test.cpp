// -targets end to end: a list of loopback targets with mixed outcomes checked
// at once, each line's document held against a single run of the same
// target, and the targets kept apart from each other's faults.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "support/cert_factory.h"
#include "support/json_schema.h"
#include "support/loopback_socket.h"
#include "support/process.h"
#include "support/scripted_peer.h"
#include "support/temp_dir.h"
#include "support/tls_server.h"

namespace chainpeek::testing {
namespace {

using nlohmann::json;
using testsupport::ProcessResult;
using testsupport::runChainpeek;

// Supplies the list for runs that read it from standard input with `-targets -`.
testsupport::ProcessOptions withInput(std::string input) {
  testsupport::ProcessOptions o;
  o.stdinData = std::move(input);
  return o;
}

struct Pki {
  Cert root, inter, leaf;
};

// Builds from the root down, because each certificate copies the subject key ID of its issuer and
// is signed by it.
Pki pki() {
  Pki p;
  p.root = rootCA("Fleet Root", makeKey(KeyKind::EcP256, 0, 61));
  CertSpec is;
  is.withCN("Fleet Intermediate").withKey(makeKey(KeyKind::EcP256, 0, 62));
  // `is.key` is read here, so `withKey` has to have run before this line.
  is.extensions = {ext::basicConstraints(true), ext::keyUsage(kuCertSign), ext::subjectKeyId(keyIdOf(is.key)),
                   ext::authorityKeyId(p.root.subjectKeyId)};
  p.inter = issue(is, p.root);
  CertSpec ls;
  ls.withCN("localhost").withKey(makeKey(KeyKind::EcP256, 0, 63));
  ls.extensions = {ext::dnsNames({"localhost"}), ext::extKeyUsage({oids::kServerAuth}),
                   ext::keyUsage(kuDigitalSignature), ext::authorityKeyId(p.inter.subjectKeyId)};
  p.leaf = issue(ls, p.inter);
  return p;
}

// `handshakes` has to match the number of runs that will reach this server, counted by the caller;
// the tests wait for the server once those runs are over.
std::unique_ptr<TlsServer> serve(const std::vector<Cert>& chain, int handshakes) {
  TlsServerOptions o;
  o.useChain(chain);
  o.handshakes = handshakes;
  return std::make_unique<TlsServer>(o);
}

// An SMTP server that declines to start TLS: the same answer every time.
Script smtpRefusal() {
  const std::string ehlo = "EHLO [127.0.0.1]\r\n";
  // Reads are by byte count, not by line. The EHLO line is 18 bytes, taken from the string above,
  // and `STARTTLS` with CR and LF is 10. A client that sent a different EHLO name would put the
  // script out of step.
  return Script()
      .send("220 mx\r\n")
      .readBytes(ehlo.size())
      .send("250-mx\r\n250 STARTTLS\r\n")
      .readBytes(10)
      .send("454 4.7.0 TLS not available\r\n")
      .close();
}

// What two runs of one target may differ in: elapsed times, the bytes
// received (an ECDSA signature's DER length varies by a byte or two), and
// the line.
json comparable(json doc) {
  doc["target"].erase("line");
  // A target that was never connected may have no connection object, and erasing a key from a json
  // value that is not an object throws.
  if (doc["connection"].is_object()) {
    doc["connection"].erase("elapsed_ms");
    doc["connection"].erase("bytes_received");
  }
  return doc;
}

// The documents of a JSON Lines output by their target.line.
std::map<int64_t, json> byLine(const std::string& out) {
  std::map<int64_t, json> docs;
  std::istringstream in(out);
  // Each line has to be a complete document, since parsing throws on anything else. The map sorts
  // by line number, so the order in which parallel targets finish does not matter.
  for (std::string line; std::getline(in, line);) {
    json doc = json::parse(line);
    // Read before the document is moved into the map on the next line.
    const int64_t number = doc["target"]["line"].get<int64_t>();
    EXPECT_TRUE(docs.emplace(number, std::move(doc)).second) << "two documents for line " << number;
  }
  return docs;
}

class FleetRun : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(tmp_.ok()); }
  TempDir tmp_{"fleet-e2e"};
  Pki pki_ = pki();
};

TEST_F(FleetRun, EachTargetsDocumentIsItsSingleRuns) {
  // Per kind: the line's text, how many lines, and the same target's
  // single-run options. Each server takes the fleet's lines and one more.
  const int kGood = 14, kPartial = 14, kSmtp = 6;
  // The extra handshake is for the single run made after the fleet; without it that run would find
  // no server to answer.
  auto good = serve({pki_.leaf, pki_.inter}, kGood + 1);
  auto partial = serve({pki_.leaf}, kPartial + 1);
  ScriptedPeerOptions smtpOptions;
  smtpOptions.connections = kSmtp + 1;
  ScriptedPeer smtp(smtpRefusal(), smtpOptions);
  LoopbackSocket silent;
  // Bound but not listening, so connections are refused while the port stays reserved for the
  // length of the test.
  LoopbackSocket refused(false, LoopbackSocket::Kind::BoundOnly);
  ASSERT_TRUE(good->ok() && partial->ok() && smtp.ok() && silent.error().empty() && refused.error().empty());

  struct Kind {
    std::string line;
    int count;
    // Empty for a line that has no single-run counterpart, here the malformed one.
    std::vector<std::string> single;
  };
  const auto port = [](uint16_t p) { return std::to_string(p); };
  const std::vector<Kind> kinds = {
      {"localhost:" + port(good->port()) + " -ip 127.0.0.1", kGood,
       {"-host", "localhost", "-ip", "127.0.0.1", "-port", port(good->port())}},
      {"localhost:" + port(partial->port()) + " -ip 127.0.0.1 -servername localhost", kPartial,
       {"-host", "localhost", "-ip", "127.0.0.1", "-port", port(partial->port()), "-servername", "localhost"}},
      {"localhost:" + port(smtp.port()) + " -starttls smtp -ip 127.0.0.1", kSmtp,
       {"-host", "localhost", "-ip", "127.0.0.1", "-port", port(smtp.port()), "-starttls", "smtp"}},
      {"127.0.0.1:" + port(silent.port()), 3, {"-host", "127.0.0.1", "-port", port(silent.port())}},
      {"127.0.0.1:" + port(refused.port()), 8, {"-host", "127.0.0.1", "-port", port(refused.port())}},
      {"localhost:notaport", 2, {}},
  };
  // Shared by the fleet and the single runs, so that their documents can be compared. The timeout
  // bounds the wait on the silent target.
  const std::vector<std::string> common = {"-roots", tmp_.write("roots.pem", pki_.root.pem()), "-json",
                                           "-exit-status", "-timeout", "5"};

  // Interleaved, after a comment and a blank line, so line numbers count them.
  std::string list = "# fleet\n\n";
  std::map<int64_t, size_t> kindOfLine;
  int64_t number = 2;
  // `kGood` has to be the largest count among the kinds, or the rounds would end before every line
  // was written.
  for (int round = 0; round < kGood; ++round) {
    for (size_t k = 0; k < kinds.size(); ++k) {
      if (round >= kinds[k].count) continue;
      list += kinds[k].line + "\n";
      kindOfLine[++number] = k;
    }
  }
  std::vector<std::string> args = {"-targets", tmp_.write("targets.txt", list), "-parallel", "16"};
  args.insert(args.end(), common.begin(), common.end());
  ProcessResult fleet = runChainpeek(args);
  EXPECT_EQ(fleet.exitStatus, 1) << fleet.err;  // the malformed lines are the worst
  EXPECT_EQ(fleet.err, "");

  // Indexed like `kinds`; a json null holds the place of a kind without a single run, so the
  // positions stay aligned.
  std::vector<json> singles;
  for (const Kind& kind : kinds) {
    if (kind.single.empty()) {
      singles.push_back(nullptr);
      continue;
    }
    std::vector<std::string> single = kind.single;
    single.insert(single.end(), common.begin(), common.end());
    ProcessResult r = runChainpeek(single);
    EXPECT_EQ(testsupport::schemaViolation(r.out), "") << r.out;
    singles.push_back(json::parse(r.out));
  }
  // Pins the first two kinds to their outcomes, so that the comparison below cannot pass merely
  // because both runs failed alike.
  EXPECT_EQ(singles[0]["outcome"], "verified");
  EXPECT_EQ(singles[1]["outcome"], "not_verified");

  std::map<int64_t, json> docs = byLine(fleet.out);
  std::vector<int64_t> seen, expected;
  for (const auto& [line, doc] : docs) seen.push_back(line);
  for (const auto& [line, kind] : kindOfLine) expected.push_back(line);
  // Both lists are sorted by their maps, so equality means that no line lacks a document and none
  // has one too many.
  EXPECT_EQ(seen, expected);
  std::vector<bool> validated(kinds.size(), false);
  for (const auto& [line, doc] : docs) {
    auto kind = kindOfLine.find(line);
    // An unknown line has already failed the comparison above; skipping it avoids using the end
    // iterator.
    if (kind == kindOfLine.end()) continue;
    // The schema is checked for one document of each kind, not for every line.
    if (!validated[kind->second]) {
      validated[kind->second] = true;
      EXPECT_EQ(testsupport::schemaViolation(doc.dump() + "\n"), "") << doc.dump();
    }
    // The error text contains the line's own number, so it is built for each line instead of being
    // compared with a shared document.
    if (singles[kind->second].is_null()) {
      EXPECT_EQ(doc["outcome"], "error");
      EXPECT_EQ(doc["error"], "targets line " + std::to_string(line) + ": invalid port \"notaport\"") << doc.dump();
      EXPECT_EQ(doc["target"]["host"], nullptr);
      EXPECT_EQ(doc["target"]["port"], nullptr);
      continue;
    }
    EXPECT_EQ(comparable(doc), comparable(singles[kind->second])) << "line " << line;
  }
  // Waited for only now, after the fleet and the single runs have used up the expected
  // connections.
  good->wait();
  partial->wait();
  smtp.wait();
}

// A flood and a silent peer among good targets change nothing for the good
// ones, and a target that leaves out its intermediate is not completed by
// another target's.
TEST_F(FleetRun, TargetsStayApart) {
  // Four handshakes for the four good lines of the list, and one for the partial server.
  auto good = serve({pki_.leaf, pki_.inter}, 4);
  auto partial = serve({pki_.leaf}, 1);
  ScriptedPeerOptions floodOptions;
  floodOptions.ioTimeout = std::chrono::milliseconds(5000);
  Bytes flood;
  // Seven bytes repeated 200,000 times, 1.4 MB in all.
  for (int i = 0; i < 200000; ++i) flood.insert(flood.end(), {0x15, 0x03, 0x03, 0x00, 0x02, 0x01, 0x70});
  // The flood starts only after the client's first record has been read, and the peer then waits
  // for the client to hang up.
  ScriptedPeer flooding(Script().readRecord().send(flood).readUntilClosed(), floodOptions);
  LoopbackSocket silent;
  ASSERT_TRUE(good->ok() && partial->ok() && flooding.ok() && silent.error().empty());

  const std::string goodLine = "localhost:" + std::to_string(good->port()) + " -ip 127.0.0.1";
  const std::string list = goodLine + "\n" + "127.0.0.1:" + std::to_string(flooding.port()) + "\n" + goodLine +
                           "\n" + "127.0.0.1:" + std::to_string(silent.port()) + "\n" + goodLine + "\n" +
                           "localhost:" + std::to_string(partial->port()) + " -ip 127.0.0.1\n" + goodLine + "\n";
  ProcessResult r = runChainpeek({"-targets", tmp_.write("targets.txt", list), "-json", "-timeout", "3", "-roots",
                                  tmp_.write("roots.pem", pki_.root.pem())});
  // The status stays 0 despite the failed targets because `-exit-status` is not given here.
  EXPECT_EQ(r.exitStatus, 0) << r.err;
  std::map<int64_t, json> docs = byLine(r.out);
  // Asserted first, because indexing the map with an absent line would quietly add a null
  // document.
  ASSERT_EQ(docs.size(), 7u) << r.out;
  for (int64_t line : {1, 3, 5, 7}) EXPECT_EQ(docs[line]["outcome"], "verified") << docs[line].dump();
  for (int64_t line : {2, 4}) EXPECT_EQ(docs[line]["outcome"], "no_connection") << docs[line].dump();
  const json& lonely = docs[6];
  EXPECT_EQ(lonely["outcome"], "not_verified");
  bool incomplete = false;
  // Looks through all the findings, so the test does not depend on their order or on there being
  // just one.
  for (const json& f : lonely["findings"]) incomplete = incomplete || f["code"] == "incomplete_chain";
  EXPECT_TRUE(incomplete) << lonely["findings"].dump();
  good->wait();
  partial->wait();
  flooding.wait();
}

// The text mode: the bundle's line once, a block per target, the summary.
TEST_F(FleetRun, TextBlocksThenASummary) {
  LoopbackSocket refused(false, LoopbackSocket::Kind::BoundOnly);
  ASSERT_TRUE(refused.error().empty());
  const std::string roots = tmp_.write("roots.pem", pki_.root.pem());
  const std::string target = "127.0.0.1:" + std::to_string(refused.port());
  // The input starts with a UTF-8 byte order mark and its first line ends in CR LF. The expected
  // text shows neither, so both have to be dropped before the target is parsed. One target at a
  // time keeps the blocks in list order.
  ProcessResult r = runChainpeek({"-targets", "-", "-parallel", "1", "-roots", roots},
                                 withInput("\xef\xbb\xbf" + target + "\r\n[::1\n"));
  EXPECT_EQ(r.exitStatus, 0);
  // The malformed second line gets its own block and counts as an error in the summary, while the
  // refused connection counts under no_connection.
  EXPECT_EQ(r.out, "I'm going to use '" + roots + "' as my roots\n== " + target + "\nI'm going to connect to '" +
                       target + "'...\nOh no! I failed to connect :( err='dial tcp " + target +
                       ": connect: connection refused'\n== [::1\ntargets line 2: address [::1: missing ']' in address\n"
                       "== summary: 2 targets\nverified 0, expiring 0, not_verified 0, no_connection 1, error 1\n"
                       "line 1: " + target + ": no_connection (dial)\nline 2: [::1: error\n");
}

// The list is refused with the options its lines replace, and an unreadable
// or empty one ends the run at once.
TEST(FleetCommandLine, RefusalsAndEmptyLists) {
  struct Case {
    std::vector<std::string> args;
    std::string stdinData;
    // `out` is compared whole, `errStart` only with the beginning of the error output, so longer
    // text may follow it.
    std::string out, errStart;
    int status;
  };
  const Case cases[] = {
      {{"-targets", "-", "-host", "a.test"}, "", "", "-targets and -host cannot be used together\n", 2},
      {{"-port", "1", "-targets", "-"}, "", "", "-targets and -port cannot be used together\n", 2},
      {{"-targets", "-", "-ldap"}, "", "", "-targets and -ldap cannot be used together\n", 2},
      {{"-targets", "-", "-file", "x.pem"}, "", "", "-targets and -file cannot be used together\n", 2},
      {{"-targets", "-", "-parallel", "257"}, "", "", "invalid value \"257\" for flag -parallel: value out of range\n", 2},
      {{"-targets", "-", "-parallel", "0"}, "", "", "invalid value \"0\" for flag -parallel: value out of range\n", 2},
      {{"-targets", "/nonexistent/list"}, "", "",
       "Could not read the targets file: open /nonexistent/list: no such file or directory\n", 1},
      {{"-targets", "-", "-json", "-exit-status"}, "# nothing\n\n", "", "", 0},
  };
  for (const Case& c : cases) {
    ProcessResult r = runChainpeek(c.args, withInput(c.stdinData));
    EXPECT_EQ(r.out, c.out) << c.args[0] << " " << c.args[2];
    EXPECT_EQ(r.err.substr(0, c.errStart.size()), c.errStart) << c.args[2];
    // An empty prefix matches any text, so a row that expects no error output needs this separate
    // check.
    if (c.errStart.empty()) {
      EXPECT_EQ(r.err, "");
    }
    EXPECT_EQ(r.exitStatus, c.status) << c.args[2];
  }
}

}  // namespace
}  // namespace chainpeek::testing
