// Frames of the backend's notification stream and the items they give the
// dispatcher.
#include "vessard/src/cloud/watchers/recording_notification_parse.hpp"
#include "vessard_shared/src/log.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace {

using namespace vessard::cloud::watchers;
namespace log = vessard_shared::log;
using Texts = std::vector<std::string>;

// Each case hands one buffer to parse_sse_frame, which takes the complete frames out of it in
// place and leaves only the unfinished tail. The cases pin down several rules: one space after the
// colon is dropped, field names must match exactly, data lines join with "\n", LF and CR LF
// endings may be mixed, and a frame whose data is not UTF-8 is dropped.
TEST(SseFrames, OneBuffer) {
    // `frames` holds the data texts that come out in order, and `rest` is what must stay in the
    // buffer afterwards.
    struct Case {
        const char* what;
        std::string buffer;
        Texts frames;
        std::string rest;
    };
    const Case cases[] = {
        {"space after the colon", "data: a\n\n", {"a"}, ""},
        {"no space", "data:a\n\n", {"a"}, ""},
        {"two spaces keep one", "data:  a\n\n", {" a"}, ""},
        {"two data lines", "data: a\ndata: b\n\n", {"a\nb"}, ""},
        {"other fields", "event: x\nid: 7\nretry: 10\ndata: a\n\n", {"a"}, ""},
        {"comment only", ": keep-alive\n\n", {}, ""},
        {"field names are exact", "Data: a\ndata : b\ndata\nxdata: c\n\n", {}, ""},
        {"first value empty", "data:\ndata: x\n\n", {"x"}, ""},
        {"second value empty", "data: x\ndata:\n\n", {"x\n"}, ""},
        {"CR LF lines", "data: a\r\ndata: b\r\n\r\n", {"a\nb"}, ""},
        {"CR LF frame then LF frame", "data: a\r\n\r\ndata: b\n\n", {"a", "b"}, ""},
        {"LF frame then CR LF frame", "data: a\n\ndata: b\r\n\r\n", {"a", "b"}, ""},
        {"LF line, CR LF blank line", "data: a\n\r\ndata: b\n\n", {"a", "b"}, ""},
        {"CR LF line, LF blank line", "data: a\r\n\ndata: b\n\n", {"a", "b"}, ""},
        {"incomplete rest stays", "data: a\n\ndata: b\n", {"a"}, "data: b\n"},
        {"nothing complete", "data: a\r\n\r", {}, "data: a\r\n\r"},
        {"empty frames", "\n\n\r\n\r\ndata: a\n\n", {"a"}, ""},
        {"frame not UTF-8 is dropped", "data: \xFF\n\ndata: b\n\n", {"b"}, ""},
        {"UTF-8 kept", "data: \xC3\xA9\n\n", {"\xC3\xA9"}, ""},
    };
    // The buffer is copied because parse_sse_frame rewrites its argument to hold the leftover
    // bytes.
    for (const auto& c : cases) {
        std::string buffer = c.buffer;
        EXPECT_EQ(parse_sse_frame(buffer), c.frames) << c.what;
        EXPECT_EQ(buffer, c.rest) << c.what;
    }
}

// The stream holds six frames: a comment-only frame and the invalid-UTF-8 frame give nothing, so
// four texts are expected. Cutting at every position from 0 to the full size splits every CR LF
// pair and every multi-byte character at least once.
TEST(SseFrames, SplitAtEveryBytePosition) {
    const std::string stream =
        ": hello\n\n"
        "event: recording\r\nid: 1\r\ndata: {\"a\":1}\r\n\r\n"
        "data: one\ndata: two\n\n"
        "data: \xC3\xA9t\xC3\xA9\n\r\n"
        "data: \xFF\n\n"
        "data:last\r\n\n";
    const Texts expected = {"{\"a\":1}", "one\ntwo", "\xC3\xA9t\xC3\xA9", "last"};
    for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
        SseFrameSplitter splitter;
        // The stateful splitter keeps the partial frame from the first chunk and completes it with
        // the second.
        Texts got = splitter.feed(std::string_view(stream).substr(0, cut));
        for (auto& frame : splitter.feed(std::string_view(stream).substr(cut))) got.push_back(std::move(frame));
        EXPECT_EQ(got, expected) << "cut at " << cut;
        // The stream ends on a blank line, so nothing may stay buffered at any cut.
        EXPECT_EQ(splitter.buffered(), 0u);

        // With the free function the caller carries the leftover: the second chunk is appended to
        // what the first call left in `buffer`.
        std::string buffer = stream.substr(0, cut);
        Texts by_function = parse_sse_frame(buffer);
        buffer += stream.substr(cut);
        for (auto& frame : parse_sse_frame(buffer)) by_function.push_back(std::move(frame));
        EXPECT_EQ(by_function, expected) << "cut at " << cut;
    }
    // Feeding one byte at a time is the extreme of the split test, where every line ending and
    // character arrives alone.
    SseFrameSplitter byte_by_byte;
    Texts got;
    for (char c : stream) {
        for (auto& frame : byte_by_byte.feed(std::string_view(&c, 1))) got.push_back(std::move(frame));
    }
    EXPECT_EQ(got, expected);
}

