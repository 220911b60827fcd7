// A temporary folder for one test, removed with everything in it when the test ends.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kalvo_tour::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& rel) const { return path_ / rel; }

 private:
  std::filesystem::path path_;
};

/// Writes `text` to `path`, creating parent folders.
void write_text(const std::filesystem::path& path, std::string_view text);
/// Reads a whole file as text.
std::string read_text(const std::filesystem::path& path);

struct CommandResult {
  int status = -1;
  std::string out;
  std::string err;
};

/// Runs the built program with `args` and captures both streams.
CommandResult run_app(const std::vector<std::string>& args);
/// The same, started through `wrapper` (a command that runs the rest of its arguments, argv[0]
/// a path, e.g. {"/usr/bin/prlimit", "--nproc=2"}).
CommandResult run_app_through(const std::vector<std::string>& wrapper,
                              const std::vector<std::string>& args);

/// The built program running with `args` as a child process, its standard output read line by
/// line (standard error goes to the test's). A process still running when the object goes is
/// killed.
class AppProcess {
 public:
  explicit AppProcess(const std::vector<std::string>& args);
  ~AppProcess();
  AppProcess(const AppProcess&) = delete;
  AppProcess& operator=(const AppProcess&) = delete;

  /// The next line without its line feed; nothing at the end of the output or after `timeout`
  /// without a complete line.
  std::optional<std::string> read_line(
      std::chrono::milliseconds timeout = std::chrono::seconds(60));
  /// Sends `signal` and waits for the process to end; returns its wait status.
  int end(int signal);

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string pending_;
};

struct RawCommandResult {
  int status = -1;
  std::string out;           ///< Standard output byte for byte (no repair of invalid UTF-8).
  std::string err;           ///< Standard error likewise.
  long peak_memory_kb = 0;   ///< The child's peak resident memory.
};

/// Runs the built program with `args`; both streams exactly as written and its peak memory.
RawCommandResult run_app_raw(const std::vector<std::string>& args);

}  // namespace kalvo_tour::testing
