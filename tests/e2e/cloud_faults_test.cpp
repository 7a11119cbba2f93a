// The cloud road under faults, through real processes: daemons launched
// online against the loopback test backend while the backend answers with
// bursts of 503 and 429, resets connections in the middle of a chunk, hangs
// replies, expires upload sessions, refuses every upload for half a minute,
// goes away for a minute, or the daemon gets its organisation only after
// recording, or keeps its upload sessions on a storage origin of their own;
// a run that SIGKILLs the daemon at random moments during uploads, and kills
// while a trace's later file or a file's later chunk is in flight.
//
// Every case ends with the same checks: every trace is uploaded with the
// backend's bytes equal to the local file (CRC-32C included), reported
// UPLOAD_COMPLETE only once all its files were complete at the backend and
// only once (a repeat only across a kill), no trace file is removed locally
// before the backend confirmed it, and the daemon never dies on its own.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <iostream>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string_view>
#include <thread>

#include "tests/e2e/cloud_support.hpp"

namespace {

using namespace e2e;
using vessard::testing::Clock;
using vessard::testing::Endpoint;
using vessard::testing::Millis;
using vessard::testing::Outage;
using vessard::testing::Reply;
using vessard::testing::TestBackend;

constexpr auto kLong = kCloudLong;
constexpr std::uint64_t kChunk = 16ull << 20;

bool is_trace_file(const std::string& name) {
    return name == "trace.json" || name == "lossy.mp4" || name == "lossless.mp4";
}

// One trace as the daemon wrote it.
struct WrittenTrace {
    std::int64_t recording_index = 0;
    std::string trace_id;
    std::string data_type;
    std::string rel_dir;  // "<recording index>/<data type>/<trace id>"
};

std::vector<WrittenTrace> written_traces(const Sandbox& box) {
    std::vector<WrittenTrace> out;
    for (const auto& t : box.traces()) {
        if (t.text("write_status") != "written") continue;
        out.push_back(WrittenTrace{t.num("recording_index"), t.text("trace_id"), t.text("data_type"),
                                   box.trace_dir(t).lexically_relative(box.recordings_root()).generic_string()});
    }
    return out;
}

// The files and cloud recording id the backend registered for a trace (the
// last registration answered 200).
struct Registration {
    std::string recording_id;
    std::vector<std::string> filepaths;
};
std::map<std::string, Registration> registrations(const TestBackend& backend) {
    std::map<std::string, Registration> out;
    for (const auto& r : backend.requests_to(Endpoint::BatchRegister)) {
        if (r.status != 200) continue;
        auto j = r.json();
        if (!j.is_object() || !j.contains("traces")) continue;
        for (const auto& t : j["traces"]) {
            Registration reg{t.value("recording_id", ""), {}};
            for (const auto& f : t["cloud_files"]) reg.filepaths.push_back(f.value("filepath", ""));
            out[t.value("trace_id", "")] = std::move(reg);
        }
    }
    return out;
}

// When each trace was reported UPLOAD_COMPLETE, in arrival order.
std::map<std::string, std::vector<Clock::time_point>> completion_times(const TestBackend& backend) {
    std::map<std::string, std::vector<Clock::time_point>> out;
    for (const auto& r : backend.requests_to(Endpoint::BatchUpdate)) {
        if (r.status != 200) continue;
        auto j = r.json();
        if (!j.is_object() || !j.contains("updates")) continue;
        for (const auto& [trace_id, update] : j["updates"].items()) {
            if (update.value("status", "") == "UPLOAD_COMPLETE") out[trace_id].push_back(r.received_at);
        }
    }
    return out;
}

// Watches the recordings directory while the daemons run. It keeps the CRC
// and size of every trace file once the file has stopped changing, and when
// a file disappears it checks at once that the backend already holds it
// complete and was told its trace is complete.
class FileWatch {
public:
    struct Seen {
        std::uint64_t size = 0;
        fs::file_time_type mtime;
        Clock::time_point changed_at;
        std::optional<std::uint32_t> crc;  // of the settled content
        bool gone = false;
    };

    FileWatch(fs::path root, const TestBackend& backend) : root_(std::move(root)), backend_(backend) {
        thread_ = std::thread([this] {
            while (!stop_) {
                scan();
                std::this_thread::sleep_for(20ms);
            }
        });
    }
    ~FileWatch() { stop(); }

