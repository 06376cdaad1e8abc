#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/app_helpers.h"

typedef struct _GTlsCertificate GTlsCertificate;

namespace veltrane::testing {

// A certificate and key for 127.0.0.1, made for the run (`openssl req`) in
// a temporary folder that goes with the object. Only a client told to trust
// exactly this file accepts it.
class TestCertificate {
 public:
  TestCertificate();
  ~TestCertificate();
  TestCertificate(const TestCertificate&) = delete;
  TestCertificate& operator=(const TestCertificate&) = delete;

  const std::string& certificateFile() const { return certificateFile_; }  // PEM
  const std::string& keyFile() const { return keyFile_; }                  // PEM
  GTlsCertificate* certificate() const { return certificate_; }

 private:
  std::string folder_;
  std::string certificateFile_;
  std::string keyFile_;
  GTlsCertificate* certificate_ = nullptr;
};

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
  ChunkWriter(int fd, std::function<bool(const std::string&)> send) : fd_(fd), send_(std::move(send)) {}
  bool write(const std::string& data);
  bool isOpen() const { return open_; }
  // Waits up to `wait` for the client to hang up; true once it has (the
  // writer is then closed). Lets a long stream notice a client that left
  // while it had nothing to write.
  bool clientLeft(std::chrono::milliseconds wait);

 private:
  int fd_;
  std::function<bool(const std::string&)> send_;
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
// With `Scheme::https` it speaks TLS with a certificate made for it.
class TestServer {
 public:
  enum class Scheme { http, https };
  explicit TestServer(Scheme scheme = Scheme::http);
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  int port() const { return port_; }
  std::string url() const;  // "http://127.0.0.1:PORT" or "https://..."
  // The certificate an https server shows (null for http): what a client
  // under test is told to trust.
  const TestCertificate* certificate() const { return certificate_.get(); }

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
  // TLS handshakes completed and failed since the start (not reset).
  size_t handshakes() const {
    std::lock_guard lock(mutex_);
    return handshakes_;
  }
  size_t failedHandshakes() const {
    std::lock_guard lock(mutex_);
    return failedHandshakes_;
  }
  // Waits (without the main loop) until `count` requests have arrived.
  bool waitForRequests(size_t count, std::chrono::milliseconds timeout) const;

 private:
  void acceptLoop();
  void serve(int fd);
  void serveTls(int fd);
  // One connection's requests, over `receive` and `send`.
  void exchange(int fd, const std::function<ssize_t(char*, size_t)>& receive,
                const std::function<bool(const std::string&)>& send);
  TestResponse dispatch(const TestRequest& request);

  std::unique_ptr<TestCertificate> certificate_;
  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptThread_;
  mutable std::mutex mutex_;
  mutable std::condition_variable arrived_;
  std::vector<std::pair<std::pair<std::string, std::string>, TestHandler>> handlers_;
  std::vector<TestRequest> requests_;
  // Connection threads are detached (joined ones would be reported as leaked
  // by the thread sanitizer, as the stand-in lives until exit); the
  // destructor waits for this count to reach zero instead.
  size_t liveConnections_ = 0;
  std::condition_variable connectionsEnded_;
  std::vector<int> openFds_;
  size_t accepted_ = 0;
  size_t handshakes_ = 0;
  size_t failedHandshakes_ = 0;
};

// The stand-in that this test binary's site address points at.
TestServer& standIn();
// What this binary's application objects are made with: the build's version
// texts, and the stand-in as the site.
AppIdentity standInIdentity();
Url standInSiteURL();

}  // namespace veltrane::testing
