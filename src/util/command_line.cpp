#include "util/command_line.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

#include "util/subprocess.h"

namespace nimbuswatch::util {

namespace {

bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::optional<std::string> home_of(const std::string& user,
                                   const std::optional<std::string>& home) {
    if (user.empty()) {
        if (home) {
            return home;
        }
        if (const char* env = std::getenv("HOME"); env != nullptr && *env != '\0') {
            return std::string(env);
        }
    }
    passwd entry{};
    passwd* found = nullptr;
    std::string buffer(16384, '\0');
    const int rc = user.empty()
                       ? ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found)
                       : ::getpwnam_r(user.c_str(), &entry, buffer.data(), buffer.size(), &found);
    if (rc != 0 || found == nullptr || found->pw_dir == nullptr) {
        return std::nullopt;
    }
    return std::string(found->pw_dir);
}

}  // namespace

CommandLine split_command_line(std::string_view text, const std::optional<std::string>& home) {
    CommandLine result;
    std::string word;
    bool in_word = false;
    // The word's leading "~name" while it is still unquoted: expanded when
    // the word ends or reaches its first "/".
    bool tilde_open = false;
    std::string tilde_user;
    const auto close_tilde = [&] {
        if (!tilde_open) {
            return;
        }
        tilde_open = false;
        // As a shell does, an unknown user leaves the text as it is.
        const std::optional<std::string> dir = home_of(tilde_user, home);
        word += dir ? *dir : "~" + tilde_user;
    };
    const auto end_word = [&] {
        if (in_word) {
            close_tilde();
            result.words.push_back(std::move(word));
            word.clear();
            in_word = false;
        }
    };
    std::size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        if (tilde_open) {
            if (c == '/') {
                close_tilde();
            } else if (!is_blank(c) && c != '\'' && c != '"' && c != '\\') {
                tilde_user += c;
                ++i;
                continue;
            } else if (!is_blank(c)) {
                // A quote or escape inside "~name" makes it literal text.
                tilde_open = false;
                word += "~" + tilde_user;
            }
        }
        if (is_blank(c)) {
            end_word();
            ++i;
            continue;
        }
        if (!in_word && c == '~') {
            in_word = true;
            tilde_open = true;
            tilde_user.clear();
            ++i;
            continue;
        }
        in_word = true;
        if (c == '\\') {
            if (i + 1 >= text.size()) {
                result.error = "ends with a lone \\";
                return result;
            }
            if (text[i + 1] != '\n') {
                word += text[i + 1];
            }
            i += 2;
        } else if (c == '\'') {
            const std::size_t close = text.find('\'', i + 1);
            if (close == std::string_view::npos) {
                result.error = "has an unterminated '";
                return result;
            }
            word.append(text.substr(i + 1, close - i - 1));
            i = close + 1;
        } else if (c == '"') {
            ++i;
            bool closed = false;
            while (i < text.size()) {
                const char d = text[i];
                if (d == '"') {
                    closed = true;
                    ++i;
                    break;
                }
                if (d == '\\' && i + 1 < text.size()) {
                    const char next = text[i + 1];
                    if (next == '"' || next == '\\' || next == '$' || next == '`') {
                        word += next;
                        i += 2;
                        continue;
                    }
                    if (next == '\n') {
                        i += 2;
                        continue;
                    }
                }
                word += d;
                ++i;
            }
            if (!closed) {
                result.error = "has an unterminated \"";
                return result;
            }
        } else {
            word += c;
            ++i;
        }
    }
    end_word();
    return result;
}

std::optional<std::filesystem::path> find_program(const std::string& word) {
    if (word.empty()) {
        return std::nullopt;
    }
    if (word.find('/') != std::string::npos) {
        if (is_executable_file(word)) {
            return std::filesystem::path(word);
        }
        return std::nullopt;
    }
    return find_in_path(word);
}

}  // namespace nimbuswatch::util
