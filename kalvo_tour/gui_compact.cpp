#include "kalvo_tour/gui_compact.hpp"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDesktopServices>
#include <QDialog>
#include <QEvent>
#include <QFileDialog>
#include <QFontDatabase>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPainter>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <QStyle>
#include <QStyleOptionSpinBox>
#include <QStylePainter>
#include <QTabWidget>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <system_error>

#include "kalvo_tour/builder.hpp"
#include "kalvo_tour/runtime_paths.hpp"
#include "kalvo_tour/support/errors.hpp"
#include "kalvo_tour/support/files.hpp"

namespace fs = std::filesystem;

namespace kalvo_tour {
namespace {

constexpr const char* ERROR_TITLE = "Kalvo-Rundgang";
constexpr const char* HINT_COLOUR = "#5d7174";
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

QString qs(const std::string& text) { return QString::fromStdString(text); }
QString qs(const char* text) { return QString::fromUtf8(text); }
QString qs(const fs::path& path) { return QString::fromStdString(path_text(path)); }

/// The platform's default font at a given size and weight; Segoe UI where it is installed.
QFont ui_font(int points, bool bold) {
  QFont font = QApplication::font();
  if (QFontDatabase::hasFamily("Segoe UI")) font.setFamily("Segoe UI");
  font.setPointSize(points);
  font.setBold(bold);
  return font;
}

void set_text_colour(QWidget* widget, const char* colour) {
  QPalette palette = widget->palette();
  palette.setColor(QPalette::WindowText, QColor(colour));
  palette.setColor(QPalette::Text, QColor(colour));
  widget->setPalette(palette);
}

/// A label whose lines wrap at a fixed width, or earlier when it is given less room.
class WrappedLabel : public QLabel {
 public:
  WrappedLabel(const QString& text, int wrap_width) : QLabel(text), wrap_width_(wrap_width) {
    setWordWrap(true);
    setMaximumWidth(wrap_width);
  }
  // Layouts ask with the width of their cell, which may be wider than the label gets.
  int heightForWidth(int width) const override {
    return QLabel::heightForWidth(std::min(width, wrap_width_));
  }

 private:
  int wrap_width_;
};

QLabel* hint_label(const QString& text, int wrap_width) {
  auto* label = new WrappedLabel(text, wrap_width);
  set_text_colour(label, HINT_COLOUR);
  label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  return label;
}

/// A one-line status text: long messages are cut with an ellipsis instead of widening the
/// window, line feeds show as blanks.
class StatusLine : public QLabel {
 public:
  explicit StatusLine(QWidget* parent = nullptr) : QLabel(parent) {
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
  }
  QSize sizeHint() const override { return {0, fontMetrics().height()}; }
  QSize minimumSizeHint() const override { return sizeHint(); }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    QString line = text();
    line.replace(QLatin1Char('\n'), QLatin1Char(' '));
    painter.setPen(palette().color(QPalette::WindowText));
    painter.drawText(rect(), Qt::AlignLeft | Qt::AlignVCenter,
                     fontMetrics().elidedText(line, Qt::ElideRight, width()));
  }
};

/// A check box whose text wraps onto further lines when the frame is narrow (at the window's
/// smallest size), instead of widening the window or being cut off.
class WrappingCheckBox : public QCheckBox {
 public:
  explicit WrappingCheckBox(const QString& text) : QCheckBox(text) {
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
  }
  QSize minimumSizeHint() const override {
    QSize hint = QCheckBox::minimumSizeHint();
    hint.setWidth(std::min(hint.width(), text_left() + 200));
    return hint;
  }
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override {
    const int one_line = QCheckBox::sizeHint().height();
    return std::max(one_line, text_box(width).height() + one_line - fontMetrics().height());
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QStylePainter painter(this);
    QStyleOptionButton option;
    initStyleOption(&option);
    const int top = (QCheckBox::sizeHint().height() - fontMetrics().height()) / 2;
    // The box beside the first line.
    QStyleOptionButton indicator = option;
    indicator.rect = style()->subElementRect(QStyle::SE_CheckBoxIndicator, &option, this);
    indicator.rect.moveTop(top + (fontMetrics().height() - indicator.rect.height()) / 2);
    painter.drawPrimitive(QStyle::PE_IndicatorCheckBox, indicator);
    const QRect text = text_box(width()).translated(text_left(), top);
    painter.drawItemText(text, Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap, palette(),
                         isEnabled(), this->text(), QPalette::WindowText);
    if (hasFocus()) {
      QStyleOptionFocusRect focus;
      focus.initFrom(this);
      focus.rect = text.adjusted(-2, 0, 2, 0);
      painter.drawPrimitive(QStyle::PE_FrameFocusRect, focus);
    }
  }
  bool hitButton(const QPoint& pos) const override { return rect().contains(pos); }

