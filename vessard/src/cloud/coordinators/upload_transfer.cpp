#include "vessard/src/cloud/coordinators/upload_transfer.hpp"

#include "vessard/src/api/client.hpp"
#include "vessard/src/encoding/saturating.hpp"
#include "vessard/src/perf_events/perf_events.hpp"
#include "vessard/src/pipeline/io_error.hpp"
#include "vessard/src/pipeline/json_writer.hpp"
#include "vessard/src/pipeline/trace_actor_context.hpp"
#include "vessard/src/runtime/blocking.hpp"
#include "vessard/src/runtime/time.hpp"
#include "vessard_shared/src/log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <isa-l/crc.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <limits>
#include <utility>

namespace vessard::cloud::coordinators {

namespace log = vessard_shared::log;
namespace http = api::http;
namespace ev = state::events;
using runtime::Task;
using std::chrono::milliseconds;

// ---------------------------------------------------------------- pieces

bool is_trace_layout_file(std::string_view file_name) {
    return file_name == pipeline::kTraceJsonFile || file_name == pipeline::kLossyFile ||
           file_name == pipeline::kLosslessFile;
}

std::uint32_t crc32c_extend(std::uint32_t crc, const void* data, std::size_t size) {
    // The library's routine takes the register value (not inverted at either
    // end) and an int length.
    auto reg = ~crc;
    const auto* bytes = static_cast<const unsigned char*>(data);
    constexpr std::size_t kStep = std::size_t{1} << 30;
    while (size > 0) {
        const std::size_t n = std::min(size, kStep);
        reg = crc32_iscsi(const_cast<unsigned char*>(bytes), static_cast<int>(n), reg);
        bytes += n;
        size -= n;
    }
    return ~reg;
}

namespace {

bool printable_header_value(std::string_view value) {
    return std::all_of(value.begin(), value.end(), [](char c) {
        const auto b = static_cast<unsigned char>(c);
        return b == '\t' || (b >= 0x20 && b <= 0x7E);
    });
}

std::string_view trim(std::string_view s) {
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!s.empty() && blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && blank(s.back())) s.remove_suffix(1);
    return s;
}

int base64_value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

}  // namespace

std::optional<std::uint64_t> parse_range_header(const http::Headers& headers) {
    const std::string* value = headers.find("range");
    if (value == nullptr || !printable_header_value(*value)) return std::nullopt;
    const auto dash = value->find('-');
    if (dash == std::string::npos) return std::nullopt;
    std::string_view last(*value);
    last.remove_prefix(dash + 1);
    if (const auto next = last.find('-'); next != std::string_view::npos) last = last.substr(0, next);
    if (!last.empty() && last.front() == '+') last.remove_prefix(1);
    if (last.empty()) return std::nullopt;
    std::uint64_t n = 0;
    for (char c : last) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        if (n > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
        n = n * 10 + digit;
    }
    // The reply names the last byte stored; the next one would not fit.
    if (n == std::numeric_limits<std::uint64_t>::max()) return std::nullopt;
    return n + 1;
}

std::optional<std::uint32_t> decode_crc32c_value(std::string_view text) {
    // Four bytes are "xxxxxx==" in canonical base64.
    if (text.size() != 8 || text[6] != '=' || text[7] != '=') return std::nullopt;
    std::uint32_t bits = 0;  // 36 bits of six digits; the low four must be zero
    std::uint64_t acc = 0;
    for (std::size_t i = 0; i < 6; ++i) {
        const int v = base64_value(text[i]);
        if (v < 0) return std::nullopt;
        acc = (acc << 6) | static_cast<std::uint64_t>(v);
    }
    if ((acc & 0xF) != 0) return std::nullopt;
    bits = static_cast<std::uint32_t>(acc >> 4);
    return bits;
}

std::optional<std::uint32_t> check_crc32c_hash(const http::Headers& headers, std::string_view body) {
    if (const std::string* value = headers.find("x-goog-hash"); value != nullptr && printable_header_value(*value)) {
        std::string_view rest(*value);
        for (;;) {
            const auto comma = rest.find(',');
            const std::string_view piece = trim(rest.substr(0, comma));
            if (piece.starts_with("crc32c=")) return decode_crc32c_value(piece.substr(7));
            if (comma == std::string_view::npos) break;
            rest.remove_prefix(comma + 1);
        }
    }
    const auto json = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
    if (!json.is_object()) return std::nullopt;
    const auto member = json.find("crc32c");
    if (member == json.end() || !member->is_string()) return std::nullopt;
    return decode_crc32c_value(member->get_ref<const std::string&>());
}

