/*
 * Backs the dispatcher's data model. It parses and clamps the holdback setting, hashes source keys
 * and finds which window of a source owns a publish time. It also checks path components and
 * counts payload bytes against the memory bounds. A WindowRef from find_window_of becomes a
 * pointer again only through resolve_window, so it is meaningful only while the source's retained
 * vector is unchanged.
 */
#include "vessard/src/pipeline/dispatcher/model.hpp"

#include <cstdlib>
#include <functional>
#include <limits>
#include <type_traits>

namespace vessard::pipeline::dispatcher {

namespace ipc = vessard_shared::ipc;

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

}  // namespace

std::optional<std::uint64_t> parse_holdback_ms(std::string_view text) {
    while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
    // Only one '+' is dropped, after trimming: " +250" followed by a newline parses as 250, but
    // "++5" and "+ 5" fail on a non-digit. The emptiness test after this makes a lone "+" invalid
    // rather than zero.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        auto digit = static_cast<std::uint64_t>(c - '0');
        // Rejects before multiplying. At value 1844674407370955161, digit 5 gives exactly the
        // 64-bit maximum and passes. Digit 6 gives a limit of 1844674407370955160, so the value is
        // over it and the text fails.
        if (value > (kMax - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

Duration holdback_from_env() {
    std::chrono::milliseconds ms = DEFAULT_HOLDBACK;
    if (const char* raw = std::getenv(kHoldbackEnvVar)) {
        if (auto parsed = parse_holdback_ms(raw)) {
            auto max = static_cast<std::uint64_t>(MAX_HOLDBACK.count());
            // The clamp runs on the unsigned value before the signed cast, so the cast stays in
            // range and an oversized setting becomes MAX_HOLDBACK rather than failing.
            ms = std::chrono::milliseconds(static_cast<std::int64_t>(*parsed > max ? max : *parsed));
        }
    }
    return std::chrono::duration_cast<Duration>(ms);
}

std::size_t SourceKeyHash::operator()(const SourceKey& key) const noexcept {
    std::size_t h = std::hash<std::string>{}(key.robot_id);
    return h ^ (std::hash<std::int64_t>{}(key.robot_instance) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
}

bool RecordingWindow::contains(std::int64_t t) const {
    // With start 100 and stop 200, times 100 to 199 belong and 200 does not; a live window takes
    // every time from 100 up.
    return start_publish_timestamp_ns <= t && (state.is_live() || t < state.stop_publish_timestamp_ns());
}

bool RecordingWindow::flush_barrier_met() const {
    // A window with no video producers passes only after some producer has flushed; with none
    // flushed the loop below would pass vacuously, so this check comes first.
    if (flushed_producers.empty()) return false;
    for (std::uint32_t pid : video_producers) {
        if (!flushed_producers.contains(pid)) return false;
    }
    return true;
}

RecordingWindow* resolve_window(SourceState& source, const WindowRef& ref) {
    if (ref.kind == WindowRef::Kind::Current) return source.current ? &*source.current : nullptr;
    // A position past the end, as after a sweep shrank the vector, yields nullptr rather than
    // indexing out of range.
    return ref.position < source.retained.size() ? &source.retained[ref.position] : nullptr;
}

std::optional<WindowRef> find_window_of(const SourceState& source, std::int64_t t) {
    // Newest first, so where closed windows overlap (a force-closed one reaches the int64 maximum)
    // the latest owns the time.
    for (std::size_t i = source.retained.size(); i-- > 0;) {
        if (source.retained[i].contains(t)) return WindowRef::retained(i);
    }
    if (source.current && source.current->contains(t)) return WindowRef::current();
    return std::nullopt;
}

bool is_safe_path_component(std::string_view component) {
    if (component.empty() || component.size() > PATH_COMPONENT_MAX_BYTES) return false;
    if (component == "." || component == "..") return false;
    for (char c : component) {
        auto u = static_cast<unsigned char>(c);
        // The unsigned copy accepts bytes from 0x80 up, such as UTF-8, while refusing 0x00 to 0x1F
        // and DEL.
        if (c == '/' || u < 0x20 || u == 0x7f) return false;
    }
    return true;
}

namespace {
std::size_t batch_payload_bytes(const std::vector<ipc::BatchedDataItem>& items) {
    std::size_t n = 0;
    for (const auto& item : items) n += item.payload.size();
    return n;
}
}  // namespace

std::size_t envelope_payload_bytes(const ipc::Envelope& envelope) {
    if (const auto* data = std::get_if<ipc::Data>(&envelope)) return data->payload.size();
    if (const auto* batch = std::get_if<ipc::BatchedData>(&envelope)) return batch_payload_bytes(batch->items);
    return 0;
}

std::size_t held_item_bytes(const HeldItem& item) {
    // A HeldData with a 1000-byte payload counts 1128 bytes; chunks and markers count the overhead
    // alone.
    if (const auto* data = std::get_if<HeldData>(&item.kind)) return data->payload.size() + HELD_ITEM_OVERHEAD;
    if (const auto* batch = std::get_if<HeldBatchedData>(&item.kind))
        return batch_payload_bytes(batch->items) + HELD_ITEM_OVERHEAD;
    return HELD_ITEM_OVERHEAD;
}

std::optional<std::string_view> unsafe_spool_field(const ipc::VideoChunkReady& chunk) {
    // Checked in path order, so the first bad field is the one reported.
    if (!is_safe_path_component(chunk.robot_id)) return "robot_id";
    if (!is_safe_path_component(chunk.data_type)) return "data_type";
    if (chunk.data_type_name && !is_safe_path_component(*chunk.data_type_name)) return "data_type_name";
    return std::nullopt;
}

namespace {
bool too_long_for_a_component(const std::string& text) { return text.size() > PATH_COMPONENT_MAX_BYTES; }
bool too_long_for_a_component(const std::optional<std::string>& text) {
    return text && text->size() > PATH_COMPONENT_MAX_BYTES;
}
}  // namespace

std::optional<std::string_view> unsafe_envelope_field(const ipc::Envelope& envelope) {
    // Only video chunks get the full component test; data and batches are checked for length
    // alone, and other kinds pass.
    if (const auto* chunk = std::get_if<ipc::VideoChunkReady>(&envelope)) return unsafe_spool_field(*chunk);
    if (const auto* data = std::get_if<ipc::Data>(&envelope)) {
        if (too_long_for_a_component(data->data_type)) return "data_type";
        if (too_long_for_a_component(data->data_type_name)) return "data_type_name";
    } else if (const auto* batch = std::get_if<ipc::BatchedData>(&envelope)) {
        if (too_long_for_a_component(batch->data_type)) return "data_type";
        // One over-long item name refuses the whole batch.
        for (const auto& item : batch->items) {
            if (too_long_for_a_component(item.data_type_name)) return "data_type_name";
        }
    }
    return std::nullopt;
}

}  // namespace vessard::pipeline::dispatcher
