// The desktop's light or dark preference and fonts, read from GSettings through a
// schema compiled for the test and an in-memory settings backend.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#define G_SETTINGS_ENABLE_BACKEND
#include <gio/gsettingsbackend.h>

#include "gui/commands.h"
#include "gui/desktop.h"
#include "gui_fixture.h"
#include "support/test_support.h"

namespace quillon::test {
namespace {

constexpr const char* kSchema = R"(<schemalist>
  <enum id="test.ColorScheme">
    <value nick="default" value="0"/>
    <value nick="prefer-dark" value="1"/>
    <value nick="prefer-light" value="2"/>
  </enum>
  <schema id="org.gnome.desktop.interface" path="/org/gnome/desktop/interface/">
    <key name="color-scheme" enum="test.ColorScheme"><default>'default'</default></key>
    <key name="font-name" type="s"><default>'Cantarell 11'</default></key>
    <key name="monospace-font-name" type="s"><default>''</default></key>
  </schema>
</schemalist>
)";

// Compiles the schema into HOME/schemas, loads a source from that directory alone, and binds
// GSettings to an in-memory backend. Writes therefore stay in the process and are visible to
// desktop_preferences when it is given the same source and backend.
class Desktop : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string dir = home.path() + "/schemas";
    std::filesystem::create_directories(dir);
    write_file(dir + "/org.gnome.desktop.interface.gschema.xml", kSchema);
    // Requires glib-compile-schemas on PATH; a nonzero exit fails setup.
    ASSERT_EQ(std::system(("glib-compile-schemas " + dir).c_str()), 0);
    GError* error = nullptr;
    source = g_settings_schema_source_new_from_directory(dir.c_str(), nullptr, TRUE, &error);
    ASSERT_TRUE(source) << (error ? error->message : "");
    backend = g_memory_settings_backend_new();
    GSettingsSchema* schema =
        g_settings_schema_source_lookup(source, "org.gnome.desktop.interface", FALSE);
    settings = g_settings_new_full(schema, backend, nullptr);
    // Releases the reference returned by the lookup once the settings object has been created from
    // it.
    g_settings_schema_unref(schema);
  }
  // Each pointer is checked because an ASSERT failing in SetUp returns early and leaves the later
  // ones null.
  void TearDown() override {
    if (settings) g_object_unref(settings);
    if (backend) g_object_unref(backend);
    if (source) g_settings_schema_source_unref(source);
  }

  TempHome home;
  GSettingsSchemaSource* source = nullptr;
  GSettingsBackend* backend = nullptr;
  GSettings* settings = nullptr;
};

TEST_F(Desktop, ColourSchemeAndFontsFollowTheSettings) {
  struct Case {
    const char* scheme;
    Json dark;
  };
  // Each colour-scheme nick maps to prefers_dark: prefer-dark to true, prefer-light to false, and
  // default to null. The fonts stay at their defaults throughout.
  for (Case c :
       {Case{"prefer-dark", true}, Case{"prefer-light", false}, Case{"default", nullptr}}) {
    SCOPED_TRACE(c.scheme);
    ASSERT_TRUE(g_settings_set_string(settings, "color-scheme", c.scheme));
    Json j = desktop_preferences(source, backend);
    EXPECT_EQ(
        j, (Json{{"prefers_dark", c.dark}, {"ui_font", "Cantarell 11"}, {"mono_font", nullptr}}));
  }
  // Once the monospace key has a value, mono_font reports it.
  ASSERT_TRUE(g_settings_set_string(settings, "monospace-font-name", "Source Code Pro 10"));
  EXPECT_EQ(desktop_preferences(source, backend)["mono_font"], "Source Code Pro 10");
}

TEST(DesktopWithoutSchema, AnswersNullsWithoutCrashing) {
  const Json kNone = {{"prefers_dark", nullptr}, {"ui_font", nullptr}, {"mono_font", nullptr}};
  // A null source yields all three keys as null rather than a failure.
  EXPECT_EQ(desktop_preferences(nullptr), kNone);
  // A source without the desktop's schema.
  TempHome home;
  std::string dir = home.path() + "/empty";
  std::filesystem::create_directories(dir);
  write_file(
      dir + "/other.gschema.xml",
      R"(<schemalist><schema id="org.example.other" path="/org/example/other/"></schema></schemalist>)");
  ASSERT_EQ(std::system(("glib-compile-schemas " + dir).c_str()), 0);
  // A valid source that lacks org.gnome.desktop.interface must give the same all-null answer.
  GSettingsSchemaSource* source =
      g_settings_schema_source_new_from_directory(dir.c_str(), nullptr, TRUE, nullptr);
  ASSERT_TRUE(source);
  EXPECT_EQ(desktop_preferences(source), kNone);
  g_settings_schema_source_unref(source);

  // The command answers the three keys whatever this machine has installed.
  Harness h;
  // The values depend on the machine's installed schemas, so only the three keys are checked.
  Json j = h.call("get_desktop").value;
  EXPECT_EQ(j.size(), 3u);
  EXPECT_TRUE(j.contains("prefers_dark") && j.contains("ui_font") && j.contains("mono_font"));
}

}  // namespace
}  // namespace quillon::test
