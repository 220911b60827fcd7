// The desktop window: the project and assignment tabs, the log, the background jobs (analysis
// and site build) and the settings it remembers between starts.
#pragma once

#include <QAbstractSpinBox>
#include <QLabel>
#include <QMainWindow>
#include <QScrollArea>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "kalvo_tour/gui_compact_form.hpp"
#include "kalvo_tour/models.hpp"

class QAction;
class QCoreApplication;
class QFrame;
class QCheckBox;
class QComboBox;
class QGridLayout;
class QLineEdit;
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
enum class ChooserKind { folder, file };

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

/// A number field whose range limits only what the arrow buttons reach: typed text stays as
/// typed, also outside the range or when it is not a number, and is judged when a job starts.
class NumberField : public QAbstractSpinBox {
  Q_OBJECT

 public:
  NumberField(double minimum, double maximum, double step, bool whole, int width_chars,
              QWidget* parent = nullptr);

  void setText(const QString& text);
  QString text() const;

  void stepBy(int steps) override;
  QValidator::State validate(QString& input, int& pos) const override;
  void fixup(QString& input) const override;
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  StepEnabled stepEnabled() const override;

 private:
  QString shown(double value) const;

  double minimum_;
  double maximum_;
  double step_;
  bool whole_;
  int width_chars_;
};

/// An instant tooltip attached to one widget: a frameless tip 16 pixels right of the widget's
/// left edge and 6 below it, shown when the pointer enters and closed when it leaves. The
/// widget's own event handling is kept; its toolTip() carries the same text.
class Tooltip : public QObject {
  Q_OBJECT

 public:
  Tooltip(QWidget* widget, const QString& text);
  ~Tooltip() override;

  QString text() const { return text_; }
  /// The tip window while it is shown, else null.
  QWidget* tip() const { return tip_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void show_tip();
  void hide_tip();

  QWidget* widget_;
  QString text_;
  QFrame* tip_ = nullptr;
};

/// A notebook page that scrolls: callers fill content(); it fills the page and scrolls
/// sideways only when the page is narrower than the content asks for.
class ScrollableTab : public QScrollArea {
  Q_OBJECT

 public:
  explicit ScrollableTab(QWidget* parent = nullptr);
  QWidget* content() const { return content_; }

 private:
  QWidget* content_;
};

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
  NumberField* page_box() const { return page_box_; }
  QProgressBar* progress_bar() const { return progress_; }
  QPlainTextEdit* log() const { return log_; }
  QString status() const;
  QString route_description() const;
  QString analysis_summary() const;
  bool has_logo() const { return has_logo_; }

 private:
  struct JobChannel;

  void configure_style();
  void build_menu();
  void build_layout();
  QWidget* header();
  QWidget* project_tab();
  QWidget* assignment_tab();
  QWidget* log_tab();
  QWidget* footer();
  void path_row(QGridLayout* grid, int row, const QString& label, QLineEdit*& edit,
                ChooserKind kind, void (KalvoTourGUI::*chooser)());
  void load_logo();

  void update_floorplan_state();
  void update_route_description();
  void set_busy(bool busy);
  /// Shows a failure in the log and an error box; `ends_job` also switches the busy state off.
  void failed(const std::string& message, bool ends_job);
  /// Builds the options and saves the settings; shows the failure and returns nothing when
  /// either fails.
  std::optional<BuildOptions> prepare_job();
  /// The work of a job: runs on the worker with the progress callback and returns the handler
  /// that shows its result on the event loop.
  using JobWork =
      std::function<std::function<void(KalvoTourGUI&)>(const ProgressCallback& progress)>;
  /// Starts `work` on the worker unless a job runs.
  void run_background(JobWork work);
  void open_local_site(const std::filesystem::path& folder);
  void show_message(MessageKind kind, const QString& title, const QString& text);
  /// Runs a user action; a failure of any kind ends in the log and an error box.
  void guarded(const std::function<void()>& action);

  GuiEnvironment env_;
  bool busy_ = false;
  bool has_logo_ = false;
  std::shared_ptr<JobChannel> channel_;
  std::thread worker_;

  QTabWidget* notebook_ = nullptr;
  QPushButton* analysis_button_ = nullptr;
  QPushButton* proposal_button_ = nullptr;
  QPushButton* build_button_ = nullptr;
  QPushButton* preview_button_ = nullptr;
  QProgressBar* progress_ = nullptr;
  QPlainTextEdit* log_ = nullptr;
  QLabel* logo_label_ = nullptr;
  QLabel* footer_status_ = nullptr;
  QLabel* log_status_ = nullptr;

  QLineEdit* images_edit_ = nullptr;
  QLineEdit* floorplan_edit_ = nullptr;
  NumberField* page_box_ = nullptr;
  QLineEdit* output_edit_ = nullptr;
  QLineEdit* title_edit_ = nullptr;
  QLineEdit* floors_edit_ = nullptr;
  NumberField* gap_box_ = nullptr;
  NumberField* radius_box_ = nullptr;
  NumberField* session_gap_box_ = nullptr;
  NumberField* min_images_box_ = nullptr;
  NumberField* tolerance_box_ = nullptr;
  QComboBox* route_box_ = nullptr;
  QLabel* route_description_label_ = nullptr;
  QLabel* summary_label_ = nullptr;
  QCheckBox* recursive_box_ = nullptr;
  QCheckBox* include_dark_box_ = nullptr;
  QCheckBox* skip_derived_box_ = nullptr;
  QCheckBox* deduplicate_box_ = nullptr;
  QCheckBox* detect_timelapses_box_ = nullptr;
};

/// Installs Qt's own German texts (file dialogs, message box buttons, the text fields' context
/// menus) in `app`; the window speaks German whatever the system's language. Returns false
/// when the translation files are not installed (Qt's English texts stay).
bool install_german_qt_texts(QCoreApplication& app);

/// Opens the window and runs the event loop until it is closed; returns the exit status
/// (0, or 2 with a German message when there is no display to show it on).
int run_gui();

}  // namespace kalvo_tour
