// The desktop window on Qt's offscreen platform, with the settings file, the server launcher,
// the browser, the message boxes and the file dialogs replaced by recorders.
#include <gtest/gtest.h>

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QApplication>
#include <QDialog>
#include <QFileDialog>
#include <QGroupBox>
#include <QLabel>
#include <QTimer>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTabWidget>
#include <QTest>
#include <chrono>
#include <deque>
#include <future>
#include <thread>

#include "gui_print.hpp"
#include "kalvo_tour/builder.hpp"
#include "kalvo_tour/gui_compact.hpp"
#include "kalvo_tour/runtime_paths.hpp"
#include "kalvo_tour/support/errors.hpp"
#include "kalvo_tour/support/files.hpp"
#include "kalvo_tour/support/process.hpp"
#include "support/fixtures.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;

namespace kalvo_tour {
namespace {

// Upper bound for one job, two minutes. The waits return as soon as their condition holds, so only
// a failing test takes this long.
constexpr int JOB_TIMEOUT_MS = 120000;

// Shared setup: launches, opened URLs and message boxes all end in events, so one comparison
// checks both what happened and in which order. GoogleTest builds a new fixture for each test, so
// the recorders start empty. The callbacks hold a pointer to the fixture, therefore windows are
// local to the test bodies and are destroyed before it.
class GuiWindow : public ::testing::Test {
 protected:
  testing::TempDir dir;
  std::vector<std::string> events;  ///< launches, URLs and message boxes in their order
  // Answers for the file chooser, used from the front, one per call. With none left the chooser
  // returns an empty string, which the window takes as a cancel.
  std::deque<QString> chooser_answers;
  std::vector<QString> chooser_titles;

  // The cache folder does not exist at first, so a test that finds settings after a job has also
  // shown that saving creates the folder.
  fs::path settings_path() const { return dir / "cache" / "gui-settings.json"; }

  // Analysis and build are the real functions here. Tests that need a fixed result, a failure or a
  // blocked job replace these two members before they open the window, because the environment is
  // moved into it.
  GuiEnvironment environment() {
    return GuiEnvironment{
        .settings_file = settings_path(),
        .assets_dir = resource_root() / "assets",
        .default_output_dir = dir / "ausgabe",
        .launch_site =
            [this](const fs::path& folder) { events.push_back("launch " + path_text(folder)); },
        .open_url = [this](const std::string& url) { events.push_back("url " + url); },
        .show_message =
            [this](QWidget* owner, MessageKind kind, const QString& title, const QString& text) {
              EXPECT_NE(owner, nullptr);
              events.push_back(std::string(kind == MessageKind::error ? "error " : "info ") +
                               title.toStdString() + ": " + text.toStdString());
            },
        .choose_path =
            [this](QWidget*, ChooserKind, const QString& title, const QString&, const QString&) {
              chooser_titles.push_back(title);
              QString answer;
              if (!chooser_answers.empty()) {
                answer = chooser_answers.front();
                chooser_answers.pop_front();
              }
              return answer;
            },
        .analyze = [](const BuildOptions& o,
                      const ProgressCallback& p) { return analyze_project(o, p); },
        .build = [](const BuildOptions& o, const ProgressCallback& p) { return build_site(o, p); },
    };
  }

  // The window is shown because visibility and drawn geometry can be checked only after that. The
  // overload without arguments takes the environment unchanged.
  std::unique_ptr<KalvoTourGUI> open(GuiEnvironment env) {
    auto window = std::make_unique<KalvoTourGUI>(std::move(env));
    window->show();
    return window;
  }
  std::unique_ptr<KalvoTourGUI> open() { return open(environment()); }

  // Runs the event loop until the job is over, then once more for events posted at its end. A
  // failed ASSERT leaves only this helper, so the calling test goes on.
  static void wait_idle(KalvoTourGUI& window) {
    ASSERT_TRUE(QTest::qWaitFor([&] { return !window.busy(); }, JOB_TIMEOUT_MS));
    QCoreApplication::processEvents();
  }

  // An empty log still gives one empty line, so back() on the result is valid before anything was
  // logged.
  static std::vector<std::string> log_lines(const KalvoTourGUI& window) {
    std::vector<std::string> lines;
    for (const QString& line : window.log()->toPlainText().split('\n'))
      lines.push_back(line.toStdString());
    return lines;
  }

  // Sets the two folders a job demands and leaves the other fields alone. Neither folder is
  // created, which is enough as long as the job itself is replaced.
  void fill_folders(KalvoTourGUI& window, const fs::path& images) {
    gui::FormValues form = window.form();
    form.images = path_text(images);
    form.output = path_text(dir / "ausgabe");
    window.set_form(form);
  }

  // Looks a widget up by object name and type. A miss is only recorded as a failure and null is
  // returned, so a caller that dereferences at once depends on the name being right.
  template <typename T>
  static T* child(const QWidget& window, const char* name) {
    T* found = window.findChild<T*>(name);
    EXPECT_NE(found, nullptr) << name;
    return found;
  }

