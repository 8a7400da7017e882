/*
 * Plays an HTTP peer with canned replies. The constructor starts an accept thread when the socket
 * has no error; each accepted descriptor goes to a thread that reads the request head, looks up
 * the target, answers once and closes. Those threads share the reply table and the request log
 * under mutex_. stopping_ is looked at between short waits, so the destructor can set it, join the
 * acceptor and then join the connections without waiting out a slow reply.
 */
#include "support/http_server.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>

namespace chainpeek::testing {

namespace {

using namespace std::chrono_literals;

// Reads the request head, up to 16 KiB and 5 s; empty when none came.
std::string readHead(int fd, const std::atomic<bool>& stopping) {
  std::string head;
  const auto until = std::chrono::steady_clock::now() + 5s;
  // The whole head is searched again each round, so a blank line split over two reads is still
  // found. The size is checked before a read: at 16383 bytes one more read of up to 2048 is made,
  // and an overlong head is returned unfinished.
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < 16384) {
    if (stopping || std::chrono::steady_clock::now() > until) return "";
    pollfd p{fd, POLLIN, 0};
    // Short waits let the stop flag and the deadline be checked about every 50 ms even when the
    // peer sends nothing.
    if (::poll(&p, 1, 50) <= 0) continue;
    char buf[2048];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return "";
    head.append(buf, static_cast<size_t>(n));
  }
  return head;
}

// send may take part of the data, so the rest is offered again. MSG_NOSIGNAL turns a vanished peer
// into a false result instead of a SIGPIPE.
bool sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

std::string reasonFor(int status) {
  switch (status) {
    case 200: return "OK";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 404: return "Not Found";
    default: return "Status";
  }
}

void sendReply(int fd, const HttpReply& reply, const std::atomic<bool>& stopping) {
  std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " " + reasonFor(reply.status) + "\r\n";
  if (!reply.location.empty()) head += "Location: " + reply.location + "\r\n";
  if (reply.transfer == HttpReply::Transfer::Chunked) head += "Transfer-Encoding: chunked\r\n";
  else head += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
  head += "Connection: close\r\n\r\n";
  if (!sendAll(fd, head)) return;

  const std::string_view body = asText(reply.body);
  switch (reply.transfer) {
    case HttpReply::Transfer::Length:
      sendAll(fd, body);
      break;
    case HttpReply::Transfer::Chunked:
      // A body of 2500 bytes goes out as 1000, 1000 and 500, announced in hex as 3e8, 3e8 and 1f4.
      // An empty body skips the loop, as a chunk of size zero would mean the end.
      for (size_t at = 0; at < body.size(); at += 1000) {
        const std::string_view chunk = body.substr(at, 1000);
        char size[32];
        std::snprintf(size, sizeof size, "%zx\r\n", chunk.size());
        if (!sendAll(fd, size) || !sendAll(fd, chunk) || !sendAll(fd, "\r\n")) return;
      }
      sendAll(fd, "0\r\n\r\n");
      break;
    case HttpReply::Transfer::Drip:
      for (size_t at = 0; at < body.size(); ++at) {
        if (!sendAll(fd, body.substr(at, 1))) return;
        // Twenty sleeps of 50 ms make up the second between bytes and keep the stop flag in view.
        for (int slice = 0; slice < 20; ++slice) {
          if (stopping) return;
          std::this_thread::sleep_for(50ms);
        }
      }
      break;
  }
}

}  // namespace

HttpServer::HttpServer() {
  if (socket_.error().empty()) acceptor_ = std::thread([this] { acceptLoop(); });
}

HttpServer::~HttpServer() {
  stopping_ = true;
  if (acceptor_.joinable()) acceptor_.join();
  // The acceptor has ended, so no thread is added any more.
  for (std::thread& t : connections_) t.join();
}

std::string HttpServer::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port()) + std::string(path);
}

// A second call for the same target replaces the reply for later requests; one already being sent
// is a copy and does not change.
void HttpServer::serve(const std::string& target, HttpReply reply) {
  std::lock_guard<std::mutex> lock(mutex_);
  replies_[target] = std::move(reply);
}

std::vector<std::string> HttpServer::requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

void HttpServer::acceptLoop() {
  while (!stopping_) {
    const int fd = socket_.accept(1s, &stopping_);
    if (fd < 0) continue;
    std::lock_guard<std::mutex> lock(mutex_);
    connections_.emplace_back([this, fd] { handle(fd); });
  }
}

void HttpServer::handle(int fd) {
  const std::string head = readHead(fd, stopping_);
  // "GET <target> HTTP/1.1"
  const size_t from = head.find(' ');
  // Without a first space the search must not go on, since npos + 1 wraps to 0. For "GET /a
  // HTTP/1.1" the spaces are at 3 and 6, which gives the two characters "/a".
  const size_t to = from == std::string::npos ? from : head.find(' ', from + 1);
  if (to != std::string::npos) {
    const std::string target = head.substr(from + 1, to - from - 1);
    const ByteView notHere = asBytes("not here");
    HttpReply reply{404, "", Bytes(notHere.begin(), notHere.end()), HttpReply::Transfer::Length};
    {
      // The lock covers the log entry and the copy of the reply, not the sending, so a dripping
      // reply holds up nobody else.
      std::lock_guard<std::mutex> lock(mutex_);
      requests_.push_back(target);
      if (auto it = replies_.find(target); it != replies_.end()) reply = it->second;
    }
    sendReply(fd, reply, stopping_);
  }
  ::close(fd);
}

}  // namespace chainpeek::testing
