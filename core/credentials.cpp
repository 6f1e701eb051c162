// Broker credentials in the freedesktop Secret Service (the desktop keyring).
#include <memory>

#include <sys/prctl.h>

#include <libsecret/secret.h>

#include <fmt/format.h>

#include "core/config.h"

namespace quillon {

namespace {

constexpr const char* kService = "quillon";

// Entries are (service, username=<entry name>) under the generic schema, so
// `secret-tool lookup service quillon username password` sees what we store and
// saving replaces an entry stored by that tool instead of adding a second one.
const SecretSchema* schema() {
  static const SecretSchema s = {"org.freedesktop.Secret.Generic",
                                 SECRET_SCHEMA_DONT_MATCH_NAME,
                                 {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                  {"username", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                  {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                                 0,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr};
  return &s;
}

enum class Failure { NoEntry, NoBackend, Other };

struct StoreError {
  Failure kind;
  std::string text;
};

StoreError classify(GError* error) {
  std::string text = error->message ? error->message : "unknown error";
  Failure kind = Failure::Other;
  if (error->domain == G_DBUS_ERROR) {
    // No session bus or no Secret Service on it.
    kind = Failure::NoBackend;
  } else if (error->domain == G_IO_ERROR &&
             (error->code == G_IO_ERROR_NOT_FOUND || error->code == G_IO_ERROR_FAILED ||
              error->code == G_IO_ERROR_NOT_SUPPORTED)) {
    kind = Failure::NoBackend;
  } else if (error->domain == G_SPAWN_ERROR) {
    kind = Failure::NoBackend;
  }
  g_error_free(error);
  return {kind, text};
}

// Reads one secret; nullopt plus a StoreError on failure (a missing entry included).
std::optional<std::string> lookup(const char* name, StoreError& err) {
  GError* error = nullptr;
  gchar* secret = secret_password_lookup_sync(schema(), nullptr, &error, "service", kService,
                                              "username", name, nullptr);
  if (error) {
    err = classify(error);
    return std::nullopt;
  }
  if (!secret) {
    err = {Failure::NoEntry, "No matching entry found in secure storage"};
    return std::nullopt;
  }
  std::string value(secret);
  secret_password_free(secret);
  return value;
}

// Owners of libsecret's objects, so that no return leaks one.
struct GObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
template <class T>
using GOwned = std::unique_ptr<T, GObjectUnref>;
struct ValueUnref {
  void operator()(SecretValue* value) const { secret_value_unref(value); }
};
struct TableUnref {
  void operator()(GHashTable* table) const { g_hash_table_unref(table); }
};
struct ItemListFree {
  void operator()(GList* list) const { g_list_free_full(list, g_object_unref); }
};

// The collection new entries go to, made when the keyring has none yet.
SecretCollection* default_collection(SecretService* service, GError** error) {
  SecretCollection* collection = secret_collection_for_alias_sync(
      service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, error);
  if (collection || *error) return collection;
  return secret_collection_create_sync(service, "Default keyring", SECRET_COLLECTION_DEFAULT,
                                       SECRET_COLLECTION_CREATE_NONE, nullptr, error);
}

// Stores `secret` as the one entry `name`. The new entry is written first and the
// older ones (ours, or another tool's under the same attributes) removed only once it
// is in, so a store that fails leaves the saved secret as it was.
std::optional<std::string> store(const char* name, const std::string& secret) {
  GError* error = nullptr;
  GOwned<SecretService> service(
      secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error));
  if (!service) return error ? classify(error).text : std::string("no keyring service");
  GOwned<SecretCollection> collection(default_collection(service.get(), &error));
  if (!collection) return error ? classify(error).text : std::string("no keyring collection");
  std::unique_ptr<GHashTable, TableUnref> attributes(
      secret_attributes_build(schema(), "service", kService, "username", name, nullptr));
  std::unique_ptr<SecretValue, ValueUnref> value(
      secret_value_new(secret.c_str(), static_cast<gssize>(secret.size()), "text/plain"));
  std::string label = fmt::format("{} {}", kService, name);
  GOwned<SecretItem> stored(secret_item_create_sync(collection.get(), schema(), attributes.get(),
                                                    label.c_str(), value.get(),
                                                    SECRET_ITEM_CREATE_REPLACE, nullptr, &error));
  if (!stored)
    return error ? classify(error).text : std::string("the keyring refused to store the secret");
  const gchar* kept = g_dbus_proxy_get_object_path(G_DBUS_PROXY(stored.get()));

  std::unique_ptr<GList, ItemListFree> found(secret_service_search_sync(
      service.get(), schema(), attributes.get(),
      static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK), nullptr, &error));
  if (error) return "stored, but older entries could not be looked up: " + classify(error).text;
  for (GList* at = found.get(); at; at = at->next) {
    auto* item = static_cast<SecretItem*>(at->data);
    if (g_strcmp0(g_dbus_proxy_get_object_path(G_DBUS_PROXY(item)), kept) == 0) continue;
    if (!secret_item_delete_sync(item, nullptr, &error))
      return "stored, but an older entry could not be removed: " +
             (error ? classify(error).text : std::string("unknown error"));
  }
  return std::nullopt;
}

const char* hint(Failure kind) {
  switch (kind) {
    case Failure::NoEntry:
      return "No credentials saved. Open Settings and enter your broker username/password.";
    case Failure::NoBackend:
      return "No keyring backend available. Make sure gnome-keyring-daemon (or another Secret "
             "Service provider) is running. Make sure quillon was built with Secret Service "
             "support enabled.";
    case Failure::Other:
      break;
  }
  return "Check that your OS keyring service is running.";
}

}  // namespace

Result<std::pair<std::string, std::string>> load_credentials() {
  StoreError err{Failure::Other, ""};
  auto user = lookup("username", err);
  if (!user) {
    return Error::config(
        fmt::format("Failed to load credentials: {} — {}", err.text, hint(err.kind)));
  }
  auto pass = lookup("password", err);
  if (!pass)
    return Error::config(fmt::format("Failed to load password from keyring: {}", err.text));
  return std::pair{std::move(*user), std::move(*pass)};
}

Status save_username(const std::string& username) {
  if (auto err = store("username", username)) {
    return Error::config(fmt::format("Failed to save username to keyring: {}", *err));
  }
  return {};
}

Status save_credentials(const std::string& username, const std::string& password) {
  StoreError ignored{Failure::Other, ""};
  std::optional<std::string> old_username = lookup("username", ignored);
  if (auto st = save_username(username); !st.ok()) return st;
  if (auto err = store("password", password)) {
    // The saved pair stays a pair: the old password with its own user name.
    if (old_username && *old_username != username) (void)store("username", *old_username);
    return Error::config(fmt::format("Failed to save password to keyring: {}", *err));
  }
  return {};
}

bool forbid_core_dumps() {
  return prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) == 0;
}

}  // namespace quillon