  // Compares entries, not the menu titles, so Hilfe would find the entry inside the menu of the
  // same name. The first match in menu order is returned.
  static QAction* menu_entry(const KalvoTourGUI& window, const QString& text) {
    for (QAction* menu : window.menuBar()->actions())
      for (QAction* entry : menu->menu()->actions())
        if (entry->text() == text) return entry;
    ADD_FAILURE() << text.toStdString();
    return nullptr;
  }
};

TEST_F(GuiWindow, StartUpTextsAndDefaults) {
  auto w = open();
  EXPECT_EQ(w->windowTitle(), "Kalvo-Rundgang Generator");
  EXPECT_EQ(w->size(), QSize(1080, 640));
  EXPECT_EQ(w->minimumSize(), QSize(900, 560));
  EXPECT_FALSE(w->busy());
  EXPECT_TRUE(w->has_logo());
  EXPECT_FALSE(w->windowIcon().isNull());

  QStringList tabs;
  for (int i = 0; i < w->notebook()->count(); ++i) tabs << w->notebook()->tabText(i);
  EXPECT_EQ(tabs, (QStringList{"Projekt", "Zuordnung und Rundgänge", "Protokoll"}));

  // Menus and entries are flattened into one list, with entries indented by two blanks and
  // separators as three dashes, so one comparison covers names, grouping and order.
  QStringList menus;
  for (QAction* menu : w->menuBar()->actions()) {
    menus << menu->text();
    for (QAction* entry : menu->menu()->actions())
      menus << "  " + (entry->isSeparator() ? QString("---") : entry->text());
  }
  EXPECT_EQ(menus, (QStringList{"Datei", "  Rundgangsvorschläge erzeugen", "  Rundgang erzeugen",
                                "  ---", "  Beenden", "Hilfe", "  Hilfe",
                                "  Produktwebseite und Updates", "  Info"}));

  const std::vector<std::pair<QPushButton*, std::pair<QString, QString>>> buttons = {
      {w->analysis_button(),
       {"Vorschläge erzeugen",
        "Analysiert Aufnahmezeit und GPS und öffnet die lokale Vergleichsseite."}},
      {w->proposal_button(),
       {"Vorschläge öffnen", "Öffnet die zuletzt erzeugte lokale Vorschlagsseite."}},
      {w->build_button(),
       {"Rundgang erzeugen", "Erzeugt den Rundgang mit der ausgewählten Variante."}},
      {w->preview_button(),
       {"Erzeugen und öffnen", "Erzeugt den Rundgang und öffnet ihn über einen lokalen Server."}},
  };
  for (const auto& [button, texts] : buttons) {
    EXPECT_EQ(button->text(), texts.first);
    EXPECT_EQ(button->toolTip(), texts.second);
    EXPECT_TRUE(button->isEnabled());
  }
  // The chooser buttons are told apart from the others by the blank and three dots that end their
  // text. The list also fixes their order in the widget tree.
  QStringList chooser_tips;
  for (QPushButton* b : w->findChildren<QPushButton*>())
    if (b->text().endsWith(" ...")) chooser_tips << b->text() + " " + b->toolTip();
  EXPECT_EQ(chooser_tips, (QStringList{"Ordner ... KALVO-Bilderordner auswählen.",
                                       "Datei ... Grundriss (optional) auswählen.",
                                       "Ordner ... Ausgabeordner auswählen."}));
  QStringList labels;
  for (QLabel* label : w->findChildren<QLabel*>()) labels << label->text();
  for (const char* text :
       {"KALVO-TOUR-WERKZEUG", "360°-Rundgang analysieren und erzeugen",
        "Zeit und GPS ordnen die Aufnahmen; ein Grundriss bleibt optional.",
        "Ohne Grundriss wird die Planansicht ausgelassen.", "PDF-Seite", "Bildabstand am Ort",
        "Meter", "Gesamtreihenfolge", "Mindestbilder Zeitraffer", "Prozent"})
    EXPECT_TRUE(labels.contains(text)) << text;
  EXPECT_EQ(child<QWidget>(*w, "page")->toolTip(),
            "Nur für PDF-Dateien: die zu verwendende Seite, beginnend bei 1.");
  EXPECT_EQ(child<QWidget>(*w, "floors")->toolTip(),
            "Kommagetrennt, zum Beispiel: UG, EG, OG, DG, Außen.");
  EXPECT_EQ(child<QWidget>(*w, "gpsRadius")->toolTip(),
            "GPS-Streuung innerhalb dieses Radius wird als derselbe Aufnahmepunkt behandelt.");

  EXPECT_EQ(w->status(), "Bereit");
  EXPECT_EQ(child<QLabel>(*w, "logStatus")->text(), "Bereit");
  EXPECT_EQ(w->form(), gui::initial_form(dir / "ausgabe"));
  EXPECT_EQ(child<QComboBox>(*w, "routeStrategy")->currentText(), "Empfohlen (Zeit und GPS)");
  EXPECT_EQ(w->route_description(),
            "Die App wägt Aufnahmezeit, GPS-Abstand und Kamerareihenfolge gemeinsam ab.");
  EXPECT_EQ(w->analysis_summary(), gui::INITIAL_SUMMARY);
  EXPECT_FALSE(w->page_box()->isEnabled());
  // A maximum of 1 is the idle state of the bar; during a job it is 0, which Qt draws as a bar
  // without a known end.
  EXPECT_EQ(w->progress_bar()->maximum(), 1);
  EXPECT_FALSE(fs::exists(settings_path()));  // starting writes nothing
}

TEST_F(GuiWindow, WithoutLogoFilesTheHeaderHasNoLogo) {
  GuiEnvironment env = environment();
  // The folder is never created, so no logo file can be found. The label still exists, but hidden,
  // and the window has to open regardless.
  env.assets_dir = dir / "leer";
  auto w = open(std::move(env));
  EXPECT_FALSE(w->has_logo());
  EXPECT_FALSE(child<QLabel>(*w, "logo")->isVisible());
  EXPECT_TRUE(w->isVisible());
}

TEST_F(GuiWindow, PageFieldFollowsPdfPlansFromSettingsAndChooser) {
  // The stored path has a capital suffix and a trailing blank, and must still be recognised as a
  // PDF.
  testing::write_text(settings_path(), R"({"floorplan": "C:/Pläne/Plan.PDF ", "page": 3})");
  auto w = open();
  EXPECT_TRUE(w->page_box()->isEnabled());
  EXPECT_EQ(w->page_box()->text(), "3");

  // Typing does not switch the field; a pick in the dialog does, a cancel changes nothing.
  auto* floorplan = child<QLineEdit>(*w, "floorplan");
  floorplan->setText("grundriss.png");
  EXPECT_TRUE(w->page_box()->isEnabled());
  // One answer per call below: a PNG switches the page field off but keeps its number, the empty
  // answer stands for a cancel, and the mixed-case suffix switches the field on again.
  chooser_answers = {"/p/grundriss.png", "", "/p/Grundriss.Pdf"};
  w->choose_floorplan();
  EXPECT_FALSE(w->page_box()->isEnabled());
  EXPECT_EQ(w->page_box()->text(), "3");
  w->choose_floorplan();
  EXPECT_EQ(floorplan->text(), "/p/grundriss.png");
  EXPECT_FALSE(w->page_box()->isEnabled());
  w->choose_floorplan();
  EXPECT_TRUE(w->page_box()->isEnabled());
  EXPECT_EQ(chooser_titles.front(), "Optionalen Grundriss auswählen");

  chooser_answers = {"/fotos/2024", ""};
  w->choose_images();
  w->choose_output();
  EXPECT_EQ(w->form().images, "/fotos/2024");
  EXPECT_EQ(w->form().output, path_text(dir / "ausgabe"));
  // Index 3, because the three floor plan choices above already left titles 0 to 2.
  EXPECT_EQ(chooser_titles[3], "Ordner mit KALVO-Bildern auswählen");
  EXPECT_EQ(chooser_titles[4], "Ausgabeordner auswählen");
}

TEST_F(GuiWindow, SettingsAreLoadedAtStart) {
  // The title holds the two characters that appear when the UTF-8 bytes of ü are read as Latin-1,
  // and loading has to repair it. The number 90 becomes the text 90, the key short its visible
  // label, and the minimum of 4 images comes back as 10.
  testing::write_text(settings_path(), R"({"title": "GemÃ¼se", "routeStrategy": "short",
      "gap": 90, "proposalSchema": 3, "timelapseMinImages": 4, "deduplicate": false})");
  auto w = open();
  const gui::FormValues form = w->form();
  EXPECT_EQ(form.title, "Gemüse");
  EXPECT_EQ(form.route_label, "Kurzer Überblick");
  EXPECT_EQ(form.gap, "90");
  EXPECT_EQ(form.timelapse_min_images, "10");
  EXPECT_FALSE(form.deduplicate);
  EXPECT_EQ(w->route_description(),
            "Räumlich verteilte, detailreiche Stationen ergeben einen schnellen Überblick.");
}

TEST_F(GuiWindow, NumberFieldsKeepTypedTextAndArrowsStopAtTheEnds) {
  auto w = open();
  // Focus and key input need a visible widget, so the tab with the number fields comes to the
  // front first.
  w->notebook()->setCurrentIndex(1);
  auto* radius = child<NumberField>(*w, "gpsRadius");
  radius->setFocus();
  radius->selectAll();
  QTest::keyClicks(radius, "300");
  QTest::keyClick(w.get(), Qt::Key_Tab);  // leaving the field keeps what was typed
  // 300 is above the end of 250 that the arrows respect below; leaving the field must not cut it.
  EXPECT_EQ(radius->text(), "300");

  // Each row is field, typed text, key and expected text. The radius moves by 0.5 and accepts a
  // decimal comma, the gap by 30: 3590 + 30 stops at 3600, and 10 - 30 stops at 1. Unreadable text
  // gives 0.5, and the page field shows a whole number, so 2.9 moves up to 3.
  const std::vector<std::tuple<const char*, const char*, Qt::Key, const char*>> steps = {
      {"gpsRadius", "249.5", Qt::Key_Up, "250.0"},
      {"gpsRadius", "250.0", Qt::Key_Up, "250.0"},
      {"gpsRadius", "300", Qt::Key_Down, "250.0"},
      {"gpsRadius", "weit", Qt::Key_Down, "0.5"},
      {"gpsRadius", "12,5", Qt::Key_Up, "13.0"},
      {"gap", "300.0", Qt::Key_Up, "330.0"},
      {"gap", "3590", Qt::Key_Up, "3600.0"},
      {"gap", "10", Qt::Key_Down, "1.0"},
      {"timelapseMinImages", "10", Qt::Key_Up, "11"},
      {"timelapseMinImages", "10", Qt::Key_Down, "10"},
      {"timelapseTolerance", "50.0", Qt::Key_Up, "50.0"},
      {"page", "2.9", Qt::Key_Up, "3"},
  };
  // A disabled widget gets no key input, and without a PDF plan the page field is disabled.
  w->page_box()->setEnabled(true);
  for (const auto& [name, typed, key, expected] : steps) {
    SCOPED_TRACE(std::string(name) + " " + typed);
    auto* field = child<NumberField>(*w, name);
    field->setText(typed);
    QTest::keyClick(field, key);
    EXPECT_EQ(field->text(), expected);
  }
}

TEST_F(GuiWindow, WrongNumberIsShownNamingTheFieldAndStartsNothing) {
  int runs = 0;
  GuiEnvironment env = environment();
  env.analyze = [&runs](const BuildOptions&, const ProgressCallback&) -> AnalysisResult {
    ++runs;
    return {};
  };
  auto w = open(std::move(env));
  fill_folders(*w, dir / "fotos");
  w->page_box()->setText("zwei");  // also while the field is disabled
  w->analysis_button()->click();
  // One text for three places: the message box, the last log line and the status. The window also
  // turns to the log tab, index 2.
  const std::string message = "Im Feld „PDF-Seite“ steht keine gültige Zahl: „zwei“.";
  EXPECT_EQ(events, (std::vector<std::string>{"error Kalvo-Rundgang: " + message}));
  EXPECT_EQ(log_lines(*w).back(), "Fehler: " + message);
  EXPECT_EQ(w->status().toStdString(), "Fehler: " + message);
  EXPECT_EQ(w->notebook()->currentIndex(), 2);
  EXPECT_FALSE(w->busy());
  // Validation comes before saving, so a refused form leaves no settings file.
  EXPECT_FALSE(fs::exists(settings_path()));

  // With both folders empty only the images folder is reported.
  w->set_form(gui::initial_form(""));
  events.clear();
  w->build_button()->click();
  EXPECT_EQ(events,
            (std::vector<std::string>{"error Kalvo-Rundgang: Bitte einen Ordner mit KALVO-Bildern "
                                      "auswählen."}));
  QCoreApplication::processEvents();
  EXPECT_EQ(runs, 0);
}

TEST_F(GuiWindow, SettingsThatCannotBeSavedStartNoJob) {
  int runs = 0;
  GuiEnvironment env = environment();
  testing::write_text(dir / "belegt", "eine Datei, kein Ordner");
  // The parent of the settings file is a regular file, so creating the folder or writing into it
  // must fail, whatever rights the user has.
  env.settings_file = dir / "belegt" / "gui-settings.json";
  env.analyze = [&runs](const BuildOptions&, const ProgressCallback&) -> AnalysisResult {
    ++runs;
    return {};
  };
  auto w = open(std::move(env));
  fill_folders(*w, dir / "fotos");
  w->analysis_button()->click();
  QCoreApplication::processEvents();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].rfind("error Kalvo-Rundgang: ", 0), 0u) << events[0];
  EXPECT_NE(events[0].find(path_text(dir / "belegt")), std::string::npos) << events[0];
  EXPECT_EQ(runs, 0);
  EXPECT_FALSE(w->busy());
}

