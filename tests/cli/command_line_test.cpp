// The command tree, its help and its usage errors, run against the built
// executable; the profile commands; the program entry's error report.
#include "support.hpp"

#include "vessard/src/cli/command_tree.hpp"
#include "vessard/src/cli/entry.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vessard::cli::test {
namespace {

// The exact top-level help. It is compared both with the executable's output and with the
// in-process formatter, so all three must change together. Commands appear in tree order, not
// sorted.
const std::string kTopHelp =
    "Korvalith Vessard CLI.\n"
    "\n"
    "Usage: vessard <COMMAND>\n"
    "\n"
    "Commands:\n"
    "  launch     Launch the vessard\n"
    "  stop       Stop the vessard\n"
    "  reset      Remove all daemon state: recordings, database, and tidepool shared-memory artefacts\n"
    "  status     Show daemon status\n"
    "  install    Install the vessard as a system service\n"
    "  uninstall  Uninstall the vessard system service\n"
    "  profile    Manage daemon profiles\n"
    "\n"
    "Options:\n"
    "  -h, --help  Print help\n";

// Builds the exact standard error of a usage error: the message, then a Usage block only when
// usage is non-empty, then the --help hint. Invalid option values pass "", so for example
// usage_error("x", "") is "error: x\n\nFor more information, try '--help'.\n".
std::string usage_error(const std::string& message, const std::string& usage) {
    std::string out = "error: " + message + "\n";
    if (!usage.empty()) out += "\nUsage: " + usage + "\n";
    return out + "\nFor more information, try '--help'.\n";
}

// One run of the executable: the arguments and the exit status and both streams expected, compared
// exactly.
struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;  // exact standard output
    std::string err;  // exact standard error
};

// Each test gets its own TempHome, so profiles stored in one test never reach another. Runs inside
// one test share that home.
class CommandLine : public ::testing::Test {
protected:
    TempHome home;
};

