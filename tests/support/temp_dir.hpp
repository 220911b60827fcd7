// A temporary folder for one test, removed with everything in it when the test ends.
#pragma once

#include <filesystem>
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

}  // namespace kalvo_tour::testing
