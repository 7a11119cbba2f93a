// End-to-end harness: a real `vessard` daemon launched in the background in a
// sandbox of its own (temporary HOME, every path variable pointing into it,
// its own messaging root, offline, short holdback), driven by real producers
// over the shared-memory messaging layer, and read back from its recordings
// directory and its SQLite database.
//
//   e2e::Sandbox box;                   // sets TIDEPOOL_ROOT for this process too
//   auto pid = box.launch();            // `vessard launch --background`
//   box.producer({"wait-daemon", "start r 1", "data r 1 T count=10", "stop r 1", "flush r 1"});
//   box.wait_for([&] { return box.traces().size() == 1; });
//   box.stop();                         // `vessard stop`, then the daemon is reaped
//
// The test process makes itself a child subreaper, so the detached daemon
// becomes its child: its exit status can be read and nothing is left behind.
// A helper tied to this process kills the daemon should the test process die
// first (an abort, a crash, the test runner's timeout), when no destructor
// runs.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/lifetime_tie.hpp"
#include "tools/vessard-producer/producer_client.hpp"

namespace e2e {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;
using EnvMap = std::map<std::string, std::string>;

fs::path vessard_binary();
fs::path producer_binary();

std::string read_file(const fs::path& p);
void write_file(const fs::path& p, std::string_view content);

struct RunResult {
    int status = -1;  // exit status; 128 + signal when killed
    std::string out;
    std::string err;
    std::string describe() const;  // for failure messages
};

// A child process with an explicit environment (the test's sanitizer settings
// pass through); stdout and stderr go to files.
class Process {
public:
    Process(const fs::path& program, const std::vector<std::string>& args, const EnvMap& env, const fs::path& io_dir);
    Process(Process&& o) noexcept;
    Process& operator=(Process&&) = delete;
    ~Process();  // kills and reaps a process still running

    pid_t pid() const { return pid_; }
    // Waits for the exit; kills the process after `limit` (a guard against hangs only).
    RunResult wait(std::chrono::milliseconds limit = 120s);

private:
    pid_t pid_ = -1;
    fs::path out_, err_;
    std::optional<RunResult> result_;
};

// One row of a query: column name -> text (NULL as nullopt).
struct Row {
    std::map<std::string, std::optional<std::string>> cols;
    bool is_null(const std::string& c) const;
    std::string text(const std::string& c) const;   // "" for NULL
    std::int64_t num(const std::string& c) const;   // 0 for NULL
};

// Runs one statement on a fresh read-only connection.
std::vector<Row> query(const fs::path& db, const std::string& sql);

// Frame count of the first video stream, counted by decoding (ffprobe).
std::optional<std::int64_t> video_frames(const fs::path& file);

// Every path below `dir` (relative, '/'-separated), directories included.
std::set<std::string> tree(const fs::path& dir);

// Polls `pred` every 20 ms until it holds or `limit` passes.
bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds limit = 60s);

// A NUT chunk of `frames` rgb24 frames made by ffmpeg's test source (cached per shape).
fs::path video_template(std::uint32_t width, std::uint32_t height, std::uint32_t frames, double fps);

class Sandbox {
public:
    // `extra` environment entries override the defaults (e.g. KRV_VIDEO_CODEC).
    explicit Sandbox(EnvMap extra = {});
    ~Sandbox();
    Sandbox(const Sandbox&) = delete;
    Sandbox& operator=(const Sandbox&) = delete;

    const fs::path& dir() const { return dir_; }
    fs::path home() const { return dir_ / "home"; }
    fs::path db_path() const { return home() / ".korvalith" / "vessard" / "state.db"; }
    fs::path log_path() const { return home() / ".korvalith" / "vessard" / "daemon.log"; }
    fs::path pid_path() const { return home() / ".korvalith" / "daemon.pid"; }
    fs::path recordings_root() const { return home() / ".korvalith" / "vessard" / "recordings"; }
    fs::path tidepool_root() const { return dir_ / "tidepool"; }
    fs::path io_dir() const { return dir_ / "io"; }
    EnvMap& env() { return env_; }

    // `vessard <args...>` with the sandbox's environment.
    RunResult vessard(const std::vector<std::string>& args);
    // `vessard launch --background`: the daemon's pid, or the launcher's output.
    std::expected<pid_t, std::string> launch();
    pid_t daemon_pid() const { return daemon_; }
    bool daemon_alive() const;
    // `vessard stop`, then reaps the daemon; its exit status (128 + signal when killed).
    std::expected<int, std::string> stop();
    // SIGKILL and reap.
    void kill_daemon();
    // SIGTERM sent straight to the daemon, then reaps it; its exit status.
    std::expected<int, std::string> terminate();

    // Runs the producer tool on a script (one command per element).
    RunResult producer(const std::vector<std::string>& script, const std::vector<std::string>& args = {});
    Process spawn_producer(const std::vector<std::string>& script, const std::vector<std::string>& args = {});

    std::string log() const { return read_file(log_path()); }
    std::vector<Row> recordings() const;
    std::vector<Row> traces(std::optional<std::int64_t> recording_index = std::nullopt) const;
    // The trace's directory: <root>/<recording_index>/<data_type>/<trace_id>.
    fs::path trace_dir(const Row& trace) const;
    // Waits until the recording has `count` trace rows, all in a final write status.
    bool wait_traces_final(std::int64_t recording_index, std::size_t count, std::chrono::milliseconds limit = 60s) const;

private:
    std::expected<int, std::string> reap_daemon(std::chrono::milliseconds limit);

    fs::path dir_;
    EnvMap env_;
    std::optional<std::string> saved_tidepool_root_;
    pid_t daemon_ = -1;
    testkit::LifetimeTie daemon_tie_;  // of the daemon
    int script_seq_ = 0;
};

// A producer inside the test process (its own messaging node), for what the
// producer tool cannot send: raw bytes, hand-made envelopes, video from this
// process's pid.
class InProcessProducer {
public:
    explicit InProcessProducer(const std::string& node_name, std::uint64_t max_envelope = 1 << 20);

    vessard::producer::ProducerClient& client() { return *client_; }
    // Publishes an envelope; fails the test on a transport error.
    void publish(const vessard_shared::ipc::Envelope& e);
    // Publishes raw bytes as one sample.
    void publish_raw(std::span<const std::uint8_t> bytes);
    bool drain(std::chrono::milliseconds limit = 30s) { return client_->flush(limit); }

    // Spools a copy of `tmpl` for the source and announces it with VideoChunkReady
    // (frame publish offsets 1 ms apart, so a chunk's frames lie close together).
    void video_chunk(const fs::path& recordings_root, const std::string& robot, std::int64_t instance,
                     const std::string& type, const std::optional<std::string>& name, const fs::path& tmpl,
                     std::uint32_t frames, std::uint32_t width, std::uint32_t height);

private:
    std::optional<vessard::producer::ProducerClient> client_;
    std::optional<tidepool::Node> raw_node_;
    std::optional<tidepool::PubSubService> raw_service_;
    std::optional<tidepool::Publisher> raw_;
    std::string node_name_;
    std::uint64_t max_envelope_;
};

std::int64_t wall_ns();

// The seq numbers of the tool's JSON payloads ({"seq":N,"pad":"..."}) in file
// order, optionally only those whose compact form is `size` bytes long (two
// producers of one trace told apart by their payload size).
std::vector<std::int64_t> seqs(const Json& trace, std::optional<std::size_t> size = std::nullopt);
std::vector<std::int64_t> iota_seq(std::int64_t n);

}  // namespace e2e
