// Broker credentials in the freedesktop Secret Service (the desktop keyring).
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

std::optional<std::string> store(const char* name, const std::string& secret) {
  GError* error = nullptr;
  // Replace whatever matches (ours or another tool's) so the entry stays single.
  secret_password_clear_sync(schema(), nullptr, &error, "service", kService, "username", name,
                             nullptr);
  if (error) return classify(error).text;
  std::string label = fmt::format("{} {}", kService, name);
  gboolean ok =
      secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), secret.c_str(),
                                 nullptr, &error, "service", kService, "username", name, nullptr);
  if (error) return classify(error).text;
  if (!ok) return std::string("the keyring refused to store the secret");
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
  if (auto st = save_username(username); !st.ok()) return st;
  if (auto err = store("password", password)) {
    return Error::config(fmt::format("Failed to save password to keyring: {}", *err));
  }
  return {};
}

}  // namespace quillon
