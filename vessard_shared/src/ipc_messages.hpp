// Messages exchanged between producer processes and the daemon over the
// messaging layer, and their compact binary encoding.
//
// Every message is the whole payload of one sample: no framing, no length
// prefix, no version, no checksum. Fields are concatenated in declaration
// order: unsigned integers as LEB128 varints, signed 64-bit integers
// zigzag-mapped first, f64 as 8 little-endian bytes, optional values as a tag
// byte 0/1 followed by the value, texts/bytes/lists as a varint length followed
// by the content, enumerations as a u32 varint index followed by the variant's
// fields. Bytes after a complete message are ignored.
//
// Both directions live here: the daemon decodes envelopes and requests and
// encodes replies; producers (and tests) encode envelopes and requests and
// decode replies. Decoders take a byte span (for example straight out of a
// shared-memory sample) and return owned values, so the sample can be released
// as soon as decode returns; a payload is copied exactly once.
#pragma once

#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vessard_shared::ipc {

// ---------------------------------------------------------------------------
// Errors

// What went wrong inside the encoding.
class WireError {
public:
    enum class Kind : std::uint8_t {
        UnexpectedEnd,  // input ends inside a field, tag, length or list
        BadVarint,      // a varint is longer than its type allows or overflows it
        BadUtf8,        // a text field is not valid UTF-8
        BadOptionTag,   // an option tag byte is neither 0 nor 1
        RejectedValue,  // a well-formed value names no variant
    };

    constexpr WireError(Kind kind) : kind_(kind) {}  // NOLINT: implicit on purpose

    constexpr Kind kind() const { return kind_; }
    // "Hit the end of buffer, expected more data", ...
    std::string_view display() const;
    // The kind's name: "UnexpectedEnd", ...
    std::string_view debug() const;

    friend constexpr bool operator==(WireError, WireError) = default;

private:
    Kind kind_;
};

// The error of every encode and decode of this module.
class EnvelopeCodecError {
public:
    enum class Kind : std::uint8_t { Encode, Decode };

    static constexpr EnvelopeCodecError encode(WireError e) { return {Kind::Encode, e}; }
    static constexpr EnvelopeCodecError decode(WireError e) { return {Kind::Decode, e}; }

    constexpr Kind kind() const { return kind_; }
    constexpr WireError wire() const { return wire_; }
    constexpr bool is_encode() const { return kind_ == Kind::Encode; }
    constexpr bool is_decode() const { return kind_ == Kind::Decode; }

    // "failed to encode envelope: {}" / "failed to decode envelope: {}" with the
    // wire error's text.
    std::string display() const;
    // "Decode(UnexpectedEnd)", "Encode(BadUtf8)".
    std::string debug() const;

    friend constexpr bool operator==(EnvelopeCodecError, EnvelopeCodecError) = default;

private:
    constexpr EnvelopeCodecError(Kind kind, WireError wire) : kind_(kind), wire_(wire) {}
    Kind kind_;
    WireError wire_;
};

template <typename T>
using CodecResult = std::expected<T, EnvelopeCodecError>;
using Bytes = std::vector<std::uint8_t>;
using ByteSpan = std::span<const std::uint8_t>;
// Where an encoder writes: called with the encoded size, returns the memory.
using EncodePlacement = std::function<std::span<std::uint8_t>(std::size_t)>;

// ---------------------------------------------------------------------------
// Envelope variants (commands service), in variant-index order.

// Index 0, "start_recording".
struct StartRecording {
    std::string robot_id;
    std::int64_t robot_instance = 0;
    std::optional<std::string> ignored_text_1;
    std::optional<std::string> dataset_id;
    std::optional<std::string> ignored_text_2;
    std::int64_t publish_timestamp_ns = 0;
    std::int64_t start_timestamp_ns = 0;
    bool operator==(const StartRecording&) const = default;
};

// Index 1, "stop_recording".
struct StopRecording {
    std::string robot_id;
    std::int64_t robot_instance = 0;
    std::int64_t publish_timestamp_ns = 0;
    std::int64_t stop_timestamp_ns = 0;
    bool operator==(const StopRecording&) const = default;
};

