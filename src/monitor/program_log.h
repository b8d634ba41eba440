#pragma once
// ProgramLog: the process-wide program log named "NWRRecorder".
//
// One instance per process (instance()); it outlives coordinators. Each new
// coordinator replaces the outputs (console and daily file) with its own.
// Thread-safe: one mutex guards the outputs and every write, so lines never
// interleave. Threshold DEBUG; each output has its own minimum level.

#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "util/clock.h"

namespace nimbuswatch::monitor {

enum class LogLevel { Debug = 10, Info = 20, Warning = 30, Error = 40 };

const char* level_name(LogLevel level);

// "[KXYZ] " for a station name, "" for none.
std::string station_prefix(const std::string& station_name);

// One destination of log records. write() is called with the log's mutex held.
class LogOutput {
  public:
    virtual ~LogOutput() = default;
    virtual LogLevel min_level() const = 0;
    virtual void write(util::TimePoint when, LogLevel level, std::string_view message) = 0;
};

// "HH:MM:SS [LEVEL] {prefix}{message}" to a stream (standard error by
// default), INFO and above. Write failures are ignored.
class ConsoleLogOutput final : public LogOutput {
  public:
    explicit ConsoleLogOutput(std::string prefix, std::FILE* stream = stderr);
    LogLevel min_level() const override { return LogLevel::Info; }
    void write(util::TimePoint when, LogLevel level, std::string_view message) override;

    static std::string format(util::TimePoint when, LogLevel level, std::string_view prefix,
                              std::string_view message);

  private:
    std::string prefix_;
    std::FILE* stream_;
};

// "YYYY-mm-dd HH:MM:SS,mmm [LEVEL] {prefix}NWRRecorder: {message}" appended to
// a file, DEBUG and above, flushed after every line.
class FileLogOutput final : public LogOutput {
  public:
    // Opens (creates) the file for appending; throws std::runtime_error.
    FileLogOutput(const std::filesystem::path& path, std::string prefix);
    ~FileLogOutput() override;
    FileLogOutput(const FileLogOutput&) = delete;
    FileLogOutput& operator=(const FileLogOutput&) = delete;

    LogLevel min_level() const override { return LogLevel::Debug; }
    void write(util::TimePoint when, LogLevel level, std::string_view message) override;
    const std::filesystem::path& path() const { return path_; }

    static std::string format(util::TimePoint when, LogLevel level, std::string_view prefix,
                              std::string_view message);

  private:
    std::filesystem::path path_;
    std::string prefix_;
    std::FILE* file_ = nullptr;
};

// "<output_dir>/logs/nimbuswatch_<YYYYMMDD>.log" for the local date of `when`.
std::filesystem::path program_log_path(const std::filesystem::path& output_dir,
                                       util::TimePoint when);

class ProgramLog {
  public:
    static constexpr const char* kName = "NWRRecorder";

    static ProgramLog& instance();

    // Detaches every output and attaches `outputs`; records are stamped with
    // `clock` (which must stay alive until release_clock or the next call).
    void replace_outputs(util::Clock& clock, std::vector<std::unique_ptr<LogOutput>> outputs);
    // Falls back to the system clock when `clock` is the one in use (a
    // coordinator going away calls this, since its clock may go with it).
    void release_clock(const util::Clock& clock);

    void log(LogLevel level, std::string_view message);
    void debug(std::string_view message) { log(LogLevel::Debug, message); }
    void info(std::string_view message) { log(LogLevel::Info, message); }
    void warning(std::string_view message) { log(LogLevel::Warning, message); }
    void error(std::string_view message) { log(LogLevel::Error, message); }

  private:
    ProgramLog() = default;

    std::mutex mutex_;
    util::Clock* clock_ = nullptr;
    std::vector<std::unique_ptr<LogOutput>> outputs_;
};

// Sets up the program log for a coordinator: creates "<output_dir>/logs",
// opens the daily file and replaces the log's outputs. Throws
// std::runtime_error (naming the path) when the directory or the file
// cannot be created; the previous outputs then stay attached.
void setup_program_log(const std::filesystem::path& output_dir, const std::string& station_name,
                       util::Clock& clock, std::FILE* console = stderr);

}  // namespace nimbuswatch::monitor
