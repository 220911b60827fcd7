/*
 * Gives tests a temporary folder, whole-file reading and writing, and several ways to run the
 * program at KALVO_APP_PATH: captured through run_captured, as a live child read through a pipe,
 * or with both streams sent to files. The code that spawns directly builds an argv of pointers
 * into its own strings, which must stay unchanged until the spawn call returns. AppProcess keeps
 * the child's pid and the pipe's read end; end() collects the child, and the destructor does so
 * with SIGKILL if nobody has.
 */
#include "support/temp_dir.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "kalvo_tour/support/process.hpp"

extern char** environ;

namespace fs = std::filesystem;

namespace kalvo_tour::testing {

TempDir::TempDir() {
  std::string pattern = (fs::temp_directory_path() / "kalvo-test-XXXXXX").string();
  // mkdtemp overwrites the X's in place, so it needs a writable buffer with a final NUL.
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  if (!::mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
  path_ = fs::path(buf.data());
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code form keeps a failed removal from being thrown out of the destructor.
  fs::remove_all(path_, ec);
}

void write_text(const fs::path& path, std::string_view text) {
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  out << text;
}

// A file that cannot be opened reads as "", with no exception, so callers can poll for a file that
// does not exist yet.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

CommandResult run_app(const std::vector<std::string>& args) { return run_app_through({}, args); }

CommandResult run_app_through(const std::vector<std::string>& wrapper,
                              const std::vector<std::string>& args) {
  std::vector<std::string> argv = wrapper;
  argv.push_back(KALVO_APP_PATH);
  argv.insert(argv.end(), args.begin(), args.end());
  const ProcessOutput out = run_captured(argv);
  return {out.status, out.out, out.err};
}

AppProcess::AppProcess(const std::vector<std::string>& args) {
  std::vector<std::string> argv_text{KALVO_APP_PATH};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& arg : argv_text) argv.push_back(arg.data());
  argv.push_back(nullptr);
  int pipe_ends[2];
  // Both ends close on exec, so the child keeps only the copy that dup2 places at descriptor 1,
  // which does not carry the flag.
  if (::pipe2(pipe_ends, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_ends[1], 1);
  const int spawned = posix_spawn(&pid_, KALVO_APP_PATH, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_ends[1]);
  // With the parent's write end closed, read() can report the end of the output once the child's
  // side is gone.
  out_ = pipe_ends[0];
  if (spawned != 0) {
    pid_ = -1;
    throw std::runtime_error("posix_spawn failed");
  }
}

AppProcess::~AppProcess() {
  if (pid_ > 0) end(SIGKILL);
  if (out_ >= 0) ::close(out_);
}

std::optional<std::string> AppProcess::read_line(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto newline = pending_.find('\n');
    if (newline != std::string::npos) {
      std::string line = pending_.substr(0, newline);
      pending_.erase(0, newline + 1);
      return line;
    }
    // The deadline is fixed once, so output arriving in pieces does not prolong the wait. Text
    // without a line feed stays in pending_ and is not returned.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd ready{out_, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) <= 0)
      return std::nullopt;
    char buffer[4096];
    const ssize_t n = ::read(out_, buffer, sizeof(buffer));
    if (n <= 0) return std::nullopt;
    pending_.append(buffer, static_cast<std::size_t>(n));
  }
}

int AppProcess::end(int signal) {
  int status = -1;
  // After the child is collected, pid_ is -1, and kill(-1) would signal every process the user may
  // reach; hence the early return.
  if (pid_ <= 0) return status;
  ::kill(pid_, signal);
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
  return status;
}

}  // namespace kalvo_tour::testing

namespace kalvo_tour::testing {

RawCommandResult run_app_raw(const std::vector<std::string>& args) {
  const TempDir streams;
  const std::string out_file = (streams / "out").string(), err_file = (streams / "err").string();
  std::vector<std::string> argv{KALVO_APP_PATH};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> pointers;
  for (std::string& arg : argv) pointers.push_back(arg.data());
  pointers.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  posix_spawn_file_actions_addopen(&actions, 2, err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  pid_t pid = 0;
  const int started = posix_spawn(&pid, pointers[0], &actions, nullptr, pointers.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (started != 0) throw std::runtime_error("cannot start " + argv[0]);
  int status = 0;
  struct rusage usage {};
  // wait4 also delivers the resource usage of this one child. A signal can interrupt it, in which
  // case the wait is repeated.
  while (::wait4(pid, &status, 0, &usage) < 0) {
    if (errno != EINTR) throw std::runtime_error("wait4 failed");
  }
  RawCommandResult result;
  // A child ended by a signal has no exit code and is reported as -1.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  result.out = read_text(out_file);
  result.err = read_text(err_file);
  result.peak_memory_kb = usage.ru_maxrss;
  return result;
}

}  // namespace kalvo_tour::testing
