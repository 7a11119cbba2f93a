// Wire codec of the IPC messages: exact bytes of known encodings in both
// directions, decoder limits and error texts.
#include "vessard_shared/src/ipc_messages.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "alloc_probe.hpp"
#include "hex_bytes.hpp"

namespace ipc = vessard_shared::ipc;
using codec_test::hex;
using ipc::Bytes;
using Kind = ipc::WireError::Kind;

namespace {

// Prints uppercase two-digit hex separated by spaces and drops the trailing space. Byte mismatches
// therefore show as readable strings in EXPECT_EQ.
std::string to_hex(const Bytes& b) {
    std::string out;
    for (auto byte : b) {
        char buf[4];
        std::snprintf(buf, sizeof buf, "%02X ", byte);
        out += buf;
    }
    if (!out.empty()) out.pop_back();
    return out;
}

// One message type's codec pair, so that rows of different types fit in one table.
struct Row {
    std::string name;
    Bytes bytes;
    std::function<ipc::CodecResult<Bytes>()> encode;
    std::function<::testing::AssertionResult(const Bytes&)> decodes_to_value;
};

// The value is copied into both closures. A failed decode reports its error's display() text as
// the assertion message.
template <typename T>
Row row(std::string name, T value, Bytes bytes) {
    Row r;
    r.name = std::move(name);
    r.bytes = std::move(bytes);
    r.encode = [value] { return T::encode(value); };
    r.decodes_to_value = [value](const Bytes& in) -> ::testing::AssertionResult {
        auto decoded = T::decode(in);
        if (!decoded) return ::testing::AssertionFailure() << decoded.error().display();
        if (!(*decoded == value)) return ::testing::AssertionFailure() << "decoded to another value";
        return ::testing::AssertionSuccess();
    };
    return r;
}

// Wraps the message in an Envelope, so encoding and decoding go through the envelope and its
// variant index.
Row env_row(std::string name, ipc::Envelope e, Bytes bytes) { return row(std::move(name), std::move(e), std::move(bytes)); }

std::vector<Row> known_encodings() {
    std::vector<Row> rows;
    // The reference encodings.
    rows.push_back(env_row("cancel", ipc::CancelRecording{"r1", 0, 5}, hex("02 02 72 31 00 0A")));
    rows.push_back(env_row("refresh_config", ipc::RefreshConfig{}, hex("06")));
    rows.push_back(row("health_request", ipc::HealthRequest{1}, hex("01")));
    rows.push_back(row("health_reply", ipc::HealthReply{300, 1}, hex("AC 02 01")));
    rows.push_back(row("state_reply_empty", ipc::RecordingStateReply::empty(), hex("00")));
    rows.push_back(row("state_reply_record",
                       ipc::RecordingStateReply{ipc::RecordingStateReply::Record{7, std::nullopt, -1}},
                       hex("01 01 0E 00 01 01")));
    // Data carrying an optional f64 of 1.5.
    rows.push_back(env_row("data_with_timestamp",
                           ipc::Data{"r", 0, "d", std::nullopt, 0, 0, 1.5, {0xAA}},
                           hex("03 01 72 00 01 64 00 00 00 01 00 00 00 00 00 00 F8 3F 01 AA")));

    // Zigzag: -1 is 01, +1 is 02, 300 is D8 04; the extremes take ten bytes.
    rows.push_back(env_row("instance_minus_one", ipc::CancelRecording{"", -1, 1}, hex("02 00 01 02")));
    rows.push_back(env_row("instance_plus_one", ipc::CancelRecording{"", 1, 300}, hex("02 00 02 D8 04")));
    rows.push_back(env_row("instance_extremes",
                           ipc::CancelRecording{"", std::numeric_limits<std::int64_t>::min(),
                                                std::numeric_limits<std::int64_t>::max()},
                           hex("02 00 FF FF FF FF FF FF FF FF FF 01 FE FF FF FF FF FF FF FF FF 01")));
    // Unsigned extremes.
    rows.push_back(row("request_id_max", ipc::HealthRequest{std::numeric_limits<std::uint64_t>::max()},
                       hex("FF FF FF FF FF FF FF FF FF 01")));
    rows.push_back(row("pid_max", ipc::HealthReply{std::numeric_limits<std::uint32_t>::max(), 0},
                       hex("FF FF FF FF 0F 00")));
    rows.push_back(row("version_request", ipc::VersionRequest{128}, hex("80 01")));
    rows.push_back(row("version_reply", ipc::VersionReply{7, "17.0"}, hex("07 04 31 37 2E 30")));
    rows.push_back(row("state_query", ipc::RecordingStateQuery{"ab", 2}, hex("02 61 62 04")));
    rows.push_back(row("state_reply_all_present",
                       ipc::RecordingStateReply{ipc::RecordingStateReply::Record{0, "c", 3}},
                       hex("01 01 00 01 01 63 01 06")));

    rows.push_back(env_row("start_recording",
                           ipc::StartRecording{"r", 1, std::nullopt, "ds", "", 2, 3},
                           hex("00 01 72 02 00 01 02 64 73 01 00 04 06")));
    rows.push_back(env_row("stop_recording", ipc::StopRecording{"r", 0, 1, -2}, hex("01 01 72 00 02 03")));
    // Absent and empty stream names encode differently.
    rows.push_back(env_row("data_empty_name", ipc::Data{"r", 0, "d", "", 0, 0, std::nullopt, {}},
                           hex("03 01 72 00 01 64 01 00 00 00 00 00")));
    rows.push_back(env_row("batched_empty", ipc::BatchedData{"r", 0, "d", 1, 2, std::nullopt, {}},
                           hex("04 01 72 00 01 64 02 04 00 00")));
    rows.push_back(env_row("batched_two_items",
                           ipc::BatchedData{"r", 0, "d", 0, 0, std::nullopt,
                                            {{std::nullopt, {0x01}}, {"n", {}}}},
                           hex("04 01 72 00 01 64 00 00 00 02 00 01 01 01 01 6E 00")));
    {
        // One chunk is encoded twice: first with all three lists and pixel_format 2, then with the
        // lists cleared and pixel_format 0. Only the tail of the encoding differs.
        ipc::VideoChunkReady v;
        v.robot_id = "r";
        v.data_type = "rgb";
        v.data_type_name = "cam";
        v.publish_timestamp_ns = 1;
        v.chunk_timestamp_ns = 2;
        v.producer_pid = 300;
        v.width = 4;
        v.height = 5;
        v.chunk_bytes = 6;
        v.frame_count = 2;
        v.frame_timestamps_ns = {-1, 1};
        v.frame_timestamps = {1.5};
        v.pixel_format = 2;
        v.frame_publish_offsets_us = {0, 128};
        rows.push_back(env_row("video_chunk_ready", v,
                               hex("05 01 72 00 03 72 67 62 01 03 63 61 6D 02 04 AC 02 04 05 06 02"
                                   " 02 01 02 01 00 00 00 00 00 00 F8 3F 02 02 00 80 01")));
        v.frame_timestamps_ns.clear();
        v.frame_timestamps.clear();
        v.frame_publish_offsets_us.clear();
        v.pixel_format = 0;
        rows.push_back(env_row("video_chunk_empty_lists", v,
                               hex("05 01 72 00 03 72 67 62 01 03 63 61 6D 02 04 AC 02 04 05 06 02"
                                   " 00 00 00 00")));
    }
    rows.push_back(env_row("source_flushed", ipc::SourceFlushed{"r", 0, 0, 9}, hex("07 01 72 00 00 09")));
    rows.push_back(env_row("video_producer_active", ipc::VideoProducerActive{"r", 0, 0, 9},
                           hex("08 01 72 00 00 09")));
    return rows;
}

}  // namespace

