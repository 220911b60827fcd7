// Entry point: registers the window and hands the process arguments to the program's main.
#if defined(__GLIBC__) || defined(__linux__)
#include <malloc.h>
#endif

#include "kalvo_tour/cli.hpp"
#ifdef KALVO_WITH_GUI
#include "kalvo_tour/gui_compact.hpp"
#endif

int main(int argc, char** argv) {
#ifdef M_MMAP_THRESHOLD
  // Image buffers of a few to 30 MB come and go once per photo. Kept in the heap they are
  // reused; mapped each time, the system zeroed every page anew (a tenth of a build's time).
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 256 << 20);
#endif
#ifdef KALVO_WITH_GUI
  kalvo_tour::set_window_runner(&kalvo_tour::run_gui);
#endif
  return kalvo_tour::main(argc, argv);
}
