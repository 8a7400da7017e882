// XMPP STARTTLS (RFC 6120 5.4): open the client stream, read the stream
// features, which must offer <starttls/>, send <starttls/>, expect
// <proceed/>. The server's XML goes through expat, kept from everything a
// stream may not hold (RFC 6120 11.1): a document type declaration, and with
// it every entity beyond the predefined ones, stops the parse, as does a
// processing instruction; depth and element count are capped, and the
// reader caps the bytes.
#include <expat.h>

#include <deque>
#include <memory>
#include <string_view>
#include <type_traits>
#include <variant>

#include "starttls/exchange.h"
#include "starttls/plain_reader.h"

namespace chainpeek::starttls {
namespace {

constexpr char kName[] = "XMPP";
// Names as expat reports them with namespace processing: "URI local".
constexpr std::string_view kStream = "http://etherx.jabber.org/streams stream";
constexpr std::string_view kFeatures = "http://etherx.jabber.org/streams features";
constexpr std::string_view kStreamError = "http://etherx.jabber.org/streams error";
constexpr std::string_view kStartTls = "urn:ietf:params:xml:ns:xmpp-tls starttls";
constexpr std::string_view kProceed = "urn:ietf:params:xml:ns:xmpp-tls proceed";
constexpr std::string_view kFailure = "urn:ietf:params:xml:ns:xmpp-tls failure";
// Stream features nest two or three levels; a stream error, three.
constexpr int kMaxDepth = 16;
constexpr int kMaxElements = 1024;
constexpr size_t kReadSize = 4096;

struct ParserFree {
  void operator()(XML_Parser p) const { XML_ParserFree(p); }
};
using ParserHandle = std::unique_ptr<std::remove_pointer_t<XML_Parser>, ParserFree>;

// A child of the stream, once its end tag has been parsed.
struct Element {
  enum class Kind { Features, Proceed, Failure, StreamError, StreamEnd, Other };
  Kind kind = Kind::Other;
  std::string raw;        // its bytes as sent
  size_t end = 0;         // offset just past it in the stream
  bool startTls = false;  // features: <starttls/> is among them
};

// The server's side of the stream, fed as it arrives.
class ServerStream {
 public:
  ServerStream() : parser_(XML_ParserCreateNS("UTF-8", ' ')) {
    if (!parser_) return;
    XML_Parser p = parser_.get();
    XML_SetUserData(p, this);
    XML_SetElementHandler(p, &ServerStream::onStart, &ServerStream::onEnd);
    XML_SetStartDoctypeDeclHandler(p, &ServerStream::onDoctype);
    XML_SetProcessingInstructionHandler(p, &ServerStream::onInstruction);
    XML_SetParamEntityParsing(p, XML_PARAM_ENTITY_PARSING_NEVER);
  }

  bool ready() const { return parser_ != nullptr; }

  // False once the bytes are not an XMPP stream.
  bool feed(ByteView bytes) {
    received_.append(asText(bytes));
    if (broken_) return false;
    if (XML_Parse(parser_.get(), reinterpret_cast<const char*>(bytes.data()), static_cast<int>(bytes.size()),
                  XML_FALSE) != XML_STATUS_OK)
      broken_ = true;
    return !broken_;
  }

  std::deque<Element>& elements() { return elements_; }
  size_t received() const { return received_.size(); }
  // What arrived after the last complete child: the reply shown when the
  // rest makes no sense.
  std::string tail() const { return received_.substr(std::min(lastEnd_, received_.size())); }

 private:
  static ServerStream& self(void* data) { return *static_cast<ServerStream*>(data); }

  void stop() {
    broken_ = true;
    XML_StopParser(parser_.get(), XML_FALSE);
  }
  size_t eventStart() const { return static_cast<size_t>(XML_GetCurrentByteIndex(parser_.get())); }
  size_t eventEnd() const { return eventStart() + static_cast<size_t>(XML_GetCurrentByteCount(parser_.get())); }

  static void XMLCALL onStart(void* data, const XML_Char* name, const XML_Char**) {
    ServerStream& s = self(data);
    if (s.broken_) return;
    if (++s.depth_ > kMaxDepth || ++s.count_ > kMaxElements) return s.stop();
    const std::string_view n(name);
    if (s.depth_ == 1 && n != kStream) return s.stop();
    if (s.depth_ == 2) {
      s.child_ = Element{};
      s.childName_ = n;
      s.childStart_ = s.eventStart();
    }
    if (s.depth_ == 3 && s.childName_ == kFeatures && n == kStartTls) s.child_.startTls = true;
  }

