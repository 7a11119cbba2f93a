// The strict decoder of backend replies, config.json and the upload-session
// map: what decodes, and the exact error texts with their positions.
#include "vessard/src/api/records.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace {

using namespace vessard::api;

// Quotes a present value and prints none for an absent one, so an empty string "" and a missing
// value look different in the expected texts.
std::string opt(const std::optional<std::string>& v) { return v ? "\"" + *v + "\"" : "none"; }

// Prints the map as {k=v;...} in its own iteration order. The Sessions rows show that this order
// is sorted by key.
std::string show(const UploadSessionUris& uris) {
    std::string out = "{";
    for (const auto& [k, v] : uris) out += k + "=" + v + ";";
    return out + "}";
}

// Each decoder with its record shown compactly, or "error: <message>".
template <typename T>
std::string outcome(const Decoded<T>& decoded, std::function<std::string(const T&)> render) {
    // Reduces a decode result to one comparable string: the rendered record on success, otherwise
    // "error: " followed by the error's display text, which ends with the line and column.
    return decoded ? render(*decoded) : "error: " + decoded.error().display();
}

// One tag per decoder under test. decode pairs each tag with its decoder and with a renderer that
// shows only the fields the rows check.
enum class Kind { Start, Url, Verify, Register, Auth, Config, Sessions, Notice };

std::string decode(Kind kind, std::string_view input) {
    switch (kind) {
        case Kind::Start:
            return outcome<RecordingStartResponse>(decode_recording_start_response(input),
                                                   [](const auto& r) { return "id=" + r.id; });
        case Kind::Url:
            return outcome<ResumableUploadUrlResponse>(decode_resumable_upload_url_response(input),
                                                       [](const auto& r) { return "url=" + r.url; });
        case Kind::Verify:
            return outcome<VerifyApiKeyResponse>(decode_verify_api_key_response(input),
                                                 [](const auto& r) { return "token=" + opt(r.access_token); });
        case Kind::Register:
            return outcome<BatchRegisterResponse>(decode_batch_register_response(input), [](const auto& r) {
                std::string out = "registered=[";
                for (const auto& t : r.registered_traces) out += t.trace_id + show(t.upload_session_uris) + " ";
                out += "] failed=[";
                for (const auto& t : r.failed_traces) out += t.trace_id + ":" + opt(t.error) + " ";
                return out + "]";
            });
        case Kind::Auth:
            return outcome<AuthConfig>(decode_auth_config(input), [](const auto& r) {
                return "key=" + opt(r.api_key) + " token=" + opt(r.access_token);
            });
        case Kind::Config:
            return outcome<ConfigShape>(decode_config_shape(input),
                                        [](const auto& r) { return "org=" + opt(r.current_org_id); });
        case Kind::Sessions:
            // show is passed as it is, because the decoded record is the map itself.
            return outcome<UploadSessionUris>(decode_upload_session_uris(input), show);
        case Kind::Notice:
            // The payload is printed with dump(), so member order and number forms are those of
            // the parsed JSON value.
            return outcome<Notification>(decode_notification(input),
                                         [](const auto& r) { return r.type + " " + r.payload.dump(); });
    }
    return {};
}

// One row: which decoder to use, the raw input bytes, and the exact outcome string expected.
struct Case {
    Kind kind;
    std::string input;
    std::string expected;
};

// Rows keep running after a mismatch, and each failure prints its input, so one run reports every
// bad row.
void run(const std::vector<Case>& cases) {
    for (const auto& c : cases) EXPECT_EQ(decode(c.kind, c.input), c.expected) << c.input;
}