 private:
  int text_left() const {
    return style()->pixelMetric(QStyle::PM_IndicatorWidth, nullptr, this) +
           style()->pixelMetric(QStyle::PM_CheckBoxLabelSpacing, nullptr, this);
  }
  QRect text_box(int width) const {
    return fontMetrics().boundingRect(QRect(0, 0, std::max(1, width - text_left()), 100000),
                                      Qt::TextWordWrap, text());
  }
};

/// A titled frame that is never narrower than its twin beside it, so that the two columns of a
/// tab stay of equal width also when the window is at its smallest.
class CompactFrame : public QGroupBox {
 public:
  explicit CompactFrame(const QString& title) : QGroupBox(title) {
    // Only the frame's title is bold; a font set on the box would pass to every child.
    setStyleSheet("QGroupBox { font-weight: bold; font-size: 9pt; }");
  }
  void pair_with(CompactFrame* twin) {
    twin_ = twin;
    twin->twin_ = this;
  }
  QSize minimumSizeHint() const override {
    QSize own = QGroupBox::minimumSizeHint();
    if (twin_ != nullptr) own.setWidth(std::max(own.width(), twin_->QGroupBox::minimumSizeHint().width()));
    return own;
  }
  QSize sizeHint() const override {
    QSize own = QGroupBox::sizeHint();
    if (twin_ != nullptr) own.setWidth(std::max(own.width(), twin_->QGroupBox::sizeHint().width()));
    return own;
  }

