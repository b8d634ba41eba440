// nimbuswatch: NOAA Weather Radio monitor.

#include <cstdio>
#include <exception>

#include "app/entry_point.h"
#include "app/signal_handlers.h"
#ifdef NIMBUSWATCH_HAVE_GUI
#include "gui/window_mode.h"
#endif

int main(int argc, char** argv) {
    try {
        nimbuswatch::app::install_signal_handlers();
#ifdef NIMBUSWATCH_HAVE_GUI
        nimbuswatch::app::set_window_mode_runner(nimbuswatch::gui::run_window_mode);
#endif
        return nimbuswatch::app::run(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "Error: %s\n", e.what());
    } catch (...) {
        std::fprintf(stderr, "Error: unknown failure\n");
    }
    return 1;
}
