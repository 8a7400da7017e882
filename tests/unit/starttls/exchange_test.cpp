// Each protocol's exchange against a server's side given as the chunks it
// sends (one read each): what the client wrote, and how the exchange ended.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "starttls/exchange.h"
#include "starttls/plain_reader.h"
#include "starttls/protocols.h"
#include "unit/starttls/fake_conn.h"

namespace chainpeek::starttls {
namespace {

using testing::FakeConn;

// Agreed and Refused are both ok results, told apart by the accepted flag, while TimedOut is an
// error result of kind Timeout. A server that says no, talks nonsense or hangs up has given an
// answer; silence is a failure.
enum class End { Agreed, Refused, TimedOut };

// One scripted conversation and what must come of it. Rows are filled by position, so a new field
// belongs after silent and needs a default, or the existing rows shift. In TimedOut rows reply and
// reason stay empty and are not compared.
struct Case {
  const char* name;
  // An empty list with silent unset is a peer that closes before saying anything. Joining or
  // splitting strings here changes what a read returns, and with it whether bytes count as sent
  // before our request or after it.
  std::vector<std::string> server;  // one read each; then the server closes
  // Compared byte for byte, so it also pins how far the exchange got: an SMTP row that ends with
  // EHLO proves that STARTTLS was held back.
  std::string sent;                 // everything the client wrote
  End end;
  std::string reply;   // Agreed/Refused: the reply kept
  std::string reason;  // Refused: our words, or empty when the reply is shown
  bool silent = false;  // after the chunks, reads time out instead of ending
};

const ExchangeContext kContext{"127.0.0.1:40000", "chat.example"};

// The whole server script is queued before the exchange starts, and FakeConn does not wait for the
// client to write. What keeps the turns apart is the chunk border: one read never returns bytes of
// two chunks, so a reply in its own chunk is first seen when the exchange reads again.
void check(Exchange exchange, const Case& c, const ExchangeContext& context = kContext) {
  FakeConn conn;
  // Built from the iterator pair and not from a C string, so the NUL bytes in the PostgreSQL rows
  // survive.
  for (const std::string& chunk : c.server) conn.feed(Bytes(chunk.begin(), chunk.end()));
  conn.silent = c.silent;
  auto outcome = exchange(conn, context);
  // Compared before the timeout branch returns, so rows that end in silence also check what had
  // been written by then.
  EXPECT_EQ(std::string(asText(conn.written)), c.sent) << c.name;
  if (c.end == End::TimedOut) {
    // A failed ASSERT leaves check but not the caller's loop: error() is not reached on an ok
    // outcome, and the next row still runs.
    ASSERT_FALSE(outcome.ok()) << c.name;
    EXPECT_EQ(outcome.error().kind, ErrorKind::Timeout) << c.name;
    return;
  }
  // A refusal has to be ok as well, since accepted, reply and reason are read from the outcome
  // below.
  ASSERT_TRUE(outcome.ok()) << c.name << ": " << outcome.error().text;
  EXPECT_EQ(outcome->accepted, c.end == End::Agreed) << c.name;
  EXPECT_EQ(outcome->reply, c.reply) << c.name;
  EXPECT_EQ(outcome->reason, c.reason) << c.name;
}

// One byte more than kMaxLineSize and no line end, so the reader has to give up on the length
// instead of waiting for the line to finish.
const std::string kEndless(kMaxLineSize + 1, 'x');
// A reply queued before the request to start TLS would be read as its answer.
const std::string kSentBefore = "it sent more before we asked to start TLS";

// SMTP takes three turns: greeting, EHLO, STARTTLS. A refusal at one turn must keep the client
// from the next, which the sent column shows: nothing after a 554 greeting, EHLO alone after a 502
// or when STARTTLS is not listed, both commands before a 454.
TEST(SmtpExchange, Table) {
  const std::string greeting = "220 mx.example ESMTP\r\n";
  // A hyphen after the code means that more lines follow, a space marks the last one. STARTTLS
  // stands between two other extensions, so looking at the first or last line alone would not find
  // it.
  const std::string ehloOk = "250-mx.example\r\n250-PIPELINING\r\n250-STARTTLS\r\n250 8BITMIME\r\n";
  const std::string both = "EHLO [127.0.0.1]\r\nSTARTTLS\r\n";
  const std::string ehloOnly = "EHLO [127.0.0.1]\r\n";
  // Continuation lines without a closing one. Each is short, so it is their count that ends the
  // exchange and not their length, and since the reply never completes, none is kept.
  std::string manyLines;
  for (size_t i = 0; i < kMaxLines; ++i) manyLines += "220-banner\r\n";
  // Replies are kept without their line ends and joined by a newline. The keyword must match whole
  // but in either case: "250 starttls" counts, "250-STARTTLSX" does not. When the server hangs up,
  // the last complete reply is kept, so closing after the greeting leaves "220 mx.example ESMTP".
  // A 220 to STARTTLS agrees unless more bytes come with it, as the three behind "220 go" do.
  const Case cases[] = {
      {"agrees", {greeting, ehloOk, "220 2.0.0 Ready to start TLS\r\n"}, both, End::Agreed,
       "220 2.0.0 Ready to start TLS", ""},
      {"multi-line greeting and bare LF ends",
       {"220-mx.example ESMTP\n220-no UCE\n220 welcome\n", "250-mx.example\n250 starttls\n", "220 go\n"}, both,
       End::Agreed, "220 go", ""},
      {"a line split over reads", {"22", "0 hi\r", "\n", ehloOk, "220 go\r\n"}, both, End::Agreed, "220 go", ""},
      {"STARTTLS not listed", {greeting, "250-mx.example\r\n250-STARTTLSX\r\n250 SIZE\r\n"}, ehloOnly,
       End::Refused, "250-mx.example\n250-STARTTLSX\n250 SIZE", "it does not offer STARTTLS"},
      {"one-line EHLO reply offers nothing", {greeting, "250 mx.example\r\n"}, ehloOnly, End::Refused,
       "250 mx.example", "it does not offer STARTTLS"},
      {"greeting 554", {"554 5.3.2 No service\r\n"}, "", End::Refused, "554 5.3.2 No service", ""},
      {"greeting 421", {"421 4.3.2 Try later\r\n"}, "", End::Refused, "421 4.3.2 Try later", ""},
      {"EHLO 502", {greeting, "502 5.5.1 EHLO not implemented\r\n"}, ehloOnly, End::Refused,
       "502 5.5.1 EHLO not implemented", ""},
      {"EHLO 550", {greeting, "550 5.7.1 Not welcome\r\n"}, ehloOnly, End::Refused, "550 5.7.1 Not welcome",
       ""},
      {"STARTTLS 454", {greeting, ehloOk, "454 4.7.0 TLS not available due to local problem\r\n"}, both,
       End::Refused, "454 4.7.0 TLS not available due to local problem", ""},
      {"STARTTLS 501", {greeting, ehloOk, "501 5.5.4 Syntax error\r\n"}, both, End::Refused,
       "501 5.5.4 Syntax error", ""},
      {"STARTTLS 503", {greeting, ehloOk, "503 5.5.1 Already in TLS\r\n"}, both, End::Refused,
       "503 5.5.1 Already in TLS", ""},
      {"closes after the greeting", {greeting}, ehloOnly, End::Refused, "220 mx.example ESMTP",
       "it closed the connection"},
      {"closes at once", {}, "", End::Refused, "", "it closed the connection"},
      {"endless line", {kEndless}, "", End::Refused, "", "its reply was too long"},
      {"too many lines", {manyLines}, "", End::Refused, "", "it sent too many lines"},
      {"not SMTP", {"HTTP/1.1 400 Bad Request\r\n"}, "", End::Refused, "HTTP/1.1 400 Bad Request",
       "its reply is not SMTP"},
      {"codes differ within a reply", {"220-a\r\n250 b\r\n"}, "", End::Refused, "220-a\n250 b",
       "its reply is not SMTP"},
      {"more after agreeing", {greeting, ehloOk, "220 go\r\n\x16\x03\x01"}, both, End::Refused, "220 go",
       "it sent more after agreeing to start TLS"},
      {"go-ahead queued behind the EHLO reply", {greeting, ehloOk + "220 go\r\n"}, ehloOnly, End::Refused,
       "250-mx.example\n250-PIPELINING\n250-STARTTLS\n250 8BITMIME", kSentBefore},
      {"silent from the start", {}, "", End::TimedOut, "", "", true},
      {"silent after EHLO", {greeting}, ehloOnly, End::TimedOut, "", "", true},
  };
  for (const Case& c : cases) check(&smtpExchange, c);
}

// The port is dropped, and an IPv6 address gets the IPv6: tag and loses its zone, which means
// something only on the local host: "[fe80::1%eth0]:25" gives "[IPv6:fe80::1]".
TEST(SmtpExchange, ClientNameIsTheLocalAddressLiteral) {
  const std::pair<const char*, const char*> cases[] = {
      {"127.0.0.1:40000", "[127.0.0.1]"},
      {"[::1]:40000", "[IPv6:::1]"},
      {"[fe80::1%eth0]:25", "[IPv6:fe80::1]"},
  };
  for (const auto& [local, literal] : cases) EXPECT_EQ(smtpAddressLiteral(local), literal) << local;
  check(&smtpExchange, {"IPv6", {"220 hi\r\n", "250 mx\r\n"}, "EHLO [IPv6:::1]\r\n", End::Refused, "250 mx",
                        "it does not offer STARTTLS"},
        ExchangeContext{"[::1]:5000", ""});
}

// The greeting decides the number of turns. If it lists capabilities, STARTTLS goes out at once as
// a001; if not, CAPABILITY takes a001 and STARTTLS a002. The scripted answers must carry the
// matching tag: "a009 OK what" in answer to a001 is refused as not IMAP.
TEST(ImapExchange, Table) {
  const std::string withCaps = "* OK [CAPABILITY IMAP4rev1 SASL-IR STARTTLS LOGINDISABLED] ready\r\n";
  // IMAP4rev1 is free text here, outside a [CAPABILITY ...] code, so the client has learnt nothing
  // from it and must ask.
  const std::string plain = "* OK IMAP4rev1 ready\r\n";
  // The list may come in the greeting, in an untagged line or in the code of the tagged OK. After
  // the STARTTLS request an untagged "* OK" is passed over until the tagged answer comes, but such
  // a line already queued before the request ends in a refusal, and so does BYE. PREAUTH is
  // refused before anything is written, even with STARTTLS listed.
  const Case cases[] = {
      {"capabilities in the greeting", {withCaps, "a001 OK Begin TLS negotiation now\r\n"}, "a001 STARTTLS\r\n",
       End::Agreed, "a001 OK Begin TLS negotiation now", ""},
      {"capabilities asked for",
       {plain, "* CAPABILITY IMAP4rev1 starttls\r\na001 OK done\r\n", "a002 OK go\r\n"},
       "a001 CAPABILITY\r\na002 STARTTLS\r\n", End::Agreed, "a002 OK go", ""},
      {"capabilities in the answer's code", {plain, "a001 OK [CAPABILITY IMAP4rev1 STARTTLS] done\r\n",
                                              "* OK still here\r\na002 OK go\r\n"},
       "a001 CAPABILITY\r\na002 STARTTLS\r\n", End::Agreed, "a002 OK go", ""},
      {"greeting lists no STARTTLS", {"* OK [CAPABILITY IMAP4rev1 AUTH=PLAIN] ready\r\n"}, "", End::Refused,
       "* OK [CAPABILITY IMAP4rev1 AUTH=PLAIN] ready", "it does not offer STARTTLS"},
      {"CAPABILITY lists no STARTTLS", {plain, "* CAPABILITY IMAP4rev1\r\na001 OK done\r\n"},
       "a001 CAPABILITY\r\n", End::Refused, "a001 OK done", "it does not offer STARTTLS"},
      {"CAPABILITY refused", {plain, "a001 BAD unknown\r\n"}, "a001 CAPABILITY\r\n", End::Refused,
       "a001 BAD unknown", ""},
      {"STARTTLS NO", {withCaps, "a001 NO TLS unavailable\r\n"}, "a001 STARTTLS\r\n", End::Refused,
       "a001 NO TLS unavailable", ""},
      {"STARTTLS BAD", {withCaps, "a001 BAD command unknown\r\n"}, "a001 STARTTLS\r\n", End::Refused,
       "a001 BAD command unknown", ""},
      {"PREAUTH greeting", {"* PREAUTH [CAPABILITY IMAP4rev1 STARTTLS] logged in\r\n"}, "", End::Refused,
       "* PREAUTH [CAPABILITY IMAP4rev1 STARTTLS] logged in", ""},
      {"BYE greeting", {"* BYE too many connections\r\n"}, "", End::Refused, "* BYE too many connections", ""},
      {"BYE while waiting", {withCaps, "* BYE shutting down\r\n"}, "a001 STARTTLS\r\n", End::Refused,
       "* BYE shutting down", ""},
      {"another tag", {withCaps, "a009 OK what\r\n"}, "a001 STARTTLS\r\n", End::Refused, "a009 OK what",
       "its reply is not IMAP"},
      {"not IMAP", {"+OK POP3 ready\r\n"}, "", End::Refused, "+OK POP3 ready", "its reply is not IMAP"},
      {"closes after the greeting", {plain}, "a001 CAPABILITY\r\n", End::Refused, "* OK IMAP4rev1 ready",
       "it closed the connection"},
      {"endless line", {withCaps, kEndless}, "a001 STARTTLS\r\n", End::Refused,
       "* OK [CAPABILITY IMAP4rev1 SASL-IR STARTTLS LOGINDISABLED] ready", "its reply was too long"},
      {"more after agreeing", {withCaps, "a001 OK go\r\n* OK injected\r\n"}, "a001 STARTTLS\r\n", End::Refused,
       "a001 OK go", "it sent more after agreeing to start TLS"},
      {"untagged line queued behind the capabilities",
       {plain, "* CAPABILITY IMAP4rev1 STARTTLS\r\na001 OK done\r\n* OK go\r\n", "a002 OK go\r\n"},
       "a001 CAPABILITY\r\n", End::Refused, "a001 OK done", kSentBefore},
      {"silent", {withCaps}, "a001 STARTTLS\r\n", End::TimedOut, "", "", true},
  };
  for (const Case& c : cases) check(&imapExchange, c);
}

// quit is given nothing but the outcome, so the outcome has to carry the tags already spent. The
// direct conversation used a001, so its LOGOUT is a002; the other one used a001 and a002, so its
// LOGOUT is a003.
TEST(ImapExchange, LogoutTakesTheNextTag) {
  const Protocol& imap = *findProtocol("imap");
  FakeConn direct, asked;
  // strlen leaves out the closing NUL, which would otherwise be one more byte of input behind the
  // line.
  for (const char* chunk : {"* OK [CAPABILITY IMAP4rev1 STARTTLS] hi\r\n", "a001 OK go\r\n"})
    direct.feed(Bytes(chunk, chunk + std::strlen(chunk)));
  for (const char* chunk : {"* OK hi\r\n", "* CAPABILITY STARTTLS\r\na001 OK\r\n", "a002 OK go\r\n"})
    asked.feed(Bytes(chunk, chunk + std::strlen(chunk)));
  auto first = imapExchange(direct, kContext);
  auto second = imapExchange(asked, kContext);
  // ok() is tested first because accepted is read from an ok outcome, and ASSERT ends the test
  // before such an outcome would be handed to quit below.
  ASSERT_TRUE(first.ok() && first->accepted);
  ASSERT_TRUE(second.ok() && second->accepted);
  EXPECT_EQ(imap.quit(*first), "a002 LOGOUT\r\n");
  EXPECT_EQ(imap.quit(*second), "a003 LOGOUT\r\n");
}

// There is no capability step here: STLS follows directly on a good greeting. A server that lacks
// it shows this by its -ERR, which is kept as the reply with no reason of ours added.
TEST(Pop3Exchange, Table) {
  const std::string greeting = "+OK POP3 ready <1896.697170952@dbc.mtview.ca.us>\r\n";
  // The status word must stand alone: "+OK" without text agrees, while "+OKAY" is not POP3. When
  // the greeting and "+OK go" share a chunk, the second line is there before STLS is written, so
  // nothing is sent.
  const Case cases[] = {
      {"agrees", {greeting, "+OK Begin TLS negotiation\r\n"}, "STLS\r\n", End::Agreed,
       "+OK Begin TLS negotiation", ""},
      {"bare +OK", {"+OK\r\n", "+OK\r\n"}, "STLS\r\n", End::Agreed, "+OK", ""},
      {"STLS -ERR", {greeting, "-ERR Command not permitted when TLS active\r\n"}, "STLS\r\n", End::Refused,
       "-ERR Command not permitted when TLS active", ""},
      {"STLS unknown", {greeting, "-ERR unknown command\r\n"}, "STLS\r\n", End::Refused, "-ERR unknown command",
       ""},
      {"greeting -ERR", {"-ERR [SYS/TEMP] too busy\r\n"}, "", End::Refused, "-ERR [SYS/TEMP] too busy", ""},
      {"not POP3", {"+OKAY\r\n"}, "", End::Refused, "+OKAY", "its reply is not POP3"},
      {"answer not POP3", {greeting, "* OK\r\n"}, "STLS\r\n", End::Refused, "* OK", "its reply is not POP3"},
      {"closes after the greeting", {greeting}, "STLS\r\n", End::Refused,
       "+OK POP3 ready <1896.697170952@dbc.mtview.ca.us>", "it closed the connection"},
      {"endless line", {kEndless}, "", End::Refused, "", "its reply was too long"},
      {"go-ahead queued behind the greeting", {greeting + "+OK go\r\n"}, "", End::Refused,
       "+OK POP3 ready <1896.697170952@dbc.mtview.ca.us>", kSentBefore},
      {"silent", {}, "", End::TimedOut, "", "", true},
  };
  for (const Case& c : cases) check(&pop3Exchange, c);
}

// AUTH TLS follows directly on the 220 greeting, and 234 agrees to it. A 120 does not finish the
// greeting: the client reads on to the 220 before it writes.
TEST(FtpExchange, Table) {
  const std::string greeting = "220 (vsFTPd 3.0.3)\r\n";
  // Lines inside a multi-line reply may be free text: after "220-Welcome" neither "  to the
  // archive" nor "220-rules" ends it, but "220 ready" does. For the same reason "220-a" followed
  // by "b" is an unfinished reply and not a wrong one: the close is what refuses it, and no reply
  // is kept.
  const Case cases[] = {
      {"agrees", {greeting, "234 Proceed with negotiation.\r\n"}, "AUTH TLS\r\n", End::Agreed,
       "234 Proceed with negotiation.", ""},
      {"multi-line greeting with free text",
       {"220-Welcome\r\n  to the archive\r\n220-rules\r\n220 ready\r\n", "234 go\r\n"}, "AUTH TLS\r\n",
       End::Agreed, "234 go", ""},
      {"ready in minutes, then ready", {"120 ready in 1 minute\r\n", greeting, "234 go\r\n"}, "AUTH TLS\r\n",
       End::Agreed, "234 go", ""},
      {"greeting 421", {"421 Too many users\r\n"}, "", End::Refused, "421 Too many users", ""},
      {"AUTH 500", {greeting, "500 AUTH not understood\r\n"}, "AUTH TLS\r\n", End::Refused,
       "500 AUTH not understood", ""},
      {"AUTH 502", {greeting, "502 Command not implemented\r\n"}, "AUTH TLS\r\n", End::Refused,
       "502 Command not implemented", ""},
      {"AUTH 504", {greeting, "504 Security mechanism not understood\r\n"}, "AUTH TLS\r\n", End::Refused,
       "504 Security mechanism not understood", ""},
      {"AUTH 530", {greeting, "530 Please login with USER and PASS.\r\n"}, "AUTH TLS\r\n", End::Refused,
       "530 Please login with USER and PASS.", ""},
      {"AUTH 534", {greeting, "534 Request denied for policy reasons\r\n"}, "AUTH TLS\r\n", End::Refused,
       "534 Request denied for policy reasons", ""},
      {"AUTH 431", {greeting, "431 Unable to accept security mechanism\r\n"}, "AUTH TLS\r\n", End::Refused,
       "431 Unable to accept security mechanism", ""},
      {"not FTP", {"SSH-2.0-OpenSSH_9.2\r\n"}, "", End::Refused, "SSH-2.0-OpenSSH_9.2", "its reply is not FTP"},
      {"closes after the greeting", {greeting}, "AUTH TLS\r\n", End::Refused, "220 (vsFTPd 3.0.3)",
       "it closed the connection"},
      {"multi-line greeting never ends", {"220-a\r\n", "b\r\n"}, "", End::Refused, "", "it closed the connection"},
      {"endless line", {greeting, kEndless}, "AUTH TLS\r\n", End::Refused, "220 (vsFTPd 3.0.3)",
       "its reply was too long"},
      {"more after agreeing", {greeting, "234 go\r\n220 again\r\n"}, "AUTH TLS\r\n", End::Refused, "234 go",
       "it sent more after agreeing to start TLS"},
      {"go-ahead queued behind the greeting", {greeting + "234 go\r\n"}, "", End::Refused, "220 (vsFTPd 3.0.3)",
       kSentBefore},
      {"silent after the greeting", {greeting}, "AUTH TLS\r\n", End::TimedOut, "", "", true},
  };
  for (const Case& c : cases) check(&ftpExchange, c);
}

// Here the client speaks first, so the stream header is in the sent column of every row, even
// where the server turns out not to speak XMPP. The request follows only once features with a
// starttls in the TLS namespace have been read and nothing is queued behind them.
TEST(XmppExchange, Table) {
  // Built by xmppStreamHeader itself, so these rows check when the header is sent; its exact text
  // is pinned by StreamHeaderQuotesTheDomain below.
  const std::string open = xmppStreamHeader("chat.example");
  const std::string request = "<starttls xmlns='urn:ietf:params:xml:ns:xmpp-tls'/>";
  // The stream element is left open. What the server says later is a child of it, so the features
  // and proceed chunks rely on the prefix and default namespace declared here.
  const std::string stream =
      "<?xml version='1.0'?><stream:stream xmlns='jabber:client' xmlns:stream='http://etherx.jabber.org/streams' "
      "id='x1' from='chat.example' version='1.0' xml:lang='en'>";
  const std::string features =
      "<stream:features><starttls xmlns='urn:ietf:params:xml:ns:xmpp-tls'><required/></starttls>"
      "<mechanisms xmlns='urn:ietf:params:xml:ns:xmpp-sasl'><mechanism>PLAIN</mechanism></mechanisms>"
      "</stream:features>";
  const std::string noTls =
      "<stream:features><mechanisms xmlns='urn:ietf:params:xml:ns:xmpp-sasl'><mechanism>PLAIN</mechanism>"
      "</mechanisms></stream:features>";
  const std::string proceed = "<proceed xmlns='urn:ietf:params:xml:ns:xmpp-tls'/>";
  const std::string failure = "<failure xmlns='urn:ietf:params:xml:ns:xmpp-tls'/>";
  const std::string hostUnknown =
      "<stream:error><host-unknown xmlns='urn:ietf:params:xml:ns:xmpp-streams'/></stream:error>";
  // Entities that would expand a thousandfold, were they declared.
  const std::string doctype =
      "<!DOCTYPE s [<!ENTITY a 'aaaaaaaaaa'><!ENTITY b '&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;'>"
      "<!ENTITY c '&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;'>]>" +
      stream.substr(stream.find("<stream:stream")) + "<x>&c;</x>";
  // Twenty elements opened inside the stream element and none closed, 21 levels in all. No child
  // is ever complete, so the depth has to end the exchange, and it does so before the close is
  // noticed.
  std::string deep = stream;
  for (int i = 0; i < 20; ++i) deep += "<a>";
  // Elements are told by namespace and not by prefix: s:features works, while a starttls that
  // inherits jabber:client does not count as an offer. A reply is kept as the raw text of its
  // element, but where the XML itself is turned down everything received is kept, as with the
  // processing instruction. Even one space behind the features counts as sent before our request.
  // The endless text comes on top of the stream header, so the total passes kMaxExchangeBytes.
  const Case cases[] = {
      {"agrees", {stream, features, proceed}, open + request, End::Agreed, proceed, ""},
      {"all at once, features split", {stream + features.substr(0, 40), features.substr(40), proceed},
       open + request, End::Agreed, proceed, ""},
      {"prefix other than stream", {"<s:stream xmlns:s='http://etherx.jabber.org/streams' xmlns='jabber:client'>",
                                    "<s:features><starttls xmlns='urn:ietf:params:xml:ns:xmpp-tls'/></s:features>",
                                    "<proceed xmlns='urn:ietf:params:xml:ns:xmpp-tls'></proceed>"},
       open + request, End::Agreed, "<proceed xmlns='urn:ietf:params:xml:ns:xmpp-tls'></proceed>", ""},
      {"no starttls among features", {stream, noTls}, open, End::Refused, noTls, "it does not offer STARTTLS"},
      {"failure", {stream, features, failure + "</stream:stream>"}, open + request, End::Refused, failure, ""},
      {"stream error at once", {stream + hostUnknown + "</stream:stream>"}, open, End::Refused, hostUnknown, ""},
      {"stream error instead of proceed",
       {stream, features, "<stream:error><not-authorized xmlns='urn:ietf:params:xml:ns:xmpp-streams'/>"
                          "<text xmlns='urn:ietf:params:xml:ns:xmpp-streams'>go away</text></stream:error>"},
       open + request, End::Refused,
       "<stream:error><not-authorized xmlns='urn:ietf:params:xml:ns:xmpp-streams'/>"
       "<text xmlns='urn:ietf:params:xml:ns:xmpp-streams'>go away</text></stream:error>",
       ""},
      {"stream closed", {stream + "</stream:stream>"}, open, End::Refused, "</stream:stream>", ""},
      {"starttls outside the TLS namespace",
       {stream, "<stream:features><starttls/></stream:features>"}, open, End::Refused,
       "<stream:features><starttls/></stream:features>", "it does not offer STARTTLS"},
      {"not a stream", {"<html><body>hello</body></html>"}, open, End::Refused, "<html><body>hello</body></html>",
       "its reply is not XMPP"},
      {"not XML", {"220 smtp.example ESMTP\r\n"}, open, End::Refused, "220 smtp.example ESMTP\r\n",
       "its reply is not XMPP"},
      {"document type declaration", {doctype + features}, open, End::Refused, doctype + features,
       "its reply is not XMPP"},
      {"processing instruction", {stream + "<?evil x?>"}, open, End::Refused, stream + "<?evil x?>",
       "its reply is not XMPP"},
      {"nested too deep", {deep}, open, End::Refused, deep, "its reply is not XMPP"},
      {"features again instead of proceed", {stream, features, features}, open + request, End::Refused, features,
       "its reply is not XMPP"},
      {"closes after the stream header", {stream}, open, End::Refused, "", "it closed the connection"},
      {"closes after the features", {stream, features}, open + request, End::Refused, features,
       "it closed the connection"},
      {"more after proceed", {stream, features, proceed + "<message/>"}, open + request, End::Refused, proceed,
       "it sent more after agreeing to start TLS"},
      {"proceed queued behind the features", {stream, features + proceed}, open, End::Refused, features,
       kSentBefore},
      {"whitespace after the features", {stream, features + " "}, open, End::Refused, features, kSentBefore},
      {"endless text", {stream, std::string(kMaxExchangeBytes, 'x')}, open, End::Refused, "", "it sent too much"},
      {"silent after the features", {stream, features}, open + request, End::TimedOut, "", "", true},
  };
  for (const Case& c : cases) check(&xmppExchange, c);
}

// The domain lands in an attribute in single quotes, so a raw single quote would end it, and a raw
// ampersand or opening angle bracket would break the XML. Each special character must be replaced
// once: the ampersand that starts an entity must not be escaped again.
TEST(XmppExchange, StreamHeaderQuotesTheDomain) {
  EXPECT_EQ(xmppStreamHeader("a'b&c<d>\"e"),
            "<?xml version='1.0'?><stream:stream to='a&apos;b&amp;c&lt;d&gt;&quot;e' version='1.0' "
            "xmlns='jabber:client' xmlns:stream='http://etherx.jabber.org/streams'>");
}

// There is no greeting: the client writes its request at once, so every row has it as sent. The
// first byte of the answer decides: S agrees, N declines, E opens an error response, and another
// byte is refused with just that byte kept, as the H of HTTP is.
TEST(PostgresExchange, Table) {
  // The size is passed because the literal starts with a NUL and would otherwise give an empty
  // string. The first four bytes hold the length, 8, themselves included. The rest, read as two
  // 16-bit numbers, is 0x04d2 = 1234 and 0x162f = 5679, the pair named in the error text below.
  const std::string request("\0\0\0\x08\x04\xd2\x16\x2f", 8);
  // 'E', the length (itself included), the fields.
  static const char kFields[] =
      "SFATAL\0VFATAL\0C0A000\0Munsupported frontend protocol 1234.5679\0Fpostmaster.c\0L2200\0";
  const std::string fields(kFields, sizeof kFields);  // the array's own NUL ends the fields
  // fields is 83 bytes long, so the last length byte is 83 + 4 = 87 and the three before it are
  // zero. This works for up to 251 bytes of fields; beyond that the sum no longer fits in one
  // byte.
  const std::string error = std::string("E\0\0\0", 4) + static_cast<char>(fields.size() + 4) + fields;
  // The error rows differ in the length they announce. 00 01 00 00 is 65536 and is turned down
  // before any body arrives. 0x0a is 10, 4 for the length and 6 for SFATAL, which comes whole but
  // without a closing NUL. 0x40 is 64, so 60 bytes should follow, but 5 come before the close. A
  // well-formed error is kept as its severity and message, joined by a colon.
  const Case cases[] = {
      {"agrees", {"S"}, request, End::Agreed, "S", ""},
      {"N", {"N"}, request, End::Refused, "N", "it answered N, for no TLS"},
      {"error response", {error}, request, End::Refused, "FATAL: unsupported frontend protocol 1234.5679", ""},
      {"error response too long", {std::string("E\0\1\0\0", 5)}, request, End::Refused, "E",
       "its reply is not PostgreSQL"},
      {"error response without its end", {std::string("E\0\0\0\x0aSFATAL", 11)}, request, End::Refused,
       "SFATAL", "its reply is not PostgreSQL"},
      {"error response cut short", {std::string("E\0\0\0\x40SFATAL", 10)}, request, End::Refused, "E",
       "it closed the connection"},
      {"not PostgreSQL", {"HTTP/1.0 400\r\n"}, request, End::Refused, "H", "its reply is not PostgreSQL"},
      {"more after agreeing", {"S\x16\x03\x01"}, request, End::Refused, "S",
       "it sent more after agreeing to start TLS"},
      {"closes", {}, request, End::Refused, "", "it closed the connection"},
      {"silent", {}, request, End::TimedOut, "", "", true},
  };
  for (const Case& c : cases) check(&postgresExchange, c);
}

}  // namespace
}  // namespace chainpeek::starttls
