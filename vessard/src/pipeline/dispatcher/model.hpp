// The dispatcher's data model: producer sources, their recording windows on
// the publish-time axis, held items and the trace actors of each window.
//
// A window owns the publish times [start, stop): start inclusive, stop
// exclusive, a live window has no stop yet. Everything here is plain data
// owned by the one dispatcher task; nothing is locked.
#pragma once

#include "vessard/src/pipeline/trace_actor_message.hpp"
#include "vessard/src/runtime/task.hpp"
#include "vessard_shared/src/ipc_messages.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vessard::pipeline::dispatcher {

inline constexpr const char* kTarget = "vessard::pipeline::dispatcher";

using Instant = std::chrono::steady_clock::time_point;
using Duration = std::chrono::steady_clock::duration;

// ---------------------------------------------------------------------------
// Constants

inline constexpr std::chrono::milliseconds DEFAULT_HOLDBACK{500};
// The loop's timer while anything is held or any window is retained.
inline constexpr std::chrono::milliseconds BUSY_TICK{25};
// The loop's timer otherwise.
inline constexpr std::chrono::seconds IDLE_TICK{30};
// Minimum time between two expiry scans.
inline constexpr std::chrono::milliseconds EXPIRY_SCAN_INTERVAL{25};
// A source silent this long has its open window force-closed; a source with
// no window and no activity this long is forgotten.
inline constexpr std::chrono::seconds SOURCE_REAP_HORIZON{30};
// A window waiting for flush markers stops waiting once its source has been
// idle this long (whole seconds)...
inline constexpr std::int64_t FLUSH_WAIT_IDLE_LIMIT_SECS = 8;
// ...or this long after it closed while the source is active (whole seconds).
inline constexpr std::int64_t FLUSH_MARKER_CAP_SECS = 30;
// Two start times this close (inclusive) are the same start.
inline constexpr std::int64_t DUPLICATE_START_TOLERANCE_NS = 1'000'000;
// How long a RefreshConfig waits for the configuration watcher.
inline constexpr std::chrono::seconds REFRESH_ACK_TIMEOUT{5};
inline constexpr std::size_t INBOX_CAPACITY = 1024;
// Data envelopes the loop takes from the inbox at once at most.
inline constexpr std::size_t DATA_BATCH = 64;
// Memory bounds of the intake. The inbox takes no more envelopes while their
// payloads reach INBOX_PAYLOAD_LIMIT bytes, and the loop takes nothing from
// the inbox while the holdback queue holds HELD_BYTES_LIMIT (payloads plus
// HELD_ITEM_OVERHEAD per item), so producers are back-pressured instead of
// data piling up in memory. At full speed the holdback queue holds about
// rate x holdback, so this bound also caps the intake at HELD_BYTES_LIMIT /
// holdback (about 420 MB/s at the default 500 ms). A single datum larger
// than a bound still passes on its own.
inline constexpr std::size_t INBOX_PAYLOAD_LIMIT = 2 * 1024 * 1024;
inline constexpr std::size_t HELD_BYTES_LIMIT = 208 * 1024 * 1024;
inline constexpr std::size_t HELD_ITEM_OVERHEAD = 128;
// The largest holdback taken from the setting; larger values are clamped so
// that arrival + holdback and 2 x holdback stay representable.
inline constexpr std::chrono::milliseconds MAX_HOLDBACK{std::chrono::hours(24 * 365 * 10)};

inline constexpr const char* kHoldbackEnvVar = "KRV_HOLDBACK_MS";

// Parses a KRV_HOLDBACK_MS value: blanks trimmed, decimal digits with at most
// one leading '+', within the unsigned 64-bit range. nullopt when invalid.
std::optional<std::uint64_t> parse_holdback_ms(std::string_view text);
// The holdback from the environment: DEFAULT_HOLDBACK when unset or invalid;
// clamped to MAX_HOLDBACK.
Duration holdback_from_env();

// ---------------------------------------------------------------------------
// Sources

struct SourceKey {
    std::string robot_id;
    std::int64_t robot_instance = 0;

    bool operator==(const SourceKey&) const = default;
    auto operator<=>(const SourceKey&) const = default;
};

struct SourceKeyHash {
    std::size_t operator()(const SourceKey& key) const noexcept;
};

// A trace of a window: one per (data type, data-type name); the recording
// index is always the owning window's. An absent name and an empty name are
// different keys.
struct TraceKey {
    std::string data_type;
    std::optional<std::string> data_type_name;
    std::int64_t recording_index = 0;

    bool operator==(const TraceKey&) const = default;
    auto operator<=>(const TraceKey&) const = default;
};

// The dispatcher's side of one trace actor.
struct TraceActorHandle {
    TraceActorSender inbox;
    // The index the next video chunk share sent to this actor carries.
    std::uint32_t next_chunk_index = 0;
};

// Live (no upper bound yet) or Stopped at an exclusive publish time.
class WindowState {
public:
    static WindowState live() { return WindowState(); }
    static WindowState stopped(std::int64_t stop_publish_timestamp_ns) { return WindowState(stop_publish_timestamp_ns); }