    void stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    // Relative path "<recording index>/<data type>/<trace id>/<file>" -> what was seen.
    std::map<std::string, Seen> files() {
        std::lock_guard lk(mu_);
        return files_;
    }
    std::vector<std::string> violations() {
        std::lock_guard lk(mu_);
        return violations_;
    }

private:
    void scan() {
        std::set<std::string> present;
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(root_, fs::directory_options::skip_permission_denied, ec);
             !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
            if (it.depth() != 3 || !is_trace_file(it->path().filename().string())) continue;
            std::error_code fec;
            const auto size = fs::file_size(it->path(), fec);
            const auto mtime = fs::last_write_time(it->path(), fec);
            if (fec) continue;
            // Lexical: the daemon may remove the file (or its directory) meanwhile.
            const auto rel = it->path().lexically_relative(root_).generic_string();
            present.insert(rel);
            std::lock_guard lk(mu_);
            auto& seen = files_[rel];
            const auto now = Clock::now();
            if (seen.gone || seen.size != size || seen.mtime != mtime || seen.changed_at == Clock::time_point()) {
                seen = Seen{size, mtime, now, std::nullopt, false};
            } else if (!seen.crc && now - seen.changed_at > 300ms) {
                auto bytes = read_file(it->path());
                if (bytes.size() == size) seen.crc = TestBackend::crc32c(bytes);
            }
        }
        if (ec) return;  // a walk cut short proves nothing about what it missed
        std::vector<std::pair<std::string, Seen>> vanished;
        {
            std::lock_guard lk(mu_);
            for (auto& [rel, seen] : files_) {
                if (seen.gone || present.count(rel) != 0) continue;
                seen.gone = true;
                vanished.emplace_back(rel, seen);
            }
        }
        for (const auto& [rel, seen] : vanished) check_confirmed(rel, seen);
    }

    void check_confirmed(const std::string& rel, const Seen& seen) {
        const fs::path p(rel);
        const std::string file = p.filename().string();
        const std::string trace_id = p.parent_path().filename().string();
        bool stored = false;
        for (const auto& s : backend_.sessions()) {
            if (s.trace_id != trace_id || !s.complete || fs::path(s.filepath).filename() != file) continue;
            if (s.stored == seen.size && (!seen.crc || s.crc32c == *seen.crc)) stored = true;
        }
        const bool reported = completion_times(backend_).count(trace_id) != 0;
        if (stored && reported) return;
        std::lock_guard lk(mu_);
        violations_.push_back(rel + " was removed before the backend confirmed it (stored: " +
                              (stored ? "yes" : "no") + ", reported complete: " + (reported ? "yes" : "no") + ")");
    }

    fs::path root_;
    const TestBackend& backend_;
    std::atomic<bool> stop_{false};
    std::mutex mu_;
    std::map<std::string, Seen> files_;
    std::vector<std::string> violations_;
    std::thread thread_;
};

// Every trace is reported complete to the backend and, while its rows are
// still there, uploaded and stamped in the daemon's books.
bool all_done(const Sandbox& box, const TestBackend& backend, const std::vector<WrittenTrace>& traces) {
    const auto times = completion_times(backend);
    for (const auto& t : traces) {
        if (times.count(t.trace_id) == 0) return false;
    }
    auto open = query(box.db_path(),
                      "SELECT trace_id FROM traces WHERE write_status = 'written' AND (upload_status != 'uploaded' "
                      "OR completion_reported_at IS NULL)");
    if (!open.empty()) return false;
    auto unreported = query(box.db_path(),
                            "SELECT recording_index FROM recordings WHERE cancelled_at IS NULL AND "
                            "(backend_stop_notified_at IS NULL OR progress_reported != 'reported')");
    return unreported.empty();
}

