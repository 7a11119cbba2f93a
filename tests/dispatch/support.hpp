// Helpers of the dispatch tests: a driven clock, a recording stand-in for
// trace actors, envelope builders and a harness that runs one dispatcher over
// a real state store and trace-event writer in a temporary directory.
#pragma once

#include "vessard/src/pipeline/dispatcher/dispatcher.hpp"
#include "vessard/src/pipeline/dispatcher/video_shares.hpp"
#include "vessard/src/pipeline/json_writer.hpp"
#include "vessard/src/pipeline/trace_actor_context.hpp"
#include "vessard/src/runtime/task.hpp"
#include "vessard/src/state/events.hpp"
#include "vessard/src/state/store.hpp"
#include "vessard/src/state/trace_event_database_writer.hpp"
#include "vessard/src/storage/budget.hpp"
#include "vessard_shared/src/ipc_messages.hpp"
#include "tests/support/files.hpp"
#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

// Fatal assertions for coroutine bodies (gtest's ASSERT_* use `return`).
#define CO_ASSERT_TRUE(cond)                                 \
    if (!(cond)) {                                           \
        ADD_FAILURE() << "assertion failed: " #cond;         \
        co_return;                                           \
    } else                                                   \
        (void)0
// Negates the condition and reuses CO_ASSERT_TRUE, so a failure message shows the text as
// "!(cond)".
#define CO_ASSERT_FALSE(cond) CO_ASSERT_TRUE(!(cond))
// On a mismatch EXPECT_EQ records the failure with both values printed, then co_return ends the
// coroutine. The trailing `else (void)0` makes the macro need its semicolon and keeps an enclosing
// if/else pairing correctly.
#define CO_ASSERT_EQ(a, b)    \
    if (!((a) == (b))) {      \
        EXPECT_EQ(a, b);      \
        co_return;            \
    } else                    \
        (void)0

// One envelope arriving now. Envelopes are never temporaries of a co_await
// expression: g++ 12 may destroy such a temporary twice.
#define SEND(h, ...)               \
    do {                           \
        (h).post(__VA_ARGS__);     \
        co_await (h).deliver();    \
    } while (0)

namespace dispatch_test {

namespace fs = std::filesystem;
namespace ipc = vessard_shared::ipc;
namespace dsp = vessard::pipeline::dispatcher;
namespace pipeline = vessard::pipeline;
namespace runtime = vessard::runtime;
namespace state = vessard::state;
using namespace std::chrono_literals;
using runtime::Task;

// ---------------------------------------------------------------------------

using testkit::read_file;
using testkit::TempDir;
using testkit::write_file;

// Every path below `dir` (links not followed), for before/after comparisons.
inline std::vector<std::string> tree(const fs::path& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    // The error_code overloads never throw: an unreadable or missing directory ends the walk early
    // and gives whatever was gathered so far, e.g. an empty list for a missing `dir`.
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        out.push_back(fs::relative(it->path(), dir).string());
    }
    // Sorting removes the dependence on directory iteration order, so two snapshots of the same
    // tree compare equal with ==.
    std::sort(out.begin(), out.end());
    return out;
}

// ---------------------------------------------------------------------------
// A clock the test moves by hand.

class ManualClock final : public dsp::DispatcherClock {
public:
    // Starts 1000 h after the zero time point, so now() minus any shorter duration stays after
    // that zero value.
    ManualClock() : now_(std::chrono::steady_clock::time_point{} + 1000h) {}
    std::chrono::steady_clock::time_point now() const override {
        // Every accessor takes the mutex, so the test can move the clock while tasks on the
        // runtime's other thread read it.
        std::lock_guard lock(mutex_);
        return now_;
    }
    std::int64_t wall_now_ns() const override {
        std::lock_guard lock(mutex_);
        return wall_ns_;
    }
    // Moves both clocks by the same amount: advancing 25 ms adds 25'000'000 to wall_ns_.
    void advance(std::chrono::steady_clock::duration d) {
        std::lock_guard lock(mutex_);
        now_ += d;
        wall_ns_ += std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
    }
    // Sets only the wall clock, leaving the steady time_point untouched, so a test can make the
    // two disagree.
    void set_wall_ns(std::int64_t ns) {
        std::lock_guard lock(mutex_);
        wall_ns_ = ns;
    }

private:
    mutable std::mutex mutex_;
    std::chrono::steady_clock::time_point now_;
    // The wall clock runs on its own count of nanoseconds, unrelated to the steady start value
    // above.
    std::int64_t wall_ns_ = 1'700'000'000'000'000'000;
};

