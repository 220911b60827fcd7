// The window's own widgets and layout pieces: number fields whose range limits only the
// arrows, instant tooltips, scrolling tab pages, and the labels, check boxes, frames and grids
// that the window's tabs are built from. Qt only; no domain rules.
#pragma once

#include <QAbstractSpinBox>
#include <QCheckBox>
#include <QGroupBox>
#include <QLabel>
#include <QScrollArea>
#include <filesystem>
#include <string>

class QFrame;
class QGridLayout;
class QLineEdit;

namespace kalvo_tour {

/// What a path chooser picks.
enum class ChooserKind { folder, file };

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

namespace widgets {

/// Colour of hints and of the tooltip's border.
inline constexpr const char* HINT_COLOUR = "#5d7174";

QString qs(const std::string& text);
QString qs(const char* text);
QString qs(const std::filesystem::path& path);

/// The platform's default font at a given size and weight; Segoe UI where it is installed.
QFont ui_font(int points, bool bold);
/// Sets the colour of a widget's text (its window text and text roles).
void set_text_colour(QWidget* widget, const char* colour);

/// A label whose lines wrap at a fixed width, or earlier when it is given less room.
class WrappedLabel : public QLabel {
 public:
  WrappedLabel(const QString& text, int wrap_width);
  // Layouts ask with the width of their cell, which may be wider than the label gets.
  int heightForWidth(int width) const override;

 private:
  int wrap_width_;
};

/// A hint: a WrappedLabel in the hint colour, aligned to the top left.
QLabel* hint_label(const QString& text, int wrap_width);

/// A one-line status text: long messages are cut with an ellipsis instead of widening the
/// window, line feeds show as blanks.
class StatusLine : public QLabel {
 public:
  explicit StatusLine(QWidget* parent = nullptr);
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void paintEvent(QPaintEvent*) override;
};

/// A check box whose text wraps onto further lines when the frame is narrow (at the window's
/// smallest size), instead of widening the window or being cut off.
class WrappingCheckBox : public QCheckBox {
 public:
  explicit WrappingCheckBox(const QString& text);
  QSize minimumSizeHint() const override;
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;

 protected:
  void paintEvent(QPaintEvent*) override;
  bool hitButton(const QPoint& pos) const override { return rect().contains(pos); }

 private:
  int text_left() const;
  QRect text_box(int width) const;
};

/// A titled frame (bold title) that is never narrower than its twin beside it, so that the two
/// columns of a tab stay of equal width also when the window is at its smallest.
class CompactFrame : public QGroupBox {
 public:
  explicit CompactFrame(const QString& title);
  void pair_with(CompactFrame* twin);
  QSize minimumSizeHint() const override;
  QSize sizeHint() const override;

 private:
  CompactFrame* twin_ = nullptr;
};

// Columns of the grid inside a frame: the label, a fixed gap, the field, a fixed gap, the unit
// word or the chooser button. A control "over all columns" spans FRAME_COLUMNS.
inline constexpr int LABEL_COLUMN = 0;
inline constexpr int FIELD_COLUMN = 2;
inline constexpr int UNIT_COLUMN = 4;
inline constexpr int FRAME_COLUMNS = 5;

/// The grid inside a frame (inner padding 10, rows 5 pixels apart) with `label_gap` pixels after
/// the labels and `unit_gap` before the unit words or buttons; `stretch` is the column that takes
/// the spare width.
QGridLayout* frame_grid(QGroupBox* frame, int label_gap, int unit_gap, int stretch);
/// A tab's grid of two frames of equal width side by side, 6 pixels of space on each side
/// between them.
void two_equal_columns(QGridLayout* grid, CompactFrame* left, CompactFrame* right);
/// A fixed empty row of `height` pixels in a grid.
void add_gap(QGridLayout* grid, int row, int height);

/// Puts a path into a field so that its start is in view: a long path shows the folders it
/// begins with, not its last characters.
void show_path(QLineEdit* edit, const QString& path);

}  // namespace widgets

}  // namespace kalvo_tour
