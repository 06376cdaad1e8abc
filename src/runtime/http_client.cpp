/*
 * Makes HTTP requests through one libsoup session, either read whole up to a byte limit (send) or
 * kept open and read line by line (openLines, then nextLine). Each operation is an awaitable that
 * starts an asynchronous libsoup call; a heap object (Pending, Open or Read) carries the resolver,
 * the time limit and the cancellable to the callback, which settles the awaitable and frees that
 * object. Cancelling the task, a time limit or close all cancel the GCancellable, and the callback
 * then reports the cause. For requests with a body or credentials, redirects to another origin are
 * refused.
 */
#include "runtime/http_client.h"

#include <gio/gio.h>
#include <libsoup/soup.h>
#include <strings.h>

#include <algorithm>

#include "runtime/awaitables.h"

namespace veltrane {

// Names are compared without case, and the first match wins when a header repeats.
std::optional<std::string> HttpHeaders::get(const std::string& name) const {
  for (const auto& [k, v] : entries)
    if (strcasecmp(k.c_str(), name.c_str()) == 0) return v;
  return std::nullopt;
}

namespace {

// Copies each response header through libsoup's foreach, which passes `headers` back as its user
// data.
HttpHeaders responseHeaders(SoupMessage* msg) {
  HttpHeaders headers;
  soup_message_headers_foreach(
      soup_message_get_response_headers(msg),
      [](const char* name, const char* value, gpointer data) { static_cast<HttpHeaders*>(data)->add(name, value); },
      &headers);
  return headers;
}

// A cancelled GIO operation becomes Cancelled so that callers can tell it from a failure; other
// errors keep GLib's message, and a null error uses `fallback`.
std::exception_ptr errorFrom(const GError* error, const char* fallback) {
  if (error && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) return std::make_exception_ptr(Cancelled());
  return std::make_exception_ptr(HttpError(error ? error->message : fallback));
}

// Example: 4194304 gives "4 MiB", and 100000 gives "100000 bytes".
std::string sizeText(size_t bytes) {
  if (bytes >= (1u << 20) && bytes % (1u << 20) == 0) return std::to_string(bytes >> 20) + " MiB";
  return std::to_string(bytes) + " bytes";
}

// Every read asks for up to 64 KiB; the line stream also uses this size as the threshold for
// compacting its buffer.
constexpr gsize kChunk = 64 * 1024;

int portOf(GUri* uri) {
  int port = g_uri_get_port(uri);
  if (port > 0) return port;
  return g_ascii_strcasecmp(g_uri_get_scheme(uri), "https") == 0 ? 443 : 80;
}

// A redirect of a request that carries a body or credentials to another
// origin: libsoup was told not to follow it, and the request fails.
std::optional<std::string> refusedRedirect(SoupMessage* msg) {
  // Only messages that makeMessage marked NO_REDIRECT can arrive here with an unfollowed 3xx.
  if (!(soup_message_get_flags(msg) & SOUP_MESSAGE_NO_REDIRECT)) return std::nullopt;
  if (!SOUP_STATUS_IS_REDIRECTION(soup_message_get_status(msg))) return std::nullopt;
  const char* location = soup_message_headers_get_one(soup_message_get_response_headers(msg), "Location");
  if (!location) return std::nullopt;
  GUri* from = soup_message_get_uri(msg);
  // Location may be relative, so it is resolved against the request's URI; one that cannot be
  // parsed counts as another origin.
  g_autoptr(GUri) to = g_uri_parse_relative(from, location, static_cast<GUriFlags>(SOUP_HTTP_URI_FLAGS), nullptr);
  // Same origin means the same scheme, the same host compared without case, and the same port.
  bool sameOrigin = to && g_strcmp0(g_uri_get_scheme(from), g_uri_get_scheme(to)) == 0 &&
                    g_ascii_strcasecmp(g_uri_get_host(from), g_uri_get_host(to)) == 0 &&
                    portOf(from) == portOf(to);
  if (sameOrigin) return std::nullopt;
  return std::string("the server sent the request on to another origin; it was not followed");
}

// One request in flight: owns its message, cancellable, body stream and
// time limit until the last libsoup callback (which always comes, also
// after a cancel).
struct Pending {
  Resolver<HttpResponse> resolver;
  SoupMessage* message = nullptr;
  GInputStream* body = nullptr;
  // Cancelled by the time limit or by the task's cancel hook; the libsoup call in progress then
  // ends with an error.
  GCancellable* cancellable = g_cancellable_new();
  // The timeout source's id: 0 once it has fired or when there is none, so the destructor removes
  // it only while it is still pending.
  guint limit = 0;
  bool timedOut = false;
  // Both the announced length and the bytes actually read are checked against this.
  size_t maxBytes = 0;
  std::string data;
  std::unique_ptr<char[]> chunk = std::make_unique<char[]>(kChunk);
  // Where the cancel hook finds this request; cleared when it has finished.
  std::shared_ptr<Pending*> slot;

