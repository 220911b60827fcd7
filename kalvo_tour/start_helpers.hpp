// The start helpers of a built site: a batch file for a double click on Windows, the
// stand-alone server script for Python 3 and a small starter for Linux and macOS.
#pragma once

#include <filesystem>
#include <string>

namespace kalvo_tour {

inline constexpr const char* START_BATCH_FILENAME = "RUNDGANG_STARTEN.bat";
inline constexpr const char* SERVER_SCRIPT_FILENAME = "serve_site.py";
inline constexpr const char* START_SHELL_FILENAME = "rundgang-starten.sh";

namespace detail {

/// The installed program's path as the batch file names it. cmd.exe reads a batch file in the
/// console's code page, so a path with letters beyond ASCII (a user named Jürgen) would never be
/// found: the part that is the local application data folder is written as "%LOCALAPPDATA%",
/// or, where the program lies below {home}\AppData\Local, that part as
/// "%USERPROFILE%\AppData\Local"; separators of the rest become backslashes, and every other
/// "%" is doubled. Folders compare ignoring letter case.
std::string batch_program_path(const std::string& program, const std::string& local_app_data,
                               const std::string& home);

/// Writes "serve_site.py" (UTF-8, LF), "RUNDGANG_STARTEN.bat" (CRLF after every line, no byte
/// order mark, naming installed_gui_executable() of this machine through batch_program_path)
/// and "rundgang-starten.sh" (LF, executable) into the existing folder `output_dir`, replacing files of the same names.
/// Each file is replaced in one step. Throws Error(os_error).
void write_start_helpers(const std::filesystem::path& output_dir);

}  // namespace detail
}  // namespace kalvo_tour
