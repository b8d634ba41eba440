#include "gui/icecast_section.h"

#include <QColor>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>
#include <exception>
#include <optional>

#include "distribution/icecast_streamer.h"
#include "gui/gui_helpers.h"
#include "gui/queued_call.h"
#include "gui/status_dot.h"

namespace nimbuswatch::gui {

namespace {

// The Icecast settings of the window's record, for a Connect that has to
// build the streamer: the run works on its own copy of the settings, and a
// change made in the settings dialog while it runs must reach the stream.
struct IcecastSettings {
    bool enabled = false;
    std::string host;
    int port = 0;
    std::string mount;
    std::string username;
    std::string password;
    int bitrate = 0;
    std::string name;
    std::string description;
    std::string genre;
    std::string url;

    static IcecastSettings of(const config::Config& c) {
        return {c.icecast_enabled,     c.icecast_host,     c.icecast_port,    c.icecast_mount,
                c.icecast_username,    c.icecast_password, c.icecast_bitrate, c.icecast_name,
                c.icecast_description, c.icecast_genre,    c.icecast_url};
    }
    void apply_to(config::Config& c) const {
        c.icecast_enabled = enabled;
        c.icecast_host = host;
        c.icecast_port = port;
        c.icecast_mount = mount;
        c.icecast_username = username;
        c.icecast_password = password;
        c.icecast_bitrate = bitrate;
        c.icecast_name = name;
        c.icecast_description = description;
        c.icecast_genre = genre;
        c.icecast_url = url;
    }
};

// Connect's work on the worker thread; true when the stream is up.
bool connect_icecast(MonitorRun& run, monitor::NWRRecorder& recorder, WindowLink& link,
                     const std::optional<IcecastSettings>& settings) {
    std::shared_ptr<distribution::IcecastStreamer> streamer = recorder.icecast_streamer.load();
    if (!streamer) {
        link.log("Icecast not available - attempting to reinitialize...");
        try {
            if (settings) {
                // The alert handling reads the stream URL for its Discord
                // posts under this lock.
                std::lock_guard lock(recorder._recording_lock);
                settings->apply_to(recorder.config);
            }
            if (!recorder._init_icecast_streamer() ||
                !(streamer = recorder.icecast_streamer.load())) {
                link.log("Icecast not available - check settings");
                return false;
            }
        } catch (const std::exception& e) {
            link.log(std::string("Icecast reinit failed: ") + e.what());
            return false;
        }
    }
    link.log("Attempting to connect to Icecast...");
    bool started = false;
    try {
        started = streamer->start();
    } catch (const std::exception& e) {
        link.log(std::string("Icecast start failed: ") + e.what());
    }
    if (started && (run.stop_requested() || run.finished() || !recorder.running)) {
        // The monitor stopped while the stream was starting; its stop may
        // already be over, so this stream would outlive the run.
        streamer->stop();
        link.log("Icecast stream stopped - monitoring has ended");
        return false;
    }
    if (!started) {
        link.log("✗ Failed to connect - check logs for details");
        return false;
    }
    if (!streamer->is_connected()) {
        // Already running but between two children: the indicator follows
        // once the stream is back.
        link.log("Icecast stream is reconnecting - check logs for details");
        return false;
    }
    link.log("✓ Connected to Icecast");
    return true;
}

}  // namespace

IcecastSection::IcecastSection(QWidget* parent, std::shared_ptr<WindowLink> link,
                               std::function<std::shared_ptr<MonitorRun>()> current_run,
                               std::function<const config::Config&()> settings)
    : CollapsibleFrame(parent, "Icecast Live Stream", false),
      link_(std::move(link)),
      current_run_(std::move(current_run)),
      settings_(std::move(settings)) {
    auto* layout = new QVBoxLayout(content());
    layout->setContentsMargins(0, 0, 0, 0);
    auto* row = new QHBoxLayout();
    row->setContentsMargins(0, 10, 0, 10);
    status_dot = new StatusDot(QColor("gray"), content());
    status_label = new QLabel("Not connected", content());
    disconnect_btn = new QPushButton("&Disconnect", content());
    connect_btn = new QPushButton("Co&nnect", content());
    for (QPushButton* b : {disconnect_btn, connect_btn}) {
        b->setMinimumWidth(char_width(b, 10));
    }
    disconnect_btn->setEnabled(false);
    row->addWidget(status_dot);
    row->addSpacing(5);
    row->addWidget(status_label, 1);
    row->addSpacing(5);
    row->addWidget(disconnect_btn);
    row->addSpacing(5);
    row->addWidget(connect_btn);
    layout->addLayout(row);
    auto* note = new QLabel("To configure Icecast details, go to File > Settings > Streaming tab",
                            content());
    note->setFont(QFont("Helvetica", 8));
    note->setStyleSheet("color: gray;");
    note->setWordWrap(true);
    layout->addSpacing(10);
    layout->addWidget(note);
    connect(connect_btn, &QPushButton::clicked, this, [this] { connect_stream(); });
    connect(disconnect_btn, &QPushButton::clicked, this, [this] { disconnect_stream(); });
}

IcecastSection::~IcecastSection() {
    join_worker();
}

void IcecastSection::connect_stream() {
    if (worker_.joinable()) {
        return;
    }
    std::shared_ptr<MonitorRun> run = current_run_();
    std::shared_ptr<monitor::NWRRecorder> recorder = run ? run->recorder() : nullptr;
    if (!recorder) {
        link_->log("Icecast not initialized - start monitoring first");
        return;
    }
    std::optional<IcecastSettings> settings;
    if (!recorder->icecast_streamer.load()) {
        settings = IcecastSettings::of(settings_());
    }
    std::shared_ptr<WindowLink> link = link_;
    worker_ = std::thread([this, run, recorder, link, settings] {
        const bool up = connect_icecast(*run, *recorder, *link, settings);
        // The section waits for this thread before it goes away.
        post_queued(this, [this, run, up] { on_connect_done(run, up); });
    });
    show_buttons();
}

void IcecastSection::on_connect_done(const std::shared_ptr<MonitorRun>& run, bool up) {
    join_worker();
    // A run that STOP has ended meanwhile shows no stream; its stop reports
    // the stream's end itself.
    if (up && run == current_run_()) {
        set_connected(true);
    } else {
        show_buttons();
    }
}

void IcecastSection::disconnect_stream() {
    if (worker_.joinable()) {
        return;
    }
    std::shared_ptr<MonitorRun> run = current_run_();
    std::shared_ptr<monitor::NWRRecorder> recorder = run ? run->recorder() : nullptr;
    std::shared_ptr<distribution::IcecastStreamer> streamer =
        recorder ? recorder->icecast_streamer.load() : nullptr;
    if (!streamer) {
        return;
    }
    link_->log("Disconnecting from Icecast...");
    std::shared_ptr<WindowLink> link = link_;
    worker_ = std::thread([this, streamer, link] {
        try {
            streamer->stop();
        } catch (const std::exception& e) {
            link->log(std::string("Icecast stop failed: ") + e.what());
        }
        link->log("Disconnected from Icecast");
        post_queued(this, [this] { on_disconnect_done(); });
    });
    show_buttons();
}

void IcecastSection::on_disconnect_done() {
    join_worker();
    set_connected(false);
}

void IcecastSection::join_worker() {
    if (worker_.joinable()) {
        worker_.join();  // it has posted its result as its last act
    }
}

void IcecastSection::show_buttons() {
    const bool idle = !worker_.joinable();
    connect_btn->setEnabled(idle && !connected_);
    disconnect_btn->setEnabled(idle && connected_);
}

void IcecastSection::set_connected(bool connected) {
    connected_ = connected;
    status_dot->set_colour(QColor(connected ? "green" : "gray"));
    status_label->setText(connected ? "Connected" : "Not connected");
    // While a Connect or Disconnect is at work both buttons stay disabled;
    // its end shows them for the state reported last.
    show_buttons();
}

}  // namespace nimbuswatch::gui