TEST_F(GuiWindow, JobOptionsAreClampedWhileTheFormKeepsTypedValues) {
  // Written by the worker thread and read after wait_idle, when the job is over; the test body
  // touches it at no other time.
  std::optional<BuildOptions> seen;
  GuiEnvironment env = environment();
  env.analyze = [&seen](const BuildOptions& o, const ProgressCallback&) {
    seen = o;
    return AnalysisResult{.output_dir = o.output_dir / "rundgang-vorschlaege"};
  };
  auto w = open(std::move(env));
  fill_folders(*w, dir / "fotos");
  gui::FormValues typed = w->form();
  // Four values outside their ranges: the job gets 1 for a gap of 0.5, 30 for a session gap of 10,
  // 50 for a tolerance of 80 and page 1 for page 0, while form and settings file keep what was
  // typed.
  typed.gap = "0.5";
  typed.session_gap = "10";
  typed.timelapse_tolerance = "80";
  typed.page = "0";
  w->set_form(typed);
  auto* route = child<QComboBox>(*w, "routeStrategy");
  route->setCurrentIndex(3);
  // setCurrentIndex does not emit activated, which Qt sends for user choices only, so the signal
  // that updates the description is emitted by hand.
  emit route->activated(3);
  EXPECT_EQ(w->route_description(),
            "Längere Pausen teilen den Rundgang in getrennt betrachtbare Aufnahmeabschnitte.");

  w->analysis_button()->click();
  wait_idle(*w);
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(seen->station_gap_seconds, 1.0);
  EXPECT_EQ(seen->session_gap_seconds, 30.0);
  EXPECT_EQ(seen->timelapse_interval_tolerance_percent, 50.0);
  EXPECT_EQ(seen->floorplan_page, 1);
  EXPECT_EQ(seen->route_strategy, "segments");
  EXPECT_EQ(w->form().gap, "0.5");
  EXPECT_EQ(w->form().session_gap, "10");
  const Json saved = read_json_file(settings_path());
  EXPECT_EQ(saved["gap"].get<double>(), 0.5);
  EXPECT_EQ(saved["page"].get<int>(), 0);
  EXPECT_EQ(saved["routeStrategy"], "segments");
}

