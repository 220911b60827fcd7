// The desktop window: its menu, header and buttons around the three tabs (gui_compact_tabs), the
// actions that start the background jobs (gui_compact_jobs) of analysis and site build, and
// the settings it remembers between starts (gui_compact_form).
#pragma once

#include <QMainWindow>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "kalvo_tour/gui_compact_form.hpp"
#include "kalvo_tour/gui_compact_jobs.hpp"
#include "kalvo_tour/gui_compact_widgets.hpp"
#include "kalvo_tour/models.hpp"

class QCoreApplication;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QTabWidget;

namespace kalvo_tour {

/// Address of the product page, opened from the menu and the About dialog.
inline constexpr const char* PROJECT_URL = "https://olvenko-software.de/kalvo-rundgang-generator/";
/// Contact address shown in the About dialog.
inline constexpr const char* CONTACT_ADDRESS = "kontakt@olvenko-software.de";

enum class MessageKind { information, error };

class AssignmentTab;
class LogTab;
class ProjectTab;

/// Everything the window reaches outside itself. Tests replace each part, so that no real
/// settings file, server process, browser, modal box or file dialog is involved.
struct GuiEnvironment {
  std::filesystem::path settings_file;
  std::filesystem::path assets_dir;  ///< Holds the logos.
  std::filesystem::path default_output_dir;
  /// Starts a detached local server for a folder and opens the browser.
  std::function<void(const std::filesystem::path&)> launch_site;
  std::function<void(const std::string& url)> open_url;
  /// Shows a message box owned by `owner` and returns when it is closed.
  std::function<void(QWidget* owner, MessageKind, const QString& title, const QString& text)>
      show_message;
  /// Runs a folder or file chooser; an empty result means cancelled.
  std::function<QString(QWidget* owner, ChooserKind, const QString& title, const QString& filter,
                        const QString& start)>
      choose_path;
  /// The runs; called on the worker thread.
  std::function<AnalysisResult(const BuildOptions&, const ProgressCallback&)> analyze;
  std::function<BuildResult(const BuildOptions&, const ProgressCallback&)> build;
};

/// The real environment: the settings file and resources of the run mode, the site launcher,
/// the default browser, Qt's message boxes and file dialogs, analyze_project and build_site.
GuiEnvironment default_gui_environment();

/// The main window. Everything runs on the event-loop thread except the job's work, which
/// runs on one worker thread and reaches the window only through queued calls.
class KalvoTourGUI : public QMainWindow {
  Q_OBJECT

 public:
  explicit KalvoTourGUI(GuiEnvironment environment, QWidget* parent = nullptr);
  ~KalvoTourGUI() override;

  /// The form as the controls hold it, and the controls set from a form.
  gui::FormValues form() const;
  void set_form(const gui::FormValues& form);

  // Actions of the buttons and menu entries.
  void analyze();
  void open_proposals();
  void build(bool preview);
  void show_help();
  void show_about();
  void choose_images();
  void choose_floorplan();
  void choose_output();

  /// Appends one line to the log and shows it in the status lines (event loop only).
  void append_log(const std::string& message);
  /// Hands a progress line to the event loop; safe from any thread.
  void progress(const std::string& message);

  bool busy() const { return busy_; }
  /// True while a worker thread runs a job (it may still be handing over its result).
  bool job_running() const;

  QTabWidget* notebook() const { return notebook_; }
  QPushButton* analysis_button() const { return analysis_button_; }
  QPushButton* proposal_button() const { return proposal_button_; }
  QPushButton* build_button() const { return build_button_; }
  QPushButton* preview_button() const { return preview_button_; }
  NumberField* page_box() const;
  QProgressBar* progress_bar() const;
  QPlainTextEdit* log() const;
  QString status() const;
  QString route_description() const;
  QString analysis_summary() const;
  bool has_logo() const { return has_logo_; }

 private:
  void configure_style();
  void build_menu();
  void build_layout();
  QWidget* header();
  QWidget* footer();
  void load_logo();

  void set_busy(bool busy);
  /// Shows a failure in the log and an error box; `ends_job` also switches the busy state off.
  void failed(const std::string& message, bool ends_job);
  /// Builds the options and saves the settings; shows the failure and returns nothing when
  /// either fails.
  std::optional<BuildOptions> prepare_job();
  /// Starts `work` on the worker (JobRunner::start) unless a job runs.
  void run_background(JobRunner::Work work);
  void open_local_site(const std::filesystem::path& folder);
  void show_message(MessageKind kind, const QString& title, const QString& text);
  /// Runs a user action; a failure of any kind ends in the log and an error box.
  void guarded(const std::function<void()>& action);

  GuiEnvironment env_;
  bool busy_ = false;
  bool has_logo_ = false;
  std::unique_ptr<JobRunner> jobs_;

  QTabWidget* notebook_ = nullptr;
  ProjectTab* project_tab_ = nullptr;
  AssignmentTab* assignment_tab_ = nullptr;
  LogTab* log_tab_ = nullptr;
  QPushButton* analysis_button_ = nullptr;
  QPushButton* proposal_button_ = nullptr;
  QPushButton* build_button_ = nullptr;
  QPushButton* preview_button_ = nullptr;
  QLabel* logo_label_ = nullptr;
  QLabel* footer_status_ = nullptr;
};

/// Installs Qt's own German texts (file dialogs, message box buttons, the text fields' context
/// menus) in `app`; the window speaks German whatever the system's language. Returns false
/// when the translation files are not installed (Qt's English texts stay).
bool install_german_qt_texts(QCoreApplication& app);

/// Opens the window and runs the event loop until it is closed; returns the exit status
/// (0, or 2 with a German message when there is no display to show it on).
int run_gui();

}  // namespace kalvo_tour