// The cases show the exit rules. Asked-for help goes to standard output with status 0. Help shown
// because a subcommand is missing goes to standard error with status 2. Every usage error exits
// with 2.
TEST_F(CommandLine, HelpMissingSubcommandsAndUsageErrors) {
    const std::string profile_help =
        "Manage daemon profiles\n"
        "\n"
        "Usage: vessard profile <COMMAND>\n"
        "\n"
        "Commands:\n"
        "  create  Create a profile\n"
        "  update  Update an existing profile\n"
        "  get     Get a profile's configuration\n"
        "  delete  Delete a profile\n"
        "  list    List all configured daemon profiles\n"
        "\n"
        "Options:\n"
        "  -h, --help  Print help\n";
    // The alias shown in brackets, --force, is the same spelling the parser accepts, and a
    // repeated -y/--force is reported under the long name --yes.
    const std::string reset_help =
        "Remove all daemon state: recordings, database, and tidepool shared-memory artefacts\n"
        "\n"
        "Usage: vessard reset [OPTIONS]\n"
        "\n"
        "Options:\n"
        "  -y, --yes   Skip the confirmation prompt \u2014 required for non-interactive use [aliases: --force]\n"
        "  -h, --help  Print help\n";
    const std::string create_help =
        "Create a profile\n"
        "\n"
        "Usage: vessard profile create <NAME>\n"
        "\n"
        "Arguments:\n"
        "  <NAME>  Profile name\n"
        "\n"
        "Options:\n"
        "  -h, --help  Print help\n";
    // Option names are padded to the width of the longest one, "--profile <PROFILE>", and options
    // without a short form are indented past the "-h, " column.
    const std::string launch_help =
        "Launch the vessard\n"
        "\n"
        "Usage: vessard launch [OPTIONS]\n"
        "\n"
        "Options:\n"
        "      --profile <PROFILE>  Profile name to launch (from ~/.korvalith/vessard/profiles)\n"
        "      --background         Run the daemon in the background without terminal output\n"
        "      --debug              Enable debug mode\n"
        "  -h, --help               Print help\n";

    // No prefix or near match is ever accepted: "lauch", "stat" and "--prof" are all refused. A
    // flag given twice, an option given under its alias and its long name, or a flag given a value
    // with "=" is an error. A word that is not UTF-8 reports the usage of the deepest command
    // reached before it.
    const std::vector<Case> cases = {
        {{}, 2, "", kTopHelp},
        {{"--help"}, 0, kTopHelp, ""},
        {{"-h"}, 0, kTopHelp, ""},
        {{"profile"}, 2, "", profile_help},
        {{"profile", "--help"}, 0, profile_help, ""},
        {{"reset", "-h"}, 0, reset_help, ""},
        {{"profile", "create", "--help"}, 0, create_help, ""},
        // Help stands for the command it is given to, wherever it appears.
        {{"profile", "create", "lab", "--help"}, 0, create_help, ""},
        {{"help"}, 2, "", usage_error("unrecognized subcommand 'help'", "vessard <COMMAND>")},
        {{"profile", "help"}, 2, "", usage_error("unrecognized subcommand 'help'", "vessard profile <COMMAND>")},
        {{"lauch"}, 2, "", usage_error("unrecognized subcommand 'lauch'", "vessard <COMMAND>")},
        {{"--version"}, 2, "", usage_error("unexpected argument '--version' found", "vessard <COMMAND>")},
        {{"-V"}, 2, "", usage_error("unexpected argument '-V' found", "vessard <COMMAND>")},
        {{"launch", "--prof", "x"}, 2, "", usage_error("unexpected argument '--prof' found", "vessard launch [OPTIONS]")},
        {{"status", "now"}, 2, "", usage_error("unexpected argument 'now' found", "vessard status")},
        {{"profile", "create", "a", "b"}, 2, "",
         usage_error("unexpected argument 'b' found", "vessard profile create <NAME>")},
        {{"profile", "create"}, 2, "",
         usage_error("the following required arguments were not provided:\n  <NAME>", "vessard profile create <NAME>")},
        {{"profile", "delete"}, 2, "",
         usage_error("the following required arguments were not provided:\n  <NAME>", "vessard profile delete <NAME>")},
        {{"launch", "--profile"}, 2, "",
         usage_error("a value is required for '--profile <PROFILE>' but none was supplied", "vessard launch [OPTIONS]")},
        {{"profile", "update", "--storage-limit", "12x"}, 2, "",
         usage_error("invalid value '12x' for '--storage-limit <STORAGE_LIMIT>': Unknown byte unit in value: '12x'", "")},
        {{"profile", "update", "--num-threads", "abc"}, 2, "",
         usage_error("invalid value 'abc' for '--num-threads <NUM_THREADS>': invalid digit found in string", "")},
        {{"profile", "update", "--offline", "--offline"}, 2, "",
         usage_error("the argument '--offline' cannot be used multiple times", "vessard profile update [OPTIONS] [NAME]")},
        // An alias is the same argument as its long name.
        {{"profile", "update", "--storage-limit", "1", "--storage_limit", "2"}, 2, "",
         usage_error("the argument '--storage-limit <STORAGE_LIMIT>' cannot be used multiple times",
                     "vessard profile update [OPTIONS] [NAME]")},
        {{"reset", "-y", "--force"}, 2, "",
         usage_error("the argument '--yes' cannot be used multiple times", "vessard reset [OPTIONS]")},
        {{"launch", "--debug=false"}, 2, "",
         usage_error("unexpected value 'false' for '--debug' found; no more were expected", "vessard launch [OPTIONS]")},
        {{"launch", "--prof"}, 2, "", usage_error("unexpected argument '--prof' found", "vessard launch [OPTIONS]")},
        // An option word is never taken as another option's value, and a
        // flag given "=" with nothing after it has a value all the same.
        {{"profile", "update", "p", "--api-key", "--offline"}, 2, "",
         usage_error("a value is required for '--api-key <API_KEY>' but none was supplied",
                     "vessard profile update [OPTIONS] [NAME]")},
        {{"profile", "update", "p", "--storage-path", "--no-reaper"}, 2, "",
         usage_error("a value is required for '--storage-path <STORAGE_PATH>' but none was supplied",
                     "vessard profile update [OPTIONS] [NAME]")},
        {{"launch", "--profile", "--debug"}, 2, "",
         usage_error("a value is required for '--profile <PROFILE>' but none was supplied", "vessard launch [OPTIONS]")},
        {{"launch", "--profile", "-x"}, 2, "",
         usage_error("a value is required for '--profile <PROFILE>' but none was supplied", "vessard launch [OPTIONS]")},
        {{"launch", "--background="}, 2, "",
         usage_error("unexpected value '' for '--background' found; no more were expected", "vessard launch [OPTIONS]")},
        {{"reset", "--yes="}, 2, "",
         usage_error("unexpected value '' for '--yes' found; no more were expected", "vessard reset [OPTIONS]")},
        {{"profile", "create", "--", "a", "b"}, 2, "",
         usage_error("unexpected argument 'b' found", "vessard profile create <NAME>")},
        {{"stat"}, 2, "", usage_error("unrecognized subcommand 'stat'", "vessard <COMMAND>")},
        // Help wins over an option that lacks its value, before or after it.
        {{"launch", "--profile", "--help"}, 0, launch_help, ""},
        {{"launch", "--profile", "-h"}, 0, launch_help, ""},
        {{"launch", "--help", "--profile"}, 0, launch_help, ""},
        // "=" with nothing after it is the empty value, never the next word.
        {{"profile", "update", "--storage-limit=", "--offline"}, 2, "",
         usage_error("invalid value '' for '--storage-limit <STORAGE_LIMIT>': Invalid byte value: ''", "")},
        {{"profile", "update", "--num-threads=", "7"}, 2, "",
         usage_error("invalid value '' for '--num-threads <NUM_THREADS>': cannot parse integer from empty string", "")},
        {{"reset", "-y="}, 2, "", usage_error("unexpected argument '-y=' found", "vessard reset [OPTIONS]")},
        {{"reset", "-y=yes"}, 2, "", usage_error("unexpected argument '-y=yes' found", "vessard reset [OPTIONS]")},
        // A word that is not UTF-8 is refused with the usage of the command it stands in.
        {{"\xff"}, 2, "", usage_error("invalid UTF-8 was detected in one or more arguments", "vessard <COMMAND>")},
        {{"launch", "\xff"}, 2, "",
         usage_error("invalid UTF-8 was detected in one or more arguments", "vessard launch [OPTIONS]")},
        {{"profile", "update", "--api-key", "k\xff"}, 2, "",
         usage_error("invalid UTF-8 was detected in one or more arguments", "vessard profile update [OPTIONS] [NAME]")},
        {{"profile", "get", "--", "\xfe"}, 2, "",
         usage_error("invalid UTF-8 was detected in one or more arguments", "vessard profile get [NAME]")},
        {{"install"}, 0, "Install command is not implemented yet.\n", ""},
        {{"uninstall"}, 0, "Uninstall command is not implemented yet.\n", ""},
    };
    // SCOPED_TRACE labels each run with its full command line, so a failing comparison shows which
    // arguments were run.
    for (const auto& c : cases) {
        std::string label;
        for (const auto& a : c.args) label += " " + a;
        SCOPED_TRACE("vessard" + label);
        // run_vessard runs the built executable against this test's home and captures the exit
        // status and both output streams.
        RunResult r = run_vessard(c.args, home);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
    }

    // The same for a command whose help is long.
    const RunResult update_help = run_vessard({"profile", "update", "--help"}, home);
    ASSERT_EQ(update_help.status, 0);
    // Both forms put --help or -h where an option still wants its value. Help must still win with
    // status 0, whether or not a name comes first.
    for (const std::vector<std::string>& args : {std::vector<std::string>{"profile", "update", "--api-key", "--help"},
                                                 {"profile", "update", "p", "--storage-path", "-h"}}) {
        RunResult r = run_vessard(args, home);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, update_help.out);
    }
}

