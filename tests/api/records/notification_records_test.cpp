// The payload records of the recording-notification stream, decoded from the
// envelope's parsed payload value.
#include "vessard/src/api/records.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>

namespace {

using namespace vessard::api;
using nlohmann::json;

// The payload as the stream gets it: parsed out of the frame's envelope.
json payload_of(const std::string& payload_text) {
    // Wraps the text in an envelope and runs decode_notification, so the record decoders receive
    // the payload as a parsed value, just as the stream would.
    auto notice = decode_notification(R"({"type":"T","payload":)" + payload_text + "}");
    // A payload that fails to parse fails the test here. A null value is then returned, so the row
    // still runs and reports its own mismatch.
    EXPECT_TRUE(notice) << payload_text << ": " << notice.error().display();
    return notice ? notice->payload : json();
}

// Joins the fields with | and ends each dataset id with ;, so an empty list shows as [].
std::string show(const StartPayload& p) {
    std::string ids;
    for (const auto& id : p.dataset_ids) ids += id + ";";
    return fmt::format("{}|{}|{}|[{}]|{}", p.recording_id, p.robot_id, p.instance, ids, p.start_time);
}

// Shaped like the decoder tests' outcome, but these messages carry no line or column, because
// decoding works on a parsed value rather than on text.
template <typename T, typename Show>
std::string outcome(const Decoded<T>& d, Show show_value) {
    return d ? show_value(*d) : "error: " + d.error().display();
}

// instance takes the whole signed 64-bit range but rejects any float, even 7.0 or 1e3, and rejects
// 9223372036854775808. start_time accepts integers and floats but not strings or null. dataset_ids
// may be absent in the object form. The array form needs all five fields in the order
// recording_id, robot_id, instance, dataset_ids, start_time, and rejects a sixth.
TEST(NotificationRecords, StartPayload) {
    struct Case {
        std::string payload;
        std::string expected;
    };
    const Case cases[] = {
        {R"({"recording_id":"r","robot_id":"b","instance":-3,"dataset_ids":["d1","d2"],"start_time":1.5,"x":{}})",
         "r|b|-3|[d1;d2;]|1.5"},
        {R"({"start_time":1700000000,"instance":9223372036854775807,"robot_id":"b","recording_id":"r"})",
         "r|b|9223372036854775807|[]|1700000000"},
        {R"({"recording_id":"r","robot_id":"b","instance":-9223372036854775808,"dataset_ids":[],"start_time":-2e3})",
         "r|b|-9223372036854775808|[]|-2000"},
        // A repeated member keeps the later value.
        {R"({"recording_id":"r1","recording_id":"r2","robot_id":"b","instance":0,"start_time":0})", "r2|b|0|[]|0"},
        {R"(["r","b",7,["d"],2.25])", "r|b|7|[d;]|2.25"},
        {R"({"recording_id":"r","robot_id":"b","instance":7.0,"start_time":0})",
         "error: invalid type: floating point, expected i64"},
        {R"({"recording_id":"r","robot_id":"b","instance":1e3,"start_time":0})",
         "error: invalid type: floating point, expected i64"},
        {R"({"recording_id":"r","robot_id":"b","instance":9223372036854775808,"start_time":0})",
         "error: invalid value: integer, expected i64"},
        {R"({"recording_id":"r","robot_id":"b","instance":"7","start_time":0})",
         "error: invalid type: a string, expected i64"},
        {R"({"recording_id":"r","robot_id":"b","instance":1,"start_time":"1700000000"})",
         "error: invalid type: a string, expected f64"},
        {R"({"recording_id":"r","robot_id":"b","instance":1,"start_time":null})",
         "error: invalid type: null, expected f64"},
        {R"({"recording_id":"r","robot_id":"b","instance":1,"start_time":0,"dataset_ids":["d",null]})",
         "error: invalid type: null, expected a string"},
        {R"({"recording_id":"r","robot_id":"b","instance":1,"start_time":0,"dataset_ids":[3]})",
         "error: invalid type: integer, expected a string"},
        {R"({"recording_id":"r","robot_id":"b","instance":1,"start_time":0,"dataset_ids":null})",
         "error: invalid type: null, expected a sequence"},
        {R"({"recording_id":"r","robot_id":1,"instance":1,"start_time":0})",
         "error: invalid type: integer, expected a string"},
        {R"({"recording_id":"r","instance":1})", "error: missing field `robot_id`"},
        {R"({"robot_id":"b","start_time":0})", "error: missing field `recording_id`"},
        {R"({"recording_id":"r","robot_id":"b","instance":1})", "error: missing field `start_time`"},
        {R"(["r","b",7,[]])", "error: invalid length 4, expected struct StartPayload with 5 elements"},
        {R"(["r","b",7,[],0,"extra"])", "error: invalid length 6, expected fewer elements in array"},
        {R"(["r",5])", "error: invalid type: integer, expected a string"},
        {R"("r")", "error: invalid type: a string, expected struct StartPayload"},
        {"null", "error: invalid type: null, expected struct StartPayload"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(outcome(decode_start_payload(payload_of(c.payload)), show), c.expected) << c.payload;
    }
    // A value parsed elsewhere holds non-negative integers as unsigned.
    auto unsigned_instance = decode_start_payload(
        json{{"recording_id", "r"}, {"robot_id", "b"}, {"instance", std::uint64_t{5}}, {"start_time", 1}});
    ASSERT_TRUE(unsigned_instance);
    // An unsigned 5 is accepted and stored as the signed 5.
    EXPECT_EQ(unsigned_instance->instance, 5);
    // 1 << 63 is 9223372036854775808, one above the i64 maximum. As an unsigned value it fails
    // with the same invalid-value error as the text form.
    EXPECT_EQ(outcome(decode_start_payload(json{{"recording_id", "r"},
                                                {"robot_id", "b"},
                                                {"instance", std::uint64_t{1} << 63},
                                                {"start_time", 1}}),
                      show),
              "error: invalid value: integer, expected i64");
}

// A list decodes element by element, each element in either form. One bad element fails the whole
// list with that element's error, and a single object or null where the list belongs is a type
// error.
TEST(NotificationRecords, StartPayloadList) {
    const std::string good = R"({"recording_id":"r1","robot_id":"b","instance":1,"start_time":1})";
    const std::string bad = R"({"recording_id":"r2","instance":1,"start_time":1})";
    auto show_list = [](const std::vector<StartPayload>& list) {
        std::string out;
        for (const auto& p : list) out += p.recording_id + ";";
        return out;
    };
    struct Case {
        std::string payload;
        std::string expected;
    };
    // bad lacks robot_id, so the list fails with that missing field instead of returning the good
    // elements.
    const Case cases[] = {
        {"[]", ""},
        {"[" + good + "," + R"(["r3","c",2,["d"],3])" + "]", "r1;r3;"},
        {"[" + good + "," + bad + "]", "error: missing field `robot_id`"},
        {good, "error: invalid type: a map, expected a sequence"},
        {"null", "error: invalid type: null, expected a sequence"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(outcome(decode_start_payload_list(payload_of(c.payload)), show_list), c.expected) << c.payload;
    }
}

// The object form ignores extra members such as reason. The array form holds exactly one element,
// so an empty or longer array fails on its length. A scalar where the record belongs fails with
// its type named.
TEST(NotificationRecords, StopPayload) {
    auto id = [](const StopPayload& p) { return p.recording_id; };
    struct Case {
        std::string payload;
        std::string expected;
    };
    const Case cases[] = {
        {R"({"recording_id":"r","reason":"expired"})", "r"},
        {R"(["r"])", "r"},
        {R"(["r","s"])", "error: invalid length 2, expected fewer elements in array"},
        {"[]", "error: invalid length 0, expected struct StopPayload with 1 element"},
        {"{}", "error: missing field `recording_id`"},
        {R"({"recording_id":null})", "error: invalid type: null, expected a string"},
        {"true", "error: invalid type: boolean `true`, expected struct StopPayload"},
        {"2.5", "error: invalid type: floating point, expected struct StopPayload"},
    };
    // Each payload first makes the envelope round trip and then goes through decode_stop_payload;
    // only recording_id is compared.
    for (const auto& c : cases) EXPECT_EQ(outcome(decode_stop_payload(payload_of(c.payload)), id), c.expected) << c.payload;
}

}  // namespace
