// The dispatcher's pure rules: the holdback setting, path components, the
// split of a chunk between windows and the retirement test.
#include "support.hpp"

#include <limits>

namespace dispatch_test {
namespace {

// Whitespace around the digits is trimmed and one leading plus is accepted. A minus, a second
// sign, a fraction, inner whitespace, blank text or a value above the uint64 maximum all give
// nullopt, so one past the maximum is refused rather than wrapped.
TEST(HoldbackSetting, ParsesOnlyPlainUnsignedMilliseconds) {
    struct Case {
        std::string_view text;
        std::optional<std::uint64_t> expected;
    };
    const Case cases[] = {
        {"250", 250},
        {"  250\t", 250},
        {"+250", 250},
        {"0", 0},
        {"18446744073709551615", std::numeric_limits<std::uint64_t>::max()},
        {"18446744073709551616", std::nullopt},
        {"-5", std::nullopt},
        {"+", std::nullopt},
        {"-", std::nullopt},
        {"++5", std::nullopt},
        {"", std::nullopt},
        {"   ", std::nullopt},
        {"2.5", std::nullopt},
        {"abc", std::nullopt},
        {"25 0", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(dsp::parse_holdback_ms(c.text), c.expected) << "'" << c.text << "'";
}

TEST(HoldbackSetting, EnvironmentFallsBackToDefaultAndClampsHugeValues) {
    struct Case {
        const char* value;  // nullptr: unset
        std::chrono::milliseconds expected;
    };
    // Unset or unparsable values fall back to 500 ms. Zero stays zero instead of being read as
    // unset, and the uint64 maximum is clamped to dsp::MAX_HOLDBACK.
    const Case cases[] = {
        {nullptr, 500ms}, {" 250 ", 250ms}, {"abc", 500ms}, {"0", 0ms}, {"18446744073709551615", dsp::MAX_HOLDBACK},
    };
    for (const auto& c : cases) {
        // The variable is process-wide, so each case overwrites it, and the final unsetenv keeps
        // the last value from leaking into later tests.
        if (c.value) {
            ::setenv(dsp::kHoldbackEnvVar, c.value, 1);
        } else {
            ::unsetenv(dsp::kHoldbackEnvVar);
        }
        EXPECT_EQ(dsp::holdback_from_env(), c.expected) << (c.value ? c.value : "unset");
    }
    ::unsetenv(dsp::kHoldbackEnvVar);
}

TEST(PathComponents, RefusesAnythingThatCouldLeaveItsDirectory) {
    using namespace std::string_literals;
    EXPECT_TRUE(dsp::is_safe_path_component("RGB_IMAGES"));
    EXPECT_TRUE(dsp::is_safe_path_component("robot-7.front cam"));
    EXPECT_TRUE(dsp::is_safe_path_component(std::string(255, 'a')));
    // Refused: empty, the two dot names, any slash, NUL, control bytes such as tab, newline and
    // DEL, and 256 bytes. Since 255 bytes pass, the length bound is inclusive at 255, and spaces,
    // hyphens and inner dots are allowed.
    for (const std::string& bad : {""s, "."s, ".."s, "../x"s, "/etc"s, "a/b"s, "a\0b"s, "tab\there"s, "nl\n"s,
                                   "del\x7f"s, std::string(256, 'a')}) {
        EXPECT_FALSE(dsp::is_safe_path_component(bad)) << bad;
    }
}

// Each case spoils one field, and the result names it. A missing data_type_name passes, but an
// empty one is refused like "..".
TEST(PathComponents, ChecksTheFieldsThatFormAVideoChunksSpoolPath) {
    EXPECT_EQ(dsp::unsafe_spool_field(chunk_env("../x", "RGB", std::nullopt, 1, 1, 1, {}, {0.0})), "robot_id");
    EXPECT_EQ(dsp::unsafe_spool_field(chunk_env("r", "a/b", std::nullopt, 1, 1, 1, {}, {0.0})), "data_type");
    EXPECT_EQ(dsp::unsafe_spool_field(chunk_env("r", "RGB", "..", 1, 1, 1, {}, {0.0})), "data_type_name");
    EXPECT_EQ(dsp::unsafe_spool_field(chunk_env("r", "RGB", "", 1, 1, 1, {}, {0.0})), "data_type_name");
    EXPECT_EQ(dsp::unsafe_spool_field(chunk_env("r", "RGB", std::nullopt, 1, 1, 1, {}, {0.0})), std::nullopt);
    EXPECT_EQ(dsp::unsafe_spool_field(chunk_env("r", "RGB", "front", 1, 1, 1, {}, {0.0})), std::nullopt);
}

TEST(SpoolPath, FollowsTheProducerLayout) {
    fs::path root = "/r";
    // The layout is root/.rgb_spool/robot/number/data_type[/name]/chunk_a_b.nut. Negative numbers
    // keep their sign, and a present name adds one directory level.
    EXPECT_EQ(dsp::producer_spool_path(root, "bot", -3, "RGB_IMAGES", std::nullopt, 10, 20),
              fs::path("/r/.rgb_spool/bot/-3/RGB_IMAGES/chunk_10_20.nut"));
    EXPECT_EQ(dsp::producer_spool_path(root, "bot", 4, "RGB_IMAGES", "front", -1, 2),
              fs::path("/r/.rgb_spool/bot/4/RGB_IMAGES/front/chunk_-1_2.nut"));
    // The claim suffix ".claim<n>.nut" is appended to the whole path, so the original extension
    // stays inside the name.
    EXPECT_EQ(dsp::claim_chunk_path("/r/x/chunk_1_2.nut", 0), fs::path("/r/x/chunk_1_2.nut.claim0.nut"));
}

// A stop turns the window into a stopped one at that timestamp; without one it stays live.
dsp::RecordingWindow window(std::int64_t start, std::optional<std::int64_t> stop) {
    dsp::RecordingWindow w;
    w.start_publish_timestamp_ns = start;
    w.state = stop ? dsp::WindowState::stopped(*stop) : dsp::WindowState::live();
    return w;
}

TEST(ChunkShares, SplitFramesByTheirPublishTimes) {
    using Share = std::pair<std::uint32_t, std::uint32_t>;  // skipped, kept
    struct Case {
        const char* what;
        std::vector<dsp::RecordingWindow> retained;
        std::optional<dsp::RecordingWindow> current;
        std::vector<std::uint32_t> offsets_us;
        std::int64_t base;
        std::uint32_t fc;
        std::vector<std::pair<dsp::WindowRef, Share>> expected;
    };
    const auto R = dsp::WindowRef::retained;
    const auto C = dsp::WindowRef::current();
    // Offsets are microseconds added to a nanosecond base. In the first case, base 900 with
    // offsets 0, 0, 1 gives frames at 900, 900 and 1900 ns, so window [1000, 2000) skips two and
    // keeps one. With fc 2 only the two frames at 900 count, and nothing lands inside.
    const Case cases[] = {
        {"frames before the start are skipped", {window(1000, 2000)}, std::nullopt, {0, 0, 1}, 900, 3, {{R(0), {2, 1}}}},
        {"no frame inside the window", {window(1000, 2000)}, std::nullopt, {0, 0, 1}, 900, 2, {}},
        {"start is inclusive", {}, window(1000, std::nullopt), {0, 1, 2}, 1000, 3, {{C, {0, 3}}}},
        {"stop is exclusive", {window(0, 1000)}, std::nullopt, {0, 1}, 1000, 2, {}},
        {"straddling two windows", {window(0, 2000)}, window(2000, std::nullopt), {0, 1, 2, 3}, 0, 4,
         {{R(0), {0, 2}}, {C, {2, 2}}}},
        {"offsets shorter than the frame count", {}, window(1500, std::nullopt), {0, 1}, 0, 5, {{C, {2, 3}}}},
        {"empty offsets: every window containing the base", {window(0, 5000)}, window(100, std::nullopt), {}, 200, 4,
         {{R(0), {0, 4}}, {C, {0, 4}}}},
        {"empty offsets and no frame", {}, window(0, std::nullopt), {}, 10, 0, {}},
    };
    for (const auto& c : cases) {
        dsp::SourceState source;
        source.retained = c.retained;
        source.current = c.current;
        // A window with no kept frame gets no share at all, as the empty expectations show, so
        // callers only see windows that received frames.
        auto shares = dsp::window_frame_ranges(source, c.offsets_us, c.base, c.fc);
        std::vector<std::pair<dsp::WindowRef, Share>> got;
        for (const auto& s : shares) got.push_back({s.window, {s.skipped, s.kept}});
        EXPECT_EQ(got, c.expected) << c.what;
    }
}

TEST(ChunkShares, SliceClampsToTheList) {
    const std::vector<double> v{0.1, 0.2, 0.3};
    // A share takes kept values after the skipped ones and is cut at the list end. A skip beyond
    // the list yields nothing.
    EXPECT_EQ(dsp::slice_frame_values({dsp::WindowRef::current(), 1, 1}, v), (std::vector<double>{0.2}));
    EXPECT_EQ(dsp::slice_frame_values({dsp::WindowRef::current(), 2, 5}, v), (std::vector<double>{0.3}));
    EXPECT_TRUE(dsp::slice_frame_values({dsp::WindowRef::current(), 7, 1}, v).empty());
}

TEST(WindowRetirement, WaitsForTheFlushBarrierWithinItsLimits) {
    const dsp::Instant t0 = std::chrono::steady_clock::time_point{} + 100h;
    const dsp::Duration cutoff = 1s;
    struct Case {
        const char* what;
        bool stop_requested;
        std::set<std::uint32_t> video, flushed;
        dsp::Duration elapsed;
        std::optional<dsp::Duration> idle;
        bool retires;
    };
    // A window whose stop was not requested retires once elapsed time since closed_at reaches the
    // cutoff, inclusive. A stopped one retires at the cutoff only once its flushed set covers its
    // video producers and holds at least one id. Without that marker it waits until 30 s have
    // elapsed or 8 s of idle time, and never before the cutoff.
    const Case cases[] = {
        {"superseded, before the cutoff", false, {}, {}, 999ms, 0s, false},
        {"superseded, at the cutoff", false, {}, {}, 1s, 0s, true},
        {"stopped and flushed, at the cutoff", true, {}, {7}, 1s, 0s, true},
        {"stopped, no marker, active", true, {}, {}, 29s + 999ms, 1s, false},
        {"stopped, no marker, 30 s", true, {}, {}, 30s, 1s, true},
        {"stopped, no marker, idle 7.9 s", true, {}, {}, 7900ms, 7900ms, false},
        {"stopped, no marker, idle 8 s", true, {}, {}, 8s, 8s, true},
        {"stopped, no marker, idle but not past the cutoff", true, {}, {}, 500ms, 9s, false},
        {"one of two producers flushed", true, {100, 200}, {100}, 10s, 1s, false},
        {"both producers flushed", true, {100, 200}, {100, 200}, 1s, 1s, true},
    };
    for (const auto& c : cases) {
        dsp::RecordingWindow w = window(0, 10);
        w.closed_at = t0;
        w.stop_requested = c.stop_requested;
        w.video_producers = c.video;
        w.flushed_producers = c.flushed;
        auto r = dsp::window_expired(w, t0 + c.elapsed, cutoff, c.idle);
        EXPECT_EQ(r.has_value(), c.retires) << c.what;
        // On retirement the returned duration is the time since closed_at.
        if (r) { EXPECT_EQ(*r, c.elapsed) << c.what; }
    }
    dsp::RecordingWindow never = window(0, 10);
    // Without closed_at a window never expires, even after 1000 h with no idle reading.
    EXPECT_FALSE(dsp::window_expired(never, t0 + 1000h, cutoff, std::nullopt)) << "a window never closed stays";
}

TEST(AnnouncementMap, SharesOneStateBetweenCopies) {
    dsp::AnnouncementMap map;
    dsp::AnnouncementMap reader = map;
    dsp::SourceKey a{"a", 0}, b{"a", 1};
    // The first insert for a key returns nullopt. The second returns the entry it replaced, still
    // carrying cloud-1.
    EXPECT_FALSE(dsp::insert_announcement(map, a, {.recording_id = "cloud-1", .start_timestamp_ns = 5}));
    auto replaced = dsp::insert_announcement(map, a, {.start_timestamp_ns = 6});
    ASSERT_TRUE(replaced);
    EXPECT_EQ(replaced->recording_id, "cloud-1");
    map.insert(b, {.recording_id = "cloud-2"});
    // The reader was copied before these inserts yet sees both, so copies share one state rather
    // than a snapshot.
    EXPECT_EQ(reader.len(), 2u);
    EXPECT_EQ(reader.find_by_recording_id("cloud-2"), b);
    EXPECT_TRUE(map.set_recording_index(a, 9));
    EXPECT_EQ(reader.get(a)->recording_index, 9);
    // The predicate is false for this entry, so it stays, and the plain remove that follows
    // succeeds. Afterwards the reader can no longer set an index for it.
    EXPECT_FALSE(map.remove_if(a, [](const auto& x) { return x.is_pending(); }));
    EXPECT_TRUE(map.remove(a));
    EXPECT_FALSE(reader.set_recording_index(a, 1));
    EXPECT_EQ(reader.len(), 1u);
}

}  // namespace
}  // namespace dispatch_test