// ---------------------------------------------------------------------------
// A trace actor stand-in: it keeps the actor's inbox and records what the
// test drains from it. Its task ends at once, so the dispatcher's joins at
// shutdown never wait.

struct RecordedActor {
    std::string trace_id;
    std::string data_type;
    std::optional<std::string> data_type_name;
    std::int64_t recording_index = 0;
    std::optional<pipeline::VideoCodec> video_codec;
    // The dispatcher sends into the inbox it handed the spawner; the test only sees those messages
    // after drain().
    pipeline::TraceActorInbox inbox;
    std::vector<pipeline::TraceActorMessage> received;
    // The test-clock time of the first TraceFinish drained; a later TraceFinish does not move it.
    std::optional<std::chrono::steady_clock::time_point> finished_at;
    bool cancelled = false;

    // Takes messages until the inbox is invalid or try_recv comes back empty. Every message,
    // including TraceFinish and TraceCancel, is also appended to `received` in arrival order.
    void drain(std::chrono::steady_clock::time_point now) {
        while (inbox.valid()) {
            auto m = inbox.try_recv();
            if (!m) break;
            if (std::holds_alternative<pipeline::TraceFinish>(*m) && !finished_at) finished_at = now;
            if (std::holds_alternative<pipeline::TraceCancel>(*m)) cancelled = true;
            received.push_back(std::move(*m));
        }
    }
    // Copies out only the TraceData messages, keeping their order among everything received.
    std::vector<pipeline::TraceData> data() const {
        std::vector<pipeline::TraceData> out;
        for (const auto& m : received)
            if (auto* d = std::get_if<pipeline::TraceData>(&m)) out.push_back(*d);
        return out;
    }
    std::vector<pipeline::TraceVideoChunk> chunks() const {
        std::vector<pipeline::TraceVideoChunk> out;
        for (const auto& m : received)
            if (auto* c = std::get_if<pipeline::TraceVideoChunk>(&m)) out.push_back(*c);
        return out;
    }
    bool finished() const { return finished_at.has_value(); }
};

class ActorRecorder {
public:
    dsp::TraceActorSpawner spawner() {
        // The lambda captures `this`, so the recorder must outlive any dispatcher using it; in
        // Harness the dispatcher is reset in the destructor before members are destroyed.
        return [this](dsp::TraceActorSpawn s) {
            auto actor = std::make_shared<RecordedActor>();
            actor->trace_id = s.trace_id;
            actor->data_type = s.data_type;
            actor->data_type_name = s.data_type_name;
            actor->recording_index = s.recording_index;
            actor->video_codec = s.video_codec;
            actor->inbox = std::move(s.inbox);
            actors.push_back(actor);
            // The returned task finishes at once. The actor's state lives on in the shared_ptr
            // kept in `actors`, not in the task.
            return runtime::spawn([]() -> Task<void> { co_return; });
        };
    }
    void drain(std::chrono::steady_clock::time_point now) {
        for (auto& a : actors) a->drain(now);
    }
    // Returns the actors of one recording in spawn order, e.g. to check which data types a window
    // created.
    std::vector<std::shared_ptr<RecordedActor>> of_recording(std::int64_t recording_index) const {
        std::vector<std::shared_ptr<RecordedActor>> out;
        for (const auto& a : actors)
            if (a->recording_index == recording_index) out.push_back(a);
        return out;
    }

    std::vector<std::shared_ptr<RecordedActor>> actors;
};

// ---------------------------------------------------------------------------
// Envelope builders. Robot instance 0 unless given.