void record_upload_retry(std::int64_t recording_index, std::string_view trace_id, std::string_view file_path,
                         std::uint32_t attempt, std::string_view reason, milliseconds delay) {
    perf_events::Details details;
    details["retry_domain"] = "upload";
    details["attempt"] = attempt;
    details["reason"] = reason;
    details["filename"] = file_path;
    details["backoff_ms"] = static_cast<double>(delay.count());
    perf_events::record_perf_event(perf_events::phase::RETRY_BACKOFF, perf_events::event::SCHEDULED,
                                   recording_index, trace_id, std::nullopt, std::move(details));
}

// ---------------------------------------------------------------- the transfer

namespace {

std::string errno_text(int err) { return pipeline::IoError::from_errno(err).display(); }

std::string crc_hex(std::uint32_t v) { return fmt::format("0x{:08x}", v); }

// "200" for whole seconds, "0.25" otherwise.
std::string seconds_text(milliseconds d) {
    if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000);
    return fmt::format("{}", static_cast<double>(d.count()) / 1000.0);
}

// An open artefact, shared with the blocking reads that use it.
struct OpenFile {
    int fd = -1;
    explicit OpenFile(int f) : fd(f) {}
    OpenFile(const OpenFile&) = delete;
    OpenFile& operator=(const OpenFile&) = delete;
    ~OpenFile() {
        if (fd >= 0) ::close(fd);
    }
};

// Reads exactly `size` bytes at `offset`; "early eof" when the file ends first.
std::expected<void, std::string> read_exact(int fd, char* out, std::size_t size, std::uint64_t offset) {
    while (size > 0) {
        const std::size_t want = std::min<std::size_t>(size, std::size_t{1} << 30);
        const ssize_t n = ::pread(fd, out, want, static_cast<off_t>(offset));
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(errno_text(errno));
        }
        if (n == 0) return std::unexpected(std::string("early eof"));
        out += n;
        size -= static_cast<std::size_t>(n);
        offset += static_cast<std::uint64_t>(n);
    }
    return {};
}

struct Measured {
    std::uint64_t size = 0;
};

// The artefact's size, without following a link at its name.
std::expected<Measured, std::string> measure(const std::filesystem::path& dir, const std::string& name) {
    const int dirfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirfd < 0) return std::unexpected(errno_text(errno));
    struct stat st {};
    const int rc = ::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW);
    const int err = errno;
    ::close(dirfd);
    if (rc != 0) return std::unexpected(errno_text(err));
    if (!S_ISREG(st.st_mode)) return std::unexpected(std::string("not a regular file"));
    return Measured{static_cast<std::uint64_t>(st.st_size)};
}