// Each row is checked in both directions: encode must give exactly the stored bytes, and those
// bytes must decode back to an equal value.
TEST(CodecKnownEncodings, EncodeGivesExactBytesAndDecodeGivesValueBack) {
    for (const auto& r : known_encodings()) {
        SCOPED_TRACE(r.name);
        auto encoded = r.encode();
        ASSERT_TRUE(encoded.has_value()) << encoded.error().display();
        EXPECT_EQ(to_hex(*encoded), to_hex(r.bytes));
        EXPECT_TRUE(r.decodes_to_value(r.bytes));
    }
}

// Three different tails are appended after each complete message. Decoding must stop at the
// message's end and give the same value.
TEST(CodecKnownEncodings, TrailingBytesAreIgnored) {
    for (const auto& r : known_encodings()) {
        SCOPED_TRACE(r.name);
        for (const Bytes& tail : {hex("00"), hex("FF FF FF"), hex("09 02 C3 28")}) {
            Bytes in = r.bytes;
            in.insert(in.end(), tail.begin(), tail.end());
            EXPECT_TRUE(r.decodes_to_value(in)) << to_hex(in);
        }
    }
}

// Prefixes of length 0 to size - 1 are tried. The expected text has the envelope wording for every
// row, including rows decoded through a message type's own codec.
TEST(CodecKnownEncodings, EveryTruncationIsUnexpectedEnd) {
    // Every field is required, so any strict prefix of a message ends inside it.
    for (const auto& r : known_encodings()) {
        SCOPED_TRACE(r.name);
        for (std::size_t n = 0; n < r.bytes.size(); ++n) {
            Bytes prefix(r.bytes.begin(), r.bytes.begin() + static_cast<std::ptrdiff_t>(n));
            auto result = r.decodes_to_value(prefix);
            ASSERT_FALSE(result) << "prefix of " << n << " bytes decoded";
            EXPECT_EQ(std::string(result.message()),
                      "failed to decode envelope: Hit the end of buffer, expected more data")
                << "prefix of " << n << " bytes";
        }
    }
}

