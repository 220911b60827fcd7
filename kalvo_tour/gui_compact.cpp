/*
 * Builds the main window, turns clicks into guarded actions and starts the Qt application around
 * it. An analysis or build reads both form tabs into options, saves the settings, marks the window
 * busy and hands the work to the job runner. The work returns a callable that takes the window,
 * and this callable clears the busy state, logs the result and opens the site if wanted. Paths,
 * dialogs, browser calls and the two long operations come from the environment the window is
 * given. Start-up depends on order: Qt's messages are held before the application object exists
 * and replayed once it stands.
 */
#include "kalvo_tour/gui_compact.hpp"

#include <QApplication>
#include <QDesktopServices>
#include <QDialog>
#include <QFileDialog>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLibraryInfo>
#include <QLineEdit>
#include <QLocale>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <QTabWidget>
#include <QTimer>
#include <QTranslator>
#include <QUrl>
#include <QVBoxLayout>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <system_error>

#include "kalvo_tour/builder.hpp"
#include "kalvo_tour/gui_compact_tabs.hpp"
#include "kalvo_tour/runtime_paths.hpp"
#include "kalvo_tour/support/errors.hpp"
#include "kalvo_tour/support/files.hpp"

namespace fs = std::filesystem;

namespace kalvo_tour {

using widgets::qs;
using widgets::set_text_colour;
using widgets::show_path;
using widgets::StatusLine;
using widgets::ui_font;

namespace {

// Also titles the information box that ends a successful build.
constexpr const char* ERROR_TITLE = "Kalvo-Rundgang";
constexpr const char* EYEBROW_COLOUR = "#167b8b";
constexpr const char* LINK_COLOUR = "#0a596b";

const char* const HELP_LINES[] = {
    "1. Ordner mit 2:1-Panoramabildern auswählen.",
    "2. Optional einen Grundriss und bei PDF die Seite auswählen.",
    "3. Unter „Zuordnung und Rundgänge“ Zeit-, GPS- und Abschnittsgrenzen prüfen.",
    "4. Ein Aufnahmeort benötigt mindestens zwei unterschiedliche Bilder innerhalb des "
    "eingestellten Zeitfensters.",
    "5. Ein Zeitraffer benötigt mindestens zehn Bilder desselben Blickwinkels mit regelmäßigem "
    "Intervall und läuft mit 10 Bildern pro Sekunde.",
    "6. Jeder Vorschlag öffnet eine große Vorschau; Aufnahmeorte zeigen beim Laden einen "
    "Fortschrittsbalken und weiche Bildübergänge.",
    "7. Bilder oder ganze Vorschläge lassen sich separat ausgrauen und wieder aktivieren. Die "
    "Auswahl wird beim Rundgangsbau berücksichtigt.",
};
constexpr const char* HELP_LAST_LINE =
    "Ohne GPS verwendet die App automatisch Aufnahmezeit und Dateireihenfolge. Ohne Grundriss "
    "wird die Planansicht ausgelassen.";

#ifdef _WIN32
constexpr const char* ALL_FILES_FILTER = "Alle Dateien (*.*)";
#else
// "*.*" would hide files without an extension here.
constexpr const char* ALL_FILES_FILTER = "Alle Dateien (*)";
#endif

// Converts packed RGB pixels into an image that owns its data. The QImage constructor used here
// only refers to the caller's buffer, so the deep copy lets the result outlive `image`.
QImage to_qimage(const gui::RgbImage& image) {
  // The row length is passed because QImage otherwise expects rows padded to four bytes: at width
  // 5 a row here has 15 bytes, not 16, and the picture would come out skewed.
  return QImage(image.pixels.data(), image.width, image.height, image.width * 3,
                QImage::Format_RGB888)
      .copy();
}

// Start-up messages of Qt are held back until the platform is up: when it cannot start, the
// user gets one German sentence instead of Qt's English abort.
QtMessageHandler previous_handler = nullptr;
// Points to a local list of run_gui, and only while the application object is being constructed;
// null means that messages are passed on at once.
std::vector<std::pair<QtMsgType, QString>>* held_messages = nullptr;

constexpr const char* NO_DISPLAY_MESSAGE =
    "Fehler: Es ist keine grafische Anzeige verfügbar; das Programmfenster kann nicht geöffnet "
    "werden. Die Unterbefehle laufen auch ohne Anzeige (siehe --help).";

// Handles a message in one of three ways: a fatal one ends the process, one that arrives during
// start-up is stored, and any other goes to the handler that was installed before.
void startup_message_handler(QtMsgType type, const QMessageLogContext& context,
                             const QString& message) {
  if (type == QtFatalMsg) {
    // std::_Exit runs no destructors and need not flush streams, so pending output is written out
    // first.
    std::cout << std::flush;
    std::cerr << NO_DISPLAY_MESSAGE << std::endl;
    // Leaving here matters because Qt aborts the process as soon as a handler returns from a fatal
    // message. The status is the same 2 that run_gui returns when no display is configured.
    std::_Exit(2);
  }
  if (held_messages != nullptr) {
    held_messages->emplace_back(type, message);
    return;
  }
  if (previous_handler) previous_handler(type, context, message);
}

// Tells whether a display is named at all, not whether it can be reached; if Qt then fails on it,
// the fatal branch of the message handler answers with the same text.
bool display_configured() {
#if defined(_WIN32) || defined(__APPLE__)
  return true;
#else
  // QT_QPA_PLATFORM counts as well, because it can select a platform that needs no display server,
  // such as "offscreen".
  for (const char* name : {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* value = std::getenv(name);
    // A variable that is set but empty counts as not set.
    if (value != nullptr && *value != '\0') return true;
  }
  return false;
#endif
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Environment

GuiEnvironment default_gui_environment() {
  // The real services behind the window. Its handlers call these members instead of the dialogs
  // and the builder directly, so a different environment can replace them without a change to the
  // window.
  return GuiEnvironment{
      .settings_file = settings_file(),
      .assets_dir = resource_root() / "assets",
      .default_output_dir = default_output_dir(),
      .launch_site = [](const fs::path& folder) { launch_site(folder); },
      .open_url = [](const std::string& url) { QDesktopServices::openUrl(QUrl(qs(url))); },
      .show_message =
          [](QWidget* owner, MessageKind kind, const QString& title, const QString& text) {
            if (kind == MessageKind::error)
              QMessageBox::critical(owner, title, text);
            else
              QMessageBox::information(owner, title, text);
          },
      .choose_path = [](QWidget* owner, ChooserKind kind, const QString& title,
                        const QString& filter, const QString& start) -> QString {
        // A folder chooser has no use for the filter. Both Qt dialogs return an empty string when
        // cancelled, which the choose_ methods take as "keep the old value".
        if (kind == ChooserKind::folder)
          return QFileDialog::getExistingDirectory(owner, title, start);
        return QFileDialog::getOpenFileName(owner, title, start, filter);
      },
      .analyze =
          [](const BuildOptions& options, const ProgressCallback& progress) {
            return analyze_project(options, progress);
          },
      .build = [](const BuildOptions& options,
                  const ProgressCallback& progress) { return build_site(options, progress); },
  };
}

// ---------------------------------------------------------------------------------------------
// KalvoTourGUI

KalvoTourGUI::KalvoTourGUI(GuiEnvironment environment, QWidget* parent)
    : QMainWindow(parent), env_(std::move(environment)), jobs_(std::make_unique<JobRunner>(*this)) {
  setWindowTitle(qs(APP_TITLE));
  resize(1080, 640);
  setMinimumSize(900, 560);
  configure_style();
  build_menu();
  // The tabs and the footer are created here, so everything that touches the form has to come
  // after this call.
  build_layout();
  // The initial form is handed to load_settings together with the settings file, and its result is
  // what fills the tabs.
  const gui::FormValues initial = gui::initial_form(env_.default_output_dir);
  set_form(gui::load_settings(env_.settings_file, initial, env_.default_output_dir));
  // Both updates follow set_form so that the dependent parts of the tabs match the loaded values
  // and not the empty widgets.
  project_tab_->update_page_field();
  assignment_tab_->update_route_description();
}

KalvoTourGUI::~KalvoTourGUI() {
  // First of all: what a job still sends no longer reaches this window.
  jobs_.reset();
}

bool KalvoTourGUI::job_running() const { return jobs_->running(); }

void KalvoTourGUI::configure_style() {
  // The application style is chosen at start-up (Fusion off Windows); the named fonts and
  // colours are set on the widgets that use them.
  setFont(QApplication::font());
}

void KalvoTourGUI::build_menu() {
  QMenu* file = menuBar()->addMenu("Datei");
  // Menu actions stay enabled during a job, unlike the footer buttons; run_background turns a
  // second start away.
  file->addAction("Rundgangsvorschläge erzeugen", this, [this] { guarded([this] { analyze(); }); });
  file->addAction("Rundgang erzeugen", this, [this] { guarded([this] { build(false); }); });
  file->addSeparator();
  file->addAction("Beenden", this, [this] { close(); });
  QMenu* help = menuBar()->addMenu("Hilfe");
  help->addAction("Hilfe", this, [this] { show_help(); });
  help->addAction("Produktwebseite und Updates", this,
                  [this] { guarded([this] { env_.open_url(PROJECT_URL); }); });
  help->addAction("Info", this, [this] { show_about(); });
}

void KalvoTourGUI::build_layout() {
  auto* central = new QWidget;
  auto* column = new QVBoxLayout(central);
  column->setContentsMargins(14, 10, 14, 10);
  column->setSpacing(0);
  column->addWidget(header());
  column->addSpacing(8);
  // The order of the tabs is a contract: analyze switches to index 1 for the assignment tab and
  // failed to index 2 for the log, so moving or inserting a tab means changing those numbers too.
  notebook_ = new QTabWidget;
  // Turns a pointer to one of the choose_ methods into a callback for the project tab. The inner
  // function captures by value because it is called long after this one has returned, and it runs
  // through guarded like the footer buttons.
  const auto chooser = [this](void (KalvoTourGUI::*choose)()) {
    return [this, choose] { guarded([this, choose] { (this->*choose)(); }); };
  };
  project_tab_ = new ProjectTab({.images = chooser(&KalvoTourGUI::choose_images),
                                 .floorplan = chooser(&KalvoTourGUI::choose_floorplan),
                                 .output = chooser(&KalvoTourGUI::choose_output)});
  notebook_->addTab(project_tab_, "Projekt");
  assignment_tab_ = new AssignmentTab;
  notebook_->addTab(assignment_tab_, "Zuordnung und Rundgänge");
  log_tab_ = new LogTab;
  notebook_->addTab(log_tab_, "Protokoll");
  column->addWidget(notebook_, 1);
  column->addSpacing(9);
  column->addWidget(footer());
  setCentralWidget(central);
}

void KalvoTourGUI::load_logo() {
  // The loader receives the window's background colour as three 8-bit channels, read from the
  // current palette.
  const QColor window = palette().color(QPalette::Window);
  const auto logo = gui::load_logo(env_.assets_dir, {static_cast<std::uint8_t>(window.red()),
                                                     static_cast<std::uint8_t>(window.green()),
                                                     static_cast<std::uint8_t>(window.blue())});
  // Recorded even when no logo was found, since header and show_about decide by it whether to give
  // the picture any room.
  has_logo_ = logo.has_value();
  if (!logo) return;
  const QIcon icon(QPixmap::fromImage(to_qimage(logo->icon)));
  setWindowIcon(icon);
  QApplication::setWindowIcon(icon);  // also the windows opened later
  logo_label_->setPixmap(QPixmap::fromImage(to_qimage(logo->header)));
}

QWidget* KalvoTourGUI::header() {
  auto* row = new QWidget;
  auto* layout = new QHBoxLayout(row);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  // Must exist before load_logo, which puts the picture into it.
  logo_label_ = new QLabel;
  logo_label_->setObjectName("logo");
  load_logo();
  layout->addWidget(logo_label_, 0, Qt::AlignVCenter);
  if (has_logo_)
    layout->addSpacing(12);
  else
    logo_label_->hide();
  auto* headings = new QVBoxLayout;
  headings->setSpacing(0);
  auto* eyebrow = new QLabel("KALVO-TOUR-WERKZEUG");
  eyebrow->setFont(ui_font(8, true));
  set_text_colour(eyebrow, EYEBROW_COLOUR);
  auto* title = new QLabel("360°-Rundgang analysieren und erzeugen");
  title->setFont(ui_font(15, true));
  auto* subtitle = new QLabel("Zeit und GPS ordnen die Aufnahmen; ein Grundriss bleibt optional.");
  headings->addWidget(eyebrow);
  headings->addWidget(title);
  headings->addSpacing(2);
  headings->addWidget(subtitle);
  layout->addLayout(headings, 1);
  return row;
}

QWidget* KalvoTourGUI::footer() {
  auto* row = new QWidget;
  auto* layout = new QHBoxLayout(row);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(7);
  footer_status_ = new StatusLine;
  footer_status_->setObjectName("status");
  footer_status_->setText("Bereit");
  layout->addWidget(footer_status_, 1);
  layout->addSpacing(1);

  // Creates one footer button and connects it. The connection keeps its own copy of `action`,
  // because the parameter is gone when the click comes; the reference captures serve only the
  // calls made within this function.
  auto button = [&](const char* text, const char* name, const char* tip,
                    std::function<void()> action) {
    auto* b = new QPushButton(text);
    b->setObjectName(name);
    new Tooltip(b, tip);
    connect(b, &QPushButton::clicked, this, [this, action] { guarded(action); });
    layout->addWidget(b);
    return b;
  };
  analysis_button_ =
      button("Vorschläge erzeugen", "analysis_button",
             "Analysiert Aufnahmezeit und GPS und öffnet die lokale Vergleichsseite.",
             [this] { analyze(); });
  proposal_button_ =
      button("Vorschläge öffnen", "proposal_button",
             "Öffnet die zuletzt erzeugte lokale Vorschlagsseite.", [this] { open_proposals(); });
  build_button_ =
      button("Rundgang erzeugen", "build_button",
             "Erzeugt den Rundgang mit der ausgewählten Variante.", [this] { build(false); });
  preview_button_ = button("Erzeugen und öffnen", "preview_button",
                           "Erzeugt den Rundgang und öffnet ihn über einen lokalen Server.",
                           [this] { build(true); });
  preview_button_->setFont(ui_font(9, true));
  // Read after the bold font is set, since the font changes the natural size. The minimum then
  // adds 2 * 12 - 8 = 16 pixels in width and 2 * 6 - 8 = 4 in height, so a hint of 120 × 30
  // becomes 136 × 34.
  const QSize natural = preview_button_->sizeHint();
  preview_button_->setMinimumSize(natural.width() + 2 * 12 - 8, natural.height() + 2 * 6 - 8);
  preview_button_->setDefault(true);
  return row;
}

// ---------------------------------------------------------------------------------------------
// Form

gui::FormValues KalvoTourGUI::form() const {
  // Each tab writes its own share of one record, so the result is complete only after both calls.
  gui::FormValues form;
  project_tab_->fill_form(form);
  assignment_tab_->fill_form(form);
  return form;
}

void KalvoTourGUI::set_form(const gui::FormValues& form) {
  project_tab_->set_form(form);
  assignment_tab_->set_form(form);
}

QString KalvoTourGUI::status() const { return footer_status_->text(); }
QString KalvoTourGUI::route_description() const { return assignment_tab_->route_description(); }
QString KalvoTourGUI::analysis_summary() const { return assignment_tab_->summary(); }
NumberField* KalvoTourGUI::page_box() const { return project_tab_->page(); }
QProgressBar* KalvoTourGUI::progress_bar() const { return log_tab_->progress_bar(); }
QPlainTextEdit* KalvoTourGUI::log() const { return log_tab_->log(); }

// ---------------------------------------------------------------------------------------------
// Choosers and dialogs

void KalvoTourGUI::choose_images() {
  QLineEdit* images = project_tab_->images();
  // The dialog starts from the current field text, and an empty answer leaves the field as it was.
  const QString chosen = env_.choose_path(this, ChooserKind::folder,
                                          "Ordner mit KALVO-Bildern auswählen", {}, images->text());
  if (!chosen.isEmpty()) show_path(images, chosen);
}

void KalvoTourGUI::choose_floorplan() {
  // Two semicolons separate the entries of a Qt file filter; the second entry lets the user pick a
  // file whose extension is not listed.
  const QString filter =
      QString("Grundriss (*.pdf *.png *.jpg *.jpeg *.webp *.bmp *.tif *.tiff);;") +
      ALL_FILES_FILTER;
  const QString chosen = env_.choose_path(this, ChooserKind::file, "Optionalen Grundriss auswählen",
                                          filter, project_tab_->floorplan()->text());
  if (chosen.isEmpty()) return;
  show_path(project_tab_->floorplan(), chosen);
  // Comes after the new path is in its field, in the same order as in the constructor.
  project_tab_->update_page_field();
}

void KalvoTourGUI::choose_output() {
  QLineEdit* output = project_tab_->output();
  const QString chosen =
      env_.choose_path(this, ChooserKind::folder, "Ausgabeordner auswählen", {}, output->text());
  if (!chosen.isEmpty()) show_path(output, chosen);
}

void KalvoTourGUI::show_help() {
  QStringList lines;
  for (const char* line : HELP_LINES) lines << qs(line);
  // The empty string becomes a blank line between the numbered steps and the closing remark once
  // the lines are joined.
  lines << QString() << qs(HELP_LAST_LINE);
  show_message(MessageKind::information, "Hilfe", lines.join('\n'));
}

void KalvoTourGUI::show_about() {
  // Each call opens a new, non-modal dialog. It deletes itself when closed, and the window as its
  // parent deletes it if it is still open when the window goes.
  auto* dialog = new QDialog(this);
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->setObjectName("about");
  dialog->setWindowTitle("Info");
  dialog->setModal(false);
  auto* outer = new QHBoxLayout(dialog);
  outer->setContentsMargins(22, 22, 22, 22);
  outer->setSpacing(16);
  outer->setSizeConstraint(QLayout::SetFixedSize);  // not resizable
  if (has_logo_) {
    auto* logo = new QLabel;
    logo->setPixmap(logo_label_->pixmap());
    outer->addWidget(logo, 0, Qt::AlignTop);
  }
  auto* column = new QVBoxLayout;
  column->setSpacing(0);
  auto* title = new QLabel(qs(APP_TITLE));
  title->setFont(ui_font(15, true));
  column->addWidget(title);
  column->addSpacing(8);
  auto* facts =
      new QLabel(QString("Version %1\nKontakt: %2").arg(qs(VERSION), qs(CONTACT_ADDRESS)));
  facts->setObjectName("facts");
  facts->setTextInteractionFlags(Qt::TextSelectableByMouse);
  column->addWidget(facts);
  column->addSpacing(10);
  // The address fills both places marked %1. It is escaped because it lands in markup, and the
  // two-argument form of arg replaces in a single pass, so a percent sequence inside the address
  // is not taken for a placeholder.
  auto* link = new QLabel(QString("<a href=\"%1\" style=\"color:%2;\">%1</a>")
                              .arg(qs(PROJECT_URL).toHtmlEscaped(), LINK_COLOUR));
  link->setObjectName("link");
  link->setTextFormat(Qt::RichText);
  // Links are clickable but QLabel does not open them itself, so the click arrives as
  // linkActivated and goes through the environment's open_url.
  link->setTextInteractionFlags(Qt::LinksAccessibleByMouse);
  link->setCursor(Qt::PointingHandCursor);
  connect(link, &QLabel::linkActivated, this,
          [this] { guarded([this] { env_.open_url(PROJECT_URL); }); });
  column->addWidget(link);
  column->addSpacing(18);
  auto* close_button = new QPushButton("Schließen");
  close_button->setObjectName("close");
  new Tooltip(close_button, "Schließt den Info-Dialog.");
  connect(close_button, &QPushButton::clicked, dialog, &QDialog::close);
  column->addWidget(close_button, 0, Qt::AlignRight);
  outer->addLayout(column);
  dialog->show();
}

void KalvoTourGUI::show_message(MessageKind kind, const QString& title, const QString& text) {
  env_.show_message(this, kind, title, text);
}

// ---------------------------------------------------------------------------------------------
// Log, busy state and failures

void KalvoTourGUI::append_log(const std::string& message) {
  // Writes one message to the log and to both status lines.
  QPlainTextEdit* log = log_tab_->log();
  QLabel* log_status = log_tab_->status_line();
  // Trailing white space is cut for the log only: appendPlainText starts a new paragraph anyway,
  // so "Fertig\n" would otherwise leave an empty line behind it.
  QString line = qs(message);
  while (!line.isEmpty() && line.back().isSpace()) line.chop(1);
  log->appendPlainText(line);
  log->verticalScrollBar()->setValue(log->verticalScrollBar()->maximum());
  footer_status_->setText(qs(message));
  log_status->setText(qs(message));
  // Progress stays visible when many lines arrive at once.
  log->viewport()->repaint();
  footer_status_->repaint();
  log_status->repaint();
}

void KalvoTourGUI::progress(const std::string& message) {
  // The message is captured by copy, since the posted function may run after the caller's string
  // is gone.
  jobs_->post([message](KalvoTourGUI& window) { window.append_log(message); });
}

// Switches the window between idle and working. Every path that ends a job has to call this with
// false, or the four buttons stay disabled and run_background refuses further work.
void KalvoTourGUI::set_busy(bool busy) {
  busy_ = busy;
  for (QPushButton* button : {analysis_button_, proposal_button_, build_button_, preview_button_})
    button->setEnabled(!busy);
  QProgressBar* progress = log_tab_->progress_bar();
  if (busy) {
    progress->setRange(0, 0);  // moving
  } else {
    // A range of 0 to 0 makes Qt show an endless animation, so a real range is needed to stop it;
    // value 0 then leaves the bar empty.
    progress->setRange(0, 1);
    progress->setValue(0);
  }
}

// Reports a failure in the log, the status lines and a message box. `ends_job` is true only when
// the job itself failed; a failed click during a running job must not release the buttons.
void KalvoTourGUI::failed(const std::string& message, bool ends_job) {
  // Done before the message box, which blocks in the default environment, so the window already
  // shows its idle state behind it.
  if (ends_job) set_busy(false);
  append_log("Fehler: " + message);
  notebook_->setCurrentIndex(2);
  show_message(MessageKind::error, ERROR_TITLE, qs(message));
}

// Runs a user action and reports whatever it throws. Qt does not support exceptions that pass
// through its event loop, so handlers that can fail are wrapped in this.
void KalvoTourGUI::guarded(const std::function<void()>& action) {
  try {
    action();
  } catch (const std::exception& e) {
    failed(e.what(), false);
  } catch (...) {
    failed("Unerwarteter Programmfehler.", false);
  }
}

// ---------------------------------------------------------------------------------------------
// Jobs

std::optional<BuildOptions> KalvoTourGUI::prepare_job() {
  // Returns the options for a job, or nothing after the failure has been reported, so callers just
  // return.
  const gui::FormValues values = form();
  try {
    // Conversion comes before saving, so a form that is rejected does not replace the stored
    // settings. A failure to save also keeps the job from starting.
    BuildOptions options = gui::options_from_form(values);
    gui::save_settings(env_.settings_file, values);
    return options;
  } catch (const std::exception& e) {
    failed(e.what(), false);
    return std::nullopt;
  }
}

void KalvoTourGUI::run_background(JobRunner::Work work) {
  // The footer buttons are disabled during a job but the menu entries are not, so this check is
  // what keeps a second job from starting.
  if (busy_) return;
  set_busy(true);
  try {
    // The second argument turns a failure text into a callable for the window, the counterpart of
    // the one that successful work returns.
    jobs_->start(std::move(work), [](const std::string& failure) -> JobRunner::Call {
      return [failure](KalvoTourGUI& window) { window.failed(failure, true); };
    });
  } catch (...) {
    // No thread, no job: the window must not stay busy.
    set_busy(false);
    // The caller's guarded wrapper reports the error, but without ending a job, which is why the
    // busy state is reset here first.
    throw;
  }
}

void KalvoTourGUI::open_local_site(const fs::path& folder) {
  // Catches its own errors because job results call it outside guarded. After a failure the caller
  // simply goes on, so a finished build still shows its closing message.
  try {
    env_.launch_site(folder);
  } catch (const std::exception& e) {
    failed(e.what(), false);
  }
}

void KalvoTourGUI::analyze() {
  const auto options = prepare_job();
  if (!options) return;
  // Options and the analysis function are copied into the work, so it reads neither the form nor
  // the environment of the window while it runs.
  run_background([options = *options, analyze = env_.analyze](const ProgressCallback& progress) {
    AnalysisResult result = analyze(options, progress);
    return [result = std::move(result)](KalvoTourGUI& window) {
      // Comes first, so that the window is released before any later step can fail or open a
      // dialog.
      window.set_busy(false);
      window.assignment_tab_->set_summary(qs(gui::analysis_summary(result)));
      window.append_log("Analyse abgeschlossen: " + std::to_string(result.station_count) +
                        " Punkte, " + std::to_string(result.proposal_count) + " Vorschläge.");
      window.notebook_->setCurrentIndex(1);
      window.open_local_site(result.output_dir);
    };
  });
}

void KalvoTourGUI::build(bool preview) {
  const auto options = prepare_job();
  if (!options) return;
  // Follows the same pattern as analyze; `preview` travels along by value because the returned
  // callable needs it when the build is over.
  run_background([options = *options, build = env_.build,
                  preview](const ProgressCallback& progress) {
    BuildResult result = build(options, progress);
    return [result = std::move(result), preview](KalvoTourGUI& window) {
      window.set_busy(false);
      window.append_log("Fertig: " + std::to_string(result.accepted_images) + " Panoramen, " +
                        std::to_string(result.station_count) + " Punkte, Ausgabe " +
                        path_text(result.output_dir));
      // The site opens before the message box, which in the default environment waits for the
      // user.
      if (preview) window.open_local_site(result.output_dir);
      window.show_message(MessageKind::information, ERROR_TITLE,
                          "Rundgang und Vorschlagsseite wurden erzeugt:\n" + qs(result.output_dir));
    };
  });
}

void KalvoTourGUI::open_proposals() {
  // The folder is derived from the output field, not from the last result, so proposals of an
  // earlier program run can be opened too.
  const fs::path folder = gui::proposal_dir(project_tab_->output()->text().toStdString());
  std::error_code ec;
  // With the error code, a folder that is missing or cannot be read counts as "no proposals yet"
  // instead of throwing.
  if (!fs::is_regular_file(folder / "index.html", ec)) {
    show_message(MessageKind::information, "Rundgangsvorschläge",
                 "Noch keine Vorschlagsseite vorhanden. Bitte zuerst „Vorschläge erzeugen“ "
                 "wählen.");
    return;
  }
  open_local_site(folder);
}

// ---------------------------------------------------------------------------------------------
// Start-up

bool install_german_qt_texts(QCoreApplication& app) {
  const QLocale german(QLocale::German, QLocale::Germany);
  // Set whether or not a translation is found below, so numbers and dates follow German rules in
  // either case.
  QLocale::setDefault(german);
  // Qt's own folder first (Debian: /usr/share/qt6/translations), then a folder beside the
  // program, as an installation on Windows carries it.
  const QStringList folders = {QLibraryInfo::path(QLibraryInfo::TranslationsPath),
                               QCoreApplication::applicationDirPath() + "/translations",
                               QStringLiteral("/usr/share/qt6/translations")};
  // Belongs to the application, which keeps using it after this function returns and deletes it at
  // the end.
  auto* translator = new QTranslator(&app);
  for (const QString& folder : folders) {
    // The name parts and the locale lead to files such as "qtbase_de.qm". A folder without a
    // usable file is skipped, and the first that works ends the search.
    if (translator->load(german, "qtbase", "_", folder) && app.installTranslator(translator))
      return true;
  }
  // Without any match, Qt's own texts stay untranslated; the window's labels are German literals
  // and do not depend on this.
  delete translator;
  return false;
}

int run_gui() {
  // Checked before Qt is touched, so the usual case of a missing display ends with a normal return
  // instead of the exit inside the message handler.
  if (!display_configured()) {
    std::cerr << NO_DISPLAY_MESSAGE << std::endl;
    return 2;
  }
  // QApplication keeps references to argc and argv for its whole life, hence the static storage.
  static int argc = 1;
  static char name[] = "kalvo_tour_app";
  static char* argv[] = {name, nullptr};
  std::vector<std::pair<QtMsgType, QString>> held;
  // Set before the handler is installed: a message arriving in between would find neither a list
  // nor a previous handler and be lost.
  held_messages = &held;
  previous_handler = qInstallMessageHandler(startup_message_handler);
#ifndef _WIN32
  QApplication::setStyle("Fusion");
#endif
  QApplication app(argc, argv);
  // Ends the holding phase. The pointer has to be cleared before `held` goes out of scope.
  held_messages = nullptr;
  for (const auto& [type, message] : held) {
    // The stored messages go out in their original order but with an empty context, because only
    // type and text were kept.
    if (previous_handler) previous_handler(type, QMessageLogContext(), message);
  }
  // From here on messages go straight to the earlier handler, and a fatal one no longer produces
  // the sentence about the missing display.
  qInstallMessageHandler(previous_handler);
  install_german_qt_texts(app);

  // Declared after the application, so it is destroyed before it, as Qt requires for widgets.
  KalvoTourGUI window(default_gui_environment());
  window.show();
  try {
    // With a delay from the environment variable the window closes by itself after that time. A
    // value that is refused with an Error is reported as a hint, and the program runs on without a
    // timer.
    if (const auto delay = gui::smoke_exit_delay(std::getenv("KALVO_TOUR_SMOKE_EXIT_MS")))
      QTimer::singleShot(*delay, &window, &QWidget::close);
  } catch (const Error& e) {
    std::cerr << "Hinweis: " << e.what() << " Der Wert wird ignoriert." << std::endl;
  }
  const int status = app.exec();
  if (window.job_running()) {
    // The job stops unfinished with the program; nothing waits for it.
    std::cout << std::flush;
    // The exit below skips destructors, including the window's release of its job runner, so C++
    // streams and C files are flushed by hand to keep output that has already been written.
    std::cerr << std::flush;
    std::fflush(nullptr);
    std::_Exit(status);
  }
  return status;
}

}  // namespace kalvo_tour
