#include "app/signal_handlers.h"

#include <signal.h>

#include <cerrno>
#include <system_error>

#include "monitor/interrupt.h"

namespace nimbuswatch::app {

namespace {

extern "C" void on_stop_signal(int signo) {
    monitor::request_interrupt(signo);
}

void install(int signo, void (*handler)(int)) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    if (::sigaction(signo, &action, nullptr) != 0) {
        throw std::system_error(errno, std::generic_category(), "sigaction");
    }
}

}  // namespace

void install_signal_handlers() {
    install(SIGPIPE, SIG_IGN);
    install(SIGINT, &on_stop_signal);
    install(SIGTERM, &on_stop_signal);
}

}  // namespace nimbuswatch::app