// The invariants of the road, checked once everything settled.
void expect_road_held(const Sandbox& box, const TestBackend& backend, FileWatch& watch,
                      const std::vector<WrittenTrace>& traces, const std::vector<Clock::time_point>& kills = {}) {
    for (const auto& v : watch.violations()) ADD_FAILURE() << v;
    const auto regs = registrations(backend);
    const auto times = completion_times(backend);
    const auto sessions = backend.sessions();
    const auto seen = watch.files();
    for (const auto& t : traces) {
        SCOPED_TRACE(t.rel_dir);
        auto reg = regs.find(t.trace_id);
        ASSERT_NE(reg, regs.end()) << "never registered";
        ASSERT_FALSE(reg->second.filepaths.empty());
        const std::string& rid = reg->second.recording_id;
        auto reports = times.find(t.trace_id);
        ASSERT_NE(reports, times.end()) << "never reported complete";

        // Reported once; a repeat only when a daemon was killed in between
        // (the reply of the first report may have been lost with it).
        const auto& at = reports->second;
        for (std::size_t i = 1; i < at.size(); ++i) {
            bool killed_between = false;
            for (auto k : kills) killed_between = killed_between || (at[i - 1] < k && k < at[i]);
            EXPECT_TRUE(killed_between) << "UPLOAD_COMPLETE reported " << at.size() << " times";
        }

        for (const auto& fp : reg->second.filepaths) {
            SCOPED_TRACE(fp);
            const std::string file = fs::path(fp).filename().string();
            const fs::path local_path = box.recordings_root() / t.rel_dir / file;
            // The local content: the file, or what the watch saw before it was reclaimed.
            std::optional<std::uint32_t> local_crc;
            std::optional<std::uint64_t> local_size;
            std::optional<std::string> local;
            if (fs::exists(local_path)) {
                local = read_file(local_path);
                local_crc = TestBackend::crc32c(*local);
                local_size = local->size();
            } else if (auto s = seen.find(t.rel_dir + "/" + file); s != seen.end()) {
                local_crc = s->second.crc;
                local_size = s->second.size;
            }
            ASSERT_TRUE(local_size) << "the local file was never seen";
            EXPECT_GT(*local_size, 0u);

            auto stored = backend.object(rid, fp);
            ASSERT_TRUE(stored) << "not uploaded complete";
            EXPECT_EQ(stored->size(), *local_size);
            if (local) {
                EXPECT_TRUE(*stored == *local) << "uploaded bytes differ from the local file";
            }
            if (local_crc) {
                EXPECT_EQ(TestBackend::crc32c(*stored), *local_crc);
            }

            // Every report came after this file was complete at the backend.
            std::optional<Clock::time_point> first_complete;
            for (const auto& s : sessions) {
                if (s.recording_id != rid || s.filepath != fp || !s.complete || !s.completed_at) continue;
                if (local_crc && s.crc32c != *local_crc) continue;
                if (!first_complete || *s.completed_at < *first_complete) first_complete = s.completed_at;
            }
            ASSERT_TRUE(first_complete);
            EXPECT_LE(*first_complete, at.front()) << "reported complete before the file was uploaded";
        }
    }
}

// The daemon did not die on its own: alive, nothing fatal in its log, no core.
void expect_daemon_healthy(const Sandbox& box) {
    EXPECT_TRUE(box.daemon_alive()) << box.log();
    const std::string log = box.log();
    for (const char* bad : {"daemon panicked", "terminate called", "Sanitizer", "Segmentation fault"}) {
        EXPECT_EQ(log.find(bad), std::string::npos) << bad << " in the daemon log:\n" << log;
    }
    for (const auto& p : tree(box.dir())) {
        const auto name = fs::path(p).filename().string();
        EXPECT_FALSE(name == "core" || name.starts_with("core.")) << "core file " << p;
    }
}

// A recording for source `robo <instance>`: two JSON traces; with `big` a
// third of about 18 MB (two chunks); with `video` a video trace as well
// (lossy.mp4 and trace.json).
std::vector<std::string> recording_script(int instance, bool big, bool video) {
    const std::string src = "robo " + std::to_string(instance);
    std::vector<std::string> s{"start " + src + " dataset=ds-" + std::to_string(instance)};
    if (video) s.push_back("video-active " + src);
    s.push_back("data " + src + " JOINT_POSITIONS count=200 size=200");
    s.push_back("data " + src + " JOINT_TORQUES name=left count=40");
    if (big) s.push_back("data " + src + " LIDAR count=180 size=100000");
    if (video) s.push_back("video " + src + " RGB_IMAGES name=front chunks=2 frames=6 width=64 height=48 fps=50");
    s.insert(s.end(), {"drain", "sleep 200", "stop " + src, "flush " + src});
    return s;
}

