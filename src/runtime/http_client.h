#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "runtime/task.h"

namespace veltrane {

struct HttpHeaders {
  std::vector<std::pair<std::string, std::string>> entries;
  // First value of `name`, compared without regard to case.
  std::optional<std::string> get(const std::string& name) const;
  void add(std::string name, std::string value) { entries.emplace_back(std::move(name), std::move(value)); }
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  HttpHeaders headers;
  std::optional<std::string> body;
  std::string contentType = "application/json";  // used only with a body
  // Whole requests end with an HttpError after this long; 0 means no limit.
  double timeoutSeconds = 60;
  // An answer's body longer than this ends the request with an HttpError
  // (`send` only).
  size_t maxBodyBytes = 16u << 20;
  // Line streams: a line longer than this (without its ending) ends the
  // stream with an HttpError, so a stream that never ends a line cannot
  // fill the memory.
  size_t maxLineBytes = 1u << 20;
  // Line streams: a read that gets no byte for this long ends the stream
  // with an HttpError, so a stream that stopped sending is noticed; 0 means
  // no limit.
  double idleSeconds = 0;
  // Whether the request may be sent a second time should its kept-alive
  // connection close before the answer: only then does it go out on a
  // connection already open (GET, HEAD, PUT and DELETE always may).
  bool mayRepeat = false;
};

struct HttpResponse {
  int status = 0;
  HttpHeaders headers;
  std::string body;
};

// A transport failure: refused connection, bad address, reset, time limit.
struct HttpError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class HttpLineStream;

// HTTP over libsoup on the main loop. Each client is one session, and so one
// pool of kept-alive connections: the application makes one for the process
// and hands it to what sends requests (tests make their own). Cancelling
// the awaiting task aborts the request and ends the wait with `Cancelled`.
// A request that carries a body or credentials is never sent on to another
// origin: such a redirect ends it with an HttpError.
class HttpClient {
 public:
  HttpClient();
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Servers' certificates are checked against the anchors in this PEM file
  // only, instead of the system's store: for tests and benchmarks against a
  // local server with a certificate made for the run. Verification itself
  // stays as strict. False when the file cannot be read.
  bool trustOnly(const std::string& anchorsFile);

  Task<HttpResponse> send(HttpRequest request);
  // Sends the request and returns once the response head has arrived; the
  // body is then read line by line (server-sent events). The request's time
  // limit covers only the wait for the head.
  Task<std::shared_ptr<HttpLineStream>> openLines(HttpRequest request);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

class HttpLineStream {
 public:
  struct Impl;
  explicit HttpLineStream(std::shared_ptr<Impl> impl);
  ~HttpLineStream();

  int status() const;
  const HttpHeaders& headers() const;
  // The next line without its line ending, or nothing at the end of the body.
  Task<std::optional<std::string>> nextLine();
  void close();

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace veltrane
