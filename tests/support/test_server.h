#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace veltrane::testing {

struct TestRequest {
  std::string method;
  std::string target;  // path with query, as sent
  std::string path;    // without the query
  std::string query;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;

  std::string header(const std::string& lowerName) const {
    auto it = headers.find(lowerName);
    return it == headers.end() ? std::string() : it->second;
  }
};

// Writes a streamed (chunked) body; `isOpen` turns false once the client
// has gone away.
class ChunkWriter {
 public:
  explicit ChunkWriter(int fd) : fd_(fd) {}
  bool write(const std::string& data);
  bool isOpen() const { return open_; }
  // Waits up to `wait` for the client to hang up; true once it has (the
  // writer is then closed). Lets a long stream notice a client that left
  // while it had nothing to write.
  bool clientLeft(std::chrono::milliseconds wait);

 private:
  int fd_;
  bool open_ = true;
};

struct TestResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // When set, the body is streamed by this function instead of `body`.
  std::function<void(ChunkWriter&)> stream;
  // Closes the connection without any answer.
  bool dropConnection = false;

  static TestResponse json(int status, const std::string& body) {
    TestResponse r;
    r.status = status;
    r.headers.emplace_back("Content-Type", "application/json");
    r.body = body;
    return r;
  }
  static TestResponse text(int status, const std::string& body, const std::string& type = "text/plain") {
    TestResponse r;
    r.status = status;
    r.headers.emplace_back("Content-Type", type);
    r.body = body;
    return r;
  }
};

using TestHandler = std::function<TestResponse(const TestRequest&)>;

// A small HTTP/1.1 server on 127.0.0.1 with a thread per connection. It
// stands in for the Veltrane server: tests register handlers by method and
// path (a path ending in "*" matches by prefix) and read back every request.
class TestServer {
 public:
  TestServer();
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  int port() const { return port_; }
  std::string url() const;  // "http://127.0.0.1:PORT"

  // "*" as method matches every method.
  void on(const std::string& method, const std::string& path, TestHandler handler);
  // Forgets handlers and recorded requests.
  void reset();

  std::vector<TestRequest> requests() const;
  std::vector<TestRequest> requestsTo(const std::string& path) const;
  // Connections accepted since the start (not reset): how many a client
  // opened for its requests.
  size_t connectionsAccepted() const {
    std::lock_guard lock(mutex_);
    return accepted_;
  }
  // Waits (without the main loop) until `count` requests have arrived.
  bool waitForRequests(size_t count, std::chrono::milliseconds timeout) const;

 private:
  void acceptLoop();
  void serve(int fd);
  TestResponse dispatch(const TestRequest& request);

  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptThread_;
  mutable std::mutex mutex_;
  mutable std::condition_variable arrived_;
  std::vector<std::pair<std::pair<std::string, std::string>, TestHandler>> handlers_;
  std::vector<TestRequest> requests_;
  std::vector<std::thread> connections_;
  std::vector<int> openFds_;
  size_t accepted_ = 0;
};

// The stand-in that this test binary's site address points at.
TestServer& standIn();

}  // namespace veltrane::testing
