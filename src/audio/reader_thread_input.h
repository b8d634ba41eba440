#pragma once
// ReaderThreadInput: the common part of the finite inputs (a sound file,
// raw PCM from a descriptor): one reader thread that pushes blocks into the
// ring, and the way such an input ends — normally, or because it could not
// be read any further.
//
// Threads: start/stop on the coordinator's thread; the body runs on the
// reader thread and reports its end with end_input() as its last step.
// A derived class calls stop() in its own destructor, before the members
// its body uses are destroyed.

#include <atomic>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>

#include "audio/audio_input.h"

namespace nimbuswatch::audio {

class ReaderThreadInput : public AudioInput {
  public:
    void stop() override {
        if (thread_.joinable()) {
            thread_.request_stop();
            thread_.join();
        }
    }

    bool finished() const override { return finished_.load(); }

    std::optional<std::string> failure() const override {
        if (!finished_.load() || failure_.empty()) {
            return std::nullopt;
        }
        return failure_;
    }

  protected:
    // Stops a previous run and forgets how it ended.
    void prepare() {
        stop();
        finished_ = false;
        failure_.clear();
    }

    template <typename Body>
    void launch(Body body) {
        thread_ = std::jthread(std::move(body));
    }

    // Reader thread: every block has been pushed; `failure` says why the
    // input ended early (empty for a normal end of input).
    void end_input(std::string failure = {}) {
        failure_ = std::move(failure);  // published by the store below
        finished_ = true;
    }

  private:
    std::atomic<bool> finished_{false};
    std::string failure_;
    std::jthread thread_;
};

}  // namespace nimbuswatch::audio
