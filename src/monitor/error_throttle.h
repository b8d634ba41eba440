#pragma once
// ErrorThrottle: keeps a failure that repeats on every audio block from
// flooding the program log, without hiding it. The first failure of a kind
// is told at once; the same kind again within the interval is only
// counted, and the count goes with the next line told after the interval
// (or with flush(), once the failures have stopped).
//
// Threads: not thread-safe; one thread (the fan-out thread) calls it.
// Times come from the injected clock (wall-clock time: this is about the
// reader of the log, not about the audio).

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "util/clock.h"

namespace nimbuswatch::monitor {

class ErrorThrottle {
  public:
    explicit ErrorThrottle(util::Clock& clock,
                           std::chrono::milliseconds interval = std::chrono::seconds(1));

    // A failure of kind `kind` ("SAME decoder error") with its text: the
    // line to log now ("SAME decoder error: broken pipe"), or none while
    // the kind was told less than the interval ago.
    std::optional<std::string> report(const std::string& kind, const std::string& message);
    // Lines for kinds with counted failures whose interval has passed.
    std::vector<std::string> flush();
    // Lines for every kind with counted failures (the end of a run).
    std::vector<std::string> flush_all();

  private:
    struct Kind {
        util::TimePoint told;
        std::string last_message;
        std::uint64_t unsaid = 0;
    };
    std::string line(const std::string& kind, Kind& entry, util::TimePoint now);

    util::Clock& clock_;
    std::chrono::milliseconds interval_;
    std::map<std::string, Kind> kinds_;
};

}  // namespace nimbuswatch::monitor
