#include "vessard/src/pipeline/json_writer.hpp"

#include "vessard/src/runtime/panic.hpp"
#include "vessard_shared/src/log.hpp"

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#endif
#include <system_error>
#include <unordered_map>

namespace vessard::pipeline {

namespace log = vessard_shared::log;
namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kU64Max = UINT64_MAX;

std::uint64_t add_saturating(std::uint64_t a, std::uint64_t b) { return kU64Max - a < b ? kU64Max : a + b; }

// Writes all of `data` to `fd`, retrying partial and interrupted writes.
std::expected<void, IoError> write_all(int fd, const char* data, std::size_t len) {
    while (len > 0) {
        const ssize_t n = ::write(fd, data, len);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(IoError::from_errno(errno));
        }
        if (n == 0) return std::unexpected(IoError::from_errno(EIO));
        data += n;
        len -= static_cast<std::size_t>(n);
    }
    return {};
}

// A file descriptor behind a fixed write buffer: data that does not fit the
// buffer's free room is written straight through once the buffer is empty.
class BufferedFile {
public:
    BufferedFile(int fd, std::size_t capacity) : fd_(fd) { buffer_.reserve(capacity); }
    BufferedFile(BufferedFile&& o) noexcept : fd_(o.fd_), buffer_(std::move(o.buffer_)) { o.fd_ = -1; }
    BufferedFile& operator=(BufferedFile&&) = delete;
    ~BufferedFile() { close(); }

    std::expected<void, IoError> write(const char* data, std::size_t len) {
        if (buffer_.size() + len > buffer_.capacity()) {
            if (auto r = flush(); !r) return r;
        }
        if (len >= buffer_.capacity()) return write_all(fd_, data, len);
        buffer_.insert(buffer_.end(), data, data + len);
        return {};
    }
    // Writes out the buffer, then `head` and `tail` straight through in one
    // gathered write where the system takes all of it at once.
    std::expected<void, IoError> write_through(std::string_view head, std::span<const std::uint8_t> tail) {
        if (auto r = flush(); !r) return r;
        iovec pieces[2] = {{const_cast<char*>(head.data()), head.size()},
                           {const_cast<std::uint8_t*>(tail.data()), tail.size()}};
        const ssize_t n = ::writev(fd_, pieces, 2);
        std::size_t done = 0;
        if (n < 0 && errno != EINTR) return std::unexpected(IoError::from_errno(errno));
        if (n > 0) done = static_cast<std::size_t>(n);
        // A short or interrupted write: the rest piece by piece.
        if (done < head.size()) {
            if (auto r = write_all(fd_, head.data() + done, head.size() - done); !r) return r;
            done = head.size();
        }
        const std::size_t tail_done = done - head.size();
        return write_all(fd_, reinterpret_cast<const char*>(tail.data()) + tail_done, tail.size() - tail_done);
    }
    std::expected<void, IoError> flush() {
        if (buffer_.empty()) return {};
        auto r = write_all(fd_, buffer_.data(), buffer_.size());
        if (r) buffer_.clear();
        return r;
    }
    // Writes out what the buffer holds (errors ignored) and closes.
    void close() {
        if (fd_ < 0) return;
        (void)flush();
        ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_;
    std::vector<char> buffer_;
};

// Creates `dir` below `root` one directory at a time without following links
// (mode 0777 before umask) and truncates `<dir>/trace.json` (mode 0666 before
// umask).
template <typename Error>
std::expected<int, Error> create_trace_json(const fs::path& root, const fs::path& dir) {
    auto opened = vessard_shared::dirs::open_dir_below(root, dir, vessard_shared::dirs::Create::Yes);
    if (!opened) return std::unexpected(Error::open(dir, IoError::from_walk(opened.error())));
    const fs::path file = dir / kTraceJsonFile;
    const int fd = ::openat(opened->get(), kTraceJsonFile, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return std::unexpected(Error::open(file, IoError::from_errno(errno)));
    return fd;
}

// --- strict JSON validation ---------------------------------------------------

bool is_ws(std::uint8_t c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(std::uint8_t c) { return c >= '0' && c <= '9'; }
bool is_hex(std::uint8_t c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

#if defined(__SSE2__)
// The first byte at or after `p` that plain string content cannot hold ('"',
// '\\', a control byte or a byte of 0x80 and above), or a point less than 16
// bytes before `end` when there is none before it. Bytes of 0x80 and above
// are negative as signed bytes, so the signed compare with the space catches
// them together with the control bytes.
const std::uint8_t* plain_ascii_end_sse2(const std::uint8_t* p, const std::uint8_t* end) {
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i space = _mm_set1_epi8(0x20);
    auto special = [&](const std::uint8_t* at) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
        return _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                            _mm_cmplt_epi8(v, space));
    };
    // 64 bytes a turn while no special byte shows, then 16 at a time.
    while (end - p >= 64) {
        const __m128i any = _mm_or_si128(_mm_or_si128(special(p), special(p + 16)),
                                         _mm_or_si128(special(p + 32), special(p + 48)));
        if (_mm_movemask_epi8(any) != 0) break;
        p += 64;
    }
    while (end - p >= 16) {
        const int mask = _mm_movemask_epi8(special(p));
        if (mask != 0) return p + __builtin_ctz(static_cast<unsigned>(mask));
        p += 16;
    }
    return p;
}

#if defined(__x86_64__)
__attribute__((target("avx2"))) const std::uint8_t* plain_ascii_end_avx2(const std::uint8_t* p,
                                                                         const std::uint8_t* end) {
    const __m256i quote = _mm256_set1_epi8('"');
    const __m256i backslash = _mm256_set1_epi8('\\');
    const __m256i space = _mm256_set1_epi8(0x20);
    auto special = [&](const std::uint8_t* at) __attribute__((target("avx2"))) {
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at));
        return _mm256_or_si256(_mm256_or_si256(_mm256_cmpeq_epi8(v, quote), _mm256_cmpeq_epi8(v, backslash)),
                               _mm256_cmpgt_epi8(space, v));
    };
    while (end - p >= 64) {
        const __m256i a = special(p);
        const __m256i b = special(p + 32);
        if (_mm256_movemask_epi8(_mm256_or_si256(a, b)) != 0) {
            const auto ma = static_cast<unsigned>(_mm256_movemask_epi8(a));
            if (ma != 0) return p + __builtin_ctz(ma);
            return p + 32 + __builtin_ctz(static_cast<unsigned>(_mm256_movemask_epi8(b)));
        }
        p += 64;
    }
    return plain_ascii_end_sse2(p, end);
}
#endif