TEST(StrictDecoder, RecordsDecode) {
    // A record may also arrive as an array of its fields in order. ["rec-9"] gives id rec-9,
    // [null,"t"] gives no key and token t, and [[{"trace_id":"t"}]] is a reply whose first element
    // is the registered list. Keys match case-sensitively, so "ID" is skipped and "id":"" gives an
    // empty id. A key repeated inside the session map keeps its later value.
    run({
        {Kind::Register, "{}", "registered=[] failed=[]"},
        {Kind::Register, R"({"registered_traces":[],"failed_traces":[]})", "registered=[] failed=[]"},
        {Kind::Register, R"({"other":{"registered_traces":null},"more":[1,"x",true,null,-2.5e3]})",
         "registered=[] failed=[]"},
        {Kind::Register,
         R"({"registered_traces":[{"trace_id":"t1"},{"trace_id":"t2","upload_session_uris":{"a":"u1","b":"u2"}}]})",
         "registered=[t1{} t2{a=u1;b=u2;} ] failed=[]"},
        {Kind::Register, R"({"registered_traces":[{"trace_id":"t","upload_session_uris":{"f":"u1","f":"u2"}}]})",
         "registered=[t{f=u2;} ] failed=[]"},
        {Kind::Register,
         R"({"failed_traces":[{"trace_id":"a","error":null},{"trace_id":"b"},{"error":"disk","trace_id":"c"}]})",
         "registered=[] failed=[a:none b:none c:\"disk\" ]"},
        // Nested records in their array form, and the whole reply as an array.
        {Kind::Register, R"({"registered_traces":[["t1"],["t2",{"x":"y"}]],"failed_traces":[["t3",null]]})",
         "registered=[t1{} t2{x=y;} ] failed=[t3:none ]"},
        {Kind::Register, R"([[{"trace_id":"t"}]])", "registered=[t{} ] failed=[]"},
        {Kind::Register, "[]", "registered=[] failed=[]"},
        {Kind::Start, R"({"id":"rec-1","extra":[[1,[2,{"id":3}]],{"a":[]}]})", "id=rec-1"},
        {Kind::Start, "{\"id\":\"rec-1\"}\n", "id=rec-1"},
        {Kind::Start, " \t\r\n{ \"id\" :\n\"a\" } \r\n", "id=a"},
        {Kind::Start, R"(["rec-9"])", "id=rec-9"},
        {Kind::Start, R"({"ID":"x","id":""})", "id="},
        {Kind::Start, R"({"id":"\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00\u0000"})",
         std::string("id=\"\\/\b\f\n\r\t\xC3\xA9\xF0\x9F\x98\x80") + '\0'},
        {Kind::Url, R"({"url":"https://up.example/s?x=1"})", "url=https://up.example/s?x=1"},
        {Kind::Verify, "{}", "token=none"},
        {Kind::Verify, R"({"access_token":null})", "token=none"},
        {Kind::Verify, R"({"access_token":"tok"})", "token=\"tok\""},
        {Kind::Verify, "[]", "token=none"},
        {Kind::Auth, R"({"api_key":"k","access_token":"t","current_org_id":"o"})", "key=\"k\" token=\"t\""},
        {Kind::Auth, R"({"api_key":null,"access_token":""})", "key=none token=\"\""},
        {Kind::Auth, R"(["k"])", "key=\"k\" token=none"},
        {Kind::Auth, R"([null,"t"])", "key=none token=\"t\""},
        {Kind::Config, R"({"current_org_id":"org-1","api_key":"k"})", "org=\"org-1\""},
        {Kind::Config, "[]", "org=none"},
        {Kind::Sessions, R"({"a/b.mp4":"u1","a/a.json":"u2"})", "{a/a.json=u2;a/b.mp4=u1;}"},
        {Kind::Sessions, "{}", "{}"},
    });
}

// Each column is that of the last byte read when the error arose. In {"registered_traces":null},
// the key and colon fill columns 1 to 21 and null ends at 25. A duplicate field is reported at the
// closing quote of its second key, before its value is read: column 16 in {"url":"a","url":"b"}. A
// missing field is reported at the record's closing brace.
TEST(StrictDecoder, RecordErrorsWithTheirPositions) {
    // An array form must have exactly the struct's length. Too few elements fail as "invalid
    // length n". Too many fail as trailing characters at the comma after the last expected
    // element, which is column 5 in ["a","b"]. A scalar where a record or string belongs fails
    // with its type named.
    run({
        {Kind::Register, R"({"registered_traces":null})",
         "error: invalid type: null, expected a sequence at line 1 column 25"},
        {Kind::Register, R"({"registered_traces":[{"trace_id":"t","upload_session_uris":null}]})",
         "error: invalid type: null, expected a map at line 1 column 64"},
        {Kind::Register, R"({"registered_traces":[{"trace_id":"t","upload_session_uris":{"f":7}}]})",
         "error: invalid type: integer, expected a string at line 1 column 66"},
        {Kind::Register, R"({"registered_traces":[{"upload_session_uris":{}}]})",
         "error: missing field `trace_id` at line 1 column 48"},
        {Kind::Register, R"({"failed_traces":[{"trace_id":"t","error":false}]})",
         "error: invalid type: boolean `false`, expected a string at line 1 column 47"},
        {Kind::Register, R"({"failed_traces":[[]]})",
         "error: invalid length 0, expected struct FailedTrace with 2 elements at line 1 column 20"},
        {Kind::Register, R"({"failed_traces":[7]})",
         "error: invalid type: integer, expected struct FailedTrace at line 1 column 19"},
        {Kind::Register, R"({"failed_traces":[],"failed_traces":[]})",
         "error: duplicate field `failed_traces` at line 1 column 35"},
        {Kind::Url, R"({"url":"a","url":"b"})", "error: duplicate field `url` at line 1 column 16"},
        {Kind::Start, "{}", "error: missing field `id` at line 1 column 2"},
        {Kind::Start, R"({"id":"a"}{"id":"b"})", "error: trailing characters at line 1 column 11"},
        {Kind::Start, "[]", "error: invalid length 0, expected struct RecordingStartResponse with 1 element at line 1 column 2"},
        {Kind::Start, R"(["a","b"])", "error: trailing characters at line 1 column 5"},
        {Kind::Url, "[]", "error: invalid length 0, expected struct ResumableUploadUrlResponse with 1 element at line 1 column 2"},
        {Kind::Auth, "[]", "error: invalid length 0, expected struct AuthConfig with 2 elements at line 1 column 2"},
        {Kind::Auth, R"(["k","t","x"])", "error: trailing characters at line 1 column 9"},
        {Kind::Auth, R"({"api_key":1})", "error: invalid type: integer, expected a string at line 1 column 12"},
        {Kind::Auth, R"({"access_token":{"t":1}})", "error: invalid type: a map, expected a string at line 1 column 17"},
        {Kind::Start, R"("abc")", "error: invalid type: a string, expected struct RecordingStartResponse at line 1 column 5"},
        {Kind::Start, "-5", "error: invalid type: integer, expected struct RecordingStartResponse at line 1 column 2"},
        {Kind::Start, "true", "error: invalid type: boolean `true`, expected struct RecordingStartResponse at line 1 column 4"},
        {Kind::Start, "null", "error: invalid type: null, expected struct RecordingStartResponse at line 1 column 4"},
        {Kind::Start, R"({"id":5})", "error: invalid type: integer, expected a string at line 1 column 7"},
        {Kind::Start, R"({"id":null})", "error: invalid type: null, expected a string at line 1 column 10"},
        {Kind::Start, "{\n  \"id\": 1.5\n}", "error: invalid type: floating point, expected a string at line 2 column 11"},
        {Kind::Start, R"({"id":[1,2]})", "error: invalid type: a sequence, expected a string at line 1 column 7"},
        {Kind::Sessions, R"(["x"])", "error: invalid type: a sequence, expected a map at line 1 column 1"},
        {Kind::Sessions, R"({"a":null})", "error: invalid type: null, expected a string at line 1 column 9"},
        {Kind::Config, R"({"current_org_id":"a","current_org_id":null})",
         "error: duplicate field `current_org_id` at line 1 column 38"},
        // A key compared exactly: a near miss is an unknown key, so the record misses its field.
        {Kind::Start, R"({"Id":"a","id ":"b"})", "error: missing field `id` at line 1 column 20"},
    });
}

// Syntax errors name the token that was expected or found. EOF messages name the structure left
// open (value, object, string or list), and empty input reports column 0 because no byte was read.
// Numbers follow strict JSON: no leading zero, no bare minus, a digit after the dot and after the
// exponent sign, and no leading plus, NaN or single quotes.
TEST(StrictDecoder, SyntaxErrorsWithTheirPositions) {
    // Rejected string contents: a raw control byte, a high surrogate escape without its low half
    // (even when another escape follows it), and a lone low surrogate. After the value only
    // whitespace may follow. A form feed counts as trailing characters, and a leading byte-order
    // mark counts as a bad value.
    run({
        {Kind::Start, "", "error: EOF while parsing a value at line 1 column 0"},
        {Kind::Start, "  \n ", "error: EOF while parsing a value at line 2 column 1"},
        {Kind::Start, R"({"id":"a")", "error: EOF while parsing an object at line 1 column 9"},
        {Kind::Start, R"({"id":"ab)", "error: EOF while parsing a string at line 1 column 9"},
        {Kind::Start, R"({"id")", "error: EOF while parsing an object at line 1 column 5"},
        {Kind::Start, R"({"id":)", "error: EOF while parsing a value at line 1 column 6"},
        {Kind::Start, R"({"id":"a",)", "error: EOF while parsing a value at line 1 column 10"},
        {Kind::Start, R"({"x":[1,2)", "error: EOF while parsing a list at line 1 column 9"},
        {Kind::Start, R"({"id" "a"})", "error: expected `:` at line 1 column 7"},
        {Kind::Start, R"({"id":"a" "b"})", "error: expected `,` or `}` at line 1 column 11"},
        {Kind::Start, R"({"x":[1 2],"id":"a"})", "error: expected `,` or `]` at line 1 column 9"},
        {Kind::Start, R"({id:1})", "error: key must be a string at line 1 column 2"},
        {Kind::Start, R"({"id":"a",})", "error: trailing comma at line 1 column 11"},
        {Kind::Start, R"({"x":[1,],"id":"a"})", "error: trailing comma at line 1 column 9"},
        {Kind::Start, R"({"id":"a\q"})", "error: invalid escape at line 1 column 10"},
        {Kind::Start, R"({"id":"\u12G4"})", "error: invalid escape at line 1 column 12"},
        {Kind::Start, "{\"id\":\"a\tb\"}",
         "error: control character (\\u0000-\\u001F) found while parsing a string at line 1 column 9"},
        {Kind::Start, R"({"id":"\ud800"})", "error: lone leading surrogate in hex escape at line 1 column 13"},
        {Kind::Start, R"({"id":"\ud800\n"})", "error: lone leading surrogate in hex escape at line 1 column 15"},
        {Kind::Start, R"({"id":"\ud800\u0041"})", "error: lone leading surrogate in hex escape at line 1 column 19"},
        {Kind::Start, R"({"id":"\udc00"})", "error: invalid unicode code point at line 1 column 13"},
        {Kind::Start, R"({"x":01,"id":"a"})", "error: invalid number at line 1 column 7"},
        {Kind::Start, R"({"x":-,"id":"a"})", "error: invalid number at line 1 column 7"},
        {Kind::Start, R"({"x":1.,"id":"a"})", "error: invalid number at line 1 column 8"},
        {Kind::Start, R"({"x":1e+,"id":"a"})", "error: invalid number at line 1 column 9"},
        {Kind::Start, R"({"x":+1,"id":"a"})", "error: expected value at line 1 column 6"},
        {Kind::Start, R"({"x":tru,"id":"a"})", "error: expected ident at line 1 column 9"},
        {Kind::Start, R"({"x":NaN,"id":"a"})", "error: expected value at line 1 column 6"},
        {Kind::Start, R"({"x":'a',"id":"a"})", "error: expected value at line 1 column 6"},
        {Kind::Start, "{\"id\":\"a\"}\n\nx", "error: trailing characters at line 3 column 1"},
        {Kind::Start, "{\"id\":\"a\"}\f", "error: trailing characters at line 1 column 11"},
        {Kind::Start, "\xEF\xBB\xBF{\"id\":\"a\"}", "error: expected value at line 1 column 1"},
    });
}

// Invalid UTF-8 inside a string is reported at the column of the first byte of the bad sequence.
// Column 8 is the first byte after {"id":" and column 9 follows an 'a'. A sequence cut off by the
// end of input is handled the same way.
TEST(StrictDecoder, InputThatIsNotUtf8) {
    // Outside a string such bytes are not tokens at all. A leading one is "expected value", and
    // one after the document is "trailing characters". Valid multi-byte text passes through
    // unchanged.
    run({
        {Kind::Start, "{\"id\":\"\xFF\"}", "error: invalid unicode code point at line 1 column 8"},
        {Kind::Start, "{\"id\":\"a\xC0\xAF\"}", "error: invalid unicode code point at line 1 column 9"},
        {Kind::Start, "{\"id\":\"\xED\xA0\x80\"}", "error: invalid unicode code point at line 1 column 8"},
        {Kind::Start, "{\"id\":\"\xF4\x90\x80\x80\"}", "error: invalid unicode code point at line 1 column 8"},
        {Kind::Start, "{\"id\":\"\xE2\x82\"}", "error: invalid unicode code point at line 1 column 8"},
        {Kind::Start, "{\"id\":\"\xE2\x82", "error: invalid unicode code point at line 1 column 8"},
        // Skipped values are checked as well.
        {Kind::Start, "{\"\xFF\":1,\"id\":\"a\"}", "error: invalid unicode code point at line 1 column 3"},
        {Kind::Start, "{\"x\":[\"\x80\"],\"id\":\"a\"}", "error: invalid unicode code point at line 1 column 8"},
        {Kind::Start, "\xFF", "error: expected value at line 1 column 1"},
        {Kind::Start, "{\"id\":\"a\"}\xC3\xA9", "error: trailing characters at line 1 column 11"},
        {Kind::Start, "{\"id\":\"\xF0\x9F\x98\x80\xC3\xA9\"}", "id=\xF0\x9F\x98\x80\xC3\xA9"},
    });
}

// Every open object or array counts as a level. The 127 arrays plus the reply object make 128
// levels and decode. The 128th bracket, at column 5 + 128 = 133, would be level 129 and fails.
TEST(StrictDecoder, NestingIsLimitedTo128Levels) {
    auto nested = [](int arrays) {
        return R"({"x":)" + std::string(arrays, '[') + std::string(arrays, ']') + R"(,"id":"a"})";
    };
    // The reply object is the first level.
    EXPECT_EQ(decode(Kind::Start, nested(127)), "id=a");
    EXPECT_EQ(decode(Kind::Start, nested(128)), "error: recursion limit exceeded at line 1 column 133");
    // Far deeper than any stack could recurse, in skipped values, nested
    // records and the notification payload.
    const std::string deep_arrays(1'000'000, '[');
    // A million unclosed brackets fail at that same column, so parsing stops at the limit instead
    // of reading on.
    EXPECT_EQ(decode(Kind::Start, R"({"x":)" + deep_arrays), "error: recursion limit exceeded at line 1 column 133");
    const std::string in_record = R"({"registered_traces":[{"trace_id":"t","x":)";
    // Inside a record, the outer object, the list and the trace object take three levels. The
    // 126th bracket is then level 129, at column in_record.size() + 126.
    EXPECT_EQ(decode(Kind::Register, in_record + deep_arrays),
              fmt::format("error: recursion limit exceeded at line 1 column {}", in_record.size() + 126));
    // {"payload": takes 11 columns and one level, so the 128th bracket fails at 11 + 128 = 139.
    EXPECT_EQ(decode(Kind::Notice, R"({"payload":)" + deep_arrays),
              "error: recursion limit exceeded at line 1 column 139");
    std::string deep_objects = R"({"payload":)";
    for (int i = 0; i < 100'000; ++i) deep_objects += R"({"a":)";
    // Objects count the same way. Each {"a": adds five columns, so the 128th nested object opens
    // at 11 + 5 × 127 + 1 = 647.
    EXPECT_EQ(decode(Kind::Notice, deep_objects), "error: recursion limit exceeded at line 1 column 647");
    // With no enclosing object, the first bracket is the record in array form and the second
    // stands where the id string belongs. That type error at column 2 comes long before the depth
    // limit.
    EXPECT_EQ(decode(Kind::Start, deep_arrays),
              "error: invalid type: a sequence, expected a string at line 1 column 2");
}

TEST(StrictDecoder, HostileInputNeverCrashesOrQuotesTheInput) {
    // Every prefix of a valid document, and every single-byte change of
    // it, either decodes or fails with a message that does not hold the secret.
    const std::string valid =
        "{\"api_key\":\"sk-9f8e7d\",\"access_token\":\"tok\\u00e9-9f8e7d\",\"x\":[1.5e3,{\"y\":null}]}";
    ASSERT_TRUE(decode_auth_config(valid));
    // Structural characters, a NUL, bytes that are not valid UTF-8, whitespace and a plain letter,
    // so each position is tried as a syntax, type and encoding break.
    const char substitutes[] = {'\0', '"', '\\', '{', '}', '[', ']', ',', ':', 'x', '\x80', '\xFF', ' ', '\n'};
    auto check = [](const std::string& input) {
        auto decoded = decode_auth_config(input);
        if (!decoded) {
            const std::string& message = decoded.error().display();
            // A message may name fields but must not quote input values, so the marker found
            // inside both secrets must be absent. Every failure must also carry its position.
            ASSERT_EQ(message.find("9f8e7d"), std::string::npos) << message;
            ASSERT_NE(message.find(" at line "), std::string::npos) << message;
        }
    };
    // Cutting at every length from 0 to the full size ends the input inside every kind of token.
    for (std::size_t n = 0; n <= valid.size(); ++n) check(valid.substr(0, n));
    // Each byte in turn is replaced by each substitute, one change per input.
    for (std::size_t i = 0; i < valid.size(); ++i) {
        for (char s : substitutes) {
            std::string input = valid;
            input[i] = s;
            check(input);
        }
    }
    // A long document is read in one pass.
    std::string big = R"({"x":[)";
    // Each element is 28 bytes, so 200,000 of them make about 5.6 MB before the id that must still
    // be found.
    for (int i = 0; i < 200000; ++i) big += R"({"a":"bcdefg","n":-12.5e-3},)";
    big += R"(0],"id":"ok"})";
    EXPECT_EQ(decode(Kind::Start, big), "id=ok");
}

// The envelope decodes type as a string and keeps payload as a parsed JSON value of any kind,
// including null; dumped objects list their members sorted. A repeated envelope field is an error,
// but a repeated payload member keeps the later value. Integers stay integers up to the u64
// maximum, larger ones become doubles, written floats keep a fractional part, underflow gives 0.0,
// and overflow beyond double range fails.
TEST(StrictDecoder, NotificationEnvelope) {
    // The array form is [type, payload]. Errors inside the payload, such as a lone surrogate,
    // carry their position within the whole frame.
    run({
        {Kind::Notice, R"({"type":"START","payload":{"recording_id":"r","extra":[1]}})",
         R"(START {"extra":[1],"recording_id":"r"})"},
        {Kind::Notice, R"({"payload":null,"type":"X","more":1})", "X null"},
        {Kind::Notice, R"(["STOP",{"recording_id":"r"}])", R"(STOP {"recording_id":"r"})"},
        // Inside the payload a repeated member keeps the later value.
        {Kind::Notice, R"({"type":"S","payload":{"k":1,"k":{"z":2}}})", R"(S {"k":{"z":2}})"},
        // Numbers keep their kind: integers, beyond-i64 integers, doubles.
        {Kind::Notice, R"({"type":"N","payload":[-3,18446744073709551615,7.0,1e3,1e-400,100000000000000000000]})",
         R"(N [-3,18446744073709551615,7.0,1000.0,0.0,1e+20])"},
        {Kind::Notice, R"({"type":"N","payload":1e400})", "error: number out of range at line 1 column 27"},
        {Kind::Notice, R"({"type":"A","type":"B","payload":1})", "error: duplicate field `type` at line 1 column 18"},
        {Kind::Notice, R"({"type":"A","payload":1,"payload":2})", "error: duplicate field `payload` at line 1 column 33"},
        {Kind::Notice, R"({"type":"A"})", "error: missing field `payload` at line 1 column 12"},
        {Kind::Notice, R"({"payload":{}})", "error: missing field `type` at line 1 column 14"},
        {Kind::Notice, R"(["STOP"])", "error: invalid length 1, expected struct Notification with 2 elements at line 1 column 8"},
        {Kind::Notice, R"(["STOP",{},1])", "error: trailing characters at line 1 column 11"},
        {Kind::Notice, R"({"type":5,"payload":1})", "error: invalid type: integer, expected a string at line 1 column 9"},
        {Kind::Notice, R"({"type":"A","payload":{"k":"\ud800"}})",
         "error: lone leading surrogate in hex escape at line 1 column 34"},
    });
}

}  // namespace