// build_cli_command and render_help are run in process, and both must match kTopHelp, so the
// formatter and the executable's help cannot drift apart.
TEST(CommandTree, FormatterRendersTheSameHelp) {
    auto app = build_cli_command();
    EXPECT_EQ(app->help(), kTopHelp);
    EXPECT_EQ(render_help(*app, "vessard", false), kTopHelp);
}

// Usage lines use the file name the program was started under: run through a symlink named "kv",
// the usage reads "kv status".
TEST_F(CommandLine, UsageLinesShowTheProgramFileName) {
    fs::path link = home.dir() / "kv";
    fs::create_symlink(vessard_binary(), link);
    RunResult r = run_program(link, {"status", "x"}, home);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, usage_error("unexpected argument 'x' found", "kv status"));
}

// Only fragments of the long help are checked. Each one ends with its newline, so a cut-short
// alias list or description still fails.
TEST_F(CommandLine, UpdateHelpListsEveryOptionWithItsAliases) {
    RunResult r = run_vessard({"profile", "update", "--help"}, home);
    ASSERT_EQ(r.status, 0);
    EXPECT_TRUE(r.out.starts_with("Update an existing profile\n\nUsage: vessard profile update [OPTIONS] [NAME]\n"));
    for (const char* needle : {
             "  [NAME]  Profile name to update\n",
             "      --storage-limit <STORAGE_LIMIT>      Storage limit in bytes [aliases: --storage_limit]\n",
             "      --storage-path <STORAGE_PATH>        Path where records should be stored [aliases: --storage_path, "
             "--path_to_store_record]\n",
             "      --no-reaper                          Do not reap recordings; retain local files and DB rows\n",
             "`h264_medium` (default), `h264_fast` (same encode at a faster preset) or `h264_lossless` [aliases: "
             "--video_codec]\n",
             "  -h, --help                               Print help\n",
         }) {
        EXPECT_NE(r.out.find(needle), std::string::npos) << needle << "\n" << r.out;
    }
}