const std::uint8_t* plain_ascii_end(const std::uint8_t* p, const std::uint8_t* end) {
#if defined(__x86_64__)
    static const bool avx2 = __builtin_cpu_supports("avx2");
    if (avx2) return plain_ascii_end_avx2(p, end);
#endif
    return plain_ascii_end_sse2(p, end);
}
#endif

class Validator {
public:
    explicit Validator(std::span<const std::uint8_t> in) : p_(in.data()), end_(in.data() + in.size()) {}

    bool run() {
        skip_ws();
        if (!value()) return false;
        skip_ws();
        return p_ == end_;
    }

private:
    // One value, with containers handled through an explicit stack so that
    // deep nesting cannot exhaust the thread's stack.
    bool value() {
        std::vector<std::uint8_t> stack;  // '[' or '{' per open container
        for (;;) {
            // Expect a value here.
            skip_ws();
            if (p_ == end_) return false;
            const std::uint8_t c = *p_;
            if (c == '[' || c == '{') {
                ++p_;
                skip_ws();
                if (p_ == end_) return false;
                const std::uint8_t close = c == '[' ? ']' : '}';
                if (*p_ == close) {
                    ++p_;  // an empty container is a complete value
                } else {
                    stack.push_back(c);
                    if (c == '{' && !member_key()) return false;
                    continue;  // the first element's value
                }
            } else if (!scalar()) {
                return false;
            }
            // A value is complete: close containers or move to the next element.
            for (;;) {
                if (stack.empty()) return true;
                skip_ws();
                if (p_ == end_) return false;
                const std::uint8_t top = stack.back();
                if (*p_ == ',') {
                    ++p_;
                    if (top == '{' && !member_key()) return false;
                    break;  // next element's value
                }
                if ((top == '[' && *p_ == ']') || (top == '{' && *p_ == '}')) {
                    ++p_;
                    stack.pop_back();
                    continue;
                }
                return false;
            }
        }
    }

    // `"key" :` of an object member.
    bool member_key() {
        skip_ws();
        if (p_ == end_ || *p_ != '"' || !string()) return false;
        skip_ws();
        if (p_ == end_ || *p_ != ':') return false;
        ++p_;
        return true;
    }