// Opens the artefact inside its directory: no link followed, regular files only.
std::expected<std::shared_ptr<OpenFile>, std::string> open_artefact(const std::filesystem::path& dir,
                                                                   const std::string& name) {
    const int dirfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirfd < 0) return std::unexpected(errno_text(errno));
    // O_NONBLOCK: a FIFO planted under the name must not block the open.
    const int fd = ::openat(dirfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    const int err = errno;
    ::close(dirfd);
    if (fd < 0) return std::unexpected(errno_text(err));
    auto file = std::make_shared<OpenFile>(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::unexpected(errno_text(errno));
    if (!S_ISREG(st.st_mode)) return std::unexpected(std::string("not a regular file"));
    return file;
}

// A chunk buffer that later chunks reuse once no request holds it any more.
struct ChunkBuffer {
    std::shared_ptr<char[]> bytes;
    std::size_t capacity = 0;

    char* get(std::size_t size) {
        if (!bytes || bytes.use_count() > 1 || capacity < size) {
            bytes = std::make_shared_for_overwrite<char[]>(size);
            capacity = size;
        }
        return bytes.get();
    }
};

struct ChunkRead {
    std::uint32_t crc_after = 0;  // the running CRC extended by the whole chunk
};

// Statuses retried with back-off like a time-out: 408 (the server timed the
// request out), 429 and the transient 5xx.
bool is_retryable_status(int status) {
    return status == 408 || status == 429 || status == 500 || status == 502 || status == 503 || status == 504;
}

// A 4xx by which a session refuses the file for good (400 "the range does not
// fit this session", 403, ...): every attempt on it would fail the same way.
// Not 401 (authorisation, see send_session_request), 404 and 410 (an expired
// session, renewed) nor 408 and 429 (transient, retried).
bool refuses_the_file(int status) {
    return status >= 400 && status <= 499 && status != 401 && status != 404 && status != 408 && status != 410 &&
           status != 429;
}

// Reads a chunk reply's body, keeping at most `limit` bytes and giving up
// at `deadline`.
Task<std::expected<std::string, http::HttpError>> read_reply_body(http::ResponseStream& stream,
                                                                  runtime::Clock::time_point deadline,
                                                                  std::size_t limit) {
    std::string text;
    for (;;) {
        auto piece = co_await stream.next();
        if (!piece) co_return std::unexpected(std::move(piece.error()));
        if (!*piece) break;
        const std::string& bytes = **piece;
        const std::size_t room = limit - text.size();
        text.append(bytes.data(), std::min(room, bytes.size()));
        if (text.size() >= limit) break;  // the rest is not read
        if (runtime::Clock::now() > deadline) {
            co_return std::unexpected(http::HttpError(http::HttpError::Kind::Timeout, "upload reply body stalled"));
        }
    }
    co_return text;
}

// The per-call state of one transfer (see transfer_artefact).
struct TransferState {
    std::uint64_t total = 0;
    std::uint64_t offset = 0;
    std::uint32_t crc = 0;
    std::optional<std::uint32_t> server_crc;
    std::string session_uri;
    std::string initial_uri;
    std::string org_id;
    std::uint32_t chunks_since_persist = 0;
    std::uint64_t last_persisted = 0;
    std::uint32_t stall_count = 0;
    std::uint32_t refreshes = 0;

    std::optional<std::string> refreshed() const {
        if (session_uri == initial_uri) return std::nullopt;
        return session_uri;
    }
};

std::int64_t as_i64(std::uint64_t v) {
    return v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
               ? std::numeric_limits<std::int64_t>::max()
               : static_cast<std::int64_t>(v);
}

milliseconds backoff(const TransferHandles& h, std::uint32_t n) {
    const milliseconds cap = h.settings.max_backoff.value_or(
        std::chrono::duration_cast<milliseconds>(h.api->config().max_backoff));
    if (n == 0) return milliseconds(0);
    const std::uint32_t shift = n - 1;
    if (shift >= 32) return cap;
    const auto unit = h.settings.retry_backoff_unit.count();
    const auto factor = std::int64_t{1} << shift;
    if (unit > 0 && factor > cap.count() / unit) return cap;
    return std::min(milliseconds(unit * factor), cap);
}

// A resume offset the server names that the transfer cannot follow.
struct BadResumeOffset {
    std::string message;
    // The session claims more bytes than the file has: it can never take
    // this file, and is discarded.
    bool past_end = false;
};

// A resume offset the server names must lie between what this transfer
// already counts as stored and the end of the file.
std::optional<BadResumeOffset> check_resume_offset(std::uint64_t resume, const TransferState& st,
                                                   const std::string& local_path) {
    if (resume > st.total) {
        return BadResumeOffset{
            fmt::format("server resume offset {} is beyond the end of {} ({} bytes)", resume, local_path, st.total),
            true};
    }
    if (resume < st.offset) {
        return BadResumeOffset{fmt::format("server resume offset {} is behind local offset {}; refusing to corrupt {}",
                                           resume, st.offset, local_path),
                               false};
    }
    return std::nullopt;
}

// Stall check after an accepted reply: an error message once `stall_limit`
// replies in a row left the offset where the request found it.
std::optional<std::string> check_stall(TransferState& st, std::uint64_t offset_before, const TransferHandles& h,
                                       const std::string& local_path) {
    if (st.offset > offset_before) {
        st.stall_count = 0;
        return std::nullopt;
    }
    if (++st.stall_count >= h.settings.stall_limit) {
        return fmt::format("upload of {} stalled at offset {}: server reported no progress after {} consecutive attempts",
                           local_path, st.offset, h.settings.stall_limit);
    }
    return std::nullopt;
}

// Progress fan-out after an accepted reply, and the periodic persistence.
void report_progress(TransferState& st, const ArtefactSpec& a, const TransferHandles& h) {
    const std::uint64_t trace_bytes = encoding::sat_add(a.base_offset, st.offset);
    ev::publish_state_event(h.events, ev::UploadProgress{
                                          .trace_id = a.trace_id,
                                          .recording_index = a.recording_index,
                                          .bytes_uploaded = trace_bytes,
                                          .total_bytes = std::max(a.trace_total, encoding::sat_add(a.base_offset, st.total)),
                                      });
    (void)h.status_updates.send(StatusUpdateMessage{.total_bytes = std::nullopt,
                                                    .trace_id = a.trace_id,
                                                    .recording_index = a.recording_index,
                                                    .uploaded_bytes = as_i64(trace_bytes),
                                                    .terminal = false});
    if (++st.chunks_since_persist >= h.settings.persist_every) {
        state::send_bytes_uploaded(h.trace_events, a.trace_id, as_i64(trace_bytes));
        st.chunks_since_persist = 0;
        st.last_persisted = st.offset;
    }
}

// Folds bytes [from, to) of the file into the CRC, a piece at a time.
Task<std::expected<std::uint32_t, std::string>> fold_file_range(std::shared_ptr<OpenFile> file, std::uint32_t crc,
                                                                std::uint64_t from, std::uint64_t to) {
    auto job = runtime::spawn_blocking([file, crc, from, to]() -> std::expected<std::uint32_t, std::string> {
        constexpr std::size_t kPiece = 1 << 20;
        auto piece = std::make_unique_for_overwrite<char[]>(kPiece);
        std::uint32_t value = crc;
        for (std::uint64_t at = from; at < to;) {
            const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(kPiece, to - at));
            if (auto r = read_exact(file->fd, piece.get(), n, at); !r) return std::unexpected(r.error());
            value = crc32c_extend(value, piece.get(), n);
            at += n;
        }
        return value;
    });
    auto folded = co_await std::move(job);
    if (!folded) co_return std::unexpected(std::string("background task failed"));
    co_return std::move(*folded);
}