// The cases are listed in variant order, so index i must match variant_index(), the kind label,
// and the first encoded byte.
TEST(CodecKnownEncodings, KindLabelsFollowVariantOrder) {
    const std::vector<std::pair<ipc::Envelope, std::string_view>> cases = {
        {ipc::StartRecording{}, "start_recording"},
        {ipc::StopRecording{}, "stop_recording"},
        {ipc::CancelRecording{}, "cancel_recording"},
        {ipc::Data{}, "data"},
        {ipc::BatchedData{}, "batched_data"},
        {ipc::VideoChunkReady{}, "video_chunk_ready"},
        {ipc::RefreshConfig{}, "refresh_config"},
        {ipc::SourceFlushed{}, "source_flushed"},
        {ipc::VideoProducerActive{}, "video_producer_active"},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& [env, label] = cases[i];
        EXPECT_EQ(env.variant_index(), i);
        EXPECT_EQ(env.kind(), label);
        auto bytes = ipc::Envelope::encode(env);
        ASSERT_TRUE(bytes);
        EXPECT_EQ((*bytes)[0], i) << label;
    }
}

namespace {

using Decoder = std::function<ipc::CodecResult<std::monostate>(const Bytes&)>;

// Keeps only success or error from T::decode, so decoders of different types fit in one case
// table.
template <typename T>
Decoder decoder() {
    return [](const Bytes& b) -> ipc::CodecResult<std::monostate> {
        auto r = T::decode(b);
        if (!r) return std::unexpected(r.error());
        return std::monostate{};
    };
}

// A valid VideoChunkReady encoding with its pixel_format byte replaced.
Bytes video_chunk_with_pixel_format(std::uint8_t index) {
    ipc::VideoChunkReady v;
    v.robot_id = "r";
    v.data_type = "rgb";
    v.frame_publish_offsets_us = {1, 2};
    // A default chunk with two offsets. value() relies on this encoding succeeding.
    auto bytes = ipc::Envelope::encode(v).value();
    // The pixel_format index sits right before the three-byte offsets list.
    bytes[bytes.size() - 4] = index;
    return bytes;
}

}  // namespace

