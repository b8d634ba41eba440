// Command lines split as a shell splits words, without a shell.

#include "util/command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace nimbuswatch::util {
namespace {

TEST(CommandLineTest, SplitsLikeAShellWithoutOne) {
    using Words = std::vector<std::string>;
    const struct {
        std::string text;
        Words words;
        std::string error;
    } cases[] = {
        {"", {}, ""},
        {"   ", {}, ""},
        {"prog", {"prog"}, ""},
        {"  prog  -a   b ", {"prog", "-a", "b"}, ""},
        {"prog 'two words' \"and three words\"", {"prog", "two words", "and three words"}, ""},
        {"prog a'b c'd", {"prog", "ab cd"}, ""},
        {"prog 'it''s'", {"prog", "its"}, ""},
        {R"(prog "say \"hi\" \\ \$x \n")", {"prog", R"(say "hi" \ $x \n)"}, ""},
        {R"(prog a\ b \'c)", {"prog", "a b", "'c"}, ""},
        {"prog ''", {"prog", ""}, ""},
        // Nothing but word splitting: no variables, globs, pipes or lists.
        {"prog $HOME *.wav | tee; rm -rf x && y",
         {"prog", "$HOME", "*.wav", "|", "tee;", "rm", "-rf", "x", "&&", "y"},
         ""},
        // "~" only unquoted at the start of a word.
        {"~/bin/alert ~ a~ '~/x' \"~\" ~/",
         {"/home/u/bin/alert", "/home/u", "a~", "~/x", "~", "/home/u/"},
         ""},
        {"~no-such-user-xyz/run", {"~no-such-user-xyz/run"}, ""},
        {"~root/bin", {"/root/bin"}, ""},
        {"prog 'open", {}, "has an unterminated '"},
        {"prog \"open", {}, "has an unterminated \""},
        {"prog trailing\\", {}, "ends with a lone \\"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const CommandLine line = split_command_line(c.text, std::string("/home/u"));
        EXPECT_EQ(line.error, c.error);
        if (c.error.empty()) {
            EXPECT_EQ(line.words, c.words);
        }
    }
}

TEST(CommandLineTest, FindsProgramsByPathOrOnThePath) {
    EXPECT_EQ(find_program("/bin/sh"), std::filesystem::path("/bin/sh"));
    EXPECT_TRUE(find_program("sh").has_value());
    EXPECT_FALSE(find_program("/etc/passwd").has_value());  // not executable
    EXPECT_FALSE(find_program("/nonexistent/prog").has_value());
    EXPECT_FALSE(find_program("no-such-program-anywhere").has_value());
    EXPECT_FALSE(find_program("").has_value());
}

}  // namespace
}  // namespace nimbuswatch::util