  explicit Pending(Resolver<HttpResponse> r) : resolver(std::move(r)) {}
  ~Pending() {
    // Clearing the slot tells a later cancel hook that there is no request left to cancel.
    if (slot) *slot = nullptr;
    if (limit) g_source_remove(limit);
    g_object_unref(cancellable);
    if (body) g_object_unref(body);
    if (message) g_object_unref(message);
  }
  void armLimit(double seconds) {
    // Zero or less means no time limit. Example: 2.5 seconds gives a 2500 ms timeout.
    if (seconds <= 0) return;
    limit = g_timeout_add(static_cast<guint>(seconds * 1000), [](gpointer data) -> gboolean {
      auto* self = static_cast<Pending*>(data);
      self->limit = 0;
      // timedOut lets the failing callback report a time-out rather than the cancellation that
      // this cancel causes.
      self->timedOut = true;
      g_cancellable_cancel(self->cancellable);
      return G_SOURCE_REMOVE;
    }, this);
  }
  std::exception_ptr failure(const GError* error) {
    if (timedOut) return std::make_exception_ptr(HttpError("the request timed out"));
    return errorFrom(error, "the request failed");
  }
  // Rejecting and deleting are the last steps: nothing may touch `this` after fail returns.
  void fail(std::exception_ptr e) {
    resolver.reject(std::move(e));
    delete this;
  }

