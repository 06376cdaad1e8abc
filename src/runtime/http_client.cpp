#include "runtime/http_client.h"

#include <gio/gio.h>
#include <libsoup/soup.h>
#include <strings.h>

#include "runtime/awaitables.h"

namespace veltrane {

std::optional<std::string> HttpHeaders::get(const std::string& name) const {
  for (const auto& [k, v] : entries)
    if (strcasecmp(k.c_str(), name.c_str()) == 0) return v;
  return std::nullopt;
}

namespace {

HttpHeaders responseHeaders(SoupMessage* msg) {
  HttpHeaders headers;
  soup_message_headers_foreach(
      soup_message_get_response_headers(msg),
      [](const char* name, const char* value, gpointer data) { static_cast<HttpHeaders*>(data)->add(name, value); },
      &headers);
  return headers;
}

std::exception_ptr errorFrom(GError* error, const char* fallback) {
  std::exception_ptr e;
  if (error && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED))
    e = std::make_exception_ptr(Cancelled());
  else
    e = std::make_exception_ptr(HttpError(error ? error->message : fallback));
  g_clear_error(&error);
  return e;
}

// One request in flight: owns its message, cancellable and time limit until
// libsoup calls back (which it always does, also after a cancel).
template <class T>
struct Pending {
  Resolver<T> resolver;
  SoupMessage* message = nullptr;
  GCancellable* cancellable = g_cancellable_new();
  guint limit = 0;
  bool timedOut = false;
  // Where the cancel hook finds this request; cleared when it has finished.
  std::shared_ptr<Pending*> slot;

  explicit Pending(Resolver<T> r) : resolver(std::move(r)) {}
  ~Pending() {
    if (slot) *slot = nullptr;
    if (limit) g_source_remove(limit);
    g_object_unref(cancellable);
    if (message) g_object_unref(message);
  }
  void armLimit(double seconds) {
    if (seconds <= 0) return;
    limit = g_timeout_add(static_cast<guint>(seconds * 1000), [](gpointer data) -> gboolean {
      auto* self = static_cast<Pending*>(data);
      self->limit = 0;
      self->timedOut = true;
      g_cancellable_cancel(self->cancellable);
      return G_SOURCE_REMOVE;
    }, this);
  }
  std::exception_ptr failure(GError* error) {
    if (timedOut) {
      g_clear_error(&error);
      return std::make_exception_ptr(HttpError("the request timed out"));
    }
    return errorFrom(error, "the request failed");
  }
};

SoupMessage* makeMessage(const HttpRequest& request) {
  SoupMessage* msg = soup_message_new(request.method.c_str(), request.url.c_str());
  if (!msg) throw HttpError("not a usable address: " + request.url);
  auto* headers = soup_message_get_request_headers(msg);
  for (const auto& [k, v] : request.headers.entries) soup_message_headers_append(headers, k.c_str(), v.c_str());
  if (request.body) {
    GBytes* bytes = g_bytes_new(request.body->data(), request.body->size());
    soup_message_set_request_body_from_bytes(msg, request.contentType.c_str(), bytes);
    g_bytes_unref(bytes);
  }
  return msg;
}

}  // namespace

struct HttpClient::Impl {
  SoupSession* session = nullptr;
};

HttpClient& HttpClient::shared() {
  static auto* client = new HttpClient();
  return *client;
}

HttpClient::HttpClient() : impl_(std::make_unique<Impl>()) {
  // Event streams hold a connection each for as long as they listen, so the
  // per-host limit must leave room for ordinary requests beside them.
  impl_->session = soup_session_new_with_options("max-conns", 64, "max-conns-per-host", 16, nullptr);
}

HttpClient::~HttpClient() { g_object_unref(impl_->session); }

