/*
 * Works out where the program reads its resources and where settings, output and backups belong,
 * and builds the command lines that start it again. The run mode decides most of this: if the
 * packaged resource folder exists at its place relative to the executable, per-user locations
 * apply, otherwise those of the source tree. The functions in detail take the mode as an argument,
 * so either layout can be computed; their public counterparts pass run_mode(), which checks the
 * disk on each call.
 */
#include "kalvo_tour/runtime_paths.hpp"

#include <cstdlib>

#include "kalvo_tour/support/files.hpp"
#include "kalvo_tour/support/process.hpp"
#include "kalvo_tour/support/text.hpp"

namespace fs = std::filesystem;

namespace kalvo_tour {
namespace {

fs::path packaged_resource_folder() {
  const fs::path exe = current_executable();
#ifdef _WIN32
  return exe.parent_path() / "resources";
#else
  // Two levels up from the program file: /opt/x/bin/app gives /opt/x/share plus the folder name.
  return exe.parent_path().parent_path() / "share" / "kalvo-rundgang-generator";
#endif
}

fs::path canonical_or_absolute(const fs::path& p) {
  std::error_code ec;
  // The weak form accepts a path whose last parts do not exist yet; if resolving fails, the plain
  // absolute path is used.
  fs::path c = fs::weakly_canonical(fs::absolute(p), ec);
  return ec ? fs::absolute(p) : c;
}

}  // namespace

fs::path install_subdir() { return fs::path("OlvenkoSoftware") / APP_ID; }

bool is_frozen() {
  std::error_code ec;
  // With the error code overload, a missing or unreadable folder yields false instead of throwing,
  // so the mode becomes development.
  return fs::is_directory(packaged_resource_folder(), ec);
}

RunMode run_mode() { return is_frozen() ? RunMode::packaged : RunMode::development; }

namespace detail {

fs::path local_base() {
  const char* value = std::getenv("LOCALAPPDATA");
  // A variable that is set but empty counts as unset.
  if (value && *value) return fs::path(value);
  const char* home = std::getenv("HOME");
  return fs::path(home && *home ? home : "/") / "AppData" / "Local";
}

fs::path resource_root(RunMode mode) {
  if (mode == RunMode::packaged) return canonical_or_absolute(packaged_resource_folder());
  return fs::path(KALVO_SOURCE_ROOT);
}

fs::path user_data_root(RunMode mode) {
  if (mode == RunMode::packaged) return local_base() / APP_ID;
  return resource_root(mode) / ".cache";
}

fs::path default_output_dir(RunMode mode) {
  if (mode == RunMode::packaged) return user_data_root(mode) / "Ausgaben" / "generierter-rundgang";
  return resource_root(mode) / "output" / "generated-tour";
}

// Only the last part of the output path names the backup folder, so in development, or inside the
// user data folder, two outputs with the same last name share one.
fs::path backup_root_for(const fs::path& output_dir, RunMode mode) {
  const fs::path target = resolve_user_path(output_dir);
  const fs::path name = target.filename();
  if (mode == RunMode::development) return resource_root(mode) / "Internal" / "output-backups" / name;
  const fs::path persistent = resolve_user_path(user_data_root(mode));
  if (is_same_or_inside(target, persistent)) return persistent / "output-backups" / name;
  const fs::path parent = target.parent_path();
  // Case is ignored: packaged, /work/Output/tour maps to /work/Internal/output-backups/tour, while
  // /work/site/tour maps to /work/site/KalvoRundgangGenerator-Backups/tour.
  if (casefold(path_text(parent.filename())) == "output")
    return parent.parent_path() / "Internal" / "output-backups" / name;
  return parent / "KalvoRundgangGenerator-Backups" / name;
}

std::vector<std::string> launch_command(const std::vector<std::string>& args, bool windowed,
                                        RunMode mode) {
  (void)windowed;  // Only Windows has a console-less variant of a program.
  fs::path program = current_executable();
  if (mode == RunMode::development && program.filename() != "kalvo_tour_app") {
    // Started from another program of the build tree (a test, a tool): use the entry beside it.
    const fs::path sibling = program.parent_path() / "kalvo_tour_app";
    // Without that sibling, the command keeps the running executable.
    if (fs::exists(sibling)) program = sibling;
  }
  std::vector<std::string> command{path_text(program)};
  command.insert(command.end(), args.begin(), args.end());
  return command;
}

}  // namespace detail

fs::path resource_root() { return detail::resource_root(run_mode()); }
fs::path user_data_root() { return detail::user_data_root(run_mode()); }
fs::path settings_file() { return user_data_root() / "gui-settings.json"; }
fs::path default_output_dir() { return detail::default_output_dir(run_mode()); }
fs::path backup_root_for(const fs::path& output_dir) {
  return detail::backup_root_for(output_dir, run_mode());
}
fs::path installed_gui_executable() {
  return detail::local_base() / install_subdir() / "Kalvo-Rundgang-Generator.exe";
}
std::vector<std::string> launch_command(const std::vector<std::string>& args, bool windowed) {
  return detail::launch_command(args, windowed, run_mode());
}

void launch_site(const fs::path& folder) {
  spawn_detached(launch_command({"serve", "--site", path_text(folder), "--port", "0", "--open"}));
}

}  // namespace kalvo_tour
