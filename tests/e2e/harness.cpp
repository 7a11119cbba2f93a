/*
 * Support code for the end-to-end tests: child processes with captured output and bounded waits,
 * read-only queries of the daemon's SQLite state, cached ffmpeg video templates, a per-test
 * sandbox, and an in-process producer. Sandbox builds a temporary directory and an environment
 * that points every daemon path into it, starts in offline mode, and makes this process a
 * subreaper so a detached daemon can be waited on. launch parses the daemon pid from the CLI's
 * stdout. stop, terminate and kill_daemon all finish through reap_daemon. The destructor kills a
 * live daemon, reaps leftover children, removes the sandbox's shared-memory segments, restores the
 * messaging root variable and deletes the directory unless E2E_KEEP is set.
 */
#include "tests/e2e/harness.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "messaging/src/config.hpp"
#include "tests/support/child.hpp"
#include "vessard/src/ipc/transport.hpp"

namespace e2e {

namespace ipc = vessard_shared::ipc;

fs::path vessard_binary() { return fs::path(VESSARD_BINARY_DIR) / "vessard"; }
fs::path producer_binary() { return fs::path(VESSARD_BINARY_DIR) / "tools" / "vessard-producer" / "vessard-producer"; }

// A missing or unreadable file gives an empty string rather than an error; callers such as the
// upload comparison check for emptiness themselves.
std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Parent directories are created first. The file is truncated, and write errors are not reported.
void write_file(const fs::path& p, std::string_view content) {
    fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

std::string RunResult::describe() const {
    return "status " + std::to_string(status) + "\n--- stdout:\n" + out + "\n--- stderr:\n" + err;
}

// Uses the system clock, not the steady clock, because tests compare it with wall-clock timestamps
// the daemon stores, such as start_timestamp_ns.
std::int64_t wall_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// ---------------------------------------------------------------------------
// Processes

namespace {

// Process-wide counter that gives each spawn its own output files, so two runs of the same program
// in one io_dir write "3-vessard.out" and "4-vessard.out" instead of overwriting each other.
std::atomic<int> g_process_seq{0};

// Shell convention: a normal exit gives its code, and death by a signal gives 128 plus the signal,
// so SIGKILL (9) decodes as 137.
int decode_status(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status); }

}  // namespace

// The child gets /dev/null as stdin and the two capture files as stdout and stderr. Descriptors
// from 3 upward are closed, so no test-process descriptors leak into it. If the spawn fails, pid_
// is -1 and result_ is preset to status 127: wait returns that at once, and the destructor signals
// nothing.
Process::Process(const fs::path& program, const std::vector<std::string>& args, const EnvMap& env,
                 const fs::path& io_dir) {
    fs::create_directories(io_dir);
    int seq = ++g_process_seq;
    std::string stem = std::to_string(seq) + "-" + program.filename().string();
    out_ = io_dir / (stem + ".out");
    err_ = io_dir / (stem + ".err");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    const testkit::SpawnVectors vectors(program, args, env);
    int rc = ::posix_spawnp(&pid_, program.c_str(), &actions, nullptr, vectors.argv(), vectors.envp());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        pid_ = -1;
        result_ = RunResult{127, "", "spawn of " + program.string() + " failed: " + std::strerror(rc)};
    }
}

// The source is left with pid -1 so its destructor does not kill or reap the child now owned by
// the new object.
Process::Process(Process&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)), out_(std::move(o.out_)), err_(std::move(o.err_)), result_(std::move(o.result_)) {}

// A child that was never waited for is killed and reaped so it does not outlive the test as a
// zombie. The loop retries waitpid when a signal interrupts it.
Process::~Process() {
    if (pid_ > 0 && !result_) {
        ::kill(pid_, SIGKILL);
        int st = 0;
        while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
        }
    }
}