// The first feed leaves exactly kMaxIncompleteFrameBytes unterminated bytes, and that is still
// within the limit. The single byte "y" pushes it one past, which sets the error.
TEST(SseFrames, IncompleteFrameLimit) {
    SseFrameSplitter splitter;
    const std::string head = "data: ";
    EXPECT_TRUE(splitter.feed(head + std::string(kMaxIncompleteFrameBytes - head.size(), 'x')).empty());
    EXPECT_EQ(splitter.incomplete_frame_error(), std::nullopt);
    EXPECT_TRUE(splitter.feed("y").empty());
    EXPECT_EQ(splitter.incomplete_frame_error(), "notification frame exceeded 262144 bytes");

    // Frames completed by the same chunk still come out first; a complete
    // frame larger than the limit is no fault.
    SseFrameSplitter big;
    // The chunk holds a complete oversized frame, then "ok", then an unterminated oversized frame.
    // Only the last one trips the limit, and the first two still come out as frames[0] and
    // frames[1].
    const std::string large = "data: " + std::string(kMaxIncompleteFrameBytes * 2, 'z');
    const Texts frames = big.feed(large + "\n\ndata: ok\n\n" + large);
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[1], "ok");
    EXPECT_TRUE(big.incomplete_frame_error().has_value());
}

// Renders a notification as one line for comparison. A start shows its id, robot, first dataset id
// or "-", instance and start time in nanoseconds; a stop shows its id and stop time.
std::string show(const RecordingNotification& item) {
    if (const auto* start = std::get_if<RecordingStartNotification>(&item)) {
        return fmt::format("start {} {} {} {} {}", start->recording_id, start->robot_id,
                           start->dataset_id.value_or("-"), start->instance, start->start_time);
    }
    const auto& stop = std::get<RecordingStopNotification>(item);
    return fmt::format("stop {} {}", stop.recording_id, stop.stop_time);
}

// `instance` and `start_time` are inserted as raw JSON tokens, so cases can pass non-integers or
// huge numbers. `extra` gets its comma only when it is non-empty. The doubled braces are literal
// braces in fmt. For example, start_payload("r1") gives
// {"recording_id":"r1","robot_id":"bot","instance":-3,"dataset_ids":["d1","d2"],"start_time":1.5}.
std::string start_payload(std::string_view recording_id, std::string_view extra = R"("dataset_ids":["d1","d2"])",
                          std::string_view start_time = "1.5", std::string_view instance = "-3") {
    return fmt::format(R"({{"recording_id":"{}","robot_id":"bot","instance":{},{}{}"start_time":{}}})", recording_id,
                       instance, extra, extra.empty() ? "" : ",", start_time);
}

