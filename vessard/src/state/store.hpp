// SqliteStateStore: the daemon's only persistent state.
//
// A shared handle (copies share the same pools) over one SQLite database in
// WAL mode: a `reader` pool of up to 4 connections for plain SELECTs and a
// `writer` pool of exactly 1 connection for every change, transaction and
// migration. Every operation is a task that awaits the answer of a
// connection thread:
//
//   auto store = co_await SqliteStateStore::open(db_path);
//   auto row = co_await store->create_recording("robot", 0, std::nullopt, start_ns);
//
// Failures come back as StateStoreError; the store neither retries nor logs.
#pragma once

#include "vessard/src/runtime/blocking.hpp"
#include "vessard/src/runtime/task.hpp"
#include "vessard/src/state/error.hpp"
#include "vessard/src/state/pool.hpp"
#include "vessard/src/state/recording_ops.hpp"
#include "vessard/src/state/rows.hpp"
#include "vessard/src/state/status.hpp"
#include "vessard/src/state/timestamp.hpp"
#include "vessard/src/state/trace_ops.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vessard::state {

using runtime::Task;

// Connection and pool settings (defaults as the daemon uses them). Not an
// aggregate, for the reason given at TraceUpdate.
struct StoreOptions {
    StoreOptions() = default;
    sqlite::OpenOptions connection{};
    pool::PoolSettings writer{.name = "writer", .max_connections = 1};
    pool::PoolSettings reader{.name = "reader", .max_connections = 4};
};

class SqliteStateStore {
public:
    // Creates the parent directory, connects the writer pool and then the
    // reader pool, and applies the migrations.
    static Task<StoreResult<SqliteStateStore>> open(std::filesystem::path path);
    static Task<StoreResult<SqliteStateStore>> open(std::filesystem::path path, StoreOptions options);
    static StoreResult<SqliteStateStore> open_blocking(const std::filesystem::path& path);
    static StoreResult<SqliteStateStore> open_blocking(const std::filesystem::path& path, StoreOptions options);

    // --- recordings: lifecycle ---
    Task<StoreResult<std::optional<RecordingRow>>> get_recording(std::int64_t recording_index) const;
    Task<StoreResult<std::vector<RecordingRow>>> list_recordings() const;
    Task<StoreResult<RecordingRow>> create_recording(std::optional<std::string> robot_id,
                                                     std::optional<std::int64_t> robot_instance,
                                                     std::optional<std::string> dataset_id,
                                                     std::int64_t start_timestamp_ns) const;
    Task<StoreResult<RecordingRow>> mark_recording_stopped(std::int64_t recording_index,
                                                           std::int64_t stop_timestamp_ns) const;
    Task<StoreResult<RecordingRow>> refine_recording_stop(std::int64_t recording_index,
                                                          std::int64_t stop_timestamp_ns) const;
    // The recording and the number of its traces this call failed.
    Task<StoreResult<std::pair<RecordingRow, std::uint64_t>>> mark_recording_cancelled(
        std::int64_t recording_index, std::int64_t stop_timestamp_ns) const;
    Task<StoreResult<std::optional<RecordingRow>>> set_recording_id(std::int64_t recording_index,
                                                                    std::string recording_id) const;
    Task<StoreResult<std::optional<std::int64_t>>> find_recording_by_cloud_id(std::string recording_id) const;

    // --- recordings: backend bookkeeping and reclamation ---
    Task<StoreResult<std::vector<RecordingRow>>> list_pending_start_notifications() const;
    Task<StoreResult<std::vector<RecordingRow>>> list_pending_stop_notifications() const;
    Task<StoreResult<std::vector<RecordingRow>>> list_pending_cancel_notifications() const;
    Task<StoreResult<std::optional<RecordingRow>>> mark_stop_notified(std::int64_t recording_index) const;
    Task<StoreResult<std::optional<RecordingRow>>> mark_cancel_notified(std::int64_t recording_index) const;
    // Cancelled recordings without a cloud id, not settled yet (see ops).
    Task<StoreResult<std::vector<RecordingRow>>> list_pending_cancel_settlements() const;
    Task<StoreResult<bool>> settle_cancel_locally(std::int64_t recording_index, std::int64_t min_age_secs) const;
    Task<StoreResult<std::vector<RecordingRow>>> list_recordings_pending_progress() const;
    Task<StoreResult<bool>> settle_empty_recording(std::int64_t recording_index) const;
    Task<StoreResult<bool>> claim_progress_report(std::int64_t recording_index) const;
    Task<StoreResult<std::uint64_t>> release_progress_claims() const;
    Task<StoreResult<std::optional<RecordingRow>>> set_expected_trace_count(std::int64_t recording_index,
                                                                            std::int64_t expected_trace_count) const;
    Task<StoreResult<std::optional<RecordingRow>>> set_expected_trace_count_reported(
        std::int64_t recording_index, std::int64_t expected_trace_count_reported) const;
    Task<StoreResult<std::optional<RecordingRow>>> transition_progress_reported(std::int64_t recording_index,
                                                                                ProgressReportStatus from_status,
                                                                                ProgressReportStatus to_status) const;
    Task<StoreResult<std::vector<RecordingRow>>> list_reapable_recordings() const;
    Task<StoreResult<std::uint64_t>> delete_recording_cascade(std::int64_t recording_index) const;

