// The window's three tabs, each a widget that owns its controls: "Projekt" (sources and
// output), "Zuordnung und Rundgänge" (grouping, proposal kinds, route order and the last
// analysis) and "Protokoll" (progress, status line and log). Their fields hold the form's texts
// exactly as typed; the window reads and sets them through gui::FormValues. Event loop only.
#pragma once

#include <functional>

#include "kalvo_tour/gui_compact_form.hpp"
#include "kalvo_tour/gui_compact_widgets.hpp"

class QComboBox;
class QLineEdit;
class QPlainTextEdit;
class QProgressBar;

namespace kalvo_tour {

/// "Projekt": image folder, floor plan and its PDF page; output folder, website title, floors.
class ProjectTab : public ScrollableTab {
 public:
  /// What the chooser buttons beside the three path fields do.
  struct Choosers {
    std::function<void()> images;
    std::function<void()> floorplan;
    std::function<void()> output;
  };
  explicit ProjectTab(const Choosers& choosers);

  /// Copies the tab's texts into `form`: images, floorplan, page, output, title, floors.
  void fill_form(gui::FormValues& form) const;
  /// Shows those values of `form`; paths with their start in view.
  void set_form(const gui::FormValues& form);
  /// The PDF page field is open only while the floor plan's text names a PDF file.
  void update_page_field();

  QLineEdit* images() const { return images_; }
  QLineEdit* floorplan() const { return floorplan_; }
  QLineEdit* output() const { return output_; }
  NumberField* page() const { return page_; }

 private:
  void path_row(QGridLayout* grid, int row, const QString& label, QLineEdit*& edit,
                ChooserKind kind, const std::function<void()>& choose);

  QLineEdit* images_ = nullptr;
  QLineEdit* floorplan_ = nullptr;
  NumberField* page_ = nullptr;
  QLineEdit* output_ = nullptr;
  QLineEdit* title_ = nullptr;
  QLineEdit* floors_ = nullptr;
};

/// "Zuordnung und Rundgänge": how images become places (time gap, GPS radius, which files),
/// the proposal kinds and the tour's route order with its description, and the summary of the
/// last analysis.
class AssignmentTab : public QWidget {
 public:
  AssignmentTab();

  /// Copies the tab's values into `form`: the numbers as typed, the route label, the switches.
  void fill_form(gui::FormValues& form) const;
  /// Shows those values of `form`. The route description is not updated (see below).
  void set_form(const gui::FormValues& form);
  /// Shows the description of the chosen route order under the choice; a choice by the user
  /// updates it by itself.
  void update_route_description();

  QString route_description() const;
  QString summary() const;
  void set_summary(const QString& text);

 private:
  NumberField* gap_ = nullptr;
  NumberField* radius_ = nullptr;
  NumberField* session_gap_ = nullptr;
  NumberField* min_images_ = nullptr;
  NumberField* tolerance_ = nullptr;
  QComboBox* route_ = nullptr;
  QLabel* route_description_ = nullptr;
  QLabel* summary_ = nullptr;
  QCheckBox* recursive_ = nullptr;
  QCheckBox* include_dark_ = nullptr;
  QCheckBox* skip_derived_ = nullptr;
  QCheckBox* deduplicate_ = nullptr;
  QCheckBox* detect_timelapses_ = nullptr;
};

/// "Protokoll": a progress bar (still when idle), a one-line status ("Bereit" at first) and the
/// read-only log in the system's fixed font.
class LogTab : public QWidget {
 public:
  LogTab();

  QProgressBar* progress_bar() const { return progress_; }
  QLabel* status_line() const { return status_; }
  QPlainTextEdit* log() const { return log_; }

 private:
  QProgressBar* progress_ = nullptr;
  QLabel* status_ = nullptr;
  QPlainTextEdit* log_ = nullptr;
};

}  // namespace kalvo_tour
