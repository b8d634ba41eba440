#pragma once
// Window-mode start-up: whether a display can be opened, the start routine
// the main window runs for each START, and running the window.
//
// Threads: run_window_mode runs on the main thread, which becomes the GUI
// thread. on_start runs on each run's worker thread; the holder serialises
// the starts so at most one monitor exists at any time.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "config/config.h"
#include "gui/monitor_run.h"
#include "monitor/nwr_recorder.h"
#include "monitor/run_input.h"

namespace nimbuswatch::gui {

// Why no window can be opened here (no DISPLAY / WAYLAND_DISPLAY, or the X
// server does not answer); empty when one can. Checked before Qt starts,
// since Qt aborts the process when its platform cannot start.
std::optional<std::string> display_problem();

// The one-slot holder of window mode: the run whose monitor is the current
// one. Shared by every start.
class RecorderHolder {
  public:
    // How long a start waits for the previous run's worker to end.
    std::chrono::milliseconds retire_limit{5000};

    std::shared_ptr<MonitorRun> current() const;

  private:
    friend void on_start(RecorderHolder&, MonitorRun&,
                         const std::function<std::shared_ptr<monitor::NWRRecorder>(MonitorRun&)>&);
    mutable std::mutex mutex_;
    std::mutex start_mutex_;
    std::shared_ptr<MonitorRun> current_;
};

// The start routine: retires a previous monitor that still runs (stops it
// and waits, bounded, for its worker), builds the new one with `build`,
// names it in the holder and the run, and blocks in its start() unless a
// stop came while it was built. Failures of build and start are thrown.
void on_start(RecorderHolder& holder, MonitorRun& run,
              const std::function<std::shared_ptr<monitor::NWRRecorder>(MonitorRun&)>& build);

// Runs window mode: the window on "config.ini" in the working directory and
// its event loop; each START monitors `input` (the command line's --input
// or --device) when it names one. Returns the exit status, or nothing (with
// `why_not` set) when no window can be opened, so the caller goes on in
// console mode.
std::optional<int> run_window_mode(int& argc, char** argv, const monitor::RunInput& input,
                                   std::string& why_not);

}  // namespace nimbuswatch::gui