std::optional<std::int64_t> recording_of(const Sandbox& box, int instance) {
    auto rows = query(box.db_path(),
                      "SELECT recording_index FROM recordings WHERE robot_id = 'robo' AND robot_instance = " +
                          std::to_string(instance));
    if (rows.size() != 1) return std::nullopt;
    return rows[0].num("recording_index");
}

// Records and waits until the recording's traces are written.
void record(Sandbox& box, int instance, bool big, bool video = false) {
    const std::size_t traces = 2 + (big ? 1 : 0) + (video ? 1 : 0);
    auto script = recording_script(instance, big, video);
    script.insert(script.begin(), "wait-daemon 10000");
    auto run = box.producer(script);
    ASSERT_EQ(run.status, 0) << run.describe();
    std::optional<std::int64_t> index;
    ASSERT_TRUE(wait_until([&] { return (index = recording_of(box, instance)).has_value(); }, kLong)) << box.log();
    ASSERT_TRUE(box.wait_traces_final(*index, traces, kLong)) << box.log();
}

// Lets the endpoint's scripted refusal stand for 30 s from its first request,
// then lifts it; gives (and prints) how many requests it refused.
std::size_t refused_for_30s(const Sandbox& box, TestBackend& b, Endpoint endpoint, std::string_view what) {
    if (!b.wait_for([&] { return b.count(endpoint) >= 1; }, kLong)) {
        ADD_FAILURE() << "never asked for " << what << "\n" << box.log();
        b.clear_scripts();
        return 0;
    }
    std::this_thread::sleep_until(b.requests_to(endpoint).front().received_at + 30s);
    const std::size_t refused = b.count(endpoint);
    b.clear_scripts();
    std::cout << "[e2e] " << refused << " " << what << " refused in 30 s" << std::endl;
    return refused;
}

// --- the fault table --------------------------------------------------------------

struct Scenario {
    const char* name;
    EnvMap env;
    bool org_at_launch = true;
    // Scripts set up before the daemon starts.
    std::function<void(TestBackend&)> before;
    // After the first recording is written; may record more (instances 2, ...).
    std::function<void(Sandbox&, TestBackend&)> during;
    // Checks of its own once every trace is done.
    std::function<void(const TestBackend&)> check = nullptr;
};
void PrintTo(const Scenario& s, std::ostream* os) { *os << s.name; }

class E2eCloudFaultRoad : public ::testing::TestWithParam<Scenario> {};

TEST_P(E2eCloudFaultRoad, EveryTraceEndsUploadedIntactAndReportedOnce) {
    const Scenario& sc = GetParam();
    TestBackend backend;
    EnvMap env = sc.env;
    env["KRV_RECORDING_REAPER"] = "false";
    Sandbox box(env);
    go_online(box, backend, sc.org_at_launch ? std::optional<std::string>(kCloudOrg) : std::nullopt);
    if (HasFatalFailure()) return;
    if (sc.before) sc.before(backend);
    FileWatch watch(box.recordings_root(), backend);
    launch_online(box, backend);
    if (HasFatalFailure()) return;

    record(box, 1, true);
    if (HasFatalFailure()) return;
    if (sc.during) sc.during(box, backend);
    if (HasFatalFailure()) return;

    const auto traces = written_traces(box);
    ASSERT_GE(traces.size(), 3u);
    ASSERT_TRUE(wait_until([&] { return all_done(box, backend, traces); }, Millis(200s))) << box.log();
    expect_daemon_healthy(box);
    watch.stop();
    expect_road_held(box, backend, watch, traces);
    EXPECT_EQ(backend.scripts_pending(), 0u) << "the daemon got by without meeting every fault";
    if (sc.check) sc.check(backend);

    auto st = box.stop();
    ASSERT_TRUE(st) << st.error();
    EXPECT_EQ(*st, 0) << box.log();
}