// The parse result itself, for the values the handlers receive.
TEST(CommandParse, ValuesAliasesAndPairFlags) {
    // Prepends the program word and "profile update", so each call lists only the options. A
    // failed parse is reported with the ParseExit text.
    auto update = [](std::vector<std::string> words) {
        words.insert(words.begin(), {"vessard", "profile", "update"});
        auto parsed = parse_cli(words);
        EXPECT_TRUE(std::holds_alternative<Cli>(parsed)) << std::get<ParseExit>(parsed).text;
        // Every std::get here throws bad_variant_access if the parse yields another command. The
        // test then stops instead of reading a wrong member.
        return std::get<ProfileUpdate>(std::get<ProfileCommand>(std::get<Cli>(parsed).command));
    };
    // "10GB" becomes 10 × 1024³ = 10737418240, so the unit is binary. The underscore alias and the
    // "=" form give the same number.
    EXPECT_EQ(update({"--storage_limit", "10GB"}).storage_limit, 10737418240);
    EXPECT_EQ(update({"--storage-limit=10GB"}).storage_limit, 10737418240);
    EXPECT_EQ(update({"--num-threads=-3"}).num_threads, -3);
    EXPECT_EQ(update({"--spool-limit", "0"}).spool_limit, 0);
    EXPECT_EQ(update({"--path_to_store_record", "~/rec"}).storage_path, "~/rec");

    // For each pair of opposite flags, the later one wins and clears the other, and both fields
    // are kept for the handler. So --offline then --online gives offline false and online true.
    auto a = update({"--offline", "--online"});
    EXPECT_FALSE(a.offline);
    EXPECT_TRUE(a.online);
    auto b = update({"--online", "--offline"});
    EXPECT_TRUE(b.offline);
    EXPECT_FALSE(b.online);
    // Pairs are independent: the wakelock pair resolves on its own order, and --reaper alone sets
    // reaper and leaves no_reaper false.
    auto c = update({"--wakelock", "--no-wakelock", "--reaper"});
    EXPECT_FALSE(c.wakelock);
    EXPECT_TRUE(c.no_wakelock);
    EXPECT_TRUE(c.reaper);
    EXPECT_FALSE(c.no_reaper);

    // The codec is stored as given, and parsing does not check it against any list.
    auto named = update({"lab", "--video-codec", "anything"});
    EXPECT_EQ(named.name, "lab");
    EXPECT_EQ(named.video_codec, "anything");
    // Without a positional, name stays empty. ProfileCommands shows the handlers then fall back to
    // 'default_profile'.
    EXPECT_FALSE(update({}).name.has_value());

    // All three spellings set the same yes field.
    for (const char* yes : {"-y", "--yes", "--force"}) {
        auto parsed = parse_cli({"vessard", "reset", yes});
        ASSERT_TRUE(std::holds_alternative<Cli>(parsed));
        EXPECT_TRUE(std::get<ResetArgs>(std::get<Cli>(parsed).command).yes) << yes;
    }
    auto launch = parse_cli({"vessard", "launch", "--profile", "lab", "--debug"});
    ASSERT_TRUE(std::holds_alternative<Cli>(launch));
    EXPECT_EQ(std::get<LaunchArgs>(std::get<Cli>(launch).command), (LaunchArgs{"lab", false, true}));
    // A value is the next word unless that is an option word (a negative
    // number or a lone "-" is a value), or it is joined with "=".
    auto odd = parse_cli({"vessard", "profile", "get", "++"});
    ASSERT_TRUE(std::holds_alternative<Cli>(odd));
    EXPECT_EQ(std::get<ProfileGet>(std::get<ProfileCommand>(std::get<Cli>(odd).command)).name, "++");
    // "-3" as the next word is a value, because a negative number is not an option word.
    EXPECT_EQ(update({"--num-threads", "-3"}).num_threads, -3);
    // Joined with "=", even an option word is taken as the value.
    EXPECT_EQ(update({"--api-key=--offline"}).api_key, "--offline");
    // An empty value joined by "=" is the empty value: the next word stays
    // what it is.
    auto empty_key = update({"--api-key=", "--offline"});
    EXPECT_EQ(empty_key.api_key, "");
    EXPECT_TRUE(empty_key.offline);
    auto empty_path = update({"--storage-path=", "--no-reaper"});
    EXPECT_EQ(empty_path.storage_path, "");
    EXPECT_TRUE(empty_path.no_reaper);
    // The underscore alias also takes an empty "=" value, and "lab" after it is still read as the
    // name.
    auto empty_org = update({"--current_org_id=", "lab"});
    EXPECT_EQ(empty_org.current_org_id, "");
    EXPECT_EQ(empty_org.name, "lab");
    auto empty_profile = parse_cli({"vessard", "launch", "--profile=", "--debug"});
    ASSERT_TRUE(std::holds_alternative<Cli>(empty_profile)) << std::get<ParseExit>(empty_profile).text;
    EXPECT_EQ(std::get<LaunchArgs>(std::get<Cli>(empty_profile).command), (LaunchArgs{"", false, true}));
    // A lone "-" counts as a value, not as an option.
    EXPECT_EQ(update({"--current-org-id", "-"}).current_org_id, "-");
    // "--" ends the options: what follows is positional.
    auto after = parse_cli({"vessard", "profile", "get", "--", "--x"});
    ASSERT_TRUE(std::holds_alternative<Cli>(after)) << std::get<ParseExit>(after).text;
    EXPECT_EQ(std::get<ProfileGet>(std::get<ProfileCommand>(std::get<Cli>(after).command)).name, "--x");
    // Options before "--" still apply, and "-lab" after it becomes the name.
    auto dashed = update({"--offline", "--", "-lab"});
    EXPECT_EQ(dashed.name, "-lab");
    EXPECT_TRUE(dashed.offline);
}

