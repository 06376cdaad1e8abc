#pragma once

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

// HTTP over libsoup on the main loop. Cancelling the awaiting task aborts the
// request and ends the wait with `Cancelled`.
class HttpClient {
 public:
  static HttpClient& shared();
  HttpClient();
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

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
