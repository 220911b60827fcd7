// The local site server: serves one folder on 127.0.0.1 and offers the selection endpoint
// through which the proposal report page reads and saves "route-selection.json".
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace kalvo_tour {

struct CommandArgs;

/// Last path segment that marks a request to the selection endpoint.
inline constexpr const char* SELECTION_ENDPOINT = "_kalvo-selection";
/// First port of the free-port search, and the default port.
inline constexpr int DEFAULT_PORT = 8765;
/// Number of ports the free-port search tries.
inline constexpr int PORT_SEARCH_SPAN = 100;
/// Largest body the endpoint accepts, in bytes.
inline constexpr long long MAX_SELECTION_BODY = 1000000;
/// The only address the server listens on.
inline constexpr const char* LOOPBACK_ADDRESS = "127.0.0.1";

/// The first port from `start` to `start` + 99 that can be bound on 127.0.0.1.
/// Throws Error(run_failure) "Kein freier lokaler Port gefunden." when none can.
int find_free_port(int start = DEFAULT_PORT);

/// A running server for one folder, listening on 127.0.0.1 and answering on a pool of worker
/// threads in the background. Used by `serve_site` and, in-process, by tests.
class SiteServer {
 public:
  /// Resolves `site_dir` ("~" expanded, absolute, links resolved), checks that it holds
  /// "index.html", binds 127.0.0.1 on `port` (above 0), or on the first free port from 8765
  /// (0 or less), and starts serving.
  /// Throws Error(not_found) "Keine erzeugte Website in {root} gefunden." before any socket is
  /// opened; Error(run_failure) when no port in the search range is free; Error(os_error) when
  /// a given port cannot be bound.
  explicit SiteServer(const std::filesystem::path& site_dir, int port = DEFAULT_PORT);
  /// Stops serving and waits for the worker threads.
  ~SiteServer();
  SiteServer(const SiteServer&) = delete;
  SiteServer& operator=(const SiteServer&) = delete;

  int port() const;
  /// "http://127.0.0.1:{port}/".
  std::string address() const;
  const std::filesystem::path& root() const;
  /// False once serving has ended (stopped or failed).
  bool running() const;
  /// Ends serving: closes the listening socket and waits for requests under way. Idempotent.
  void stop();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

/// Serves `site_dir` until the console interrupt (Ctrl+C), which ends serving quietly.
/// `port` above 0 is used as given, otherwise a free port from 8765 is searched. With
/// `open_browser` the address is handed to the desktop's opener; a missing opener is no error.
/// Prints only "Kalvo-Rundgang: {address}" to standard output. Returns the address once serving
/// has stopped. Failures as for SiteServer.
std::string serve_site(const std::filesystem::path& site_dir, int port = DEFAULT_PORT,
                       bool open_browser = false);

/// The `serve` subcommand: serve_site with "--site", "--port" and "--open"; returns 0.
int run_serve_command(const CommandArgs& args);

namespace detail {

/// Percent-decodes `text` byte by byte; malformed escapes stay as they are and bytes that are
/// not valid UTF-8 become U+FFFD.
std::string percent_decode(std::string_view text);

/// The report folder that an endpoint request for `target` (path and optional query) reaches
/// below `root` (absolute, links resolved), or nullopt when the request is no endpoint request.
std::optional<std::filesystem::path> selection_directory(const std::filesystem::path& root,
                                                         std::string_view target);

/// "Content-Length" as the endpoint reads it: a whole decimal number with optional white space
/// around it and an optional sign; anything else counts as 0. Huge values saturate.
long long parse_content_length(std::string_view text);

}  // namespace detail

}  // namespace kalvo_tour