// The steps run in order against one shared home and depend on each other. The first get and
// update fail because no profile exists yet, and later lists reflect earlier creates and deletes.
TEST_F(CommandLine, ProfileCommands) {
    struct Step {
        std::vector<std::string> args;
        int status;
        std::string out;
        std::string err;
    };
    // Handler failures exit with 1 and write to standard error, unlike the 2 of usage errors. The
    // list is sorted by name, so "b-side" comes before "lab" though "lab" was created first.
    const std::vector<Step> steps = {
        {{"profile", "list"}, 0, "No profiles found.\n", ""},
        {{"profile", "get"}, 1, "", "Profile 'default_profile' not found.\n"},
        {{"profile", "update", "--offline"}, 1, "", "Profile 'default_profile' not found.\n"},
        {{"profile", "create", "lab"}, 0, "Created profile 'lab'.\n", ""},
        {{"profile", "create", "lab"}, 1, "", "Profile 'lab' already exists.\n"},
        {{"profile", "create", "b-side"}, 0, "Created profile 'b-side'.\n", ""},
        {{"profile", "list"}, 0, "b-side\nlab\n", ""},
        {{"profile", "update", "lab", "--offline", "--online", "--storage_limit", "10GB", "--num-threads=-3",
          "--no-reaper", "--reaper", "--api-key", "k1"},
         0, "Updated profile 'lab'.\n", ""},
        {{"profile", "delete", "default_profile"}, 1, "", "Cannot delete default profile 'default_profile'.\n"},
        {{"profile", "delete", "ghost"}, 1, "", "Profile 'ghost' not found.\n"},
        {{"profile", "delete", "b-side"}, 0, "Deleted profile 'b-side'.\n", ""},
        {{"profile", "list"}, 0, "lab\n", ""},
    };
    for (const auto& s : steps) {
        std::string label;
        for (const auto& a : s.args) label += " " + a;
        SCOPED_TRACE("vessard" + label);
        RunResult r = run_vessard(s.args, home);
        EXPECT_EQ(r.status, s.status);
        EXPECT_EQ(r.out, s.out);
        EXPECT_EQ(r.err, s.err);
    }

    // The profile is printed as indented JSON. The long update step should give 10GB in bytes, -3
    // threads, offline false because --online came last, recording_reaper true because --reaper
    // came last, and video_codec null as the last key since it was never set.
    RunResult got = run_vessard({"profile", "get", "lab"}, home);
    ASSERT_EQ(got.status, 0) << got.err;
    EXPECT_NE(got.out.find("  \"storage_limit\": 10737418240,\n"), std::string::npos) << got.out;
    EXPECT_NE(got.out.find("  \"num_threads\": -3,\n"), std::string::npos);
    EXPECT_NE(got.out.find("  \"offline\": false,\n"), std::string::npos);
    EXPECT_NE(got.out.find("  \"recording_reaper\": true,\n"), std::string::npos);
    EXPECT_NE(got.out.find("  \"video_codec\": null\n}\n"), std::string::npos);

    // Only the options given change the stored file.
    ASSERT_EQ(run_vessard({"profile", "update", "lab", "--offline"}, home).status, 0);
    RunResult again = run_vessard({"profile", "get", "lab"}, home);
    EXPECT_NE(again.out.find("  \"offline\": true,\n"), std::string::npos);
    EXPECT_NE(again.out.find("  \"num_threads\": -3,\n"), std::string::npos);
    EXPECT_NE(again.out.find("  \"api_key\": \"k1\",\n"), std::string::npos);

    // "=" with nothing after it stores the empty value; the next word stays an
    // option of its own.
    ASSERT_EQ(run_vessard({"profile", "update", "lab", "--api-key=", "--online"}, home).status, 0);
    RunResult emptied = run_vessard({"profile", "get", "lab"}, home);
    EXPECT_NE(emptied.out.find("  \"api_key\": \"\",\n"), std::string::npos) << emptied.out;
    EXPECT_NE(emptied.out.find("  \"offline\": false,\n"), std::string::npos) << emptied.out;

    // The default profile is refused by name, even when it exists.
    ASSERT_EQ(run_vessard({"profile", "create", "default_profile"}, home).status, 0);
    EXPECT_EQ(run_vessard({"profile", "delete", "default_profile"}, home).status, 1);
    EXPECT_TRUE(fs::exists(home.profiles_dir() / "default_profile.yaml"));
    RunResult other_case = run_vessard({"profile", "delete", "Default_profile"}, home);
    EXPECT_EQ(other_case.err, "Profile 'Default_profile' not found.\n");
}

