#pragma once
// Shared pieces of the window tests: a private working directory with a
// quiet settings file, and an audio input that delivers nothing until it is
// stopped (and counts how many are open at once).

#include <QDir>
#include <QTemporaryDir>
#include <QtTest>
#include <algorithm>
#include <atomic>
#include <filesystem>
#include <memory>
#include <string>

#include "audio/audio_input.h"
#include "config/config.h"
#include "gui/activity_log_section.h"
#include "gui/icecast_section.h"
#include "gui/issues_section.h"
#include "gui/level_section.h"
#include "gui/text_pane.h"
#include "monitor/nwr_recorder.h"

namespace nimbuswatch::gui::testing {

// Changes into a fresh temporary directory for the life of the object.
class PrivateDir {
  public:
    PrivateDir() : old_(QDir::currentPath()) { QDir::setCurrent(dir_.path()); }
    ~PrivateDir() { QDir::setCurrent(old_); }
    std::filesystem::path path() const { return dir_.path().toStdString(); }

  private:
    QTemporaryDir dir_;
    QString old_;
};

// Settings that need no samedec and no sound card.
inline config::Config quiet_config(const std::filesystem::path& dir) {
    config::Config c;
    c.eas_enabled = false;
    c.tone_enabled = false;
    c.output_dir = (dir / "saved").string();
    return c;
}

struct InputCounter {
    std::atomic<int> open{0};
    std::atomic<int> most{0};
    std::atomic<int> opened{0};
};

class IdleInput : public audio::AudioInput {
  public:
    explicit IdleInput(std::shared_ptr<InputCounter> counter) : counter_(std::move(counter)) {}
    ~IdleInput() override { stop(); }
    void start(audio::BlockRing&) override {
        started_ = true;
        const int now = ++counter_->open;
        ++counter_->opened;
        int most = counter_->most;
        while (now > most && !counter_->most.compare_exchange_weak(most, now)) {
        }
    }
    void stop() override {
        if (started_.exchange(false)) {
            --counter_->open;
        }
    }
    bool finished() const override { return false; }
    std::string name() const override { return "idle test input"; }

  private:
    std::shared_ptr<InputCounter> counter_;
    std::atomic<bool> started_{false};
};

inline monitor::NWRRecorderOptions idle_options(std::shared_ptr<InputCounter> counter) {
    monitor::NWRRecorderOptions options;
    options.input_factory = [counter](std::optional<int>) {
        return std::make_unique<IdleInput>(counter);
    };
    options.out = nullptr;
    return options;
}

}  // namespace nimbuswatch::gui::testing
