#include "gui/monitor_run.h"

#include <utility>

namespace nimbuswatch::gui {

MonitorRun::MonitorRun(config::Config settings, std::shared_ptr<WindowLink> link,
                       monitor::NWRRecorderOptions options, std::optional<int> device)
    : settings_(std::move(settings)),
      link_(std::move(link)),
      options_(std::move(options)),
      device_(device) {}

bool MonitorRun::adopt(std::shared_ptr<monitor::NWRRecorder> recorder) {
    std::lock_guard lock(mutex_);
    recorder_ = std::move(recorder);
    cv_.notify_all();
    return !stop_requested_;
}

std::shared_ptr<monitor::NWRRecorder> MonitorRun::recorder() const {
    std::lock_guard lock(mutex_);
    return recorder_;
}

bool MonitorRun::stop_requested() const {
    std::lock_guard lock(mutex_);
    return stop_requested_;
}

bool MonitorRun::stop_and_wait(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::unique_lock lock(mutex_);
    stop_requested_ = true;
    cv_.notify_all();
    // The monitor's start() sets its running flag itself, so a stop that
    // comes between adopt() and that moment would be lost: keep stopping it
    // whenever it is seen running until the worker is done.
    while (!finished_) {
        std::shared_ptr<monitor::NWRRecorder> recorder = recorder_;
        if (recorder && recorder->running) {
            lock.unlock();
            {
                std::lock_guard stop_lock(stop_mutex_);
                if (recorder->running) {
                    recorder->stop();
                }
            }
            lock.lock();
            continue;
        }
        if (cv_.wait_until(lock, std::min(deadline, std::chrono::steady_clock::now() +
                                                        std::chrono::milliseconds(20))) ==
                std::cv_status::timeout &&
            std::chrono::steady_clock::now() >= deadline) {
            return finished_;
        }
    }
    return true;
}

bool MonitorRun::wait_finished(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, limit, [this] { return finished_; });
}

void MonitorRun::mark_finished() {
    std::lock_guard lock(mutex_);
    finished_ = true;
    cv_.notify_all();
}

bool MonitorRun::finished() const {
    std::lock_guard lock(mutex_);
    return finished_;
}

}  // namespace nimbuswatch::gui
