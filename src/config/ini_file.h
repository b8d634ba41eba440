#pragma once
// The INI dialect of the settings file: reading with sections, a DEFAULT
// section, continuation lines and %-interpolation, and writing in a form the
// reader takes back unchanged.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nimbuswatch::config {

// One option's value after interpolation, with the line it started on.
struct IniValue {
    std::string text;
    int line = 0;
};

// A parsed INI text. Immutable after parse(); safe to read from any thread.
//
// Dialect: "#" or ";" as the first non-blank character marks a comment line;
// "[name]" opens a section (case-sensitive); options are "key = value" or
// "key: value" with case-insensitive keys and trimmed blanks; a line indented
// deeper than its option line continues that option's value on a new line;
// keys of [DEFAULT] apply to every other section that does not set them.
// In values "%%" stands for "%" and "%(key)s" for the value of key in the
// same section (or DEFAULT); any other "%" is taken literally.
class IniFile {
  public:
    static constexpr const char* kDefaultSection = "DEFAULT";

    // Throws ConfigError naming `source`, the line number and the offending
    // line (or key) for duplicate sections and keys, an option before any
    // section header and any line that is neither comment, header nor option.
    static IniFile parse(std::string_view text, const std::string& source);

    // True for a section the text opened, DEFAULT excluded.
    bool has_section(const std::string& name) const;

    // The interpolated value of `key` in `section` (falling back to DEFAULT),
    // or nothing when neither sets it. Throws ConfigError naming the line for
    // a reference to a key that does not exist, references nested too deep (a
    // cycle), a value that expands beyond kMaxValueBytes, and references that
    // take too much work to follow (many that expand to nothing).
    std::optional<IniValue> get(const std::string& section, std::string_view key) const;

    const std::string& source() const { return source_; }

  private:
    struct Option {
        std::string raw;
        int line = 0;
    };
    using Section = std::map<std::string, Option>;

    // The value being read and the work its interpolation may still take.
    struct Expansion {
        const std::string& section;
        const std::string& key;
        const Option& option;
        size_t work_left;
    };

    const Option* find(const std::string& section, const std::string& key) const;
    std::string interpolate(Expansion& expansion, const std::string& key, const Option& option,
                            int depth) const;
    // Takes `work` from the budget; throws ConfigError naming the value's line
    // when the budget is spent or `size` exceeds kMaxValueBytes.
    void charge(Expansion& expansion, size_t work, size_t size) const;

    std::string source_;
    Section defaults_;
    std::map<std::string, Section> sections_;
};

// A section to write: its name and its options in order.
struct IniSection {
    std::string name;
    std::vector<std::pair<std::string, std::string>> options;
};

// `text` in single quotes for an error message, control bytes escaped and a
// long text cut short.
std::string quote_for_message(std::string_view text);

// A value as the reader takes it back: every "%" doubled, line breaks written
// as indented continuation lines.
std::string escape_ini_value(std::string_view value);

// The comment lines (each written after "; "), an empty line, then each
// section as "[name]", one "key = value" line per option and an empty line.
std::string format_ini(const std::vector<std::string>& comments,
                       const std::vector<IniSection>& sections);

}  // namespace nimbuswatch::config