    bool scalar() {
        switch (*p_) {
            case '"': return string();
            case 't': return literal("true");
            case 'f': return literal("false");
            case 'n': return literal("null");
            default: return number();
        }
    }

    bool literal(std::string_view word) {
        if (static_cast<std::size_t>(end_ - p_) < word.size()) return false;
        for (char ch : word) {
            if (*p_ != static_cast<std::uint8_t>(ch)) return false;
            ++p_;
        }
        return true;
    }

    bool number() {
        if (p_ != end_ && *p_ == '-') ++p_;
        if (p_ == end_) return false;
        if (*p_ == '0') {
            ++p_;
        } else if (*p_ >= '1' && *p_ <= '9') {
            while (p_ != end_ && is_digit(*p_)) ++p_;
        } else {
            return false;
        }
        if (p_ != end_ && *p_ == '.') {
            ++p_;
            if (p_ == end_ || !is_digit(*p_)) return false;
            while (p_ != end_ && is_digit(*p_)) ++p_;
        }
        if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
            ++p_;
            if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
            if (p_ == end_ || !is_digit(*p_)) return false;
            while (p_ != end_ && is_digit(*p_)) ++p_;
        }
        return true;
    }

    // A string starting at the opening quote: escapes checked, control bytes
    // rejected, raw bytes well-formed UTF-8.
    bool string() {
        ++p_;  // opening quote
        for (;;) {
            skip_plain_ascii();
            if (p_ == end_) return false;
            const std::uint8_t c = *p_;
            if (c == '"') {
                ++p_;
                return true;
            }
            if (c < 0x20) return false;
            if (c == '\\') {
                ++p_;
                if (p_ == end_) return false;
                switch (*p_) {
                    case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
                        ++p_;
                        break;
                    case 'u':
                        ++p_;
                        for (int i = 0; i < 4; ++i) {
                            if (p_ == end_ || !is_hex(*p_)) return false;
                            ++p_;
                        }
                        break;
                    default: return false;
                }
                continue;
            }
            if (c < 0x80) {
                ++p_;
                continue;
            }
            if (!utf8_sequence()) return false;
        }
    }

    // One multi-byte UTF-8 sequence (no overlongs, surrogates or values above
    // U+10FFFF).
    bool utf8_sequence() {
        const std::uint8_t c = *p_;
        int len = 0;
        std::uint8_t lo = 0x80, hi = 0xBF;  // range of the second byte
        if (c >= 0xC2 && c <= 0xDF) {
            len = 2;
        } else if (c == 0xE0) {
            len = 3, lo = 0xA0;
        } else if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) {
            len = 3;
        } else if (c == 0xED) {
            len = 3, hi = 0x9F;
        } else if (c == 0xF0) {
            len = 4, lo = 0x90;
        } else if (c >= 0xF1 && c <= 0xF3) {
            len = 4;
        } else if (c == 0xF4) {
            len = 4, hi = 0x8F;
        } else {
            return false;
        }
        if (end_ - p_ < len) return false;
        if (p_[1] < lo || p_[1] > hi) return false;
        for (int i = 2; i < len; ++i) {
            if (p_[i] < 0x80 || p_[i] > 0xBF) return false;
        }
        p_ += len;
        return true;
    }

    void skip_ws() {
        while (p_ != end_ && is_ws(*p_)) ++p_;
    }

    // Skips string content that needs no closer look (printable ASCII other
    // than '"' and '\\') 64, 16 or 8 bytes at a time. Long string payloads are
    // mostly that, and byte-by-byte checking made validation the writer
    // thread's largest cost after the file writes themselves.
    void skip_plain_ascii() {
#if defined(__SSE2__)
        p_ = plain_ascii_end(p_, end_);
#endif
        constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
        constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
        // Has a zero byte (exact as to whether one exists).
        auto has_zero = [](std::uint64_t v) { return (v - kOnes) & ~v & kHighs; };
        while (end_ - p_ >= 8) {
            std::uint64_t w;
            std::memcpy(&w, p_, 8);
            const std::uint64_t special = has_zero(w ^ (kOnes * '"')) | has_zero(w ^ (kOnes * '\\')) |
                                          ((w - kOnes * 0x20) & ~w & kHighs) | (w & kHighs);
            if (special != 0) return;
            p_ += 8;
        }
    }

    const std::uint8_t* p_;
    const std::uint8_t* end_;
};

// --- the writer thread ----------------------------------------------------------

