/*
 * Puts the means to open a built site into its folder: the embedded Python server, a batch file
 * and a shell starter, written in that order through atomic_write. The batch text depends on the
 * machine that builds the site, because batch_program_path rewrites the installed program's path
 * with this process's LOCALAPPDATA and HOME. When run, the batch file tries that program, then one
 * found by name, then the Python script, which must therefore lie beside it.
 */
#include "kalvo_tour/start_helpers.hpp"

#include <cstdlib>
#include <string>
#include <string_view>
#include <system_error>

#include "kalvo_tour/embedded/serve_site_script.hpp"
#include "kalvo_tour/runtime_paths.hpp"
#include "kalvo_tour/support/errors.hpp"
#include "kalvo_tour/support/files.hpp"
#include "kalvo_tour/support/text.hpp"

namespace fs = std::filesystem;

namespace kalvo_tour {
namespace {

// "%~dp0" ends in a backslash, which would escape the closing quote of the program's
// argument; "%~dp0." names the same folder without that.
std::string start_batch_text(const std::string& installed_executable) {
  // Both program branches end in "exit /b", so a later fallback runs only when the earlier ones
  // did not apply. The path goes in as it is and must already have its percent signs escaped. The
  // empty "" after start is the window title; without it start would take the quoted program path
  // for one.
  const std::string lines[] = {
      "@echo off",
      "cd /d \"%~dp0\"",
      "if exist \"" + installed_executable + "\" (",
      "  start \"\" /b \"" + installed_executable + "\" serve --site \"%~dp0.\" --port 0 --open",
      "  exit /b",
      ")",
      "where Kalvo-Rundgang-Generator.exe >nul 2>nul",
      "if not errorlevel 1 (",
      "  start \"\" /b Kalvo-Rundgang-Generator.exe serve --site \"%~dp0.\" --port 0 --open",
      "  exit /b",
      ")",
      "start \"\" /b pythonw \"%~dp0serve_site.py\"",
  };
  std::string text;
  for (const auto& line : lines) text += line + "\r\n";
  return text;
}

// The separator check keeps "C:\Users\Al" from matching "C:\Users\Alina\k.exe". The size check
// comes first so that path[folder.size()] exists.
bool starts_with_folder(const std::string& path, const std::string& folder) {
  if (folder.empty() || path.size() <= folder.size()) return false;
  if (casefold(path.substr(0, folder.size())) != casefold(folder)) return false;
  const char next = path[folder.size()];
  return next == '\\' || next == '/';
}

// "%" starts a variable in a batch file; "%%" is a plain percent sign.
std::string escape_percent(const std::string& text) {
  std::string result;
  for (const char c : text) {
    if (c == '%') result += '%';
    result += c;
  }
  return result;
}

std::string with_backslashes(std::string text) {
  for (char& c : text)
    if (c == '/') c = '\\';
  return text;
}

constexpr std::string_view kStartShell =
    "#!/bin/sh\n"
    "# Startet den Rundgang dieses Ordners im Browser. Braucht Python 3.\n"
    "here=$(CDPATH= cd -- \"$(dirname -- \"$0\")\" && pwd) || exit 1\n"
    "if ! command -v python3 >/dev/null 2>&1; then\n"
    "  echo \"Python 3 (python3) wurde nicht gefunden. Bitte installieren Sie Python 3.\" >&2\n"
    "  exit 1\n"
    "fi\n"
    "exec python3 \"$here/serve_site.py\"\n";

std::string_view server_script_text() {
  return {reinterpret_cast<const char*>(embedded::serve_site_py), embedded::serve_site_py_size};
}

}  // namespace

namespace detail {

std::string batch_program_path(const std::string& program, const std::string& local_app_data,
                               const std::string& home) {
  // Only the rest of the path is escaped, so the variable keeps its single percent signs. With
  // home "C:/Users/Al", "C:/Users/Al/AppData/Local/K/k.exe" becomes
  // "%USERPROFILE%\AppData\Local\K\k.exe".
  const auto from = [&](const std::string& folder, const char* variable, const char* inner) {
    return std::string(variable) + inner +
           escape_percent(with_backslashes(program.substr(folder.size())));
  };
  if (starts_with_folder(program, local_app_data))
    return from(local_app_data, "%LOCALAPPDATA%", "");
  if (!home.empty()) {
    // The comparison does not treat "/" and "\" as equal, so the part below home is tried in both
    // spellings.
    const std::string local = home + "/AppData/Local";
    if (starts_with_folder(program, local))
      return from(local, "%USERPROFILE%", "\\AppData\\Local");
    const std::string windows_local = home + "\\AppData\\Local";
    if (starts_with_folder(program, windows_local))
      return from(windows_local, "%USERPROFILE%", "\\AppData\\Local");
  }
  return escape_percent(program);
}

void write_start_helpers(const fs::path& output_dir) {
  atomic_write(output_dir / SERVER_SCRIPT_FILENAME, server_script_text());
  // getenv gives null for an unset variable, from which no std::string may be built; the empty
  // text used instead matches no folder.
  const char* local_app_data = std::getenv("LOCALAPPDATA");
  const char* home = std::getenv("HOME");
  atomic_write(output_dir / START_BATCH_FILENAME,
               start_batch_text(batch_program_path(path_text(installed_gui_executable()),
                                                   local_app_data ? local_app_data : "",
                                                   home ? home : "")));
  const fs::path shell = output_dir / START_SHELL_FILENAME;
  atomic_write(shell, kStartShell);
  std::error_code ec;
  // atomic_write creates a new file without execute bits, so they are added after each write;
  // "add" leaves the other permissions alone.
  fs::permissions(shell, fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec,
                  fs::perm_options::add, ec);
  if (ec) fail_os("Datei konnte nicht ausführbar gemacht werden: " + path_text(shell));
}

}  // namespace detail
}  // namespace kalvo_tour
