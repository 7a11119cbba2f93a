/*
 * Pins down how DaemonConfig is read from and written to text: parse_daemon_config_yaml with its
 * accepted forms and error messages, the to_yaml and to_pretty_json output, the redacting debug()
 * form, overlay merging and the free-space defaults. Records are built with the helpers with and
 * full, then compared whole with operator== so that any stray field change shows up. The
 * round-trip test ties writer to reader: whatever to_yaml emits must parse back to the same
 * record.
 */
#include "vessard_shared/src/config/daemon_config.hpp"

#include "config_test_support.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace cfg = vessard_shared::config;
using cfg::DaemonConfig;

namespace {

// Starts from a record with every field absent and applies f, so each case states only the fields
// it changes.
DaemonConfig with(std::function<void(DaemonConfig&)> f) {
    DaemonConfig c;
    f(c);
    return c;
}

// Fills all eleven fields with values that stress the writers: a negative thread count, a double
// quote in current_org_id, and an api_key whose prefix the debug test searches for to prove
// redaction.
DaemonConfig full() {
    return with([](DaemonConfig& c) {
        c.storage_limit = 53687091200;
        c.bandwidth_limit = 1242756;
        c.spool_limit = 2147483648;
        c.path_to_store_record = "/home/u/.korvalith/vessard/recordings";
        c.num_threads = -3;
        c.keep_wakelock_while_upload = false;
        c.offline = true;
        c.recording_reaper = true;
        c.api_key = "sk-secret-123";
        c.current_org_id = "org \"7\"";
        c.video_codec = "h264_fast";
    });
}

}  // namespace

TEST(DaemonConfigYaml, ReadsFieldsByTheirRules) {
    struct Case {
        const char* yaml;
        DaemonConfig expected;
    };
    // Byte fields accept a plain integer, hex, a quoted number or a size with a unit; "10GB" and
    // "5G" multiply by 2^30, giving 10737418240 and 5368709120. A null value leaves a field
    // absent, so "storage_limit: ~" equals an untouched record. Text fields keep any scalar as
    // written, so "1.50" is not normalised.
    const Case cases[] = {
        {"offline: true\n", with([](auto& c) { c.offline = true; })},
        {"storage_limit: 10GB\n", with([](auto& c) { c.storage_limit = 10737418240; })},
        {"storage_limit: '1024'\n", with([](auto& c) { c.storage_limit = 1024; })},
        {"storage_limit: -1\n", with([](auto& c) { c.storage_limit = -1; })},
        {"spool_limit: 0\nbandwidth_limit: 0x10\n", with([](auto& c) { c.spool_limit = 0, c.bandwidth_limit = 16; })},
        {"storage_limit: ~\nnum_threads: 8\n", with([](auto& c) { c.num_threads = 8; })},
        // nulls: empty value, the four plain words, an explicit null tag
        {"api_key:\ncurrent_org_id: ~\nvideo_codec: NULL\npath_to_store_record: Null\noffline: null\n", DaemonConfig{}},
        {"api_key: !!null ''\n", DaemonConfig{}},
        // a quoted null and other scalars are texts
        {"api_key: \"null\"\n", with([](auto& c) { c.api_key = "null"; })},
        {"api_key: ''\n", with([](auto& c) { c.api_key = ""; })},
        {"api_key: 12345\nvideo_codec: true\ncurrent_org_id: 1.50\n",
         with([](auto& c) { c.api_key = "12345", c.video_codec = "true", c.current_org_id = "1.50"; })},
        {"api_key: !!str ~\n", with([](auto& c) { c.api_key = "~"; })},
        // unknown keys are skipped whatever their value; keys match case-sensitively
        {"extra: {a: [1, {b: c}]}\nOffline: true\nother:\n  - x\noffline: false\n",
         with([](auto& c) { c.offline = false; })},
        {"null: 1\n1: 2\n", DaemonConfig{}},
        // aliases are followed
        {"x: &v 5G\nstorage_limit: *v\n", with([](auto& c) { c.storage_limit = 5368709120; })},
        {"{offline: true, num_threads: -2}", with([](auto& c) { c.offline = true, c.num_threads = -2; })},
        // a document holding only its start marker
        {"---\n", DaemonConfig{}},
        {"--- # nothing here\n", DaemonConfig{}},
    };
    // ASSERT stops at the first case that fails to parse, because dereferencing r afterwards would
    // be invalid.
    for (const auto& c : cases) {
        auto r = cfg::parse_daemon_config_yaml(c.yaml);
        ASSERT_TRUE(r.has_value()) << c.yaml << "\n-> " << r.error().display();
        EXPECT_EQ(*r, c.expected) << c.yaml << "\n-> " << r->debug();
    }
}

