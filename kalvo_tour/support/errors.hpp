// The program's one failure type: a German sentence for the user plus the kind of failure.
#pragma once

#include <stdexcept>
#include <string>

namespace kalvo_tour {

/// The four kinds of handled failure. The command line maps each to "Fehler: {message}".
enum class ErrorKind {
  not_found,      ///< A missing file or folder.
  invalid_value,  ///< Bad input or options.
  run_failure,    ///< A failed step, check or external tool.
  os_error,       ///< Input and output of the operating system.
};

/// A handled failure; `what()` is one German sentence exactly as the user sees it.
class Error : public std::runtime_error {
 public:
  Error(ErrorKind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}
  ErrorKind kind() const { return kind_; }

 private:
  ErrorKind kind_;
};

[[noreturn]] void fail(ErrorKind kind, const std::string& message);
[[noreturn]] inline void fail_not_found(const std::string& m) { fail(ErrorKind::not_found, m); }
[[noreturn]] inline void fail_invalid(const std::string& m) { fail(ErrorKind::invalid_value, m); }
[[noreturn]] inline void fail_run(const std::string& m) { fail(ErrorKind::run_failure, m); }
[[noreturn]] inline void fail_os(const std::string& m) { fail(ErrorKind::os_error, m); }

}  // namespace kalvo_tour