  static void headArrived(GObject* source, GAsyncResult* result, gpointer data) {
    auto* p = static_cast<Pending*>(data);
    g_autoptr(GError) error = nullptr;
    // Null on failure (time limit, cancel or network error); otherwise Pending owns the body
    // stream and unrefs it.
    p->body = soup_session_send_finish(SOUP_SESSION(source), result, &error);
    if (!p->body) return p->fail(p->failure(error));
    if (auto refused = refusedRedirect(p->message)) return p->fail(std::make_exception_ptr(HttpError(*refused)));
    goffset announced = soup_message_headers_get_content_length(soup_message_get_response_headers(p->message));
    // A positive announced length over the limit fails before any body is read; for example, 2 MiB
    // announced against a 1 MiB limit.
    if (announced > 0 && static_cast<guint64>(announced) > p->maxBytes) return p->tooLarge();
    if (announced > 0) p->data.reserve(static_cast<size_t>(announced));
    p->readMore();
  }
  void readMore() {
    // Each read fills `chunk` anew and ends in bytesArrived, which appends it and then either
    // reads again or finishes.
    g_input_stream_read_async(body, chunk.get(), kChunk, G_PRIORITY_DEFAULT, cancellable, bytesArrived, this);
  }
  static void bytesArrived(GObject* source, GAsyncResult* result, gpointer data) {
    auto* p = static_cast<Pending*>(data);
    g_autoptr(GError) error = nullptr;
    gssize n = g_input_stream_read_finish(G_INPUT_STREAM(source), result, &error);
    if (n < 0) return p->fail(p->failure(error));
    // A read of 0 bytes is the end of the body: the response is built and Pending is freed.
    if (n == 0) {
      HttpResponse response;
      response.status = static_cast<int>(soup_message_get_status(p->message));
      response.headers = responseHeaders(p->message);
      response.body = std::move(p->data);
      p->resolver.resolve(std::move(response));
      delete p;
      return;
    }
    p->data.append(p->chunk.get(), static_cast<size_t>(n));
    // Checked after each chunk, so at most one chunk past the limit is ever held.
    if (p->data.size() > p->maxBytes) return p->tooLarge();
    p->readMore();
  }
  void tooLarge() { fail(std::make_exception_ptr(HttpError("the answer is larger than " + sizeText(maxBytes)))); }
};

SoupMessage* makeMessage(const HttpRequest& request) {
  SoupMessage* msg = soup_message_new(request.method.c_str(), request.url.c_str());
  // soup_message_new gives null for a URL it cannot parse, so the failure comes before anything is
  // sent.
  if (!msg) throw HttpError("not a usable address: " + request.url);
  auto* headers = soup_message_get_request_headers(msg);
  for (const auto& [k, v] : request.headers.entries) soup_message_headers_append(headers, k.c_str(), v.c_str());
  if (request.body) {
    g_autoptr(GBytes) bytes = g_bytes_new(request.body->data(), request.body->size());
    soup_message_set_request_body_from_bytes(msg, request.contentType.c_str(), bytes);
  }
  // What the request carries must not reach another origin: its redirects
  // are looked at here instead of followed (see `refusedRedirect`).
  bool credentials = request.headers.get("Authorization") || request.headers.get("Cookie") ||
                     request.headers.get("Proxy-Authorization");
  // With NO_REDIRECT even a same-origin redirect is not followed: refusedRedirect lets it pass,
  // and the caller gets the 3xx response itself.
  if (request.body || credentials) soup_message_add_flags(msg, SOUP_MESSAGE_NO_REDIRECT);
  // libsoup sends a request it may not repeat on a new connection each time.
  if (request.mayRepeat) soup_message_add_flags(msg, SOUP_MESSAGE_IDEMPOTENT);
  return msg;
}

}  // namespace

struct HttpClient::Impl {
  SoupSession* session = nullptr;
};

HttpClient::HttpClient() : impl_(std::make_unique<Impl>()) {
  // Event streams hold a connection each for as long as they listen, so the
  // per-host limit must leave room for ordinary requests beside them.
  // The session's own TLS database is the backend's shared default, made
  // once; the system's trust store is still read again for every new TLS
  // connection (about 20 ms of CPU), which is why requests reuse connections
  // wherever they may. Setting a database on the session only adds to that.
  impl_->session = soup_session_new_with_options("max-conns", 64, "max-conns-per-host", 16, nullptr);
}

HttpClient::~HttpClient() { g_object_unref(impl_->session); }

// A file that cannot be loaded returns false and leaves the session's database as it was.
bool HttpClient::trustOnly(const std::string& anchorsFile) {
  GTlsDatabase* database = g_tls_file_database_new(anchorsFile.c_str(), nullptr);
  if (!database) return false;
  soup_session_set_tls_database(impl_->session, database);
  g_object_unref(database);
  return true;
}

Task<HttpResponse> HttpClient::send(HttpRequest request) {
  // The shared_ptr drops this reference when its last copy goes; Pending takes its own reference
  // for the request's whole life.
  std::shared_ptr<SoupMessage> msg(makeMessage(request), g_object_unref);
  SoupSession* session = impl_->session;
  // The slot is null until the request starts and null again once Pending is destroyed, so the
  // cancel hook can only cancel a live request.
  std::shared_ptr<Pending*> current = std::make_shared<Pending*>(nullptr);
  auto sent = awaitCallback<HttpResponse>(
      [msg, session, current, timeout = request.timeoutSeconds,
       maxBytes = request.maxBodyBytes](Resolver<HttpResponse> r) {
        auto* p = new Pending(std::move(r));
        p->message = SOUP_MESSAGE(g_object_ref(msg.get()));
        p->maxBytes = maxBytes;
        p->slot = current;
        *current = p;
        p->armLimit(timeout);
        // From here on Pending owns itself: the last libsoup callback deletes it, through fail or
        // after resolving.
        soup_session_send_async(session, p->message, G_PRIORITY_DEFAULT, p->cancellable, Pending::headArrived, p);
      },
      [current] {
        // Cancelling does not free Pending: libsoup's callback still comes, fails with the
        // cancellation and deletes it.
        if (*current) g_cancellable_cancel((*current)->cancellable);
      });
  co_return co_await sent;
}

struct HttpLineStream::Impl {
  SoupMessage* message = nullptr;
  GInputStream* body = nullptr;
  GCancellable* cancellable = g_cancellable_new();
  int status = 0;
  HttpHeaders headers;
  bool closed = false;
  // True while a read is in flight; nextLine refuses to start a second one.
  bool reading = false;
  // Set when a read returned 0 bytes; whatever is left in `pending` is then handed out without
  // waiting.
  bool ended = false;
  // The longest line accepted, not counting its line ending.
  size_t maxLine = 0;
  // The longest wait for any bytes on one read; zero or less means no limit.
  double idleSeconds = 0;
  // Bytes received and not yet handed out: [start, end) of `pending`;
  // `scanned` is how far a line ending has been looked for.
  std::string pending;
  size_t start = 0;
  size_t scanned = 0;
  bool skipLineFeed = false;  // the last line ended with "\r": a "\n" next belongs to it
  std::unique_ptr<char[]> chunk = std::make_unique<char[]>(kChunk);