struct WriterThreadState {
    std::unordered_map<std::string, TraceJsonWriter> writers;
    std::unordered_map<std::string, TraceFileError> failures;

    void handle(JsonWriterOpen& cmd) {
        auto opened = TraceJsonWriter::open(cmd.root, cmd.dir);
        if (!opened) {
            failures.insert_or_assign(cmd.trace_id, std::move(opened.error()));
            return;
        }
        writers.erase(cmd.trace_id);  // closes an earlier writer of the id
        writers.emplace(cmd.trace_id, std::move(*opened));
    }

    void handle(JsonWriterAppend& cmd) {
        if (failures.contains(cmd.trace_id)) return;
        auto it = writers.find(cmd.trace_id);
        if (it == writers.end()) return;
        std::expected<void, TraceFileError> r;
        if (is_single_json_value(cmd.payload)) {
            r = it->second.append_raw(cmd.payload);
        } else {
            log::warn(kJsonWriterTarget, "non-JSON scalar payload; storing length only (raw bytes discarded)",
                      {{"timestamp_ns", cmd.timestamp_ns}, {"payload_len", cmd.payload.size()}});
            nlohmann::ordered_json fallback = nlohmann::ordered_json::object();
            fallback["timestamp_ns"] = cmd.timestamp_ns;
            fallback["payload_len"] = static_cast<std::uint64_t>(cmd.payload.size());
            r = it->second.append_value(fallback);
        }
        if (!r) failures.insert_or_assign(cmd.trace_id, std::move(r.error()));
    }

    void handle(JsonWriterFinish& cmd) {
        JsonFinishResult result = std::uint64_t{0};
        if (auto f = failures.find(cmd.trace_id); f != failures.end()) {
            result = std::unexpected(std::move(f->second));
            failures.erase(f);
            writers.erase(cmd.trace_id);
        } else if (auto it = writers.find(cmd.trace_id); it != writers.end()) {
            TraceJsonWriter writer = std::move(it->second);
            writers.erase(it);
            result = std::move(writer).finish();
        }
        (void)cmd.reply.send(std::move(result));  // a requester that has gone is no error
    }

    void handle(JsonWriterDiscard& cmd) {
        writers.erase(cmd.trace_id);
        failures.erase(cmd.trace_id);
    }
};

}  // namespace

// --- validation -------------------------------------------------------------------

bool is_single_json_value(std::span<const std::uint8_t> bytes) { return Validator(bytes).run(); }

// --- TraceJsonWriter ----------------------------------------------------------------

struct TraceJsonWriter::File : BufferedFile {
    using BufferedFile::BufferedFile;
};

TraceJsonWriter::TraceJsonWriter(fs::path path, std::unique_ptr<File> file)
    : path_(std::move(path)), file_(std::move(file)) {
    pending_.reserve(kPendingCapacity);
}

TraceJsonWriter::TraceJsonWriter(TraceJsonWriter&&) noexcept = default;
TraceJsonWriter& TraceJsonWriter::operator=(TraceJsonWriter&&) noexcept = default;
TraceJsonWriter::~TraceJsonWriter() = default;  // File's destructor writes out its buffer and closes

std::expected<TraceJsonWriter, TraceFileError> TraceJsonWriter::open(const fs::path& root, const fs::path& dir) {
    auto fd = create_trace_json<TraceFileError>(root, dir);
    if (!fd) return std::unexpected(std::move(fd.error()));
    return TraceJsonWriter(dir / kTraceJsonFile, std::make_unique<File>(*fd, kFileBufferSize));
}

void TraceJsonWriter::begin_element() {
    if (started_) {
        pending_.push_back(',');
    } else {
        pending_.push_back('[');
        started_ = true;
    }
}

std::expected<void, TraceFileError> TraceJsonWriter::write_pending() {
    if (auto r = file_->write(pending_.data(), pending_.size()); !r)
        return std::unexpected(TraceFileError::write(path_, std::move(r.error())));
    bytes_written_ = add_saturating(bytes_written_, pending_.size());
    pending_.clear();
    return {};
}

std::expected<void, TraceFileError> TraceJsonWriter::maybe_write_out() {
    if (pending_.size() < kFlushThreshold) return {};
    return write_pending();
}

