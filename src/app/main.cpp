// nimbuswatch: NOAA Weather Radio monitor.

#include <cstdio>
#include <exception>

#include "app/entry_point.h"
#include "app/signal_handlers.h"

int main(int argc, char** argv) {
    try {
        nimbuswatch::app::install_signal_handlers();
        return nimbuswatch::app::run(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "Error: %s\n", e.what());
    } catch (...) {
        std::fprintf(stderr, "Error: unknown failure\n");
    }
    return 1;
}