    bool is_live() const { return !stop_.has_value(); }
    bool is_stopped() const { return stop_.has_value(); }
    // Requires is_stopped().
    std::int64_t stop_publish_timestamp_ns() const { return *stop_; }
    bool operator==(const WindowState&) const = default;

private:
    WindowState() = default;
    explicit WindowState(std::int64_t stop) : stop_(stop) {}
    std::optional<std::int64_t> stop_;
};

// One recording's interval on its source's publish-time axis.
struct RecordingWindow {
    WindowState state = WindowState::live();
    // When the window stopped being the open one or was stopped; the retention
    // clock runs from it. None: the window never expires.
    std::optional<Instant> closed_at;
    std::set<std::uint32_t> video_producers;
    std::set<std::uint32_t> flushed_producers;
    std::map<TraceKey, TraceActorHandle> trace_actors;
    std::int64_t recording_index = 0;
    std::int64_t start_publish_timestamp_ns = 0;
    // A stop closed or refined this window: it waits for its video producers'
    // flush markers before it retires.
    bool stop_requested = false;

    // start <= t and (live or t < stop).
    bool contains(std::int64_t publish_timestamp_ns) const;
    // flushed_producers is not empty and holds every video producer.
    bool flush_barrier_met() const;
};

struct SourceState {
    std::optional<RecordingWindow> current;
    // Closed windows, oldest first.
    std::vector<RecordingWindow> retained;
    std::optional<Instant> last_activity;
};

// Names a window of one source: its current window or a retained one by
// position.
struct WindowRef {
    enum class Kind { Current, Retained };
    Kind kind = Kind::Current;
    std::size_t position = 0;

    static WindowRef current() { return {Kind::Current, 0}; }
    static WindowRef retained(std::size_t position) { return {Kind::Retained, position}; }
    bool operator==(const WindowRef&) const = default;
};

// The window a ref names, or nullptr when it names none (any more).
RecordingWindow* resolve_window(SourceState& source, const WindowRef& ref);
// The window that owns a publish time: the newest retained window that
// contains it, else the current window if it does.
std::optional<WindowRef> find_window_of(const SourceState& source, std::int64_t publish_timestamp_ns);

// ---------------------------------------------------------------------------
// Held items

struct HeldData {
    std::string data_type;
    std::optional<std::string> data_type_name;
    std::int64_t timestamp_ns = 0;
    std::vector<std::uint8_t> payload;
};

struct HeldBatchedData {
    std::string data_type;
    std::int64_t timestamp_ns = 0;
    std::vector<vessard_shared::ipc::BatchedDataItem> items;
};

struct HeldVideoChunk {
    std::string data_type;
    std::optional<std::string> data_type_name;
    std::int64_t chunk_timestamp_ns = 0;
    std::uint32_t producer_pid = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint64_t chunk_bytes = 0;
    std::uint32_t frame_count = 0;
    std::vector<double> frame_timestamps;
    std::uint8_t pixel_format = 0;
    std::vector<std::uint32_t> frame_publish_offsets_us;
};

struct HeldSourceFlushed {
    std::uint32_t producer_pid = 0;
};

struct HeldVideoProducerActive {
    std::uint32_t producer_pid = 0;
};

using HeldKind = std::variant<HeldData, HeldBatchedData, HeldVideoChunk, HeldSourceFlushed, HeldVideoProducerActive>;

struct HeldItem {
    SourceKey source;
    HeldKind kind;
    Instant release_at;
    std::int64_t publish_timestamp_ns = 0;
};

// The holdback queue, in arrival order.
using HoldbackQueue = std::deque<HeldItem>;

// ---------------------------------------------------------------------------
// Path components

// The most bytes one path component (a directory or file name) can hold.
inline constexpr std::size_t PATH_COMPONENT_MAX_BYTES = 255;

// A safe path component is 1 to PATH_COMPONENT_MAX_BYTES bytes, is not "."
// or "..", and holds no '/', no NUL and no control character.
bool is_safe_path_component(std::string_view component);

// The fields of a video chunk name the directories of its spool file
// (<root>/.rgb_spool/<robot_id>/<instance>/<data_type>[/<data_type_name>]):
// the first of them that is not one safe component, or nullopt. A present
// but empty name is refused too: it would name the absent name's spool file.
// Everywhere else the fields are opaque texts (the trace directory makes its
// own components safe), so no other envelope is refused for their characters.
std::optional<std::string_view> unsafe_spool_field(const vessard_shared::ipc::VideoChunkReady& chunk);

// The field of an envelope that cannot become the path component it is
// meant to be, or nullopt: for a video chunk, unsafe_spool_field; for data
// and batched data, a data type (a trace directory's name) or a name (a
// component of the trace's upload path) longer than PATH_COMPONENT_MAX_BYTES,
// which would be recorded and then lost when its files cannot be made. A
// batch is refused whole for one such item name.
std::optional<std::string_view> unsafe_envelope_field(const vessard_shared::ipc::Envelope& envelope);

// ---------------------------------------------------------------------------
// Payload bytes (the memory bounds above)

// Data: its payload; BatchedData: its items' payloads; anything else 0.
std::size_t envelope_payload_bytes(const vessard_shared::ipc::Envelope& envelope);
// What a held item counts against HELD_BYTES_LIMIT: its payloads plus HELD_ITEM_OVERHEAD.
std::size_t held_item_bytes(const HeldItem& item);

}  // namespace vessard::pipeline::dispatcher
