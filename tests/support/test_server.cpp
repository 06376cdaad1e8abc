/*
 * Serves HTTP/1.1 on a loopback port the kernel picks, optionally over TLS with a self-signed
 * certificate that openssl makes at construction. acceptLoop runs on its own thread and hands each
 * connection to a detached thread running serve or serveTls. Both feed exchange, which parses
 * requests, records them, wakes waiters, picks the newest matching handler through dispatch, and
 * writes either a sized or a chunked response. mutex_ guards the handlers, recorded requests, open
 * descriptors and counters shared by the test's thread and the connection threads. The destructor
 * stops accepting, shuts every open connection and waits for all connection threads to end.
 */
#include "support/test_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gio/gio.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <stdexcept>

namespace veltrane::testing {
namespace {

// Loops because send may write only part of the data. MSG_NOSIGNAL makes a vanished client an
// error return instead of a SIGPIPE that would kill the test process.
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

// Unlisted codes get the phrase "Status", e.g. 302 gives "HTTP/1.1 302 Status"; the number is what
// clients act on.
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

// The cast to unsigned char keeps tolower defined for bytes above 127; header names are compared
// in this lowered form.
std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

TestCertificate::TestCertificate() {
  std::string pattern = (std::filesystem::temp_directory_path() / "veltrane-test-tls-XXXXXX").string();
  if (!mkdtemp(pattern.data())) throw std::runtime_error("no folder for the test certificate");
  folder_ = pattern;
  certificateFile_ = folder_ + "/certificate.pem";
  keyFile_ = folder_ + "/key.pem";
  // A P-256 key: made in milliseconds, unlike an RSA one.
  std::string keyOut = keyFile_, certOut = certificateFile_;
  const char* argv[] = {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                        "-nodes", "-days", "2", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
                        "-keyout", keyOut.c_str(), "-out", certOut.c_str(), nullptr};
  GError* error = nullptr;
  gint status = 0;
  // Fails when openssl cannot start or exits non-zero; in the second case `error` stays null and
  // the message is the generic one.
  if (!g_spawn_sync(nullptr, const_cast<char**>(argv), nullptr,
                    static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_STDERR_TO_DEV_NULL),
                    nullptr, nullptr, nullptr, nullptr, &status, &error) ||
      !g_spawn_check_wait_status(status, nullptr)) {
    std::string why = error ? error->message : "openssl failed";
    g_clear_error(&error);
    throw std::runtime_error("cannot make the test certificate: " + why);
  }
  certificate_ = g_tls_certificate_new_from_files(certificateFile_.c_str(), keyFile_.c_str(), &error);
  if (!certificate_) {
    std::string why = error->message;
    g_error_free(error);
    throw std::runtime_error("cannot load the test certificate: " + why);
  }
}

TestCertificate::~TestCertificate() {
  if (certificate_) g_object_unref(certificate_);
  std::error_code ignored;
  std::filesystem::remove_all(folder_, ignored);
}

bool ChunkWriter::write(const std::string& data) {
  // Empty data is skipped because a zero-size chunk would end the chunked body. After one failed
  // send the writer stays closed.
  if (!open_ || data.empty()) return open_;
  std::ostringstream chunk;
  // A chunk is its size in hex, CRLF, the data, CRLF, e.g. 26 bytes start with "1a\r\n".
  chunk << std::hex << data.size() << "\r\n" << data << "\r\n";
  open_ = send_(chunk.str());
  return open_;
}

bool ChunkWriter::clientLeft(std::chrono::milliseconds wait) {
  if (!open_) return true;
  // Waits up to `wait`. POLLRDHUP, a hang-up or an error means the client is gone. Readable data
  // that a peek reads as 0 bytes is end-of-file, and peeking leaves any real bytes in place.
  pollfd p{fd_, POLLIN | POLLRDHUP, 0};
  int n = ::poll(&p, 1, static_cast<int>(wait.count()));
  if (n > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR))) open_ = false;
  if (n > 0 && open_ && (p.revents & POLLIN)) {
    char byte;
    if (::recv(fd_, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0) open_ = false;
  }
  return !open_;
}

