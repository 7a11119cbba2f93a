// The exact bytes the daemon sends: request bodies, string escapes, times as
// doubles, the upload-URL query and the upload-session map.
#include "vessard/src/api/records.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <random>
#include <string>

namespace {

using namespace vessard::api;

// Each case serializes one request with to_json and compares the whole body byte for byte, so any
// change in key order, spacing or number format fails here.
TEST(RequestBodies, ExactBytes) {
    // This trace has a codec and two files, and the cloud_files array in the body keeps the
    // vector's order: lossy first, then lossless.
    TraceRegistration video{"rec-1", "RGB_IMAGES", "t-1",
                            {{"rec-1/RGB_IMAGES/t-1/lossy.mp4", "video/mp4"},
                             {"rec-1/RGB_IMAGES/t-1/lossless.mp4", "video/mp4"}},
                            std::string("h264_fast")};
    // A std::nullopt codec drops the "codec" key from the body altogether, while the empty
    // data_type is still written as "".
    TraceRegistration json_trace{"rec-1", "", "t-2", {{"p/trace.json", "application/json"}}, std::nullopt};
    // An empty file list still writes "cloud_files":[] and does not drop the key.
    TraceRegistration no_files{"r", "JOINTS", "t-3", {}, std::nullopt};

    // The what field only labels a failing case in the assertion message, since the bodies are too
    // long to tell apart at a glance.
    struct Case {
        const char* what;
        std::string body;
        std::string expected;
    };
    // Integers are written exactly, even the i64 minimum, and a non-finite time becomes null. In
    // the batch update, entries keep the order given, not key order, and only fields that hold a
    // value are written, so t-5 with nothing set becomes {}.
    const Case cases[] = {
        {"verify", to_json(VerifyApiKeyRequest{"key-1"}), R"({"api_key":"key-1"})"},
        {"register one video and one json trace", to_json(BatchRegisterRequest{{video, json_trace}}),
         R"({"traces":[{"recording_id":"rec-1","data_type":"RGB_IMAGES","trace_id":"t-1","cloud_files":[)"
         R"({"filepath":"rec-1/RGB_IMAGES/t-1/lossy.mp4","content_type":"video/mp4"},)"
         R"({"filepath":"rec-1/RGB_IMAGES/t-1/lossless.mp4","content_type":"video/mp4"}],"codec":"h264_fast"},)"
         R"({"recording_id":"rec-1","data_type":"","trace_id":"t-2","cloud_files":[)"
         R"({"filepath":"p/trace.json","content_type":"application/json"}]}]})"},
        {"register a trace without files", to_json(BatchRegisterRequest{{no_files}}),
         R"({"traces":[{"recording_id":"r","data_type":"JOINTS","trace_id":"t-3","cloud_files":[]}]})"},
        {"register nothing", to_json(BatchRegisterRequest{}), R"({"traces":[]})"},
        {"start", to_json(RecordingStartRequest{"robot-a", 3, "ds-1", 1700000000.0}),
         R"({"robot_id":"robot-a","instance":3,"dataset_id":"ds-1","start_time":1700000000.0})"},
        {"start with a negative instance and a fraction", to_json(RecordingStartRequest{"r", -42, "", 1700000000.5}),
         R"({"robot_id":"r","instance":-42,"dataset_id":"","start_time":1700000000.5})"},
        {"start at the extremes of i64",
         to_json(RecordingStartRequest{"r", std::numeric_limits<std::int64_t>::min(), "d", 0}),
         R"({"robot_id":"r","instance":-9223372036854775808,"dataset_id":"d","start_time":0.0})"},
        {"start time not finite", to_json(RecordingStartRequest{"r", 0, "d", std::nan("")}),
         R"({"robot_id":"r","instance":0,"dataset_id":"d","start_time":null})"},
        {"stop", to_json(RecordingEndRequest{"rec-9", 1700000012.25}),
         R"({"recording_id":"rec-9","end_time":1700000012.25})"},
        {"stop time infinite", to_json(RecordingEndRequest{"rec-9", -std::numeric_limits<double>::infinity()}),
         R"({"recording_id":"rec-9","end_time":null})"},
        {"batch update in the given order",
         to_json(BatchUpdateRequest{{{"t-2", {BackendTraceStatus::UploadComplete, 10, 10}},
                                     {"t-1", {BackendTraceStatus::Queued, std::nullopt, 99}},
                                     {"t-3", {BackendTraceStatus::UploadStarted, std::nullopt, std::nullopt}},
                                     {"t-4", {std::nullopt, 5, std::nullopt}},
                                     {"t-5", {}}}}),
         R"({"updates":{"t-2":{"status":"UPLOAD_COMPLETE","uploaded_bytes":10,"total_bytes":10},)"
         R"("t-1":{"status":"QUEUED","total_bytes":99},"t-3":{"status":"UPLOAD_STARTED"},)"
         R"("t-4":{"uploaded_bytes":5},"t-5":{}}})"},
        {"batch update empty", to_json(BatchUpdateRequest{}), R"({"updates":{}})"},
        {"traces metadata", to_json(TracesMetadataRequest{{{"t-1", 1024}, {"t-0", 0}}}),
         R"({"traces":{"t-1":1024,"t-0":0}})"},
        {"traces metadata empty", to_json(TracesMetadataRequest{}), R"({"traces":{}})"},
        {"expected trace count", to_json(ExpectedTraceCountRequest{7}), R"({"expected_trace_count":7})"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.body, c.expected) << c.what;
}

// append_json_string appends a quoted, escaped copy of its input. Each case starts from an empty
// buffer, so the output holds only that one string.
TEST(RequestBodies, StringEscapes) {
    struct Case {
        std::string text;
        std::string expected;
    };
    const Case cases[] = {
        // Quotation mark, reverse solidus, tab and U+0001; solidus and accented letter as they are.
        {"q\"b\\t\tu\x01/\xC3\xA9", R"("q\"b\\t\tu\u0001/é")"},
        {"\b\f\n\r", R"("\b\f\n\r")"},
        {std::string("\x00\x1f\x0b", 3), R"("\u0000\u001f\u000b")"},
        {"\x7f~ \xF0\x9F\x98\x80", "\"\x7f~ \xF0\x9F\x98\x80\""},
        // Bytes that are not UTF-8 (a stray byte, an overlong form, an
        // encoded surrogate, a cut sequence) become U+FFFD each.
        {"a\xFFz", "\"a\xEF\xBF\xBDz\""},
        {"\xC0\xAF", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},
        {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
        {"x\xE2\x82", "\"x\xEF\xBF\xBD\xEF\xBF\xBD\""},
        {"", R"("")"},
    };
    // A fresh buffer for each case, because append_json_string appends and would otherwise carry
    // text over from the case before.
    for (const auto& c : cases) {
        std::string out;
        append_json_string(out, c.text);
        EXPECT_EQ(out, c.expected);
    }
    // Keys are escaped the same way as values.
    EXPECT_EQ(to_json(TracesMetadataRequest{{{"a\"b", 1}}}), R"({"traces":{"a\"b":1}})");
}

// append_json_seconds writes the shortest decimal that reads back as the same double. A whole
// number keeps a trailing ".0", and NaN or either infinity is written as null.
TEST(RequestBodies, SecondsAsShortestDoubles) {
    struct Case {
        double seconds;
        const char* expected;
    };
    // Plain notation is used from 1e-5 through 1e15, while 1e16 and 1.5e-7 switch to exponent form
    // with no '+' sign and no padded exponent. The literal 9007199254740993.0 already rounds to
    // 2^53 before the call, so 9007199254740992 is printed. Near 1.7e9 a double keeps only seven
    // fraction digits, so the nanosecond value prints as 1700000000.1234567.
    const Case cases[] = {
        {1700000000.0, "1700000000.0"},
        {1700000000.5, "1700000000.5"},
        {1700000000123456789 / 1e9, "1700000000.1234567"},
        {0.1, "0.1"},
        {1.0 / 3.0, "0.3333333333333333"},
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {-1.25, "-1.25"},
        {1e-5, "0.00001"},
        {1e15, "1000000000000000.0"},
        {9007199254740993.0, "9007199254740992.0"},
        {1e16, "1e16"},
        {1.5e-7, "1.5e-7"},
        {-2.5e300, "-2.5e300"},
        {std::numeric_limits<double>::quiet_NaN(), "null"},
        {std::numeric_limits<double>::infinity(), "null"},
        {-std::numeric_limits<double>::infinity(), "null"},
    };
    for (const auto& c : cases) {
        std::string out;
        append_json_seconds(out, c.seconds);
        // Streaming the expected text names the failing case.
        EXPECT_EQ(out, c.expected) << c.expected;
    }
}

// Random nanosecond counts are turned into seconds, and every result must read back exactly, stay
// in plain notation with a point, and have no digit to spare.
TEST(RequestBodies, NanosecondTimesRoundTripInPlainNotation) {
    // A fixed seed gives the same 20000 samples on every run, so a failure can be reproduced.
    std::mt19937_64 rng(20261214);
    // The largest value is 4e18 ns, or 4e9 seconds, far below 1e16 where exponent form starts, and
    // none is negative, so only digits and a point can appear.
    std::uniform_int_distribution<std::int64_t> ns(0, 4'000'000'000'000'000'000);
    for (int i = 0; i < 20000; ++i) {
        const double seconds = static_cast<double>(ns(rng)) / 1e9;
        std::string out;
        append_json_seconds(out, seconds);
        // Exact equality is intended here: the written text must parse back to the very same
        // double.
        ASSERT_EQ(std::strtod(out.c_str(), nullptr), seconds) << out;
        ASSERT_EQ(out.find_first_not_of("0123456789."), std::string::npos) << out;
        // Whole-second samples must still carry the point, because of the ".0" rule.
        ASSERT_NE(out.find('.'), std::string::npos) << out;
        // Shortest: one digit fewer no longer reads back.
        const std::size_t point = out.find('.');
        // The check runs only when at least two digits follow the point. For example, "0.25" is
        // checked as "0.2", while "1700000000.5" is skipped because dropping its only fraction
        // digit would leave a bare point.
        if (out.size() > point + 2) {
            const std::string shorter = out.substr(0, out.size() - 1);
            // If the string with one digit fewer still parses to the same double, the output was
            // longer than needed.
            ASSERT_NE(std::strtod(shorter.c_str(), nullptr), seconds) << out;
        }
    }
}

// to_query form-encodes both fields, so a space becomes '+' and '/' becomes %2F.
TEST(RequestBodies, UploadUrlQuery) {
    EXPECT_EQ(to_query({"rec 1/RGB_IMAGES/t 1/lossy.mp4", "video/mp4"}),
              "filepath=rec+1%2FRGB_IMAGES%2Ft+1%2Flossy.mp4&content_type=video%2Fmp4");
    EXPECT_EQ(to_query({"a/trace.json", "application/json"}), "filepath=a%2Ftrace.json&content_type=application%2Fjson");
    // Letters, digits and *-._ stay; every other byte is %XX of its UTF-8.
    EXPECT_EQ(form_urlencode("Az09*-._~!'()+&=%\xC3\xA9\n"), "Az09*-._%7E%21%27%28%29%2B%26%3D%25%C3%A9%0A");
    EXPECT_EQ(form_urlencode(""), "");
}

// content_type_for returns video/mp4 only for a name ending in lowercase ".mp4". An uppercase
// extension, "mp4" without the dot, or a later ".json" suffix all fall back to application/json.
TEST(RequestBodies, ContentTypeByName) {
    EXPECT_EQ(content_type_for("a/b/lossy.mp4"), "video/mp4");
    EXPECT_EQ(content_type_for(".mp4"), "video/mp4");
    EXPECT_EQ(content_type_for("a/trace.json"), "application/json");
    EXPECT_EQ(content_type_for("a/video.MP4"), "application/json");
    EXPECT_EQ(content_type_for("a/mp4"), "application/json");
    EXPECT_EQ(content_type_for("a.mp4.json"), "application/json");
}

// The encoder writes the map as compact JSON sorted by key bytes, with keys and values escaped
// like any JSON string, and the decoder must rebuild an equal map.
TEST(UploadSessionUris, WrittenInKeyOrderAndReadBack) {
    // Entries are given out of key order, with quotes in one value and a non-ASCII key. That key's
    // lead byte is above ASCII, so it sorts after "a..." and "b...".
    const UploadSessionUris uris{{"b/lossy.mp4", "https://up.example/s?id=2&x=\"q\""},
                                 {"a/trace.json", "https://up.example/s?id=1"},
                                 {"\xC3\xA9/x", "u"}};
    const std::string text = encode_upload_session_uris(uris);
    EXPECT_EQ(text, R"({"a/trace.json":"https://up.example/s?id=1","b/lossy.mp4":"https://up.example/s?id=2&x=\"q\"",)"
                    "\"\xC3\xA9/x\":\"u\"}");
    auto back = decode_upload_session_uris(text);
    // On failure, display() puts the decoder's error text in the assertion message.
    ASSERT_TRUE(back) << back.error().display();
    EXPECT_EQ(*back, uris);

    EXPECT_EQ(encode_upload_session_uris({}), "{}");
    // Any key order reads back; a later duplicate replaces the earlier value.
    auto reordered = decode_upload_session_uris(R"( {"z":"1", "a":"2", "z":"3"} )");
    ASSERT_TRUE(reordered);
    EXPECT_EQ(*reordered, (UploadSessionUris{{"a", "2"}, {"z", "3"}}));
}

}  // namespace