TEST_F(GuiWindow, AnalysisJobShowsSummaryLogAndOpensTheReport) {
  const fs::path photos = dir / "fotos";
  // Neighbours are 60 seconds and about 39 metres apart (0.0003 degrees each way at this
  // latitude), and all three have GPS, hence the coverage of 100.0 % below.
  testing::write_photos(photos, {
                                    {"R0010001.JPG",
                                     {.seed = 1,
                                      .date_time_original = "2024:01:21 10:00:00",
                                      .latitude = 52.50000,
                                      .longitude = 13.40000}},
                                    {"R0010002.JPG",
                                     {.seed = 2,
                                      .date_time_original = "2024:01:21 10:01:00",
                                      .latitude = 52.50030,
                                      .longitude = 13.40030}},
                                    {"R0010003.JPG",
                                     {.seed = 3,
                                      .date_time_original = "2024:01:21 10:02:00",
                                      .latitude = 52.50060,
                                      .longitude = 13.40060}},
                                });
  auto w = open();
  fill_folders(*w, photos);

  w->proposal_button()->click();  // nothing there yet
  EXPECT_EQ(events, (std::vector<std::string>{
                        "info Rundgangsvorschläge: Noch keine Vorschlagsseite vorhanden. Bitte "
                        "zuerst „Vorschläge erzeugen“ wählen."}));
  // Asking for a missing report must not count as a job and therefore saves no settings.
  EXPECT_FALSE(fs::exists(settings_path()));
  events.clear();

  w->analysis_button()->click();
  // Checked before any event is processed: the click itself must mark the job as running, lock the
  // button and save the settings.
  EXPECT_TRUE(w->busy());
  EXPECT_FALSE(w->analysis_button()->isEnabled());
  EXPECT_TRUE(fs::exists(settings_path()));
  wait_idle(*w);

  const fs::path report = resolve_user_path(dir / "ausgabe") / "rundgang-vorschlaege";
  EXPECT_EQ(events, (std::vector<std::string>{"launch " + path_text(report)}));
  const std::vector<std::string> lines = log_lines(*w);
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines.back().rfind("Analyse abgeschlossen: ", 0), 0u) << lines.back();
  EXPECT_TRUE(QString::fromStdString(lines.back()).endsWith(" Vorschläge."));
  EXPECT_EQ(w->status().toStdString(), lines.back());
  EXPECT_EQ(w->notebook()->currentIndex(), 1);
  EXPECT_TRUE(w->analysis_summary().startsWith("3 verwendbare Bilder, 0 ausgeschlossen, "))
      << w->analysis_summary().toStdString();
  EXPECT_EQ(w->analysis_summary().count('\n'), 3);
  EXPECT_TRUE(w->analysis_summary().contains("GPS-Abdeckung: 100.0 %."));
  EXPECT_TRUE(w->analysis_button()->isEnabled());
  EXPECT_EQ(w->progress_bar()->maximum(), 1);

  // Now there is a report to open.
  events.clear();
  w->proposal_button()->click();
  EXPECT_EQ(events, (std::vector<std::string>{"launch " + path_text(report)}));
}

TEST_F(GuiWindow, FailedRunEndsTheJobWithLogAndErrorBox) {
  auto w = open();
  fill_folders(*w, dir / "gibt-es-nicht");
  w->analysis_button()->click();
  wait_idle(*w);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].rfind("error Kalvo-Rundgang: ", 0), 0u);
  // The wording of the real analysis error is left open; what counts is that the box and the last
  // log line carry the same text.
  const std::string message = events[0].substr(std::string("error Kalvo-Rundgang: ").size());
  EXPECT_EQ(log_lines(*w).back(), "Fehler: " + message);
  EXPECT_EQ(w->notebook()->currentIndex(), 2);
  EXPECT_TRUE(w->build_button()->isEnabled());
}

TEST_F(GuiWindow, FailuresThatAreNotOursAreReportedToo) {
  // Three kinds of failure: the program's own error is shown as it is, another standard exception
  // gets a prefix for an unexpected error, and a thrown int, which has no text, yields the prefix
  // sentence alone.
  const std::vector<std::pair<std::function<void()>, std::string>> cases = {
      {[] { fail_run("Schritt fehlgeschlagen."); }, "Schritt fehlgeschlagen."},
      {[] { throw std::runtime_error("kaputt"); }, "Unerwarteter Programmfehler: kaputt"},
      {[] { throw 42; }, "Unerwarteter Programmfehler."},
  };
  for (const auto& [thrower, message] : cases) {
    SCOPED_TRACE(message);
    events.clear();
    GuiEnvironment env = environment();
    env.build = [thrower](const BuildOptions&, const ProgressCallback& progress) -> BuildResult {
      progress("Beginne ...");
      thrower();
      return {};
    };
    auto w = open(std::move(env));
    fill_folders(*w, dir / "fotos");
    w->build_button()->click();
    wait_idle(*w);
    EXPECT_EQ(events, (std::vector<std::string>{"error Kalvo-Rundgang: " + message}));
    EXPECT_EQ(log_lines(*w), (std::vector<std::string>{"Beginne ...", "Fehler: " + message}));
  }
}

TEST_F(GuiWindow, BuildJobOpensTheSiteOnlyWithPreview) {
  for (const bool preview : {false, true}) {
    SCOPED_TRACE(preview);
    events.clear();
    GuiEnvironment env = environment();
    env.build = [](const BuildOptions& o, const ProgressCallback& progress) {
      // The blanks at the end must be gone in the log, as the expected line below shows.
      progress("Kopiere Panoramen ...  ");
      return BuildResult{.output_dir = o.output_dir, .accepted_images = 5, .station_count = 2};
    };
    auto w = open(std::move(env));
    fill_folders(*w, dir / "fotos");
    (preview ? w->preview_button() : w->build_button())->click();
    wait_idle(*w);
    const std::string out = path_text(dir / "ausgabe");
    // With preview the site is launched before the message box appears; the box comes in both
    // cases.
    std::vector<std::string> expected;
    if (preview) expected.push_back("launch " + out);
    expected.push_back("info Kalvo-Rundgang: Rundgang und Vorschlagsseite wurden erzeugt:\n" + out);
    EXPECT_EQ(events, expected);
    EXPECT_EQ(log_lines(*w),
              (std::vector<std::string>{"Kopiere Panoramen ...",
                                        "Fertig: 5 Panoramen, 2 Punkte, Ausgabe " + out}));
  }
}

