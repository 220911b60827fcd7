// Test entry of the window tests: one QApplication on Qt's offscreen platform for all tests.
#include <gtest/gtest.h>

#include <QApplication>
#include <cstdlib>

#include "kalvo_tour/gui_compact.hpp"

int main(int argc, char** argv) {
  // Also when the tests are only listed, no display is needed.
  if (std::getenv("QT_QPA_PLATFORM") == nullptr) setenv("QT_QPA_PLATFORM", "offscreen", 1);
  QApplication::setStyle("Fusion");
  QApplication app(argc, argv);
  // As the program does: Qt's own dialogs and menus in German.
  kalvo_tour::install_german_qt_texts(app);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
