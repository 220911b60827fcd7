/*
 * Builds the three tab pages of the window and carries their contents to and from gui::FormValues.
 * Each constructor lays out its controls in grids and keeps plain pointers to them; Qt's parent
 * ownership deletes them with the tab. fill_form() reads the controls into a form and set_form()
 * writes a form back, each touching just its own tab's fields and checking neither range nor
 * syntax. Two things that depend on another control, the page field's enabled state and the route
 * description, are not refreshed by set_form(), so update_page_field() and
 * update_route_description() belong after it.
 */
#include "kalvo_tour/gui_compact_tabs.hpp"

#include <QComboBox>
#include <QFontDatabase>
#include <QGridLayout>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

namespace kalvo_tour {

using namespace widgets;

// ---------------------------------------------------------------------------------------------
// Projekt

ProjectTab::ProjectTab(const Choosers& choosers) {
  // The grid sits on the scroll area's content widget, not on the tab itself. That widget already
  // has margins of 12 pixels, so the grid adds none.
  auto* grid = new QGridLayout(content());
  grid->setContentsMargins(0, 0, 0, 0);

  // Path rows: 9 pixels after the label, 7 before the chooser button.
  auto* sources = new CompactFrame("Quellen");
  // The spare width goes to the field column: the path edits grow with the frame and the chooser
  // buttons stay at its right edge.
  QGridLayout* left = frame_grid(sources, 9, 7, FIELD_COLUMN);
  // path_row() creates the edit and stores it in the member passed to it, so the object name can
  // be set only after the call; until then the pointer is null.
  path_row(left, 0, "KALVO-Bilderordner", images_, ChooserKind::folder, choosers.images);
  images_->setObjectName("images");
  path_row(left, 1, "Grundriss (optional)", floorplan_, ChooserKind::file, choosers.floorplan);
  floorplan_->setObjectName("floorplan");
  left->addWidget(new QLabel("PDF-Seite"), 2, LABEL_COLUMN);
  // The range 1 to 9999 binds the arrows, not the keyboard: a typed 12000 stays in the field and
  // reaches the form as it is.
  page_ = new NumberField(1, 9999, 1, true, 8);
  page_->setObjectName("page");
  new Tooltip(page_, "Nur für PDF-Dateien: die zu verwendende Seite, beginnend bei 1.");
  // The field has a fixed width in a stretched column. Without the alignment Qt would centre it
  // there instead of putting it under the left edge of the path edits.
  left->addWidget(page_, 2, FIELD_COLUMN, Qt::AlignLeft);
  add_gap(left, 3, 2);
  left->addWidget(hint_label("Ohne Grundriss wird die Planansicht ausgelassen.", 440), 4, 0, 1,
                  FRAME_COLUMNS);
  // Row 5 stays empty and takes the spare height, which keeps the rows above it together at the
  // top of the frame.
  left->setRowStretch(5, 1);

  auto* output = new CompactFrame("Ausgabe");
  QGridLayout* right = frame_grid(output, 9, 7, FIELD_COLUMN);
  path_row(right, 0, "Ausgabeordner", output_, ChooserKind::folder, choosers.output);
  output_->setObjectName("output");
  right->addWidget(new QLabel("Website-Titel"), 1, LABEL_COLUMN);
  title_ = new QLineEdit;
  title_->setObjectName("title");
  new Tooltip(title_, "Titel für Rundgang und Vorschlagsseite.");
  right->addWidget(title_, 1, FIELD_COLUMN, 1, FRAME_COLUMNS - FIELD_COLUMN);
  right->addWidget(new QLabel("Ebenen"), 2, LABEL_COLUMN);
  floors_ = new QLineEdit;
  floors_->setObjectName("floors");
  new Tooltip(floors_, "Kommagetrennt, zum Beispiel: UG, EG, OG, DG, Außen.");
  right->addWidget(floors_, 2, FIELD_COLUMN, 1, FRAME_COLUMNS - FIELD_COLUMN);
  add_gap(right, 3, 2);
  right->addWidget(
      hint_label("Die Ausgabe enthält Rundgang, Analysedaten und die lokale Vorschlagsseite.", 440),
      4, 0, 1, FRAME_COLUMNS);
  right->setRowStretch(5, 1);

  two_equal_columns(grid, sources, output);
  // The two frames are in row 0. The empty row 1 absorbs the remaining height, so the frames are
  // not pulled down to the bottom of the tab.
  grid->setRowStretch(1, 1);
}

// Adds one line of label, edit and chooser button, and hands the new edit back through `edit`. The
// connection keeps its own copy of `choose`, so the Choosers struct need not outlive the
// constructor, but the function must be set, since calling an empty std::function throws. With
// `this` as context, the connection ends with the tab.
void ProjectTab::path_row(QGridLayout* grid, int row, const QString& label, QLineEdit*& edit,
                          ChooserKind kind, const std::function<void()>& choose) {
  grid->addWidget(new QLabel(label), row, LABEL_COLUMN);
  edit = new QLineEdit;
  grid->addWidget(edit, row, FIELD_COLUMN);
  auto* button = new QPushButton(kind == ChooserKind::folder ? "Ordner ..." : "Datei ...");
  new Tooltip(button, label + " auswählen.");
  connect(button, &QPushButton::clicked, this, choose);
  grid->addWidget(button, row, UNIT_COLUMN);
}

// Overwrites six members of `form` and leaves the rest alone, so the same form can be passed on to
// AssignmentTab::fill_form(). The page text is copied even while its field is disabled.
void ProjectTab::fill_form(gui::FormValues& form) const {
  form.images = images_->text().toStdString();
  form.floorplan = floorplan_->text().toStdString();
  form.page = page_->text().toStdString();
  form.output = output_->text().toStdString();
  form.title = title_->text().toStdString();
  form.floors = floors_->text().toStdString();
}

void ProjectTab::set_form(const gui::FormValues& form) {
  show_path(images_, qs(form.images));
  show_path(floorplan_, qs(form.floorplan));
  page_->setText(qs(form.page));
  show_path(output_, qs(form.output));
  title_->setText(qs(form.title));
  floors_->setText(qs(form.floors));
}

// Disabling the field keeps its text, so a page number typed earlier is back in use when a PDF is
// chosen again. No signal is connected to this method here; the owner has to call it whenever the
// floor plan's text changes, set_form() included.
void ProjectTab::update_page_field() {
  page_->setEnabled(gui::is_pdf_path(floorplan_->text().toStdString()));
}

// ---------------------------------------------------------------------------------------------
// Zuordnung und Rundgänge

AssignmentTab::AssignmentTab() {
  auto* grid = new QGridLayout(this);
  grid->setContentsMargins(12, 12, 12, 12);
  grid->setVerticalSpacing(12);
  grid->setRowStretch(1, 1);

  // Fills one line with label, number field and unit word. The field is made by the caller,
  // because range and step differ from line to line. The unit label gets a name derived from the
  // field's: "gap" gives "gapUnit".
  auto number_row = [](QGridLayout* inner, int row, const char* label, NumberField* field,
                       const char* name, const char* unit, const char* tip) {
    inner->addWidget(new QLabel(label), row, LABEL_COLUMN);
    field->setObjectName(name);
    new Tooltip(field, tip);
    inner->addWidget(field, row, FIELD_COLUMN);
    auto* unit_word = new QLabel(unit);
    unit_word->setObjectName(QString(name) + "Unit");
    inner->addWidget(unit_word, row, UNIT_COLUMN);
  };
  // Creates the check box itself and returns it through `box`. It spans all columns of the frame,
  // so a long text has the full width before it has to wrap.
  auto check_row = [](QGridLayout* inner, int row, const char* text, QCheckBox*& box,
                      const char* name, const char* tip) {
    box = new WrappingCheckBox(text);
    box->setObjectName(name);
    new Tooltip(box, tip);
    inner->addWidget(box, row, 0, 1, FRAME_COLUMNS);
  };

  // 10 pixels after the field labels, 6 before the unit words. The number fields keep their
  // width of 10 characters; the spare width lies behind the unit words, which so stay beside
  // their numbers.
  auto* places = new CompactFrame("Aufnahmeorte erkennen");
  QGridLayout* left = frame_grid(places, 10, 6, UNIT_COLUMN);
  // Range and step apply to the arrows: from 300 one step up gives 330, and from 3590 it stops at
  // 3600 instead of reaching 3620.
  gap_ = new NumberField(1, 3600, 30, false, 10);
  number_row(left, 0, gui::GAP_LABEL, gap_, "gap", "Sekunden",
             "Höchstens dieser Zeitabstand darf zwischen zwei Bildern desselben Aufnahmeorts "
             "liegen; Standard sind 300 Sekunden beziehungsweise 5 Minuten.");
  radius_ = new NumberField(0.5, 250, 0.5, false, 10);
  number_row(left, 1, gui::RADIUS_LABEL, radius_, "gpsRadius", "Meter",
             "GPS-Streuung innerhalb dieses Radius wird als derselbe Aufnahmepunkt behandelt.");
  add_gap(left, 2, 2);
  check_row(left, 3, "Unterordner durchsuchen", recursive_, "recursive",
            "Berücksichtigt passende Bilder auch in Unterordnern.");
  check_row(left, 4, "Nahezu schwarze Bilder trotzdem verwenden", include_dark_, "includeDark",
            "Praktisch schwarze Aufnahmen werden sonst ausgeschlossen und protokolliert.");
  check_row(left, 5, "Vorschau-, Thumbnail- und Exportkopien ausblenden", skip_derived_,
            "skipDerived",
            "Ignoriert klar erkennbare Vorschauordner wie thumbnails, preview oder irfanview.");
  check_row(left, 6, "Dubletten und doppelte Aufnahmezeitpunkte zusammenfassen", deduplicate_,
            "deduplicate",
            "Behält pro Aufnahmezeitpunkt nur die am besten geeignete Originaldatei.");
  left->setRowStretch(7, 1);

  auto* kinds = new CompactFrame("Vorschlagstypen und Reihenfolge");
  QGridLayout* right = frame_grid(kinds, 10, 6, UNIT_COLUMN);
  session_gap_ = new NumberField(30, 7200, 30, false, 10);
  number_row(right, 0, gui::SESSION_GAP_LABEL, session_gap_, "sessionGap", "Sekunden",
             "Längere Pausen erzeugen getrennte Aufnahmeabschnitte.");
  right->addWidget(new QLabel("Gesamtreihenfolge"), 1, LABEL_COLUMN);
  route_ = new QComboBox;
  route_->setObjectName("routeStrategy");
  // The items carry nothing but their label, so the label's text is the key by which fill_form(),
  // set_form() and the description identify a route. The length is passed along, so a label need
  // not end in a null character.
  for (const gui::RouteLabel& route : gui::ROUTE_LABELS)
    route_->addItem(QString::fromUtf8(route.label.data(), route.label.size()));
  new Tooltip(route_,
              "Diese globale Reihenfolge bestimmt die Navigation; sie ist kein einzelner "
              "Vorschlag.");
  // QComboBox emits activated() for a choice by the user, not for setCurrentIndex(). Setting the
  // route from code therefore leaves the description as it was.
  connect(route_, &QComboBox::activated, this, [this] { update_route_description(); });
  right->addWidget(route_, 1, FIELD_COLUMN, 1, FRAME_COLUMNS - FIELD_COLUMN);
  add_gap(right, 2, 2);
  check_row(right, 3, "Zeitraffer am selben Aufnahmeort erkennen", detect_timelapses_,
            "detectTimelapses",
            "Erzeugt ab zehn Bildern desselben Blickwinkels mit regelmäßigem Aufnahmeintervall "
            "ein GIF mit 10 Bildern pro Sekunde.");
  // The lower bound of 10 matches the ten images named in the tip, but a smaller typed number
  // still passes through to the form.
  min_images_ = new NumberField(10, 1000, 1, true, 10);
  number_row(right, 4, gui::MIN_IMAGES_LABEL, min_images_, "timelapseMinImages", "Bilder",
             "Ein Zeitraffer benötigt mindestens zehn Bilder; höhere Werte sind möglich.");
  tolerance_ = new NumberField(0, 50, 5, false, 10);
  number_row(right, 5, gui::TOLERANCE_LABEL, tolerance_, "timelapseTolerance", "Prozent",
             "Das größte Aufnahmeintervall darf höchstens um diesen Prozentsatz über dem "
             "kleinsten liegen; maximal 50 Prozent.");
  add_gap(right, 6, 3);
  // The label starts empty; the first text appears when update_route_description() runs, which the
  // constructor does not do.
  route_description_ = hint_label({}, 440);
  route_description_->setObjectName("routeDescription");
  right->addWidget(route_description_, 7, 0, 1, FRAME_COLUMNS);
  right->setRowStretch(8, 1);

  QGroupBox* summary = new CompactFrame("Letzte Analyse");
  auto* summary_layout = new QVBoxLayout(summary);
  summary_layout->setContentsMargins(10, 10, 10, 10);
  summary_layout->setSpacing(0);
  summary_ = new WrappedLabel(gui::INITIAL_SUMMARY, 920);
  summary_->setObjectName("summary");
  summary_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  // Lets the user select and copy the summary with the mouse, which a plain label would not allow.
  summary_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  summary_layout->addWidget(summary_);
  summary_layout->addSpacing(10);
  summary_layout->addWidget(
      hint_label("GPS-Koordinaten in Gebäuden können streuen. Die Vorschlagsseite zeigt deshalb "
                 "Übergänge mit niedriger Sicherheit ausdrücklich an.",
                 920));
  summary_layout->addStretch(1);

  two_equal_columns(grid, places, kinds);
  // Row 1 is free because two_equal_columns() fills row 0. The summary spans both columns and,
  // through the row stretch set at the top, receives all spare height.
  grid->addWidget(summary, 1, 0, 1, 2);
}

void AssignmentTab::fill_form(gui::FormValues& form) const {
  form.gap = gap_->text().toStdString();
  form.radius = radius_->text().toStdString();
  form.session_gap = session_gap_->text().toStdString();
  form.timelapse_min_images = min_images_->text().toStdString();
  form.timelapse_tolerance = tolerance_->text().toStdString();
  // The visible label is stored, not a route id; with no current item the text is empty.
  form.route_label = route_->currentText().toStdString();
  form.recursive = recursive_->isChecked();
  form.include_dark = include_dark_->isChecked();
  form.skip_derived = skip_derived_->isChecked();
  form.deduplicate = deduplicate_->isChecked();
  form.detect_timelapses = detect_timelapses_->isChecked();
}

void AssignmentTab::set_form(const gui::FormValues& form) {
  gap_->setText(qs(form.gap));
  radius_->setText(qs(form.radius));
  session_gap_->setText(qs(form.session_gap));
  min_images_->setText(qs(form.timelapse_min_images));
  tolerance_->setText(qs(form.timelapse_tolerance));
  // findText() returns -1 for a label that is not in the list, and index -1 clears the choice. A
  // later fill_form() then delivers an empty route label rather than the unknown one.
  route_->setCurrentIndex(route_->findText(qs(form.route_label)));
  recursive_->setChecked(form.recursive);
  include_dark_->setChecked(form.include_dark);
  skip_derived_->setChecked(form.skip_derived);
  deduplicate_->setChecked(form.deduplicate);
  detect_timelapses_->setChecked(form.detect_timelapses);
}

// Goes from the visible label to the route id and from there to the description, so it reflects
// the current item however that was set.
void AssignmentTab::update_route_description() {
  route_description_->setText(
      qs(gui::route_description(gui::route_id(route_->currentText().toStdString()))));
}

QString AssignmentTab::route_description() const { return route_description_->text(); }

QString AssignmentTab::summary() const { return summary_->text(); }

void AssignmentTab::set_summary(const QString& text) { summary_->setText(text); }

// ---------------------------------------------------------------------------------------------
// Protokoll

LogTab::LogTab() {
  auto* grid = new QGridLayout(this);
  grid->setContentsMargins(10, 10, 10, 10);
  grid->setVerticalSpacing(7);
  grid->setColumnStretch(0, 1);
  grid->setRowStretch(2, 1);
  progress_ = new QProgressBar;
  progress_->setTextVisible(false);
  // The range 0 to 1 with value 0 shows an empty, motionless bar. Equal ends such as 0 to 0 would
  // turn it into Qt's moving busy indicator.
  progress_->setRange(0, 1);
  progress_->setValue(0);
  grid->addWidget(progress_, 0, 0, 1, 2);
  // A StatusLine asks for no width of its own, so a long message is shortened in the display and
  // cannot widen the window.
  status_ = new StatusLine;
  status_->setObjectName("logStatus");
  status_->setText("Bereit");
  grid->addWidget(status_, 1, 0, 1, 2);
  log_ = new QPlainTextEdit;
  log_->setObjectName("log");
  log_->setReadOnly(true);
  // Long log lines keep to one row each and are reached by scrolling sideways.
  log_->setLineWrapMode(QPlainTextEdit::NoWrap);
  QFont fixed = QFontDatabase::systemFont(QFontDatabase::FixedFont);
  // The system's fixed font is the fallback where Consolas is not installed.
  if (QFontDatabase::hasFamily("Consolas")) fixed.setFamily("Consolas");
  fixed.setPointSize(9);
  log_->setFont(fixed);
  log_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  // Reserves the height of about four log lines: with a line spacing of 14 pixels the minimum is
  // 56. Extra height comes from the stretch of row 2.
  log_->setMinimumHeight(QFontMetrics(fixed).lineSpacing() * 4);
  grid->addWidget(log_, 2, 0, 1, 2);
}

}  // namespace kalvo_tour