TEST_F(GuiWindow, RealBuildJobWritesTheSiteAndOpensItOnlyWithPreview) {
  // Two views of one capture point make a place; the lone photo an hour later belongs to no
  // proposal and stays out of the site.
  const fs::path photos = dir / "fotos";
  testing::write_photos(
      photos, {{"R0010001.JPG", {.seed = 1, .date_time_original = "2024:01:21 10:00:00"}},
               {"R0010002.JPG", {.seed = 2, .date_time_original = "2024:01:21 10:00:20"}},
               {"R0010003.JPG", {.seed = 3, .date_time_original = "2024:01:21 11:00:00"}}});
  for (const bool preview : {false, true}) {
    SCOPED_TRACE(preview);
    events.clear();
    // A new folder per run, named after the test folder: nothing to back up, and should a backup
    // appear below the source tree after all, it is removed again.
    const fs::path site =
        dir / ("Rundgang-" + path_text(dir.path().filename()) + (preview ? "-vorschau" : ""));
    // Backups would lie outside the temporary folder, which therefore does not remove them. The
    // object is declared before the window, so its destructor runs after the window is gone, also
    // when an ASSERT ends the test early; the error code keeps it from throwing.
    struct RemoveBackups {
      fs::path root;
      ~RemoveBackups() {
        std::error_code ec;
        fs::remove_all(root, ec);
      }
    } cleanup{backup_root_for(site)};
    GuiEnvironment env = environment();
    env.build = default_gui_environment().build;  // the window's own job, not a stand-in
    auto w = open(std::move(env));
    fill_folders(*w, photos);
    gui::FormValues form = w->form();
    form.output = path_text(site);
    w->set_form(form);
    (preview ? w->preview_button() : w->build_button())->click();
    EXPECT_TRUE(w->busy());
    wait_idle(*w);

    const std::string out = path_text(resolve_user_path(site));
    std::vector<std::string> expected;
    if (preview) expected.push_back("launch " + out);
    expected.push_back("info Kalvo-Rundgang: Rundgang und Vorschlagsseite wurden erzeugt:\n" + out);
    EXPECT_EQ(events, expected);

    const std::vector<std::string> lines = log_lines(*w);
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines.front(), "Scanne Kalvo-Bilder ...");
    // The build reports this line itself, and the window adds its own summary after it, so the
    // order of the last two lines shows that the summary waits for the result.
    EXPECT_EQ(lines[lines.size() - 2], "Website erfolgreich erzeugt.");
    // Three photos went in; the lone one at 11:00 counts neither as a panorama nor as a point.
    EXPECT_EQ(lines.back(), "Fertig: 2 Panoramen, 1 Punkte, Ausgabe " + out);
    EXPECT_EQ(w->status().toStdString(), lines.back());
    EXPECT_TRUE(w->build_button()->isEnabled());
    EXPECT_EQ(w->progress_bar()->maximum(), 1);

    EXPECT_TRUE(fs::is_regular_file(site / "index.html"));
    const Json tour = read_json_file(site / TOUR_DATA_FILENAME);
    EXPECT_EQ(tour["source"]["imageDirectory"], path_text(resolve_user_path(photos)));
    EXPECT_TRUE(fs::is_regular_file(site / "rundgang-vorschlaege" / "index.html"));
    EXPECT_FALSE(fs::exists(backup_root_for(site)));
  }
}

TEST_F(GuiWindow, OneJobAtATimeAndMenuEntriesWhileBusy) {
  std::promise<void> release;
  // A shared_future, because the lambda that waits on it is stored in a std::function and so must
  // be copyable. If the test ends early, destroying the promise also makes the gate ready, and the
  // worker does not hang.
  std::shared_future<void> gate = release.get_future().share();
  int builds = 0;
  GuiEnvironment env = environment();
  env.analyze = [gate](const BuildOptions& o, const ProgressCallback& progress) {
    progress("Analysiere ...");
    gate.wait();
    return AnalysisResult{.output_dir = o.output_dir / "rundgang-vorschlaege"};
  };
  env.build = [&builds](const BuildOptions&, const ProgressCallback&) {
    ++builds;
    return BuildResult{};
  };
  auto w = open(std::move(env));
  fill_folders(*w, dir / "fotos");
  w->analysis_button()->click();
  // Waits for the progress text to arrive instead of a fixed time; from then on the worker is held
  // by the gate and the busy state is stable.
  ASSERT_TRUE(QTest::qWaitFor([&] { return w->status() == "Analysiere ..."; }, JOB_TIMEOUT_MS));
  EXPECT_TRUE(w->busy());
  for (QPushButton* b :
       {w->analysis_button(), w->proposal_button(), w->build_button(), w->preview_button()})
    EXPECT_FALSE(b->isEnabled()) << b->text().toStdString();
  EXPECT_EQ(w->progress_bar()->maximum(), 0);

  // A menu entry validates and saves, but starts no second job.
  child<QLineEdit>(*w, "title")->setText("Neuer Titel");
  // Unlike the four buttons, menu entries stay enabled during a job, so this path needs its own
  // guard against a second one.
  menu_entry(*w, "Rundgang erzeugen")->trigger();
  EXPECT_EQ(read_json_file(settings_path())["title"], "Neuer Titel");
  // Blanks alone count as an empty folder field, and the check runs even though no job could start
  // now.
  child<QLineEdit>(*w, "images")->setText("  ");
  menu_entry(*w, "Rundgangsvorschläge erzeugen")->trigger();
  EXPECT_EQ(events, (std::vector<std::string>{
                        "error Kalvo-Rundgang: Bitte einen Ordner mit KALVO-Bildern auswählen."}));
  EXPECT_TRUE(w->busy());
  EXPECT_FALSE(w->build_button()->isEnabled());

  release.set_value();
  wait_idle(*w);
  EXPECT_EQ(builds, 0);
  EXPECT_TRUE(w->build_button()->isEnabled());
  EXPECT_EQ(events.back(), "launch " + path_text(dir / "ausgabe" / "rundgang-vorschlaege"));
}

TEST_F(GuiWindow, ClosingDuringAJobLeavesTheWorkerHarmless) {
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  // Lives as long as some copy of the analysis function does. Once the test has dropped its own
  // pointer, an expired watch means that window, environment and worker have all let go of the
  // function.
  auto token = std::make_shared<int>(0);
  const std::weak_ptr<int> watch = token;
  GuiEnvironment env = environment();
  env.analyze = [gate, token](const BuildOptions& o, const ProgressCallback& progress) {
    gate.wait();
    progress("nach dem Schließen");
    return AnalysisResult{.output_dir = o.output_dir};
  };
  token.reset();
  auto w = open(std::move(env));
  fill_folders(*w, dir / "fotos");
  w->analysis_button()->click();
  EXPECT_TRUE(w->job_running());
  w->close();
  // The window is destroyed while the worker still waits at the gate. A destructor that joined the
  // thread would block here for good, because the gate opens only on the next line.
  w.reset();
  release.set_value();
  // The worker finishes on its own; what it still sends goes nowhere.
  for (int i = 0; i < 1000 && !watch.expired(); ++i) {
    // Polls for at most about ten seconds, 1000 rounds of 10 ms, and handles events in between so
    // that anything the worker posted is delivered while the window no longer exists.
    QCoreApplication::processEvents();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(watch.expired());
  QCoreApplication::processEvents();
  EXPECT_TRUE(events.empty());
}

TEST_F(GuiWindow, HelpAboutAndProductPage) {
  auto w = open();
  w->show_help();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0],
            "info Hilfe: 1. Ordner mit 2:1-Panoramabildern auswählen.\n"
            "2. Optional einen Grundriss und bei PDF die Seite auswählen.\n"
            "3. Unter „Zuordnung und Rundgänge“ Zeit-, GPS- und Abschnittsgrenzen prüfen.\n"
            "4. Ein Aufnahmeort benötigt mindestens zwei unterschiedliche Bilder innerhalb des "
            "eingestellten Zeitfensters.\n"
            "5. Ein Zeitraffer benötigt mindestens zehn Bilder desselben Blickwinkels mit "
            "regelmäßigem Intervall und läuft mit 10 Bildern pro Sekunde.\n"
            "6. Jeder Vorschlag öffnet eine große Vorschau; Aufnahmeorte zeigen beim Laden einen "
            "Fortschrittsbalken und weiche Bildübergänge.\n"
            "7. Bilder oder ganze Vorschläge lassen sich separat ausgrauen und wieder aktivieren. "
            "Die Auswahl wird beim Rundgangsbau berücksichtigt.\n"
            "\n"
            "Ohne GPS verwendet die App automatisch Aufnahmezeit und Dateireihenfolge. Ohne "
            "Grundriss wird die Planansicht ausgelassen.");

  menu_entry(*w, "Info")->trigger();
  menu_entry(*w, "Info")->trigger();
  // The dialog is not modal and each click opens another, so two with the same object name exist
  // here.
  const auto dialogs = w->findChildren<QDialog*>("about");
  ASSERT_EQ(dialogs.size(), 2);
  QDialog* about = dialogs.front();
  EXPECT_EQ(about->windowTitle(), "Info");
  EXPECT_FALSE(about->isModal());
  EXPECT_EQ(about->minimumSize(), about->maximumSize());  // not resizable
  EXPECT_EQ(child<QLabel>(*about, "facts")->text(),
            QString("Version 1.3.1\nKontakt: ") + CONTACT_ADDRESS);
  EXPECT_EQ(child<QPushButton>(*about, "close")->toolTip(), "Schließt den Info-Dialog.");
  // Emits the signal a click on the link would send. The menu entry must open the same address,
  // which gives two equal events.
  emit child<QLabel>(*about, "link")->linkActivated(PROJECT_URL);
  menu_entry(*w, "Produktwebseite und Updates")->trigger();
  EXPECT_EQ(events.back(), std::string("url ") + PROJECT_URL);
  EXPECT_EQ(events[events.size() - 2], std::string("url ") + PROJECT_URL);
  child<QPushButton>(*about, "close")->click();
  // Closing only posts the deletion of the dialog. The test runs no event loop that would deliver
  // it, so it is sent by hand before the dialogs are counted again.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_EQ(w->findChildren<QDialog*>("about").size(), 1);
}

