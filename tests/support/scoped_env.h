#pragma once
// ScopedEnv: sets environment variables for the life of one object and puts
// back what was there before (also the absence of a variable). Tests only;
// the environment is process-wide, so use it where no other thread reads it.

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace nimbuswatch::test {

class ScopedEnv {
  public:
    // Sets `name` to `value`, or removes it when there is no value.
    ScopedEnv(std::string name, const std::optional<std::string>& value) {
        set(std::move(name), value);
    }
    explicit ScopedEnv(const std::vector<std::pair<std::string, std::string>>& vars) {
        for (const auto& [name, value] : vars) {
            set(name, value);
        }
    }
    ~ScopedEnv() {
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
            apply(it->first, it->second);
        }
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

  private:
    void set(std::string name, const std::optional<std::string>& value) {
        const char* old = std::getenv(name.c_str());
        saved_.emplace_back(name, old != nullptr ? std::optional<std::string>(old) : std::nullopt);
        apply(saved_.back().first, value);
    }
    static void apply(const std::string& name, const std::optional<std::string>& value) {
        if (value) {
            ::setenv(name.c_str(), value->c_str(), 1);
        } else {
            ::unsetenv(name.c_str());
        }
    }

    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace nimbuswatch::test