Task<HttpResponse> HttpClient::send(HttpRequest request) {
  std::shared_ptr<SoupMessage> msg(makeMessage(request), g_object_unref);
  SoupSession* session = impl_->session;
  std::shared_ptr<Pending<HttpResponse>*> current = std::make_shared<Pending<HttpResponse>*>(nullptr);
  auto sent = awaitCallback<HttpResponse>(
      [msg, session, current, timeout = request.timeoutSeconds](Resolver<HttpResponse> r) {
        auto* p = new Pending<HttpResponse>(std::move(r));
        p->message = SOUP_MESSAGE(g_object_ref(msg.get()));
        p->slot = current;
        *current = p;
        p->armLimit(timeout);
        soup_session_send_and_read_async(
            session, p->message, G_PRIORITY_DEFAULT, p->cancellable,
            [](GObject* source, GAsyncResult* result, gpointer data) {
              auto* p = static_cast<Pending<HttpResponse>*>(data);
              GError* error = nullptr;
              GBytes* bytes = soup_session_send_and_read_finish(SOUP_SESSION(source), result, &error);
              if (!bytes) {
                p->resolver.reject(p->failure(error));
              } else {
                HttpResponse response;
                response.status = static_cast<int>(soup_message_get_status(p->message));
                response.headers = responseHeaders(p->message);
                gsize size = 0;
                const char* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
                if (data) response.body.assign(data, size);
                g_bytes_unref(bytes);
                p->resolver.resolve(std::move(response));
              }
              delete p;
            },
            p);
      },
      [current] {
        if (*current) g_cancellable_cancel((*current)->cancellable);
      });
  co_return co_await sent;
}

struct HttpLineStream::Impl {
  SoupMessage* message = nullptr;
  GInputStream* body = nullptr;
  GDataInputStream* lines = nullptr;
  GCancellable* cancellable = g_cancellable_new();
  int status = 0;
  HttpHeaders headers;
  bool closed = false;
  bool reading = false;

  ~Impl() {
    if (lines) g_object_unref(lines);
    if (body) g_object_unref(body);
    if (message) g_object_unref(message);
    g_object_unref(cancellable);
  }
};

HttpLineStream::HttpLineStream(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
HttpLineStream::~HttpLineStream() { close(); }
int HttpLineStream::status() const { return impl_->status; }
const HttpHeaders& HttpLineStream::headers() const { return impl_->headers; }

void HttpLineStream::close() {
  if (impl_->closed) return;
  impl_->closed = true;
  g_cancellable_cancel(impl_->cancellable);
}

Task<std::optional<std::string>> HttpLineStream::nextLine() {
  if (impl_->closed) throw HttpError("the stream is closed");
  if (impl_->reading) throw HttpError("a line is already being read");
  struct Read {
    std::shared_ptr<Impl> impl;
    Resolver<std::optional<std::string>> resolver;
  };
  auto reading = awaitCallback<std::optional<std::string>>(
        [impl = impl_](Resolver<std::optional<std::string>> r) {
          // Set only when a read really starts: a task cancelled before it
          // starts must not leave the stream marked as busy.
          impl->reading = true;
          g_data_input_stream_read_line_async(
              impl->lines, G_PRIORITY_DEFAULT, impl->cancellable,
              [](GObject* source, GAsyncResult* result, gpointer data) {
                auto* read = static_cast<Read*>(data);
                read->impl->reading = false;
                GError* error = nullptr;
                gsize length = 0;
                char* text = g_data_input_stream_read_line_finish(G_DATA_INPUT_STREAM(source), result, &length, &error);
                if (error) {
                  read->impl->closed = true;
                  read->resolver.reject(errorFrom(error, "the stream failed"));
                } else if (!text) {
                  read->resolver.resolve(std::nullopt);
                } else {
                  read->resolver.resolve(std::string(text, length));
                  g_free(text);
                }
                delete read;
              },
              new Read{impl, std::move(r)});
        },
        [impl = impl_] {
          // A cancelled read leaves the stream in an unknown place: end it.
          impl->closed = true;
          g_cancellable_cancel(impl->cancellable);
        });
  co_return co_await reading;
}

Task<std::shared_ptr<HttpLineStream>> HttpClient::openLines(HttpRequest request) {
  auto impl = std::make_shared<HttpLineStream::Impl>();
  impl->message = makeMessage(request);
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
              if (open->limit) g_source_remove(open->limit);
              GError* error = nullptr;
              GInputStream* body = soup_session_send_finish(SOUP_SESSION(source), result, &error);
              if (!body) {
                open->impl->closed = true;
                if (open->timedOut) {
                  g_clear_error(&error);
                  open->resolver.reject(std::make_exception_ptr(HttpError("the request timed out")));
                } else {
                  open->resolver.reject(errorFrom(error, "the request failed"));
                }
              } else {
                auto& impl = *open->impl;
                impl.body = body;
                impl.lines = g_data_input_stream_new(body);
                g_data_input_stream_set_newline_type(impl.lines, G_DATA_STREAM_NEWLINE_TYPE_ANY);
                impl.status = static_cast<int>(soup_message_get_status(impl.message));
                impl.headers = responseHeaders(impl.message);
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