INSTANTIATE_TEST_SUITE_P(
    Faults, E2eCloudFaultRoad,
    ::testing::Values(
        // Bursts on every endpoint of the road; 429 carries a Retry-After.
        Scenario{"bursts_503_429", {}, true,
                 [](TestBackend& b) {
                     const auto too_many = [] { return Reply::status(429).with_header("Retry-After", "1"); };
                     b.script(Endpoint::RecordingStart, Reply::status(503), 2);
                     b.script(Endpoint::BatchRegister, too_many(), 1);
                     b.script(Endpoint::BatchRegister, Reply::status(503), 1);
                     b.script(Endpoint::Upload, Reply::status(503), 2);
                     b.script(Endpoint::Upload, too_many(), 1);
                     b.script(Endpoint::BatchUpdate, Reply::status(503), 2);
                     b.script(Endpoint::TracesMetadata, too_many(), 1);
                     b.script(Endpoint::ExpectedTraceCount, Reply::status(503), 1);
                     b.script(Endpoint::RecordingStop, too_many(), 1);
                 },
                 nullptr},
        // Connections cut in the middle of a chunk (nothing stored), after a
        // chunk was stored (the reply lost), and in the middle of a reply.
        Scenario{"connection_resets", {}, true,
                 [](TestBackend& b) {
                     b.script(Endpoint::Upload, Reply::normal().reset_while_receiving(kChunk / 2), 1);
                     b.script(Endpoint::Upload, Reply::normal().reset_while_receiving(100), 1);
                     b.script(Endpoint::Upload, Reply::reset(), 1);
                     b.script(Endpoint::Upload, Reply::normal().reset_after(3), 1);
                     b.script(Endpoint::BatchRegister, Reply::normal().reset_while_receiving(10), 1);
                     b.script(Endpoint::BatchUpdate, Reply::normal().reset_while_receiving(5), 1);
                 },
                 nullptr},
        // Replies that never come: chunk PUTs (one stored, one not) hit the
        // chunk deadline, shortened for the test; a chunk reply hangs in its
        // body (30 s reply-body deadline); a registration hits the API
        // client's 30 s deadline.
        Scenario{"stalled_replies", {{"KRV_UPLOAD_CHUNK_TIMEOUT_MS", "5000"}}, true,
                 [](TestBackend& b) {
                     b.script(Endpoint::BatchRegister, Reply::status(503).stall(), 1);
                     b.script(Endpoint::Upload, Reply::normal().stall(), 1);
                     b.script(Endpoint::Upload, Reply::status(503).stall(), 1);
                     b.script(Endpoint::Upload, Reply::normal().stall_after(3), 1);
                 },
                 nullptr},
        // Sessions expire: one at its first PUT (404), the big file's after
        // its first chunk was stored (410); each is renewed and sent again.
        Scenario{"session_expiry", {}, true,
                 [](TestBackend& b) {
                     b.expire_sessions_at(0, 404, 1);
                     b.expire_sessions_at(kChunk, 410, 1);
                 },
                 [](Sandbox& box, TestBackend& b) {
                     ASSERT_TRUE(b.wait_for(
                         [&] {
                             std::size_t expired = 0;
                             for (const auto& s : b.sessions()) expired += s.expired_status != 0 ? 1 : 0;
                             return expired == 2 && b.count(Endpoint::ResumableUploadUrl) >= 2;
                         },
                         kLong))
                         << box.log();
                 }},
        // The backend refuses every connection for a minute once uploads
        // have begun (open ones are reset); a second recording is made while
        // it is away.
        Scenario{"backend_down_a_minute", {}, true,
                 [](TestBackend& b) { b.script(Endpoint::Upload, Reply::normal().delayed(Millis(500)), 2); },
                 [](Sandbox& box, TestBackend& b) {
                     ASSERT_TRUE(b.wait_for([&] { return b.count(Endpoint::Upload) >= 1; }, kLong)) << box.log();
                     b.go_down(Outage::Refuse, Millis(60s));
                     record(box, 2, false);
                 }},
        // Every upload PUT is refused (403) for 30 s: each trace is tried a few
        // times, with a growing pause between its attempts, not hundreds of
        // times; once the refusal ends the uploads go through.
        Scenario{"uploads_refused_30s", {}, true,
                 [](TestBackend& b) { b.script(Endpoint::Upload, Reply::status(403), TestBackend::kAlways); },
                 [](Sandbox& box, TestBackend& b) {
                     const std::size_t refused = refused_for_30s(box, b, Endpoint::Upload, "upload PUTs");
                     // Three traces, each tried at about 0, 5 and 15 s.
                     EXPECT_GE(refused, 3u);
                     EXPECT_LE(refused, 12u) << box.log();
                 }},
        // Every batch registration is refused (400) for 30 s: each batch is
        // claimed again after a growing pause, not at every drain; once the
        // refusal ends every trace registers and uploads.
        Scenario{"registrations_refused_30s", {}, true,
                 [](TestBackend& b) {
                     b.script(Endpoint::BatchRegister, Reply::status(400, "the batch does not fit"), TestBackend::kAlways);
                 },
                 [](Sandbox& box, TestBackend& b) {
                     const std::size_t refused = refused_for_30s(box, b, Endpoint::BatchRegister, "batch registrations");
                     // Each batch at about 0, 5 and 15 s; the traces of the
                     // recording may be claimed in up to three batches.
                     EXPECT_GE(refused, 2u);
                     EXPECT_LE(refused, 12u) << box.log();
                 }},
        // config.json names no organisation at launch: everything is recorded
        // and waits; once the organisation is written the road runs.
        Scenario{"org_id_after_recording", {}, false, nullptr,
                 [](Sandbox& box, TestBackend& b) {
                     EXPECT_EQ(b.count(Endpoint::RecordingStart), 0u);
                     EXPECT_EQ(b.count(Endpoint::BatchRegister), 0u);
                     EXPECT_EQ(b.count(Endpoint::Upload), 0u);
                     write_file(box.home() / ".korvalith" / "config.json",
                                Json{{"api_key", b.api_key()}, {"current_org_id", kCloudOrg}}.dump());
                 }},
        // Every upload session lives on a storage origin of its own (another
        // port), its URI its own authorisation; one of them expires and is
        // renewed there. The access token never reaches that origin.
        Scenario{"sessions_on_storage_origin", {}, true,
                 [](TestBackend& b) {
                     b.set_sessions_on_storage_origin(true);
                     b.expire_sessions_at(kChunk, 410, 1);
                 },
                 nullptr,
                 [](const TestBackend& b) {
                     const auto puts = b.requests_to(Endpoint::Upload);
                     EXPECT_FALSE(puts.empty());
                     for (const auto& r : puts) {
                         EXPECT_TRUE(r.storage_origin) << r.path;
                         EXPECT_FALSE(r.header("Authorization").has_value()) << r.path;
                     }
                     for (const auto& r : b.requests()) {
                         if (r.storage_origin) {
                             EXPECT_FALSE(r.header("Authorization").has_value()) << r.path;
                         }
                     }
                     EXPECT_GE(b.count(Endpoint::ResumableUploadUrl), 1u);
                 }}),
    [](const auto& info) { return std::string(info.param.name); });