// Folds the file's bytes [st.offset, to), which the server holds already,
// into the CRC from the local file.
Task<std::optional<std::string>> fold_held_range(TransferState& st, const std::shared_ptr<OpenFile>& file,
                                                 std::uint64_t to) {
    auto shared_file = file;
    auto folded = co_await fold_file_range(std::move(shared_file), st.crc, st.offset, to);
    if (!folded) co_return fmt::format("read failed: {}", folded.error());
    st.crc = *folded;
    co_return std::nullopt;
}

// One request to an upload session: a chunk, or (empty body) a status query
// that also finalises a session holding every byte.
struct SessionRequest {
    std::string content_range;
    http::Body body;
    std::uint64_t first = 0;  // the chunk's bytes, for the log
    std::uint64_t last = 0;
};

struct SessionReply {
    int status = 0;
    http::Headers headers;
    std::string body;
};

// Where an upload session lives: on the backend's own origin (it gets the
// access token), or on another origin that carries its own authorisation and
// is used only when https, or http to this machine.
enum class SessionOrigin { Backend, Other };
std::expected<SessionOrigin, http::HttpError> session_origin(const api::ApiClient& api, const std::string& uri) {
    if (api.is_backend_origin(uri)) return SessionOrigin::Backend;
    if (auto allowed = http::check_url_allowed(uri); !allowed) return std::unexpected(allowed.error());
    return SessionOrigin::Other;
}