// Each input has one defect, and the error kind must match it, not any later part of the input.
TEST(CodecDecodeErrors, FirstProblemDecidesTheError) {
    struct Case {
        const char* name;
        Decoder decode;
        Bytes input;
        Kind kind;
    };
    const auto envelope = decoder<ipc::Envelope>();
    const auto health = decoder<ipc::HealthRequest>();
    const auto health_reply = decoder<ipc::HealthReply>();
    const std::vector<Case> cases = {
        {"empty envelope", envelope, {}, Kind::UnexpectedEnd},
        {"empty health request", health, {}, Kind::UnexpectedEnd},
        {"variant index 9", envelope, hex("09"), Kind::RejectedValue},
        {"variant index 9 written long", envelope, hex("89 00"), Kind::RejectedValue},
        {"variant index above u32", envelope, hex("FF FF FF FF 10"), Kind::BadVarint},
        {"variant index of six bytes", envelope, hex("80 80 80 80 80 00"), Kind::BadVarint},
        {"variant index cut", envelope, hex("80"), Kind::UnexpectedEnd},
        {"u64 tenth byte 02", health, hex("FF FF FF FF FF FF FF FF FF 02"), Kind::BadVarint},
        {"u64 tenth byte continues", health, hex("80 80 80 80 80 80 80 80 80 81 00"), Kind::BadVarint},
        {"u64 cut after nine bytes", health, hex("FF FF FF FF FF FF FF FF FF"), Kind::UnexpectedEnd},
        {"u32 fifth byte 10", health_reply, hex("FF FF FF FF 10 00"), Kind::BadVarint},
        {"u32 fifth byte continues", health_reply, hex("80 80 80 80 80 00 00"), Kind::BadVarint},
        {"text longer than input", envelope, hex("02 03 72 31"), Kind::UnexpectedEnd},
        {"text length far beyond input", envelope, hex("02 FF FF FF FF FF FF FF FF FF 01 72"),
         Kind::UnexpectedEnd},
        {"text not utf-8", envelope, hex("02 02 C3 28 00 0A"), Kind::BadUtf8},
        {"text overlong nul", envelope, hex("02 02 C0 80 00 0A"), Kind::BadUtf8},
        {"text surrogate", envelope, hex("02 03 ED A0 80 00 0A"), Kind::BadUtf8},
        {"text above U+10FFFF", envelope, hex("02 04 F4 90 80 80 00 0A"), Kind::BadUtf8},
        {"text lone continuation", envelope, hex("02 01 80 00 0A"), Kind::BadUtf8},
        {"text cut multibyte at end", envelope, hex("02 02 61 E2 00 0A"), Kind::BadUtf8},
        {"option tag 02", envelope, hex("00 01 72 00 02"), Kind::BadOptionTag},
        {"option tag missing", envelope, hex("00 01 72 00"), Kind::UnexpectedEnd},
        {"presence byte 02", decoder<ipc::RecordingStateReply>(), hex("02"), Kind::BadOptionTag},
        {"f64 cut", envelope, hex("03 01 72 00 01 64 00 00 00 01 00 00 00 00 00 00 F8"),
         Kind::UnexpectedEnd},
        {"payload longer than input", envelope, hex("03 01 72 00 01 64 00 00 00 00 05 01 02"),
         Kind::UnexpectedEnd},
        {"pixel_format 3", envelope, video_chunk_with_pixel_format(3), Kind::RejectedValue},
        {"pixel_format 2 is valid, cut after it", envelope,
         [] {
             // Pixel format 2 is accepted, so dropping the final byte has to fail as
             // UnexpectedEnd, not RejectedValue.
             auto b = video_chunk_with_pixel_format(2);
             b.resize(b.size() - 1);
             return b;
         }(),
         Kind::UnexpectedEnd},
        {"u32 list element bad", envelope,
         [] {
             auto b = video_chunk_with_pixel_format(0);
             // The same five-byte form rejected by the "u32 fifth byte 10" case is then used as
             // the first list element.
             b.resize(b.size() - 2);  // keep the count 2, replace the elements
             for (auto x : hex("FF FF FF FF 10 00")) b.push_back(x);
             return b;
         }(),
         Kind::BadVarint},
        {"batch declaring 1,000,000 items in 100 bytes", envelope,
         [] {
             auto b = hex("04 01 72 00 01 64 00 00 00 C0 84 3D");  // count 1,000,000
             // The input is padded to 100 zero bytes, so the decoder runs out of input long before
             // a million items.
             b.resize(100, 0x00);
             return b;
         }(),
         Kind::UnexpectedEnd},
        {"batch item with bad option tag", envelope, hex("04 01 72 00 01 64 00 00 00 01 07 00"),
         Kind::BadOptionTag},
        {"f64 list longer than input", envelope,
         hex("05 01 72 00 01 64 00 00 00 00 00 00 00 00 00 03 00 00 00 00 00 00 F0 3F"),
         Kind::UnexpectedEnd},
    };
    // Both checks are needed: the error must come from decoding, and its wire kind must match the
    // case.
    for (const auto& c : cases) {
        auto result = c.decode(c.input);
        ASSERT_FALSE(result) << c.name;
        EXPECT_TRUE(result.error().is_decode()) << c.name;
        EXPECT_EQ(result.error().wire().kind(), c.kind)
            << c.name << ": got " << result.error().wire().debug();
    }
}