TEST_F(GuiWindow, TooltipShowsAtOnceBelowTheWidget) {
  auto w = open();
  auto* button = w->build_button();
  Tooltip* tooltip = nullptr;
  for (QObject* c : button->children())
    if (auto* t = dynamic_cast<Tooltip*>(c)) tooltip = t;
  ASSERT_NE(tooltip, nullptr);
  QEnterEvent enter(QPointF(3, 3), QPointF(3, 3), QPointF(3, 3));
  // sendEvent handles the event before it returns, so a tip that used a delay would still be
  // missing at the check below.
  QCoreApplication::sendEvent(button, &enter);
  ASSERT_NE(tooltip->tip(), nullptr);
  // The tip stands 16 pixels to the right of the button's left edge and 6 below its lower edge,
  // whatever the position of the mouse.
  EXPECT_EQ(tooltip->tip()->pos(), button->mapToGlobal(QPoint(16, button->height() + 6)));
  EXPECT_EQ(child<QLabel>(*tooltip->tip(), "tooltipText")->text(),
            "Erzeugt den Rundgang mit der ausgewählten Variante.");
  QEvent leave(QEvent::Leave);
  QCoreApplication::sendEvent(button, &leave);
  EXPECT_EQ(tooltip->tip(), nullptr);
}

// Returns the Tooltip among the direct children of the widget. Null comes together with a recorded
// failure that names the widget.
Tooltip* tooltip_of(QWidget* widget) {
  for (QObject* c : widget->children())
    if (auto* t = dynamic_cast<Tooltip*>(c)) return t;
  ADD_FAILURE() << widget->objectName().toStdString();
  return nullptr;
}

// A tip shorter than the wrap width once lost its last word: the label wrapped it onto a
// second line but kept the height of one. Every tip must have room for all its lines.
TEST_F(GuiWindow, TooltipsShowTheirWholeText) {
  auto w = open();
  QPushButton* output_button = nullptr;
  // Two buttons are labelled Ordner ..., so the right one is found by its tooltip text.
  for (QPushButton* b : w->findChildren<QPushButton*>())
    if (b->toolTip() == "Ausgabeordner auswählen.") output_button = b;
  ASSERT_NE(output_button, nullptr);
  // Short tips must stay on one line and long ones must wrap, so both kinds are in the table.
  struct Case {
    QWidget* widget;
    bool one_line;
  };
  const Case cases[] = {
      {output_button, true},
      {w->findChild<QLineEdit*>("title"), true},
      {w->findChild<QLineEdit*>("floors"), true},
      {w->page_box(), false},
      {w->findChild<NumberField*>("gap"), false},
      {w->findChild<QCheckBox*>("detectTimelapses"), false},
  };
  for (const Case& c : cases) {
    ASSERT_NE(c.widget, nullptr);
    SCOPED_TRACE(c.widget->toolTip().toStdString());
    Tooltip* tooltip = tooltip_of(c.widget);
    ASSERT_NE(tooltip, nullptr);
    QEnterEvent enter(QPointF(3, 3), QPointF(3, 3), QPointF(3, 3));
    QCoreApplication::sendEvent(c.widget, &enter);
    ASSERT_NE(tooltip->tip(), nullptr);
    QCoreApplication::processEvents();
    auto* label = child<QLabel>(*tooltip->tip(), "tooltipText");
    ASSERT_NE(label, nullptr);
    EXPECT_EQ(label->text(), c.widget->toolTip());
    // The lines as the label draws them within its own width, and the room it has.
    const QRect room = label->contentsRect();
    const int flags = label->wordWrap() ? int(Qt::TextWordWrap) : 0;
    // The text is measured inside the label's own width with practically unlimited height, so the
    // result is the height the wrapped text really needs, not the one the label was given.
    const QRect needed = label->fontMetrics().boundingRect(QRect(0, 0, room.width(), 100000),
                                                           flags, label->text());
    EXPECT_LE(needed.height(), room.height());
    EXPECT_LE(needed.width(), room.width());
    const int lines = needed.height() / label->fontMetrics().lineSpacing();
    if (c.one_line)
      EXPECT_EQ(lines, 1);
    else
      EXPECT_GE(lines, 2);
    EXPECT_LE(label->width(), 380);
    EXPECT_TRUE(tooltip->tip()->rect().contains(label->geometry()));
    QEvent leave(QEvent::Leave);
    QCoreApplication::sendEvent(c.widget, &leave);
    EXPECT_EQ(tooltip->tip(), nullptr);
  }
}