// format_error_report prints the message, then a "Caused by:" block. A single cause is indented
// four spaces without a number, and two or more are numbered from 0. Later lines of a multi-line
// cause are indented to line up under its first line.
TEST(ErrorReport, MessageAndCauses) {
    using vessard_shared::ChainedError;
    EXPECT_EQ(format_error_report(ChainedError("plain")), "plain\n");
    ChainedError one("failed to daemonize");
    one.caused_by("Resource temporarily unavailable (os error 11)");
    EXPECT_EQ(format_error_report(one),
              "failed to daemonize\n\nCaused by:\n    Resource temporarily unavailable (os error 11)\n");
    ChainedError two("top");
    // The chained calls make "middle" cause 0 and the two-line text cause 1. The second line is
    // padded past the "1: " prefix.
    two.caused_by("middle").caused_by("first line\nsecond line");
    EXPECT_EQ(format_error_report(two), "top\n\nCaused by:\n    0: middle\n    1: first line\n       second line\n");
    ChainedError wrapped_one("inner\nmore");
    // context("outer") puts a new top message above the error, so the old two-line message becomes
    // the only cause, with each line indented four spaces.
    EXPECT_EQ(format_error_report(std::move(wrapped_one).context("outer")),
              "outer\n\nCaused by:\n    inner\n    more\n");
}

}  // namespace
}  // namespace vessard::cli::test