// Sends one request to the session under the rules every session request
// follows: the access token goes only to a session on the backend's own
// origin (another origin gets no Authorization header, and must be https or
// http to this machine); on the backend's origin a first 401 reloads the
// token and sends again; time-outs, transport errors and retryable statuses
// are retried with back-off. Gives the reply to judge (2xx, 308, 404/410,
// any other status), or the message the transfer fails with.
Task<std::expected<SessionReply, std::string>> send_session_request(const std::string& uri, const SessionRequest& req,
                                                                    const ArtefactSpec& a, const TransferHandles& h,
                                                                    const std::string& local_path) {
    const api::ApiClient& api = *h.api;
    const auto origin = session_origin(api, uri);
    if (!origin) {
        if (!http::url_origin(uri)) {
            co_return std::unexpected(fmt::format("failed to build request: {}", origin.error().display()));
        }
        co_return std::unexpected(
            fmt::format("refusing the upload session URI for {}: {}", a.file_path, origin.error().display()));
    }
    const bool own_origin = *origin == SessionOrigin::Backend;
    const bool query = req.body.size == 0;

    std::uint32_t retries = 0;
    bool token_reloaded = false;
    for (;;) {
        http::Request request;
        if (own_origin) {
            auto auth = co_await api.authorized_headers();
            if (!auth) {
                if (const auto* decode = auth.error().decode()) {
                    co_return std::unexpected(fmt::format("auth header invalid: {}", decode->display()));
                }
                log::warn(kUploadTransferTarget, "uploader could not read auth token",
                          {{"error", auth.error().display()}});
                co_return std::unexpected(fmt::format("auth load failed: {}", auth.error().display()));
            }
            request.headers = std::move(*auth);
        }
        request.method = http::Method::Put;
        request.url = uri;
        request.headers.set("Content-Range", req.content_range);
        request.headers.set("Content-Length", std::to_string(req.body.size));
        request.body = req.body;
        request.headers_timeout = h.settings.chunk_headers_timeout;
        request.body_idle_timeout = h.settings.reply_body_timeout;
        request.total_timeout = h.settings.chunk_headers_timeout + h.settings.reply_body_timeout;
        request.max_response_body = h.settings.reply_body_limit;

        if (query) {
            log::debug(kUploadTransferTarget, "querying upload session",
                       {{"attempt", retries}, {"content_range", req.content_range}});
        } else {
            log::debug(kUploadTransferTarget, "sending upload chunk",
                       {{"attempt", retries}, {"bytes", req.body.size}, {"chunk_start", req.first},
                        {"chunk_end", req.last}});
        }
        const auto sent_at = runtime::Clock::now();

        // A failed attempt: its reason for the retry rule, and the message
        // the transfer fails with once the retries are used up.
        std::optional<std::string> retry_reason;
        std::string transport_error;
        std::string exhausted_message;
        SessionReply reply;
        {
            auto opened = co_await api.upload_http().open_stream(std::move(request));
            if (!opened) {
                const http::HttpError& err = opened.error();
                if (err.kind() == http::HttpError::Kind::Refused || err.kind() == http::HttpError::Kind::Setup) {
                    co_return std::unexpected(fmt::format("failed to build request: {}", err.display()));
                }
                if (err.is_timeout()) {
                    const std::string secs = seconds_text(h.settings.chunk_headers_timeout);
                    log::warn(kUploadTransferTarget, "upload chunk PUT timed out; retrying",
                              {{"attempt", retries}, {"timeout_secs", secs}, {"bytes", req.body.size}});
                    retry_reason = "timeout";
                    exhausted_message = fmt::format("chunk PUT timed out after {}s ({} attempts exhausted)", secs,
                                                    h.settings.max_chunk_retries + 1);
                } else {
                    retry_reason = "transport_error";
                    transport_error = err.display();
                }
            } else {
                reply.status = opened->status();
                reply.headers = opened->headers();
                log::debug(kUploadTransferTarget, "upload chunk response received",
                           {{"elapsed_ms",
                             std::chrono::duration_cast<milliseconds>(runtime::Clock::now() - sent_at).count()},
                            {"bytes", req.body.size},
                            {"status", reply.status}});
                auto body = co_await read_reply_body(*opened, runtime::Clock::now() + h.settings.reply_body_timeout,
                                                     h.settings.reply_body_limit);
                if (body) {
                    reply.body = std::move(*body);
                } else {
                    // A reply that never ends fails the attempt like a broken connection.
                    retry_reason = "transport_error";
                    transport_error = body.error().display();
                }
            }
        }  // the reply stream ends here
        if (retry_reason == "transport_error") exhausted_message = fmt::format("transport error: {}", transport_error);

        // A 401 from another origin is that origin's refusal of its own
        // session URI: no token of ours can help, it is judged as it is.
        if (!retry_reason && reply.status == 401 && own_origin && !token_reloaded) {
            token_reloaded = true;
            auto reloaded = co_await api.auth()->reload();
            if (!reloaded) co_return std::unexpected(fmt::format("auth reload failed: {}", reloaded.error().display()));
            record_upload_retry(a.recording_index, a.trace_id, a.file_path, retries, "auth_refresh", milliseconds(0));
            continue;
        }
        if (!retry_reason && is_retryable_status(reply.status)) {
            retry_reason = fmt::format("http_{}", reply.status);
            exhausted_message = fmt::format("upload failed with HTTP {} for {}: {}", http::status_text(reply.status),
                                            local_path, reply.body);
        }
        if (!retry_reason) co_return reply;
        if (retries + 1 > h.settings.max_chunk_retries) co_return std::unexpected(std::move(exhausted_message));
        ++retries;
        const milliseconds delay = backoff(h, retries);
        record_upload_retry(a.recording_index, a.trace_id, a.file_path, retries, *retry_reason, delay);
        if (*retry_reason == "transport_error") {
            log::warn(kUploadTransferTarget, "upload chunk transport error; retrying",
                      {{"error", transport_error}, {"attempt", retries}});
        } else if (*retry_reason != "timeout") {
            log::warn(kUploadTransferTarget, "retrying upload chunk after transient failure",
                      {{"status", reply.status}, {"attempt", retries}});
        }
        co_await runtime::sleep_for(delay);
    }
}

// A fresh session URI for the artefact from the backend, refused when it
// names a URL the transfer may not send to.
Task<std::expected<std::string, std::string>> fetch_fresh_session(const TransferState& st, const ArtefactSpec& a,
                                                                  const TransferHandles& h) {
    api::ResumableUploadUrlQuery query{.filepath = a.file_path, .content_type = a.content_type};
    std::string org = st.org_id;
    std::string recording = a.recording_id;
    auto fresh = co_await h.api->resumable_upload_url(std::move(org), std::move(recording), std::move(query));
    if (!fresh) co_return std::unexpected(fmt::format("failed to fetch fresh session URI: {}", fresh.error().display()));
    if (auto origin = session_origin(*h.api, fresh->url); !origin) {
        co_return std::unexpected(fmt::format("refusing the fresh upload session URI for {}: {}", a.file_path,
                                              origin.error().display()));
    }
    co_return std::move(fresh->url);
}

