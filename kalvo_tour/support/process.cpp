/*
 * Finds programs and runs them as child processes, without a shell. The two calls that wait pass
 * their stream set-up to spawn_child and collect the child with wait_status; the captured run also
 * drains two pipes in between. The detached start forks twice itself and waits only for the
 * short-lived middle process. A start that fails ends in fail_start, and the functions share no
 * state of their own.
 */
#include "kalvo_tour/support/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "kalvo_tour/support/errors.hpp"
#include "kalvo_tour/support/text.hpp"

extern char** environ;

namespace fs = std::filesystem;

namespace kalvo_tour {
namespace {

/// Spawn attributes that give the child an empty signal mask and default signal actions.
struct CleanSignals {
  posix_spawnattr_t attr;
  CleanSignals() {
    posix_spawnattr_init(&attr);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    // The mask and the default set stored above take effect only through these two flags.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }
  ~CleanSignals() { posix_spawnattr_destroy(&attr); }
};

// The pointers lead into the strings of `argv`, so `argv` must outlive the result and stay
// unchanged; the null pointer at the end is what exec needs to find the end of the list.
std::vector<char*> c_argv(const std::vector<std::string>& argv) {
  std::vector<char*> out;
  for (const auto& a : argv) out.push_back(const_cast<char*>(a.c_str()));
  out.push_back(nullptr);
  return out;
}

// Reaps the child, so it may be called once per pid. Gives the exit status, or -1 when a signal
// ended the child or waiting failed.
int wait_status(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

/// Starts `argv` with the given stream set-up and clean signals; consumes `actions`.
/// Returns the child's id, or -1 when it could not be started.
pid_t spawn_child(const std::vector<std::string>& argv, posix_spawn_file_actions_t& actions) {
  auto args = c_argv(argv);
  pid_t pid = 0;
  CleanSignals signals;
  const int rc = ::posix_spawn(&pid, args[0], &actions, &signals.attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

[[noreturn]] void fail_start(const std::vector<std::string>& argv) {
  fail_os("Programm konnte nicht gestartet werden: " + (argv.empty() ? "" : argv[0]));
}

}  // namespace

// A name with a slash is checked as it stands and never looked up on PATH. Otherwise the first
// match wins: with PATH "/a::/b", the name "x" is tried as /a/x, ./x and /b/x.
std::optional<fs::path> find_executable(const std::string& name) {
  if (name.find('/') != std::string::npos) {
    if (::access(name.c_str(), X_OK) == 0) return fs::path(name);
    return std::nullopt;
  }
  const char* path_env = std::getenv("PATH");
  std::stringstream dirs(path_env ? path_env : "/usr/local/bin:/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    // An empty entry means the current folder.
    const fs::path candidate = (dir.empty() ? fs::path(".") : fs::path(dir)) / name;
    std::error_code ec;
    // Folders usually pass X_OK too, hence the test for a regular file.
    if (fs::is_regular_file(candidate, ec) && ::access(candidate.c_str(), X_OK) == 0)
      return candidate;
  }
  return std::nullopt;
}

ProcessOutput run_captured(const std::vector<std::string>& argv, const fs::path& cwd) {
  int out_pipe[2], err_pipe[2];
  // Close-on-exec keeps the pipe ends out of started programs; a stray copy of a write end would
  // hold back the end of the stream. The dup2 copies on 1 and 2 do not carry the flag.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) fail_start(argv);
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    ::close(out_pipe[0]);
    ::close(out_pipe[1]);
    fail_start(argv);
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  const pid_t pid = spawn_child(argv, actions);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  if (pid < 0) {
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    fail_start(argv);
  }
  std::string out, err;
  // Both pipes are polled together: reading one to its end first could block for ever while the
  // child waits on the other, full one.
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  int open_count = 2;
  char buf[65536];
  while (open_count > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      // A pipe closed with no data left may report POLLHUP alone, so testing POLLIN only would
      // spin.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        (i == 0 ? out : err).append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        ::close(fds[i].fd);
        // poll skips negative descriptors, so a finished stream drops out.
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
  // Cleaning the whole text, not each block, keeps characters split between two reads intact.
  return {wait_status(pid), sanitize_utf8(out), sanitize_utf8(err)};
}

int run_inherited(const std::vector<std::string>& argv, const fs::path& cwd) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  const pid_t pid = spawn_child(argv, actions);
  if (pid < 0) fail_start(argv);
  return wait_status(pid);
}

void spawn_detached(const std::vector<std::string>& argv) {
  // Checked before forking, because a failed execve in the grandchild (status 127) is seen by
  // nobody here.
  if (argv.empty() || ::access(argv[0].c_str(), X_OK) != 0) fail_start(argv);
  // Built before the fork, since allocating memory in the child is not async-signal-safe.
  auto args = c_argv(argv);
  // Fork twice so the started process belongs to init and never stays behind as a zombie; the
  // child only calls async-signal-safe functions before exec.
  const pid_t child = ::fork();
  if (child < 0) fail_start(argv);
  if (child == 0) {
    // The started program must not inherit signals that this process blocks for itself.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::setsid();
    // The middle process exits at once and so orphans the grandchild; its status 1 reports a
    // failed second fork to the wait below.
    const pid_t grandchild = ::fork();
    if (grandchild != 0) ::_exit(grandchild < 0 ? 1 : 0);
    const int null_fd = ::open("/dev/null", O_RDWR);
    if (null_fd >= 0) {
      ::dup2(null_fd, 0);
      ::dup2(null_fd, 1);
      ::dup2(null_fd, 2);
    }
    ::execve(args[0], args.data(), environ);
    ::_exit(127);
  }
  if (wait_status(child) != 0) fail_start(argv);
}

unsigned long hidden_creation_flags() { return 0; }

fs::path current_executable() {
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path() : exe;
}

}  // namespace kalvo_tour
