/*
 * Plays scripted steps against loopback clients and offers helpers that frame and parse TLS
 * messages for such scripts. The Script methods only append steps; nothing touches a socket until
 * the peer's thread takes a connection in serve() and walks the steps in runScript(). The
 * Transcript filled there belongs to that thread until it is pushed under mu_. The destructor ends
 * the thread through stopping_, which the reads check, and by shutting down activeFd_.
 */
#include "support/scripted_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

namespace chainpeek::testing {

Script& Script::readRecord() {
  steps_.emplace_back(Step::Kind::ReadRecord);
  return *this;
}
Script& Script::readBytes(size_t n) {
  Step s(Step::Kind::ReadBytes);
  s.count = n;
  steps_.push_back(std::move(s));
  return *this;
}
Script& Script::readUntilClosed() {
  steps_.emplace_back(Step::Kind::ReadUntilClosed);
  return *this;
}
Script& Script::send(Bytes data) {
  Step s(Step::Kind::Send);
  s.data = std::move(data);
  steps_.push_back(std::move(s));
  return *this;
}
// Shares the Send kind with send(): a set make tells runScript() to compute the bytes, and it is
// called when the step runs, not here.
Script& Script::sendFrom(std::function<Bytes(const Transcript&)> make) {
  Step s(Step::Kind::Send);
  s.make = std::move(make);
  steps_.push_back(std::move(s));
  return *this;
}
Script& Script::quiet(std::chrono::milliseconds duration) {
  Step s(Step::Kind::Quiet);
  s.duration = duration;
  steps_.push_back(std::move(s));
  return *this;
}
Script& Script::close() {
  steps_.emplace_back(Step::Kind::Close);
  return *this;
}
Script& Script::reset() {
  steps_.emplace_back(Step::Kind::Reset);
  return *this;
}

namespace {

using Clock = std::chrono::steady_clock;

enum class ReadOutcome { Data, Closed, Reset, Timeout, Error };

// One read of at most `max` bytes, waiting until `until`.
ReadOutcome readSome(int fd, Clock::time_point until, const std::atomic<bool>& stopping, Bytes& out,
                     size_t max) {
  for (;;) {
    if (stopping) return ReadOutcome::Error;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    if (left <= 0) return ReadOutcome::Timeout;
    pollfd p{fd, POLLIN, 0};
    // Waiting at most 50 ms at a time lets a set stopping flag be noticed soon: with 120 ms left,
    // a silent client is polled for about 50, 50 and 20 ms.
    int rc = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 50)));
    if (rc == 0 || (rc < 0 && errno == EINTR)) continue;
    uint8_t buf[16384];
    ssize_t n = ::recv(fd, buf, std::min(max, sizeof buf), 0);
    if (n > 0) {
      out.insert(out.end(), buf, buf + n);
      return ReadOutcome::Data;
    }
    if (n == 0) return ReadOutcome::Closed;
    if (errno == EINTR || errno == EAGAIN) continue;
    return errno == ECONNRESET ? ReadOutcome::Reset : ReadOutcome::Error;
  }
}

}  // namespace

ScriptedPeer::ScriptedPeer(Script script, ScriptedPeerOptions options)
    : script_(std::move(script)), options_(options), listener_(options.ipv6) {
  // The thread starts in the body, once all members are initialised: thread_ is declared before
  // stopping_, mu_ and activeFd_, which serve() uses.
  if (ok()) thread_ = std::thread([this] { serve(); });
}

ScriptedPeer::~ScriptedPeer() {
  stopping_ = true;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (activeFd_ >= 0) ::shutdown(activeFd_, SHUT_RDWR);
  }
  if (thread_.joinable()) thread_.join();
}

std::vector<Transcript> ScriptedPeer::wait() {
  // Joining comes before the lock: serve() needs mu_ to finish a connection, so holding it while
  // joining would deadlock.
  if (thread_.joinable()) thread_.join();
  std::lock_guard<std::mutex> lock(mu_);
  return transcripts_;
}

void ScriptedPeer::serve() {
  blockSigpipeOnThisThread();
  for (int served = 0; served < options_.connections && !stopping_; ++served) {
    int fd = listener_.accept(options_.acceptTimeout, &stopping_);
    if (fd < 0) return;
    {
      std::lock_guard<std::mutex> lock(mu_);
      activeFd_ = fd;
    }
    Transcript t;
    runScript(fd, t);
    // The descriptor is closed and forgotten under one lock; otherwise the destructor could shut
    // down a number the system had already given to another socket.
    std::lock_guard<std::mutex> lock(mu_);
    activeFd_ = -1;
    if (fd >= 0) ::close(fd);
    transcripts_.push_back(std::move(t));
  }
}