// Renews an expired session (404/410): a bounded number of times in one
// transfer, the second and later ones after a pause. The upload then starts
// again at byte 0 on the fresh session. An error message when it cannot.
Task<std::optional<std::string>> renew_expired_session(TransferState& st, const ArtefactSpec& a,
                                                       const TransferHandles& h, const std::string& local_path) {
    if (++st.refreshes > h.settings.max_session_refreshes) {
        co_return fmt::format("upload session for {} kept expiring: gave up after {} renewals", local_path,
                              h.settings.max_session_refreshes);
    }
    log::info(kUploadTransferTarget, "upload session expired; requesting fresh URI",
              {{"trace_id", a.trace_id}, {"path", local_path}});
    const milliseconds delay = st.refreshes >= 2 ? backoff(h, st.refreshes - 1) : milliseconds(0);
    perf_events::Details details;
    details["retry_domain"] = "upload";
    details["reason"] = "session_expired";
    details["filename"] = a.file_path;
    details["backoff_ms"] = static_cast<std::int64_t>(delay.count());
    perf_events::record_perf_event(perf_events::phase::RETRY_BACKOFF, perf_events::event::SCHEDULED, a.recording_index,
                                   a.trace_id, std::nullopt, std::move(details));
    if (delay.count() > 0) co_await runtime::sleep_for(delay);
    auto fresh = co_await fetch_fresh_session(st, a, h);
    if (!fresh) co_return std::move(fresh.error());
    st.session_uri = std::move(*fresh);
    st.offset = 0;
    st.crc = 0;
    st.server_crc.reset();
    co_return std::nullopt;
}

// Discards a session that can never take this file (it holds another object,
// claims more bytes than the file has, or refuses the file for good), so the
// next attempt starts on a fresh one instead of failing the same way on it:
// a fresh session URI replaces it, to be returned with the failure (which the
// caller stores); without one, the empty URI makes the next attempt ask for
// one before it sends a byte. The attempt itself still fails.
Task<void> discard_session(TransferState& st, const ArtefactSpec& a, const TransferHandles& h,
                           const std::string& local_path, std::string_view reason) {
    log::warn(kUploadTransferTarget, "discarding an upload session that cannot take the file; requesting fresh URI",
              {{"trace_id", a.trace_id}, {"path", local_path}, {"reason", reason}});
    auto fresh = co_await fetch_fresh_session(st, a, h);
    if (!fresh) {
        log::warn(kUploadTransferTarget, "could not fetch a fresh upload session URI",
                  {{"trace_id", a.trace_id}, {"error", fresh.error()}});
    }
    st.session_uri = fresh ? std::move(*fresh) : std::string();
}

// The message a transfer fails with on a status it has no rule for; a session
// that refuses the file for good is discarded first.
Task<std::string> unexpected_status(TransferState& st, const ArtefactSpec& a, const TransferHandles& h,
                                    const std::string& local_path, const SessionReply& reply) {
    const std::string status = http::status_text(reply.status);
    if (refuses_the_file(reply.status)) {
        const std::string reason = fmt::format("HTTP {}", status);  // named: no temporaries in a co_await (GCC 12)
        co_await discard_session(st, a, h, local_path, reason);
    }
    co_return fmt::format("upload failed with HTTP {} for {}: {}", status, local_path, reply.body);
}

// A resume offset the transfer cannot follow: the message it fails with; a
// session claiming more than the file is discarded first.
Task<std::string> bad_resume_offset(TransferState& st, const ArtefactSpec& a, const TransferHandles& h,
                                    const std::string& local_path, const BadResumeOffset& bad) {
    if (bad.past_end) co_await discard_session(st, a, h, local_path, "resume offset past the end of the file");
    co_return bad.message;
}

}  // namespace