// --- a refused progress report ------------------------------------------------------

// A backend that refuses the progress report for 30 s is asked again after a
// growing pause, not at every pass; once it accepts, the recording is
// reported and the reaper reclaims it.
TEST(E2eCloudRefusals, ARefusedProgressReportIsRetriedAfterAPauseAndTheRecordingIsThenReclaimed) {
    TestBackend backend;
    backend.script(Endpoint::TracesMetadata, Reply::status(400, "sizes refused"), TestBackend::kAlways);
    Sandbox box;  // the reaper on
    go_online(box, backend);
    launch_online(box, backend);
    if (HasFatalFailure()) return;
    record(box, 1, false);
    if (HasFatalFailure()) return;
    const auto index = recording_of(box, 1);
    ASSERT_TRUE(index.has_value());

    const std::size_t refused = refused_for_30s(box, backend, Endpoint::TracesMetadata, "progress reports");
    // At about 0, 5 and 15 s; a pass every 2 s would have made 15.
    EXPECT_GE(refused, 2u);
    EXPECT_LE(refused, 5u) << box.log();

    const fs::path rec_dir = box.recordings_root() / std::to_string(*index);
    EXPECT_TRUE(wait_until([&] { return box.recordings().empty() && !fs::exists(rec_dir); }, kLong)) << box.log();
    const auto reports = backend.requests_to(Endpoint::TracesMetadata);
    ASSERT_GT(reports.size(), refused);
    EXPECT_EQ(reports.back().status, 200);
    EXPECT_EQ(reports.size(), refused + 1) << "reported once accepted";
    EXPECT_NE(box.log().find("progress report failed"), std::string::npos);
    auto st = box.stop();
    ASSERT_TRUE(st) << st.error();
    EXPECT_EQ(*st, 0) << box.log();
}

// --- the kill run -----------------------------------------------------------------

