#pragma once
// MonitorRun: one monitoring run started from the window (one START).
//
// It holds the run's own copy of the settings (the dialog may change the
// window's record while the run goes on), the link to the window, and the
// monitor once the start routine has built it (the window's
// recorder_instance). The worker thread builds the monitor, adopt()s it and
// blocks in its start(); any other thread may ask the run to stop.
//
// Threads: every member may be called from any thread; the monitor is
// handed over under the run's lock.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "config/config.h"
#include "gui/window_link.h"
#include "monitor/nwr_recorder.h"

namespace nimbuswatch::gui {

class MonitorRun : public std::enable_shared_from_this<MonitorRun> {
  public:
    // `options`: the coordinator's options for this run (its input when the
    // command line names one, what loading the settings refused); `device`:
    // the sound card it opens.
    MonitorRun(config::Config settings, std::shared_ptr<WindowLink> link,
               monitor::NWRRecorderOptions options = {}, std::optional<int> device = {});

    // The run's own settings record; the monitor keeps a reference to it.
    config::Config& settings() { return settings_; }
    // Worker: the options to build the monitor with (taken once).
    monitor::NWRRecorderOptions take_options() { return std::move(options_); }
    const std::optional<int>& device() const { return device_; }
    WindowLink& window() { return *link_; }
    std::shared_ptr<WindowLink> window_link() const { return link_; }
    // One line to the window's activity log.
    void log(const std::string& message) { link_->log(message); }

    // Worker: hands the new monitor over. False when a stop was asked for
    // while it was being built: the caller then must not start it.
    bool adopt(std::shared_ptr<monitor::NWRRecorder> recorder);
    std::shared_ptr<monitor::NWRRecorder> recorder() const;

    // Asks the run to end and stops its monitor whenever it is found
    // running, until the worker has finished or `limit` has passed. True
    // when the worker has finished.
    bool stop_and_wait(std::chrono::milliseconds limit);
    bool wait_finished(std::chrono::milliseconds limit);
    bool stop_requested() const;

    // Worker: the start routine has returned (or thrown).
    void mark_finished();
    bool finished() const;

  private:
    config::Config settings_;
    std::shared_ptr<WindowLink> link_;
    monitor::NWRRecorderOptions options_;
    std::optional<int> device_;
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::shared_ptr<monitor::NWRRecorder> recorder_;
    bool stop_requested_ = false;
    bool finished_ = false;
    // Serialises the calls of the monitor's stop().
    std::mutex stop_mutex_;
};

}  // namespace nimbuswatch::gui
