// Where the program finds its resources and keeps per-user data, outputs and backups, in both
// run modes, and how it starts a second copy of itself.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace kalvo_tour {

inline constexpr const char* APP_ID = "KalvoRundgangGenerator";
/// Below the local application data folder: OlvenkoSoftware/KalvoRundgangGenerator.
std::filesystem::path install_subdir();

enum class RunMode { development, packaged };

/// Packaged mode: the executable sits next to its resource folder
/// (../share/kalvo-rundgang-generator on Linux, resources\ on Windows).
bool is_frozen();
RunMode run_mode();

std::filesystem::path resource_root();
std::filesystem::path user_data_root();
std::filesystem::path settings_file();
std::filesystem::path default_output_dir();
std::filesystem::path backup_root_for(const std::filesystem::path& output_dir);
std::filesystem::path installed_gui_executable();
/// The command line that starts the program again with `args`.
std::vector<std::string> launch_command(const std::vector<std::string>& args,
                                        bool windowed = true);

/// Starts "serve --site {folder} --port 0 --open" as a detached process.
void launch_site(const std::filesystem::path& folder);

namespace detail {
/// The local base: LOCALAPPDATA when set and not empty, else home/AppData/Local.
std::filesystem::path local_base();
std::filesystem::path resource_root(RunMode mode);
std::filesystem::path user_data_root(RunMode mode);
std::filesystem::path default_output_dir(RunMode mode);
std::filesystem::path backup_root_for(const std::filesystem::path& output_dir, RunMode mode);
std::vector<std::string> launch_command(const std::vector<std::string>& args, bool windowed,
                                        RunMode mode);
}  // namespace detail

}  // namespace kalvo_tour
