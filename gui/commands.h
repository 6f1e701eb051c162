// The page's command surface: the named commands with their argument decoding,
// results and error texts, working on GuiState and an EventSink (no GTK here).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "gui/session.h"

namespace quillon {

// "<version> (<commit>)", e.g. "1.2.3 (0c07a68b)".
std::string version_text();

// What a command answers: a JSON value, or the error text the page shows.
struct Reply {
  bool ok = true;
  Json value;         // null for "nothing"
  std::string error;  // when !ok

  static Reply success(Json v = nullptr) { return Reply{true, std::move(v), {}}; }
  static Reply failure(std::string e) { return Reply{false, nullptr, std::move(e)}; }
};

// What a command can reach.
struct CommandContext {
  std::shared_ptr<GuiState> state;
  std::shared_ptr<EventSink> sink;
  // Closes the window the call came from; the error text on failure. Unset: fails.
  std::function<std::optional<std::string>()> close_window;
  // Runs work the command starts but does not wait for (an order refresh) on a
  // general worker. Unset: the command runs it before answering.
  std::function<void(std::function<void()>)> background;
};

// Where a command runs: answered at once on the receiving thread, on the order
// lane (its own workers, so an order never waits behind a look-up), or on the
// general workers.
enum class Lane { Inline, Orders, General };

// One registered command.
struct CommandSpec {
  const char* name;
  Lane lane;
  Reply (*run)(CommandContext& ctx, const Json& args);
};

// The commands in their registration order.
const std::vector<CommandSpec>& command_table();
const CommandSpec* find_command(std::string_view name);

// Decodes the arguments and runs the named command; argument errors are answered
// before the command's body runs.
Reply invoke_command(CommandContext& ctx, std::string_view name, const Json& args);

// "ETB" / "HTB" from an instrument's additional fields, or nothing when unknown.
std::optional<std::string> borrow_status_from(
    const std::optional<std::map<std::string, std::string>>& additional_fields);

}  // namespace quillon