 private:
  CompactFrame* twin_ = nullptr;
};

CompactFrame* compact_frame(const QString& title) { return new CompactFrame(title); }

// Columns of the grid inside a frame: the label, a fixed gap, the field, a fixed gap, the unit
// word or the chooser button. A control "over all columns" spans FRAME_COLUMNS.
constexpr int LABEL_COLUMN = 0;
constexpr int FIELD_COLUMN = 2;
constexpr int UNIT_COLUMN = 4;
constexpr int FRAME_COLUMNS = 5;

/// Puts a path into a field so that its start is in view: a long path shows the folders it
/// begins with, not its last characters.
void show_path(QLineEdit* edit, const QString& path) {
  edit->setText(path);
  edit->setCursorPosition(0);
}

/// The grid inside a frame (inner padding 10, rows 5 pixels apart) with `label_gap` pixels after
/// the labels and `unit_gap` before the unit words or buttons; `stretch` is the column that takes
/// the spare width.
QGridLayout* frame_grid(QGroupBox* frame, int label_gap, int unit_gap, int stretch) {
  auto* inner = new QGridLayout(frame);
  inner->setContentsMargins(10, 10, 10, 10);
  inner->setHorizontalSpacing(0);
  inner->setVerticalSpacing(5);
  inner->setColumnMinimumWidth(LABEL_COLUMN + 1, label_gap);
  inner->setColumnMinimumWidth(FIELD_COLUMN + 1, unit_gap);
  inner->setColumnStretch(stretch, 1);
  return inner;
}

/// A tab's grid of two frames of equal width side by side, 6 pixels of space on each side
/// between them.
void two_equal_columns(QGridLayout* grid, CompactFrame* left, CompactFrame* right) {
  grid->setHorizontalSpacing(12);
  grid->setColumnStretch(0, 1);
  grid->setColumnStretch(1, 1);
  left->pair_with(right);
  grid->addWidget(left, 0, 0);
  grid->addWidget(right, 0, 1);
}

/// A fixed empty row of `height` pixels in a grid.
void add_gap(QGridLayout* grid, int row, int height) {
  grid->addItem(new QSpacerItem(0, height, QSizePolicy::Minimum, QSizePolicy::Fixed), row, 0);
}

QImage to_qimage(const gui::RgbImage& image) {
  return QImage(image.pixels.data(), image.width, image.height, image.width * 3,
                QImage::Format_RGB888)
      .copy();
}

// Start-up messages of Qt are held back until the platform is up: when it cannot start, the
// user gets one German sentence instead of Qt's English abort.
QtMessageHandler previous_handler = nullptr;
std::vector<std::pair<QtMsgType, QString>>* held_messages = nullptr;

constexpr const char* NO_DISPLAY_MESSAGE =
    "Fehler: Es ist keine grafische Anzeige verfügbar; das Programmfenster kann nicht geöffnet "
    "werden. Die Unterbefehle laufen auch ohne Anzeige (siehe --help).";

void startup_message_handler(QtMsgType type, const QMessageLogContext& context,
                             const QString& message) {
  if (type == QtFatalMsg) {
    std::cout << std::flush;
    std::cerr << NO_DISPLAY_MESSAGE << std::endl;
    std::_Exit(2);
  }
  if (held_messages != nullptr) {
    held_messages->emplace_back(type, message);
    return;
  }
  if (previous_handler) previous_handler(type, context, message);
}

bool display_configured() {
#if defined(_WIN32) || defined(__APPLE__)
  return true;
#else
  for (const char* name : {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return true;
  }
  return false;
#endif
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Environment

GuiEnvironment default_gui_environment() {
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
// NumberField

NumberField::NumberField(double minimum, double maximum, double step, bool whole, int width_chars,
                         QWidget* parent)
    : QAbstractSpinBox(parent),
      minimum_(minimum),
      maximum_(maximum),
      step_(step),
      whole_(whole),
      width_chars_(width_chars) {
  setButtonSymbols(QAbstractSpinBox::UpDownArrows);
  setKeyboardTracking(true);
  // As wide as its characters, never stretched by the column it sits in.
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void NumberField::setText(const QString& text) {
  lineEdit()->setText(text);
  update();
}

QString NumberField::text() const { return lineEdit()->text(); }

QString NumberField::shown(double value) const {
  if (whole_) return QString::number(static_cast<long long>(value));
  return qs(json_number_text(value));
}

void NumberField::stepBy(int steps) {
  const auto typed = gui::parse_number(text().toStdString());
  double next = minimum_;
  if (typed) next = (whole_ ? std::trunc(*typed) : *typed) + steps * step_;
  // The arrows stop at the ends of the range, also from a typed value beyond them.
  lineEdit()->setText(shown(std::clamp(next, minimum_, maximum_)));
  selectAll();
}

QValidator::State NumberField::validate(QString&, int&) const { return QValidator::Acceptable; }

void NumberField::fixup(QString&) const {}

QAbstractSpinBox::StepEnabled NumberField::stepEnabled() const {
  if (isReadOnly() || !isEnabled()) return StepNone;
  const auto typed = gui::parse_number(text().toStdString());
  if (!typed) return StepUpEnabled | StepDownEnabled;
  StepEnabled enabled = StepNone;
  if (*typed < maximum_) enabled |= StepUpEnabled;
  if (*typed > minimum_) enabled |= StepDownEnabled;
  return enabled;
}

QSize NumberField::sizeHint() const {
  ensurePolished();
  const QFontMetrics metrics(font());
  const int width = metrics.horizontalAdvance(QLatin1Char('0')) * width_chars_ + 4;
  const int height = lineEdit()->sizeHint().height();
  QStyleOptionSpinBox option;
  initStyleOption(&option);
  return style()->sizeFromContents(QStyle::CT_SpinBox, &option, QSize(width, height), this);
}

QSize NumberField::minimumSizeHint() const { return sizeHint(); }

// ---------------------------------------------------------------------------------------------
// Tooltip

Tooltip::Tooltip(QWidget* widget, const QString& text)
    : QObject(widget), widget_(widget), text_(text) {
  widget->setToolTip(text);
  widget->installEventFilter(this);
}

Tooltip::~Tooltip() { hide_tip(); }

bool Tooltip::eventFilter(QObject* watched, QEvent* event) {
  if (watched == widget_) {
    switch (event->type()) {
      case QEvent::Enter:
        show_tip();
        break;
      case QEvent::Leave:
      case QEvent::Hide:
        hide_tip();
        break;
      case QEvent::ToolTip:
        return true;  // our tip is already up; Qt's delayed one would double it
      default:
        break;
    }
  }
  return false;
}

void Tooltip::show_tip() {
  if (tip_ != nullptr || text_.isEmpty()) return;
  constexpr int WRAP_WIDTH = 380;
  tip_ = new QFrame(nullptr, Qt::ToolTip | Qt::FramelessWindowHint);
  tip_->setObjectName("tooltip");
  tip_->setFrameStyle(QFrame::Box | QFrame::Plain);
  tip_->setLineWidth(1);
  QPalette colours = tip_->palette();
  colours.setColor(QPalette::Window, QColor("#ffffe8"));
  colours.setColor(QPalette::WindowText, QColor(HINT_COLOUR));  // the border
  tip_->setPalette(colours);
  tip_->setAutoFillBackground(true);
  auto* layout = new QVBoxLayout(tip_);
  layout->setContentsMargins(8, 5, 8, 5);
  layout->setSizeConstraint(QLayout::SetFixedSize);
  auto* label = new QLabel(text_, tip_);
  label->setObjectName("tooltipText");
  set_text_colour(label, "#1b2b2e");
  // A text that fits on one line keeps its natural width; a longer one wraps at the wrap width
  // and gets the height of all its lines. (A wrapping label sized by hand from the text's
  // bounding box may break its last word onto a line it has no height for.)
  if (label->sizeHint().width() > WRAP_WIDTH) {
    label->setWordWrap(true);
    label->setFixedSize(WRAP_WIDTH, label->heightForWidth(WRAP_WIDTH));
  } else {
    label->setFixedSize(label->sizeHint());
  }
  layout->addWidget(label);
  tip_->adjustSize();
  tip_->move(widget_->mapToGlobal(QPoint(16, widget_->height() + 6)));
  tip_->show();
}

void Tooltip::hide_tip() {
  if (tip_ == nullptr) return;
  delete tip_;
  tip_ = nullptr;
}

// ---------------------------------------------------------------------------------------------
// ScrollableTab

ScrollableTab::ScrollableTab(QWidget* parent) : QScrollArea(parent), content_(new QWidget) {
  setFrameShape(QFrame::NoFrame);
  setFocusPolicy(Qt::NoFocus);
  setWidgetResizable(true);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  content_->setContentsMargins(12, 12, 12, 12);
  setWidget(content_);
  viewport()->setAutoFillBackground(false);
  content_->setAutoFillBackground(false);
}

// ---------------------------------------------------------------------------------------------
// The job channel: the worker's only way to the window. Once the window is gone, what the
// worker still sends is dropped.

struct KalvoTourGUI::JobChannel {
  std::mutex mutex;
  KalvoTourGUI* window = nullptr;
  std::atomic<bool> running{false};

  void post(std::function<void(KalvoTourGUI&)> call) {
    std::lock_guard lock(mutex);
    if (window == nullptr) return;
    KalvoTourGUI* target = window;
    // A queued call that has not run when the window is deleted is discarded with it.
    QMetaObject::invokeMethod(
        target, [target, call = std::move(call)] { call(*target); }, Qt::QueuedConnection);
  }
};

// ---------------------------------------------------------------------------------------------
// KalvoTourGUI

KalvoTourGUI::KalvoTourGUI(GuiEnvironment environment, QWidget* parent)
    : QMainWindow(parent), env_(std::move(environment)), channel_(std::make_shared<JobChannel>()) {
  channel_->window = this;
  setWindowTitle(qs(APP_TITLE));
  resize(1080, 640);
  setMinimumSize(900, 560);
  configure_style();
  build_menu();
  build_layout();
  const gui::FormValues initial = gui::initial_form(env_.default_output_dir);
  set_form(gui::load_settings(env_.settings_file, initial, env_.default_output_dir));
  update_floorplan_state();
  update_route_description();
}

KalvoTourGUI::~KalvoTourGUI() {
  {
    std::lock_guard lock(channel_->mutex);
    channel_->window = nullptr;
  }
  // A job that still runs stops with the program; it no longer reaches this window.
  if (worker_.joinable()) worker_.detach();
}

bool KalvoTourGUI::job_running() const { return channel_->running.load(); }

void KalvoTourGUI::configure_style() {
  // The application style is chosen at start-up (Fusion off Windows); the named fonts and
  // colours are set on the widgets that use them.
  setFont(QApplication::font());
}

void KalvoTourGUI::build_menu() {
  QMenu* file = menuBar()->addMenu("Datei");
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
  notebook_ = new QTabWidget;
  notebook_->addTab(project_tab(), "Projekt");
  notebook_->addTab(assignment_tab(), "Zuordnung und Rundgänge");
  notebook_->addTab(log_tab(), "Protokoll");
  column->addWidget(notebook_, 1);
  column->addSpacing(9);
  column->addWidget(footer());
  setCentralWidget(central);
}

void KalvoTourGUI::load_logo() {
  const QColor window = palette().color(QPalette::Window);
  const auto logo = gui::load_logo(env_.assets_dir, {static_cast<std::uint8_t>(window.red()),
                                                     static_cast<std::uint8_t>(window.green()),
                                                     static_cast<std::uint8_t>(window.blue())});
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

void KalvoTourGUI::path_row(QGridLayout* grid, int row, const QString& label, QLineEdit*& edit,
                            ChooserKind kind, void (KalvoTourGUI::*chooser)()) {
  grid->addWidget(new QLabel(label), row, LABEL_COLUMN);
  edit = new QLineEdit;
  grid->addWidget(edit, row, FIELD_COLUMN);
  auto* button = new QPushButton(kind == ChooserKind::folder ? "Ordner ..." : "Datei ...");
  new Tooltip(button, label + " auswählen.");
  connect(button, &QPushButton::clicked, this,
          [this, chooser] { guarded([this, chooser] { (this->*chooser)(); }); });
  grid->addWidget(button, row, UNIT_COLUMN);
}

QWidget* KalvoTourGUI::project_tab() {
  auto* page = new ScrollableTab;
  auto* grid = new QGridLayout(page->content());
  grid->setContentsMargins(0, 0, 0, 0);

  // Path rows: 9 pixels after the label, 7 before the chooser button.
  CompactFrame* sources = compact_frame("Quellen");
  QGridLayout* left = frame_grid(sources, 9, 7, FIELD_COLUMN);
  path_row(left, 0, "KALVO-Bilderordner", images_edit_, ChooserKind::folder,
           &KalvoTourGUI::choose_images);
  images_edit_->setObjectName("images");
  path_row(left, 1, "Grundriss (optional)", floorplan_edit_, ChooserKind::file,
           &KalvoTourGUI::choose_floorplan);
  floorplan_edit_->setObjectName("floorplan");
  left->addWidget(new QLabel("PDF-Seite"), 2, LABEL_COLUMN);
  page_box_ = new NumberField(1, 9999, 1, true, 8);
  page_box_->setObjectName("page");
  new Tooltip(page_box_, "Nur für PDF-Dateien: die zu verwendende Seite, beginnend bei 1.");
  left->addWidget(page_box_, 2, FIELD_COLUMN, Qt::AlignLeft);
  add_gap(left, 3, 2);
  left->addWidget(hint_label("Ohne Grundriss wird die Planansicht ausgelassen.", 440), 4, 0, 1,
                  FRAME_COLUMNS);
  left->setRowStretch(5, 1);

  CompactFrame* output = compact_frame("Ausgabe");
  QGridLayout* right = frame_grid(output, 9, 7, FIELD_COLUMN);
  path_row(right, 0, "Ausgabeordner", output_edit_, ChooserKind::folder,
           &KalvoTourGUI::choose_output);
  output_edit_->setObjectName("output");
  right->addWidget(new QLabel("Website-Titel"), 1, LABEL_COLUMN);
  title_edit_ = new QLineEdit;
  title_edit_->setObjectName("title");
  new Tooltip(title_edit_, "Titel für Rundgang und Vorschlagsseite.");
  right->addWidget(title_edit_, 1, FIELD_COLUMN, 1, FRAME_COLUMNS - FIELD_COLUMN);
  right->addWidget(new QLabel("Ebenen"), 2, LABEL_COLUMN);
  floors_edit_ = new QLineEdit;
  floors_edit_->setObjectName("floors");
  new Tooltip(floors_edit_, "Kommagetrennt, zum Beispiel: UG, EG, OG, DG, Außen.");
  right->addWidget(floors_edit_, 2, FIELD_COLUMN, 1, FRAME_COLUMNS - FIELD_COLUMN);
  add_gap(right, 3, 2);
  right->addWidget(
      hint_label("Die Ausgabe enthält Rundgang, Analysedaten und die lokale Vorschlagsseite.", 440),
      4, 0, 1, FRAME_COLUMNS);
  right->setRowStretch(5, 1);

  two_equal_columns(grid, sources, output);
  grid->setRowStretch(1, 1);
  return page;
}

QWidget* KalvoTourGUI::assignment_tab() {
  auto* page = new QWidget;
  auto* grid = new QGridLayout(page);
  grid->setContentsMargins(12, 12, 12, 12);
  grid->setVerticalSpacing(12);
  grid->setRowStretch(1, 1);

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
  CompactFrame* places = compact_frame("Aufnahmeorte erkennen");
  QGridLayout* left = frame_grid(places, 10, 6, UNIT_COLUMN);
  gap_box_ = new NumberField(1, 3600, 30, false, 10);
  number_row(left, 0, gui::GAP_LABEL, gap_box_, "gap", "Sekunden",
             "Höchstens dieser Zeitabstand darf zwischen zwei Bildern desselben Aufnahmeorts "
             "liegen; Standard sind 300 Sekunden beziehungsweise 5 Minuten.");
  radius_box_ = new NumberField(0.5, 250, 0.5, false, 10);
  number_row(left, 1, gui::RADIUS_LABEL, radius_box_, "gpsRadius", "Meter",
             "GPS-Streuung innerhalb dieses Radius wird als derselbe Aufnahmepunkt behandelt.");
  add_gap(left, 2, 2);
  check_row(left, 3, "Unterordner durchsuchen", recursive_box_, "recursive",
            "Berücksichtigt passende Bilder auch in Unterordnern.");
  check_row(left, 4, "Nahezu schwarze Bilder trotzdem verwenden", include_dark_box_, "includeDark",
            "Praktisch schwarze Aufnahmen werden sonst ausgeschlossen und protokolliert.");
  check_row(left, 5, "Vorschau-, Thumbnail- und Exportkopien ausblenden", skip_derived_box_,
            "skipDerived",
            "Ignoriert klar erkennbare Vorschauordner wie thumbnails, preview oder irfanview.");
  check_row(left, 6, "Dubletten und doppelte Aufnahmezeitpunkte zusammenfassen", deduplicate_box_,
            "deduplicate",
            "Behält pro Aufnahmezeitpunkt nur die am besten geeignete Originaldatei.");
  left->setRowStretch(7, 1);

  CompactFrame* kinds = compact_frame("Vorschlagstypen und Reihenfolge");
  QGridLayout* right = frame_grid(kinds, 10, 6, UNIT_COLUMN);
  session_gap_box_ = new NumberField(30, 7200, 30, false, 10);
  number_row(right, 0, gui::SESSION_GAP_LABEL, session_gap_box_, "sessionGap", "Sekunden",
             "Längere Pausen erzeugen getrennte Aufnahmeabschnitte.");
  right->addWidget(new QLabel("Gesamtreihenfolge"), 1, LABEL_COLUMN);
  route_box_ = new QComboBox;
  route_box_->setObjectName("routeStrategy");
  for (const gui::RouteLabel& route : gui::ROUTE_LABELS)
    route_box_->addItem(QString::fromUtf8(route.label.data(), route.label.size()));
  new Tooltip(route_box_,
              "Diese globale Reihenfolge bestimmt die Navigation; sie ist kein einzelner "
              "Vorschlag.");
  connect(route_box_, &QComboBox::activated, this, [this] { update_route_description(); });
  right->addWidget(route_box_, 1, FIELD_COLUMN, 1, FRAME_COLUMNS - FIELD_COLUMN);
  add_gap(right, 2, 2);
  check_row(right, 3, "Zeitraffer am selben Aufnahmeort erkennen", detect_timelapses_box_,
            "detectTimelapses",
            "Erzeugt ab zehn Bildern desselben Blickwinkels mit regelmäßigem Aufnahmeintervall "
            "ein GIF mit 10 Bildern pro Sekunde.");
  min_images_box_ = new NumberField(10, 1000, 1, true, 10);
  number_row(right, 4, gui::MIN_IMAGES_LABEL, min_images_box_, "timelapseMinImages", "Bilder",
             "Ein Zeitraffer benötigt mindestens zehn Bilder; höhere Werte sind möglich.");
  tolerance_box_ = new NumberField(0, 50, 5, false, 10);
  number_row(right, 5, gui::TOLERANCE_LABEL, tolerance_box_, "timelapseTolerance", "Prozent",
             "Das größte Aufnahmeintervall darf höchstens um diesen Prozentsatz über dem "
             "kleinsten liegen; maximal 50 Prozent.");
  add_gap(right, 6, 3);
  route_description_label_ = hint_label({}, 440);
  route_description_label_->setObjectName("routeDescription");
  right->addWidget(route_description_label_, 7, 0, 1, FRAME_COLUMNS);
  right->setRowStretch(8, 1);

  QGroupBox* summary = compact_frame("Letzte Analyse");
  auto* summary_layout = new QVBoxLayout(summary);
  summary_layout->setContentsMargins(10, 10, 10, 10);
  summary_layout->setSpacing(0);
  summary_label_ = new WrappedLabel(gui::INITIAL_SUMMARY, 920);
  summary_label_->setObjectName("summary");
  summary_label_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  summary_label_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  summary_layout->addWidget(summary_label_);
  summary_layout->addSpacing(10);
  summary_layout->addWidget(
      hint_label("GPS-Koordinaten in Gebäuden können streuen. Die Vorschlagsseite zeigt deshalb "
                 "Übergänge mit niedriger Sicherheit ausdrücklich an.",
                 920));
  summary_layout->addStretch(1);

  two_equal_columns(grid, places, kinds);
  grid->addWidget(summary, 1, 0, 1, 2);
  return page;
}

QWidget* KalvoTourGUI::log_tab() {
  auto* page = new QWidget;
  auto* grid = new QGridLayout(page);
  grid->setContentsMargins(10, 10, 10, 10);
  grid->setVerticalSpacing(7);
  grid->setColumnStretch(0, 1);
  grid->setRowStretch(2, 1);
  progress_ = new QProgressBar;
  progress_->setTextVisible(false);
  progress_->setRange(0, 1);
  progress_->setValue(0);
  grid->addWidget(progress_, 0, 0, 1, 2);
  log_status_ = new StatusLine;
  log_status_->setObjectName("logStatus");
  log_status_->setText("Bereit");
  grid->addWidget(log_status_, 1, 0, 1, 2);
  log_ = new QPlainTextEdit;
  log_->setObjectName("log");
  log_->setReadOnly(true);
  log_->setLineWrapMode(QPlainTextEdit::NoWrap);
  QFont fixed = QFontDatabase::systemFont(QFontDatabase::FixedFont);
  if (QFontDatabase::hasFamily("Consolas")) fixed.setFamily("Consolas");
  fixed.setPointSize(9);
  log_->setFont(fixed);
  log_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  log_->setMinimumHeight(QFontMetrics(fixed).lineSpacing() * 4);
  grid->addWidget(log_, 2, 0, 1, 2);
  return page;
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
  const QSize natural = preview_button_->sizeHint();
  preview_button_->setMinimumSize(natural.width() + 2 * 12 - 8, natural.height() + 2 * 6 - 8);
  preview_button_->setDefault(true);
  return row;
}

// ---------------------------------------------------------------------------------------------
// Form

gui::FormValues KalvoTourGUI::form() const {
  return gui::FormValues{
      .images = images_edit_->text().toStdString(),
      .floorplan = floorplan_edit_->text().toStdString(),
      .page = page_box_->text().toStdString(),
      .output = output_edit_->text().toStdString(),
      .title = title_edit_->text().toStdString(),
      .floors = floors_edit_->text().toStdString(),
      .gap = gap_box_->text().toStdString(),
      .radius = radius_box_->text().toStdString(),
      .session_gap = session_gap_box_->text().toStdString(),
      .timelapse_min_images = min_images_box_->text().toStdString(),
      .timelapse_tolerance = tolerance_box_->text().toStdString(),
      .route_label = route_box_->currentText().toStdString(),
      .recursive = recursive_box_->isChecked(),
      .include_dark = include_dark_box_->isChecked(),
      .skip_derived = skip_derived_box_->isChecked(),
      .deduplicate = deduplicate_box_->isChecked(),
      .detect_timelapses = detect_timelapses_box_->isChecked(),
  };
}

void KalvoTourGUI::set_form(const gui::FormValues& form) {
  show_path(images_edit_, qs(form.images));
  show_path(floorplan_edit_, qs(form.floorplan));
  page_box_->setText(qs(form.page));
  show_path(output_edit_, qs(form.output));
  title_edit_->setText(qs(form.title));
  floors_edit_->setText(qs(form.floors));
  gap_box_->setText(qs(form.gap));
  radius_box_->setText(qs(form.radius));
  session_gap_box_->setText(qs(form.session_gap));
  min_images_box_->setText(qs(form.timelapse_min_images));
  tolerance_box_->setText(qs(form.timelapse_tolerance));
  route_box_->setCurrentIndex(route_box_->findText(qs(form.route_label)));
  recursive_box_->setChecked(form.recursive);
  include_dark_box_->setChecked(form.include_dark);
  skip_derived_box_->setChecked(form.skip_derived);
  deduplicate_box_->setChecked(form.deduplicate);
  detect_timelapses_box_->setChecked(form.detect_timelapses);
}

void KalvoTourGUI::update_floorplan_state() {
  page_box_->setEnabled(gui::is_pdf_path(floorplan_edit_->text().toStdString()));
}

void KalvoTourGUI::update_route_description() {
  route_description_label_->setText(
      qs(gui::route_description(gui::route_id(route_box_->currentText().toStdString()))));
}

QString KalvoTourGUI::status() const { return footer_status_->text(); }
QString KalvoTourGUI::route_description() const { return route_description_label_->text(); }
QString KalvoTourGUI::analysis_summary() const { return summary_label_->text(); }

// ---------------------------------------------------------------------------------------------
// Choosers and dialogs

void KalvoTourGUI::choose_images() {
  const QString chosen = env_.choose_path(
      this, ChooserKind::folder, "Ordner mit KALVO-Bildern auswählen", {}, images_edit_->text());
  if (!chosen.isEmpty()) show_path(images_edit_, chosen);
}

void KalvoTourGUI::choose_floorplan() {
  const QString filter =
      QString("Grundriss (*.pdf *.png *.jpg *.jpeg *.webp *.bmp *.tif *.tiff);;") +
      ALL_FILES_FILTER;
  const QString chosen = env_.choose_path(this, ChooserKind::file, "Optionalen Grundriss auswählen",
                                          filter, floorplan_edit_->text());
  if (chosen.isEmpty()) return;
  show_path(floorplan_edit_, chosen);
  update_floorplan_state();
}

void KalvoTourGUI::choose_output() {
  const QString chosen = env_.choose_path(this, ChooserKind::folder, "Ausgabeordner auswählen", {},
                                          output_edit_->text());
  if (!chosen.isEmpty()) show_path(output_edit_, chosen);
}

void KalvoTourGUI::show_help() {
  QStringList lines;
  for (const char* line : HELP_LINES) lines << qs(line);
  lines << QString() << qs(HELP_LAST_LINE);
  show_message(MessageKind::information, "Hilfe", lines.join('\n'));
}

void KalvoTourGUI::show_about() {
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
  auto* link = new QLabel(QString("<a href=\"%1\" style=\"color:%2;\">%1</a>")
                              .arg(qs(PROJECT_URL).toHtmlEscaped(), LINK_COLOUR));
  link->setObjectName("link");
  link->setTextFormat(Qt::RichText);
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
  QString line = qs(message);
  while (!line.isEmpty() && line.back().isSpace()) line.chop(1);
  log_->appendPlainText(line);
  log_->verticalScrollBar()->setValue(log_->verticalScrollBar()->maximum());
  footer_status_->setText(qs(message));
  log_status_->setText(qs(message));
  // Progress stays visible when many lines arrive at once.
  log_->viewport()->repaint();
  footer_status_->repaint();
  log_status_->repaint();
}

void KalvoTourGUI::progress(const std::string& message) {
  channel_->post([message](KalvoTourGUI& window) { window.append_log(message); });
}

void KalvoTourGUI::set_busy(bool busy) {
  busy_ = busy;
  for (QPushButton* button : {analysis_button_, proposal_button_, build_button_, preview_button_})
    button->setEnabled(!busy);
  if (busy) {
    progress_->setRange(0, 0);  // moving
  } else {
    progress_->setRange(0, 1);
    progress_->setValue(0);
  }
}

void KalvoTourGUI::failed(const std::string& message, bool ends_job) {
  if (ends_job) set_busy(false);
  append_log("Fehler: " + message);
  notebook_->setCurrentIndex(2);
  show_message(MessageKind::error, ERROR_TITLE, qs(message));
}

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
  const gui::FormValues values = form();
  try {
    BuildOptions options = gui::options_from_form(values);
    gui::save_settings(env_.settings_file, values);
    return options;
  } catch (const std::exception& e) {
    failed(e.what(), false);
    return std::nullopt;
  }
}

void KalvoTourGUI::run_background(JobWork work) {
  if (busy_) return;
  if (worker_.joinable()) worker_.join();  // the previous job has already reported
  set_busy(true);
  channel_->running = true;
  auto job = [channel = channel_, work = std::move(work)] {
    const ProgressCallback progress = [channel](const std::string& message) {
      channel->post([message](KalvoTourGUI& window) { window.append_log(message); });
    };
    std::function<void(KalvoTourGUI&)> done;
    // Every failure ends in the log and an error box, also one that is not ours.
    std::string failure;
    try {
      done = work(progress);
    } catch (const Error& e) {
      failure = e.what();
    } catch (const std::exception& e) {
      failure = std::string("Unerwarteter Programmfehler: ") + e.what();
    } catch (...) {
      failure = "Unerwarteter Programmfehler.";
    }
    if (!done) done = [failure](KalvoTourGUI& window) { window.failed(failure, true); };
    channel->post(std::move(done));
    channel->running = false;
  };
  try {
    worker_ = std::thread(std::move(job));
  } catch (...) {
    // No thread, no job: the window must not stay busy.
    channel_->running = false;
    set_busy(false);
    throw;
  }
}

void KalvoTourGUI::open_local_site(const fs::path& folder) {
  try {
    env_.launch_site(folder);
  } catch (const std::exception& e) {
    failed(e.what(), false);
  }
}

void KalvoTourGUI::analyze() {
  const auto options = prepare_job();
  if (!options) return;
  run_background([options = *options, analyze = env_.analyze](const ProgressCallback& progress) {
    AnalysisResult result = analyze(options, progress);
    return [result = std::move(result)](KalvoTourGUI& window) {
      window.set_busy(false);
      window.summary_label_->setText(qs(gui::analysis_summary(result)));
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
  run_background([options = *options, build = env_.build,
                  preview](const ProgressCallback& progress) {
    BuildResult result = build(options, progress);
    return [result = std::move(result), preview](KalvoTourGUI& window) {
      window.set_busy(false);
      window.append_log("Fertig: " + std::to_string(result.accepted_images) + " Panoramen, " +
                        std::to_string(result.station_count) + " Punkte, Ausgabe " +
                        path_text(result.output_dir));
      if (preview) window.open_local_site(result.output_dir);
      window.show_message(MessageKind::information, ERROR_TITLE,
                          "Rundgang und Vorschlagsseite wurden erzeugt:\n" + qs(result.output_dir));
    };
  });
}

void KalvoTourGUI::open_proposals() {
  const fs::path folder = gui::proposal_dir(output_edit_->text().toStdString());
  std::error_code ec;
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
  QLocale::setDefault(german);
  // Qt's own folder first (Debian: /usr/share/qt6/translations), then a folder beside the
  // program, as an installation on Windows carries it.
  const QStringList folders = {QLibraryInfo::path(QLibraryInfo::TranslationsPath),
                               QCoreApplication::applicationDirPath() + "/translations",
                               QStringLiteral("/usr/share/qt6/translations")};
  auto* translator = new QTranslator(&app);
  for (const QString& folder : folders) {
    if (translator->load(german, "qtbase", "_", folder) && app.installTranslator(translator))
      return true;
  }
  delete translator;
  return false;
}

int run_gui() {
  if (!display_configured()) {
    std::cerr << NO_DISPLAY_MESSAGE << std::endl;
    return 2;
  }
  static int argc = 1;
  static char name[] = "kalvo_tour_app";
  static char* argv[] = {name, nullptr};
  std::vector<std::pair<QtMsgType, QString>> held;
  held_messages = &held;
  previous_handler = qInstallMessageHandler(startup_message_handler);
#ifndef _WIN32
  QApplication::setStyle("Fusion");
#endif
  QApplication app(argc, argv);
  held_messages = nullptr;
  for (const auto& [type, message] : held) {
    if (previous_handler) previous_handler(type, QMessageLogContext(), message);
  }
  qInstallMessageHandler(previous_handler);
  install_german_qt_texts(app);

  KalvoTourGUI window(default_gui_environment());
  window.show();
  try {
    if (const auto delay = gui::smoke_exit_delay(std::getenv("KALVO_TOUR_SMOKE_EXIT_MS")))
      QTimer::singleShot(*delay, &window, &QWidget::close);
  } catch (const Error& e) {
    std::cerr << "Hinweis: " << e.what() << " Der Wert wird ignoriert." << std::endl;
  }
  const int status = app.exec();
  if (window.job_running()) {
    // The job stops unfinished with the program; nothing waits for it.
    std::cout << std::flush;
    std::cerr << std::flush;
    std::fflush(nullptr);
    std::_Exit(status);
  }
  return status;
}

}  // namespace kalvo_tour