// Index 2, "cancel_recording".
struct CancelRecording {
    std::string robot_id;
    std::int64_t robot_instance = 0;
    std::int64_t publish_timestamp_ns = 0;
    bool operator==(const CancelRecording&) const = default;
};

// Index 3, "data".
struct Data {
    std::string robot_id;
    std::int64_t robot_instance = 0;
    std::string data_type;
    std::optional<std::string> data_type_name;  // absent and "" are different streams
    std::int64_t publish_timestamp_ns = 0;
    std::int64_t timestamp_ns = 0;
    std::optional<double> timestamp;
    Bytes payload;
    // f64 fields compare by value, so a NaN timestamp never compares equal.
    bool operator==(const Data&) const = default;
};

struct BatchedDataItem {
    std::optional<std::string> data_type_name;
    Bytes payload;
    bool operator==(const BatchedDataItem&) const = default;
};

// Index 4, "batched_data".
struct BatchedData {
    std::string robot_id;
    std::int64_t robot_instance = 0;
    std::string data_type;
    std::int64_t publish_timestamp_ns = 0;
    std::int64_t timestamp_ns = 0;
    std::optional<double> timestamp;
    std::vector<BatchedDataItem> items;
    bool operator==(const BatchedData&) const = default;
};

// Index 5, "video_chunk_ready".
struct VideoChunkReady {
    // Number of valid `pixel_format` values (indexes 0, 1, 2).
    static constexpr std::uint8_t kPixelFormatCount = 3;

    std::string robot_id;
    std::int64_t robot_instance = 0;
    std::string data_type;
    std::optional<std::string> data_type_name;
    std::int64_t publish_timestamp_ns = 0;
    std::int64_t chunk_timestamp_ns = 0;
    std::uint32_t producer_pid = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint64_t chunk_bytes = 0;
    std::uint32_t frame_count = 0;
    std::vector<std::int64_t> frame_timestamps_ns;
    std::vector<double> frame_timestamps;
    std::uint8_t pixel_format = 0;  // 0..2; the video path gives them meaning
    std::vector<std::uint32_t> frame_publish_offsets_us;
    bool operator==(const VideoChunkReady&) const = default;
};

// Index 6, "refresh_config": no fields.
struct RefreshConfig {
    bool operator==(const RefreshConfig&) const = default;
};

// Index 7, "source_flushed".
struct SourceFlushed {
    std::string robot_id;
    std::int64_t robot_instance = 0;
    std::int64_t publish_timestamp_ns = 0;
    std::uint32_t producer_pid = 0;
    bool operator==(const SourceFlushed&) const = default;
};

// Index 8, "video_producer_active".
struct VideoProducerActive {
    std::string robot_id;
    std::int64_t robot_instance = 0;
    std::int64_t publish_timestamp_ns = 0;
    std::uint32_t producer_pid = 0;
    bool operator==(const VideoProducerActive&) const = default;
};

using EnvelopeVariant = std::variant<StartRecording, StopRecording, CancelRecording, Data,
                                     BatchedData, VideoChunkReady, RefreshConfig, SourceFlushed,
                                     VideoProducerActive>;

// One commands-service message. It is a std::variant, so std::visit,
// std::get_if and std::holds_alternative work on it directly.
struct Envelope : EnvelopeVariant {
    using EnvelopeVariant::EnvelopeVariant;
    using EnvelopeVariant::operator=;

    static constexpr std::size_t kVariantCount = std::variant_size_v<EnvelopeVariant>;

    // Decodes one whole sample payload.
    static CodecResult<Envelope> decode(ByteSpan bytes);
    static CodecResult<Envelope> decode(std::span<const std::byte> bytes);
    // Producer side. Fails only for values the decoder would refuse (text that
    // is not UTF-8: BadUtf8; a pixel_format above 2: RejectedValue).
    static CodecResult<Bytes> encode(const Envelope& envelope);
    // The same, straight into memory the caller provides (a loaned sample):
    // `place` is called once with the encoded size and returns where to write
    // it; a span shorter than that gives up and yields false.
    static CodecResult<bool> encode_into(const Envelope& envelope, const EncodePlacement& place);

