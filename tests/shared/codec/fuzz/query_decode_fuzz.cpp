// Fuzz target: the decoders of the query services (recording state,
// health, version: requests and replies), one picked by the first byte.
#include "tests/shared/codec/fuzz/query_roundtrip.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    (void)codec_fuzz::query_round_trip(data, size);
    return 0;
}
