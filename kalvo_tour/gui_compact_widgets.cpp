/*
 * Supplies the controls and layout helpers from which the tabs are built. NumberField is a spin
 * box that accepts any text and applies its range when an arrow is used, while Tooltip watches a
 * widget's events and shows its own tip window at once. The label, check box and frame classes
 * override size hints, height-for-width or painting, so that texts wrap or shorten predictably and
 * paired frames ask for equal widths. The functions in `widgets` create or adjust these parts;
 * objects they return or add are owned by the Qt layout or parent that receives them.
 */
#include "kalvo_tour/gui_compact_widgets.hpp"

#include <QApplication>
#include <QEvent>
#include <QFontDatabase>
#include <QFrame>
#include <QGridLayout>
#include <QLineEdit>
#include <QPainter>
#include <QStyle>
#include <QStyleOptionSpinBox>
#include <QStylePainter>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>

#include "kalvo_tour/gui_compact_form.hpp"
#include "kalvo_tour/support/files.hpp"
#include "kalvo_tour/support/json.hpp"

namespace fs = std::filesystem;

namespace kalvo_tour {

using widgets::HINT_COLOUR;
using widgets::qs;
using widgets::set_text_colour;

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

// Takes any text, outside the range or not a number. The repaint is needed because the arrows'
// enabled state depends on the text.
void NumberField::setText(const QString& text) {
  lineEdit()->setText(text);
  update();
}

QString NumberField::text() const { return lineEdit()->text(); }

// A whole field drops the decimals through the cast, so 31.0 is shown as 31.
QString NumberField::shown(double value) const {
  if (whole_) return QString::number(static_cast<long long>(value));
  return qs(json_number_text(value));
}

// Text that cannot be read as a number becomes the minimum, whichever arrow was used. A whole
// field cuts the fraction before it steps: 12.7 with step 1 goes up to 13 and down to 11.
void NumberField::stepBy(int steps) {
  const auto typed = gui::parse_number(text().toStdString());
  double next = minimum_;
  if (typed) next = (whole_ ? std::trunc(*typed) : *typed) + steps * step_;
  // The arrows stop at the ends of the range, also from a typed value beyond them.
  lineEdit()->setText(shown(std::clamp(next, minimum_, maximum_)));
  // With the new value selected, the next typed digit replaces it.
  selectAll();
}

// Each input counts as acceptable, so the spin box blocks no keystroke and does not restore an
// older value when the field loses focus.
QValidator::State NumberField::validate(QString&, int&) const { return QValidator::Acceptable; }

void NumberField::fixup(QString&) const {}

// Unreadable text leaves both arrows on, since either one leads back to the minimum. A number
// beyond the range can step just towards it: 12000 in a field of 1 to 9999 offers down, not up.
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
  // The font is final only after polishing, and the width is measured from it. With digits 7
  // pixels wide and 10 characters the inner width is 74; the style then adds frame and arrows.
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
  // The text is also kept as the widget's ordinary tool tip; eventFilter() swallows the event that
  // would display it.
  widget->setToolTip(text);
  widget->installEventFilter(this);
}

// The tip window has no parent that would delete it, so it has to go here. The Tooltip itself is a
// child of its widget and ends with it.
Tooltip::~Tooltip() { hide_tip(); }

bool Tooltip::eventFilter(QObject* watched, QEvent* event) {
  if (watched == widget_) {
    switch (event->type()) {
      case QEvent::Enter:
        show_tip();
        break;
      case QEvent::Leave:
      // A widget can be hidden while the pointer is over it, for example when the tab changes; its
      // tip must not stay behind.
      case QEvent::Hide:
        hide_tip();
        break;
      case QEvent::ToolTip:
        return true;  // our tip is already up; Qt's delayed one would double it
      default:
        break;
    }
  }
  // Returning false passes the event on, so the widget still reacts to the pointer entering and
  // leaving.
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
    // Wrapping has to be on before the height is asked for; otherwise the height would be that of
    // the unwrapped text.
    label->setWordWrap(true);
    label->setFixedSize(WRAP_WIDTH, label->heightForWidth(WRAP_WIDTH));
  } else {
    label->setFixedSize(label->sizeHint());
  }
  layout->addWidget(label);
  tip_->adjustSize();
  // Places the tip 16 pixels in from the widget's left edge and 6 below its bottom. Under the
  // pointer it would cause a Leave event and close itself.
  tip_->move(widget_->mapToGlobal(QPoint(16, widget_->height() + 6)));
  tip_->show();
}

