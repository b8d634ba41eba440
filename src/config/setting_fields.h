#pragma once
// The one table of settings. Each entry says where a setting lives in the
// INI file (section, key), which Config field holds it, what kind of value
// it takes and within which range or choices, and where the settings dialog
// shows it (tab, group, label). The loader checks the file against it, the
// writer writes the file in its order, and the dialog builds, checks and
// saves its tabs from it; a new setting is one entry here plus its field in
// Config.
//
// Threads: the table is built once and never changes; every function here is
// pure and may be called from any thread.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "config/config.h"

namespace nimbuswatch::config {

enum class Kind {
    Bool,           // True / False; a check box
    Int,            // a whole number within [min, max]; a spin box, or a box of `choices`
    Float,          // a decimal number within [min, max]; a spin box
    Text,           // any text; an entry
    Secret,         // any text, never shown in a message; a password entry
    SecretAddress,  // comma-separated https:// addresses carrying a secret (a token)
    Choice,         // one of `choices`, read without regard to case; a choice box
    Folder,         // any text; an entry with a folder chooser
    File,           // any text; an entry with a file chooser
    InputDevice,    // a device index, or none for the system default
    OutputDevice,
    EventPatterns,  // event codes or patterns ("TOR, ??W"); an entry
    Locations,      // location codes PSSCCC ("048201 020000"); an entry
    Originators,    // originator codes ("WXR, CIV"); an entry
    Command,        // a command line whose program must be found (empty: none); an entry
};

// How the dialog places a field on its tab.
enum class Layout {
    Page,   // on the page: a check box shows `label`, any other control has it as a heading
    Stack,  // in the group box `group`, `label` above the control
    Grid,   // in the group box `group` (two columns), `label` left of the control
};

using FieldRef = std::variant<bool Config::*, int Config::*, double Config::*,
                              std::string Config::*, std::optional<int> Config::*>;

struct SettingField {
    const char* section;
    const char* key;
    FieldRef member;
    Kind kind;
    // Int and Float: the accepted range; step is the spin box's step.
    double min = 0;
    double max = 0;
    double step = 1;
    // Choice: the accepted values as written. Int: the values a box offers
    // (a value from the file that it does not offer is shown as well).
    std::span<const char* const> choices = {};
    // The tab (one of kSettingsTabs) showing the field; nullptr: file only.
    const char* tab = nullptr;
    Layout layout = Layout::Page;
    const char* group = nullptr;
    // Shown beside or above the control; messages name the field by it
    // (without a trailing colon).
    const char* label = nullptr;
    // A heading above a check box ("Startup Options").
    const char* heading = nullptr;
    // Fields of one tab are shown in table order; a lower position puts a
    // field before those of a higher one.
    int position = 0;
    // Folder and File: the chooser's title; File: its name filter.
    const char* browse_title = nullptr;
    const char* browse_filter = nullptr;
};

// The dialog's tabs, in order.
inline constexpr const char* kSettingsTabs[] = {"General",   "Audio",  "Detection", "Alert Audio",
                                                "Streaming", "Upload", "Webhook",   "Filters"};

// Every setting of the file, in the order the file is read and written,
// grouped by section. The read-only [debug] keys are not in it.
const std::vector<SettingField>& setting_fields();

// The entry for a section and key (the key without regard to case), or nullptr.
const SettingField* find_setting(std::string_view section, std::string_view key);

// The fields of one tab in the order the dialog shows them.
std::vector<const SettingField*> tab_fields(std::string_view tab);

// The field's name for the user: its label without the trailing colon, or
// "[section] key" for a field the dialog does not show.
std::string field_name(const SettingField& field);

// Value texts, as the file holds them and the dialog's controls give them.
// Optional sign and decimal digits, blanks around allowed, within int.
std::optional<int> parse_int(std::string_view text);
// [+-] digits [. digits] [e [+-] digits] (or digits only after the point),
// blanks around allowed; finite only.
std::optional<double> parse_float(std::string_view text);
// 1/yes/true/on and 0/no/false/off in any case.
std::optional<bool> parse_bool(std::string_view text);
// A device index; empty, "default", "none", a negative number or any other
// text is none (the system default device).
std::optional<int> parse_device(std::string_view text);

// The field's value in `config` as the file writes it.
std::string value_text(const SettingField& field, const Config& config);
// The default as the file writes it.
std::string default_text(const SettingField& field);

// What checking one value text found.
struct ValueCheck {
    enum class Result {
        Ok,         // the value may be stored
        NotOfKind,  // not a number, boolean, ... at all
        BreaksRule  // of its kind, but outside the range, not a choice, not https
    };
    Result result = Result::Ok;
    // BreaksRule: the value as a message shows it (a refused address only by
    // its scheme and host) and why ("is outside 1 to 20"); NotOfKind: only
    // why ("not an integer"). A secret is never part of either.
    std::string shown;
    std::string why;
    // BreaksRule: the text used instead (the default, or the addresses that
    // pass) and how to say so ("the default 9 is used instead").
    std::string instead;
    std::string instead_note;
    explicit operator bool() const { return result == Result::Ok; }
};

// Checks `text` against the field's kind and rule. A choice that matches
// without regard to case is Ok (store_value writes it as the table does).
ValueCheck check_value(const SettingField& field, std::string_view text);

// Stores a text that check_value passed (or its `instead`) into `config`.
void store_value(const SettingField& field, std::string_view text, Config& config);

// The range or choices as the user reads them ("1 to 20", "local, remote
// or both"); empty when any value of the kind is accepted.
std::string rule_text(const SettingField& field);

// An address for a message: scheme and host only, without user, password,
// path or query ("http://discord.com/…").
std::string redacted_address(std::string_view address);

}  // namespace nimbuswatch::config