// Polls with WNOHANG every 5 ms. Once the limit passes, it sends SIGKILL once and keeps polling
// until the child is reaped, so a hung child yields 137 plus a note in err. The result is cached,
// and later calls return it without waiting.
RunResult Process::wait(std::chrono::milliseconds limit) {
    if (result_) return *result_;
    auto deadline = std::chrono::steady_clock::now() + limit;
    int st = 0;
    bool killed = false;
    for (;;) {
        pid_t r = ::waitpid(pid_, &st, WNOHANG);
        if (r == pid_) break;
        if (r < 0 && errno != EINTR) {
            // 255 << 8 is the raw status that WIFEXITED/WEXITSTATUS read as exit code 255, which
            // marks a waitpid failure.
            st = 255 << 8;
            break;
        }
        if (!killed && std::chrono::steady_clock::now() > deadline) {
            ::kill(pid_, SIGKILL);
            killed = true;
        }
        std::this_thread::sleep_for(5ms);
    }
    RunResult r{decode_status(st), read_file(out_), read_file(err_)};
    if (killed) r.err += "\n[killed by the harness after " + std::to_string(limit.count()) + " ms]";
    result_ = r;
    return r;
}

// ---------------------------------------------------------------------------
// Database, files, waiting

bool Row::is_null(const std::string& c) const {
    // A column absent from the row counts as null, as well as a real SQL NULL.
    auto it = cols.find(c);
    return it == cols.end() || !it->second;
}

std::string Row::text(const std::string& c) const {
    auto it = cols.find(c);
    return it == cols.end() || !it->second ? std::string() : *it->second;
}

// Null or absent columns read as 0. Non-numeric text makes std::stoll throw.
std::int64_t Row::num(const std::string& c) const {
    auto t = text(c);
    return t.empty() ? 0 : std::stoll(t);
}

// Opens the database read-only, so polling before the daemon has created it returns no rows
// instead of creating an empty file. Every value is kept as text, with NULL as nullopt. Open,
// prepare and step errors are non-fatal test failures that return the rows collected so far.
std::vector<Row> query(const fs::path& db, const std::string& sql) {
    std::vector<Row> rows;
    std::error_code ec;
    if (!fs::exists(db, ec)) return rows;  // never create it
    sqlite3* conn = nullptr;
    if (sqlite3_open_v2(db.c_str(), &conn, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        ADD_FAILURE() << "cannot open " << db << ": " << (conn ? sqlite3_errmsg(conn) : "out of memory");
        sqlite3_close(conn);
        return rows;
    }
    // Waits up to 5 s on locks held by the daemon's writes instead of failing with SQLITE_BUSY at
    // once.
    sqlite3_busy_timeout(conn, 5000);
    sqlite3_stmt* stmt = nullptr;
    // On a prepare failure the statement is null, so only the connection is closed.
    if (sqlite3_prepare_v2(conn, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
        ADD_FAILURE() << "cannot prepare '" << sql << "': " << sqlite3_errmsg(conn);
        sqlite3_close(conn);
        return rows;
    }
    int rc;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
        Row row;
        for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
            std::optional<std::string> v;
            if (sqlite3_column_type(stmt, i) != SQLITE_NULL) {
                auto* t = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
                v = std::string(t, static_cast<std::size_t>(sqlite3_column_bytes(stmt, i)));
            }
            row.cols[sqlite3_column_name(stmt, i)] = std::move(v);
        }
        rows.push_back(std::move(row));
    }
    if (rc != SQLITE_DONE) ADD_FAILURE() << "query '" << sql << "' failed: " << sqlite3_errmsg(conn);
    sqlite3_finalize(stmt);
    sqlite3_close(conn);
    return rows;
}

// -count_frames makes ffprobe decode the whole first video stream, so the count covers only frames
// that actually decode. csv=p=0 prints the bare number. A non-zero exit or unparsable output gives
// nullopt. The per-pid io directory is removed afterwards.
std::optional<std::int64_t> video_frames(const fs::path& file) {
    EnvMap env{{"PATH", std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"}};
    Process p("ffprobe",
              {"-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries", "stream=nb_read_frames", "-of",
               "csv=p=0", file.string()},
              env, fs::temp_directory_path() / ("vessard-e2e-ffprobe-" + std::to_string(::getpid())));
    auto r = p.wait(60s);
    std::error_code ec;
    fs::remove_all(fs::temp_directory_path() / ("vessard-e2e-ffprobe-" + std::to_string(::getpid())), ec);
    if (r.status != 0) return std::nullopt;
    try {
        return std::stoll(r.out);
    } catch (...) {
        return std::nullopt;
    }
}

// Lists files and directories below dir as relative paths with '/' separators. A missing directory
// gives an empty set, and iteration stops silently at the first error.
std::set<std::string> tree(const fs::path& dir) {
    std::set<std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        out.insert(it->path().lexically_relative(dir).generic_string());
    }
    return out;
}

// The predicate is checked before the deadline, so a predicate already true succeeds even with a
// zero limit. Polling is every 20 ms.
bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (pred()) return true;
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
}