    // The variant index as sent on the wire (0..8).
    std::size_t variant_index() const { return index(); }
    // "start_recording", "stop_recording", ..., "video_producer_active".
    std::string_view kind() const;

    const EnvelopeVariant& as_variant() const { return *this; }
    EnvelopeVariant& as_variant() { return *this; }

    bool operator==(const Envelope& other) const { return as_variant() == other.as_variant(); }
};

// Kind label of a variant index (0..8); "" for anything else.
std::string_view envelope_kind_label(std::size_t variant_index);

// ---------------------------------------------------------------------------
// Query services

// "korvalith/vessard/recording_state" request.
struct RecordingStateQuery {
    std::string robot_id;
    std::int64_t robot_instance = 0;

    static CodecResult<RecordingStateQuery> decode(ByteSpan bytes);
    static CodecResult<Bytes> encode(const RecordingStateQuery& query);
    bool operator==(const RecordingStateQuery&) const = default;
};

// Reply to RecordingStateQuery: empty (nothing is known for the source) or a
// record. Wire: presence byte 0, or 1 followed by the record's three optionals.
struct RecordingStateReply {
    struct Record {
        std::optional<std::int64_t> recording_index;  // local recording number
        std::optional<std::string> recording_id;      // cloud recording id
        std::optional<std::int64_t> start_timestamp_ns;
        bool operator==(const Record&) const = default;
    };
    std::optional<Record> record;

    static RecordingStateReply empty() { return {}; }
    bool is_empty() const { return !record.has_value(); }

    static CodecResult<Bytes> encode(const RecordingStateReply& reply);
    static CodecResult<RecordingStateReply> decode(ByteSpan bytes);
    bool operator==(const RecordingStateReply&) const = default;
};

// "korvalith/vessard/health" request.
struct HealthRequest {
    std::uint64_t request_id = 0;

    static CodecResult<HealthRequest> decode(ByteSpan bytes);
    static CodecResult<Bytes> encode(const HealthRequest& request);
    bool operator==(const HealthRequest&) const = default;
};

struct HealthReply {
    std::uint32_t pid = 0;  // the daemon's process id
    std::uint64_t request_id = 0;

    static CodecResult<Bytes> encode(const HealthReply& reply);
    static CodecResult<HealthReply> decode(ByteSpan bytes);
    bool operator==(const HealthReply&) const = default;
};

// "korvalith/vessard/version" request (same encoding as HealthRequest).
struct VersionRequest {
    std::uint64_t request_id = 0;

    static CodecResult<VersionRequest> decode(ByteSpan bytes);
    static CodecResult<Bytes> encode(const VersionRequest& request);
    bool operator==(const VersionRequest&) const = default;
};

struct VersionReply {
    std::uint64_t request_id = 0;
    std::string version;

    static CodecResult<Bytes> encode(const VersionReply& reply);
    static CodecResult<VersionReply> decode(ByteSpan bytes);
    bool operator==(const VersionReply&) const = default;
};

// ---------------------------------------------------------------------------
// Decoder limits: before reading a list's elements the decoder reserves room
// for at most min(declared count, cap) elements, and none at all when the
// declared count exceeds the input bytes left; the list grows as elements
// arrive. Byte and text lengths must fit in the remaining input.
inline constexpr std::size_t kMaxReservedBatchedItems = 21'845;
inline constexpr std::size_t kMaxReservedPayloadBytes = 1'048'576;
inline constexpr std::size_t kMaxReserved64BitValues = 131'072;
inline constexpr std::size_t kMaxReservedU32Values = 262'144;

}  // namespace vessard_shared::ipc

template <>
struct fmt::formatter<vessard_shared::ipc::WireError> : fmt::formatter<std::string_view> {
    template <typename Ctx>
    auto format(const vessard_shared::ipc::WireError& e, Ctx& ctx) const {
        return fmt::formatter<std::string_view>::format(e.display(), ctx);
    }
};

template <>
struct fmt::formatter<vessard_shared::ipc::EnvelopeCodecError> : fmt::formatter<std::string_view> {
    template <typename Ctx>
    auto format(const vessard_shared::ipc::EnvelopeCodecError& e, Ctx& ctx) const {
        return fmt::formatter<std::string_view>::format(e.display(), ctx);
    }
};
