// The start helpers of a built site: a batch file for a double click on Windows, the
// stand-alone server script for Python 3 and a small starter for Linux and macOS.
#pragma once

#include <filesystem>

namespace kalvo_tour {

inline constexpr const char* START_BATCH_FILENAME = "RUNDGANG_STARTEN.bat";
inline constexpr const char* SERVER_SCRIPT_FILENAME = "serve_site.py";
inline constexpr const char* START_SHELL_FILENAME = "rundgang-starten.sh";

namespace detail {

/// Writes "serve_site.py" (UTF-8, LF), "RUNDGANG_STARTEN.bat" (CRLF after every line, no byte
/// order mark, naming installed_gui_executable() of this machine) and "rundgang-starten.sh"
/// (LF, executable) into the existing folder `output_dir`, replacing files of the same names.
/// Each file is replaced in one step. Throws Error(os_error).
void write_start_helpers(const std::filesystem::path& output_dir);

}  // namespace detail
}  // namespace kalvo_tour