// Does nothing when no tip is up, so Leave, Hide and the destructor may follow each other.
// Resetting the pointer lets show_tip() open a new one.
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
  // The content fills the viewport when there is room; scroll bars appear once the viewport is
  // smaller than the content's minimum size.
  setWidgetResizable(true);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  content_->setContentsMargins(12, 12, 12, 12);
  setWidget(content_);
  viewport()->setAutoFillBackground(false);
  // setWidget() switches this property on for the content widget, so it has to be cleared after
  // that call. Otherwise the content would paint its own background over the tab's.
  content_->setAutoFillBackground(false);
}

// ---------------------------------------------------------------------------------------------
// Building blocks of the tabs

namespace widgets {

QString qs(const std::string& text) { return QString::fromStdString(text); }
QString qs(const char* text) { return QString::fromUtf8(text); }
QString qs(const fs::path& path) { return QString::fromStdString(path_text(path)); }

QFont ui_font(int points, bool bold) {
  QFont font = QApplication::font();
  if (QFontDatabase::hasFamily("Segoe UI")) font.setFamily("Segoe UI");
  font.setPointSize(points);
  font.setBold(bold);
  return font;
}

// Sets both text roles, because labels draw with WindowText and edit fields with Text. The colour
// applies to the disabled state as well.
void set_text_colour(QWidget* widget, const char* colour) {
  QPalette palette = widget->palette();
  palette.setColor(QPalette::WindowText, QColor(colour));
  palette.setColor(QPalette::Text, QColor(colour));
  widget->setPalette(palette);
}

WrappedLabel::WrappedLabel(const QString& text, int wrap_width)
    : QLabel(text), wrap_width_(wrap_width) {
  setWordWrap(true);
  setMaximumWidth(wrap_width);
}

// The label does not grow beyond its wrap width, so the height must be computed for that width. In
// a column of 600 pixels with a wrap width of 440, the height for 600 could cut off the last line.
int WrappedLabel::heightForWidth(int width) const {
  return QLabel::heightForWidth(std::min(width, wrap_width_));
}

QLabel* hint_label(const QString& text, int wrap_width) {
  auto* label = new WrappedLabel(text, wrap_width);
  set_text_colour(label, HINT_COLOUR);
  label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  return label;
}

StatusLine::StatusLine(QWidget* parent) : QLabel(parent) {
  setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
}

// Zero width together with the ignored width policy keeps the text out of the layout; the height
// is one line.
QSize StatusLine::sizeHint() const { return {0, fontMetrics().height()}; }

QSize StatusLine::minimumSizeHint() const { return sizeHint(); }

void StatusLine::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  QString line = text();
  // Line breaks become spaces in the painted copy; text() still returns the full message.
  line.replace(QLatin1Char('\n'), QLatin1Char(' '));
  painter.setPen(palette().color(QPalette::WindowText));
  painter.drawText(rect(), Qt::AlignLeft | Qt::AlignVCenter,
                   fontMetrics().elidedText(line, Qt::ElideRight, width()));
}

WrappingCheckBox::WrappingCheckBox(const QString& text) : QCheckBox(text) {
  QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
  // Without this flag the layout would not call heightForWidth(), and wrapped lines would get no
  // room.
  policy.setHeightForWidth(true);
  setSizePolicy(policy);
}

QSize WrappingCheckBox::minimumSizeHint() const {
  QSize hint = QCheckBox::minimumSizeHint();
  // Caps the minimum at 200 pixels of text, so a long label wraps instead of forcing the window
  // wide; a shorter one keeps its smaller minimum.
  hint.setWidth(std::min(hint.width(), text_left() + 200));
  return hint;
}