// Qt's own texts (the file dialogs of the choosers, the text fields' menus) are German.
TEST_F(GuiWindow, QtsOwnDialogsAndMenusSpeakGerman) {
  auto w = open();
  QLineEdit* title = w->findChild<QLineEdit*>("title");
  // Qt hands the menu over to the caller, so the unique_ptr deletes it.
  std::unique_ptr<QMenu> menu(title->createStandardContextMenu());
  // Qt puts the shortcut behind a tab in the entry text; only the part before it is compared.
  QStringList entries;
  for (QAction* a : menu->actions())
    if (!a->isSeparator()) entries << a->text().split('\t').front();
  EXPECT_TRUE(entries.contains("&Rückgängig")) << entries.join('|').toStdString();
  EXPECT_TRUE(entries.contains("&Kopieren")) << entries.join('|').toStdString();
  EXPECT_TRUE(entries.contains("Alles auswählen")) << entries.join('|').toStdString();

  // The real chooser of the window: Qt's own dialog here. Its texts are read while it runs,
  // then it is cancelled.
  const GuiEnvironment real = default_gui_environment();
  for (const ChooserKind kind : {ChooserKind::folder, ChooserKind::file}) {
    SCOPED_TRACE(kind == ChooserKind::folder ? "Ordner" : "Datei");
    QStringList buttons, labels;
    bool seen = false;
    // choose_path does not return while its dialog is open, so the dialog is read and cancelled
    // from a timer that fires inside the dialog's own event loop.
    QTimer poll;
    poll.setInterval(20);
    QObject::connect(&poll, &QTimer::timeout, [&] {
      auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
      // The first ticks may come before the dialog is active; the next one tries again.
      if (dialog == nullptr) return;
      seen = true;
      for (QPushButton* b : dialog->findChildren<QPushButton*>())
        if (b->isVisible()) buttons << b->text();
      for (QLabel* l : dialog->findChildren<QLabel*>())
        if (l->isVisible() && !l->text().isEmpty()) labels << l->text();
      dialog->reject();
    });
    poll.start();
    const QString chosen =
        real.choose_path(w.get(), kind, "Ausgabeordner auswählen", "Alle Dateien (*)",
                         QString::fromStdString(path_text(dir.path())));
    poll.stop();
    ASSERT_TRUE(seen);
    EXPECT_EQ(chosen, "");
    EXPECT_TRUE(buttons.contains("Abbrechen")) << buttons.join('|').toStdString();
    EXPECT_TRUE(buttons.contains(kind == ChooserKind::folder ? "&Auswählen" : "&Öffnen"))
        << buttons.join('|').toStdString();
    EXPECT_TRUE(labels.contains("Suchen in:")) << labels.join('|').toStdString();
    for (const QString& text : buttons + labels)
      for (const char* english : {"Cancel", "Choose", "Open", "Look in", "File name"})
        EXPECT_FALSE(text.contains(english)) << text.toStdString();
  }
}

// The defined widths and spacings, measured where they are drawn, at the smallest window.
TEST_F(GuiWindow, LayoutAtTheMinimumSize) {
  auto w = open();
  EXPECT_LE(w->minimumSizeHint().width(), 900);
  w->resize(900, 560);
  w->notebook()->setCurrentIndex(1);
  QCoreApplication::processEvents();
  // The pixel values below hold only for this size, so the test stops if the platform gave another
  // one.
  ASSERT_EQ(w->size(), QSize(900, 560));

  auto frame = [&](const char* title) -> QGroupBox* {
    for (QGroupBox* g : w->findChildren<QGroupBox*>())
      if (g->title() == title) return g;
    ADD_FAILURE() << title;
    return nullptr;
  };
  // Geometry of a widget in the coordinates of one of its ancestors, so widgets from different
  // layouts can be compared.
  auto in = [](QWidget* widget, QWidget* parent) {
    return QRect(widget->mapTo(parent, QPoint(0, 0)), widget->size());
  };
  QGroupBox* places = frame("Aufnahmeorte erkennen");
  QGroupBox* kinds = frame("Vorschlagstypen und Reihenfolge");
  ASSERT_TRUE(places && kinds);
  EXPECT_EQ(places->width(), kinds->width());
  // The long check box texts wrap there instead of widening the window; each box has the
  // height of all its lines and stays inside its frame.
  for (QCheckBox* box : w->notebook()->widget(1)->findChildren<QCheckBox*>()) {
    SCOPED_TRACE(box->text().toStdString());
    EXPECT_GE(box->height(), box->heightForWidth(box->width()));
    EXPECT_TRUE(box->parentWidget()->contentsRect().contains(box->geometry()));
  }
  // Proves that wrapping really takes place: at this width the text needs at least two lines.
  EXPECT_GE(child<QCheckBox>(*places, "deduplicate")->heightForWidth(
                child<QCheckBox>(*places, "deduplicate")->width()),
            2 * w->fontMetrics().lineSpacing());
  // QRect::right() is the last column inside the rectangle, hence the extra - 1: with the left
  // frame ending at column 99 and the other starting at 112, 112 - 99 - 1 = 12 columns lie between
  // them. The same form returns in the other gap checks.
  EXPECT_EQ(in(kinds, w.get()).left() - in(places, w.get()).right() - 1, 12);

  // Number fields of 10 characters, 10 pixels after the widest label, the unit word 6 pixels
  // after the field.
  const int digit = w->fontMetrics().horizontalAdvance('0');
  for (const auto& [group, names] :
       {std::pair{places, std::vector<const char*>{"gap", "gpsRadius"}},
        std::pair{kinds, std::vector<const char*>{"sessionGap", "timelapseMinImages",
                                                  "timelapseTolerance"}}}) {
    // The field labels: at the frame's left, on a row with a field.
    int widest_label_end = 0;
    for (QLabel* l : group->findChildren<QLabel*>()) {
      // Row membership is judged by the vertical centres, which may differ by up to 3 pixels
      // because labels and fields can have different heights.
      bool on_field_row = false;
      for (QWidget* f : group->findChildren<QAbstractSpinBox*>())
        on_field_row |= std::abs(in(l, group).center().y() - in(f, group).center().y()) < 4;
      // Unit labels share the row but stand right of the field, so the limit of 20 pixels keeps
      // them out. The end is computed from the text width, as the label itself may be wider than
      // its text.
      if (on_field_row && in(l, group).left() < 20)
        widest_label_end = std::max(
            widest_label_end, in(l, group).left() + l->fontMetrics().horizontalAdvance(l->text()));
    }
    for (const char* name : names) {
      SCOPED_TRACE(name);
      auto* field = child<NumberField>(*group, name);
      auto* unit = child<QLabel>(*group, (std::string(name) + "Unit").c_str());
      ASSERT_TRUE(field && unit);
      EXPECT_GE(field->width(), 10 * digit);
      // The 60 pixels leave room for the frame and the arrow buttons around the ten characters.
      EXPECT_LE(field->width(), 10 * digit + 60);
      EXPECT_GE(in(field, group).left() - widest_label_end, 10);
      EXPECT_LE(in(field, group).left() - widest_label_end, 12);
      // Measured to where the unit text begins, not to the label's edge, so an inner margin of the
      // label counts as part of the 6 pixels.
      EXPECT_EQ(in(unit, group).left() + unit->contentsRect().left() - in(field, group).right() - 1,
                6);
      EXPECT_EQ(in(unit, group).top(), in(field, group).top() +
                                           (field->height() - unit->height()) / 2);
    }
  }

  // Project tab: 9 pixels after a path row's label column, 7 before its button; the hint 7
  // below the row above it.
  w->notebook()->setCurrentIndex(0);
  QCoreApplication::processEvents();
  for (const char* name : {"images", "floorplan", "output"}) {
    SCOPED_TRACE(name);
    auto* edit = child<QLineEdit>(*w, name);
    QWidget* group = edit->parentWidget();
    QLabel* label = nullptr;
    QPushButton* button = nullptr;
    for (QLabel* l : group->findChildren<QLabel*>())
      if (std::abs(in(l, group).center().y() - in(edit, group).center().y()) < 4) label = l;
    for (QPushButton* b : group->findChildren<QPushButton*>())
      if (std::abs(in(b, group).center().y() - in(edit, group).center().y()) < 4) button = b;
    ASSERT_TRUE(label && button);
    EXPECT_EQ(in(edit, group).left() - in(label, group).right() - 1, 9);
    EXPECT_EQ(in(button, group).left() - in(edit, group).right() - 1, 7);
  }
  for (QGroupBox* group : {frame("Quellen"), frame("Ausgabe")}) {
    ASSERT_NE(group, nullptr);
    QLabel* hint = nullptr;
    int above = 0;
    // The hint is the lowest label of the group. The loop after this one takes the lowest edge
    // among the other visible direct children, so the distance is measured from whatever ends last
    // above the hint.
    for (QLabel* l : group->findChildren<QLabel*>())
      if (hint == nullptr || in(l, group).top() > in(hint, group).top()) hint = l;
    for (QWidget* c : group->findChildren<QWidget*>())
      if (c != hint && c->isVisible() && c->parentWidget() == group)
        above = std::max(above, in(c, group).bottom() + 1);
    EXPECT_EQ(in(hint, group).top() - above, 7) << hint->text().toStdString();
  }
  EXPECT_EQ(frame("Quellen")->width(), frame("Ausgabe")->width());

  // Footer: 9 pixels below the notebook, 8 before the first button, 7 between the others.
  EXPECT_EQ(in(w->analysis_button(), w.get()).top() -
                in(w->notebook(), w.get()).bottom() - 1,
            9 + (w->analysis_button()->parentWidget()->height() -
                 w->analysis_button()->height()) / 2);
  // Left to right as they must appear; in() takes non-const widgets, which is why the loop casts
  // the const away.
  const QPushButton* order[] = {w->analysis_button(), w->proposal_button(), w->build_button(),
                                w->preview_button()};
  for (int i = 1; i < 4; ++i)
    EXPECT_EQ(in(const_cast<QPushButton*>(order[i]), w.get()).left() -
                  in(const_cast<QPushButton*>(order[i - 1]), w.get()).right() - 1,
              7);
}

