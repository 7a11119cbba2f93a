/*
 * Encodes and decodes the IPC messages in a compact binary format: LEB128 varints for unsigned
 * integers, zigzag varints for signed ones, 8-byte little-endian doubles, length-prefixed UTF-8
 * text and bytes, a 0/1 tag byte for optionals and a count prefix for lists. Each message's field
 * order is written once, in a visit_fields overload, and three visitors walk that list: Reader
 * decodes, Sizer counts the exact encoded size while refusing values Reader would reject, and
 * Writer fills a buffer of that size. An Envelope is its variant index followed by the chosen
 * message's fields, while queries and replies are encoded bare, with no index. Decoding stops at
 * the first failing field and reports its WireError kind wrapped in an EnvelopeCodecError.
 */
#include "vessard_shared/src/ipc_messages.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <concepts>
#include <cstring>
#include <type_traits>
#include <utility>

namespace vessard_shared::ipc {

namespace {

using Kind = WireError::Kind;

// ---------------------------------------------------------------------------
// Field lists, in wire order. One definition serves the reader, the sizer and
// the writer; `M` is the message type, const for encoding. A visitor `v`
// reads or writes one field per call and returns false to stop at a failure.

template <typename V, typename M>
    requires std::same_as<std::remove_const_t<M>, StartRecording>
bool visit_fields(V& v, M& m) {
    // Reader, Sizer and Writer all follow this order, so reordering or inserting a field here
    // changes the wire format for every message of this kind at once.
    return v(m.robot_id) && v(m.robot_instance) && v(m.ignored_text_1) && v(m.dataset_id) &&
           v(m.ignored_text_2) && v(m.publish_timestamp_ns) && v(m.start_timestamp_ns);
}

template <typename V, typename M>
    requires std::same_as<std::remove_const_t<M>, StopRecording>
bool visit_fields(V& v, M& m) {
    return v(m.robot_id) && v(m.robot_instance) && v(m.publish_timestamp_ns) &&
           v(m.stop_timestamp_ns);
}

template <typename V, typename M>
    requires std::same_as<std::remove_const_t<M>, CancelRecording>
bool visit_fields(V& v, M& m) {
    return v(m.robot_id) && v(m.robot_instance) && v(m.publish_timestamp_ns);
}

template <typename V, typename M>
    requires std::same_as<std::remove_const_t<M>, Data>
bool visit_fields(V& v, M& m) {
    // The payload comes last, after the optional timestamp, so the fixed-shape fields are read
    // before the large byte copy.
    return v(m.robot_id) && v(m.robot_instance) && v(m.data_type) && v(m.data_type_name) &&
           v(m.publish_timestamp_ns) && v(m.timestamp_ns) && v(m.timestamp) && v(m.payload);
}

template <typename V, typename M>
    requires std::same_as<std::remove_const_t<M>, BatchedDataItem>
bool visit_fields(V& v, M& m) {
    // An item carries only its type name and payload; robot, data type and timestamps are taken
    // once from the enclosing BatchedData.
    return v(m.data_type_name) && v(m.payload);
}

template <typename V, typename M>
    requires std::same_as<std::remove_const_t<M>, BatchedData>
bool visit_fields(V& v, M& m) {
    // The item list goes through Reader's bounded list reader with kMaxReservedBatchedItems as its
    // reservation cap.
    return v(m.robot_id) && v(m.robot_instance) && v(m.data_type) && v(m.publish_timestamp_ns) &&
           v(m.timestamp_ns) && v(m.timestamp) && v(m.items);
}

template <typename V, typename M>
    requires std::same_as<std::remove_const_t<M>, VideoChunkReady>
bool visit_fields(V& v, M& m) {
    if (!(v(m.robot_id) && v(m.robot_instance) && v(m.data_type) && v(m.data_type_name) &&
          v(m.publish_timestamp_ns) && v(m.chunk_timestamp_ns) && v(m.producer_pid) &&
          v(m.width) && v(m.height) && v(m.chunk_bytes) && v(m.frame_count) &&
          v(m.frame_timestamps_ns) && v(m.frame_timestamps)))
        return false;
    // When encoding, pixel_format is passed in directly, so a value at or above kPixelFormatCount
    // makes the Sizer refuse the whole message; when decoding, the index is read into a 32-bit
    // temporary, checked against the count, and only then narrowed into the 8-bit field.
    if constexpr (std::is_const_v<M>) {
        if (!v.enum_index(m.pixel_format, VideoChunkReady::kPixelFormatCount)) return false;
    } else {
        std::uint32_t index = 0;
        if (!v.enum_index(index, VideoChunkReady::kPixelFormatCount)) return false;
        m.pixel_format = static_cast<std::uint8_t>(index);
    }
    // The pixel-format index sits between frame_timestamps and frame_publish_offsets_us in wire
    // order.
    return v(m.frame_publish_offsets_us);
}

template <typename V, typename M>
    requires std::same_as<std::remove_const_t<M>, RefreshConfig>
bool visit_fields(V&, M&) {
    // RefreshConfig has no fields, so inside an envelope it is the variant index alone.
    return true;
}

template <typename V, typename M>
    requires std::same_as<std::remove_const_t<M>, SourceFlushed> ||
             std::same_as<std::remove_const_t<M>, VideoProducerActive>
bool visit_fields(V& v, M& m) {
    // Both messages share one list, so their bodies have the same layout and only the envelope
    // index tells them apart.
    return v(m.robot_id) && v(m.robot_instance) && v(m.publish_timestamp_ns) && v(m.producer_pid);
}

template <typename V, typename M>
    requires std::same_as<std::remove_const_t<M>, RecordingStateQuery>
bool visit_fields(V& v, M& m) {
    return v(m.robot_id) && v(m.robot_instance);
}

template <typename V, typename M>
    requires std::same_as<std::remove_const_t<M>, RecordingStateReply::Record>
bool visit_fields(V& v, M& m) {
    return v(m.recording_index) && v(m.recording_id) && v(m.start_timestamp_ns);
}

template <typename V, typename M>
    requires std::same_as<std::remove_const_t<M>, RecordingStateReply>
bool visit_fields(V& v, M& m) {
    // The presence byte is an option tag in front of the record.
    return v(m.record);
}

template <typename V, typename M>
    requires std::same_as<std::remove_const_t<M>, HealthRequest> ||
             std::same_as<std::remove_const_t<M>, VersionRequest>
bool visit_fields(V& v, M& m) {
    return v(m.request_id);
}

template <typename V, typename M>
    requires std::same_as<std::remove_const_t<M>, HealthReply>
bool visit_fields(V& v, M& m) {
    return v(m.pid) && v(m.request_id);
}

template <typename V, typename M>
    requires std::same_as<std::remove_const_t<M>, VersionReply>
bool visit_fields(V& v, M& m) {
    return v(m.request_id) && v(m.version);
}

// ---------------------------------------------------------------------------
// UTF-8 validation (strict: no overlong forms, no surrogates, nothing above
// U+10FFFF), with a fast path for ASCII runs.

bool valid_utf8(const std::uint8_t* p, std::size_t n) {
    // The range of each lead byte decides the sequence length, and its continuation bytes are then
    // checked; a truncated sequence at the end fails.
    const std::uint8_t* const end = p + n;
    while (p != end) {
        // Skip ASCII eight bytes at a time.
        while (static_cast<std::size_t>(end - p) >= 8) {
            std::uint64_t word;
            std::memcpy(&word, p, 8);
            if ((word & 0x8080808080808080ULL) != 0) break;
            p += 8;
        }
        if (p == end) break;
        const std::uint8_t b0 = *p;
        if (b0 < 0x80) {
            ++p;
            continue;
        }
        const std::size_t left = static_cast<std::size_t>(end - p);
        auto cont = [](std::uint8_t b) { return (b & 0xC0) == 0x80; };
        // C0 and C1 are excluded because they could only start overlong two-byte forms of ASCII.
        if (b0 >= 0xC2 && b0 <= 0xDF) {
            if (left < 2 || !cont(p[1])) return false;
            p += 2;
        } else if (b0 >= 0xE0 && b0 <= 0xEF) {
            if (left < 3) return false;
            const std::uint8_t b1 = p[1];
            // After E0, a second byte of at least A0 keeps the code point at U+0800 or above;
            // after ED, a cap of 9F keeps out U+D800..U+DFFF.
            if (b0 == 0xE0 && (b1 < 0xA0 || b1 > 0xBF)) return false;       // overlong
            if (b0 == 0xED && (b1 < 0x80 || b1 > 0x9F)) return false;       // surrogates
            if (!cont(b1) || !cont(p[2])) return false;
            p += 3;
        } else if (b0 >= 0xF0 && b0 <= 0xF4) {
            if (left < 4) return false;
            const std::uint8_t b1 = p[1];
            // After F0, a second byte of at least 90 keeps the code point at U+10000 or above.
            if (b0 == 0xF0 && (b1 < 0x90 || b1 > 0xBF)) return false;       // overlong
            if (b0 == 0xF4 && (b1 < 0x80 || b1 > 0x8F)) return false;       // > U+10FFFF
            if (!cont(b1) || !cont(p[2]) || !cont(p[3])) return false;
            p += 4;
        } else {
            return false;  // stray continuation byte, C0/C1, F5..FF
        }
    }
    return true;
}

bool valid_utf8(std::string_view s) {
    return valid_utf8(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}

// Maps signed values to unsigned ones so small magnitudes take few varint bytes: 0→0, -1→1, 1→2,
// -2→3. The arithmetic v >> 63 is all ones for negatives and zero otherwise.
constexpr std::uint64_t zigzag_encode(std::int64_t v) {
    return (static_cast<std::uint64_t>(v) << 1) ^ static_cast<std::uint64_t>(v >> 63);
}

constexpr std::int64_t zigzag_decode(std::uint64_t n) {
    // ~(n & 1) + 1 is the negation of the low bit: all ones for odd n and zero for even n. For
    // example, decode(3) = 1 ^ all ones = -2.
    return static_cast<std::int64_t>((n >> 1) ^ (~(n & 1) + 1));
}

double f64_from_le(const std::uint8_t* p) {
    std::uint64_t bits;
    std::memcpy(&bits, p, 8);
    // The wire is little-endian whatever the host's byte order.
    if constexpr (std::endian::native == std::endian::big) bits = std::byteswap(bits);
    return std::bit_cast<double>(bits);
}

void f64_to_le(double v, std::uint8_t* p) {
    auto bits = std::bit_cast<std::uint64_t>(v);
    if constexpr (std::endian::native == std::endian::big) bits = std::byteswap(bits);
    std::memcpy(p, &bits, 8);
}

// Reservation for a list whose elements are about to be read one by one:
// nothing when the declared count cannot possibly be backed by the input,
// otherwise the declared count up to the cap.
std::size_t initial_reserve(std::uint64_t declared, std::size_t remaining, std::size_t cap) {
    // Every element takes at least one byte, so a count above the remaining bytes must fail.
    // Reserving nothing then stops a forged count from allocating. For example, declared 1000000
    // with 50 bytes left reserves 0, and declared 10 with 100 left and a cap of 4 reserves 4.
    if (declared > remaining) return 0;
    return static_cast<std::size_t>(std::min<std::uint64_t>(declared, cap));
}

// ---------------------------------------------------------------------------
// Decoding. Each read returns false on failure and leaves the reason in
// error(); callers stop at the first failure.

class Reader {
public:
    explicit Reader(ByteSpan bytes) : p_(bytes.data()), end_(bytes.data() + bytes.size()) {}

    WireError error() const { return error_; }
    std::size_t remaining() const { return static_cast<std::size_t>(end_ - p_); }

    // Records the kind and returns false, so a read can end with "return fail(...)".
    bool fail(Kind kind) {
        error_ = kind;
        return false;
    }

    // Unsigned LEB128 of at most 10 bytes whose tenth byte is 0 or 1.
    bool varint64(std::uint64_t& out) {
        // A single byte below 0x80 is a complete value; an empty input falls through to the loop,
        // which reports UnexpectedEnd.
        if (p_ != end_ && *p_ < 0x80) {
            out = *p_++;
            return true;
        }
        std::uint64_t value = 0;
        // A local cursor, so p_ moves only once a whole varint is accepted, and a failed read
        // leaves the position unchanged.
        const std::uint8_t* p = p_;
        // Nine bytes of seven bits supply bits 0 to 62.
        for (unsigned i = 0; i < 9; ++i) {
            if (p == end_) return fail(Kind::UnexpectedEnd);
            const std::uint8_t b = *p++;
            value |= static_cast<std::uint64_t>(b & 0x7F) << (7 * i);
            if ((b & 0x80) == 0) {
                p_ = p;
                out = value;
                return true;
            }
        }
        if (p == end_) return fail(Kind::UnexpectedEnd);
        const std::uint8_t last = *p++;
        // The tenth byte supplies only bit 63, so any value above 1 would overflow; UINT64_MAX is
        // nine 0xFF bytes followed by 0x01.
        if (last > 1) return fail(Kind::BadVarint);
        p_ = p;
        out = value | (static_cast<std::uint64_t>(last) << 63);
        return true;
    }

    // Unsigned LEB128 of at most 5 bytes whose fifth byte is below 0x10.
    bool varint32(std::uint32_t& out) {
        if (p_ != end_ && *p_ < 0x80) {
            out = *p_++;
            return true;
        }
        std::uint32_t value = 0;
        const std::uint8_t* p = p_;
        // Four bytes supply bits 0 to 27, and the fifth supplies bits 28 to 31, hence the limit of
        // 0x10.
        for (unsigned i = 0; i < 4; ++i) {
            if (p == end_) return fail(Kind::UnexpectedEnd);
            const std::uint8_t b = *p++;
            value |= static_cast<std::uint32_t>(b & 0x7F) << (7 * i);
            if ((b & 0x80) == 0) {
                p_ = p;
                out = value;
                return true;
            }
        }
        if (p == end_) return fail(Kind::UnexpectedEnd);
        const std::uint8_t last = *p++;
        if (last >= 0x10) return fail(Kind::BadVarint);
        p_ = p;
        out = value | (static_cast<std::uint32_t>(last) << 28);
        return true;
    }

    // A text or byte length: it must fit in what is left of the input.
    bool length_in_input(std::size_t& out) {
        std::uint64_t n;
        if (!varint64(n)) return false;
        // Checked against the remaining input before any allocation or copy, so a forged length
        // cannot make the reader allocate beyond the message.
        if (n > remaining()) return fail(Kind::UnexpectedEnd);
        out = static_cast<std::size_t>(n);
        return true;
    }

    bool operator()(std::uint64_t& out) { return varint64(out); }
    bool operator()(std::uint32_t& out) { return varint32(out); }

    bool operator()(std::int64_t& out) {
        std::uint64_t n;
        if (!varint64(n)) return false;
        out = zigzag_decode(n);
        return true;
    }

    bool operator()(double& out) {
        if (remaining() < 8) return fail(Kind::UnexpectedEnd);
        out = f64_from_le(p_);
        p_ += 8;
        return true;
    }

    bool operator()(std::string& out) {
        std::size_t n;
        if (!length_in_input(n)) return false;
        // Validation happens before assign, so out is untouched when the text is refused.
        if (!valid_utf8(p_, n)) return fail(Kind::BadUtf8);
        out.assign(reinterpret_cast<const char*>(p_), n);
        p_ += n;
        return true;
    }

    bool operator()(Bytes& out) {
        std::size_t n;
        if (!length_in_input(n)) return false;
        out.assign(p_, p_ + n);  // the one copy of the payload
        p_ += n;
        return true;
    }

    template <typename T>
    bool operator()(std::optional<T>& out) {
        if (p_ == end_) return fail(Kind::UnexpectedEnd);
        switch (*p_++) {
            case 0:
                out.reset();
                return true;
            case 1: {
                // The value is built in a temporary, so out keeps its old contents if reading the
                // value fails.
                T value{};
                if (!(*this)(value)) return false;
                out = std::move(value);
                return true;
            }
            default:
                // Any tag other than 0 or 1 is refused.
                return fail(Kind::BadOptionTag);
        }
    }

    bool operator()(std::vector<double>& out) {
        std::uint64_t count;
        if (!varint64(count)) return false;
        // Every element is exactly 8 bytes, so a count the input cannot back
        // fails here exactly as it would after reading what is there.
        if (count > remaining() / 8) return fail(Kind::UnexpectedEnd);
        // Dividing remaining() instead of multiplying count also keeps n * 8 from overflowing
        // size_t.
        const auto n = static_cast<std::size_t>(count);
        out.resize(n);
        if constexpr (std::endian::native == std::endian::little) {
            // On little-endian hosts the wire bytes are already the in-memory layout. The n != 0
            // guard matters because an empty vector's data() may be null, and memcpy requires
            // valid pointers even for zero bytes.
            if (n != 0) std::memcpy(out.data(), p_, n * 8);
        } else {
            for (std::size_t i = 0; i < n; ++i) out[i] = f64_from_le(p_ + 8 * i);
        }
        p_ += n * 8;
        return true;
    }

    bool operator()(std::vector<std::int64_t>& out) {
        // Each element list has its own reservation cap. Elements are still appended while the
        // input lasts, so the cap bounds only the up-front allocation.
        return list(out, kMaxReserved64BitValues);
    }
    bool operator()(std::vector<std::uint32_t>& out) { return list(out, kMaxReservedU32Values); }
    bool operator()(std::vector<BatchedDataItem>& out) {
        return list(out, kMaxReservedBatchedItems);
    }

    // An enumeration index that must name one of `count` variants.
    bool enum_index(std::uint32_t& out, std::uint32_t count) {
        if (!varint32(out)) return false;
        // An out-of-range index is refused as RejectedValue, which also keeps Envelope::decode's
        // table lookup in bounds.
        if (out >= count) return fail(Kind::RejectedValue);
        return true;
    }

    // Structures are read field by field.
    template <typename M>
        requires requires(Reader& r, M& m) { visit_fields(r, m); }
    // Reached only for types that have a visit_fields overload; the fields are then read one by
    // one in the order that overload lists.
    bool operator()(M& m) {
        return visit_fields(*this, m);
    }

private:
    template <typename T>
    bool list(std::vector<T>& out, std::size_t cap) {
        std::uint64_t count;
        if (!varint64(count)) return false;
        out.clear();
        out.reserve(initial_reserve(count, remaining(), cap));
        for (std::uint64_t i = 0; i < count; ++i) {
            T element{};
            if (!(*this)(element)) return false;
            out.push_back(std::move(element));
        }
        return true;
    }

    const std::uint8_t* p_;
    const std::uint8_t* end_;
    // Defaults to UnexpectedEnd and changes only when a read fails.
    WireError error_{Kind::UnexpectedEnd};
};

// ---------------------------------------------------------------------------
// Encoding: one pass counts the exact size (and refuses values the decoder
// would refuse), a second pass writes into a buffer of that size.

inline std::size_t varint_len(std::uint64_t v) {
    // 1 + floor(log2(v) / 7), with 0 taking one byte.
    return v == 0 ? 1 : (static_cast<std::size_t>(std::bit_width(v)) + 6) / 7;
}

// Walks the same field lists with const values and only adds up byte counts. It fails only on
// invalid text or an out-of-range enumeration index, leaving the reason in error.
class Sizer {
public:
    std::size_t size = 0;
    WireError error{Kind::UnexpectedEnd};

    bool varint64(std::uint64_t v) {
        size += varint_len(v);
        return true;
    }
    bool operator()(std::uint64_t v) { return varint64(v); }
    // A 32-bit value is sized as a 64-bit varint. The bytes are the same, since any value below
    // 2^32 takes at most five bytes with a fifth byte below 0x10, which is exactly what
    // Reader::varint32 accepts.
    bool operator()(std::uint32_t v) { return varint64(v); }
    bool operator()(std::int64_t v) { return varint64(zigzag_encode(v)); }
    bool operator()(double) {
        size += 8;
        return true;
    }
    bool operator()(const std::string& s) {
        // This check is what keeps Writer from emitting text that Reader would refuse as BadUtf8.
        if (!valid_utf8(s)) {
            error = Kind::BadUtf8;
            return false;
        }
        size += varint_len(s.size()) + s.size();
        return true;
    }
    bool operator()(const Bytes& b) {
        size += varint_len(b.size()) + b.size();
        return true;
    }
    template <typename T>
    bool operator()(const std::optional<T>& o) {
        // One tag byte, plus the value's own size when it is present.
        size += 1;
        return !o || (*this)(*o);
    }
    bool operator()(const std::vector<double>& v) {
        // The count prefix plus exactly eight bytes per element, matching Writer's raw copy.
        size += varint_len(v.size()) + 8 * v.size();
        return true;
    }
    template <typename T>
    bool operator()(const std::vector<T>& v) {
        // Other element types are sized one by one, so a refused element, such as invalid text
        // inside a BatchedDataItem, refuses the whole message.
        size += varint_len(v.size());
        for (const auto& e : v)
            if (!(*this)(e)) return false;
        return true;
    }
    bool enum_index(std::uint32_t index, std::uint32_t count) {
        if (index >= count) {
            error = Kind::RejectedValue;
            return false;
        }
        return varint64(index);
    }
    template <typename M>
        requires requires(Sizer& s, const M& m) { visit_fields(s, m); }
    bool operator()(const M& m) {
        return visit_fields(*this, m);
    }
};

// Writes without checking for space, so it must run only on a buffer at least as large as the
// Sizer's count for the same values. Every write succeeds.
class Writer {
public:
    explicit Writer(std::uint8_t* out) : p_(out) {}
    std::uint8_t* position() const { return p_; }

    bool varint64(std::uint64_t v) {
        // Seven bits per byte, least significant first, with the high bit set on all but the last
        // byte: 300 becomes 0xAC 0x02.
        while (v >= 0x80) {
            *p_++ = static_cast<std::uint8_t>(v | 0x80);
            v >>= 7;
        }
        *p_++ = static_cast<std::uint8_t>(v);
        return true;
    }
    bool operator()(std::uint64_t v) { return varint64(v); }
    bool operator()(std::uint32_t v) { return varint64(v); }
    bool operator()(std::int64_t v) { return varint64(zigzag_encode(v)); }
    bool operator()(double v) {
        f64_to_le(v, p_);
        p_ += 8;
        return true;
    }
    bool raw(const void* data, std::size_t n) {
        if (n != 0) std::memcpy(p_, data, n);
        p_ += n;
        return true;
    }
    bool operator()(const std::string& s) { return varint64(s.size()) && raw(s.data(), s.size()); }
    bool operator()(const Bytes& b) { return varint64(b.size()) && raw(b.data(), b.size()); }
    template <typename T>
    bool operator()(const std::optional<T>& o) {
        *p_++ = o ? 1 : 0;
        return !o || (*this)(*o);
    }
    bool operator()(const std::vector<double>& v) {
        varint64(v.size());
        if constexpr (std::endian::native == std::endian::little) {
            // On a little-endian host the doubles' in-memory bytes are the wire bytes, so one copy
            // writes the whole list.
            raw(v.data(), v.size() * 8);
        } else {
            for (double d : v) (*this)(d);
        }
        return true;
    }
    template <typename T>
    bool operator()(const std::vector<T>& v) {
        varint64(v.size());
        for (const auto& e : v) (*this)(e);
        return true;
    }
    // The count is ignored here because the Sizer has already refused out-of-range indexes.
    bool enum_index(std::uint32_t index, std::uint32_t) { return varint64(index); }
    template <typename M>
        requires requires(Writer& w, const M& m) { visit_fields(w, m); }
    bool operator()(const M& m) {
        return visit_fields(*this, m);
    }

private:
    std::uint8_t* p_;
};

// Encodes the optional enumeration index and then the message's fields.
template <typename M>
CodecResult<bool> encode_message_into(std::optional<std::uint32_t> index, const M& message,
                                      const EncodePlacement& place) {
    Sizer sizer;
    if (index) sizer.varint64(*index);
    // Refusals surface during sizing and return an encode error before place is called, so no
    // buffer is requested for a message that cannot be encoded.
    if (!sizer(message)) return std::unexpected(EnvelopeCodecError::encode(sizer.error));
    const std::span<std::uint8_t> out = place(sizer.size);
    // A span shorter than the counted size yields false rather than an error, and nothing is
    // written.
    if (out.size() < sizer.size) return false;
    Writer writer(out.data());
    if (index) writer.varint64(*index);
    // The Writer's results are not checked: the Sizer has already accepted every value, and every
    // Writer write succeeds.
    writer(message);
    return true;
}

template <typename M>
CodecResult<Bytes> encode_message(std::optional<std::uint32_t> index, const M& message) {
    Bytes out;
    // The callback resizes out to exactly the counted size, so the span always fits, and placed is
    // true whenever sizing succeeded.
    auto placed = encode_message_into(index, message, [&out](std::size_t size) {
        out.resize(size);
        return std::span<std::uint8_t>(out);
    });
    if (!placed) return std::unexpected(placed.error());
    return out;
}

template <typename M>
CodecResult<M> decode_message(ByteSpan bytes) {
    // The message starts default-constructed and is filled in place; on any failure the whole
    // result is replaced by the decode error.
    CodecResult<M> result(std::in_place);
    Reader reader(bytes);
    if (!reader(*result)) result = std::unexpected(EnvelopeCodecError::decode(reader.error()));
    return result;
}

}  // namespace

// ---------------------------------------------------------------------------
// Errors

std::string_view WireError::display() const {
    // The display texts are fixed per kind; EnvelopeCodecError::display adds whether encoding or
    // decoding failed.
    switch (kind_) {
        case Kind::UnexpectedEnd: return "Hit the end of buffer, expected more data";
        case Kind::BadVarint:
            return "Found a varint that didn't terminate. Is the usize too big for this platform?";
        case Kind::BadUtf8: return "Tried to parse invalid utf-8";
        case Kind::BadOptionTag: return "Found an Option discriminant that wasn't 0 or 1";
        case Kind::RejectedValue:
            return "The message could not be deserialized: a value names no known variant";
    }
    return "unknown wire error";
}

std::string_view WireError::debug() const {
    switch (kind_) {
        case Kind::UnexpectedEnd: return "UnexpectedEnd";
        case Kind::BadVarint: return "BadVarint";
        case Kind::BadUtf8: return "BadUtf8";
        case Kind::BadOptionTag: return "BadOptionTag";
        case Kind::RejectedValue: return "RejectedValue";
    }
    return "Unknown";
}

std::string EnvelopeCodecError::display() const {
    return fmt::format("failed to {} envelope: {}", is_encode() ? "encode" : "decode",
                       wire_.display());
}

std::string EnvelopeCodecError::debug() const {
    return fmt::format("{}({})", is_encode() ? "Encode" : "Decode", wire_.debug());
}

// ---------------------------------------------------------------------------
// Envelope

namespace {

// The order must match the Envelope variant order, since the label is looked up by variant index;
// the static_assert checks only the count.
constexpr std::string_view kKindLabels[] = {
    "start_recording", "stop_recording", "cancel_recording",
    "data",            "batched_data",   "video_chunk_ready",
    "refresh_config",  "source_flushed", "video_producer_active",
};
static_assert(std::size(kKindLabels) == Envelope::kVariantCount);

// Decodes variant I's fields straight into the result.
template <std::size_t I>
CodecResult<Envelope> decode_variant(Reader& reader) {
    // Builds an Envelope that already holds a default alternative I, so the fields decode straight
    // into it without a later move.
    CodecResult<Envelope> result(std::in_place, std::in_place_index<I>);
    if (!reader(std::get<I>(*result)))
        result = std::unexpected(EnvelopeCodecError::decode(reader.error()));
    return result;
}

using VariantDecoder = CodecResult<Envelope> (*)(Reader&);

template <std::size_t... I>
constexpr auto make_decoders(std::index_sequence<I...>) {
    return std::array<VariantDecoder, sizeof...(I)>{&decode_variant<I>...};
}

constexpr auto kVariantDecoders = make_decoders(std::make_index_sequence<Envelope::kVariantCount>{});

}  // namespace

std::string_view envelope_kind_label(std::size_t variant_index) {
    // An index outside the table gives an empty view.
    return variant_index < std::size(kKindLabels) ? kKindLabels[variant_index] : std::string_view{};
}

std::string_view Envelope::kind() const { return envelope_kind_label(index()); }

CodecResult<Envelope> Envelope::decode(ByteSpan bytes) {
    Reader reader(bytes);
    std::uint32_t index = 0;
    // The leading index must name one of kVariantCount variants; otherwise decoding ends with
    // RejectedValue, or UnexpectedEnd on empty input.
    if (!reader.enum_index(index, static_cast<std::uint32_t>(kVariantCount)))
        return std::unexpected(EnvelopeCodecError::decode(reader.error()));
    return kVariantDecoders[index](reader);
}

CodecResult<Envelope> Envelope::decode(std::span<const std::byte> bytes) {
    return decode(ByteSpan(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

CodecResult<Bytes> Envelope::encode(const Envelope& envelope) {
    return std::visit(
        [&](const auto& message) {
            // The variant index becomes the leading varint; data, at index 3, starts with the byte
            // 0x03 followed by its fields.
            return encode_message(static_cast<std::uint32_t>(envelope.index()), message);
        },
        envelope.as_variant());
}

CodecResult<bool> Envelope::encode_into(const Envelope& envelope, const EncodePlacement& place) {
    return std::visit(
        [&](const auto& message) {
            return encode_message_into(static_cast<std::uint32_t>(envelope.index()), message, place);
        },
        envelope.as_variant());
}

// ---------------------------------------------------------------------------
// Queries and replies

CodecResult<RecordingStateQuery> RecordingStateQuery::decode(ByteSpan bytes) {
    return decode_message<RecordingStateQuery>(bytes);
}
CodecResult<Bytes> RecordingStateQuery::encode(const RecordingStateQuery& query) {
    // Queries and replies carry no index, so their bytes are the fields alone.
    return encode_message(std::nullopt, query);
}

CodecResult<Bytes> RecordingStateReply::encode(const RecordingStateReply& reply) {
    return encode_message(std::nullopt, reply);
}
CodecResult<RecordingStateReply> RecordingStateReply::decode(ByteSpan bytes) {
    return decode_message<RecordingStateReply>(bytes);
}

CodecResult<HealthRequest> HealthRequest::decode(ByteSpan bytes) {
    return decode_message<HealthRequest>(bytes);
}
CodecResult<Bytes> HealthRequest::encode(const HealthRequest& request) {
    return encode_message(std::nullopt, request);
}

CodecResult<Bytes> HealthReply::encode(const HealthReply& reply) {
    return encode_message(std::nullopt, reply);
}
CodecResult<HealthReply> HealthReply::decode(ByteSpan bytes) {
    return decode_message<HealthReply>(bytes);
}

CodecResult<VersionRequest> VersionRequest::decode(ByteSpan bytes) {
    return decode_message<VersionRequest>(bytes);
}
CodecResult<Bytes> VersionRequest::encode(const VersionRequest& request) {
    return encode_message(std::nullopt, request);
}

CodecResult<Bytes> VersionReply::encode(const VersionReply& reply) {
    return encode_message(std::nullopt, reply);
}
CodecResult<VersionReply> VersionReply::decode(ByteSpan bytes) {
    return decode_message<VersionReply>(bytes);
}

}  // namespace vessard_shared::ipc