  static void XMLCALL onEnd(void* data, const XML_Char* name) {
    ServerStream& s = self(data);
    if (s.broken_) return;
    if (s.depth_ == 2) {
      Element& e = s.child_;
      const std::string_view n = s.childName_;
      e.kind = n == kFeatures      ? Element::Kind::Features
               : n == kProceed     ? Element::Kind::Proceed
               : n == kFailure     ? Element::Kind::Failure
               : n == kStreamError ? Element::Kind::StreamError
                                   : Element::Kind::Other;
      e.end = s.eventEnd();
      e.raw = s.received_.substr(s.childStart_, e.end - s.childStart_);
      s.lastEnd_ = e.end;
      s.elements_.push_back(std::move(e));
    } else if (s.depth_ == 1) {
      Element e;
      e.kind = Element::Kind::StreamEnd;
      e.end = s.eventEnd();
      e.raw = s.received_.substr(s.eventStart(), e.end - s.eventStart());
      s.lastEnd_ = e.end;
      s.elements_.push_back(std::move(e));
    }
    --s.depth_;
  }

  static void XMLCALL onDoctype(void* data, const XML_Char*, const XML_Char*, const XML_Char*, int) {
    self(data).stop();
  }
  static void XMLCALL onInstruction(void* data, const XML_Char*, const XML_Char*) { self(data).stop(); }

  ParserHandle parser_;
  std::string received_;
  bool broken_ = false;
  int depth_ = 0;
  int count_ = 0;
  std::string childName_;
  size_t childStart_ = 0;
  Element child_;
  size_t lastEnd_ = 0;
  std::deque<Element> elements_;
};

// Escapes a text for an attribute in single quotes.
std::string attributeValue(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '\'': out += "&apos;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace

std::string xmppStreamHeader(const std::string& domain) {
  return "<?xml version='1.0'?><stream:stream to='" + attributeValue(domain) +
         "' version='1.0' xmlns='jabber:client' xmlns:stream='http://etherx.jabber.org/streams'>";
}

Result<Outcome> xmppExchange(net::Conn& conn, const ExchangeContext& context) {
  PlainReader in(conn);
  ServerStream stream;
  if (!stream.ready()) return Error("xmpp: no XML parser");
  std::string lastReply;

  // The next complete child of the server's stream; an Outcome when the
  // exchange ends before one.
  using Next = std::variant<Element, Outcome>;
  auto next = [&]() -> Result<Next> {
    while (stream.elements().empty()) {
      auto bytes = in.some(kReadSize);
      if (!bytes.ok()) {
        auto o = endedBy(bytes.error(), lastReply);
        if (!o.ok()) return o.error();
        return Next(std::move(*o));
      }
      if (!stream.feed(*bytes)) return Next(notUnderstood(stream.tail(), kName));
    }
    Element e = std::move(stream.elements().front());
    stream.elements().pop_front();
    lastReply = e.raw;
    return Next(std::move(e));
  };

  if (Status s = conn.writeAll(asBytes(xmppStreamHeader(context.domain))); !s.ok()) return endedBy(s.error());
  size_t featuresEnd = 0;
  for (;;) {
    auto got = next();
    if (!got.ok()) return got.error();
    if (auto* o = std::get_if<Outcome>(&*got)) return *o;
    const Element& e = std::get<Element>(*got);
    if (e.kind == Element::Kind::Other) continue;
    if (e.kind != Element::Kind::Features) return refused(e.raw);
    if (!e.startTls) return notOffered(e.raw);
    featuresEnd = e.end;
    break;
  }
  // Whitespace counts, as after <proceed/>: nothing may follow the features yet.
  if (stream.received() > featuresEnd || !stream.elements().empty() || in.hasUnread())
    return sentMoreBeforeAsking(lastReply);

  constexpr std::string_view kRequest = "<starttls xmlns='urn:ietf:params:xml:ns:xmpp-tls'/>";
  if (Status s = conn.writeAll(asBytes(kRequest)); !s.ok()) return endedBy(s.error(), lastReply);
  for (;;) {
    auto got = next();
    if (!got.ok()) return got.error();
    if (auto* o = std::get_if<Outcome>(&*got)) return *o;
    const Element& e = std::get<Element>(*got);
    switch (e.kind) {
      case Element::Kind::Other: continue;
      case Element::Kind::Features: return notUnderstood(e.raw, kName);
      case Element::Kind::Proceed:
        if (stream.received() > e.end || in.hasUnread()) return sentMoreAfterAgreeing(e.raw);
        return agreed(e.raw, 2);
      default: return refused(e.raw);
    }
  }
}

}  // namespace chainpeek::starttls
