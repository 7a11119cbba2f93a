/*
 * Builds the vessard command tree on CLI11 and turns an argument vector into either a parsed Cli
 * value or a ParseExit carrying help or a usage error. parse_cli works in stages: prescan walks
 * the raw words to catch what CLI11 reads differently, the remaining words go to CLI11 reversed,
 * then leftover words, missing values, repeated or malformed occurrences and required positionals
 * are checked in that order, and build_result reads the values off the chain of selected commands.
 * Help and error texts are rendered here rather than by CLI11, through render_help_with, which
 * HelpFormatter also uses so App::help() gives the same text. Marker words stand in for bare
 * flags, a lone "++" and an empty "=" value while CLI11 parses, and restore_word turns them back
 * before values are shown or returned.
 */
#include "vessard/src/cli/command_tree.hpp"

#include "messaging/src/config.hpp"
#include "vessard_shared/src/config/bytes.hpp"
#include "vessard_shared/src/config/text.hpp"

#include <expected>
#include <CLI/CLI.hpp>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <string_view>

namespace vessard::cli {

namespace text = vessard_shared::config::text;

namespace {

// Bare flags record this value; `--flag=value` records the value, which is a
// usage error (flags take no value).
constexpr std::string_view kFlagMark = "\x1f" "flag";
// CLI11 reads a lone "++" as the end of a subcommand; this tree has no such
// notion, so the word is carried through the parse under another name.
constexpr std::string_view kPlusPlus = "\x1f++";
// CLI11 reads "--opt=" as "--opt" and takes the next word as its value; the
// empty value joined by "=" is carried through the parse under this name.
constexpr std::string_view kEmptyValue = "\x1f" "empty";

std::string restore_word(const std::string& word) {
    if (word == kPlusPlus) return "++";
    if (word == kEmptyValue) return "";
    return word;
}

// ---------------------------------------------------------------------------
// Styles

struct Style {
    // When false every style returns the text unchanged, so plain output carries no escape bytes.
    bool on = false;
    std::string wrap(std::string_view code, std::string_view s) const {
        if (!on) return std::string(s);
        // The ANSI prefix is closed by a reset after the text, so styling never runs into what
        // follows.
        return fmt::format("{}{}\x1b[0m", code, s);
    }
    std::string heading(std::string_view s) const { return wrap("\x1b[1m\x1b[32m", s); }
    std::string error_label(std::string_view s) const { return wrap("\x1b[1m\x1b[31m", s); }
    std::string literal(std::string_view s) const { return wrap("\x1b[1m\x1b[36m", s); }
    std::string placeholder(std::string_view s) const { return wrap("\x1b[36m", s); }
    std::string valid(std::string_view s) const { return wrap("\x1b[32m", s); }
    std::string invalid(std::string_view s) const { return wrap("\x1b[33m", s); }
};

bool colour_for(int fd) {
    // Colour is on only for a terminal, with NO_COLOR unset or empty, and with TERM set and not
    // "dumb"; an unset TERM turns it off as well.
    if (::isatty(fd) != 1) return false;
    const char* no_color = std::getenv("NO_COLOR");
    if (no_color != nullptr && no_color[0] != '\0') return false;
    const char* term = std::getenv("TERM");
    return term != nullptr && std::string_view(term) != "dumb";
}

// Display columns of a UTF-8 text (one per code point; the tree's texts hold
// no wide characters).
std::size_t columns(std::string_view s) {
    std::size_t n = 0;
    for (unsigned char c : s) {
        // Counts every byte that is not a UTF-8 continuation byte (10xxxxxx), giving one per code
        // point: "é" is two bytes but one column.
        if ((c & 0xC0) != 0x80) ++n;
    }
    return n;
}

// ---------------------------------------------------------------------------
// What the tree declares about its options

bool is_help(const CLI::Option* opt) {
    const auto& l = opt->get_lnames();
    // Help is recognised by its first long name, the one set_help_flag declares in
    // build_cli_command and add_command.
    return !l.empty() && l.front() == "help";
}

// Flags are the non-positional options that take no value.
bool is_flag(const CLI::Option* opt) { return !opt->get_positional() && opt->get_expected_max() == 0; }

// The first long name is the main one; the underscore spellings declared after it are aliases.
// Every non-positional option declared here has a long name, so front() has an element.
std::string main_long(const CLI::Option* opt) { return "--" + opt->get_lnames().front(); }

// "--profile <PROFILE>", "--offline", "<NAME>"
std::string usage_form(const CLI::Option* opt) {
    // Positionals show only their type name, which add_positional sets to NAME.
    if (opt->get_positional()) return fmt::format("<{}>", opt->get_type_name());
    if (is_flag(opt)) return main_long(opt);
    return fmt::format("{} <{}>", main_long(opt), opt->get_type_name());
}

// The same, quoted, with the name and the placeholder styled apart.
std::string quoted_usage_form(const CLI::Option* opt, const Style& st) {
    if (opt->get_positional()) return fmt::format("'{}'", st.placeholder(usage_form(opt)));
    if (is_flag(opt)) return fmt::format("'{}'", st.literal(main_long(opt)));
    return fmt::format("'{} {}'", st.literal(main_long(opt)), st.placeholder(fmt::format("<{}>", opt->get_type_name())));
}

enum class ValueParser { Text, Bytes, SignedInt };

ValueParser value_parser_of(const CLI::Option* opt) {
    // Only four options are parsed as numbers: the three limits through the byte-size parser and
    // the thread count as a signed integer; every other value stays text and is not checked.
    if (opt->get_positional() || is_flag(opt)) return ValueParser::Text;
    const std::string& name = opt->get_lnames().front();
    if (name == "storage-limit" || name == "bandwidth-limit" || name == "spool-limit") return ValueParser::Bytes;
    if (name == "num-threads") return ValueParser::SignedInt;
    return ValueParser::Text;
}

// The partner of a pair flag (each overrides the other), or "".
std::string_view pair_partner(std::string_view name) {
    // Both directions are listed so a lookup from either member finds the other.
    static const std::map<std::string_view, std::string_view> pairs = {
        {"wakelock", "no-wakelock"}, {"no-wakelock", "wakelock"}, {"offline", "online"},
        {"online", "offline"},       {"reaper", "no-reaper"},     {"no-reaper", "reaper"},
    };
    auto it = pairs.find(name);
    return it == pairs.end() ? std::string_view() : it->second;
}

// A signed 64-bit decimal: an optional sign, then digits.
std::expected<std::int64_t, std::string> parse_signed_decimal(std::string_view s) {
    if (s.empty()) return std::unexpected(std::string("cannot parse integer from empty string"));
    bool negative = s.front() == '-';
    // A leading '+' is stripped and the sign rebuilt because std::from_chars accepts '-' but not
    // '+': "+42" becomes "42" and gives 42.
    std::string_view digits = (s.front() == '+' || s.front() == '-') ? s.substr(1) : s;
    // A lone sign leaves no digits, so "-" and "+" are refused as invalid digits.
    if (digits.empty()) return std::unexpected(std::string("invalid digit found in string"));
    // Scanning the digits first leaves only range errors for from_chars to find.
    for (char c : digits) {
        if (c < '0' || c > '9') return std::unexpected(std::string("invalid digit found in string"));
    }
    std::string normalised = negative ? "-" + std::string(digits) : std::string(digits);
    std::int64_t value = 0;
    auto [ptr, ec] = std::from_chars(normalised.data(), normalised.data() + normalised.size(), value);
    // Overflow names its direction from the sign: "9223372036854775808" is too large,
    // "-9223372036854775809" too small, while "-9223372036854775808" still fits.
    if (ec == std::errc::result_out_of_range) {
        return std::unexpected(std::string(negative ? "number too small to fit in target type"
                                                    : "number too large to fit in target type"));
    }
    if (ec != std::errc() || ptr != normalised.data() + normalised.size()) {
        return std::unexpected(std::string("invalid digit found in string"));
    }
    return value;
}

std::expected<std::int64_t, std::string> parse_value(ValueParser parser, std::string_view value) {
    // Byte sizes go to the shared byte parser; the other numeric option is a signed decimal.
    if (parser == ValueParser::Bytes) return vessard_shared::config::env::parse_bytes(value);
    if (value.empty()) return std::unexpected(std::string("cannot parse integer from empty string"));
    return parse_signed_decimal(value);
}

// ---------------------------------------------------------------------------
// Help

std::vector<const CLI::App*> command_path(const CLI::App& command) {
    std::vector<const CLI::App*> path;
    // Walks parents up to the root and then reverses, so path[0] is the root and path.back() the
    // command itself, e.g. root, profile, update.
    for (const CLI::App* a = &command; a != nullptr; a = a->get_parent()) path.push_back(a);
    std::reverse(path.begin(), path.end());
    return path;
}

// Positionals are left to the Arguments section, and help is moved to the end whatever its
// declaration order.
std::vector<const CLI::Option*> listed_options(const CLI::App& command) {
    std::vector<const CLI::Option*> out;
    const CLI::Option* help = nullptr;
    for (const CLI::Option* opt : command.get_options()) {
        if (opt->get_positional()) continue;
        if (is_help(opt)) {
            help = opt;
            continue;
        }
        out.push_back(opt);
    }
    if (help) out.push_back(help);
    return out;
}

std::vector<const CLI::Option*> positionals(const CLI::App& command) {
    std::vector<const CLI::Option*> out;
    for (const CLI::Option* opt : command.get_options()) {
        if (opt->get_positional()) out.push_back(opt);
    }
    return out;
}

bool positional_required(const CLI::Option* opt) { return opt->get_required(); }

// Builds e.g. "vessard profile update [OPTIONS] [NAME]": the root is printed as the program name,
// so path[0] is skipped; [OPTIONS] appears only when some option other than help exists, required
// positionals show as <NAME>, optional ones as [NAME], and <COMMAND> is added when the command has
// subcommands.
std::string usage_line(const CLI::App& command, std::string_view program, const Style& st) {
    std::string out = st.literal(program);
    auto path = command_path(command);
    for (std::size_t i = 1; i < path.size(); ++i) out += " " + st.literal(path[i]->get_name());
    bool has_options = false;
    for (const CLI::Option* opt : listed_options(command)) {
        if (!is_help(opt)) has_options = true;
    }
    if (has_options) out += " " + st.placeholder("[OPTIONS]");
    for (const CLI::Option* opt : positionals(command)) {
        std::string form = positional_required(opt) ? fmt::format("<{}>", opt->get_type_name())
                                                    : fmt::format("[{}]", opt->get_type_name());
        out += " " + st.placeholder(form);
    }
    if (!command.get_subcommands({}).empty()) out += " " + st.placeholder("<COMMAND>");
    return out;
}

// One row of a help section; plain and styled hold the same left column so width can be measured
// without escape bytes.
struct HelpEntry {
    std::string plain;   // left column, for alignment
    std::string styled;  // left column as printed
    std::string help;
};

void render_section(std::string& out, std::string_view heading, const std::vector<HelpEntry>& entries,
                    const Style& st) {
    if (entries.empty()) return;
    std::size_t width = 0;
    for (const auto& e : entries) width = std::max(width, columns(e.plain));
    out += fmt::format("\n{}\n", st.heading(heading));
    for (const auto& e : entries) {
        // The widest plain column sets the alignment and each row is padded to two spaces past it:
        // with "-y, --yes" (9) and "-h, --help" (10), the first gets 3 spaces and the second 2, so
        // both help texts start at the same column.
        std::string pad(width - columns(e.plain) + 2, ' ');
        out += fmt::format("  {}{}{}\n", e.styled, pad, e.help);
    }
}

std::string render_help_with(const CLI::App& command, std::string_view program, const Style& st) {
    std::string out;
    // Sections follow in a fixed order: description, usage line, then Commands, Arguments and
    // Options, each left out when it has no entries.
    if (!command.get_description().empty()) out += command.get_description() + "\n\n";
    out += fmt::format("{} {}\n", st.heading("Usage:"), usage_line(command, program, st));

    std::vector<HelpEntry> commands;
    for (const CLI::App* sub : command.get_subcommands({})) {
        commands.push_back({sub->get_name(), st.literal(sub->get_name()), sub->get_description()});
    }
    render_section(out, "Commands:", commands, st);

    std::vector<HelpEntry> arguments;
    for (const CLI::Option* opt : positionals(command)) {
        std::string form = positional_required(opt) ? fmt::format("<{}>", opt->get_type_name())
                                                    : fmt::format("[{}]", opt->get_type_name());
        arguments.push_back({form, st.placeholder(form), opt->get_description()});
    }
    render_section(out, "Arguments:", arguments, st);

    std::vector<HelpEntry> options;
    for (const CLI::Option* opt : listed_options(command)) {
        std::string plain;
        std::string styled;
        const auto& shorts = opt->get_snames();
        if (!shorts.empty()) {
            plain = fmt::format("-{}, ", shorts.front());
            styled = st.literal(fmt::format("-{}", shorts.front())) + ", ";
        } else {
            // Options with no short name are indented by four spaces, the width of "-y, ", so the
            // long names line up.
            plain = "    ";
            styled = "    ";
        }
        plain += main_long(opt);
        styled += st.literal(main_long(opt));
        if (!is_flag(opt)) {
            std::string value = fmt::format("<{}>", opt->get_type_name());
            plain += " " + value;
            styled += " " + st.placeholder(value);
        }
        std::string help = opt->get_description();
        const auto& longs = opt->get_lnames();
        // Long names past the first are listed as aliases: reset's --yes shows "[aliases:
        // --force]".
        if (longs.size() > 1) {
            std::vector<std::string> aliases;
            for (std::size_t i = 1; i < longs.size(); ++i) aliases.push_back(st.literal("--" + longs[i]));
            help += fmt::format(" [aliases: {}]", fmt::join(aliases, ", "));
        }
        options.push_back({plain, styled, help});
    }
    render_section(out, "Options:", options, st);
    return out;
}

// CLI11's help hook, so App::help() renders the same text as `-h`.
class HelpFormatter : public CLI::Formatter {
public:
    HelpFormatter(std::string program, bool colour) : program_(std::move(program)), colour_(colour) {}
    // The name and mode CLI11 passes are ignored; the text depends only on the command and on the
    // program name and colour fixed at construction.
    std::string make_help(const CLI::App* app, std::string, CLI::AppFormatMode) const override {
        return render_help_with(*app, program_, Style{colour_});
    }

private:
    std::string program_;
    bool colour_;
};

// ---------------------------------------------------------------------------
// Declaration helpers

CLI::Option* add_value_option(CLI::App* app, const std::string& names, std::string_view value_name,
                              const std::string& help) {
    CLI::Option* opt = app->add_option(names, help);
    opt->type_name(std::string(value_name));
    // TakeAll keeps every occurrence's value in results(), so check_occurrences can read the first
    // one and report a repeat in this file's wording.
    opt->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    return opt;
}

CLI::Option* add_bare_flag(CLI::App* app, const std::vector<std::string>& names, const std::string& help) {
    std::string declared;
    for (const auto& n : names) {
        if (!declared.empty()) declared += ",";
        // Each name is declared with kFlagMark as its default, e.g. "--yes{MARK}" joined by
        // commas; a bare flag then records the mark while "--yes=x" records "x", which
        // check_occurrences tells apart.
        declared += fmt::format("{}{{{}}}", n, kFlagMark);
    }
    CLI::Option* opt = app->add_flag(declared);
    opt->description(help);
    opt->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    return opt;
}

CLI::Option* add_positional(CLI::App* app, const std::string& name, const std::string& help, bool required) {
    CLI::Option* opt = app->add_option(name, help);
    // Every positional here shows as NAME in usage and help.
    opt->type_name("NAME");
    if (required) opt->required();
    return opt;
}

CLI::App* add_command(CLI::App* parent, const std::string& name, const std::string& help) {
    CLI::App* app = parent->add_subcommand(name, help);
    app->set_help_flag("-h,--help", "Print help");
    // Unknown words then land in remaining() instead of failing the parse, so parse_cli can report
    // them with its own wording and this command's usage.
    app->allow_extras(true);
    return app;
}

// ---------------------------------------------------------------------------
// Parse

std::string display_program(const std::string& argv0) {
    // Keeps only the last path component: "/usr/bin/vessard" gives "vessard". An empty name or one
    // that is not UTF-8 falls back to "vessard" so error text stays printable.
    std::string name = std::filesystem::path(argv0).filename().string();
    if (name.empty() || !text::valid_utf8(name)) return "vessard";
    return name;
}

struct Failure {
    std::string message;        // after "error: "
    const CLI::App* usage_of;   // nullptr: no usage line
};

ParseExit usage_error(const Failure& failure, std::string_view program, const Style& st) {
    // The text is "error: ...", then the usage line of usage_of when set, then the --help hint; it
    // returns with 2 and true, the pair also used when help is printed for a command given no
    // subcommand.
    std::string out = fmt::format("{} {}\n", st.error_label("error:"), failure.message);
    if (failure.usage_of) {
        out += fmt::format("\n{} {}\n", st.heading("Usage:"), usage_line(*failure.usage_of, program, st));
    }
    out += fmt::format("\nFor more information, try '{}'.\n", st.literal("--help"));
    return ParseExit{2, true, out};
}

std::string quoted_invalid(std::string_view s, const Style& st) { return fmt::format("'{}'", st.invalid(s)); }
std::string quoted_literal(std::string_view s, const Style& st) { return fmt::format("'{}'", st.literal(s)); }

// The word the user typed for an extra argument, as CLI11 kept it.
std::string first_extra(const CLI::App& app) {
    auto rest = app.remaining(false);
    return rest.empty() ? std::string() : restore_word(rest.front());
}

const CLI::Option* option_named(const CLI::App& app, std::string_view word) {
    for (const CLI::Option* opt : app.get_options()) {
        if (opt->get_positional()) continue;
        for (const auto& l : opt->get_lnames()) {
            // Matches any long spelling, so "--storage_limit" finds the same option as
            // "--storage-limit"; positionals are skipped since their names are not words on the
            // line.
            if (word == "--" + l) return opt;
        }
    }
    return nullptr;
}

// Checks every option occurrence in the order it was parsed: the same
// argument twice, a value given to a flag, a value its parser refuses.
std::optional<Failure> check_occurrences(const CLI::App& app, const Style& st) {
    std::map<const CLI::Option*, std::size_t> seen;
    for (const CLI::Option* opt : app.parse_order()) {
        // The post-increment gives 0 for an option's first occurrence and 1 for its second;
        // positionals are counted but never checked.
        std::size_t index = seen[opt]++;
        if (opt->get_positional()) continue;
        // The second occurrence of an option is refused: "--debug --debug" gives "the argument
        // '--debug' cannot be used multiple times".
        if (index == 1) {
            return Failure{fmt::format("the argument {} cannot be used multiple times", quoted_usage_form(opt, st)),
                           &app};
        }
        if (index > 1) continue;
        // index is 0 here, so this is the value of the first occurrence, kept by TakeAll.
        const std::string& value = opt->results().at(index);
        if (is_flag(opt)) {
            // Anything but the mark means the flag was given "=value", e.g. "--background=yes".
            if (value != kFlagMark) {
                return Failure{fmt::format("unexpected value {} for {} found; no more were expected",
                                           quoted_invalid(value, st), quoted_literal(main_long(opt), st)),
                               &app};
            }
            continue;
        }
        ValueParser parser = value_parser_of(opt);
        if (parser == ValueParser::Text) continue;
        // A bad number gets no usage line (nullptr): "--num-threads 4x" gives "invalid value '4x'
        // for '--num-threads <NUM_THREADS>': invalid digit found in string".
        if (auto parsed = parse_value(parser, restore_word(value)); !parsed) {
            return Failure{fmt::format("invalid value {} for {}: {}", quoted_invalid(restore_word(value), st),
                                       quoted_usage_form(opt, st), parsed.error()),
                           nullptr};
        }
    }
    return std::nullopt;
}

std::optional<std::string> value_of(const CLI::App& app, std::string_view long_name) {
    const CLI::Option* opt = app.get_option_no_throw("--" + std::string(long_name));
    if (opt == nullptr || opt->count() == 0) return std::nullopt;
    // Looked up by the main long name; only the first result is used, restored so the empty-value
    // marker reads as "".
    return restore_word(opt->results().front());
}

std::optional<std::string> positional_value(const CLI::App& app) {
    for (const CLI::Option* opt : app.get_options()) {
        // Returns the first positional that received a value; each command declared here has at
        // most one.
        if (opt->get_positional() && opt->count() > 0) return restore_word(opt->results().front());
    }
    return std::nullopt;
}

bool flag_set(const CLI::App& app, std::string_view long_name) {
    const CLI::Option* opt = app.get_option_no_throw("--" + std::string(long_name));
    return opt != nullptr && opt->count() > 0;
}

// Of a pair of flags, the one given last wins and its partner reads as not
// given.
bool pair_flag(const CLI::App& app, std::string_view long_name) {
    const CLI::Option* opt = app.get_option_no_throw("--" + std::string(long_name));
    const CLI::Option* partner = app.get_option_no_throw("--" + std::string(pair_partner(long_name)));
    bool set = false;
    // Replays the parse order: each occurrence of the flag sets the result and each of its partner
    // clears it, so "--offline --online" reads online only and "--online --offline" offline only.
    for (const CLI::Option* o : app.parse_order()) {
        if (o == opt) set = true;
        if (o == partner) set = false;
    }
    return set;
}

std::optional<std::int64_t> number_of(const CLI::App& app, std::string_view long_name) {
    auto text_value = value_of(app, long_name);
    if (!text_value) return std::nullopt;
    const CLI::Option* opt = app.get_option_no_throw("--" + std::string(long_name));
    auto parsed = parse_value(value_parser_of(opt), *text_value);
    // A parse failure gives nullopt, but build_result only runs after check_occurrences has
    // refused values that do not parse.
    return parsed ? std::optional<std::int64_t>(*parsed) : std::nullopt;
}

Cli build_result(const std::vector<const CLI::App*>& chain) {
    // chain[0] is the root and chain[1] the top-level command; parse_cli gets here only when the
    // deepest command has no subcommands, so a top-level command is present.
    const CLI::App& cmd = *chain.at(1);
    const std::string& name = cmd.get_name();
    if (name == "launch") {
        return Cli{LaunchArgs{value_of(cmd, "profile"), flag_set(cmd, "background"), flag_set(cmd, "debug")}};
    }
    if (name == "stop") return Cli{StopArgs{}};
    if (name == "reset") return Cli{ResetArgs{flag_set(cmd, "yes")}};
    if (name == "status") return Cli{StatusArgs{}};
    if (name == "install") return Cli{InstallArgs{}};
    if (name == "uninstall") return Cli{UninstallArgs{}};

    // What remains is profile, and a profile subcommand is selected because profile alone is
    // answered with help earlier; a name not matched below falls through to update.
    const CLI::App& sub = *chain.at(2);
    const std::string& sub_name = sub.get_name();
    // create and delete require their positional and parse_cli checks that before calling here, so
    // the empty fallback is not reached.
    if (sub_name == "create") return Cli{ProfileCommand{ProfileCreate{positional_value(sub).value_or("")}}};
    if (sub_name == "get") return Cli{ProfileCommand{ProfileGet{positional_value(sub)}}};
    if (sub_name == "delete") return Cli{ProfileCommand{ProfileDelete{positional_value(sub).value_or("")}}};
    if (sub_name == "list") return Cli{ProfileCommand{ProfileList{}}};
    ProfileUpdate u;
    u.name = positional_value(sub);
    u.storage_limit = number_of(sub, "storage-limit");
    u.bandwidth_limit = number_of(sub, "bandwidth-limit");
    u.spool_limit = number_of(sub, "spool-limit");
    u.storage_path = value_of(sub, "storage-path");
    u.num_threads = number_of(sub, "num-threads");
    // Each pair is read from both sides, so at most one of wakelock and no_wakelock is true, and
    // likewise for the other two pairs; with neither given both are false.
    u.wakelock = pair_flag(sub, "wakelock");
    u.no_wakelock = pair_flag(sub, "no-wakelock");
    u.offline = pair_flag(sub, "offline");
    u.online = pair_flag(sub, "online");
    u.reaper = pair_flag(sub, "reaper");
    u.no_reaper = pair_flag(sub, "no-reaper");
    u.api_key = value_of(sub, "api-key");
    u.current_org_id = value_of(sub, "current-org-id");
    u.video_codec = value_of(sub, "video-codec");
    return Cli{ProfileCommand{std::move(u)}};
}

}  // namespace

// Decided separately per stream, so help piped to a file stays plain while errors on a terminal
// are coloured.
OutputColours detect_output_colours() { return OutputColours{colour_for(STDOUT_FILENO), colour_for(STDERR_FILENO)}; }

std::string render_help(const CLI::App& command, std::string_view program, bool colour) {
    return render_help_with(command, program, Style{colour});
}

std::unique_ptr<CLI::App> build_cli_command() {
    auto app = std::make_unique<CLI::App>("Korvalith Vessard CLI.", "vessard");
    app->formatter(std::make_shared<HelpFormatter>("vessard", false));  // inherited by every subcommand
    app->set_help_flag("-h,--help", "Print help");
    app->allow_extras(true);
    // Accepts none or one subcommand; with none, parse_cli prints the root's help with code 2
    // since the root has subcommands.
    app->require_subcommand(0, 1);

    CLI::App* launch = add_command(app.get(), "launch", "Launch the vessard");
    add_value_option(launch, "--profile", "PROFILE", "Profile name to launch (from ~/.korvalith/vessard/profiles)");
    add_bare_flag(launch, {"--background"}, "Run the daemon in the background without terminal output");
    add_bare_flag(launch, {"--debug"}, "Enable debug mode");

    add_command(app.get(), "stop", "Stop the vessard");

    CLI::App* reset = add_command(
        app.get(), "reset",
        fmt::format("Remove all daemon state: recordings, database, and {} shared-memory artefacts",
                    tidepool::kLayerName));
    add_bare_flag(reset, {"-y", "--yes", "--force"},
                  "Skip the confirmation prompt \u2014 required for non-interactive use");

    add_command(app.get(), "status", "Show daemon status");
    add_command(app.get(), "install", "Install the vessard as a system service");
    add_command(app.get(), "uninstall", "Uninstall the vessard system service");

    CLI::App* profile = add_command(app.get(), "profile", "Manage daemon profiles");
    profile->require_subcommand(0, 1);
    build_profile_subcommands(profile);
    return app;
}

CLI::App* build_profile_subcommands(CLI::App* profile) {
    CLI::App* create = add_command(profile, "create", "Create a profile");
    add_positional(create, "name", "Profile name", true);

    CLI::App* update = add_command(profile, "update", "Update an existing profile");
    // update's name is optional; build_result leaves ProfileUpdate::name unset when it is not
    // given.
    add_positional(update, "name", "Profile name to update", false);
    // Each value option lists its kebab spelling first, which becomes the main name used in help
    // and messages, then its underscore aliases.
    add_value_option(update, "--storage-limit,--storage_limit", "STORAGE_LIMIT", "Storage limit in bytes");
    add_value_option(update, "--bandwidth-limit,--bandwidth_limit", "BANDWIDTH_LIMIT",
                     "Bandwidth limit in bytes per second");
    add_value_option(update, "--spool-limit,--spool_limit", "SPOOL_LIMIT",
                     "Video spool-backlog cap in bytes (0 disables the bound)");
    add_value_option(update, "--storage-path,--storage_path,--path_to_store_record", "STORAGE_PATH",
                     "Path where records should be stored");
    add_value_option(update, "--num-threads,--num_threads", "NUM_THREADS", "Number of worker threads");
    add_bare_flag(update, {"--wakelock"}, "Keep a wakelock while uploading");
    add_bare_flag(update, {"--no-wakelock"}, "Do not keep a wakelock while uploading");
    add_bare_flag(update, {"--offline"}, "Run in offline mode");
    add_bare_flag(update, {"--online"}, "Run in online mode");
    add_bare_flag(update, {"--reaper"}, "Reap fully-uploaded/cancelled recordings' local files and DB rows");
    add_bare_flag(update, {"--no-reaper"}, "Do not reap recordings; retain local files and DB rows");
    add_value_option(update, "--api-key,--api_key", "API_KEY", "API key used for authenticating the daemon");
    add_value_option(update, "--current-org-id,--current_org_id", "CURRENT_ORG_ID",
                     "Active organisation ID for scoping daemon operations");
    add_value_option(update, "--video-codec,--video_codec", "VIDEO_CODEC",
                     "Global RGB video codec: `h264_medium` (default), `h264_fast` (same encode at a faster "
                     "preset) or `h264_lossless`");

    CLI::App* get = add_command(profile, "get", "Get a profile's configuration");
    add_positional(get, "name", "Profile name to get", false);

    CLI::App* del = add_command(profile, "delete", "Delete a profile");
    add_positional(del, "name", "Profile name to delete", true);

    add_command(profile, "list", "List all configured daemon profiles");
    return profile;
}

bool is_negative_number(std::string_view word) {
    // Accepts '-' followed by digits and dots with at least one digit: "-5" and "-1.5" count,
    // while "-", "-." and "-1e3" do not.
    if (word.size() < 2 || word[0] != '-') return false;
    bool digit = false;
    for (char c : word.substr(1)) {
        if (c >= '0' && c <= '9') {
            digit = true;
        } else if (c != '.') {
            return false;
        }
    }
    return digit;
}

// A word that the parser reads as an option, never as a value.
bool looks_like_option(std::string_view word) {
    // So "-5" can follow an option as its value, while "--x" and "-y" cannot; a lone "-" is not an
    // option word.
    return word.size() > 1 && word[0] == '-' && !is_negative_number(word);
}

bool is_help_word(std::string_view word) { return word == "-h" || word == "--help"; }

// Only single-letter short names match; prescan uses this to spot "-y=...".
const CLI::Option* short_option_named(const CLI::App& app, char letter) {
    for (const CLI::Option* opt : app.get_options()) {
        if (opt->get_positional()) continue;
        for (const auto& s : opt->get_snames()) {
            if (s.size() == 1 && s.front() == letter) return opt;
        }
    }
    return nullptr;
}

// What CLI11 reads otherwise than the command line's convention, looked at
// before it parses: help anywhere wins over everything else on the line; a
// value option followed directly by another option word was given no value;
// "--opt=" gives the empty value; a flag with "=" and nothing after it has an
// unexpected value, and so has a short flag with "=" (CLI11 would name only
// the rest); a word that is not UTF-8 is refused with the usage of the
// command it stands in; "--" ends the options (the words after it are
// returned apart and are positional).
struct Prescan {
    std::vector<std::string> options;     // the words before "--"
    std::vector<std::string> positional;  // the words after it
    const CLI::App* help_of = nullptr;    // help was asked for this command
};

// Words are scanned from index 1, past the program name, and current follows the subcommand words
// as they appear, so each fault is reported with the usage of the command reached so far.
std::expected<Prescan, Failure> prescan(const std::vector<std::string>& args, CLI::App& root, const Style& st) {
    Prescan out;
    CLI::App* current = &root;
    // The first fault on the line; reported unless help follows it.
    std::optional<Failure> failure;
    // Only the first fault is kept, and scanning goes on so that a help word later on the line can
    // still win.
    auto fail = [&](Failure f) {
        if (!failure) failure = std::move(f);
    };
    auto check_utf8 = [&](const std::string& word) {
        if (!text::valid_utf8(word)) fail(Failure{"invalid UTF-8 was detected in one or more arguments", current});
    };
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string& word = args[i];
        if (word == "--") {
            out.positional.assign(args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
            for (const auto& p : out.positional) check_utf8(p);
            break;
        }
        check_utf8(word);
        // Help returns at once, before any stored fault is looked at: "profile update --offline=
        // -h" prints update's help instead of the flag error.
        if (is_help_word(word)) {
            out.help_of = current;
            return out;
        }
        out.options.push_back(word);
        // The name is the part before '=': "--num-threads=4" looks up "--num-threads". Names the
        // current command does not declare are left for CLI11 and the leftover-word check.
        if (word.starts_with("--")) {
            const auto eq = word.find('=');
            const std::string name = word.substr(0, eq);
            const CLI::Option* opt = option_named(*current, name);
            if (opt == nullptr) continue;
            const bool empty_value = eq != std::string::npos && eq + 1 == word.size();
            if (is_flag(opt)) {
                // A flag ending in "=" has an empty value, reported as the unexpected value '';
                // "--offline=x" is left to check_occurrences.
                if (empty_value) {
                    fail(Failure{fmt::format("unexpected value {} for {} found; no more were expected",
                                             quoted_invalid("", st), quoted_literal(main_long(opt), st)),
                                 current});
                }
                continue;
            }
            if (empty_value) {
                // "--api-key=" is rewritten with kEmptyValue after the "=", so CLI11 sees a joined
                // value instead of taking the next word; value_of restores it to "".
                out.options.back() = name + "=" + std::string(kEmptyValue);
                continue;
            }
            // A value joined by "=" needs no next word.
            if (eq != std::string::npos) continue;
            // A separated value option followed by an option word lacks its value:
            // "--storage-limit --offline" fails naming '--storage-limit <STORAGE_LIMIT>'. A
            // negative number such as "-5" is still taken as the value.
            if (i + 1 < args.size() && looks_like_option(args[i + 1])) {
                fail(Failure{fmt::format("a value is required for {} but none was supplied", quoted_usage_form(opt, st)),
                             current});
                continue;
            }
            // The value word is consumed here, so it is never read as a subcommand: in "launch
            // --profile stop" the word "stop" stays the profile name.
            if (i + 1 < args.size()) {
                check_utf8(args[i + 1]);
                out.options.push_back(args[++i]);
            }
            continue;
        }
        // A short option with "=" right after its letter, e.g. "-y=1", is refused whole, naming
        // '-y=1'.
        if (word.size() > 2 && word[0] == '-' && word[2] == '=' && short_option_named(*current, word[1]) != nullptr) {
            fail(Failure{fmt::format("unexpected argument {} found", quoted_invalid(word, st)), current});
            continue;
        }
        // A plain word naming a subcommand of the current command moves current down; other plain
        // words are left for CLI11.
        if (!word.starts_with("-")) {
            for (CLI::App* sub : current->get_subcommands({})) {
                if (sub->check_name(word)) {
                    current = sub;
                    break;
                }
            }
        }
    }
    if (failure) return std::unexpected(std::move(*failure));
    return out;
}

ParseOutcome parse_cli(const std::vector<std::string>& args, OutputColours colours) {
    // An empty argument vector falls back to the default program name.
    const std::string program = display_program(args.empty() ? std::string() : args.front());
    const Style err{colours.stderr_colour};
    const Style out{colours.stdout_colour};

    auto app = build_cli_command();

    auto scanned = prescan(args, *app, err);
    if (!scanned) return usage_error(scanned.error(), program, err);
    // Prescan faults use stderr styling, while requested help uses stdout styling.
    if (scanned->help_of != nullptr) return ParseExit{0, false, render_help_with(*scanned->help_of, program, out)};
    std::vector<std::string> words;
    for (auto it = scanned->options.rbegin(); it != scanned->options.rend(); ++it) {
        words.push_back(*it == "++" ? std::string(kPlusPlus) : *it);
    }

    bool missing_value = false;
    bool help_requested = false;
    try {
        app->parse(words);
    } catch (const CLI::CallForHelp&) {
        help_requested = true;
    } catch (const CLI::RequiredError&) {
        // Reported below, after the checks that come earlier on the line.
    } catch (const CLI::ArgumentMismatch&) {
        // Taken to mean a value option at the end of the line had no value; reported only after
        // the leftover-word check below.
        missing_value = true;
    } catch (const CLI::ParseError& e) {
        // Any other CLI11 error is reported with CLI11's own message and the root's usage.
        return usage_error({e.what(), app.get()}, program, err);
    }

    std::vector<const CLI::App*> chain{app.get()};
    CLI::App* deepest_app = app.get();
    // Follows the first selected subcommand of each command from the root down, so chain holds
    // e.g. root, profile, update, with deepest_app the last.
    for (;;) {
        auto subs = deepest_app->get_subcommands();
        if (subs.empty()) break;
        deepest_app = subs.front();
        chain.push_back(deepest_app);
    }

    // The words after "--" fill the command's free positionals in order.
    if (!help_requested) {
        for (const std::string& word : scanned->positional) {
            CLI::Option* slot = nullptr;
            for (CLI::Option* opt : deepest_app->get_options()) {
                // Each word takes the first positional still without a value; with none free it is
                // an unexpected argument, as "b" in "vessard profile get a -- b".
                if (opt->get_positional() && opt->count() == 0) {
                    slot = opt;
                    break;
                }
            }
            if (slot == nullptr) {
                return usage_error({fmt::format("unexpected argument {} found", quoted_invalid(word, err)), deepest_app},
                                   program, err);
            }
            slot->add_result(word);
        }
    }

    if (help_requested) {
        // The first command along the chain whose own help option was counted is shown; otherwise
        // the deepest command's help.
        for (const CLI::App* a : chain) {
            if (a->get_help_ptr() != nullptr && a->get_help_ptr()->count() > 0) {
                return ParseExit{0, false, render_help_with(*a, program, out)};
            }
        }
        return ParseExit{0, false, render_help_with(*chain.back(), program, out)};
    }

    // Leftover words are checked from the root down and the first found is reported.
    for (const CLI::App* a : chain) {
        std::string extra = first_extra(*a);
        if (extra.empty() && a->remaining_size(false) == 0) continue;
        // A plain word where the command has subcommands is an unrecognized subcommand ("vessard
        // profile frob"); anything else is an unexpected argument ("vessard stop --x").
        bool word = !a->get_subcommands({}).empty() && (extra.empty() || extra.front() != '-');
        if (word) {
            return usage_error({fmt::format("unrecognized subcommand {}", quoted_invalid(extra, err)), a}, program,
                               err);
        }
        return usage_error({fmt::format("unexpected argument {} found", quoted_invalid(extra, err)), a}, program, err);
    }

    if (missing_value) {
        const CLI::App* deepest = chain.back();
        // The option missing its value is taken from the last word on the line with any "=..." cut
        // off; if no long name of the deepest command matches, the word itself is quoted.
        std::string last = args.empty() ? std::string() : args.back();
        if (auto eq = last.find('='); eq != std::string::npos) last.resize(eq);
        const CLI::Option* opt = option_named(*deepest, last);
        std::string form = opt ? quoted_usage_form(opt, err) : quoted_literal(last, err);
        return usage_error({fmt::format("a value is required for {} but none was supplied", form),
                            deepest},
                           program, err);
    }

    // Repeats, flag values and bad numbers are checked only after the faults above, command by
    // command from the root.
    for (const CLI::App* a : chain) {
        if (auto failure = check_occurrences(*a, err)) return usage_error(*failure, program, err);
    }

    const CLI::App* deepest = chain.back();
    // A command with subcommands that was given none, e.g. "vessard" or "vessard profile", prints
    // its help styled for stderr with code 2.
    if (!deepest->get_subcommands({}).empty()) {
        return ParseExit{2, true, render_help_with(*deepest, program, err)};
    }
    // Required positionals are checked last, which is why RequiredError was ignored above:
    // "vessard profile create" reports <NAME> as not provided.
    for (const CLI::Option* opt : positionals(*deepest)) {
        if (positional_required(opt) && opt->count() == 0) {
            return usage_error({fmt::format("the following required arguments were not provided:\n  {}",
                                            err.placeholder(usage_form(opt))),
                                deepest},
                               program, err);
        }
    }
    // Every check has passed, so the selected chain is turned into a Cli value.
    return build_result(chain);
}

}  // namespace vessard::cli
