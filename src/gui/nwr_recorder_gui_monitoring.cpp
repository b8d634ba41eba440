// NWRRecorderGUI: starting and stopping monitoring (START, STOP, the run's
// worker thread, the helper thread that waits for a STOP).

#include <QLabel>
#include <QPushButton>
#include <exception>

#include "gui/alert_bar.h"
#include "gui/gui_helpers.h"
#include "gui/level_section.h"
#include "gui/nwr_recorder_gui.h"

namespace nimbuswatch::gui {

void NWRRecorderGUI::reap_threads() {
    for (auto it = workers_.begin(); it != workers_.end();) {
        if (it->run->finished() && it->thread.joinable()) {
            it->thread.join();
            it = workers_.erase(it);
        } else {
            ++it;
        }
    }
}

void NWRRecorderGUI::_start_monitoring(bool auto_start) {
    (void)auto_start;
    if (is_running_) {
        log("Monitoring is already running - ignoring duplicate start request");
        return;
    }
    if (stopping_) {
        log("Monitoring is still stopping - ignoring start request");
        return;
    }
    is_running_ = true;
    start_btn->setEnabled(false);
    stop_btn->setEnabled(true);
    _update_status_dot("running");
    alert_bar->set_idle();
    vu_section->follow_feed(true);
    status_label->setText(running_status());
    log("Starting Nimbuswatch...");

    if (!on_start_callback_) {
        return;
    }
    reap_threads();
    // The run works on its own copy of the settings: the dialog may change
    // the window's record while it goes on.
    monitor::NWRRecorderOptions options =
        run_input_.options ? run_input_.options(config_) : monitor::NWRRecorderOptions{};
    options.settings_problems = settings_problems_;
    auto run =
        std::make_shared<MonitorRun>(config_, link_, std::move(options),
                                     run_input_.device ? run_input_.device : config_.audio_device);
    current_run_ = run;
    std::shared_ptr<WindowLink> link = link_;
    StartCallback callback = on_start_callback_;
    std::thread worker([run, link, callback] {
        try {
            callback(*run);
            run->mark_finished();
            // A run may end by itself (the end of an --input file).
            link->post_to_window([run](NWRRecorderGUI& w) { w.on_run_ended(run); });
        } catch (const std::exception& e) {
            link->log(std::string("Error: ") + e.what());
            run->mark_finished();
            link->post_to_window([run](NWRRecorderGUI& w) { w.on_run_failed(run); });
        } catch (...) {
            link->log("Error: unknown failure");
            run->mark_finished();
            link->post_to_window([run](NWRRecorderGUI& w) { w.on_run_failed(run); });
        }
    });
    workers_.push_back(Worker{run, std::move(worker)});
}

QString NWRRecorderGUI::running_status() const {
    return run_input_.description.empty()
               ? QString("Monitoring...")
               : QString("Monitoring... (%1)").arg(qs(run_input_.description));
}

void NWRRecorderGUI::on_run_ended(const std::shared_ptr<MonitorRun>& run) {
    if (run == current_run_ && !stopping_) {
        _stop_monitoring();
    }
}

void NWRRecorderGUI::on_run_failed(const std::shared_ptr<MonitorRun>& run) {
    // Only the run the window still shows; an older run's failure after a
    // new START changes nothing.
    if (run == current_run_) {
        _stop_monitoring();
    }
}

void NWRRecorderGUI::_stop_monitoring() {
    if (stopping_) {
        return;
    }
    std::shared_ptr<MonitorRun> run = std::move(current_run_);
    current_run_.reset();
    is_running_ = false;
    // From here on a late state report of the run cannot change the bar,
    // nor a level the meter.
    alert_bar->set_stopped();
    vu_section->follow_feed(false);
    if (!run || run->finished()) {
        show_stopped_state();
        return;
    }
    stopping_ = true;
    start_btn->setEnabled(false);
    stop_btn->setEnabled(false);
    status_label->setText("Stopping...");
    std::shared_ptr<WindowLink> link = link_;
    stoppers_.emplace_back([run, link] {
        const bool finished = run->stop_and_wait(kStopLimit);
        link->post_to_window([finished](NWRRecorderGUI& w) { w.on_stop_done(finished); });
    });
}

void NWRRecorderGUI::on_stop_done(bool finished) {
    stopping_ = false;
    for (auto it = stoppers_.begin(); it != stoppers_.end();) {
        // A finished stopper has posted this call as its last act.
        if (it->joinable()) {
            it->join();
        }
        it = stoppers_.erase(it);
    }
    if (!finished) {
        log("Monitoring did not stop within 10 seconds");
    }
    reap_threads();
    show_stopped_state();
    if (close_after_stop_) {
        close();
    }
}

void NWRRecorderGUI::show_stopped_state() {
    start_btn->setEnabled(true);
    stop_btn->setEnabled(false);
    _update_status_dot("stopped");
    alert_bar->set_stopped();
    status_label->setText("Stopped");
    log("Nimbuswatch stopped");
    std::vector<std::function<void()>> then;
    then.swap(after_stop_);
    for (const auto& fn : then) {
        fn();
    }
}

void NWRRecorderGUI::stop_monitoring_then(std::function<void()> then) {
    if (!is_running_ && !stopping_) {
        then();
        return;
    }
    after_stop_.push_back(std::move(then));
    if (is_running_) {
        _stop_monitoring();
    }
}

}  // namespace nimbuswatch::gui