TestServer::TestServer(Scheme scheme) {
  if (scheme == Scheme::https) certificate_ = std::make_unique<TestCertificate>();
  // Binding to port 0 lets the kernel choose a free port, which getsockname reads back.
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
  // The accept thread starts last, so it only sees a socket that is already listening and a port
  // that is set.
  acceptThread_ = std::thread([this] { acceptLoop(); });
}

TestServer::~TestServer() {
  // `stopping_` is set before the shutdown, so the accept failure this causes is read as a stop
  // and not retried.
  stopping_ = true;
  shutdown(listenFd_, SHUT_RDWR);
  close(listenFd_);
  acceptThread_.join();
  std::unique_lock lock(mutex_);
  // Shutting each connection makes its blocked read return 0, so exchange ends. The wait then
  // releases the lock until the detached threads have counted `liveConnections_` down to zero.
  for (int fd : openFds_) shutdown(fd, SHUT_RDWR);
  connectionsEnded_.wait(lock, [this] { return liveConnections_ == 0; });
}

std::string TestServer::url() const {
  return (certificate_ ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port_);
}

void TestServer::on(const std::string& method, const std::string& path, TestHandler handler) {
  std::lock_guard lock(mutex_);
  // Newer handlers win over older ones for the same route.
  handlers_.insert(handlers_.begin(), {{method, path}, std::move(handler)});
}

// Clears routes and recorded requests only; counters and open connections are left as they are.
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
  // Returns true as soon as `count` requests have been recorded, false on timeout; exchange
  // notifies after each one.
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
    // Counted under the lock before the thread starts, so the destructor's wait cannot miss a
    // connection that was just accepted.
    ++liveConnections_;
    std::thread([this, fd] {
      certificate_ ? serveTls(fd) : serve(fd);
      std::lock_guard ended(mutex_);
      if (--liveConnections_ == 0) connectionsEnded_.notify_all();
    }).detach();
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
  // The handler is copied out and called without the lock, so a handler may call back into the
  // server; no match answers 404.
  if (!handler) return TestResponse::text(404, "not found");
  return handler(request);
}

void TestServer::serve(int fd) {
  exchange(
      fd, [fd](char* into, size_t size) { return ::recv(fd, into, size, 0); },
      [fd](const std::string& data) { return sendAll(fd, data); });
  {
    std::lock_guard lock(mutex_);
    // The descriptor leaves `openFds_` before it is closed, so the destructor never shuts down a
    // number the system has reused.
    openFds_.erase(std::remove(openFds_.begin(), openFds_.end(), fd), openFds_.end());
  }
  close(fd);
}

// The same exchange inside a TLS connection (GIO's, blocking on this
// connection's own thread). The raw descriptor stays what the destructor
// shuts down and what a stream polls for the client's leaving.
void TestServer::serveTls(int fd) {
  GError* error = nullptr;
  // Once wrapped, closing happens through the GSocket; close(fd) below only runs when wrapping
  // failed.
  GSocket* socket = g_socket_new_from_fd(fd, &error);  // owns `fd` from here
  GIOStream* tls = nullptr;
  if (socket) {
    GSocketConnection* base = g_socket_connection_factory_create_connection(socket);
    tls = g_tls_server_connection_new(G_IO_STREAM(base), certificate_->certificate(), &error);
    g_object_unref(base);
  }
  // The handshake blocks this connection's thread, and its outcome is counted in handshakes_ or
  // failedHandshakes_.
  bool shaken = tls && g_tls_connection_handshake(G_TLS_CONNECTION(tls), nullptr, &error);
  g_clear_error(&error);
  {
    std::lock_guard lock(mutex_);
    ++(shaken ? handshakes_ : failedHandshakes_);
  }
  if (shaken) {
    GInputStream* in = g_io_stream_get_input_stream(tls);
    GOutputStream* out = g_io_stream_get_output_stream(tls);
    exchange(
        fd, [in](char* into, size_t size) -> ssize_t { return g_input_stream_read(in, into, size, nullptr, nullptr); },
        [out](const std::string& data) {
          return static_cast<bool>(g_output_stream_write_all(out, data.data(), data.size(), nullptr, nullptr, nullptr));
        });
  }
  {
    std::lock_guard lock(mutex_);
    openFds_.erase(std::remove(openFds_.begin(), openFds_.end(), fd), openFds_.end());
  }
  if (tls) {
    g_io_stream_close(tls, nullptr, nullptr);
    g_object_unref(tls);
  }
  if (socket) {
    g_socket_close(socket, nullptr);
    g_object_unref(socket);
  } else {
    close(fd);
  }
}