// A long output folder shows its beginning, where the user recognises it.
TEST_F(GuiWindow, PathFieldsShowTheStartOfTheirPath) {
  const std::string long_path = "/media/fotograf/Projekte/2024/Kunde Sonnenhof/Rundgang "
                                "Ostflügel mit Garten und Nebengebäuden/ausgabe";
  gui::FormValues saved = gui::initial_form(dir / "ausgabe");
  saved.output = long_path;
  saved.images = long_path + "/bilder";
  gui::save_settings(settings_path(), saved);
  auto w = open();
  QCoreApplication::processEvents();
  for (const char* name : {"images", "output"}) {
    auto* edit = child<QLineEdit>(*w, name);
    // setText leaves the cursor at the end, and a line edit scrolls to its cursor. Position 0 is
    // what makes the start of the path visible.
    EXPECT_EQ(edit->cursorPosition(), 0) << name;
  }
  chooser_answers.push_back(QString::fromStdString(long_path + "/neu"));
  w->choose_output();
  EXPECT_EQ(child<QLineEdit>(*w, "output")->text().toStdString(), long_path + "/neu");
  EXPECT_EQ(child<QLineEdit>(*w, "output")->cursorPosition(), 0);
}

// Not a check: pictures of every tab at both sizes, for judging the look.
TEST_F(GuiWindow, Screenshots) {
  // A folder given by the build, not the temporary one, so the pictures are still there after the
  // test.
  const fs::path out = KALVO_SCREENSHOT_DIR;
  fs::create_directories(out);
  auto w = open();
  for (int i = 1; i <= 40; ++i) w->append_log("Lese Bild " + std::to_string(i) + " von 40 ...");
  for (const QSize size : {QSize(1080, 640), QSize(900, 560)}) {
    w->resize(size);
    for (int tab = 0; tab < w->notebook()->count(); ++tab) {
      w->notebook()->setCurrentIndex(tab);
      QCoreApplication::processEvents();
      // Tab index and size are in the name, as in tab-0-1080x640.png, so the pictures do not
      // overwrite each other.
      const fs::path file =
          out / ("tab-" + std::to_string(tab) + "-" + std::to_string(size.width()) + "x" +
                 std::to_string(size.height()) + ".png");
      EXPECT_TRUE(w->grab().save(QString::fromStdString(file.string())));
    }
  }
  w->show_about();
  auto* about = w->findChild<QDialog*>("about");
  QCoreApplication::processEvents();
  EXPECT_TRUE(about->grab().save(QString::fromStdString((out / "about.png").string())));
  for (const char* name : {"title", "gap"}) {
    auto* widget = w->findChild<QWidget*>(name);
    QEnterEvent enter(QPointF(3, 3), QPointF(3, 3), QPointF(3, 3));
    QCoreApplication::sendEvent(widget, &enter);
    QWidget* tip = tooltip_of(widget)->tip();
    ASSERT_NE(tip, nullptr);
    QCoreApplication::processEvents();
    EXPECT_TRUE(tip->grab().save(
        QString::fromStdString((out / ("tooltip-" + std::string(name) + ".png")).string())));
    QEvent leave(QEvent::Leave);
    QCoreApplication::sendEvent(widget, &leave);
  }
}

// The program itself: without arguments it opens the window.
testing::CommandResult run_with_env(const std::vector<std::string>& env_args) {
  // env applies its arguments, either -u NAME to remove or NAME=value to set a variable, to the
  // child alone. The environment of the test process stays as it is, while anything not named is
  // inherited by the program.
  std::vector<std::string> argv{"/usr/bin/env"};
  argv.insert(argv.end(), env_args.begin(), env_args.end());
  argv.push_back(KALVO_APP_PATH);
  const ProcessOutput out = run_captured(argv);
  return {out.status, out.out, out.err};
}

TEST(GuiApp, SmokeStartClosesByItself) {
  // The second variable makes the program end by itself after 300 ms, without which this call
  // would wait for a window nobody closes.
  const auto r = run_with_env({"QT_QPA_PLATFORM=offscreen", "KALVO_TOUR_SMOKE_EXIT_MS=300"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
}

TEST(GuiApp, WithoutDisplayFailsInGerman) {
  // The test process runs with QT_QPA_PLATFORM set, which the program would inherit and so start
  // without a display; both rows remove it. The first leaves no display variable at all, the
  // second names a display that is expected not to answer.
  for (const std::vector<std::string>& env :
       {std::vector<std::string>{"-u", "DISPLAY", "-u", "WAYLAND_DISPLAY", "-u", "QT_QPA_PLATFORM"},
        std::vector<std::string>{"-u", "WAYLAND_DISPLAY", "-u", "QT_QPA_PLATFORM",
                                 "DISPLAY=:97"}}) {
    SCOPED_TRACE(env.back());
    const auto r = run_with_env(env);
    // Status 2 with a message of the program's own, not the abort that Qt performs when no
    // platform plugin can start.
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("Fehler: Es ist keine grafische Anzeige verfügbar"), std::string::npos)
        << r.err;
  }
}

}  // namespace
}  // namespace kalvo_tour