  ~Impl() {
    if (body) g_object_unref(body);
    if (message) g_object_unref(message);
    g_object_unref(cancellable);
  }

  // Marks the stream closed and cancels any read in flight, which then ends with an error.
  void fail() {
    closed = true;
    g_cancellable_cancel(cancellable);
  }

  // The next whole line received, ended by "\n", "\r\n" or "\r".
  std::optional<std::string> takeLine() {
    // Example: a read ending in CR hands out its line and sets skipLineFeed; when the next read
    // begins with LF, that LF is skipped here and does not become an empty line.
    if (skipLineFeed && start < pending.size()) {
      if (pending[start] == '\n') ++start;
      skipLineFeed = false;
    }
    // The search resumes at `scanned`, so bytes already searched are not searched again while a
    // long line arrives in pieces.
    size_t end = pending.find_first_of("\r\n", std::max(start, scanned));
    if (end == std::string::npos) {
      scanned = pending.size();
      // Example: with maxLine 4, six bytes with no line ending already exceed it, so the stream
      // fails without waiting for the ending.
      if (pending.size() - start > maxLine) {
        fail();
        throw HttpError("a line of the stream is longer than " + sizeText(maxLine));
      }
      return std::nullopt;
    }
    if (end - start > maxLine) {
      fail();
      throw HttpError("a line of the stream is longer than " + sizeText(maxLine));
    }
    std::string line = pending.substr(start, end - start);
    if (pending[end] == '\r') {
      // A CR that is the last byte received may still be followed by an LF in the next read, hence
      // skipLineFeed.
      if (end + 1 < pending.size()) {
        if (pending[end + 1] == '\n') ++end;
      } else {
        skipLineFeed = true;
      }
    }
    start = scanned = end + 1;
    // Handed-out bytes go once they are most of the buffer: each byte is
    // moved a bounded number of times.
    if (start == pending.size()) {
      pending.clear();
      start = scanned = 0;
    } else if (start >= kChunk && start >= pending.size() / 2) {
      // Example: with 70,000 of 100,000 bytes handed out, both conditions hold and the 30,000 that
      // are left move to the front.
      pending.erase(0, start);
      scanned -= start;
      start = 0;
    }
    return line;
  }
};

HttpLineStream::HttpLineStream(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Destroying the stream cancels any read in flight; that read's callback holds its own reference
// to the Impl, so the Impl lives until the callback has run.
HttpLineStream::~HttpLineStream() { close(); }
int HttpLineStream::status() const { return impl_->status; }
const HttpHeaders& HttpLineStream::headers() const { return impl_->headers; }

void HttpLineStream::close() {
  // Closing twice does nothing.
  if (impl_->closed) return;
  impl_->closed = true;
  g_cancellable_cancel(impl_->cancellable);
}

Task<std::optional<std::string>> HttpLineStream::nextLine() {
  if (impl_->closed) throw HttpError("the stream is closed");
  if (impl_->reading) throw HttpError("a line is already being read");
  // The coroutine keeps its own reference, so the Impl stays alive if the stream object is
  // destroyed while this waits.
  std::shared_ptr<Impl> impl = impl_;
  for (;;) {
    // Lines already buffered are handed out before any new read starts.
    if (auto line = impl->takeLine()) co_return line;
    if (impl->ended) {
      if (impl->start == impl->pending.size()) co_return std::nullopt;
      // The last line, without an ending.
      std::string rest = impl->pending.substr(impl->start);
      impl->pending.clear();
      impl->start = impl->scanned = 0;
      co_return rest;
    }
    struct Read {
      std::shared_ptr<Impl> impl;
      Resolver<gssize> resolver;
      guint idle = 0;
      // Set by the idle timer, so the error reported is that the stream fell silent and not that
      // it was cancelled.
      bool quiet = false;
    };
    auto reading = awaitCallback<gssize>(
        [impl](Resolver<gssize> r) {
          // Set only when a read really starts: a task cancelled before it
          // starts must not leave the stream marked as busy.
          impl->reading = true;
          auto* read = new Read{impl, std::move(r)};
          if (impl->idleSeconds > 0)
            read->idle = g_timeout_add(static_cast<guint>(impl->idleSeconds * 1000), [](gpointer data) -> gboolean {
              auto* read = static_cast<Read*>(data);
              read->idle = 0;
              read->quiet = true;
              g_cancellable_cancel(read->impl->cancellable);
              return G_SOURCE_REMOVE;
            }, read);
          g_input_stream_read_async(
              impl->body, impl->chunk.get(), kChunk, G_PRIORITY_DEFAULT, impl->cancellable,
              [](GObject* source, GAsyncResult* result, gpointer data) {
                auto* read = static_cast<Read*>(data);
                auto& impl = *read->impl;
                // Cleared first, so that the next nextLine can start even when this read failed.
                impl.reading = false;
                if (read->idle) g_source_remove(read->idle);
                g_autoptr(GError) error = nullptr;
                gssize n = g_input_stream_read_finish(G_INPUT_STREAM(source), result, &error);
                if (n < 0) {
                  // Any failed read closes the stream, and every later nextLine then throws.
                  impl.closed = true;
                  if (read->quiet) {
                    read->resolver.reject(std::make_exception_ptr(HttpError("the stream stopped sending")));
                  } else {
                    read->resolver.reject(errorFrom(error, "the stream failed"));
                  }
                } else {
                  // Raw bytes are appended here; takeLine splits them into lines on the next pass.
                  impl.pending.append(impl.chunk.get(), static_cast<size_t>(n));
                  read->resolver.resolve(n);
                }
                delete read;
              },
              read);
        },
        [impl] {
          // A cancelled read leaves the stream in an unknown place: end it.
          impl->fail();
        });
    gssize got = co_await reading;
    // 0 bytes means the server ended the body; the next pass hands out what is left.
    if (got == 0) impl->ended = true;
  }
}

Task<std::shared_ptr<HttpLineStream>> HttpClient::openLines(HttpRequest request) {
  auto impl = std::make_shared<HttpLineStream::Impl>();
  // The Impl owns this message and unrefs it once the stream and any read in flight are gone.
  impl->message = makeMessage(request);
  impl->maxLine = request.maxLineBytes;
  impl->idleSeconds = request.idleSeconds;
  SoupSession* session = impl_->session;
  struct Open {
    std::shared_ptr<HttpLineStream::Impl> impl;
    Resolver<std::shared_ptr<HttpLineStream>> resolver;
    guint limit = 0;
    bool timedOut = false;
  };
  auto opened = awaitCallback<std::shared_ptr<HttpLineStream>>(
      [impl, session, timeout = request.timeoutSeconds](Resolver<std::shared_ptr<HttpLineStream>> r) {
        auto* open = new Open{impl, std::move(r)};
        // The time limit covers only the wait for the response head; once the stream is open,
        // reads are bounded by idleSeconds alone.
        if (timeout > 0)
          open->limit = g_timeout_add(static_cast<guint>(timeout * 1000), [](gpointer data) -> gboolean {
            auto* open = static_cast<Open*>(data);
            open->limit = 0;
            open->timedOut = true;
            g_cancellable_cancel(open->impl->cancellable);
            return G_SOURCE_REMOVE;
          }, open);
        soup_session_send_async(
            session, impl->message, G_PRIORITY_DEFAULT, impl->cancellable,
            [](GObject* source, GAsyncResult* result, gpointer data) {
              auto* open = static_cast<Open*>(data);
              // Removes the timeout if it has not fired; a fired one already set its id to 0.
              if (open->limit) g_source_remove(open->limit);
              g_autoptr(GError) error = nullptr;
              GInputStream* body = soup_session_send_finish(SOUP_SESSION(source), result, &error);
              // The redirect check needs the response, so it runs only when a body came; a refused
              // redirect drops the body and rejects.
              std::optional<std::string> refused = body ? refusedRedirect(open->impl->message) : std::nullopt;
              if (refused) {
                g_object_unref(body);
                open->impl->closed = true;
                open->resolver.reject(std::make_exception_ptr(HttpError(*refused)));
              } else if (!body) {
                open->impl->closed = true;
                if (open->timedOut) {
                  open->resolver.reject(std::make_exception_ptr(HttpError("the request timed out")));
                } else {
                  // A cancel from the task ends the send with G_IO_ERROR_CANCELLED, which
                  // errorFrom turns into Cancelled.
                  open->resolver.reject(errorFrom(error, "the request failed"));
                }
              } else {
                auto& impl = *open->impl;
                impl.body = body;
                impl.status = static_cast<int>(soup_message_get_status(impl.message));
                impl.headers = responseHeaders(impl.message);
                // The new stream shares the Impl that already holds the message, body and
                // cancellable; status and headers are filled in before it is handed out.
                open->resolver.resolve(std::make_shared<HttpLineStream>(open->impl));
              }
              delete open;
            },
            open);
      },
      [impl] { g_cancellable_cancel(impl->cancellable); });
  co_return co_await opened;
}

}  // namespace veltrane
