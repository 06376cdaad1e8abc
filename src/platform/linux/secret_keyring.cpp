#include "platform/linux/secret_keyring.h"

#include <libsecret/secret.h>

#include <memory>
#include <string>

#include "runtime/awaitables.h"
#include "runtime/log.h"
#include "runtime/main_loop.h"

namespace veltrane::platform::linux_gtk {
namespace {

// Items are matched by their attributes only, so an item stored by another
// build of the program under a different schema name is still found.
const SecretSchema* schema() {
  static const SecretSchema s = {
      "ai.veltrane.app.GenericPassword",
      SECRET_SCHEMA_DONT_MATCH_NAME,
      {
          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
  };
  return &s;
}

using Cancellable = std::shared_ptr<GCancellable>;

Cancellable newCancellable() { return Cancellable(g_cancellable_new(), g_object_unref); }

// The reply of a call comes back on the main loop through a boxed resolver;
// after a cancel it still comes (as an error) and is ignored.
template <class T>
gpointer box(Resolver<T> r) {
  return new Resolver<T>(std::move(r));
}
template <class T>
std::unique_ptr<Resolver<T>> unbox(gpointer data) {
  return std::unique_ptr<Resolver<T>>(static_cast<Resolver<T>*>(data));
}

// The callers hear only "nothing" or "false"; why is logged here, once. The
// Secret Service's messages name the failure, never the secret.
void logFailure(const char* what, const GError* error) {
  if (error && !g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED))
    log::error(std::string("Veltrane could not ") + what + " the keyring: " + error->message);
}

void onLookup(GObject*, GAsyncResult* result, gpointer data) {
  auto r = unbox<std::optional<std::string>>(data);
  g_autoptr(GError) error = nullptr;
  g_autoptr(SecretValue) value = secret_password_lookup_binary_finish(result, &error);
  logFailure("read from", error);
  std::optional<std::string> out;
  if (value) {
    gsize length = 0;
    const gchar* bytes = secret_value_get(value, &length);
    if (bytes) out.emplace(bytes, length);
  }
  r->resolve(std::move(out));
}

void onStore(GObject*, GAsyncResult* result, gpointer data) {
  auto r = unbox<bool>(data);
  g_autoptr(GError) error = nullptr;
  gboolean stored = secret_password_store_finish(result, &error);
  logFailure("save in", error);
  r->resolve(stored == TRUE);
}

void onClear(GObject*, GAsyncResult* result, gpointer data) {
  auto r = unbox<bool>(data);
  g_autoptr(GError) error = nullptr;
  secret_password_clear_finish(result, &error);
  logFailure("delete from", error);
  // Nothing to delete is not an error: no item is left either way.
  r->resolve(error == nullptr);
}

}  // namespace

Task<std::optional<std::string>> SecretKeyring::read(Query query) {
  VELTRANE_ASSERT_MAIN_THREAD();
  Cancellable cancellable = newCancellable();
  auto lookup = awaitCallback<std::optional<std::string>>(
      [&query, cancellable](Resolver<std::optional<std::string>> r) {
        secret_password_lookup(schema(), cancellable.get(), onLookup, box(std::move(r)), "service",
                               query.service.c_str(), "account", query.account.c_str(), nullptr);
      },
      [cancellable] { g_cancellable_cancel(cancellable.get()); });
  co_return co_await lookup;
}

Task<bool> SecretKeyring::replace(Query query, std::string secret) {
  VELTRANE_ASSERT_MAIN_THREAD();
  // The Secret Service replaces an item with the same attributes as part of
  // the store itself, so there is no moment without the old item.
  Cancellable cancellable = newCancellable();
  std::string label = query.service + " (" + query.account + ")";
  auto store = awaitCallback<bool>(
      [&query, &secret, &label, cancellable](Resolver<bool> r) {
        g_autoptr(SecretValue) value =
            secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain");
        secret_password_store_binary(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value, cancellable.get(),
                                     onStore, box(std::move(r)), "service", query.service.c_str(), "account",
                                     query.account.c_str(), nullptr);
      },
      [cancellable] { g_cancellable_cancel(cancellable.get()); });
  co_return co_await store;
}

Task<bool> SecretKeyring::remove(Query query) {
  VELTRANE_ASSERT_MAIN_THREAD();
  Cancellable cancellable = newCancellable();
  auto clear = awaitCallback<bool>(
      [&query, cancellable](Resolver<bool> r) {
        secret_password_clear(schema(), cancellable.get(), onClear, box(std::move(r)), "service",
                              query.service.c_str(), "account", query.account.c_str(), nullptr);
      },
      [cancellable] { g_cancellable_cancel(cancellable.get()); });
  co_return co_await clear;
}

}  // namespace veltrane::platform::linux_gtk
