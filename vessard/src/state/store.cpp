/*
 * Backs the state store with one SQLite file reached through two connection pools, a writer and a
 * reader, kept in a shared Inner. Opening creates the parent directory, connects the writer pool
 * and then the reader pool, and runs the schema migrations on the writer before the store is
 * handed out. The async open runs that same blocking open on the blocking pool. Each store
 * operation captures its arguments by value in a closure and calls the matching ops function;
 * lookups and lists go through with_reader, while creating, marking, setting, claiming and
 * deleting go through with_writer.
 */
#include "vessard/src/state/store.hpp"

#include "vessard/src/runtime/blocking.hpp"
#include "vessard/src/state/schema.hpp"

#include <stdexcept>
#include <system_error>

namespace vessard::state {

using sqlite::Database;
using sqlite::DbResult;

// The order is explicit: the writer pool is destroyed before the reader pool.
SqliteStateStore::Inner::~Inner() {
    // The writer pool closes first, then the readers.
    writer.reset();
    reader.reset();
}

StoreResult<SqliteStateStore> SqliteStateStore::open_blocking(const std::filesystem::path& path,
                                                              StoreOptions options) {
    // 1. The parent directory and its missing ancestors (0777 less the umask).
    auto parent = path.parent_path();
    // A bare file name has an empty parent, and then no directory is created or checked.
    if (!parent.empty()) {
        std::error_code ec;
        // The error_code overload reports failure in ec instead of throwing, and an existing
        // directory is not an error.
        std::filesystem::create_directories(parent, ec);
        if (ec) return std::unexpected(StateStoreError(StateStoreError::Io{parent, ec}));
        // If the parent exists but is not a directory (a regular file, say), or cannot be
        // examined, the error is not_a_directory.
        if (!std::filesystem::is_directory(parent, ec))
            return std::unexpected(
                StateStoreError(StateStoreError::Io{parent, std::make_error_code(std::errc::not_a_directory)}));
    }

    // 2.-4. The two pools, each connected once (creating the file in WAL mode).
    const sqlite::OpenOptions connection = options.connection;
    auto inner = std::make_shared<Inner>();
    inner->path = path;
    // The writer pool is built and connected before the reader pool exists, so a failure here
    // returns before any reader connection is made.
    inner->writer = std::make_unique<pool::ConnectionPool>(path, connection, options.writer);
    if (auto r = inner->writer->connect_blocking(); !r) return std::unexpected(StateStoreError(r.error()));
    inner->reader = std::make_unique<pool::ConnectionPool>(path, connection, options.reader);
    if (auto r = inner->reader->connect_blocking(); !r) return std::unexpected(StateStoreError(r.error()));

    // 5. Migrations on the writer connection.
    auto migrated = inner->writer->run_blocking(
        [](Database& db) -> DbResult<std::expected<void, MigrationError>> { return apply_migrations(db); });
    // Two layers: the outer result fails when the pool could not run the job, the inner one when a
    // migration failed. Each is converted to its own StateStoreError.
    if (!migrated) return std::unexpected(StateStoreError(migrated.error()));
    if (!*migrated) return std::unexpected(StateStoreError(migrated->error()));
    // On any earlier return, inner is dropped instead, and ~Inner closes whatever pools were
    // built.
    return SqliteStateStore(std::move(inner));
}

namespace {
// A JoinError, meaning the blocking job did not deliver a result, is thrown as std::runtime_error;
// an open that failed in an ordinary way comes back as a StoreResult error.
Task<StoreResult<SqliteStateStore>> finish_open(
    Task<std::expected<StoreResult<SqliteStateStore>, runtime::JoinError>> opening) {
    auto r = co_await std::move(opening);
    if (!r) throw std::runtime_error(r.error().display());
    co_return std::move(*r);
}
}  // namespace

// Same as open_blocking with default StoreOptions.
StoreResult<SqliteStateStore> SqliteStateStore::open_blocking(const std::filesystem::path& path) {
    return open_blocking(path, StoreOptions{});
}

// Same as open with default StoreOptions.
Task<StoreResult<SqliteStateStore>> SqliteStateStore::open(std::filesystem::path path) {
    return open(std::move(path), StoreOptions{});
}

// Not a coroutine: the blocking open runs on the blocking pool and the
// returned task only unwraps its outcome.
Task<StoreResult<SqliteStateStore>> SqliteStateStore::open(std::filesystem::path path, StoreOptions options) {
    // path and options move into the job, so it owns everything it needs on the blocking thread.
    auto job = [path = std::move(path), options = std::move(options)] { return open_blocking(path, options); };
    return finish_open(runtime::spawn_blocking(std::move(job)));
}

// Blocks the calling thread while the writer pool closes and then the reader pool.
void SqliteStateStore::close_blocking() const {
    inner_->writer->close_blocking();
    inner_->reader->close_blocking();
}

Task<void> SqliteStateStore::close() const {
    // The lambda takes a copy of inner_, so the pools stay alive until the blocking close has
    // finished even if the store object is destroyed first; the outcome of the join is discarded.
    return [](std::shared_ptr<Inner> inner) -> Task<void> {
        auto job = [inner] {
            inner->writer->close_blocking();
            inner->reader->close_blocking();
        };
        auto closing = runtime::spawn_blocking(std::move(job));
        (void)co_await std::move(closing);
    }(inner_);
}

// --- recordings: lifecycle ---------------------------------------------------

Task<StoreResult<std::optional<RecordingRow>>> SqliteStateStore::get_recording(std::int64_t recording_index) const {
    // Captured by value because the closure runs later on a pool connection, after this call has
    // returned.
    return with_reader([recording_index](Database& db) { return ops::get_recording(db, recording_index); });
}

Task<StoreResult<std::vector<RecordingRow>>> SqliteStateStore::list_recordings() const {
    return with_reader([](Database& db) { return ops::list_recordings(db); });
}

Task<StoreResult<RecordingRow>> SqliteStateStore::create_recording(std::optional<std::string> robot_id,
                                                                   std::optional<std::int64_t> robot_instance,
                                                                   std::optional<std::string> dataset_id,
                                                                   std::int64_t start_timestamp_ns) const {
    // The optionals are moved into the closure; the scalars are copied.
    return with_writer([robot_id = std::move(robot_id), robot_instance, dataset_id = std::move(dataset_id),
                        start_timestamp_ns](Database& db) {
        return ops::create_recording(db, robot_id, robot_instance, dataset_id, start_timestamp_ns);
    });
}

Task<StoreResult<RecordingRow>> SqliteStateStore::mark_recording_stopped(std::int64_t recording_index,
                                                                         std::int64_t stop_timestamp_ns) const {
    // [=] copies both integers into the closure.
    return with_writer([=](Database& db) { return ops::mark_recording_stopped(db, recording_index, stop_timestamp_ns); });
}

Task<StoreResult<RecordingRow>> SqliteStateStore::refine_recording_stop(std::int64_t recording_index,
                                                                        std::int64_t stop_timestamp_ns) const {
    return with_writer([=](Database& db) { return ops::refine_recording_stop(db, recording_index, stop_timestamp_ns); });
}

// The count returned beside the row comes straight from ops::mark_recording_cancelled.
Task<StoreResult<std::pair<RecordingRow, std::uint64_t>>> SqliteStateStore::mark_recording_cancelled(
    std::int64_t recording_index, std::int64_t stop_timestamp_ns) const {
    return with_writer(
        [=](Database& db) { return ops::mark_recording_cancelled(db, recording_index, stop_timestamp_ns); });
}

Task<StoreResult<std::optional<RecordingRow>>> SqliteStateStore::set_recording_id(std::int64_t recording_index,
                                                                                  std::string recording_id) const {
    return with_writer([recording_index, recording_id = std::move(recording_id)](Database& db) {
        return ops::set_recording_id(db, recording_index, recording_id);
    });
}

Task<StoreResult<std::optional<std::int64_t>>> SqliteStateStore::find_recording_by_cloud_id(
    std::string recording_id) const {
    // The id string is moved into the closure so it outlives this call.
    return with_reader([recording_id = std::move(recording_id)](Database& db) {
        return ops::find_recording_by_cloud_id(db, recording_id);
    });
}

// --- recordings: backend bookkeeping and reclamation -------------------------

Task<StoreResult<std::vector<RecordingRow>>> SqliteStateStore::list_pending_start_notifications() const {
    return with_reader([](Database& db) { return ops::list_pending_start_notifications(db); });
}

Task<StoreResult<std::vector<RecordingRow>>> SqliteStateStore::list_pending_stop_notifications() const {
    return with_reader([](Database& db) { return ops::list_pending_stop_notifications(db); });
}

Task<StoreResult<std::vector<RecordingRow>>> SqliteStateStore::list_pending_cancel_notifications() const {
    return with_reader([](Database& db) { return ops::list_pending_cancel_notifications(db); });
}

Task<StoreResult<std::optional<RecordingRow>>> SqliteStateStore::mark_stop_notified(std::int64_t recording_index) const {
    return with_writer([=](Database& db) { return ops::mark_stop_notified(db, recording_index); });
}

Task<StoreResult<std::optional<RecordingRow>>> SqliteStateStore::mark_cancel_notified(
    std::int64_t recording_index) const {
    return with_writer([=](Database& db) { return ops::mark_cancel_notified(db, recording_index); });
}

Task<StoreResult<std::vector<RecordingRow>>> SqliteStateStore::list_pending_cancel_settlements() const {
    return with_reader([](Database& db) { return ops::list_pending_cancel_settlements(db); });
}

Task<StoreResult<bool>> SqliteStateStore::settle_cancel_locally(std::int64_t recording_index,
                                                                std::int64_t min_age_secs) const {
    // min_age_secs is passed through unchanged; the age rule is applied in
    // ops::settle_cancel_locally.
    return with_writer([=](Database& db) { return ops::settle_cancel_locally(db, recording_index, min_age_secs); });
}

Task<StoreResult<std::vector<RecordingRow>>> SqliteStateStore::list_recordings_pending_progress() const {
    return with_reader([](Database& db) { return ops::list_recordings_pending_progress(db); });
}

Task<StoreResult<bool>> SqliteStateStore::settle_empty_recording(std::int64_t recording_index) const {
    return with_writer([=](Database& db) { return ops::settle_empty_recording(db, recording_index); });
}

Task<StoreResult<bool>> SqliteStateStore::claim_progress_report(std::int64_t recording_index) const {
    // Goes through the writer, since a claim changes the stored state.
    return with_writer([=](Database& db) { return ops::claim_progress_report(db, recording_index); });
}

Task<StoreResult<std::uint64_t>> SqliteStateStore::release_progress_claims() const {
    return with_writer([](Database& db) { return ops::release_progress_claims(db); });
}

Task<StoreResult<std::optional<RecordingRow>>> SqliteStateStore::set_expected_trace_count(
    std::int64_t recording_index, std::int64_t expected_trace_count) const {
    return with_writer(
        [=](Database& db) { return ops::set_expected_trace_count(db, recording_index, expected_trace_count); });
}

Task<StoreResult<std::optional<RecordingRow>>> SqliteStateStore::set_expected_trace_count_reported(
    std::int64_t recording_index, std::int64_t expected_trace_count_reported) const {
    return with_writer([=](Database& db) {
        return ops::set_expected_trace_count_reported(db, recording_index, expected_trace_count_reported);
    });
}

Task<StoreResult<std::optional<RecordingRow>>> SqliteStateStore::transition_progress_reported(
    std::int64_t recording_index, ProgressReportStatus from_status, ProgressReportStatus to_status) const {
    return with_writer([=](Database& db) {
        return ops::transition_progress_reported(db, recording_index, from_status, to_status);
    });
}

Task<StoreResult<std::vector<RecordingRow>>> SqliteStateStore::list_reapable_recordings() const {
    return with_reader([](Database& db) { return ops::list_reapable_recordings(db); });
}

Task<StoreResult<std::uint64_t>> SqliteStateStore::delete_recording_cascade(std::int64_t recording_index) const {
    return with_writer([=](Database& db) { return ops::delete_recording_cascade(db, recording_index); });
}

// --- traces -----------------------------------------------------------------

Task<StoreResult<void>> SqliteStateStore::update_trace(std::string trace_id, TraceUpdate update) const {
    // An empty update returns a task that is already finished and successful; no writer connection
    // is taken.
    if (update.is_empty()) {
        // Nothing to write: no connection is taken.
        return []() -> Task<StoreResult<void>> { co_return StoreResult<void>{}; }();
    }
    return with_writer([trace_id = std::move(trace_id), update = std::move(update)](Database& db) {
        return ops::update_trace(db, trace_id, update);
    });
}

// Unlike update_trace, an empty update is still sent to the writer, and the bool comes from
// ops::update_registering_trace.
Task<StoreResult<bool>> SqliteStateStore::update_registering_trace(std::string trace_id, TraceUpdate update) const {
    return with_writer([trace_id = std::move(trace_id), update = std::move(update)](Database& db) {
        return ops::update_registering_trace(db, trace_id, update);
    });
}

Task<StoreResult<std::optional<TraceRow>>> SqliteStateStore::get_trace(std::string trace_id) const {
    return with_reader([trace_id = std::move(trace_id)](Database& db) { return ops::get_trace(db, trace_id); });
}

Task<StoreResult<std::vector<TraceRow>>> SqliteStateStore::list_traces_for_recording(
    std::int64_t recording_index) const {
    return with_reader([=](Database& db) { return ops::list_traces_for_recording(db, recording_index); });
}

Task<StoreResult<std::vector<std::string>>> SqliteStateStore::list_upload_backlog() const {
    return with_reader([](Database& db) { return ops::list_upload_backlog(db); });
}

Task<StoreResult<std::vector<std::string>>> SqliteStateStore::list_unfinished_trace_ids() const {
    return with_reader([](Database& db) { return ops::list_unfinished_trace_ids(db); });
}

Task<StoreResult<std::vector<TraceRow>>> SqliteStateStore::claim_traces_for_registration(
    std::int64_t limit, double settle_age, std::vector<std::string> held_back) const {
    // A limit of 0 or below gives an empty list without taking a connection; for example, limit -1
    // returns {}.
    if (limit < 1) return []() -> Task<StoreResult<std::vector<TraceRow>>> { co_return std::vector<TraceRow>{}; }();
    return with_writer([limit, settle_age, held_back = std::move(held_back)](Database& db) {
        return ops::claim_traces_for_registration(db, limit, settle_age, held_back);
    });
}

Task<StoreResult<std::vector<std::string>>> SqliteStateStore::registration_candidates_among(
    std::vector<std::string> trace_ids) const {
    return with_reader([trace_ids = std::move(trace_ids)](Database& db) {
        return ops::registration_candidates_among(db, trace_ids);
    });
}

Task<StoreResult<std::vector<PromotedTrace>>> SqliteStateStore::promote_ready_traces(
    std::vector<std::string> held_back) const {
    return with_writer(
        [held_back = std::move(held_back)](Database& db) { return ops::promote_ready_traces(db, held_back); });
}

Task<StoreResult<std::vector<TraceRow>>> SqliteStateStore::claim_unreported_completions(
    std::int64_t min_age_secs, std::int64_t limit, std::vector<std::string> excluded) const {
    // [=] copies min_age_secs and limit, and the named capture moves the exclusion list in instead
    // of copying it.
    return with_writer([=, excluded = std::move(excluded)](Database& db) {
        return ops::claim_unreported_completions(db, min_age_secs, limit, excluded);
    });
}

Task<StoreResult<void>> SqliteStateStore::mark_completion_reported(std::vector<std::string> trace_ids) const {
    // An empty id list succeeds at once without taking a writer connection.
    if (trace_ids.empty()) return []() -> Task<StoreResult<void>> { co_return StoreResult<void>{}; }();
    return with_writer([trace_ids = std::move(trace_ids)](Database& db) {
        return ops::mark_completion_reported(db, trace_ids);
    });
}

Task<StoreResult<std::uint64_t>> SqliteStateStore::reset_stale_pipeline_states() const {
    return with_writer([](Database& db) { return ops::reset_stale_pipeline_states(db); });
}

// idle_secs is passed through as given; the count of traces marked failed comes from
// ops::mark_stale_writing_traces_failed.
Task<StoreResult<std::uint64_t>> SqliteStateStore::mark_stale_writing_traces_failed(std::int64_t idle_secs) const {
    return with_writer([=](Database& db) { return ops::mark_stale_writing_traces_failed(db, idle_secs); });
}

}  // namespace vessard::state