TEST(CodecDecodeErrors, LenientFormsThatStillDecode) {
    // Redundant continuation bytes within the length limit.
    EXPECT_EQ(ipc::HealthRequest::decode(hex("80 00")).value(), ipc::HealthRequest{0});
    // Nine continuation bytes followed by a terminator are still within the u64 length limit.
    EXPECT_EQ(ipc::HealthRequest::decode(hex("80 80 80 80 80 80 80 80 80 00")).value(),
              ipc::HealthRequest{0});
    EXPECT_EQ(ipc::HealthReply::decode(hex("80 80 80 80 00 01")).value(), (ipc::HealthReply{0, 1}));
    // HealthRequest and VersionRequest share one encoding.
    EXPECT_EQ(ipc::VersionRequest::decode(hex("AC 02")).value(), ipc::VersionRequest{300});
    // Refresh with anything after it.
    auto env = ipc::Envelope::decode(hex("06 FF FF"));
    // A refresh message with trailing bytes after it still decodes.
    ASSERT_TRUE(env);
    EXPECT_TRUE(std::holds_alternative<ipc::RefreshConfig>(*env));
    // A chunk whose lists disagree with frame_count still decodes.
    ipc::VideoChunkReady v;
    // The lists have 1 and 7 entries against a frame_count of 5. Neither encode nor decode checks
    // them against each other.
    v.frame_count = 5;
    v.frame_timestamps = {0.1};
    v.frame_publish_offsets_us = {0, 1, 2, 3, 4, 5, 6};
    auto round = ipc::Envelope::decode(ipc::Envelope::encode(v).value());
    ASSERT_TRUE(round);
    EXPECT_EQ(std::get<ipc::VideoChunkReady>(*round), v);
    // Byte spans of std::byte (shared-memory samples) decode the same way.
    auto bytes = hex("02 02 72 31 00 0A");
    // The same bytes viewed as std::byte must decode to the same envelope.
    auto as_bytes = std::as_bytes(std::span(bytes));
    EXPECT_EQ(ipc::Envelope::decode(as_bytes).value(), ipc::Envelope(ipc::CancelRecording{"r1", 0, 5}));
}

TEST(CodecDecodeErrors, NanTimestampsTravelBitForBit) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    ipc::Data d{"r", 0, "d", std::nullopt, 0, 0, nan, {}};
    auto bytes = ipc::Envelope::encode(d).value();
    auto back = ipc::Envelope::decode(bytes).value();
    const auto& got = std::get<ipc::Data>(back);
    ASSERT_TRUE(got.timestamp);
    EXPECT_TRUE(std::isnan(*got.timestamp));
    // NaN never compares equal to itself, so the round trip is checked by re-encoding and
    // comparing bytes.
    EXPECT_EQ(ipc::Envelope::encode(back).value(), bytes);
}

// Each wire kind is checked for its display text, its debug name, and the envelope decode and
// encode wrappers that add a prefix.
TEST(CodecErrors, DisplayAndDebugTexts) {
    struct Case {
        Kind kind;
        const char* text;
        const char* debug;
    };
    const Case cases[] = {
        {Kind::UnexpectedEnd, "Hit the end of buffer, expected more data", "UnexpectedEnd"},
        {Kind::BadVarint,
         "Found a varint that didn't terminate. Is the usize too big for this platform?", "BadVarint"},
        {Kind::BadUtf8, "Tried to parse invalid utf-8", "BadUtf8"},
        {Kind::BadOptionTag, "Found an Option discriminant that wasn't 0 or 1", "BadOptionTag"},
        {Kind::RejectedValue,
         "The message could not be deserialized: a value names no known variant", "RejectedValue"},
    };
    for (const auto& c : cases) {
        ipc::WireError w(c.kind);
        EXPECT_EQ(w.display(), c.text);
        EXPECT_EQ(w.debug(), c.debug);
        EXPECT_EQ(ipc::EnvelopeCodecError::decode(w).display(),
                  std::string("failed to decode envelope: ") + c.text);
        EXPECT_EQ(ipc::EnvelopeCodecError::encode(w).display(),
                  std::string("failed to encode envelope: ") + c.text);
        EXPECT_EQ(ipc::EnvelopeCodecError::decode(w).debug(), std::string("Decode(") + c.debug + ")");
        // fmt formatting of the error gives its display() text.
        EXPECT_EQ(fmt::format("{}", ipc::EnvelopeCodecError::encode(w)),
                  ipc::EnvelopeCodecError::encode(w).display());
    }
}

