#include "support/temp_dir.hpp"

#include <stdlib.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "kalvo_tour/support/process.hpp"

namespace fs = std::filesystem;

namespace kalvo_tour::testing {

TempDir::TempDir() {
  std::string pattern = (fs::temp_directory_path() / "kalvo-test-XXXXXX").string();
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  if (!::mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
  path_ = fs::path(buf.data());
}

TempDir::~TempDir() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

void write_text(const fs::path& path, std::string_view text) {
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  out << text;
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

CommandResult run_app(const std::vector<std::string>& args) {
  std::vector<std::string> argv{KALVO_APP_PATH};
  argv.insert(argv.end(), args.begin(), args.end());
  const ProcessOutput out = run_captured(argv);
  return {out.status, out.out, out.err};
}

}  // namespace kalvo_tour::testing
