// Entry point: registers the window and hands the process arguments to the program's main.
#include "kalvo_tour/cli.hpp"
#ifdef KALVO_WITH_GUI
#include "kalvo_tour/gui_compact.hpp"
#endif

int main(int argc, char** argv) {
#ifdef KALVO_WITH_GUI
  kalvo_tour::set_window_runner(&kalvo_tour::run_gui);
#endif
  return kalvo_tour::main(argc, argv);
}