// A quoted '-1' is read as text and refused as a unit, while the bare integer -1 is accepted.
// Floats, booleans, values past the integer range, sequences and maps all fail the
// integer-or-string match. Booleans must be exactly true or false, so "yes" and 'true' are
// refused. 9223372036854775808 is one past the largest i64. Documents that are not a mapping, that
// hold only a comment, or that hold two documents are refused.
TEST(DaemonConfigYaml, RejectsWithTheFieldRulesMessages) {
    struct Case {
        const char* yaml;
        const char* message;  // contained in the error text
    };
    const Case cases[] = {
        {"storage_limit: '-1'\n", "Unknown byte unit in value: '-1'"},
        {"storage_limit: 12x\n", "Unknown byte unit in value: '12x'"},
        {"spool_limit: \"\"\n", "Invalid byte value: ''"},
        {"storage_limit: 1.5\n", "data did not match any variant of untagged enum IntOrString"},
        {"storage_limit: true\n", "data did not match any variant of untagged enum IntOrString"},
        {"storage_limit: 99999999999999999999\n", "data did not match any variant of untagged enum IntOrString"},
        {"bandwidth_limit: [1]\n", "data did not match any variant of untagged enum IntOrString"},
        {"bandwidth_limit: {a: 1}\n", "data did not match any variant of untagged enum IntOrString"},
        {"offline: true\noffline: false\n", "duplicate field `offline`"},
        {"offline: yes\n", "invalid type: string \"yes\", expected a boolean"},
        {"offline: 'true'\n", "expected a boolean"},
        {"recording_reaper: 1\n", "expected a boolean"},
        {"num_threads: '4'\n", "expected i64"},
        {"num_threads: 4.0\n", "expected i64"},
        {"num_threads: 9223372036854775808\n", "expected i64"},
        {"api_key: [a]\n", "invalid type: sequence, expected a string"},
        {"video_codec: {a: b}\n", "invalid type: map, expected a string"},
        {"? [a]\n: 1\n", "expected field identifier"},
        {"- a\n- b\n", "invalid type: sequence, expected struct DaemonConfig"},
        {"hello\n", "expected struct DaemonConfig"},
        {"~\n", "expected struct DaemonConfig"},
        {"# only a comment\n", "EOF while parsing a value"},
        {"offline: true\n---\noffline: false\n", "more than one document"},
        {"offline: [\n", "line"},
        {"storage_limit: *nowhere\n", "anchor"},
    };
    for (const auto& c : cases) {
        auto r = cfg::parse_daemon_config_yaml(c.yaml);
        // The streamed message prints the unexpectedly parsed record; gtest evaluates it only when
        // the assertion fails, which is exactly when r holds a value.
        ASSERT_FALSE(r.has_value()) << c.yaml << "\n-> " << r->debug();
        EXPECT_NE(r.error().display().find(c.message), std::string::npos)
            << c.yaml << "\n-> " << r.error().display();
    }
}

TEST(DaemonConfigYaml, ErrorsCarryThePosition) {
    auto r = cfg::parse_daemon_config_yaml("offline: true\nnum_threads: 2\noffline: false\n");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), "duplicate field `offline` at line 3 column 1");
    r = cfg::parse_daemon_config_yaml("a: 1\nstorage_limit: 12x\n");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), "Unknown byte unit in value: '12x' at line 2 column 16");
}