void TestServer::exchange(int fd, const std::function<ssize_t(char*, size_t)>& receive,
                          const std::function<bool(const std::string&)>& send) {
  // `buffer` carries bytes read past one request, such as a pipelined next request, into the next
  // round.
  std::string buffer;
  char chunk[65536];
  bool keepAlive = true;
  while (keepAlive && !stopping_) {
    // Read one request head.
    size_t headEnd;
    // Reads until the blank line that ends the head; a read of 0 or less means the client closed
    // or failed, and the exchange ends.
    while ((headEnd = buffer.find("\r\n\r\n")) == std::string::npos) {
      ssize_t n = receive(chunk, sizeof chunk);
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
      // "GET /a?b=1 HTTP/1.1" gives method "GET" and target "/a?b=1", which splits below into path
      // "/a" and query "b=1".
      first >> request.method >> request.target >> version;
      auto q = request.target.find('?');
      request.path = request.target.substr(0, q);
      if (q != std::string::npos) request.query = request.target.substr(q + 1);
      while (std::getline(head, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string value = line.substr(colon + 1);
        // Only leading spaces are stripped, and a repeated header keeps its last value.
        value.erase(0, value.find_first_not_of(' '));
        request.headers[lower(line.substr(0, colon))] = value;
      }
      buffer.erase(0, headEnd + 4);
      size_t length = 0;
      // The body is read by Content-Length alone; without that header the body is empty.
      if (auto it = request.headers.find("content-length"); it != request.headers.end())
        length = std::stoul(it->second);
      while (buffer.size() < length) {
        ssize_t n = receive(chunk, sizeof chunk);
        if (n <= 0) goto done;
        buffer.append(chunk, static_cast<size_t>(n));
      }
      request.body = buffer.substr(0, length);
      buffer.erase(0, length);
      if (lower(request.header("connection")) == "close") keepAlive = false;

      {
        std::lock_guard lock(mutex_);
        // Recorded before dispatch, so waitForRequests sees a request even while its handler is
        // still running or streaming.
        requests_.push_back(request);
      }
      arrived_.notify_all();

      TestResponse response = dispatch(request);
      // A handler can ask for the connection to be dropped with no response at all.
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
        // Streaming responses are chunked and always close the connection afterwards. The closing
        // zero chunk is sent only if the writer is still open.
        out << "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
        if (!send(out.str())) goto done;
        ChunkWriter writer(fd, send);
        response.stream(writer);
        if (writer.isOpen()) send("0\r\n\r\n");
        goto done;
      }
      // A sized response keeps the connection alive unless the client sent "Connection: close",
      // which is echoed back here.
      out << "Content-Length: " << response.body.size() << "\r\n";
      if (!keepAlive) out << "Connection: close\r\n";
      out << "\r\n" << response.body;
      if (!send(out.str())) goto done;
    }
  }
done:
  return;
}

TestServer& standIn() {
  // Allocated and never deleted, so no destructor runs at process exit to wait on connection
  // threads.
  static auto* server = new TestServer();
  return *server;
}

AppIdentity standInIdentity() {
  AppIdentity identity = AppIdentity::fromBuild();
  identity.siteAddress = standIn().url();
  return identity;
}

Url standInSiteURL() { return standInIdentity().siteURL(); }

}  // namespace veltrane::testing
