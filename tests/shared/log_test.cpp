/*
 * Tests the log module. It covers lenient and strict parsing of filter directives and which level
 * and target pairs they enable, and capture of events through ScopedCapture. It also checks the
 * single-line output of format_line and how it escapes arbitrary text, and that a second install
 * leaves the first process-wide sink in place.
 */
#include "vessard_shared/src/log.hpp"

#include "vessard_shared/src/config/text.hpp"

#include <gtest/gtest.h>

namespace lg = vessard_shared::log;

TEST(LogFilter, DirectivesMatchModulePathPrefixes) {
    struct Case {
        const char* directives;
        lg::Level level;
        const char* target;
        bool enabled;
    };
    // Directives match whole path segments: vessard::state covers vessard::state::store but not
    // vessard::stateful. The longest matching directive wins, so vessard::ipc=trace overrides
    // vessard=error. vessard_shared::config matches no directive and falls to the default info.
    // parse skips the unknown bogus=level, and off disables even Error.
    const Case cases[] = {
        {"warn", lg::Level::Info, "vessard::state", false},
        {"warn", lg::Level::Warn, "vessard::state", true},
        {"warn,vessard::state=debug", lg::Level::Debug, "vessard::state::store", true},
        {"warn,vessard::state=debug", lg::Level::Debug, "vessard::stateful", false},
        {"warn,vessard::state=debug", lg::Level::Debug, "vessard::ipc", false},
        {"info,vessard=error,vessard::ipc=trace", lg::Level::Trace, "vessard::ipc::listener", true},
        {"info,vessard=error,vessard::ipc=trace", lg::Level::Warn, "vessard::pipeline", false},
        {"info,vessard=error,vessard::ipc=trace", lg::Level::Info, "vessard_shared::config", true},
        {"bogus=level,debug", lg::Level::Debug, "x", true},
        {"off", lg::Level::Error, "x", false},
    };
    for (const auto& c : cases) {
        auto f = lg::Filter::parse(c.directives);
        EXPECT_EQ(f.enabled(c.level, c.target), c.enabled) << c.directives << " " << c.target;
    }
}

TEST(LogFilter, StrictParseRejectsInvalidDirectives) {
    EXPECT_FALSE(lg::Filter::parse_strict("").has_value());
    EXPECT_FALSE(lg::Filter::parse_strict("info,a=loud").has_value());
    EXPECT_FALSE(lg::Filter::parse_strict("a b=info").has_value());
    // Spaces around commas and '=' are accepted; a space inside a target is not.
    EXPECT_TRUE(lg::Filter::parse_strict("info, vessard::ipc = debug").has_value());
}

TEST(LogFacade, CapturesEventsWithFieldsAndRespectsFilter) {
    lg::ScopedCapture cap(lg::Filter::parse("info"));
    lg::debug("vessard::x", "hidden");
    lg::info("vessard::x", "shown", {{"count", 3}, {"name", "a"}, {"opt", std::optional<int>{}}});
    auto events = cap.log().events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].message, "shown");
    EXPECT_EQ(events[0].field("count"), "3");
    // An empty optional is still written, as None.
    EXPECT_EQ(events[0].field("opt"), "None");
}

TEST(LogFacade, FormatLineIsSingleLineWithFields) {
    lg::Field fields[] = {{"signal", "Sigterm"}};
    auto line = lg::format_line({lg::Level::Info, "vessard::cli::launch", "daemon stopped", fields}, false);
    EXPECT_NE(line.find(" INFO vessard::cli::launch: daemon stopped signal=Sigterm"), std::string::npos) << line;
    EXPECT_EQ(line.find('\n'), std::string::npos);
    // The line opens with the timestamp: ten date characters put T at index 10, and six fractional
    // digits after the seconds put Z at index 26.
    EXPECT_EQ(line[10], 'T');
    EXPECT_EQ(line[26], 'Z');
}

// Producers and peers name things: whatever their texts hold, one event is
// one line of UTF-8, and ordinary text (multi-byte characters, quotes and
// backslashes included) is written as it is.
TEST(LogFacade, FormatLineEscapesControlCharactersAndStrayBytes) {
    using namespace std::string_literals;
    struct Case {
        std::string value;
        std::string written;
    };
    const Case cases[] = {
        {"robot-7", "robot-7"},
        {"caf\u00e9 \u5149 \U0001F916", "caf\u00e9 \u5149 \U0001F916"},
        {R"(say "hi" \n)", R"(say "hi" \n)"},
        {"r1\n2026-12-13T00:00:00.000000Z ERROR forged: line", R"(r1\n2026-12-13T00:00:00.000000Z ERROR forged: line)"},
        {"a\rb", R"(a\rb)"},
        {"a\tb", R"(a\tb)"},
        {"a\0b"s, R"(a\0b)"},
        {"a\x7f" "b", R"(a\u{7f}b)"},
        {"a\x1b[31mb", R"(a\u{1b}[31mb)"},
        {"a\u0085b", R"(a\u{85}b)"},
        {"a\xff" "b", R"(a\xffb)"},
        {"a\xc3", R"(a\xc3)"},
        {"\xed\xa0\x80", R"(\xed\xa0\x80)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.written);
        lg::Field fields[] = {{"robot_id", c.value}};
        const std::string line = lg::format_line({lg::Level::Warn, "vessard::pipeline", c.value, fields}, false);
        // The message and the field value are escaped alike, so one tail checks both.
        const std::string tail = " WARN vessard::pipeline: " + c.written + " robot_id=" + c.written;
        EXPECT_TRUE(line.ends_with(tail)) << line;
        EXPECT_EQ(line.find_first_of("\n\r"s), std::string::npos);
        EXPECT_TRUE(vessard_shared::config::text::valid_utf8(line));
    }
}

TEST(LogFacade, SecondInstallKeepsFirstSink) {
    lg::CapturedLog first, second;
    // The sink is process-wide: it is reset before the test so the first install can succeed, and
    // again after so later tests do not write into first.
    lg::replace_sink_for_tests({}, lg::Filter(lg::Level::Off));
    ASSERT_TRUE(lg::install_sink(first.sink(), lg::Filter(lg::Level::Info)));
    EXPECT_FALSE(lg::install_sink(second.sink(), lg::Filter(lg::Level::Info)));
    lg::info("t", "m");
    EXPECT_TRUE(first.contains("m"));
    EXPECT_FALSE(second.contains("m"));
    lg::replace_sink_for_tests({}, lg::Filter(lg::Level::Off));
}