std::expected<void, TraceFileError> TraceJsonWriter::append_raw(std::span<const std::uint8_t> bytes) {
    begin_element();
    if (bytes.size() >= kPendingCapacity) {
        // A large element goes out at once, together with what is pending,
        // while its bytes are still in the processor's cache from validation:
        // copying it into `pending` first and writing it much later made the
        // copy into the page cache (the writer's main cost) about twice as
        // slow.
        const std::string_view head(pending_);
        if (auto r = file_->write_through(head, bytes); !r)
            return std::unexpected(TraceFileError::write(path_, std::move(r.error())));
        bytes_written_ = add_saturating(bytes_written_, add_saturating(head.size(), bytes.size()));
        pending_.clear();
        return {};
    }
    pending_.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return maybe_write_out();
}

std::expected<void, TraceFileError> TraceJsonWriter::append_value(const nlohmann::ordered_json& value) {
    std::string text;
    try {
        text = value.dump();
    } catch (const nlohmann::json::exception& e) {
        return std::unexpected(TraceFileError::serialise(e.what()));
    }
    begin_element();
    pending_.append(text);
    return maybe_write_out();
}

std::expected<std::uint64_t, TraceFileError> TraceJsonWriter::finish() && {
    if (started_) {
        pending_.push_back(']');
    } else {
        pending_.append("[]");
    }
    if (auto r = write_pending(); !r) return std::unexpected(std::move(r.error()));
    if (auto r = file_->flush(); !r) return std::unexpected(TraceFileError::write(path_, std::move(r.error())));
    file_.reset();  // closed without syncing to stable storage
    return bytes_written_;
}

// --- the thread and its commands ----------------------------------------------------

namespace {

// Takes the queued commands into `batch` (at most kMaxBatch); false once
// every sender is gone and the queue is drained. While appends stream in, the
// queue runs empty between two of them for a few microseconds only: watching
// its length (without the lock, and without counting as asleep) briefly
// before going to sleep spares the trace actors a wake-up system call for
// nearly every datum.
bool next_commands(JsonWriterReceiver& commands, std::vector<JsonWriterCommand>& batch) {
    constexpr auto kPollFor = std::chrono::microseconds(50);
    constexpr std::size_t kMaxBatch = 256;
    if (commands.len_hint() == 0) {
        const auto until = std::chrono::steady_clock::now() + kPollFor;
        while (commands.len_hint() == 0 && std::chrono::steady_clock::now() < until) {
            for (int i = 0; i < 64; ++i) {
#if defined(__SSE2__)
                _mm_pause();
#endif
            }
        }
    }
    return commands.recv_many_blocking(batch, kMaxBatch);
}

}  // namespace

void run_json_trace_writer(JsonWriterReceiver commands) {
    WriterThreadState state;
    std::vector<JsonWriterCommand> batch;  // kept: its storage is reused
    try {
        while (next_commands(commands, batch)) {
            for (auto& queued : batch) {
                // Each command goes as soon as it is handled (an append's
                // backlog credit is given back with it).
                JsonWriterCommand cmd = std::move(queued);
                std::visit([&](auto& c) { state.handle(c); }, cmd);
            }
            batch.clear();
        }
    } catch (...) {
        // The thread is going away: refuse new commands and drop the queued
        // ones, so that a waiting Finish sees the thread stopped instead of
        // waiting forever.
        batch.clear();
        commands.close();
        while (commands.try_recv().has_value()) {
        }
        throw;
    }
    // Every sender is gone: the remaining writers close (incomplete) with `state`.
}

std::pair<JsonWriterSender, std::thread> spawn_json_trace_writer() {
    auto [tx, rx] = runtime::mpsc::unbounded_channel<JsonWriterCommand>();
    std::thread thread;
    try {
        thread = runtime::spawn_thread("json-trace-writer",
                                       [rx = std::move(rx)]() mutable { run_json_trace_writer(std::move(rx)); });
    } catch (const std::system_error& e) {
        runtime::panic(std::string("spawn json-trace-writer thread: ") + e.what());
    }
    return {std::move(tx), std::move(thread)};
}

// --- backlog ------------------------------------------------------------------------

JsonBacklogCredit& JsonBacklogCredit::operator=(JsonBacklogCredit&& o) noexcept {
    if (this != &o) {
        release();
        owner_ = std::move(o.owner_);
        bytes_ = std::exchange(o.bytes_, 0);
    }
    return *this;
}

void JsonBacklogCredit::release() {
    if (auto owner = std::move(owner_)) owner->give_back(std::exchange(bytes_, 0));
}

