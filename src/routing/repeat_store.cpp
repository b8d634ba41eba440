#include "routing/repeat_store.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>
#include <system_error>

#include "config/settings_file.h"

namespace nimbuswatch::routing {

namespace {

std::int64_t unix_seconds(util::TimePoint t) {
    return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

util::TimePoint from_unix(std::int64_t s) {
    return util::TimePoint(std::chrono::seconds(s));
}

}  // namespace

RepeatStore::RepeatStore(std::filesystem::path file, RoutingLog log)
    : file_(std::move(file)), log_(std::move(log)) {
    load();
    writer_ = std::jthread([this](std::stop_token stop) { writer_loop(stop); });
}

RepeatStore::~RepeatStore() {
    writer_.request_stop();
    writer_.join();
}

std::size_t RepeatStore::size() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

void RepeatStore::writer_loop(std::stop_token stop) {
    std::unique_lock lock(mutex_);
    while (true) {
        cv_.wait(lock, stop, [this] { return version_ != written_; });
        if (version_ == written_) {
            return;  // stopped with nothing left to write
        }
        const std::vector<Entry> snapshot = entries_;
        const std::uint64_t version = version_;
        lock.unlock();
        try {
            write(snapshot);
        } catch (const std::exception& e) {
            if (log_) {
                log_(LogLevel::error, fmt::format("Cannot save the alerts acted on to {}: {}",
                                                  file_.string(), e.what()));
            }
        }
        lock.lock();
        written_ = version;
        cv_.notify_all();
    }
}

void RepeatStore::flush() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [this] { return version_ == written_; });
}

void RepeatStore::load() {
    std::error_code ec;
    if (!std::filesystem::exists(file_, ec)) {
        return;
    }
    try {
        const nlohmann::json doc =
            nlohmann::json::parse(config::read_settings_file(file_.string()));
        for (const nlohmann::json& item : doc.at("alerts")) {
            entries_.push_back({item.at("header").get<std::string>(),
                                item.at("acted_at").get<std::int64_t>(),
                                item.at("purge_at").get<std::int64_t>()});
        }
    } catch (const std::exception& e) {
        entries_.clear();
        if (log_) {
            log_(LogLevel::warning,
                 fmt::format("Cannot read the alerts acted on from {} ({}): an alert heard before "
                             "this start may be acted on again",
                             file_.string(), e.what()));
        }
    }
}

std::optional<util::TimePoint> RepeatStore::find(const std::string& header,
                                                 util::TimePoint now) const {
    const std::int64_t t = unix_seconds(now);
    std::lock_guard lock(mutex_);
    for (const Entry& e : entries_) {
        if (e.header == header && t < e.purge_at) {
            return from_unix(e.acted_at);
        }
    }
    return std::nullopt;
}

void RepeatStore::remember(const std::string& header, util::TimePoint acted_at,
                           util::TimePoint purge_at) {
    const std::int64_t now = unix_seconds(acted_at);
    {
        std::lock_guard lock(mutex_);
        std::erase_if(entries_,
                      [&](const Entry& e) { return e.header == header || e.purge_at <= now; });
        entries_.push_back({header, now, unix_seconds(purge_at)});
        if (entries_.size() > kMaxEntries) {
            std::sort(entries_.begin(), entries_.end(),
                      [](const Entry& a, const Entry& b) { return a.purge_at > b.purge_at; });
            entries_.resize(kMaxEntries);
        }
        ++version_;
    }
    cv_.notify_all();
}

void RepeatStore::write(const std::vector<Entry>& entries) const {
    nlohmann::ordered_json doc;
    doc["version"] = 1;
    doc["alerts"] = nlohmann::ordered_json::array();
    for (const Entry& e : entries) {
        doc["alerts"].push_back(
            {{"header", e.header}, {"acted_at", e.acted_at}, {"purge_at", e.purge_at}});
    }
    // A header is ASCII; bytes that are not valid UTF-8 (noise after it) are
    // written as U+FFFD rather than failing the write.
    config::write_settings_file(
        file_.string(),
        doc.dump(1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n");
}

}  // namespace nimbuswatch::routing
