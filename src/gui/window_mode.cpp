#include "gui/window_mode.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <QApplication>
#include <QTimer>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>

#include "gui/nwr_recorder_gui.h"
#include "monitor/interrupt.h"
#include "util/one_shot_timer.h"

namespace nimbuswatch::gui {

namespace {

std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v != nullptr ? std::string(v) : std::string();
}

bool x_display_answers(const std::string& display) {
    xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
    const bool ok = c != nullptr && xcb_connection_has_error(c) == 0;
    if (c != nullptr) {
        xcb_disconnect(c);
    }
    return ok;
}

bool wayland_socket_answers(const std::string& name) {
    std::filesystem::path path(name);
    if (!path.is_absolute()) {
        path = std::filesystem::path(env("XDG_RUNTIME_DIR")) / name;
    }
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string p = path.string();
    if (p.size() >= sizeof(addr.sun_path)) {
        ::close(fd);
        return false;
    }
    p.copy(addr.sun_path, p.size());
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
    ::close(fd);
    return ok;
}

}  // namespace

std::optional<std::string> display_problem() {
    const std::string platform = env("QT_QPA_PLATFORM");
    const std::string display = env("DISPLAY");
    const std::string wayland = env("WAYLAND_DISPLAY");
    // Platforms that need no display server (offscreen, vnc, ...) are Qt's.
    if (!platform.empty() && !platform.starts_with("xcb") && !platform.starts_with("wayland")) {
        return std::nullopt;
    }
    if (!display.empty() && !platform.starts_with("wayland")) {
        if (x_display_answers(display)) {
            return std::nullopt;
        }
        if (wayland.empty()) {
            return "cannot open display " + display;
        }
    }
    if (!wayland.empty() && !platform.starts_with("xcb")) {
        if (!wayland_socket_answers(wayland)) {
            return "cannot connect to Wayland display " + wayland;
        }
        // Only X is built in; a Wayland session without X has no window.
        if (display.empty()) {
            return "no X display for Wayland display " + wayland;
        }
        return std::nullopt;
    }
    return std::string("no display (neither DISPLAY nor WAYLAND_DISPLAY is set)");
}

std::shared_ptr<MonitorRun> RecorderHolder::current() const {
    std::lock_guard lock(mutex_);
    return current_;
}

void on_start(RecorderHolder& holder, MonitorRun& run,
              const std::function<std::shared_ptr<monitor::NWRRecorder>(MonitorRun&)>& build) {
    std::shared_ptr<monitor::NWRRecorder> recorder;
    {
        // One start at a time: two quick STARTs cannot both build a monitor
        // on the same device.
        std::lock_guard serial(holder.start_mutex_);
        std::shared_ptr<MonitorRun> previous = holder.current();
        if (previous && previous.get() != &run) {
            std::shared_ptr<monitor::NWRRecorder> old = previous->recorder();
            if (old && old->running) {
                run.log("Waiting for previous instance to fully stop...");
                try {
                    if (!previous->stop_and_wait(holder.retire_limit)) {
                        run.log("Previous instance did not stop in time");
                    }
                } catch (const std::exception& e) {
                    run.log(std::string("Error stopping previous recorder instance: ") + e.what());
                }
            } else if (!previous->finished()) {
                // Still being built or ending on its own: let it finish.
                previous->stop_and_wait(holder.retire_limit);
            }
        }
        recorder = build(run);
        {
            std::lock_guard lock(holder.mutex_);
            holder.current_ = run.shared_from_this();
        }
        if (!run.adopt(recorder)) {
            return;  // STOP came while the monitor was built: never start it
        }
    }
    recorder->start(run.device());
}

std::optional<int> run_window_mode(int& argc, char** argv, const monitor::RunInput& input,
                                   std::string& why_not) {
    if (const std::optional<std::string> problem = display_problem()) {
        why_not = *problem;
        return std::nullopt;
    }
    QApplication app(argc, argv);
    // Ties the window to its desktop entry (Wayland's application id).
    QGuiApplication::setDesktopFileName(NIMBUSWATCH_APP_ID);
    apply_application_style();
    auto holder = std::make_shared<RecorderHolder>();
    int status = 0;
    {
        NWRRecorderGUI window(
            [holder](MonitorRun& run) {
                on_start(*holder, run, [](MonitorRun& r) {
                    return std::make_shared<monitor::NWRRecorder>(r.settings(), &r.window(),
                                                                  r.take_options());
                });
            },
            "config.ini");
        window.set_run_input(input);
        // Ctrl+C and SIGTERM close the window the orderly way (monitor
        // stopped first), as they end console monitoring.
        QTimer interrupt_poll;
        QObject::connect(&interrupt_poll, &QTimer::timeout, &window, [&window] {
            if (monitor::pending_interrupt() != 0) {
                monitor::clear_interrupt();
                window.close();
            }
        });
        interrupt_poll.start(100);
        status = window.run();
    }
    // A monitor that would not stop is left behind: end without running the
    // static destructors under it.
    if (const std::shared_ptr<MonitorRun> last = holder->current(); last && !last->finished()) {
        std::fflush(nullptr);
        std::quick_exit(status);
    }
    util::OneShotTimer::wait_for_all_pending();
    return status;
}

}  // namespace nimbuswatch::gui
