// Child processes: look-up on the search path, run-and-capture, detached starts.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kalvo_tour {

/// Full path of an executable found on PATH, or nullopt.
std::optional<std::filesystem::path> find_executable(const std::string& name);

struct ProcessOutput {
  int status = -1;       ///< Exit status; -1 when the process could not be started or was killed.
  std::string out;       ///< Standard output as UTF-8 (invalid bytes replaced).
  std::string err;       ///< Standard error as UTF-8 (invalid bytes replaced).
};

/// Runs `argv` (argv[0] a path) in `cwd` (current folder when empty), waits and captures both
/// streams. Never uses a shell. Throws Error(os_error) when it cannot be started.
ProcessOutput run_captured(const std::vector<std::string>& argv,
                           const std::filesystem::path& cwd = {});

/// Runs `argv` with the inherited streams and waits; returns the exit status.
int run_inherited(const std::vector<std::string>& argv, const std::filesystem::path& cwd = {});

/// Starts `argv` detached (own session, no console, streams to /dev/null) and does not wait.
/// Throws Error(os_error) when it cannot be started.
void spawn_detached(const std::vector<std::string>& argv);

/// The process-creation flag that hides a console window on Windows; 0 elsewhere.
unsigned long hidden_creation_flags();

/// Path of the running executable.
std::filesystem::path current_executable();

}  // namespace kalvo_tour
