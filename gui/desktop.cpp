/*
 * Reads the desktop's interface settings into a JSON object with three members. Each member starts
 * null and is filled only when the schema is found and its key holds a usable value. The schema is
 * looked up in the given source before any GSettings object is made. The colour preference falls
 * back from the newer scheme key to GTK's boolean key. The settings object and the schema
 * reference are both released before the result is returned.
 */
#include "gui/desktop.h"

#include <optional>
#include <string>

namespace quillon {

namespace {

constexpr const char* kInterfaceSchema = "org.gnome.desktop.interface";

// Null when the schema lacks the key or the stored string is empty; the GLib string is freed in
// every case.
std::optional<std::string> text_key(GSettings* settings, GSettingsSchema* schema, const char* key) {
  if (!g_settings_schema_has_key(schema, key)) return std::nullopt;
  gchar* v = g_settings_get_string(settings, key);
  std::optional<std::string> out;
  if (v && *v) out = v;
  g_free(v);
  return out;
}

std::optional<bool> prefers_dark(GSettings* settings, GSettingsSchema* schema) {
  if (auto scheme = text_key(settings, schema, "color-scheme")) {
    if (*scheme == "prefer-dark") return true;
    if (*scheme == "prefer-light") return false;
  }
  // Desktops that predate the colour scheme key may carry GTK's own preference.
  const char* legacy = "gtk-application-prefer-dark-theme";
  if (g_settings_schema_has_key(schema, legacy)) {
    GSettingsSchemaKey* key = g_settings_schema_get_key(schema, legacy);
    // The key's declared type is checked first, so a key of another type is never read as a
    // boolean.
    bool boolean =
        g_variant_type_equal(g_settings_schema_key_get_value_type(key), G_VARIANT_TYPE_BOOLEAN);
    g_settings_schema_key_unref(key);
    if (boolean) return g_settings_get_boolean(settings, legacy) != FALSE;
  }
  return std::nullopt;
}

Json null_or(const std::optional<std::string>& v) {
  return v ? Json(*v) : Json(nullptr);
}

}  // namespace

Json desktop_preferences(GSettingsSchemaSource* source, GSettingsBackend* backend) {
  Json j = Json::object();
  j["prefers_dark"] = nullptr;
  j["ui_font"] = nullptr;
  j["mono_font"] = nullptr;
  // Looked up first: GSettings aborts the process on a schema that is not installed.
  GSettingsSchema* schema =
      source ? g_settings_schema_source_lookup(source, kInterfaceSchema, TRUE) : nullptr;
  if (!schema) return j;
  GSettings* settings = g_settings_new_full(schema, backend, nullptr);
  // prefers_dark stays null when neither key decides it, for example a scheme of "default" with no
  // legacy key.
  if (auto dark = prefers_dark(settings, schema)) j["prefers_dark"] = *dark;
  j["ui_font"] = null_or(text_key(settings, schema, "font-name"));
  j["mono_font"] = null_or(text_key(settings, schema, "monospace-font-name"));
  g_object_unref(settings);
  g_settings_schema_unref(schema);
  return j;
}

Json desktop_preferences() {
  return desktop_preferences(g_settings_schema_source_get_default());
}

}  // namespace quillon