// SIGKILLs the daemon at least 20 times at random moments while it uploads,
// relaunching it on the same HOME each time; a new recording is made in
// every life. Then one daemon is left to finish. E2E_SEED=<n> replays a run.
TEST(E2eCloudKills, SigkillAtRandomMomentsDuringUploadsLosesNothing) {
    constexpr int kKills = 21;
    std::uint64_t seed = std::random_device{}();
    if (const char* s = std::getenv("E2E_SEED")) seed = std::strtoull(s, nullptr, 10);
    std::cout << "[e2e] kill run seed: " << seed << " (replay with E2E_SEED=" << seed << ")" << std::endl;
    RecordProperty("seed", std::to_string(seed));
    std::mt19937_64 rng(seed);

    TestBackend backend;
    // Slow chunk replies keep uploads in flight long enough to be hit.
    backend.script(Endpoint::Upload, Reply::normal().delayed(Millis(150)), TestBackend::kAlways);
    Sandbox box;
    go_online(box, backend);
    ASSERT_FALSE(HasFatalFailure());
    FileWatch watch(box.recordings_root(), backend);
    std::vector<Clock::time_point> kills;

    int upload_kills = 0;
    // Traces are gathered in every life: the reaper may reclaim a recording
    // (rows included) once it is uploaded and reported.
    std::map<std::string, WrittenTrace> traces_by_id;
    const auto gather = [&] {
        for (auto& t : written_traces(box)) traces_by_id.emplace(t.trace_id, t);
    };
    for (int life = 1; life <= kKills; ++life) {
        SCOPED_TRACE("life " + std::to_string(life));
        launch_online(box, backend);
        ASSERT_FALSE(HasFatalFailure());
        const std::size_t puts_before = backend.count(Endpoint::Upload);
        // The first life records the big recording; every life adds one.
        record(box, life, life == 1, life == 1);
        ASSERT_FALSE(HasFatalFailure());
        gather();
        // Wait for a chunk PUT of this life (each life's recording brings
        // some), then a random moment.
        std::uniform_int_distribution<int> after_put(0, 250);
        ASSERT_TRUE(backend.wait_for([&] { return backend.count(Endpoint::Upload) > puts_before; }, kLong))
            << box.log();
        std::this_thread::sleep_for(Millis(after_put(rng)));
        ASSERT_TRUE(box.daemon_alive()) << "the daemon died on its own\n" << box.log();
        // A PUT of this life still waiting for its reply: the kill cuts an upload.
        const auto puts = backend.requests_to(Endpoint::Upload);
        bool cut = false;
        for (std::size_t i = puts_before; i < puts.size(); ++i) cut = cut || puts[i].status == 0;
        box.kill_daemon();
        kills.push_back(Clock::now());
        upload_kills += cut ? 1 : 0;
    }
    std::cout << "[e2e] " << kills.size() << " kills, " << upload_kills << " with a chunk PUT in flight" << std::endl;
    EXPECT_GE(upload_kills, 3) << "too few kills cut an upload";

    // The last life finishes the road.
    launch_online(box, backend);
    ASSERT_FALSE(HasFatalFailure());
    gather();
    std::vector<WrittenTrace> traces;
    for (const auto& [id, t] : traces_by_id) traces.push_back(t);
    EXPECT_EQ(traces.size(), static_cast<std::size_t>(2 * kKills + 2));
    ASSERT_TRUE(wait_until([&] { return all_done(box, backend, traces); }, Millis(180s))) << box.log();
    expect_daemon_healthy(box);
    watch.stop();
    expect_road_held(box, backend, watch, traces, kills);
    std::size_t repeated = 0;
    for (const auto& [id, at] : completion_times(backend)) repeated += at.size() > 1 ? 1 : 0;
    std::cout << "[e2e] " << traces.size() << " traces, " << repeated
              << " reported complete again after a kill lost the first report's acknowledgement" << std::endl;

    auto st = box.stop();
    ASSERT_TRUE(st) << st.error();
    EXPECT_EQ(*st, 0) << box.log();
}

// --- a kill while a trace is part-way through ---------------------------------------