// The encoder applies the same checks as the decoder: an unknown pixel format or invalid UTF-8
// fails with the matching kind.
TEST(CodecEncodeErrors, ValuesTheDecoderWouldRefuseAreNotEncoded) {
    ipc::VideoChunkReady v;
    v.pixel_format = 3;
    auto bad_format = ipc::Envelope::encode(v);
    ASSERT_FALSE(bad_format);
    EXPECT_EQ(bad_format.error(), ipc::EnvelopeCodecError::encode(Kind::RejectedValue));

    auto bad_text = ipc::Envelope::encode(ipc::CancelRecording{"\xC3\x28", 0, 0});
    ASSERT_FALSE(bad_text);
    EXPECT_EQ(bad_text.error().display(), "failed to encode envelope: Tried to parse invalid utf-8");

    auto bad_reply = ipc::RecordingStateReply::encode(
        {ipc::RecordingStateReply::Record{1, std::string("\xFF"), 0}});
    ASSERT_FALSE(bad_reply);
    EXPECT_EQ(bad_reply.error().wire().kind(), Kind::BadUtf8);

    // Multi-byte UTF-8 of every length is fine.
    auto ok = ipc::VersionReply::encode({1, "\u00e9\u20ac\U0001F600"});
    ASSERT_TRUE(ok);
    EXPECT_EQ(ipc::VersionReply::decode(*ok).value().version, "\u00e9\u20ac\U0001F600");
}

// encode_into asks the callback for a span of the needed size and writes into it. The result is
// expected<bool>, where false means the span was too small.
TEST(CodecEncodeInto, WritesWhatEncodeGivesIntoTheCallersMemory) {
    const ipc::Envelope data = ipc::Data{"bot", 1, "JSON", std::string("/cam"), 7, 8, 9.5, Bytes(300, 0x41)};
    const Bytes expected = ipc::Envelope::encode(data).value();

    // Exactly the encoded size is asked for, once; a larger span is fine.
    Bytes memory(expected.size() + 5, 0xEE);
    std::vector<std::size_t> asked;
    auto placed = ipc::Envelope::encode_into(data, [&](std::size_t size) {
        asked.push_back(size);
        return std::span<std::uint8_t>(memory);
    });
    ASSERT_TRUE(placed.has_value());
    EXPECT_TRUE(*placed);
    EXPECT_EQ(asked, std::vector<std::size_t>{expected.size()});
    EXPECT_EQ(to_hex(Bytes(memory.begin(), memory.begin() + static_cast<std::ptrdiff_t>(expected.size()))),
              to_hex(expected));
    // The 5 spare bytes past the encoding stay untouched.
    EXPECT_EQ(memory.back(), 0xEE);

    // Too little memory (or none): false, nothing written.
    Bytes short_memory(expected.size() - 1, 0xEE);
    // A span one byte short and an empty span both give false.
    for (std::span<std::uint8_t> given : {std::span<std::uint8_t>(short_memory), std::span<std::uint8_t>()}) {
        auto refused = ipc::Envelope::encode_into(data, [&](std::size_t) { return given; });
        ASSERT_TRUE(refused.has_value());
        EXPECT_FALSE(*refused);
    }
    // The short buffer keeps its filler, so nothing was partly written.
    EXPECT_EQ(short_memory, Bytes(expected.size() - 1, 0xEE));

    // A value the decoder would refuse fails before any memory is asked for.
    bool called = false;
    // Invalid text fails before the allocator callback is ever called.
    auto bad = ipc::Envelope::encode_into(ipc::CancelRecording{"\xC3\x28", 0, 0}, [&](std::size_t) {
        called = true;
        return std::span<std::uint8_t>(memory);
    });
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().display(), "failed to encode envelope: Tried to parse invalid utf-8");
    EXPECT_FALSE(called);
}