Task<TransferResult> transfer_artefact(ArtefactSpec a, const TransferHandles& h) {
    const std::filesystem::path local = a.trace_dir / a.file_name;
    const std::string local_path = local.string();
    const auto fail = [](std::string message, const TransferState& st) {
        return TransferResult(std::unexpect, TransferFailure{std::move(message), st.refreshed()});
    };
    TransferState st;
    st.session_uri = a.session_uri;
    st.initial_uri = a.session_uri;

    // Preparation.
    if (!is_trace_layout_file(a.file_name) || a.file_name.find('/') != std::string::npos) {
        co_return fail(fmt::format("refusing to read {}: not a file of the trace's layout", local_path), st);
    }
    {
        auto job = runtime::spawn_blocking([dir = a.trace_dir, name = a.file_name] { return measure(dir, name); });
        auto measured = co_await std::move(job);
        if (!measured) co_return fail(fmt::format("stat {} failed: background task failed", local_path), st);
        if (!*measured) co_return fail(fmt::format("stat {} failed: {}", local_path, measured->error()), st);
        st.total = (*measured)->size;
    }
    if (st.total == 0) co_return ArtefactTransferOutcome{.refreshed_session_uri = std::nullopt, .bytes = 0};

    std::shared_ptr<OpenFile> file;
    {
        auto job = runtime::spawn_blocking([dir = a.trace_dir, name = a.file_name] { return open_artefact(dir, name); });
        auto opened = co_await std::move(job);
        if (!opened) co_return fail(fmt::format("open {} failed: background task failed", local_path), st);
        if (!*opened) co_return fail(fmt::format("open {} failed: {}", local_path, opened->error()), st);
        file = std::move(**opened);
    }
    if (auto org = h.org_id.borrow(); org) {
        st.org_id = std::move(*org);
    } else {
        co_return fail("no current org_id configured; cannot refresh session URI", st);
    }

    log::info(kUploadTransferTarget, "starting file upload",
              {{"trace_id", a.trace_id}, {"path", local_path}, {"bytes", st.total}});
    const auto start = runtime::Clock::now();
    ChunkBuffer buffer;

    // A stored session may hold bytes of an earlier attempt or run, or the
    // whole object: it is asked where it stands before any byte is sent. A
    // session this transfer obtained itself starts empty.
    enum class Query { None, Resume, Confirm };
    Query query = Query::Resume;
    if (st.session_uri.empty()) {
        // No usable session (the last one was discarded): a fresh one first.
        log::info(kUploadTransferTarget, "no usable upload session; requesting fresh URI",
                  {{"trace_id", a.trace_id}, {"path", local_path}});
        auto fresh = co_await fetch_fresh_session(st, a, h);
        if (!fresh) co_return fail(std::move(fresh.error()), st);
        st.session_uri = std::move(*fresh);
        query = Query::None;
    }
    const std::string status_range = fmt::format("bytes */{}", st.total);

    // The file counts as sent only after a 2xx to a request that carried the
    // total (the last chunk, or a status query once the server holds every
    // byte) and a matching checksum, when the server gives one.
    bool complete = false;
    // Whether the end of the file is still to be reported once the file has
    // passed its check: not when a stored session held the whole file before
    // this attempt sent anything (the attempt that completed it reported it).
    bool report_end = true;
    while (!complete) {
        if (query != Query::None || st.offset >= st.total) {
            const bool resume = query == Query::Resume;
            query = Query::None;
            const std::uint64_t before = st.offset;
            const SessionRequest status_request{.content_range = status_range};
            auto reply = co_await send_session_request(st.session_uri, status_request, a, h, local_path);
            if (!reply) co_return fail(std::move(reply.error()), st);
            if (reply->status >= 200 && reply->status <= 299) {
                // The session holds the whole object. The local file is read
                // to check it only when the server gives a checksum to compare.
                st.server_crc = check_crc32c_hash(reply->headers, reply->body);
                if (st.server_crc) {
                    if (auto err = co_await fold_held_range(st, file, st.total)) co_return fail(std::move(*err), st);
                }
                st.offset = st.total;
                complete = true;
                if (resume) {
                    st.last_persisted = st.offset;
                    report_end = false;
                }
            } else if (reply->status == 308) {
                const std::uint64_t held = parse_range_header(reply->headers).value_or(0);
                if (const auto bad = check_resume_offset(held, st, local_path)) {
                    std::string message = co_await bad_resume_offset(st, a, h, local_path, *bad);
                    co_return fail(std::move(message), st);
                }
                if (auto err = co_await fold_held_range(st, file, held)) co_return fail(std::move(*err), st);
                st.offset = held;
                if (resume) {
                    // What the session held before this attempt was reported by
                    // the attempt that sent it; reports go on from what this one sends.
                    st.last_persisted = st.offset;
                } else {
                    if (auto stalled = check_stall(st, before, h, local_path)) co_return fail(std::move(*stalled), st);
                    // The end of the file is reported once it passed its check.
                    if (st.offset < st.total) report_progress(st, a, h);
                }
            } else if (reply->status == 404 || reply->status == 410) {
                if (auto err = co_await renew_expired_session(st, a, h, local_path)) co_return fail(std::move(*err), st);
            } else {
                std::string message = co_await unexpected_status(st, a, h, local_path, *reply);
                co_return fail(std::move(message), st);
            }
            continue;
        }

        const std::uint64_t chunk_start = st.offset;
        const std::uint64_t chunk_end = std::min(st.total, st.offset + kUploadChunkSize) - 1;
        const std::uint64_t chunk_len = chunk_end - chunk_start + 1;
        const bool last_chunk = chunk_end + 1 == st.total;

        // The chunk's bytes, with the CRC they would make once accepted.
        char* bytes = buffer.get(static_cast<std::size_t>(chunk_len));
        std::uint32_t crc_after_chunk = 0;
        {
            auto job = runtime::spawn_blocking([file, owner = buffer.bytes, bytes, chunk_len, chunk_start,
                                                crc = st.crc]() -> std::expected<ChunkRead, std::string> {
                if (auto r = read_exact(file->fd, bytes, static_cast<std::size_t>(chunk_len), chunk_start); !r) {
                    return std::unexpected(r.error());
                }
                return ChunkRead{crc32c_extend(crc, bytes, static_cast<std::size_t>(chunk_len))};
            });
            auto read = co_await std::move(job);
            if (!read) co_return fail("read failed: background task failed", st);
            if (!*read) co_return fail(fmt::format("read failed: {}", read->error()), st);
            crc_after_chunk = (*read)->crc_after;
        }
        SessionRequest chunk{
            .content_range = last_chunk ? fmt::format("bytes {}-{}/{}", chunk_start, chunk_end, st.total)
                                        : fmt::format("bytes {}-{}/*", chunk_start, chunk_end),
            .body = http::Body{.owner = buffer.bytes, .data = bytes, .size = static_cast<std::size_t>(chunk_len)},
            .first = chunk_start,
            .last = chunk_end,
        };
        auto reply = co_await send_session_request(st.session_uri, chunk, a, h, local_path);
        if (!reply) co_return fail(std::move(reply.error()), st);
        const int status = reply->status;

        if (status >= 200 && status <= 299 && last_chunk) {
            st.crc = crc_after_chunk;
            st.server_crc = check_crc32c_hash(reply->headers, reply->body);
            st.offset += chunk_len;
            complete = true;
            break;
        }
        if (status >= 200 && status <= 299) {
            // Only the last chunk can complete the object: a 2xx to another one
            // is a session that was complete already. Asked with the total, it
            // tells what it holds.
            query = Query::Confirm;
        } else if (status == 308) {
            const std::uint64_t resume = parse_range_header(reply->headers).value_or(st.offset);
            if (const auto bad = check_resume_offset(resume, st, local_path)) {
                std::string message = co_await bad_resume_offset(st, a, h, local_path, *bad);
                co_return fail(std::move(message), st);
            }
            if (resume > st.offset + chunk_len) {
                // The server holds more than this chunk (a resume after a
                // restart): the skipped bytes are read from the file so the
                // checksum still covers the whole file.
                log::warn(kUploadTransferTarget,
                          "server resume offset is ahead of local; checksumming the skipped range from the file",
                          {{"server_offset", resume}, {"local_offset", st.offset + chunk_len}, {"path", local_path}});
                st.crc = crc_after_chunk;
                st.offset += chunk_len;
                if (auto err = co_await fold_held_range(st, file, resume)) co_return fail(std::move(*err), st);
            } else {
                st.crc = crc32c_extend(st.crc, bytes, static_cast<std::size_t>(resume - st.offset));
            }
            // An offset at the end (even after the last chunk) is not a
            // finished upload: the next round asks the session with the total.
            st.offset = resume;
        } else if (status == 404 || status == 410) {
            if (auto err = co_await renew_expired_session(st, a, h, local_path)) co_return fail(std::move(*err), st);
            continue;  // the chunk loop starts again at byte 0
        } else {
            std::string message = co_await unexpected_status(st, a, h, local_path, *reply);
            co_return fail(std::move(message), st);
        }

        if (auto stalled = check_stall(st, chunk_start, h, local_path)) co_return fail(std::move(*stalled), st);
        // The end of the file is reported once it passed its check.
        if (st.offset < st.total) report_progress(st, a, h);
    }

    // The checksum first: a file whose object differs is not sent, so it is
    // neither reported, persisted nor logged as complete.
    if (st.server_crc && *st.server_crc != st.crc) {
        std::string message = fmt::format("crc32c mismatch for {}: local={} server={}", local_path, crc_hex(st.crc),
                                          crc_hex(*st.server_crc));
        // The session holds the wrong object for good.
        co_await discard_session(st, a, h, local_path, "checksum mismatch");
        co_return fail(std::move(message), st);
    }
    if (report_end) report_progress(st, a, h);
    if (st.offset != st.last_persisted) {
        state::send_bytes_uploaded(h.trace_events, a.trace_id, as_i64(encoding::sat_add(a.base_offset, st.offset)));
    }
    log::info(kUploadTransferTarget, "file upload complete",
              {{"trace_id", a.trace_id},
               {"path", local_path},
               {"bytes", st.total},
               {"elapsed_ms", std::chrono::duration_cast<milliseconds>(runtime::Clock::now() - start).count()}});
    co_return ArtefactTransferOutcome{.refreshed_session_uri = st.refreshed(), .bytes = st.total};
}

}  // namespace vessard::cloud::coordinators
