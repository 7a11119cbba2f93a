// Envelope::decode throughput for a small and a 1 MiB Data envelope.
// Reports envelopes/s (items) and bytes/s of encoded input.
#include "vessard_shared/src/ipc_messages.hpp"

#include <benchmark/benchmark.h>

#include <cstdlib>

namespace ipc = vessard_shared::ipc;

namespace {

// Encodes one Data envelope with fixed header fields and payload_bytes of patterned payload, and
// aborts if encoding fails because there would be nothing to decode.
ipc::Bytes encoded_data(std::size_t payload_bytes) {
    ipc::Data d;
    d.robot_id = "robot-7f3a";
    d.robot_instance = 1;
    d.data_type = "joint_positions";
    d.data_type_name = "left_arm";
    d.publish_timestamp_ns = 1'700'000'000'123'456'789;
    d.timestamp_ns = 1'700'000'000'120'000'000;
    d.timestamp = 1'700'000'000.12;
    d.payload.resize(payload_bytes);
    for (std::size_t i = 0; i < payload_bytes; ++i) d.payload[i] = static_cast<std::uint8_t>(i * 131);
    auto bytes = ipc::Envelope::encode(d);
    if (!bytes) std::abort();
    return std::move(*bytes);
}

void decode_data(benchmark::State& state, std::size_t payload_bytes) {
    const ipc::Bytes input = encoded_data(payload_bytes);
    // Decodes the same input on every iteration, and a failure marks the run as skipped and stops
    // it.
    for (auto _ : state) {
        auto envelope = ipc::Envelope::decode(input);
        if (!envelope) {
            state.SkipWithError("decode failed");
            break;
        }
        benchmark::DoNotOptimize(envelope);
    }
    // Items count envelopes decoded, and bytes count encoded input: 1000 iterations of a 1000-byte
    // envelope report 1000000 bytes.
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(input.size()));
    state.counters["encoded_bytes"] = static_cast<double>(input.size());
}

// Uses a 64-byte payload and a 1 MiB (1 << 20) payload.
void BM_DecodeSmallData(benchmark::State& state) { decode_data(state, 64); }
void BM_DecodeData1MiB(benchmark::State& state) { decode_data(state, 1 << 20); }

}  // namespace

BENCHMARK(BM_DecodeSmallData);
BENCHMARK(BM_DecodeData1MiB);

BENCHMARK_MAIN();