runtime::Task<JsonBacklogCredit> JsonWriterBacklog::reserve(std::size_t bytes) {
    auto self = shared_from_this();
    bool waited = false;
    for (;;) {
        {
            std::lock_guard lock(mutex_);
            if (queued_ == 0 || (queued_ <= limit_ && bytes <= limit_ - queued_)) {
                queued_ += bytes;
                // Give-backs that happened while nobody waited collapse into one
                // stored wake-up: pass it on while room is left.
                if (waited && queued_ < limit_) waker_->notify_one();
                co_return JsonBacklogCredit(self, bytes);
            }
        }
        waited = true;
        co_await waker_->notified();
    }
}

std::size_t JsonWriterBacklog::queued() const {
    std::lock_guard lock(mutex_);
    return queued_;
}

void JsonWriterBacklog::give_back(std::size_t bytes) {
    {
        std::lock_guard lock(mutex_);
        queued_ = bytes > queued_ ? 0 : queued_ - bytes;
    }
    waker_->notify_one();
}

void open_json_trace(const JsonWriterSender& tx, const std::string& trace_id, fs::path root, fs::path dir) {
    (void)tx.send(JsonWriterOpen{trace_id, std::move(root), std::move(dir)});
}

void append_json_frame(const JsonWriterSender& tx, const std::string& trace_id, std::vector<std::uint8_t> payload,
                       std::int64_t timestamp_ns, JsonBacklogCredit credit) {
    (void)tx.send(JsonWriterAppend{trace_id, std::move(payload), timestamp_ns, std::move(credit)});
}

void discard_json_trace(const JsonWriterSender& tx, const std::string& trace_id) {
    (void)tx.send(JsonWriterDiscard{trace_id});
}

namespace {
TraceFileError writer_stopped() {
    return TraceFileError::write(fs::path("<json-trace-writer>"), IoError::other("json trace writer thread stopped"));
}
}  // namespace

runtime::Task<JsonFinishResult> finish_json_trace(const JsonWriterSender& tx, const std::string& trace_id) {
    auto [reply_tx, reply_rx] = runtime::oneshot::channel<JsonFinishResult>();
    if (!tx.send(JsonWriterFinish{trace_id, std::move(reply_tx)})) co_return std::unexpected(writer_stopped());
    auto reply = co_await reply_rx.recv();
    if (!reply) co_return std::unexpected(writer_stopped());
    co_return std::move(*reply);
}

// --- whole-file writer ----------------------------------------------------------------

void wrap_frame(std::vector<nlohmann::ordered_json>& frames, nlohmann::ordered_json frame) {
    frame["frame"] = nullptr;
    frames.push_back(std::move(frame));
}

std::expected<std::uint64_t, VideoMetadataError> write_trace_json(std::vector<nlohmann::ordered_json> frames,
                                                                  const fs::path& root, const fs::path& dir) {
    auto fd = create_trace_json<VideoMetadataError>(root, dir);
    if (!fd) return std::unexpected(std::move(fd.error()));
    const fs::path file_path = dir / kTraceJsonFile;
    BufferedFile file(*fd, TraceJsonWriter::kFileBufferSize);
    std::uint64_t written = 0;
    auto put = [&](const char* data, std::size_t len) -> std::expected<void, VideoMetadataError> {
        if (auto r = file.write(data, len); !r) return std::unexpected(VideoMetadataError::write(file_path, r.error()));
        written = add_saturating(written, len);
        return {};
    };
    if (auto r = put("[", 1); !r) return std::unexpected(std::move(r.error()));
    std::string buffer;
    for (std::size_t i = 0; i < frames.size(); ++i) {
        auto& frame = frames[i];
        frame["frame_idx"] = static_cast<std::uint64_t>(i);
        frame["frame"] = nullptr;
        buffer.clear();
        buffer.reserve(128);
        if (i != 0) buffer.push_back(',');
        try {
            buffer.append(frame.dump());
        } catch (const nlohmann::json::exception& e) {
            return std::unexpected(VideoMetadataError::serialise(e.what()));
        }
        if (auto r = put(buffer.data(), buffer.size()); !r) return std::unexpected(std::move(r.error()));
    }
    if (auto r = put("]", 1); !r) return std::unexpected(std::move(r.error()));
    if (auto r = file.flush(); !r) return std::unexpected(VideoMetadataError::write(file_path, r.error()));
    file.close();
    return written;
}

}  // namespace vessard::pipeline
