// The program with a file system that fails on purpose: the folder swap and the backups reach
// the file system through one seam, and this runner makes its Nth call fail with an
// input/output error or a full disk, or ends the process there as a kill would. Tests walk N
// over every call of a run and check what the next run makes of it.
//
//   kalvo_fault_runner [--fail-at N] [--fault eio|enospc|kill] [--cross-device ROOT]
//                      [--calls-file FILE] -- COMMAND ARGS...
//
// --cross-device makes every rename into ROOT fail as across drives, so that backups take the
// copying path. --calls-file receives the number of calls the run made (when it was not killed)
// and then one line per call.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <system_error>
#include <vector>

#include "kalvo_tour/cli.hpp"
#include "kalvo_tour/support/files.hpp"
#include "kalvo_tour/support/folder_swap.hpp"

namespace fs = std::filesystem;

namespace {

using kalvo_tour::FileError;
using kalvo_tour::SwapFileSystem;

enum class Fault { eio, enospc, kill };

class FaultyFileSystem : public SwapFileSystem {
 public:
  FaultyFileSystem(long fail_at, Fault fault, std::optional<fs::path> cross_device)
      : fail_at_(fail_at), fault_(fault), cross_device_(std::move(cross_device)) {}

  long calls() const { return calls_; }
  const std::vector<std::string>& trace() const { return trace_; }

  bool rename(const fs::path& from, const fs::path& to) override {
    step("rename", to);
    if (cross_device_ && kalvo_tour::is_same_or_inside(to, *cross_device_) &&
        !kalvo_tour::is_same_or_inside(from, *cross_device_)) {
      throw FileError("Eintrag konnte nicht umbenannt werden: " + from.string(),
                      std::make_error_code(std::errc::cross_device_link));
    }
    return SwapFileSystem::rename(from, to);
  }
  void make_folder(const fs::path& folder) override {
    step("make_folder", folder);
    SwapFileSystem::make_folder(folder);
  }
  void write_file(const fs::path& path, std::string_view bytes) override {
    step("write_file", path);
    SwapFileSystem::write_file(path, bytes);
  }
  void flush(const fs::path& path) override {
    step("flush", path);
    SwapFileSystem::flush(path);
  }
  void flush_tree(const fs::path& root) override {
    step("flush_tree", root);
    SwapFileSystem::flush_tree(root);
  }
  void remove(const fs::path& path) override {
    step("remove", path);
    SwapFileSystem::remove(path);
  }
  void remove_tree(const fs::path& path) override {
    step("remove_tree", path);
    SwapFileSystem::remove_tree(path);
  }
  void copy_file(const fs::path& from, const fs::path& to) override {
    step("copy_file", to);
    SwapFileSystem::copy_file(from, to);
  }
  void copy_link(const fs::path& from, const fs::path& to) override {
    step("copy_link", to);
    SwapFileSystem::copy_link(from, to);
  }

 private:
  void step(const char* what, const fs::path& path) {
    trace_.push_back(std::string(what) + " " + path.string());
    if (++calls_ != fail_at_) return;
    switch (fault_) {
      case Fault::kill:
        ::kill(::getpid(), SIGKILL);
        break;
      case Fault::eio:
        throw FileError("Eingabe-/Ausgabefehler: " + path.string(),
                        std::error_code(EIO, std::generic_category()));
      case Fault::enospc:
        throw FileError("Kein Platz: " + path.string(),
                        std::make_error_code(std::errc::no_space_on_device));
    }
  }

  long fail_at_;
  Fault fault_;
  std::optional<fs::path> cross_device_;
  long calls_ = 0;
  std::vector<std::string> trace_;
};

}  // namespace

int main(int argc, char** argv) {
  long fail_at = 0;
  Fault fault = Fault::eio;
  std::optional<fs::path> cross_device;
  std::string calls_file;
  int i = 1;
  for (; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--") {
      ++i;
      break;
    }
    if (i + 1 >= argc) {
      std::cerr << "kalvo_fault_runner: " << arg << " braucht einen Wert\n";
      return 64;
    }
    const std::string value = argv[++i];
    if (arg == "--fail-at") {
      fail_at = std::stol(value);
    } else if (arg == "--fault") {
      fault = value == "kill" ? Fault::kill : value == "enospc" ? Fault::enospc : Fault::eio;
    } else if (arg == "--cross-device") {
      cross_device = fs::path(value);
    } else if (arg == "--calls-file") {
      calls_file = value;
    } else {
      std::cerr << "kalvo_fault_runner: unbekannte Option " << arg << "\n";
      return 64;
    }
  }
  std::vector<std::string> args;
  for (; i < argc; ++i) args.emplace_back(argv[i]);

  FaultyFileSystem faulty(fail_at, fault, cross_device);
  int status;
  {
    kalvo_tour::ScopedSwapFileSystem scoped(faulty);
    status = kalvo_tour::main(args);
  }
  if (!calls_file.empty()) {
    std::ofstream out(calls_file);
    out << faulty.calls() << "\n";
    for (const std::string& line : faulty.trace()) out << line << "\n";
  }
  return status;
}
