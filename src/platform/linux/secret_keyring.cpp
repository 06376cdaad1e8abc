#include "platform/linux/secret_keyring.h"

#include <libsecret/secret.h>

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

}  // namespace

std::optional<std::string> SecretKeyring::read(const Query& query) {
  GError* error = nullptr;
  SecretValue* value = secret_password_lookup_binary_sync(schema(), nullptr, &error, "service", query.service.c_str(),
                                                          "account", query.account.c_str(), nullptr);
  if (error) g_error_free(error);
  if (!value) return std::nullopt;
  gsize length = 0;
  const gchar* bytes = secret_value_get(value, &length);
  std::optional<std::string> out;
  if (bytes) out.emplace(bytes, length);
  secret_value_unref(value);
  return out;
}

bool SecretKeyring::replace(const Query& query, std::string_view secret) {
  // The Secret Service replaces an item with the same attributes as part of
  // the store itself, so there is no moment without the old item.
  SecretValue* value = secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain");
  std::string label = query.service + " (" + query.account + ")";
  GError* error = nullptr;
  gboolean stored =
      secret_password_store_binary_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value, nullptr, &error,
                                        "service", query.service.c_str(), "account", query.account.c_str(), nullptr);
  secret_value_unref(value);
  if (error) g_error_free(error);
  return stored;
}

bool SecretKeyring::remove(const Query& query) {
  GError* error = nullptr;
  secret_password_clear_sync(schema(), nullptr, &error, "service", query.service.c_str(), "account",
                             query.account.c_str(), nullptr);
  bool ok = error == nullptr;
  if (error) g_error_free(error);
  return ok;
}

}  // namespace veltrane::platform::linux_gtk