// kNow is passed in as the clock, so STOP, EXPIRED and DISCARDED items all carry it as their stop
// time. START seconds become nanoseconds: 1.5 gives 1500000000, and -0.0000000019 (-1.9 ns)
// truncates to -1. Type names are case-sensitive, and unknown types give nothing.
TEST(RecordingNotifications, TypesAndPayloads) {
    constexpr std::int64_t kNow = 1'700'000'000'123'456'789;
    struct Case {
        std::string data;
        Texts items;
    };
    // This element lacks robot_id, so the INIT case that contains it yields no items at all, not
    // even for the valid element "a".
    const std::string bad_element = R"({"recording_id":"r2","instance":1,"start_time":1})";
    const Case cases[] = {
        {R"({"type":"START","payload":)" + start_payload("r1") + "}", {"start r1 bot d1 -3 1500000000"}},
        {R"({"type":"START","payload":)" + start_payload("r1", "") + "}", {"start r1 bot - -3 1500000000"}},
        {R"({"type":"START","payload":)" + start_payload("r1", R"("dataset_ids":[])") + "}",
         {"start r1 bot - -3 1500000000"}},
        {R"({"type":"START","payload":)" + start_payload("r1", "", "1700000000") + "}",
         {"start r1 bot - -3 1700000000000000000"}},
        {R"({"type":"START","payload":)" + start_payload("r1", "", "1e300") + "}",
         {"start r1 bot - -3 9223372036854775807"}},
        {R"({"type":"START","payload":)" + start_payload("r1", "", "-1e300") + "}",
         {"start r1 bot - -3 -9223372036854775808"}},
        {R"({"type":"START","payload":)" + start_payload("r1", "", "-0.0000000019") + "}",
         {"start r1 bot - -3 -1"}},
        // The instance is an integer only.
        {R"({"type":"START","payload":)" + start_payload("r1", "", "1", "7.0") + "}", {}},
        {R"({"type":"START","payload":)" + start_payload("r1", "", "1", "1e3") + "}", {}},
        {R"({"type":"START","payload":)" + start_payload("r1", "", "1", "9223372036854775808") + "}", {}},
        {R"({"type":"START","payload":["r9","bot",4,["d"],2]})", {"start r9 bot d 4 2000000000"}},
        {R"({"type":"INIT","payload":[]})", {}},
        {R"({"type":"INIT","payload":[)" + start_payload("a") + "," + start_payload("b", "") + "]}",
         {"start a bot d1 -3 1500000000", "start b bot - -3 1500000000"}},
        {R"({"type":"INIT","payload":[)" + start_payload("a") + "," + bad_element + "]}", {}},
        {R"({"type":"INIT","payload":)" + start_payload("a") + "}", {}},
        {R"({"type":"STOP","payload":{"recording_id":"r1"}})", {"stop r1 1700000000123456789"}},
        {R"({"type":"EXPIRED","payload":{"recording_id":"r2","why":1}})", {"stop r2 1700000000123456789"}},
        {R"(["DISCARDED",["r3"]])", {"stop r3 1700000000123456789"}},
        {R"({"type":"STOP","payload":["r1","r2"]})", {}},
        {R"({"type":"stop","payload":{"recording_id":"r1"}})", {}},
        {R"({"type":"PAUSED","payload":{"recording_id":"r1"}})", {}},
    };
    // Text that parses as JSON but does not fit a notification shape gives no items and no log
    // event.
    for (const auto& c : cases) {
        log::ScopedCapture capture;
        Texts shown;
        for (const auto& item : parse_recording_notification(c.data, kNow)) shown.push_back(show(item));
        EXPECT_EQ(shown, c.items) << c.data;
        // Only text that is not a notification is logged.
        EXPECT_TRUE(capture.log().events().empty()) << c.data;
    }
}

// The four cases are: text that is not JSON, a START with no payload, a repeated "type" key, and a
// string that is not UTF-8. Each gives no items and exactly one Debug event. Its error carries a
// line and column position but never the input text, which the check for "secret" confirms.
TEST(RecordingNotifications, UnparsableTextLogsOnce) {
    const char* cases[] = {"not json sk-secret", R"({"type":"START"})", R"({"type":"A","type":"B","payload":1})",
                           "{\"type\":\"START\",\"payload\":\"\xFF\"}"};
    for (const char* data : cases) {
        log::ScopedCapture capture;
        EXPECT_TRUE(parse_recording_notification(data).empty()) << data;
        const auto events = capture.log().events();
        ASSERT_EQ(events.size(), 1u) << data;
        EXPECT_EQ(events[0].level, log::Level::Debug);
        EXPECT_EQ(events[0].target, "vessard::cloud::watchers::recording_notifications");
        EXPECT_EQ(events[0].message, "ignoring unparsable recording notification");
        const auto error = events[0].field("error");
        ASSERT_TRUE(error.has_value());
        EXPECT_NE(error->find(" at line 1 column "), std::string::npos) << *error;
        EXPECT_EQ(error->find("secret"), std::string::npos) << *error;
    }
}

// Without an explicit clock, the stop time is read during the call, so it must fall between the
// two surrounding system_time_ns readings.
TEST(RecordingNotifications, StopIsStampedWithTheSystemClock) {
    const std::int64_t before = system_time_ns();
    const auto items = parse_recording_notification(R"({"type":"STOP","payload":{"recording_id":"r"}})");
    const std::int64_t after = system_time_ns();
    ASSERT_EQ(items.size(), 1u);
    const auto& stop = std::get<RecordingStopNotification>(items[0]);
    EXPECT_GE(stop.stop_time, before);
    EXPECT_LE(stop.stop_time, after);
}

// Conversion truncates toward zero, clamps to the int64 range and maps NaN to 0. For example,
// 9.2e9 s gives 9.2e18 ns, which fits, while 9.3e9 s exceeds int64 max and saturates.
TEST(RecordingNotifications, StartTimeSaturates) {
    constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
    constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
    struct Case {
        double seconds;
        std::int64_t ns;
    };
    const Case cases[] = {
        {1.5, 1'500'000'000},
        {-1.5, -1'500'000'000},
        {0.9e-9, 0},
        {-0.9e-9, 0},
        {9.2e9, 9'200'000'000'000'000'000},
        {9.3e9, kMax},
        {-9.3e9, kMin},
        {-9223372036.854775808, kMin},
        {std::numeric_limits<double>::infinity(), kMax},
        {-std::numeric_limits<double>::infinity(), kMin},
        {std::nan(""), 0},
    };
    for (const auto& c : cases) EXPECT_EQ(start_time_ns(c.seconds), c.ns) << c.seconds;
}

}  // namespace
