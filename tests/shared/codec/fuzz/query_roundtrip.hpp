// The query services' messages behind a selector byte, for the fuzz target
// and the seed-corpus test: byte 0 picks the message type (modulo 6), the
// rest is decoded as that type. Whatever decodes must encode again to a fixed
// point. Returns whether the payload decoded; aborts on a broken invariant.
#pragma once

#include "vessard_shared/src/ipc_messages.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace codec_fuzz {

namespace ipc = vessard_shared::ipc;

enum class QueryMessage : std::uint8_t {
    RecordingStateQuery,
    RecordingStateReply,
    HealthRequest,
    HealthReply,
    VersionRequest,
    VersionReply,
};
inline constexpr std::size_t kQueryMessageTypes = 6;

template <typename T>
bool round_trip(ipc::ByteSpan payload) {
    auto decoded = T::decode(payload);
    if (!decoded) {
        if (!decoded.error().is_decode()) std::abort();
        return false;
    }
    auto encoded = T::encode(*decoded);
    if (!encoded) std::abort();
    auto again = T::decode(*encoded);
    if (!again || !(*again == *decoded)) std::abort();
    auto reencoded = T::encode(*again);
    if (!reencoded || *reencoded != *encoded) std::abort();
    return true;
}

inline bool query_round_trip(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return false;
    const ipc::ByteSpan payload(data + 1, size - 1);
    switch (static_cast<QueryMessage>(data[0] % kQueryMessageTypes)) {
        case QueryMessage::RecordingStateQuery: return round_trip<ipc::RecordingStateQuery>(payload);
        case QueryMessage::RecordingStateReply: return round_trip<ipc::RecordingStateReply>(payload);
        case QueryMessage::HealthRequest: return round_trip<ipc::HealthRequest>(payload);
        case QueryMessage::HealthReply: return round_trip<ipc::HealthReply>(payload);
        case QueryMessage::VersionRequest: return round_trip<ipc::VersionRequest>(payload);
        case QueryMessage::VersionReply: return round_trip<ipc::VersionReply>(payload);
    }
    return false;
}

}  // namespace codec_fuzz
