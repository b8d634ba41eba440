#pragma once
// DesktopShell: how the updater starts the installer and shows a file, per
// system. The POSIX form starts programs through util::Subprocess (each in
// its own process group, not waited for); the Windows form asks the shell
// (ShellExecuteW) and is compiled only on Windows. Tests put in their own.
//
// Implementations are called from whichever thread runs the update step; the
// system one keeps no state and may be used from any thread.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace nimbuswatch::update {

enum class DesktopSystem { windows, macos, other };

class DesktopShell {
  public:
    virtual ~DesktopShell() = default;

    virtual DesktopSystem system() const = 0;
    // Starts argv[0] (looked up on PATH when it holds no "/") with the other
    // entries as arguments, in a process group of its own, and returns at
    // once. Throws std::runtime_error with a readable reason.
    virtual void start_detached(const std::vector<std::string>& argv) = 0;
    // Windows only: ShellExecuteW(no window, verb, file, parameters, no
    // working directory, SW_SHOWNORMAL) and its result (> 32: started). An
    // empty verb is the file's default action. Elsewhere it returns 0.
    virtual std::intptr_t shell_execute(const std::string& verb, const std::filesystem::path& file,
                                        const std::string& parameters) = 0;
};

// The running system's shell.
DesktopShell& system_shell();

// Shows `file` in the system's file manager (its folder, with the file
// selected where the system can). Throws std::runtime_error with a readable
// reason.
void show_in_file_manager(DesktopShell& shell, const std::filesystem::path& file);

}  // namespace nimbuswatch::update
