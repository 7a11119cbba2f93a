/*
 * Database operations on the traces table: partial updates built from a TraceUpdate, lookups, and
 * the claims that move traces through registration, upload queueing and completion reporting, plus
 * start-up recovery of interrupted states. Each write stamps last_updated with one formatted UTC
 * timestamp taken once per call, and most writes run in a transaction, so a claim's selection and
 * its change commit together. Lists of ids to skip travel as one JSON array parameter, which SQL
 * expands with json_each. update_trace_sql and update_trace_where must agree on the order of
 * columns, because placeholders are positional.
 */
#include "vessard/src/state/trace_ops.hpp"

#include "vessard/src/state/ops_support.hpp"

#include <nlohmann/json.hpp>

namespace vessard::state {

// Error code and message are three-way fields (leave, set, clear): only "leave" counts as absent,
// so clearing an error is a real change.
bool TraceUpdate::is_empty() const {
    return !write_status && !registration_status && !upload_status && !path && !bytes_written && !total_bytes &&
           !bytes_uploaded && !upload_session_uris && error_code.is_leave() && error_message.is_leave();
}

namespace ops {

// Traces of a cancelled recording are neither registered nor queued: the
// cancel settles them (a trace whose claim was under way when the recording
// was cancelled may be rolled back to pending afterwards).
#define NOT_OF_CANCELLED_RECORDING \
    "recording_index NOT IN (SELECT recording_index FROM recordings WHERE cancelled_at IS NOT NULL)"
// The trace is not one of the ids in the JSON array bound at `param` (id_list).
#define NOT_LISTED_IN(param) "trace_id NOT IN (SELECT value FROM json_each(" param "))"

using sqlite::DbError;
using sqlite::Statement;
using sqlite::Transaction;

namespace {

// Trace ids as one JSON array, bound as a single parameter.
std::string id_list(const std::vector<std::string>& ids) { return nlohmann::json(ids).dump(); }

}  // namespace

// Emits one positional placeholder per given field, in a fixed order, and returns an empty string
// for an empty update. Example: with only write_status and bytes_written it gives "UPDATE traces
// SET write_status = ?, bytes_written = ?, last_updated = ? WHERE trace_id = ?", four parameters.
std::string update_trace_sql(const TraceUpdate& u) {
    if (u.is_empty()) return {};
    std::string sql = "UPDATE traces SET ";
    // Each given assignment ends with ", "; last_updated is always appended last, so the list
    // never ends in a stray comma.
    auto add = [&](bool given, std::string_view assignment) {
        if (!given) return;
        sql += assignment;
        sql += ", ";
    };
    add(u.write_status.has_value(), "write_status = ?");
    add(u.registration_status.has_value(), "registration_status = ?");
    add(u.upload_status.has_value(), "upload_status = ?");
    add(u.path.has_value(), "path = ?");
    add(u.bytes_written.has_value(), "bytes_written = ?");
    add(u.total_bytes.has_value(), "total_bytes = ?");
    add(u.bytes_uploaded.has_value(), "bytes_uploaded = ?");
    add(u.upload_session_uris.has_value(), "upload_session_uris = ?");
    // The error columns appear both when set and when cleared; the clear case binds NULL below.
    add(!u.error_code.is_leave(), "error_code = ?");
    add(!u.error_message.is_leave(), "error_message = ?");
    sql += "last_updated = ? WHERE trace_id = ?";
    return sql;
}

namespace {

// The update, limited by `condition` ("" for none) on the row's other columns;
// the number of rows changed.
DbResult<std::uint64_t> update_trace_where(Database& db, std::string_view trace_id, const TraceUpdate& u,
                                           std::string_view condition) {
    // An empty update changes nothing, opens no transaction and leaves last_updated untouched.
    if (u.is_empty()) return std::uint64_t{0};
    std::string sql = update_trace_sql(u);
    // The condition is joined to "WHERE trace_id = ?" with AND, so it only narrows that one row;
    // its text is spliced into the SQL, not bound.
    if (!condition.empty()) {
        sql += " AND ";
        sql += condition;
    }
    VESSARD_TRY(tx, Transaction::begin(db));
    const std::string now = format_timestamp(utc_now());
    VESSARD_TRY(st, db.cached(sql));
    // The binds must follow update_trace_sql's add order exactly, or values land in the wrong
    // columns. For write_status plus bytes_written, i runs 1 write_status, 2 bytes_written, 3 now,
    // 4 trace_id.
    int i = 0;
    if (u.write_status) st->bind(++i, as_str(*u.write_status));
    if (u.registration_status) st->bind(++i, as_str(*u.registration_status));
    if (u.upload_status) st->bind(++i, as_str(*u.upload_status));
    if (u.path) st->bind(++i, *u.path);
    if (u.bytes_written) st->bind(++i, *u.bytes_written);
    if (u.total_bytes) st->bind(++i, *u.total_bytes);
    if (u.bytes_uploaded) st->bind(++i, *u.bytes_uploaded);
    if (u.upload_session_uris) st->bind(++i, *u.upload_session_uris);
    // Set binds the value and clear binds NULL; leave binds nothing, matching the assignment left
    // out of the SQL.
    if (u.error_code.is_set()) st->bind(++i, as_str(*u.error_code.value()));
    if (u.error_code.is_clear()) st->bind_null(++i);
    if (u.error_message.is_set()) st->bind(++i, *u.error_message.value());
    if (u.error_message.is_clear()) st->bind_null(++i);
    st->bind(++i, now);
    st->bind(++i, trace_id);
    // Zero rows changed (unknown id or condition not met) is not an error; the transaction still
    // commits.
    VESSARD_TRY(changed, st->execute());
    VESSARD_CHECK(tx.commit());
    return static_cast<std::uint64_t>(changed);
}

}  // namespace

// The row count is dropped, so updating a trace that does not exist succeeds silently.
DbResult<void> update_trace(Database& db, std::string_view trace_id, const TraceUpdate& u) {
    VESSARD_CHECK(update_trace_where(db, trace_id, u, {}));
    return {};
}

// True only if the row was still registering. A trace already moved back to pending, for example
// by reset_stale_pipeline_states, is left as it is and gives false.
DbResult<bool> update_registering_trace(Database& db, std::string_view trace_id, const TraceUpdate& u) {
    VESSARD_TRY(changed, update_trace_where(db, trace_id, u, "registration_status = 'registering'"));
    return changed > 0;
}

DbResult<std::optional<TraceRow>> get_trace(Database& db, std::string_view trace_id) {
    VESSARD_TRY(st, db.cached("SELECT * FROM traces WHERE trace_id = ?1"));
    st->bind(1, trace_id);
    // An empty optional when no row has this id.
    return sqlite::fetch_optional<TraceRow>(*st, decode_trace_row);
}

DbResult<std::vector<TraceRow>> list_traces_for_recording(Database& db, std::int64_t recording_index) {
    // trace_id breaks ties between traces created at the same instant, so the order is stable.
    VESSARD_TRY(st, db.cached("SELECT * FROM traces WHERE recording_index = ?1 ORDER BY created_at ASC, trace_id ASC"));
    st->bind(1, recording_index);
    return sqlite::fetch_all<TraceRow>(*st, decode_trace_row);
}

DbResult<std::vector<std::string>> list_upload_backlog(Database& db) {
    // Unordered; a trace_id that is not TEXT fails the whole list with a decode error.
    VESSARD_TRY(st, db.cached("SELECT trace_id FROM traces WHERE upload_status IN ('queued', 'retrying')"));
    return sqlite::fetch_all<std::string>(*st, [](const Statement& s) -> DbResult<std::string> {
        if (s.column_type(0) != sqlite::ValueType::Text)
            return std::unexpected(DbError::column_decode("trace_id", "mismatched types: expected TEXT"));
        return s.column_text(0);
    });
}

DbResult<std::vector<std::string>> list_unfinished_trace_ids(Database& db) {
    // Traces neither Written nor Failed, that is, still being written.
    VESSARD_TRY(st, db.cached("SELECT trace_id FROM traces WHERE write_status NOT IN (?1, ?2)"));
    st->bind(1, as_str(TraceWriteStatus::Written)).bind(2, as_str(TraceWriteStatus::Failed));
    return sqlite::fetch_all<std::string>(*st, [](const Statement& s) -> DbResult<std::string> {
        if (s.column_type(0) != sqlite::ValueType::Text)
            return std::unexpected(DbError::column_decode("trace_id", "mismatched types: expected TEXT"));
        return s.column_text(0);
    });
}

// Claims up to `limit` traces that are pending registration, not failed, not of a cancelled
// recording and not held back, and marks them registering. A limit below 1 returns nothing without
// opening a transaction.
DbResult<std::vector<TraceRow>> claim_traces_for_registration(Database& db, std::int64_t limit, double settle_age,
                                                              const std::vector<std::string>& held_back) {
    if (limit < 1) return std::vector<TraceRow>{};
    VESSARD_TRY(tx, Transaction::begin(db));
    const std::string held = id_list(held_back);
    // The count decides the policy: with fewer candidates than the limit, only rows idle for at
    // least settle_age are taken; with a full batch, the oldest are taken whatever their age.
    // Example: limit 10 and 3 candidates takes only those past the cutoff; 12 candidates take the
    // 10 least recently updated.
    std::int64_t candidates = 0;
    {
        VESSARD_TRY(st, db.cached("SELECT COUNT(*) FROM traces WHERE write_status != ?1 AND registration_status = ?2 "
                                  "AND " NOT_OF_CANCELLED_RECORDING " AND " NOT_LISTED_IN("?3")));
        st->bind(1, as_str(TraceWriteStatus::Failed))
            .bind(2, as_str(TraceRegistrationStatus::Pending))
            .bind(3, held);
        VESSARD_TRY(row, st->step());
        // COUNT(*) always yields a row, so a missing one is reported as row_not_found.
        if (!row) return std::unexpected(DbError::row_not_found());
        candidates = st->column_int64(0);
        // Resets the cached count statement before other statements run in this transaction.
        st->reset();
    }
    const Timestamp now = utc_now();
    const std::string now_text = format_timestamp(now);
    Statement* st = nullptr;
    if (candidates < limit) {
        // Here ?5 is the age cutoff, ?6 the limit and ?7 the held-back list; the full-batch form
        // numbers ?5 limit and ?6 list. Parameters ?1 to ?4 are shared and bound after the branch.
        VESSARD_TRY(settled, db.cached("UPDATE traces SET registration_status = ?1, last_updated = ?2 WHERE trace_id IN "
                                       "( SELECT trace_id FROM traces WHERE write_status != ?3 AND registration_status "
                                       "= ?4 AND " NOT_OF_CANCELLED_RECORDING " AND " NOT_LISTED_IN("?7")
                                       " AND last_updated <= ?5 ORDER BY last_updated ASC LIMIT ?6 ) RETURNING *"));
        st = settled;
        st->bind(5, format_timestamp(cutoff_from_settle_age(now, settle_age))).bind(6, limit).bind(7, held);
    } else {
        VESSARD_TRY(full, db.cached("UPDATE traces SET registration_status = ?1, last_updated = ?2 WHERE trace_id IN ( "
                                    "SELECT trace_id FROM traces WHERE write_status != ?3 AND registration_status = ?4 "
                                    "AND " NOT_OF_CANCELLED_RECORDING " AND " NOT_LISTED_IN("?6")
                                    " ORDER BY last_updated ASC LIMIT ?5 ) RETURNING *"));
        st = full;
        st->bind(5, limit).bind(6, held);
    }
    st->bind(1, as_str(TraceRegistrationStatus::Registering))
        .bind(2, now_text)
        .bind(3, as_str(TraceWriteStatus::Failed))
        .bind(4, as_str(TraceRegistrationStatus::Pending));
    // Rows are taken in full first and decoded after the commit, so the claim
    // stands even when a row fails to decode (start-up re-arms it).
    struct Raw {
        std::optional<TraceRow> row;
        std::optional<DbError> error;
    };
    VESSARD_TRY(raw, (sqlite::fetch_all<Raw>(*st, [](const Statement& s) -> DbResult<Raw> {
                    auto r = decode_trace_row(s);
                    if (r) return Raw{std::move(*r), std::nullopt};
                    return Raw{std::nullopt, std::move(r.error())};
                })));
    VESSARD_CHECK(tx.commit());
    std::vector<TraceRow> out;
    out.reserve(raw.size());
    for (auto& r : raw) {
        // The first decode error is returned and every decoded row is dropped with it, yet all
        // claimed rows stay registering in the database.
        if (r.error) return std::unexpected(std::move(*r.error));
        out.push_back(std::move(*r.row));
    }
    return out;
}

// Keeps those of the given ids that are pending, not failed and not of a cancelled recording;
// unlike the claim, there is no held-back or age filter and nothing is changed. An empty input
// binds "[]" and yields nothing.
DbResult<std::vector<std::string>> registration_candidates_among(Database& db,
                                                                 const std::vector<std::string>& trace_ids) {
    VESSARD_TRY(st, db.cached("SELECT trace_id FROM traces WHERE trace_id IN (SELECT value FROM json_each(?1)) AND "
                              "registration_status = ?2 AND write_status != ?3 AND " NOT_OF_CANCELLED_RECORDING));
    st->bind(1, id_list(trace_ids))
        .bind(2, as_str(TraceRegistrationStatus::Pending))
        .bind(3, as_str(TraceWriteStatus::Failed));
    return sqlite::fetch_all<std::string>(*st, [](const Statement& s) -> DbResult<std::string> {
        if (s.column_type(0) != sqlite::ValueType::Text)
            return std::unexpected(DbError::column_decode("trace_id", "mismatched types: expected TEXT"));
        return s.column_text(0);
    });
}

// Moves registered, fully written traces whose upload may resume to queued, returning id and
// recording index of each changed row. It runs without an explicit transaction, as one statement.
DbResult<std::vector<PromotedTrace>> promote_ready_traces(Database& db, const std::vector<std::string>& held_back) {
    const std::string now = format_timestamp(utc_now());
    // Only uploads that may still go on are queued: pending, retrying and
    // paused ones. A failed upload stays failed for the running daemon, and a
    // trace of a cancelled recording is never queued.
    VESSARD_TRY(st, db.cached("UPDATE traces SET upload_status = ?1, last_updated = ?2 WHERE registration_status = ?3 "
                              "AND write_status = ?4 AND upload_status IN ('pending', 'retrying', 'paused') AND "
                              NOT_OF_CANCELLED_RECORDING " AND " NOT_LISTED_IN("?5")
                              " RETURNING trace_id, recording_index"));
    st->bind(1, as_str(TraceUploadStatus::Queued))
        .bind(2, now)
        .bind(3, as_str(TraceRegistrationStatus::Registered))
        .bind(4, as_str(TraceWriteStatus::Written))
        .bind(5, id_list(held_back));
    // The RETURNING columns are checked by type, so a malformed row fails the whole result.
    return sqlite::fetch_all<PromotedTrace>(*st, [](const Statement& s) -> DbResult<PromotedTrace> {
        if (s.column_type(0) != sqlite::ValueType::Text)
            return std::unexpected(DbError::column_decode("trace_id", "mismatched types: expected TEXT"));
        if (s.column_type(1) != sqlite::ValueType::Integer)
            return std::unexpected(DbError::column_decode("recording_index", "mismatched types: expected INTEGER"));
        return PromotedTrace{s.column_text(0), s.column_int64(1)};
    });
}

#undef NOT_OF_CANCELLED_RECORDING

// Selects uploaded traces with no completion report yet, attempts below
// COMPLETION_REPORT_MAX_ATTEMPTS, idle at least min_age_secs and not excluded, oldest first, up to
// `limit`; then counts an attempt on each in the same transaction.
DbResult<std::vector<TraceRow>> claim_unreported_completions(Database& db, std::int64_t min_age_secs,
                                                             std::int64_t limit,
                                                             const std::vector<std::string>& excluded) {
    VESSARD_TRY(tx, Transaction::begin(db));
    const Timestamp now = utc_now();
    const std::string now_text = format_timestamp(now);
    std::vector<TraceRow> rows;
    {
        VESSARD_TRY(st, db.cached("SELECT * FROM traces WHERE upload_status = 'uploaded' AND completion_reported_at "
                                  "IS NULL AND completion_report_attempts < ?1 AND last_updated <= ?2 AND "
                                  NOT_LISTED_IN("?4") " ORDER BY last_updated ASC LIMIT ?3"));
        st->bind(1, COMPLETION_REPORT_MAX_ATTEMPTS)
            .bind(2, format_timestamp(cutoff_from_seconds(now, min_age_secs)))
            .bind(3, limit)
            .bind(4, id_list(excluded));
        VESSARD_TRY(found, sqlite::fetch_all<TraceRow>(*st, decode_trace_row));
        rows = std::move(found);
    }
    // Bumping last_updated also keeps the row out of the next claim until min_age_secs pass again.
    // Example: attempts 2 becomes 3, and once the count reaches the maximum the row is never
    // selected again.
    for (auto& row : rows) {
        VESSARD_TRY(st, db.cached("UPDATE traces SET completion_report_attempts = completion_report_attempts + 1, "
                                  "last_updated = ?2 WHERE trace_id = ?1"));
        st->bind(1, row.trace_id).bind(2, now_text);
        VESSARD_CHECK(st->execute());
        // The returned rows are patched to match what was just written, so callers see the new
        // attempt count and time.
        row.completion_report_attempts += 1;
        row.last_updated = now;
    }
    VESSARD_CHECK(tx.commit());
    return rows;
}

#undef NOT_LISTED_IN

// An empty list returns without a transaction; unknown ids change nothing.
DbResult<void> mark_completion_reported(Database& db, const std::vector<std::string>& trace_ids) {
    if (trace_ids.empty()) return {};
    VESSARD_TRY(tx, Transaction::begin(db));
    const std::string now = format_timestamp(utc_now());
    for (const auto& id : trace_ids) {
        // COALESCE keeps the first report time, so marking twice only refreshes last_updated.
        VESSARD_TRY(st, db.cached("UPDATE traces SET completion_reported_at = COALESCE(completion_reported_at, ?2), "
                                  "last_updated = ?2 WHERE trace_id = ?1"));
        st->bind(1, id).bind(2, now);
        VESSARD_CHECK(st->execute());
    }
    VESSARD_CHECK(tx.commit());
    return {};
}

// Start-up recovery: registrations left registering go back to pending and uploads left uploading
// become retrying, both in one transaction; returns the sum of rows changed.
DbResult<std::uint64_t> reset_stale_pipeline_states(Database& db) {
    VESSARD_TRY(tx, Transaction::begin(db));
    const std::string now = format_timestamp(utc_now());
    std::uint64_t changed = 0;
    {
        VESSARD_TRY(st, db.cached("UPDATE traces SET registration_status = ?1, last_updated = ?2 WHERE "
                                  "registration_status = ?3"));
        st->bind(1, as_str(TraceRegistrationStatus::Pending))
            .bind(2, now)
            .bind(3, as_str(TraceRegistrationStatus::Registering));
        VESSARD_TRY(n, st->execute());
        changed += n;
    }
    {
        VESSARD_TRY(st, db.cached("UPDATE traces SET upload_status = ?1, last_updated = ?2 WHERE upload_status = ?3"));
        st->bind(1, as_str(TraceUploadStatus::Retrying)).bind(2, now).bind(3, as_str(TraceUploadStatus::Uploading));
        VESSARD_TRY(n, st->execute());
        changed += n;
    }
    VESSARD_CHECK(tx.commit());
    return changed;
}

// Traces still writing, initializing or pending metadata and idle for at least idle_secs become
// failed. COALESCE keeps an error code or message already recorded and fills in the write-failed
// default only where none exists. Example: with idle_secs 60, only rows last updated 60 seconds or
// more ago change.
DbResult<std::uint64_t> mark_stale_writing_traces_failed(Database& db, std::int64_t idle_secs) {
    VESSARD_TRY(tx, Transaction::begin(db));
    const Timestamp now = utc_now();
    VESSARD_TRY(st, db.cached("UPDATE traces SET write_status = ?1, error_code = COALESCE(error_code, ?2), "
                              "error_message = COALESCE(error_message, ?3), last_updated = ?4 WHERE write_status IN "
                              "(?5, ?6, ?7) AND last_updated <= ?8"));
    st->bind(1, as_str(TraceWriteStatus::Failed))
        .bind(2, as_str(TraceErrorCode::WriteFailed))
        .bind(3, "daemon exited before encoding finished")
        .bind(4, format_timestamp(now))
        .bind(5, as_str(TraceWriteStatus::Writing))
        .bind(6, as_str(TraceWriteStatus::Initializing))
        .bind(7, as_str(TraceWriteStatus::PendingMetadata))
        .bind(8, format_timestamp(cutoff_from_seconds(now, idle_secs)));
    VESSARD_TRY(n, st->execute());
    std::uint64_t changed = n;
    VESSARD_CHECK(tx.commit());
    return changed;
}

}  // namespace ops
}  // namespace vessard::state
