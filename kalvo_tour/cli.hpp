// The program's single entry: command-line grammar, dispatch and failure handling.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "kalvo_tour/models.hpp"

namespace kalvo_tour {

/// Everything the parser read, as the subcommand handlers receive it. Values are as given;
/// handlers apply their own lower bounds.
struct CommandArgs {
  std::string command;  ///< "scan", "analyze", "build", "serve", "verify", "web-assets".
  /// The scan, analysis and output options of `scan`, `analyze` and `build`.
  BuildOptions options;
  bool open = false;
  bool json = false;
  // serve and verify.
  std::filesystem::path site;
  int port = 8765;
};

/// The desktop window's runner: opens the window and returns the exit status when it closes.
using WindowRunner = int (*)();

/// Registers the window's runner (the program's entry does so), so that this library needs no
/// widget toolkit. Without one, a start without arguments prints the help.
void set_window_runner(WindowRunner runner);

/// Runs the program with `argv` (without the program name); returns the exit status.
/// No arguments opens the window.
int main(const std::vector<std::string>& argv);

/// Process entry: argc/argv as the C runtime passes them.
int main(int argc, char** argv);

/// Splits a "--floor-labels" value at commas, trims each part and drops empty ones.
std::vector<std::string> split_floor_labels(const std::string& value);

/// Prints `payload` as the command line prints JSON: indented, unescaped, with a line feed.
void print_json(const Json& payload);

/// A progress callback that prints each message on its own line and flushes at once.
ProgressCallback stdout_progress();

namespace detail {

/// Reads a non-empty command line as `main` does: the arguments of the named subcommand, or the
/// exit status when the parser has ended the run itself (help, version, no subcommand, or a
/// parser error, each already printed).
std::variant<CommandArgs, int> parse_command_line(const std::vector<std::string>& argv);

}  // namespace detail

}  // namespace kalvo_tour