inline ipc::Envelope start_env(std::string robot, std::int64_t publish, std::int64_t start_ns,
                               std::optional<std::string> dataset = std::nullopt, std::int64_t instance = 0) {
    // Fields are positional; the ones the tests never set are left as nullopt.
    return ipc::StartRecording{std::move(robot), instance, std::nullopt, std::move(dataset), std::nullopt, publish,
                               start_ns};
}
inline ipc::Envelope stop_env(std::string robot, std::int64_t publish, std::int64_t stop_ns, std::int64_t instance = 0) {
    return ipc::StopRecording{std::move(robot), instance, publish, stop_ns};
}
inline ipc::Envelope cancel_env(std::string robot, std::int64_t publish, std::int64_t instance = 0) {
    return ipc::CancelRecording{std::move(robot), instance, publish};
}
inline ipc::Envelope data_env(std::string robot, std::string type, std::optional<std::string> name, std::int64_t publish,
                              std::string payload = "x", std::int64_t instance = 0) {
    // `publish` fills two consecutive timestamp fields. The payload string becomes its raw bytes,
    // one byte per character.
    return ipc::Data{std::move(robot), instance, std::move(type), std::move(name), publish, publish, std::nullopt,
                     std::vector<std::uint8_t>(payload.begin(), payload.end())};
}
inline ipc::Envelope flushed_env(std::string robot, std::int64_t publish, std::uint32_t pid, std::int64_t instance = 0) {
    return ipc::SourceFlushed{std::move(robot), instance, publish, pid};
}
inline ipc::Envelope active_env(std::string robot, std::int64_t publish, std::uint32_t pid, std::int64_t instance = 0) {
    return ipc::VideoProducerActive{std::move(robot), instance, publish, pid};
}
inline ipc::VideoChunkReady chunk_env(std::string robot, std::string type, std::optional<std::string> name,
                                      std::int64_t publish, std::int64_t chunk_ts, std::uint32_t pid,
                                      std::vector<std::uint32_t> offsets_us, std::vector<double> frame_times) {
    // Returns the message type itself rather than an Envelope, so a test can change fields before
    // posting it.
    ipc::VideoChunkReady c;
    c.robot_id = std::move(robot);
    c.data_type = std::move(type);
    c.data_type_name = std::move(name);
    c.publish_timestamp_ns = publish;
    c.chunk_timestamp_ns = chunk_ts;
    c.producer_pid = pid;
    // Fixed frame size and byte count; only the timing fields vary between calls.
    c.width = 64;
    c.height = 48;
    c.chunk_bytes = 4096;
    // frame_count is derived from frame_times, e.g. three timestamps give 3; the length of
    // offsets_us is not checked against it.
    c.frame_count = static_cast<std::uint32_t>(frame_times.size());
    c.frame_timestamps = std::move(frame_times);
    c.frame_publish_offsets_us = std::move(offsets_us);
    return c;
}

// ---------------------------------------------------------------------------
// One dispatcher over a real store and trace-event writer, driven by a manual
// clock and recording stand-in actors.

struct HarnessOptions {
    // Converted to dsp::Duration in the Harness constructor before it reaches DispatcherOptions.
    std::chrono::milliseconds holdback{500};
    // When false the daemon's spawner (run_trace_actor) is used.
    bool recorded_actors = true;
    // Used instead of both when set.
    dsp::TraceActorSpawner spawner;
    // The trace-event writer's own period (it also stores on every flush).
    std::chrono::milliseconds writer_tick{25};
};

