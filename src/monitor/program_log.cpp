#include "monitor/program_log.h"

#include <fmt/format.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <system_error>

#include "monitor/local_time.h"

namespace nimbuswatch::monitor {

namespace {

int milliseconds_of(util::TimePoint when) {
    const auto since_second = when - std::chrono::floor<std::chrono::seconds>(when);
    return static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(since_second).count());
}

}  // namespace

const char* level_name(LogLevel level) {
    switch (level) {
        case LogLevel::Debug:
            return "DEBUG";
        case LogLevel::Info:
            return "INFO";
        case LogLevel::Warning:
            return "WARNING";
        case LogLevel::Error:
            return "ERROR";
    }
    return "INFO";
}

std::string station_prefix(const std::string& station_name) {
    return station_name.empty() ? std::string() : "[" + station_name + "] ";
}

ConsoleLogOutput::ConsoleLogOutput(std::string prefix, std::FILE* stream)
    : prefix_(std::move(prefix)), stream_(stream) {}

std::string ConsoleLogOutput::format(util::TimePoint when, LogLevel level, std::string_view prefix,
                                     std::string_view message) {
    return fmt::format("{} [{}] {}{}\n", format_local(when, "%H:%M:%S"), level_name(level), prefix,
                       message);
}

void ConsoleLogOutput::write(util::TimePoint when, LogLevel level, std::string_view message) {
    if (stream_ == nullptr) {
        return;
    }
    const std::string line = format(when, level, prefix_, message);
    // A windowed program may have no console: failures are of no consequence.
    (void)std::fwrite(line.data(), 1, line.size(), stream_);
    (void)std::fflush(stream_);
}

FileLogOutput::FileLogOutput(const std::filesystem::path& path, std::string prefix)
    : path_(path), prefix_(std::move(prefix)) {
    file_ = std::fopen(path.c_str(), "a");
    if (file_ == nullptr) {
        throw std::runtime_error(fmt::format("Cannot open the program log file {}: {}",
                                             path.string(), std::strerror(errno)));
    }
}

FileLogOutput::~FileLogOutput() {
    if (file_ != nullptr) {
        std::fclose(file_);
    }
}

std::string FileLogOutput::format(util::TimePoint when, LogLevel level, std::string_view prefix,
                                  std::string_view message) {
    return fmt::format("{},{:03d} [{}] {}{}: {}\n", format_local(when, "%Y-%m-%d %H:%M:%S"),
                       milliseconds_of(when), level_name(level), prefix, ProgramLog::kName,
                       message);
}

void FileLogOutput::write(util::TimePoint when, LogLevel level, std::string_view message) {
    const std::string line = format(when, level, prefix_, message);
    (void)std::fwrite(line.data(), 1, line.size(), file_);
    (void)std::fflush(file_);
}

std::filesystem::path program_log_path(const std::filesystem::path& output_dir,
                                       util::TimePoint when) {
    return output_dir / "logs" / ("nimbuswatch_" + format_local(when, "%Y%m%d") + ".log");
}

ProgramLog& ProgramLog::instance() {
    // Never destroyed: a Discord post thread may still log while the
    // process exits.
    static ProgramLog* const log = new ProgramLog;
    return *log;
}

void ProgramLog::replace_outputs(util::Clock& clock,
                                 std::vector<std::unique_ptr<LogOutput>> outputs) {
    std::vector<std::unique_ptr<LogOutput>> previous;
    {
        std::lock_guard lock(mutex_);
        previous.swap(outputs_);
        outputs_ = std::move(outputs);
        clock_ = &clock;
    }
}

void ProgramLog::release_clock(const util::Clock& clock) {
    std::lock_guard lock(mutex_);
    if (clock_ == &clock) {
        clock_ = &util::SystemClock::instance();
    }
}

void ProgramLog::log(LogLevel level, std::string_view message) {
    std::lock_guard lock(mutex_);
    if (outputs_.empty()) {
        return;
    }
    const util::TimePoint when = clock_ != nullptr ? clock_->now() : util::SystemClock().now();
    for (const auto& output : outputs_) {
        if (static_cast<int>(level) >= static_cast<int>(output->min_level())) {
            output->write(when, level, message);
        }
    }
}

void setup_program_log(const std::filesystem::path& output_dir, const std::string& station_name,
                       util::Clock& clock, std::FILE* console) {
    const std::filesystem::path log_dir = output_dir / "logs";
    std::error_code ec;
    std::filesystem::create_directories(log_dir, ec);
    if (ec || !std::filesystem::is_directory(log_dir)) {
        throw std::runtime_error(
            fmt::format("Cannot create the log directory {}: {}", log_dir.string(),
                        ec ? ec.message() : std::string("a file of that name is in the way")));
    }
    const std::string prefix = station_prefix(station_name);
    std::vector<std::unique_ptr<LogOutput>> outputs;
    outputs.push_back(std::make_unique<ConsoleLogOutput>(prefix, console));
    outputs.push_back(
        std::make_unique<FileLogOutput>(program_log_path(output_dir, clock.now()), prefix));
    ProgramLog::instance().replace_outputs(clock, std::move(outputs));
}

}  // namespace nimbuswatch::monitor
