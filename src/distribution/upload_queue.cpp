#include "distribution/upload_queue.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

namespace nimbuswatch::distribution {

namespace {

using Json = nlohmann::ordered_json;

std::string utc_text(util::TimePoint t) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(t);
    std::tm tm{};
    ::gmtime_r(&seconds, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
}

std::optional<util::TimePoint> parse_utc(const std::string& text) {
    std::tm tm{};
    const char* end = ::strptime(text.c_str(), "%Y-%m-%dT%H:%M:%SZ", &tm);
    if (end == nullptr || *end != '\0') {
        return std::nullopt;
    }
    return std::chrono::system_clock::from_time_t(::timegm(&tm));
}

std::string read_whole(const std::filesystem::path& path, bool& exists) {
    std::ifstream in(path, std::ios::binary);
    exists = static_cast<bool>(in);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The files of a journal's text; throws on anything but a version-1 journal.
std::vector<QueuedUpload> parse_journal(const std::string& text) {
    const Json doc = Json::parse(text);
    if (!doc.is_object() || doc.value("version", 0) != 1 || !doc.contains("files") ||
        !doc["files"].is_array()) {
        throw std::runtime_error("not a version 1 upload queue");
    }
    std::vector<QueuedUpload> out;
    for (const Json& entry : doc["files"]) {
        if (!entry.is_object() || !entry.contains("path") || !entry["path"].is_string() ||
            entry["path"].get<std::string>().empty()) {
            throw std::runtime_error("an entry without a path");
        }
        QueuedUpload item;
        item.path = entry["path"].get<std::string>();
        item.delete_after = entry.value("delete_after", false);
        item.attempts = std::max(0, entry.value("attempts", 0));
        item.last_error = entry.value("last_error", std::string());
        const auto queued = parse_utc(entry.value("queued", std::string()));
        if (!queued) {
            throw std::runtime_error("an entry without a valid queued time");
        }
        item.queued_at = *queued;
        out.push_back(std::move(item));
    }
    return out;
}

std::string journal_text(const std::vector<QueuedUpload>& items) {
    Json files = Json::array();
    for (const auto& item : items) {
        Json entry;
        entry["path"] = item.path;
        entry["delete_after"] = item.delete_after;
        entry["queued"] = utc_text(item.queued_at);
        entry["attempts"] = item.attempts;
        entry["last_error"] = item.last_error;
        files.push_back(std::move(entry));
    }
    Json doc;
    doc["version"] = 1;
    doc["files"] = std::move(files);
    return doc.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}

// Replaces `path` with `text` in one step: a reader sees the old or the
// new content, never a part.
std::string write_atomically(const std::filesystem::path& path, const std::string& text) {
    const std::filesystem::path temp = path.string() + ".tmp";
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        return std::strerror(errno);
    }
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            const std::string e = std::strerror(errno);
            ::close(fd);
            ::unlink(temp.c_str());
            return e;
        }
        done += static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0 || ::close(fd) != 0) {
        const std::string e = std::strerror(errno);
        ::unlink(temp.c_str());
        return e;
    }
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        const std::string e = std::strerror(errno);
        ::unlink(temp.c_str());
        return e;
    }
    return {};
}

}  // namespace

UploadQueue::UploadQueue(std::filesystem::path journal, UploadRetryPolicy policy)
    : journal_(std::move(journal)), policy_(policy) {}

std::filesystem::path UploadQueue::journal_file(const std::filesystem::path& output_dir) {
    return output_dir / kJournalName;
}

std::string UploadQueue::normal_path(const std::filesystem::path& path) {
    std::error_code ec;
    const auto absolute = std::filesystem::absolute(path, ec);
    return (ec ? path : absolute).lexically_normal().string();
}

std::vector<std::string> UploadQueue::paths_in(const std::filesystem::path& journal) {
    bool exists = false;
    const std::string text = read_whole(journal, exists);
    std::vector<std::string> out;
    if (!exists) {
        return out;
    }
    try {
        for (auto& item : parse_journal(text)) {
            out.push_back(std::move(item.path));
        }
    } catch (const std::exception&) {
        out.clear();
    }
    return out;
}

std::string UploadQueue::load() {
    if (journal_.empty()) {
        return {};
    }
    bool exists = false;
    const std::string text = read_whole(journal_, exists);
    if (!exists) {
        return {};
    }
    std::vector<QueuedUpload> loaded;
    try {
        loaded = parse_journal(text);
    } catch (const std::exception& e) {
        std::filesystem::path aside = journal_.string() + ".bad";
        std::error_code ec;
        for (int n = 2; std::filesystem::exists(aside, ec); ++n) {
            aside = journal_.string() + ".bad" + std::to_string(n);
        }
        std::filesystem::rename(journal_, aside, ec);
        return "The upload queue " + journal_.string() + " could not be read (" + e.what() +
               "); it was set aside as " + aside.filename().string() +
               " and the files it named stay in the output directory";
    }
    std::lock_guard lock(mutex_);
    for (auto& item : loaded) {
        item.id = next_id_++;
        items_.push_back(std::move(item));
    }
    return {};
}

