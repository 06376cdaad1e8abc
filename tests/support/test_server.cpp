#include "support/test_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <sstream>

namespace veltrane::testing {
namespace {

bool sendAll(int fd, const std::string& data) {
  size_t sent = 0;
  while (sent < data.size()) {
    ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    sent += static_cast<size_t>(n);
  }
  return true;
}

std::string reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

bool ChunkWriter::write(const std::string& data) {
  if (!open_ || data.empty()) return open_;
  std::ostringstream chunk;
  chunk << std::hex << data.size() << "\r\n" << data << "\r\n";
  open_ = sendAll(fd_, chunk.str());
  return open_;
}

bool ChunkWriter::clientLeft(std::chrono::milliseconds wait) {
  if (!open_) return true;
  pollfd p{fd_, POLLIN | POLLRDHUP, 0};
  int n = ::poll(&p, 1, static_cast<int>(wait.count()));
  if (n > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR))) open_ = false;
  if (n > 0 && open_ && (p.revents & POLLIN)) {
    char byte;
    if (::recv(fd_, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0) open_ = false;
  }
  return !open_;
}

TestServer::TestServer() {
  listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(listenFd_, 64) != 0)
    throw std::runtime_error("the test server cannot listen");
  socklen_t len = sizeof addr;
  getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  acceptThread_ = std::thread([this] { acceptLoop(); });
}

TestServer::~TestServer() {
  stopping_ = true;
  shutdown(listenFd_, SHUT_RDWR);
  close(listenFd_);
  acceptThread_.join();
  {
    std::lock_guard lock(mutex_);
    for (int fd : openFds_) shutdown(fd, SHUT_RDWR);
  }
  for (auto& t : connections_) t.join();
}

std::string TestServer::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

void TestServer::on(const std::string& method, const std::string& path, TestHandler handler) {
  std::lock_guard lock(mutex_);
  // Newer handlers win over older ones for the same route.
  handlers_.insert(handlers_.begin(), {{method, path}, std::move(handler)});
}

void TestServer::reset() {
  std::lock_guard lock(mutex_);
  handlers_.clear();
  requests_.clear();
}

std::vector<TestRequest> TestServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::vector<TestRequest> TestServer::requestsTo(const std::string& path) const {
  std::lock_guard lock(mutex_);
  std::vector<TestRequest> out;
  for (const auto& r : requests_)
    if (r.path == path) out.push_back(r);
  return out;
}

bool TestServer::waitForRequests(size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return arrived_.wait_for(lock, timeout, [&] { return requests_.size() >= count; });
}

void TestServer::acceptLoop() {
  while (!stopping_) {
    int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (stopping_) return;
      continue;
    }
    std::lock_guard lock(mutex_);
    ++accepted_;
    openFds_.push_back(fd);
    connections_.emplace_back([this, fd] { serve(fd); });
  }
}

TestResponse TestServer::dispatch(const TestRequest& request) {
  TestHandler handler;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [route, h] : handlers_) {
      const auto& [method, path] = route;
      if (method != "*" && method != request.method) continue;
      bool match = path.ends_with("*") ? request.path.starts_with(path.substr(0, path.size() - 1)) : request.path == path;
      if (match) {
        handler = h;
        break;
      }
    }
  }
  if (!handler) return TestResponse::text(404, "not found");
  return handler(request);
}

void TestServer::serve(int fd) {
  std::string buffer;
  char chunk[65536];
  bool keepAlive = true;
  while (keepAlive && !stopping_) {
    // Read one request head.
    size_t headEnd;
    while ((headEnd = buffer.find("\r\n\r\n")) == std::string::npos) {
      ssize_t n = recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) goto done;
      buffer.append(chunk, static_cast<size_t>(n));
    }
    {
      TestRequest request;
      std::istringstream head(buffer.substr(0, headEnd));
      std::string line;
      std::getline(head, line);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      std::istringstream first(line);
      std::string version;
      first >> request.method >> request.target >> version;
      auto q = request.target.find('?');
      request.path = request.target.substr(0, q);
      if (q != std::string::npos) request.query = request.target.substr(q + 1);
      while (std::getline(head, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string value = line.substr(colon + 1);
        value.erase(0, value.find_first_not_of(' '));
        request.headers[lower(line.substr(0, colon))] = value;
      }
      buffer.erase(0, headEnd + 4);
      size_t length = 0;
      if (auto it = request.headers.find("content-length"); it != request.headers.end())
        length = std::stoul(it->second);
      while (buffer.size() < length) {
        ssize_t n = recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) goto done;
        buffer.append(chunk, static_cast<size_t>(n));
      }
      request.body = buffer.substr(0, length);
      buffer.erase(0, length);
      if (lower(request.header("connection")) == "close") keepAlive = false;

      {
        std::lock_guard lock(mutex_);
        requests_.push_back(request);
      }
      arrived_.notify_all();

      TestResponse response = dispatch(request);
      if (response.dropConnection) goto done;
      std::ostringstream out;
      out << "HTTP/1.1 " << response.status << " " << reason(response.status) << "\r\n";
      bool hasType = false;
      for (const auto& [k, v] : response.headers) {
        out << k << ": " << v << "\r\n";
        if (lower(k) == "content-type") hasType = true;
      }
      if (!hasType) out << "Content-Type: text/plain\r\n";
      if (response.stream) {
        out << "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
        if (!sendAll(fd, out.str())) goto done;
        ChunkWriter writer(fd);
        response.stream(writer);
        if (writer.isOpen()) sendAll(fd, "0\r\n\r\n");
        goto done;
      }
      out << "Content-Length: " << response.body.size() << "\r\n";
      if (!keepAlive) out << "Connection: close\r\n";
      out << "\r\n" << response.body;
      if (!sendAll(fd, out.str())) goto done;
    }
  }
done:
  {
    std::lock_guard lock(mutex_);
    openFds_.erase(std::remove(openFds_.begin(), openFds_.end(), fd), openFds_.end());
  }
  close(fd);
}

TestServer& standIn() {
  static auto* server = new TestServer();
  return *server;
}

}  // namespace veltrane::testing