// Where the kill lands: a trace whose earlier file is complete at the backend
// while its later file's request is in flight (a video trace: lossy.mp4 and
// trace.json), or a two-chunk file whose first chunk the backend holds while
// the daemon waits for that chunk's reply.
struct PartWay {
    const char* name;
    const char* data_type;
    bool big;
    bool video;
    // Over the trace's sessions at the backend: the moment to kill.
    std::function<bool(const std::vector<vessard::testing::UploadSession>&)> kill_now;
};
void PrintTo(const PartWay& p, std::ostream* os) { *os << p.name; }

class E2eCloudKillPartWay : public ::testing::TestWithParam<PartWay> {};

// After the relaunch no byte the backend already held is sent again: a file
// it holds complete gets only a status query, a file it holds in part resumes
// where it stands.
TEST_P(E2eCloudKillPartWay, NothingTheBackendHeldIsSentAgain) {
    const PartWay& pw = GetParam();
    TestBackend backend;
    // Slow replies hold every request in flight for a second.
    backend.script(Endpoint::Upload, Reply::normal().delayed(Millis(1000)), TestBackend::kAlways);
    Sandbox box(EnvMap{{"KRV_RECORDING_REAPER", "false"}});
    go_online(box, backend);
    ASSERT_FALSE(HasFatalFailure());
    FileWatch watch(box.recordings_root(), backend);
    launch_online(box, backend);
    ASSERT_FALSE(HasFatalFailure());
    record(box, 1, pw.big, pw.video);
    ASSERT_FALSE(HasFatalFailure());
    const auto traces = written_traces(box);
    std::string trace_id;
    for (const auto& t : traces) {
        if (t.data_type == pw.data_type) trace_id = t.trace_id;
    }
    ASSERT_FALSE(trace_id.empty()) << "no " << pw.data_type << " trace";
    const auto sessions_of_trace = [&] {
        std::vector<vessard::testing::UploadSession> out;
        for (auto& s : backend.sessions()) {
            if (s.trace_id == trace_id) out.push_back(std::move(s));
        }
        return out;
    };

    std::vector<vessard::testing::UploadSession> at_kill;
    ASSERT_TRUE(backend.wait_for([&] { return pw.kill_now(at_kill = sessions_of_trace()); }, kLong)) << box.log();
    box.kill_daemon();
    const std::vector<Clock::time_point> kills{Clock::now()};
    backend.clear_scripts();

    launch_online(box, backend);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(wait_until([&] { return all_done(box, backend, traces); }, Millis(120s))) << box.log();
    expect_daemon_healthy(box);
    watch.stop();
    expect_road_held(box, backend, watch, traces, kills);

    const WrittenTrace* trace = nullptr;
    for (const auto& t : traces) trace = t.trace_id == trace_id ? &t : trace;
    for (const auto& before : at_kill) {
        SCOPED_TRACE(before.filepath);
        const auto after = backend.session(before.uri);
        ASSERT_TRUE(after.has_value());
        EXPECT_TRUE(after->complete);
        const auto size = fs::file_size(box.recordings_root() / trace->rel_dir / fs::path(before.filepath).filename());
        const std::uint64_t sent_again = after->bytes_received - before.bytes_received;
        std::cout << "[e2e] " << before.filepath << ": " << before.stored << " of " << size
                  << " bytes held at the kill, " << sent_again << " sent after the relaunch" << std::endl;
        EXPECT_LE(sent_again, size - before.stored) << "bytes the backend held were sent again";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Kills, E2eCloudKillPartWay,
    ::testing::Values(
        PartWay{"later_file_of_a_video_trace", "RGB_IMAGES", false, true,
                [](const std::vector<vessard::testing::UploadSession>& sessions) {
                    bool earlier_complete = false;
                    bool later_started = false;
                    for (const auto& s : sessions) {
                        earlier_complete = earlier_complete || s.complete;
                        later_started = later_started || (!s.complete && s.puts > 0);
                    }
                    // Or the later file's only request completed it, its reply still held back.
                    std::size_t complete = 0;
                    for (const auto& s : sessions) complete += s.complete ? 1 : 0;
                    return sessions.size() >= 2 && earlier_complete && (later_started || complete >= 2);
                }},
        PartWay{"second_chunk_of_a_big_file", "LIDAR", true, false,
                [](const std::vector<vessard::testing::UploadSession>& sessions) {
                    for (const auto& s : sessions) {
                        if (!s.complete && s.stored >= kChunk) return true;
                    }
                    return false;
                }}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