void ScriptedPeer::runScript(int fd, Transcript& t) {
  using Kind = Script::Step::Kind;
  auto noteEnd = [&](ReadOutcome o, const char* what) {
    if (o == ReadOutcome::Closed) t.clientClosed = true;
    if (o == ReadOutcome::Reset) t.clientReset = true;
    t.error = std::string(what) + (o == ReadOutcome::Closed    ? ": client closed"
                                   : o == ReadOutcome::Reset   ? ": client reset"
                                   : o == ReadOutcome::Timeout ? ": timed out"
                                                               : ": failed");
  };
  // Reads exactly n more bytes into `into` (and the transcript).
  auto readExactly = [&](size_t n, Bytes& into, const char* what) {
    // One deadline covers all n bytes, so a client that trickles data cannot stretch the step
    // beyond ioTimeout.
    auto until = Clock::now() + options_.ioTimeout;
    while (n > 0) {
      Bytes chunk;
      // Asking for no more than n leaves the bytes of the next record in the socket and keeps the
      // subtraction below from wrapping.
      auto o = readSome(fd, until, stopping_, chunk, n);
      if (o != ReadOutcome::Data) {
        noteEnd(o, what);
        return false;
      }
      n -= chunk.size();
      into.insert(into.end(), chunk.begin(), chunk.end());
      t.received.insert(t.received.end(), chunk.begin(), chunk.end());
    }
    return true;
  };

  for (const auto& step : script_.steps()) {
    switch (step.kind) {
      case Kind::ReadRecord: {
        Bytes rec;
        if (!readExactly(5, rec, "reading a record header")) return;
        // The length is big-endian in bytes 3 and 4: 0x01 0x2C gives 256 + 44 = 300, so rec ends
        // up 305 bytes long. A length of 0 makes the next call return true without reading.
        size_t len = (size_t{rec[3]} << 8) | rec[4];
        if (!readExactly(len, rec, "reading a record body")) return;
        t.records.push_back(std::move(rec));
        break;
      }
      case Kind::ReadBytes: {
        Bytes ignored;
        if (!readExactly(step.count, ignored, "reading bytes")) return;
        break;
      }
      case Kind::ReadUntilClosed:
      case Kind::Quiet: {
        // Both kinds read until a deadline or the client's end, but running out of time is the
        // normal end of Quiet and a failure for ReadUntilClosed.
        auto until = Clock::now() + (step.kind == Kind::Quiet ? step.duration : options_.ioTimeout);
        for (;;) {
          Bytes chunk;
          auto o = readSome(fd, until, stopping_, chunk, SIZE_MAX);
          if (o == ReadOutcome::Data) {
            t.received.insert(t.received.end(), chunk.begin(), chunk.end());
            continue;
          }
          if (o == ReadOutcome::Closed) t.clientClosed = true;
          if (o == ReadOutcome::Reset) t.clientReset = true;
          if (step.kind == Kind::ReadUntilClosed && o != ReadOutcome::Closed && o != ReadOutcome::Reset) {
            noteEnd(o, "waiting for the client to close");
            return;
          }
          break;
        }
        break;
      }
      case Kind::Send: {
        Bytes data = step.make ? step.make(t) : step.data;
        size_t done = 0;
        while (done < data.size()) {
          ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
          if (n < 0 && errno == EINTR) continue;
          if (n < 0) {
            if (errno == ECONNRESET || errno == EPIPE) t.clientReset = errno == ECONNRESET;
            t.error = std::string("sending: ") + std::strerror(errno);
            return;
          }
          done += static_cast<size_t>(n);
        }
        break;
      }
      case Kind::Close: {
        ::shutdown(fd, SHUT_WR);
        // Counted here because this case returns and never reaches the increment after the switch.
        ++t.stepsRun;
        // Closing with unread input would turn the FIN into a reset, so what
        // the client still sends is read until it closes too.
        auto until = Clock::now() + options_.ioTimeout;
        for (;;) {
          Bytes chunk;
          auto o = readSome(fd, until, stopping_, chunk, SIZE_MAX);
          // Any end of the reading ends the script without an error, even a timeout: the step's
          // own work, the FIN, is done.
          if (o != ReadOutcome::Data) {
            if (o == ReadOutcome::Closed) t.clientClosed = true;
            if (o == ReadOutcome::Reset) t.clientReset = true;
            return;
          }
          t.received.insert(t.received.end(), chunk.begin(), chunk.end());
        }
      }
      case Kind::Reset: {
        // Lingering switched on with a time of 0 makes close() drop unsent data and send RST
        // instead of FIN.
        linger lg{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
        ++t.stepsRun;
        return;  // the caller's close() sends the reset
      }
    }
    ++t.stepsRun;
  }
}

namespace tls {

// Neither type nor version is checked, so mismatched records can be built. An alert, record(21,
// 0x0303, {2, 40}), comes out as 15 03 03 00 02 02 28 in hex.
Bytes record(uint8_t contentType, uint16_t version, ByteView body) {
  Writer w;
  w.u8(contentType);
  w.u16(version);
  w.u16Prefixed([&] { w.bytes(body); });
  return w.take().value();
}

Bytes handshake(uint8_t msgType, ByteView body) {
  Writer w;
  w.u8(msgType);
  w.u24Prefixed([&] { w.bytes(body); });
  return w.take().value();
}

Bytes alertBody(uint8_t level, uint8_t description) { return Bytes{level, description}; }

Bytes serverHello(const ServerHelloSpec& spec) {
  Writer w;
  w.u16(spec.legacyVersion);
  w.bytes(spec.random);
  w.u8Prefixed([&] { w.bytes(spec.sessionId); });
  w.u16(spec.cipherSuite);
  w.u8(spec.compression);
  // Omitting the block ends the message at the compression byte, while an empty extensions list
  // still writes a length of 00 00.
  if (!spec.omitExtensionsBlock) {
    w.u16Prefixed([&] {
      for (const auto& e : spec.extensions) {
        w.u16(e.type);
        w.u16Prefixed([&] { w.bytes(e.data); });
      }
    });
  }
  return handshake(kServerHello, w.take().value());
}

// Each certificate has its own 3-byte length inside the 3-byte list length: one of 500 bytes gives
// a list length of 503 and a body of 506.
Bytes certificate12(const std::vector<Bytes>& certs) {
  Writer w;
  w.u24Prefixed([&] {
    for (const auto& c : certs) {
      w.u24Prefixed([&] { w.bytes(c); });
    }
  });
  return handshake(kCertificate, w.take().value());
}

// A server names a single version without the list length that a client's form has: 0x0304 becomes
// the bytes 03 04.
Extension selectedVersion(uint16_t version) {
  return Extension{43, Bytes{static_cast<uint8_t>(version >> 8), static_cast<uint8_t>(version)}};
}

// The first match wins among duplicates; the pointer leads into extensions, so it is valid only
// while that vector stays unchanged.
const Extension* ClientHello::find(uint16_t type) const {
  for (const auto& e : extensions)
    if (e.type == type) return &e;
  return nullptr;
}

std::optional<ClientHello> parseClientHello(ByteView in) {
  Reader r(in);
  uint8_t first = 0;
  if (!r.u8(first)) return std::nullopt;
  // The first byte tells the two forms apart: 22 opens a handshake record, 1 a bare ClientHello.
  if (first == kHandshake) {  // a record: skip version and take its body
    uint16_t version;
    ByteView body;
    if (!r.u16(version) || !r.u16Prefixed(body) || !r.empty()) return std::nullopt;
    r = Reader(body);
    if (!r.u8(first)) return std::nullopt;
  }
  if (first != 1) return std::nullopt;
  Reader msg;
  // The message must fill the input exactly, so a hello split over several records, or followed by
  // another message, gives nullopt.
  if (!r.u24Prefixed(msg) || !r.empty()) return std::nullopt;

  ClientHello ch;
  ByteView random, sid, compression;
  Reader suites, exts;
  if (!msg.u16(ch.legacyVersion) || !msg.take(32, random) || !msg.u8Prefixed(sid) ||
      !msg.u16Prefixed(suites) || !msg.u8Prefixed(compression))
    return std::nullopt;
  ch.random.assign(random.begin(), random.end());
  ch.sessionId.assign(sid.begin(), sid.end());
  ch.compressionMethods.assign(compression.begin(), compression.end());
  while (!suites.empty()) {
    uint16_t s;
    if (!suites.u16(s)) return std::nullopt;
    ch.cipherSuites.push_back(s);
  }
  // A hello that stops after the compression methods is accepted, with extensions left empty.
  if (msg.empty()) return ch;
  if (!msg.u16Prefixed(exts) || !msg.empty()) return std::nullopt;
  while (!exts.empty()) {
    Extension e;
    ByteView data;
    if (!exts.u16(e.type) || !exts.u16Prefixed(data)) return std::nullopt;
    e.data.assign(data.begin(), data.end());
    ch.extensions.push_back(std::move(e));
  }
  return ch;
}

}  // namespace tls

}  // namespace chainpeek::testing