TEST(CodecRoundTrip, LargeMessagesSurviveUnchanged) {
    ipc::Data d{"robot", -42, "json", "imu", 1'700'000'000'000'000'000, 5, 0.25, {}};
    d.payload.resize(3 * 1024 * 1024);
    // i * 31 is truncated to a byte, which gives a repeating, non-constant payload.
    for (std::size_t i = 0; i < d.payload.size(); ++i) d.payload[i] = static_cast<std::uint8_t>(i * 31);
    ipc::BatchedData b{"robot", 1, "json", 9, 8, std::nullopt, {}};
    for (int i = 0; i < 30'000; ++i)  // more items than the reservation cap
        b.items.push_back({i % 3 == 0 ? std::nullopt : std::optional<std::string>(std::to_string(i)),
                           Bytes(static_cast<std::size_t>(i % 5), 0x7F)});
    ipc::VideoChunkReady v;
    v.robot_id = "robot";
    v.data_type = "rgb";
    for (int i = 0; i < 300'000; ++i) {  // beyond the 64-bit and u32 caps
        v.frame_timestamps_ns.push_back(-i * 1'000'003LL);
        v.frame_timestamps.push_back(i / 30.0);
        v.frame_publish_offsets_us.push_back(static_cast<std::uint32_t>(i) * 33'333u);
    }
    v.pixel_format = 1;
    for (const ipc::Envelope& e : {ipc::Envelope(d), ipc::Envelope(b), ipc::Envelope(v)}) {
        auto bytes = ipc::Envelope::encode(e);
        ASSERT_TRUE(bytes) << e.kind();
        auto back = ipc::Envelope::decode(*bytes);
        ASSERT_TRUE(back) << e.kind() << ": " << back.error().display();
        EXPECT_TRUE(*back == e) << e.kind();
    }
}

// Each malformed input must fail to decode, and the largest single allocation during decoding must
// stay under the case's limit. Declared counts are not trusted for reservation.
TEST(CodecMemoryLimits, DeclaredCountsDoNotDriveAllocation) {
    struct Case {
        const char* name;
        Bytes input;
        std::size_t max_allocation;  // bytes, for the largest single allocation
    };
    // Pads the header with filler bytes up to `total`, so the declared counts fit within or exceed
    // the real input as each case needs.
    auto with_filler = [](Bytes head, std::size_t total, std::uint8_t filler) {
        head.resize(total, filler);
        return head;
    };
    const std::vector<Case> cases = {
        // Count far above the input: nothing reserved up front.
        {"batch of 1,000,000 items in 100 bytes",
         with_filler(hex("04 01 72 00 01 64 00 00 00 C0 84 3D"), 100, 0x00), 16 * 1024},
        {"payload of 2^62 bytes", hex("03 01 72 00 01 64 00 00 00 00 80 80 80 80 80 80 80 80 40 00"),
         1024},
        // Count within the input but elements fail early: at most the cap.
        {"u32 list of 500,000 with a bad first element",
         [&] {
             auto b = video_chunk_with_pixel_format(0);
             // Removing three bytes drops the offsets count and both elements. A count of 500,000
             // and a bad first element take their place.
             b.resize(b.size() - 3);
             for (auto x : hex("A0 C2 1E FF FF FF FF 10")) b.push_back(x);  // count 500,000
             return with_filler(b, 600'000, 0x00);
         }(),
         ipc::kMaxReservedU32Values * sizeof(std::uint32_t)},
        {"i64 list of 500,000 with a bad first element",
         [&] {
             auto b = hex("05 01 72 00 01 64 00 00 00 00 00 00 00 00 A0 C2 1E"
                          " FF FF FF FF FF FF FF FF FF 02");
             return with_filler(b, 600'000, 0x00);
         }(),
         ipc::kMaxReserved64BitValues * sizeof(std::int64_t)},
        {"batch of 200,000 items with a bad first item",
         with_filler(hex("04 01 72 00 01 64 00 00 00 C0 9A 0C 05"), 300'000, 0x00),
         ipc::kMaxReservedBatchedItems * sizeof(ipc::BatchedDataItem)},
    };
    for (const auto& c : cases) {
        codec_test::AllocProbe probe;
        auto result = ipc::Envelope::decode(c.input);
        // The size is read straight after decode, so allocations made by the assertions below are
        // not counted.
        const std::size_t largest = probe.largest();
        EXPECT_FALSE(result) << c.name;
        EXPECT_LE(largest, c.max_allocation) << c.name;
    }
}
