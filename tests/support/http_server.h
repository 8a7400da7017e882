// A small HTTP/1.1 server on 127.0.0.1 for the fetcher's tests: each
// request target (a path, or an absolute URL when it acts as a proxy) has
// one reply; anything else gets a 404. Every connection is served on a
// thread of its own, so a slow reply does not hold up the next request,
// and all of them end when the server is destroyed.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/bytes.h"
#include "support/loopback_socket.h"

namespace chainpeek::testing {

struct HttpReply {
  enum class Transfer {
    Length,   // Content-Length, then the body
    Chunked,  // Transfer-Encoding: chunked, in chunks of 1000 bytes
    Drip,     // Content-Length, then one byte a second
  };
  int status = 200;
  std::string location;  // sent as Location when not empty
  Bytes body;
  Transfer transfer = Transfer::Length;
};

class HttpServer {
 public:
  HttpServer();
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Empty when listening, else what failed.
  const std::string& error() const { return socket_.error(); }
  uint16_t port() const { return socket_.port(); }
  // "http://127.0.0.1:PORT" followed by path.
  std::string url(std::string_view path) const;

  void serve(const std::string& target, HttpReply reply);
  // The request targets received so far, in order.
  std::vector<std::string> requests() const;

 private:
  void acceptLoop();
  void handle(int fd);

  LoopbackSocket socket_;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;  // guards the three below
  std::map<std::string, HttpReply> replies_;
  std::vector<std::string> requests_;
  std::vector<std::thread> connections_;
  std::thread acceptor_;
};

}  // namespace chainpeek::testing