    // --- traces ---
    Task<StoreResult<void>> update_trace(std::string trace_id, TraceUpdate update) const;
    // update_trace only while the trace is 'registering'; true when it was.
    Task<StoreResult<bool>> update_registering_trace(std::string trace_id, TraceUpdate update) const;
    Task<StoreResult<std::optional<TraceRow>>> get_trace(std::string trace_id) const;
    Task<StoreResult<std::vector<TraceRow>>> list_traces_for_recording(std::int64_t recording_index) const;
    Task<StoreResult<std::vector<std::string>>> list_upload_backlog() const;
    Task<StoreResult<std::vector<std::string>>> list_unfinished_trace_ids() const;
    // Claims up to `limit` traces pending registration (all of them oldest
    // first when that many are pending, else those untouched for
    // `settle_age` seconds), except the `held_back` ones.
    Task<StoreResult<std::vector<TraceRow>>> claim_traces_for_registration(
        std::int64_t limit, double settle_age, std::vector<std::string> held_back = {}) const;
    // Those of `trace_ids` a registration claim could still take.
    Task<StoreResult<std::vector<std::string>>> registration_candidates_among(std::vector<std::string> trace_ids) const;
    // Every registered, written trace whose upload may go on becomes
    // 'queued', except the `held_back` ones.
    Task<StoreResult<std::vector<PromotedTrace>>> promote_ready_traces(std::vector<std::string> held_back = {}) const;
    // Claims unacknowledged completions, except the `excluded` traces'.
    Task<StoreResult<std::vector<TraceRow>>> claim_unreported_completions(
        std::int64_t min_age_secs, std::int64_t limit, std::vector<std::string> excluded = {}) const;
    Task<StoreResult<void>> mark_completion_reported(std::vector<std::string> trace_ids) const;
    Task<StoreResult<std::uint64_t>> reset_stale_pipeline_states() const;
    Task<StoreResult<std::uint64_t>> mark_stale_writing_traces_failed(std::int64_t idle_secs) const;

    // --- plumbing ---
    // Runs `f(db)` (returning a sqlite::DbResult<T>) on the writer / a reader
    // connection; a database error becomes StateStoreError::Database. In a
    // coroutine, pass a named lambda, not one written inside the co_await
    // expression (GCC 12 destroys such a temporary closure twice).
    template <typename F>
    auto with_writer(F f) const -> Task<StoreResult<typename pool::job_result_t<F>::value_type>>;
    template <typename F>
    auto with_reader(F f) const -> Task<StoreResult<typename pool::job_result_t<F>::value_type>>;
    template <typename F>
    auto with_writer_blocking(F f) const -> StoreResult<typename pool::job_result_t<F>::value_type>;
    template <typename F>
    auto with_reader_blocking(F f) const -> StoreResult<typename pool::job_result_t<F>::value_type>;

    pool::ConnectionPool& reader() const { return *inner_->reader; }
    pool::ConnectionPool& writer() const { return *inner_->writer; }
    const std::filesystem::path& path() const { return inner_->path; }

    // Closes the writer pool, then the reader pool: refuses further requests
    // and waits until every connection has been given back and closed.
    Task<void> close() const;
    void close_blocking() const;

private:
    struct Inner {
        std::filesystem::path path;
        std::unique_ptr<pool::ConnectionPool> reader;
        std::unique_ptr<pool::ConnectionPool> writer;
        ~Inner();
    };
    explicit SqliteStateStore(std::shared_ptr<Inner> inner) : inner_(std::move(inner)) {}
    std::shared_ptr<Inner> inner_;
};

// ---------------------------------------------------------------------------

namespace detail {
template <typename T>
StoreResult<T> to_store_result(sqlite::DbResult<T>&& r) {
    if (!r) return std::unexpected(StateStoreError(std::move(r.error())));
    if constexpr (std::is_void_v<T>) {
        return {};
    } else {
        return std::move(*r);
    }
}
}  // namespace detail

template <typename F>
auto SqliteStateStore::with_writer(F f) const -> Task<StoreResult<typename pool::job_result_t<F>::value_type>> {
    // The pools are kept alive by the task itself, not by this handle.
    return [](std::shared_ptr<Inner> inner, F f) -> Task<StoreResult<typename pool::job_result_t<F>::value_type>> {
        co_return detail::to_store_result(co_await inner->writer->run(std::move(f)));
    }(inner_, std::move(f));
}

template <typename F>
auto SqliteStateStore::with_reader(F f) const -> Task<StoreResult<typename pool::job_result_t<F>::value_type>> {
    return [](std::shared_ptr<Inner> inner, F f) -> Task<StoreResult<typename pool::job_result_t<F>::value_type>> {
        co_return detail::to_store_result(co_await inner->reader->run(std::move(f)));
    }(inner_, std::move(f));
}

template <typename F>
auto SqliteStateStore::with_writer_blocking(F f) const -> StoreResult<typename pool::job_result_t<F>::value_type> {
    return detail::to_store_result(inner_->writer->run_blocking(std::move(f)));
}

template <typename F>
auto SqliteStateStore::with_reader_blocking(F f) const -> StoreResult<typename pool::job_result_t<F>::value_type> {
    return detail::to_store_result(inner_->reader->run_blocking(std::move(f)));
}

}  // namespace vessard::state