// Every key is written in declaration order, with absent fields as null. The text "null" is quoted
// so it reads back as text rather than as absence, while "h264_medium" needs no quotes.
TEST(DaemonConfigYaml, WritesAllElevenKeysInOrder) {
    DaemonConfig c;
    c.storage_limit = -5;
    c.offline = true;
    c.api_key = "null";
    c.video_codec = "h264_medium";
    auto y = cfg::to_yaml(c);
    ASSERT_TRUE(y.has_value());
    EXPECT_EQ(*y,
              "storage_limit: -5\n"
              "bandwidth_limit: null\n"
              "spool_limit: null\n"
              "path_to_store_record: null\n"
              "num_threads: null\n"
              "keep_wakelock_while_upload: null\n"
              "offline: true\n"
              "recording_reaper: null\n"
              "api_key: \"null\"\n"
              "current_org_id: null\n"
              "video_codec: h264_medium\n");
}

TEST(DaemonConfigYaml, WrittenTextReadsBackToTheSameRecord) {
    // These texts resemble YAML nulls, booleans, numbers, indicators, comments, flow collections
    // or document markers, or carry leading and trailing spaces, control bytes and line breaks.
    // to_yaml must quote or escape each one so the reader gets the same text back. The NUL case is
    // built with an explicit length so the byte is kept.
    const std::string texts[] = {
        "",       "null",     "~",         "~/rec",     "true",     "False",    "123",   "-7",     "0x1F",
        "1.5",    "1e3",      ".inf",      " lead",     "trail ",   "a: b",     "x #y",  "#x",     "- x",
        "-",      "?",        "---",       "...",       "\"q\"",    "'s'",      "[x]",   "{x}",    "&a",
        "*a",     "!t",       "%x",        "@x",        "`x",       "a,b",      "C:\\x", "multi\nline",
        "tab\there", "cr\rlf", std::string("nul\0byte", 8), "\x01\x1f\x7f", "ünïcödé 字", "\xE2\x80\xA8", "\xC2\x85",
        "\xEF\xBB\xBF" "bom", "  ", "sk-live_abc.DEF/123", "/home/u/.korvalith/vessard/recordings",
    };
    for (const auto& t : texts) {
        DaemonConfig c = full();
        c.api_key = t;
        c.path_to_store_record = t;
        auto y = cfg::to_yaml(c);
        ASSERT_TRUE(y.has_value()) << t;
        auto back = cfg::parse_daemon_config_yaml(*y);
        ASSERT_TRUE(back.has_value()) << *y << "\n-> " << back.error().display();
        EXPECT_EQ(*back, c) << *y;
    }
    // Also round-trips the all-absent record, the full record and INT64_MIN, whose magnitude
    // exceeds INT64_MAX.
    for (const auto& c : {DaemonConfig{}, full(), with([](auto& c) { c.storage_limit = INT64_MIN; })}) {
        auto back = cfg::parse_daemon_config_yaml(*cfg::to_yaml(c));
        ASSERT_TRUE(back.has_value());
        EXPECT_EQ(*back, c);
    }
}

// Both writers refuse this text and return no value.
TEST(DaemonConfigYaml, WritingRefusesTextThatIsNotUtf8) {
    DaemonConfig c;
    c.current_org_id = "org\xff";
    EXPECT_FALSE(cfg::to_yaml(c).has_value());
    EXPECT_FALSE(cfg::to_pretty_json(c).has_value());
}

// Keys follow declaration order with two-space indentation and no trailing newline. The tab is
// escaped as \t and the quotes in current_org_id as \", while the non-ASCII bytes pass through
// unescaped.
TEST(DaemonConfigJson, PrettyFormInDeclaredOrder) {
    DaemonConfig c = full();
    c.keep_wakelock_while_upload = std::nullopt;
    c.path_to_store_record = "tab\there/\xC3\xA9";
    auto j = cfg::to_pretty_json(c);
    ASSERT_TRUE(j.has_value());
    EXPECT_EQ(*j,
              "{\n"
              "  \"storage_limit\": 53687091200,\n"
              "  \"bandwidth_limit\": 1242756,\n"
              "  \"spool_limit\": 2147483648,\n"
              "  \"path_to_store_record\": \"tab\\there/\xC3\xA9\",\n"
              "  \"num_threads\": -3,\n"
              "  \"keep_wakelock_while_upload\": null,\n"
              "  \"offline\": true,\n"
              "  \"recording_reaper\": true,\n"
              "  \"api_key\": \"sk-secret-123\",\n"
              "  \"current_org_id\": \"org \\\"7\\\"\",\n"
              "  \"video_codec\": \"h264_fast\"\n"
              "}");
}