class Harness {
public:
    explicit Harness(HarnessOptions options = {}) : rt_(2) {
        root_ = dir_.path() / "recordings";
        fs::create_directories(root_);
        // The state store opens state.db inside the temporary directory, so every Harness starts
        // from an empty database.
        store_.emplace(std::move(*state::SqliteStateStore::open_blocking(dir_.path() / "state.db")));
        state::TraceWriterSettings writer_settings;
        writer_settings.tick = options.writer_tick;
        // The writer is kept twice over: the copy feeds the actor context and flush_writer(),
        // while the handle is only used to shut it down.
        auto [writer, handle] = state::spawn_trace_event_database_writer(*store_, writer_settings);
        writer_.emplace(writer);
        writer_handle_.emplace(std::move(handle));
        // Replaces the placeholder bus, and subscribes before the dispatcher exists, so events()
        // sees everything the dispatcher publishes.
        bus_ = state::events::new_event_bus();
        bus_rx_.emplace(state::events::subscribe_event_bus(bus_));
        auto budget = vessard::storage::storage_budget_new(
            root_, vessard::storage::StorageBudgetSettings{std::nullopt, std::chrono::nanoseconds::zero()});
        auto [json_tx, json_thread] = pipeline::spawn_json_trace_writer();
        // The JSON writer thread is detached, so the Harness never joins it.
        json_thread.detach();
        context_ = std::make_shared<const pipeline::TraceActorContext>(pipeline::with_events(
            pipeline::build_trace_actor_context(root_, budget, "ffmpeg", writer, std::move(json_tx)), bus_));
        dsp::DispatcherOptions o;
        o.holdback = std::chrono::duration_cast<dsp::Duration>(options.holdback);
        o.clock = clock_;
        // An explicit spawner wins over recorded actors. With neither, o.spawn_actor keeps
        // whatever DispatcherOptions defaults to.
        if (options.spawner) {
            o.spawn_actor = options.spawner;
        } else if (options.recorded_actors) {
            o.spawn_actor = recorder.spawner();
        }
        // A short acknowledgement timeout keeps tests that wait on a config refresh fast.
        o.refresh_ack_timeout = 100ms;
        d_.emplace(dsp::Dispatcher::create(*store_, context_, announcements, bus_, std::nullopt, std::nullopt,
                                           std::move(o)));
    }
    ~Harness() {
        // The dispatcher is dropped first, inside the runtime, and only then is the writer shut
        // down. Reversing the order would leave a live dispatcher holding a writer that is already
        // shut.
        rt_.block_on([this]() -> Task<void> {
            d_.reset();
            co_await std::move(*writer_handle_).shutdown();
        });
    }

    template <typename F>
    void run(F f) {
        // Blocks the test thread until the coroutine finishes on the runtime.
        rt_.block_on(std::move(f));
    }

    dsp::Dispatcher& d() { return *d_; }
    const std::shared_ptr<const pipeline::TraceActorContext>& context() const { return context_; }
    const state::events::EventBus& bus() const { return bus_; }

    // A dispatcher task of its own over the same store and context, on the
    // system clock, with recorded actors.
    std::pair<dsp::InboxSender, runtime::JoinHandle<void>> spawn_loop(
        vessard::lifecycle::shutdown::ShutdownReceiver shutdown, std::chrono::milliseconds holdback,
        std::optional<dsp::ConfigRefreshSender> refresh = std::nullopt,
        std::optional<dsp::RecordingNotificationReceiver> notifications = std::nullopt) {
        // o.clock is left unset here, unlike in the constructor. The same recorder is used, so
        // actors of both dispatchers land in one `actors` list.
        dsp::DispatcherOptions o;
        o.holdback = std::chrono::duration_cast<dsp::Duration>(holdback);
        o.spawn_actor = recorder.spawner();
        o.refresh_ack_timeout = 100ms;
        return dsp::spawn_dispatcher(*store_, context_, announcements, bus_, std::move(refresh),
                                     std::move(notifications), std::move(shutdown), std::move(o));
    }
    state::SqliteStateStore& store() { return *store_; }
    const fs::path& root() const { return root_; }
    const fs::path& dir() const { return dir_.path(); }
    ManualClock& clock() { return *clock_; }
    std::chrono::steady_clock::time_point now() const { return clock_->now(); }

