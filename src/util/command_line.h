#pragma once
// A command line as the user writes it in the settings: split into words the
// way a POSIX shell splits them, but never run through a shell. Blanks
// separate words; '...' keeps everything literally; "..." keeps blanks and
// takes \" \\ \$ \` and a backslash-newline as escapes; a backslash outside
// quotes takes the next character literally. An unquoted "~" or "~/" at the
// start of a word is the home directory, "~name" that user's. Nothing else
// a shell does ($VAR, globs, pipes, ;) happens: such characters are part of
// the words. Pure functions, any thread.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nimbuswatch::util {

struct CommandLine {
    std::vector<std::string> words;
    // Why the text is not a command line ("an unterminated \"" ...); empty when it is.
    std::string error;
    bool ok() const { return error.empty(); }
};

// `home` stands for the home directory (default: $HOME, else the user's
// password entry).
CommandLine split_command_line(std::string_view text,
                               const std::optional<std::string>& home = std::nullopt);

// Where the first word of a command line is: a word with a "/" names a file
// itself, any other word is looked up on PATH. None when no executable file
// is found.
std::optional<std::filesystem::path> find_program(const std::string& word);

}  // namespace nimbuswatch::util
