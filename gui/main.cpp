// quillon-gui: command line, configuration and credential migration, then the window.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <CLI/CLI.hpp>

#include "core/config.h"
#include "gui/session.h"
#include "gui/shell.h"

int main(int argc, char** argv) {
  // Before anything reads the password from the keyring.
  if (!quillon::forbid_core_dumps()) std::fputs("quillon-gui: cannot disable core dumps\n", stderr);
  CLI::App cli{"Brimlow Trader GUI", "quillon-gui"};
  bool debug = false;
  cli.add_flag("-d,--debug", debug, "Enable debug logging to stderr");
  CLI11_PARSE(cli, argc, argv);

  if (debug) setenv("QUILLON_DEBUG", "1", 1);

  // A missing or broken file leaves the program without a configuration; the page
  // learns of it when it tries to connect.
  std::optional<quillon::Config> config;
  if (auto path = quillon::default_config_path(); path.ok()) {
    if (auto loaded = quillon::Config::load_from(*path); loaded.ok()) {
      config = std::move(loaded).value();
      quillon::migrate_legacy_credentials(*config, *path);
    }
  }

  auto gs = std::make_shared<quillon::GuiState>(std::move(config));
  quillon::ShellOptions options;
  const char* automation = std::getenv("QUILLON_AUTOMATION");
  options.automation = automation && std::strcmp(automation, "1") == 0;
  int status = quillon::run_shell(gs, options);
  // The journal is written and the session told to stop. A broker call may still be
  // ending on another thread (a reconnect's login): it must neither hold the process
  // open nor find the statics it uses destroyed under it, so no destructor runs.
  std::fflush(nullptr);
  std::_Exit(status);
}