// Present fields print as Some(...) with texts quoted, absent ones as None, and api_key always as
// Some(<redacted>) so its value never appears. The fmt formatter must produce the same text.
TEST(DaemonConfigDebug, ShowsEveryFieldButNeverTheApiKey) {
    const DaemonConfig c = full();
    const std::string text = c.debug();
    EXPECT_EQ(text,
              "DaemonConfig { storage_limit: Some(53687091200), bandwidth_limit: Some(1242756), "
              "spool_limit: Some(2147483648), path_to_store_record: Some(\"/home/u/.korvalith/vessard/recordings\"), "
              "num_threads: Some(-3), keep_wakelock_while_upload: Some(false), offline: Some(true), "
              "recording_reaper: Some(true), api_key: Some(<redacted>), current_org_id: Some(\"org \\\"7\\\"\"), "
              "video_codec: Some(\"h264_fast\") }");
    EXPECT_EQ(text.find("sk-secret"), std::string::npos);
    EXPECT_EQ(fmt::format("{}", c), text);
    EXPECT_EQ(DaemonConfig{}.debug(),
              "DaemonConfig { storage_limit: None, bandwidth_limit: None, spool_limit: None, "
              "path_to_store_record: None, num_threads: None, keep_wakelock_while_upload: None, offline: None, "
              "recording_reaper: None, api_key: None, current_org_id: None, video_codec: None }");
}

// Only fields present in top replace those in base. An empty text counts as present, and
// overlaying an all-absent record changes nothing.
TEST(DaemonConfig, OverlayReplacesOnlyPresentFields) {
    DaemonConfig base = full();
    DaemonConfig top;
    top.offline = false;
    top.api_key = "";  // a present empty text replaces
    top.storage_limit = 1;
    base.overlay(top);
    DaemonConfig expected = full();
    expected.offline = false;
    expected.api_key = "";
    expected.storage_limit = 1;
    EXPECT_EQ(base, expected);
    base.overlay(DaemonConfig{});
    EXPECT_EQ(base, expected);
}

// The expected values follow storage = free / 2 and bandwidth = free / 86400 held between 1048576
// and 20971520, both rounded down. For 100 GiB, 107374182400 / 2 = 53687091200 and 107374182400 /
// 86400 = 1242756. The floor gives way at 1048576 × 86400 = 90596966400 free and the ceiling is
// reached at 20971520 × 86400 = 1811939328000. UINT64_MAX / 2 equals INT64_MAX.
TEST(DaemonConfigDefaults, LimitsFromFreeSpace) {
    struct Case {
        std::uint64_t free;
        std::int64_t storage;
        std::int64_t bandwidth;
    };
    const Case cases[] = {
        {107374182400, 53687091200, 1242756},  // 100 GiB
        {0, 0, 1048576},
        {90596966399, 45298483199, 1048576},   // the floor holds below 90596966400 free
        {90596966400 + 86400, 45298483200 + 43200, 1048577},
        {1811939328000, 905969664000, 20971520},
        {3000000000000, 1500000000000, 20971520},  // the ceiling
        {UINT64_MAX, INT64_MAX, 20971520},           // saturates
    };
    for (const auto& c : cases) {
        const DaemonConfig d = cfg::default_limits_for_free_space(c.free);
        EXPECT_EQ(d.storage_limit, c.storage) << c.free;
        EXPECT_EQ(d.bandwidth_limit, c.bandwidth) << c.free;
    }
}
