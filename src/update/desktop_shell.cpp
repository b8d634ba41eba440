#include "update/desktop_shell.h"

#include <stdexcept>

#include "util/subprocess.h"

#ifdef _WIN32
#include <shellapi.h>
#include <windows.h>
#endif

namespace nimbuswatch::update {

namespace {

class SystemShell final : public DesktopShell {
  public:
    DesktopSystem system() const override {
#if defined(_WIN32)
        return DesktopSystem::windows;
#elif defined(__APPLE__)
        return DesktopSystem::macos;
#else
        return DesktopSystem::other;
#endif
    }

    void start_detached(const std::vector<std::string>& argv) override {
        if (argv.empty()) {
            throw std::runtime_error("nothing to start");
        }
        std::vector<std::string> args = argv;
        if (args[0].find('/') == std::string::npos) {
            const auto found = util::find_in_path(args[0]);
            if (!found) {
                throw std::runtime_error("'" + args[0] + "' not found on the search path");
            }
            args[0] = found->string();
        }
        util::SubprocessOptions options;
        options.stdin_mode = util::StreamMode::null;
        options.stdout_mode = util::StreamMode::null;
        options.stderr_mode = util::StreamMode::null;
        try {
            util::Subprocess::spawn(args, options).detach();
        } catch (const util::SubprocessError& e) {
            throw std::runtime_error(e.what());
        }
    }

    std::intptr_t shell_execute(const std::string& verb, const std::filesystem::path& file,
                                const std::string& parameters) override {
#ifdef _WIN32
        const std::wstring wide_verb(verb.begin(), verb.end());
        const std::wstring wide_parameters(parameters.begin(), parameters.end());
        const HINSTANCE result = ::ShellExecuteW(
            nullptr, verb.empty() ? nullptr : wide_verb.c_str(), file.wstring().c_str(),
            parameters.empty() ? nullptr : wide_parameters.c_str(), nullptr, SW_SHOWNORMAL);
        return reinterpret_cast<std::intptr_t>(result);
#else
        (void)verb;
        (void)file;
        (void)parameters;
        return 0;
#endif
    }
};

}  // namespace

DesktopShell& system_shell() {
    static SystemShell shell;
    return shell;
}

void show_in_file_manager(DesktopShell& shell, const std::filesystem::path& file) {
    switch (shell.system()) {
        case DesktopSystem::windows:
            shell.start_detached({"explorer", "/select,", file.string()});
            break;
        case DesktopSystem::macos:
            shell.start_detached({"open", "-R", file.string()});
            break;
        case DesktopSystem::other:
            shell.start_detached({"xdg-open", file.parent_path().string()});
            break;
    }
}

}  // namespace nimbuswatch::update