    // Envelopes arriving now: posted, then handled by deliver() (use SEND).
    void post(ipc::Envelope e) { posted_.push_back(std::move(e)); }
    // Delivers in FIFO order. Each envelope is stamped with the clock when it is taken, so
    // envelopes posted together share one arrival time unless something moves the clock.
    Task<void> deliver() {
        while (!posted_.empty()) {
            ipc::Envelope e = std::move(posted_.front());
            posted_.erase(posted_.begin());
            const auto arrival = clock_->now();
            co_await dsp::handle_envelope(*d_, std::move(e), arrival);
        }
    }
    // A tick at the current time; then the stand-in actors are drained.
    Task<void> tick() {
        // The tick uses the time read before it; drain() reads the clock again after the tick
        // returns.
        const auto now = clock_->now();
        co_await dsp::run_tick(*d_, now);
        recorder.drain(clock_->now());
    }
    // Moves the clock on in steps, ticking after each step as the main loop's
    // busy timer would.
    Task<void> run_for(std::chrono::steady_clock::duration total, std::chrono::steady_clock::duration step = 25ms) {
        // Advances, then ticks. total 100 ms at 25 ms steps gives ticks at +25, +50, +75 and +100.
        // A total of 30 ms takes two steps and ends at +50 ms.
        for (std::chrono::steady_clock::duration done{}; done < total; done += step) {
            clock_->advance(step);
            co_await tick();
        }
    }
    // Everything the dispatcher reported to the trace-event writer is stored.
    Task<void> flush_writer() { co_await state::request_flush(*writer_); }

    // Non-blocking: it takes everything pending and stops at the first empty try_recv. Events
    // returned here are consumed, so a second call sees only newer ones.
    std::vector<state::events::StateEvent> events() {
        std::vector<state::events::StateEvent> out;
        for (;;) {
            auto e = bus_rx_->try_recv();
            if (!e) break;
            out.push_back(std::move(*e));
        }
        return out;
    }

    Task<state::RecordingRow> recording(std::int64_t index) {
        // The row is wrapped twice, as a failable query result around an optional.
        auto row = co_await store_->get_recording(index);
        // A missing row records a non-fatal failure and returns a default RecordingRow, so the
        // coroutine keeps running.
        EXPECT_TRUE(row && *row) << "no recordings row " << index;
        co_return row && *row ? **row : state::RecordingRow{};
    }
    Task<std::vector<state::TraceRow>> traces(std::int64_t index) {
        // Flushes the writer first, because trace rows reach the store only through it. A failed
        // query gives an empty list.
        co_await flush_writer();
        auto rows = co_await store_->list_traces_for_recording(index);
        co_return rows ? *rows : std::vector<state::TraceRow>{};
    }
    // The current window's recording index of a source (robot instance 0).
    std::optional<std::int64_t> current_index(const std::string& robot, std::int64_t instance = 0) {
        // Reads the dispatcher's `sources` map directly. Gives nullopt when the source is unknown
        // or has no current window.
        auto it = d_->sources.find(dsp::SourceKey{robot, instance});
        if (it == d_->sources.end() || !it->second.current) return std::nullopt;
        return it->second.current->recording_index;
    }

    fs::path spool_path(const std::string& robot, const std::string& type, const std::optional<std::string>& name,
                        std::int64_t publish, std::int64_t chunk_ts, std::int64_t instance = 0) const {
        // Delegates to the dispatcher's own path rule, so tests write spool files exactly where
        // the dispatcher looks for them.
        return dsp::producer_spool_path(root_, robot, instance, type, name, publish, chunk_ts);
    }

    ActorRecorder recorder;
    dsp::AnnouncementMap announcements;

private:
    TempDir dir_;
    runtime::Runtime rt_;
    fs::path root_;
    // The same clock object goes into DispatcherOptions, so advance() is what the dispatcher sees.
    std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
    std::optional<state::SqliteStateStore> store_;
    std::optional<state::TraceEventWriter> writer_;
    std::optional<state::TraceWriterHandle> writer_handle_;
    state::events::EventBus bus_ = state::events::new_event_bus();  // replaced in the constructor
    std::optional<state::events::EventReceiver> bus_rx_;
    std::shared_ptr<const pipeline::TraceActorContext> context_;
    // Optional so it can be built last in the constructor and reset explicitly in the destructor.
    std::optional<dsp::Dispatcher> d_;
    // Envelopes posted and not yet delivered; deliver() empties it from the front.
    std::vector<ipc::Envelope> posted_;
};

template <typename E>
std::vector<E> events_of(const std::vector<state::events::StateEvent>& events) {
    // Copies the events holding alternative E, in the order given, e.g.
    // events_of<SomeEvent>(h.events()).
    std::vector<E> out;
    for (const auto& e : events)
        if (auto* x = std::get_if<E>(&e)) out.push_back(*x);
    return out;
}

}  // namespace dispatch_test