std::string UploadQueue::save_locked_snapshot(std::unique_lock<std::mutex>& lock) {
    if (journal_.empty()) {
        lock.unlock();
        return {};
    }
    const std::uint64_t generation = ++generation_;
    const std::vector<QueuedUpload> snapshot = items_;
    lock.unlock();
    std::lock_guard save(save_mutex_);
    if (generation <= saved_generation_) {
        return {};  // a newer list is on disk already
    }
    std::string problem;
    if (snapshot.empty()) {
        std::error_code ec;
        std::filesystem::remove(journal_, ec);
        if (ec) {
            problem = ec.message();
        }
    } else {
        problem = write_atomically(journal_, journal_text(snapshot));
    }
    if (!problem.empty()) {
        return "Cannot save the upload queue " + journal_.string() + ": " + problem;
    }
    saved_generation_ = generation;
    return {};
}

std::string UploadQueue::push(const std::string& path, bool delete_after, util::TimePoint now) {
    std::unique_lock lock(mutex_);
    const std::string normal = normal_path(path);
    for (const auto& item : items_) {
        if (item.path == normal) {
            return {};
        }
    }
    QueuedUpload item;
    item.id = next_id_++;
    item.path = normal;
    item.delete_after = delete_after;
    item.queued_at = now;
    items_.push_back(std::move(item));
    return save_locked_snapshot(lock);
}

std::optional<QueuedUpload> UploadQueue::take_due(util::TimePoint now) {
    std::lock_guard lock(mutex_);
    if (now < server_retry_at_) {
        return std::nullopt;
    }
    for (auto& item : items_) {
        if (item.in_flight) {
            return std::nullopt;  // one at a time
        }
    }
    for (auto& item : items_) {
        if (item.next_attempt <= now) {
            item.in_flight = true;
            return item;
        }
    }
    return std::nullopt;
}

std::optional<util::TimePoint> UploadQueue::next_due() const {
    std::lock_guard lock(mutex_);
    std::optional<util::TimePoint> earliest;
    for (const auto& item : items_) {
        if (item.in_flight) {
            return std::nullopt;
        }
        if (!earliest || item.next_attempt < *earliest) {
            earliest = item.next_attempt;
        }
    }
    if (earliest && *earliest < server_retry_at_) {
        earliest = server_retry_at_;
    }
    return earliest;
}

std::string UploadQueue::done(std::uint64_t id) {
    std::unique_lock lock(mutex_);
    std::erase_if(items_, [&](const QueuedUpload& item) { return item.id == id; });
    server_retry_at_ = {};
    return save_locked_snapshot(lock);
}

std::string UploadQueue::drop(std::uint64_t id) {
    std::unique_lock lock(mutex_);
    std::erase_if(items_, [&](const QueuedUpload& item) { return item.id == id; });
    return save_locked_snapshot(lock);
}

void UploadQueue::release(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    for (auto& item : items_) {
        if (item.id == id) {
            item.in_flight = false;
        }
    }
}

std::chrono::milliseconds UploadQueue::delay_after(int failed_attempts) const {
    std::chrono::milliseconds delay = policy_.retry_delay;
    for (int i = 1; i < failed_attempts && delay < policy_.retry_max_delay; ++i) {
        delay *= 2;
    }
    return std::min(delay, policy_.retry_max_delay);
}

UploadQueue::Outcome UploadQueue::failed(std::uint64_t id, const std::string& error,
                                         bool whole_server, util::TimePoint now,
                                         std::string& save_problem) {
    std::unique_lock lock(mutex_);
    Outcome outcome = Outcome::retry;
    for (auto it = items_.begin(); it != items_.end(); ++it) {
        if (it->id != id) {
            continue;
        }
        it->in_flight = false;
        it->attempts += 1;
        it->last_error = error;
        if (now - it->queued_at >= policy_.max_age) {
            items_.erase(it);
            outcome = Outcome::given_up;
            break;
        }
        it->next_attempt = now + delay_after(it->attempts);
        if (whole_server) {
            server_retry_at_ = it->next_attempt;
        }
        break;
    }
    save_problem = save_locked_snapshot(lock);
    return outcome;
}

std::optional<QueuedUpload> UploadQueue::find(std::uint64_t id) const {
    std::lock_guard lock(mutex_);
    for (const auto& item : items_) {
        if (item.id == id) {
            return item;
        }
    }
    return std::nullopt;
}

bool UploadQueue::contains(const std::filesystem::path& path) const {
    const std::string normal = normal_path(path);
    std::lock_guard lock(mutex_);
    return std::any_of(items_.begin(), items_.end(),
                       [&](const QueuedUpload& item) { return item.path == normal; });
}

std::size_t UploadQueue::size() const {
    std::lock_guard lock(mutex_);
    return items_.size();
}

std::size_t UploadQueue::retrying() const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(std::count_if(
        items_.begin(), items_.end(), [](const QueuedUpload& item) { return item.attempts > 0; }));
}

std::vector<QueuedUpload> UploadQueue::items() const {
    std::lock_guard lock(mutex_);
    return items_;
}

}  // namespace nimbuswatch::distribution