namespace {

// One cache per test process, created on first use and shared by all tests. The mutex guards both
// the map and the lazy creation of dir, which is deleted at process exit.
struct TemplateCache {
    std::mutex mu;
    fs::path dir;
    std::map<std::string, fs::path> files;
    ~TemplateCache() {
        std::error_code ec;
        if (!dir.empty()) fs::remove_all(dir, ec);
    }
};

TemplateCache& templates() {
    static TemplateCache cache;
    return cache;
}

}  // namespace

// The key uses std::to_string of the fps, e.g. 64, 48, 6 frames, 50.0 gives "64x48_6_50.000000".
// The lock is held for the whole ffmpeg run, so concurrent callers for any key wait for it. The
// output is raw rgb24 frames of the testsrc2 pattern in a NUT container. A failed ffmpeg run is
// reported, but its path is still cached and returned.
fs::path video_template(std::uint32_t width, std::uint32_t height, std::uint32_t frames, double fps) {
    auto& cache = templates();
    std::lock_guard lock(cache.mu);
    std::string key = std::to_string(width) + "x" + std::to_string(height) + "_" + std::to_string(frames) + "_" +
                      std::to_string(fps);
    if (auto it = cache.files.find(key); it != cache.files.end()) return it->second;
    if (cache.dir.empty()) {
        std::string tmpl = (fs::temp_directory_path() / "vessard-e2e-video-XXXXXX").string();
        if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
        cache.dir = tmpl;
    }
    fs::path out = cache.dir / (key + ".nut");
    EnvMap env{{"PATH", std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"}};
    Process p("ffmpeg",
              {"-hide_banner", "-nostdin", "-loglevel", "error", "-f", "lavfi", "-i",
               "testsrc2=size=" + std::to_string(width) + "x" + std::to_string(height) + ":rate=" + std::to_string(fps),
               "-frames:v", std::to_string(frames), "-pix_fmt", "rgb24", "-c:v", "rawvideo", "-f", "nut", "-y",
               out.string()},
              env, cache.dir / "io");
    auto r = p.wait(60s);
    EXPECT_EQ(r.status, 0) << r.describe();
    cache.files[key] = out;
    return out;
}

// When size is given, only elements whose compact JSON dump has exactly that many characters are
// kept. This lets a test pick one publish batch out of a mixed trace, e.g. seqs(trace, 80) for the
// datums sent with size=80. Elements that are not objects or lack "seq" are skipped.
std::vector<std::int64_t> seqs(const Json& trace, std::optional<std::size_t> size) {
    std::vector<std::int64_t> out;
    if (!trace.is_array()) return out;
    for (const auto& e : trace) {
        if (!e.is_object() || !e.contains("seq")) continue;
        if (size && e.dump().size() != *size) continue;
        out.push_back(e["seq"].get<std::int64_t>());
    }
    return out;
}

// Returns 0 to n-1 in order, e.g. 3 gives {0, 1, 2}, for comparing against seqs.
std::vector<std::int64_t> iota_seq(std::int64_t n) {
    std::vector<std::int64_t> v(static_cast<std::size_t>(n));
    for (std::int64_t i = 0; i < n; ++i) v[static_cast<std::size_t>(i)] = i;
    return v;
}

// ---------------------------------------------------------------------------
// Sandbox

Sandbox::Sandbox(EnvMap extra) {
    // Orphans (the detached daemon, and ffmpeg children of a killed daemon)
    // are re-parented to this process, which reaps them.
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    // mkdtemp replaces the XXXXXX in place, so the name is unique for each sandbox.
    std::string tmpl = (fs::temp_directory_path() / "vessard-e2e-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    dir_ = tmpl;
    fs::create_directories(home());
    fs::create_directories(dir_ / "tmp");
    fs::create_directories(io_dir());

    const char* path = std::getenv("PATH");
    const char* level = std::getenv("E2E_VESSARD_LOG");
    // HOME is redirected so the config.json written under the sandbox home is the one the daemon
    // reads. KRV_OFFLINE=1 keeps the daemon offline until a test removes it. The pid, database,
    // log and recordings paths all land inside the sandbox.
    env_ = {
        {"HOME", home().string()},
        {"PATH", path ? path : "/usr/bin:/bin"},
        {"TMPDIR", (dir_ / "tmp").string()},
        {"TIDEPOOL_ROOT", tidepool_root().string()},
        {"KRV_OFFLINE", "1"},
        {"KRV_HOLDBACK_MS", "50"},
        {"KORVALITH_DAEMON_PID_PATH", pid_path().string()},
        {"KORVALITH_DAEMON_DB_PATH", db_path().string()},
        {"KORVALITH_DAEMON_LOG_PATH", log_path().string()},
        {"KORVALITH_DAEMON_RECORDINGS_ROOT", recordings_root().string()},
        {"VESSARD_LOG", level ? level : "info"},
        {"NO_COLOR", "1"},
    };
    // Entries in extra override these defaults.
    for (auto& [k, v] : extra) env_[k] = v;

    // Producers inside this process use the same messaging root.
    if (const char* old = std::getenv(tidepool::kRootEnvVar)) saved_tidepool_root_ = old;
    ::setenv(tidepool::kRootEnvVar, tidepool_root().c_str(), 1);
}

// The order matters: the daemon is killed before leftover children are reaped and its
// shared-memory segments are removed.
Sandbox::~Sandbox() {
    if (daemon_alive()) kill_daemon();
    daemon_tie_.stand_down();
    int st = 0;
    // Reaps, without blocking, any orphans re-parented here by the subreaper setting.
    while (::waitpid(-1, &st, WNOHANG) > 0) {
    }
    // Shared-memory segments of this sandbox's messaging root.
    const std::string prefix = tidepool::Config::for_root(tidepool_root()).shm_prefix;
    std::error_code ec;
    for (auto it = fs::directory_iterator("/dev/shm", ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        if (it->path().filename().string().starts_with(prefix)) fs::remove(it->path(), ec);
    }
    if (saved_tidepool_root_) ::setenv(tidepool::kRootEnvVar, saved_tidepool_root_->c_str(), 1);
    else ::unsetenv(tidepool::kRootEnvVar);
    const char* keep = std::getenv("E2E_KEEP");
    if (keep && *keep) {
        std::fprintf(stderr, "[e2e] sandbox kept at %s\n", dir_.c_str());
        return;
    }
    fs::remove_all(dir_, ec);
}

// Runs the daemon's CLI with the sandbox environment and a 60 s limit.
RunResult Sandbox::vessard(const std::vector<std::string>& args) {
    Process p(vessard_binary(), args, env_, io_dir());
    return p.wait(60s);
}

// Expects "launch --background" to print the daemon's pid on stdout; std::stol takes its leading
// digits. On either failure daemon_ is left unchanged, and the error carries the CLI output (and
// the log for a failed launch).
std::expected<pid_t, std::string> Sandbox::launch() {
    auto r = vessard({"launch", "--background"});
    if (r.status != 0) return std::unexpected("launch failed: " + r.describe() + "\n--- log:\n" + log());
    try {
        daemon_ = static_cast<pid_t>(std::stol(r.out));
    } catch (...) {
        return std::unexpected("launch printed no pid: " + r.describe());
    }
    daemon_tie_ = testkit::LifetimeTie(daemon_);
    return daemon_;
}

// kill(pid, 0) also succeeds for a zombie, so the state letter in /proc/<pid>/stat is checked too.
// It is read after the last ')', because the command name can itself contain parentheses, e.g.
// "1234 (vessard) S ..." gives 'S'. If stat is unreadable or cut short, the process counts as
// alive.
bool Sandbox::daemon_alive() const {
    if (daemon_ <= 0) return false;
    if (::kill(daemon_, 0) != 0) return false;
    std::string stat = read_file(fs::path("/proc") / std::to_string(daemon_) / "stat");
    auto close_paren = stat.rfind(')');
    return close_paren == std::string::npos || close_paren + 2 >= stat.size() || stat[close_paren + 2] != 'Z';
}

// Normally the daemon is this process's child through the subreaper, and its real status is
// returned. On ECHILD it only waits for the pid to disappear and reports 0, because the status
// cannot be known. On timeout daemon_ is kept so a later call can try again.
std::expected<int, std::string> Sandbox::reap_daemon(std::chrono::milliseconds limit) {
    if (daemon_ <= 0) return std::unexpected(std::string("no daemon"));
    auto deadline = std::chrono::steady_clock::now() + limit;
    int st = 0;
    for (;;) {
        pid_t r = ::waitpid(daemon_, &st, WNOHANG);
        if (r == daemon_) {
            daemon_ = -1;
            daemon_tie_.stand_down();
            return decode_status(st);
        }
        if (r < 0 && errno == ECHILD) {
            // Not our child (no subreaper): wait until it is gone.
            if (!daemon_alive()) {
                daemon_ = -1;
                daemon_tie_.stand_down();
                return 0;
            }
        }
        if (std::chrono::steady_clock::now() > deadline)
            return std::unexpected("daemon " + std::to_string(daemon_) + " did not exit");
        std::this_thread::sleep_for(5ms);
    }
}

// Asks the daemon to stop through the CLI, then waits up to 30 s for it to exit.
std::expected<int, std::string> Sandbox::stop() {
    auto r = vessard({"stop"});
    if (r.status != 0) return std::unexpected("stop failed: " + r.describe());
    return reap_daemon(30s);
}

std::expected<int, std::string> Sandbox::terminate() {
    if (daemon_ <= 0) return std::unexpected(std::string("no daemon"));
    ::kill(daemon_, SIGTERM);
    return reap_daemon(30s);
}

// The reap result is ignored, and daemon_ is cleared even if the reap timed out.
void Sandbox::kill_daemon() {
    if (daemon_ <= 0) return;
    ::kill(daemon_, SIGKILL);
    (void)reap_daemon(30s);
    daemon_ = -1;
}

// Runs a producer script to completion, with a 120 s limit.
RunResult Sandbox::producer(const std::vector<std::string>& script, const std::vector<std::string>& args) {
    return spawn_producer(script, args).wait(120s);
}

// The script lines are joined with newlines into a numbered file in io_dir. Extra args follow the
// script and recordings-root options.
Process Sandbox::spawn_producer(const std::vector<std::string>& script, const std::vector<std::string>& args) {
    std::string text;
    for (const auto& l : script) text += l + "\n";
    fs::path file = io_dir() / ("script-" + std::to_string(++script_seq_) + ".txt");
    write_file(file, text);
    std::vector<std::string> all{"-s", file.string(), "--recordings-root", recordings_root().string()};
    all.insert(all.end(), args.begin(), args.end());
    return Process(producer_binary(), all, env_, io_dir());
}

std::vector<Row> Sandbox::recordings() const { return query(db_path(), "SELECT * FROM recordings ORDER BY recording_index"); }

// Ordered by data type, name and trace id so tests get a stable row order across runs.
std::vector<Row> Sandbox::traces(std::optional<std::int64_t> recording_index) const {
    std::string sql = "SELECT * FROM traces";
    if (recording_index) sql += " WHERE recording_index = " + std::to_string(*recording_index);
    sql += " ORDER BY data_type, data_type_name, trace_id";
    return query(db_path(), sql);
}

namespace {

// One directory name per key component, as the daemon lays traces out: '/'
// and NUL become '_', and "", "." and ".." get a leading '_'.
std::string layout_component(std::string text) {
    for (char& c : text) {
        if (c == '/' || c == '\0') c = '_';
    }
    if (text.empty() || text == "." || text == "..") text.insert(text.begin(), '_');
    return text;
}

}  // namespace

// E.g. recording_index "1", data_type "JOINT_POSITIONS" and trace id t give
// recordings_root/1/JOINT_POSITIONS/t. A null column becomes "_".
fs::path Sandbox::trace_dir(const Row& trace) const {
    return recordings_root() / layout_component(trace.text("recording_index")) /
           layout_component(trace.text("data_type")) / layout_component(trace.text("trace_id"));
}

// True only when exactly count rows exist and each has reached a final write_status, "written" or
// "failed". More or fewer rows keep it waiting.
bool Sandbox::wait_traces_final(std::int64_t recording_index, std::size_t count, std::chrono::milliseconds limit) const {
    return wait_until(
        [&] {
            auto rows = traces(recording_index);
            if (rows.size() != count) return false;
            for (const auto& t : rows) {
                auto s = t.text("write_status");
                if (s != "written" && s != "failed") return false;
            }
            return true;
        },
        limit);
}

// ---------------------------------------------------------------------------
// In-process producer

InProcessProducer::InProcessProducer(const std::string& node_name, std::uint64_t max_envelope)
    : node_name_(node_name), max_envelope_(max_envelope) {
    // If opening fails, client_ stays empty and the failure is recorded. Later publish calls then
    // fail their assertion.
    vessard::producer::ProducerOptions opts;
    opts.node_name = node_name;
    opts.max_envelope_len = max_envelope;
    opts.drain_on_drop_ms = 5000;
    auto c = vessard::producer::ProducerClient::open(opts);
    if (!c) {
        ADD_FAILURE() << "producer " << node_name << ": " << c.error();
        return;
    }
    client_.emplace(std::move(*c));
}

void InProcessProducer::publish(const ipc::Envelope& e) {
    ASSERT_TRUE(client_);
    auto r = client_->publish(e);
    ASSERT_TRUE(r) << r.error();
}

// The node, service and publisher are created on the first call and reused. They sit on a separate
// node named "<node>-raw" on the commands service, and the bytes go out as given, without the
// client's encoding.
void InProcessProducer::publish_raw(std::span<const std::uint8_t> bytes) {
    if (!raw_) {
        auto node = tidepool::Node::create(node_name_ + "-raw", tidepool::global_config());
        ASSERT_TRUE(node) << node.error().display();
        raw_node_.emplace(std::move(*node));
        auto svc = tidepool::PubSubService::open_or_create(*raw_node_, vessard::ipc::kCommandsService,
                                                           vessard::ipc::commands_service_settings());
        ASSERT_TRUE(svc) << svc.error().display();
        raw_service_.emplace(std::move(*svc));
        tidepool::PublisherOptions po;
        po.max_slice_len = max_envelope_;
        po.drain_on_drop_ms = 5000;
        auto pub = raw_service_->publisher(po);
        ASSERT_TRUE(pub) << pub.error().display();
        raw_.emplace(std::move(*pub));
    }
    auto r = raw_->send_copy(std::as_bytes(bytes));
    ASSERT_TRUE(r) << r.error().display();
}

// The template is copied under a hidden ".part" name and then renamed in the same directory. A
// watcher of the spool directory therefore never sees a half-copied chunk under its final name.
void InProcessProducer::video_chunk(const fs::path& recordings_root, const std::string& robot, std::int64_t instance,
                                    const std::string& type, const std::optional<std::string>& name,
                                    const fs::path& tmpl, std::uint32_t frames, std::uint32_t width,
                                    std::uint32_t height) {
    auto dir = recordings_root / ".rgb_spool" / robot / std::to_string(instance) / type;
    if (name) dir /= *name;
    fs::create_directories(dir);
    std::int64_t ts = wall_ns();
    auto file = dir / ("chunk_" + std::to_string(ts) + "_" + std::to_string(ts) + ".nut");
    auto part = dir / ("." + file.filename().string() + ".part");
    fs::copy_file(tmpl, part, fs::copy_options::overwrite_existing);
    fs::rename(part, file);
    ipc::VideoChunkReady v;
    v.robot_id = robot;
    v.robot_instance = instance;
    v.data_type = type;
    v.data_type_name = name;
    v.publish_timestamp_ns = ts;
    v.chunk_timestamp_ns = ts;
    v.producer_pid = static_cast<std::uint32_t>(::getpid());
    v.width = width;
    v.height = height;
    v.chunk_bytes = fs::file_size(file);
    v.frame_count = frames;
    // Frames are spaced 1 ms apart in all three forms, e.g. frames=3 gives offsets 0, 1000 and
    // 2000 µs and timestamps ts, ts+1e6 and ts+2e6 ns.
    for (std::uint32_t f = 0; f < frames; ++f) {
        v.frame_timestamps_ns.push_back(ts + f * 1'000'000);
        v.frame_timestamps.push_back(static_cast<double>(ts) / 1e9 + f * 0.001);
        v.frame_publish_offsets_us.push_back(f * 1000);
    }
    v.pixel_format = 0;
    publish(v);
}

}  // namespace e2e
