#pragma once
// Helpers shared by the settings tests: a scratch directory with a settings
// file in it, and a guard that restores NIMBUSWATCH_DEBUG.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <string>
#include <vector>

#include "config/config.h"
#include "support/temp_dir.h"

namespace nimbuswatch::config::test {

// Sets or clears NIMBUSWATCH_DEBUG for the scope and restores the earlier value.
class ScopedDebugEnv {
  public:
    explicit ScopedDebugEnv(const std::optional<std::string>& value) {
        if (const char* old = ::getenv(kName)) {
            saved_ = old;
        }
        apply(value);
    }
    ~ScopedDebugEnv() { apply(saved_); }
    ScopedDebugEnv(const ScopedDebugEnv&) = delete;
    ScopedDebugEnv& operator=(const ScopedDebugEnv&) = delete;

  private:
    static constexpr const char* kName = "NIMBUSWATCH_DEBUG";
    static void apply(const std::optional<std::string>& value) {
        if (value) {
            ::setenv(kName, value->c_str(), 1);
        } else {
            ::unsetenv(kName);
        }
    }
    std::optional<std::string> saved_;
};

// A temporary directory and the settings file path inside it; the debug
// variable is cleared unless a test sets it.
class SettingsFileTest : public ::testing::Test {
  protected:
    std::string path() const { return (dir_ / "config.ini").string(); }

    Config load_text(const std::string& text) {
        nimbuswatch::test::write_file(path(), text);
        return load_config(path());
    }

    // Loads `text`, keeping the problems the load reported.
    Config load_text_with(const std::string& text, std::vector<std::string>& problems) {
        nimbuswatch::test::write_file(path(), text);
        return load_config(path(), &problems);
    }

    // The message of the ConfigError that loading `text` throws ("" if none).
    std::string load_error(const std::string& text) {
        try {
            load_text(text);
        } catch (const ConfigError& e) {
            return e.what();
        }
        return "";
    }

    nimbuswatch::test::TempDir dir_;
    ScopedDebugEnv no_debug_env_{std::nullopt};
};

}  // namespace nimbuswatch::config::test