int WrappingCheckBox::heightForWidth(int width) const {
  const int one_line = QCheckBox::sizeHint().height();
  // Adds the style's padding around one line to the height of the wrapped text. With a one-line
  // box of 20, a font height of 16 and three lines of 48 the result is 52.
  return std::max(one_line, text_box(width).height() + one_line - fontMetrics().height());
}

void WrappingCheckBox::paintEvent(QPaintEvent*) {
  QStylePainter painter(this);
  QStyleOptionButton option;
  initStyleOption(&option);
  // Centres the first line within the one-line height: 20 and 16 give a top of 2. Further lines
  // run downwards from there.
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

int WrappingCheckBox::text_left() const {
  return style()->pixelMetric(QStyle::PM_IndicatorWidth, nullptr, this) +
         style()->pixelMetric(QStyle::PM_CheckBoxLabelSpacing, nullptr, this);
}

QRect WrappingCheckBox::text_box(int width) const {
  // The great height leaves the wrapped text unlimited, and a width of at least 1 covers a box
  // narrower than its indicator. Measuring and painting both use this rectangle.
  return fontMetrics().boundingRect(QRect(0, 0, std::max(1, width - text_left()), 100000),
                                    Qt::TextWordWrap, text());
}

CompactFrame::CompactFrame(const QString& title) : QGroupBox(title) {
  // Only the frame's title is bold; a font set on the box would pass to every child.
  setStyleSheet("QGroupBox { font-weight: bold; font-size: 9pt; }");
}

void CompactFrame::pair_with(CompactFrame* twin) {
  twin_ = twin;
  twin->twin_ = this;
}

// Asks the twin for its base class hint. Calling the twin's own override would call back here
// without end. Widths of 300 and 340 make both frames report 340.
QSize CompactFrame::minimumSizeHint() const {
  QSize own = QGroupBox::minimumSizeHint();
  if (twin_ != nullptr)
    own.setWidth(std::max(own.width(), twin_->QGroupBox::minimumSizeHint().width()));
  return own;
}

QSize CompactFrame::sizeHint() const {
  QSize own = QGroupBox::sizeHint();
  if (twin_ != nullptr) own.setWidth(std::max(own.width(), twin_->QGroupBox::sizeHint().width()));
  return own;
}

QGridLayout* frame_grid(QGroupBox* frame, int label_gap, int unit_gap, int stretch) {
  auto* inner = new QGridLayout(frame);
  inner->setContentsMargins(10, 10, 10, 10);
  inner->setHorizontalSpacing(0);
  inner->setVerticalSpacing(5);
  // Spacing between columns is zero, so the gaps are columns of their own, right after the label
  // and field columns, each with its own width.
  inner->setColumnMinimumWidth(LABEL_COLUMN + 1, label_gap);
  inner->setColumnMinimumWidth(FIELD_COLUMN + 1, unit_gap);
  inner->setColumnStretch(stretch, 1);
  return inner;
}

void two_equal_columns(QGridLayout* grid, CompactFrame* left, CompactFrame* right) {
  grid->setHorizontalSpacing(12);
  grid->setColumnStretch(0, 1);
  grid->setColumnStretch(1, 1);
  // Equal stretch alone does not give equal columns when one frame needs more width; pairing makes
  // both ask for the larger one.
  left->pair_with(right);
  grid->addWidget(left, 0, 0);
  grid->addWidget(right, 0, 1);
}

void add_gap(QGridLayout* grid, int row, int height) {
  grid->addItem(new QSpacerItem(0, height, QSizePolicy::Minimum, QSizePolicy::Fixed), row, 0);
}

void show_path(QLineEdit* edit, const QString& path) {
  edit->setText(path);
  // setText() leaves the cursor at the end, which would scroll a long path to its tail.
  edit->setCursorPosition(0);
}

}  // namespace widgets

}  // namespace kalvo_tour
