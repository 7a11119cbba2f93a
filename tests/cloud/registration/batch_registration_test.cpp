// Batch registration: what a request lists, what each outcome of the reply
// does to the trace, setbacks, and the groups rolled back without one.
#include "support.hpp"

#include "tests/support/env.hpp"
#include "vessard/src/cloud/coordinators/batch_registration.hpp"
#include "vessard_shared/src/log.hpp"

#include <fstream>
#include <map>
#include <set>
#include <thread>

namespace registration_test {
namespace {

namespace log = vessard_shared::log;

std::vector<std::string> paths_of(const api::TraceRegistration& item) {
    std::vector<std::string> out;
    for (const auto& f : item.cloud_files) out.push_back(f.filepath);
    return out;
}

// The WARN of this target naming `trace_id`, if any.
std::optional<log::CapturedLog::Event> warning_for(const log::CapturedLog& cap, const std::string& trace_id) {
    for (const auto& e : cap.events()) {
        if (e.level == log::Level::Warn && e.target == coord::kRegistrationTarget && e.field("trace_id") == trace_id)
            return e;
    }
    return std::nullopt;
}

TEST(RegistrationItems, ListTheFilesOfTheCodecTheTraceWasStartedWith) {
    struct Case {
        const char* name;
        std::optional<std::string> data_type, data_type_name, stored_codec, configured;
        std::vector<std::string> paths;
        std::optional<std::string> codec;
    };
    const std::string rgb = "RGB_IMAGES/front/";
    const std::vector<Case> cases = {
        {"colour, unset", "RGB_IMAGES", "front", std::nullopt, std::nullopt,
         {rgb + "lossy.mp4", rgb + "trace.json"}, "h264_medium"},
        {"colour, lossless configured", "RGB_IMAGES", "front", std::nullopt, "h264_lossless",
         {rgb + "lossy.mp4", rgb + "lossless.mp4", rgb + "trace.json"}, "h264_lossless"},
        {"colour, unknown setting", "RGB_IMAGES", "front", std::nullopt, "h264_turbo",
         {rgb + "lossy.mp4", rgb + "trace.json"}, "h264_medium"},
        // The configuration changed after the trace started: its own codec decides.
        {"started lossless, now medium", "RGB_IMAGES", "front", "h264_lossless", "h264_medium",
         {rgb + "lossy.mp4", rgb + "lossless.mp4", rgb + "trace.json"}, "h264_lossless"},
        {"started fast, now lossless", "RGB_IMAGES", "front", "h264_fast", "h264_lossless",
         {rgb + "lossy.mp4", rgb + "trace.json"}, "h264_fast"},
        {"depth, unnamed", "DEPTH_IMAGES", std::nullopt, std::nullopt, "h264_fast",
         {"DEPTH_IMAGES/_/lossy.mp4", "DEPTH_IMAGES/_/lossless.mp4", "DEPTH_IMAGES/_/trace.json"}, "h264_lossless"},
        {"letter case differs", "rgb_images", "front", std::nullopt, "h264_lossless", {"rgb_images/front/trace.json"},
         std::nullopt},
        {"json trace", "JOINTS", "arm", std::nullopt, "h264_lossless", {"JOINTS/arm/trace.json"}, std::nullopt},
        {"no data type", std::nullopt, std::nullopt, std::nullopt, std::nullopt, {"/_/trace.json"}, std::nullopt},
    };
    for (const auto& c : cases) {
        TraceRow row;
        row.trace_id = "t";
        row.data_type = c.data_type;
        row.data_type_name = c.data_type_name;
        row.video_codec = c.stored_codec;
        const auto item = coord::build_registration_item(row, "cloud-1", c.configured);
        EXPECT_EQ(paths_of(item), c.paths) << c.name;
        EXPECT_EQ(item.codec, c.codec) << c.name;
        EXPECT_EQ(item.data_type, c.data_type.value_or("")) << c.name;
        EXPECT_EQ(item.recording_id, "cloud-1") << c.name;
        for (const auto& f : item.cloud_files)
            EXPECT_EQ(f.content_type, f.filepath.ends_with(".mp4") ? "video/mp4" : "application/json") << c.name;
    }
}

TEST_F(Registration, OneRequestPerRecordingWithTheExactBody) {
    const auto a = recording("cloud-a");
    const auto b = recording("cloud-b");
    trace("rgb", a, "RGB_IMAGES", "front", "h264_medium");
    trace("imu", a, "IMU", std::nullopt);
    trace("depth", b, "DEPTH_IMAGES", "depth", "h264_lossless", "writing");  // registered before it is written
    drain();

    const auto requests = backend.requests_to(Endpoint::BatchRegister);
    ASSERT_EQ(requests.size(), 2u);
    std::map<std::string, std::string> body_of;  // by recording id
    for (const auto& r : requests) {
        EXPECT_EQ(r.path, std::string("/api/org/") + kOrg + "/recording/traces/batch-register");
        EXPECT_EQ(r.header("content-type"), "application/json");
        body_of[r.json()["traces"][0]["recording_id"]] = r.body;
    }
    const std::string rgb_item =
        R"({"recording_id":"cloud-a","data_type":"RGB_IMAGES","trace_id":"rgb","cloud_files":[)"
        R"({"filepath":"RGB_IMAGES/front/lossy.mp4","content_type":"video/mp4"},)"
        R"({"filepath":"RGB_IMAGES/front/trace.json","content_type":"application/json"}],"codec":"h264_medium"})";
    const std::string imu_item =
        R"({"recording_id":"cloud-a","data_type":"IMU","trace_id":"imu","cloud_files":[)"
        R"({"filepath":"IMU/_/trace.json","content_type":"application/json"}]})";
    const std::string a_body = body_of["cloud-a"];
    EXPECT_TRUE(a_body == R"({"traces":[)" + rgb_item + "," + imu_item + "]}" ||
                a_body == R"({"traces":[)" + imu_item + "," + rgb_item + "]}")
        << a_body;
    EXPECT_EQ(body_of["cloud-b"],
              R"({"traces":[{"recording_id":"cloud-b","data_type":"DEPTH_IMAGES","trace_id":"depth","cloud_files":[)"
              R"({"filepath":"DEPTH_IMAGES/depth/lossy.mp4","content_type":"video/mp4"},)"
              R"({"filepath":"DEPTH_IMAGES/depth/lossless.mp4","content_type":"video/mp4"},)"
              R"({"filepath":"DEPTH_IMAGES/depth/trace.json","content_type":"application/json"}],)"
              R"("codec":"h264_lossless"}]})");

    // Every trace registered with one session per file, stored compact with
    // sorted keys; only the written ones are queued for upload.
    for (const char* id : {"rgb", "imu", "depth"}) {
        EXPECT_EQ(col(id, "registration_status"), "registered") << id;
        const std::string uris = col(id, "upload_session_uris");
        const auto parsed = nlohmann::json::parse(uris);
        EXPECT_EQ(parsed.dump(), uris) << id;
    }
    EXPECT_EQ(nlohmann::json::parse(col("depth", "upload_session_uris")).size(), 3u);
    EXPECT_EQ(col("rgb", "upload_status"), "queued");
    EXPECT_EQ(col("imu", "upload_status"), "queued");
    EXPECT_EQ(col("depth", "upload_status"), "pending");
    const auto all = events();
    EXPECT_EQ(event_ids<ev::TraceRegistered>(all), (std::vector<std::string>{"depth", "imu", "rgb"}));
    EXPECT_EQ(event_ids<ev::TraceQueuedForUpload>(all), (std::vector<std::string>{"imu", "rgb"}));
}

TEST_F(Registration, EachOutcomeOfTheReply) {
    struct Case {
        const char* id;
        std::optional<std::string> data_type, name, codec;
        const char* status;
        std::optional<std::string> uris;  // stored
        std::optional<std::string> reason;  // of the setback
    };
    const std::vector<Case> cases = {
        {"registered", "RGB_IMAGES", "front", "h264_medium", "registered",
         R"({"RGB_IMAGES/front/lossy.mp4":"https://s/a","RGB_IMAGES/front/trace.json":"https://s/b"})", std::nullopt},
        {"empty-map", "IMU", std::nullopt, std::nullopt, "pending", std::nullopt,
         "backend registered trace without upload URIs"},
        // A map that leaves a file out, or names one the trace does not have.
        {"missing-file", "RGB_IMAGES", "side", "h264_medium", "pending", std::nullopt,
         "backend upload URIs do not match the trace's files"},
        {"extra-file", "IMU", "b", std::nullopt, "pending", std::nullopt,
         "backend upload URIs do not match the trace's files"},
        {"rejected", "IMU", "c", std::nullopt, "pending", std::nullopt, "quota exceeded"},
        {"rejected-bare", "IMU", "d", std::nullopt, "pending", std::nullopt, "backend rejected trace"},
        {"absent", "IMU", "e", std::nullopt, "pending", std::nullopt, "backend silently dropped trace"},
        {"registered-and-failed", "IMU", "f", std::nullopt, "registered", R"({"IMU/f/trace.json":"https://s/f"})",
         std::nullopt},
    };
    const auto rec = recording("cloud-o");
    for (const auto& c : cases) trace(c.id, rec, c.data_type, c.name, c.codec);
    // Keys out of order and an entry for a trace that was not sent.
    backend.script(Endpoint::BatchRegister, Reply::status(200, R"({"registered_traces":[)"
        R"({"trace_id":"registered","upload_session_uris":{"RGB_IMAGES/front/trace.json":"https://s/b","RGB_IMAGES/front/lossy.mp4":"https://s/a"}},)"
        R"({"trace_id":"empty-map","upload_session_uris":{}},)"
        R"({"trace_id":"missing-file","upload_session_uris":{"RGB_IMAGES/side/trace.json":"https://s/m"}},)"
        R"({"trace_id":"extra-file","upload_session_uris":{"IMU/b/trace.json":"https://s/x","IMU/b/lossless.mp4":"https://s/y"}},)"
        R"({"trace_id":"registered-and-failed","upload_session_uris":{"IMU/f/trace.json":"https://s/f"}},)"
        R"({"trace_id":"stranger","upload_session_uris":{"X/_/trace.json":"https://s/z"}}],)"
        R"("failed_traces":[{"trace_id":"rejected","error":"quota exceeded"},{"trace_id":"rejected-bare"},)"
        R"({"trace_id":"registered-and-failed","error":"no"}]})"));
    log::ScopedCapture cap;
    drain();

    ASSERT_EQ(backend.count(Endpoint::BatchRegister), 1u);
    const auto registered = event_ids<ev::TraceRegistered>(events());
    for (const auto& c : cases) {
        EXPECT_EQ(col(c.id, "registration_status"), c.status) << c.id;
        EXPECT_EQ(col(c.id, "upload_session_uris"), c.uris.value_or("NULL")) << c.id;
        EXPECT_EQ(std::count(registered.begin(), registered.end(), c.id), c.reason ? 0 : 1) << c.id;
        EXPECT_EQ(setbacks(c.id), c.reason ? 1u : 0u) << c.id;
        auto warning = warning_for(cap.log(), c.id);
        ASSERT_EQ(warning.has_value(), c.reason.has_value()) << c.id;
        if (warning) {
            EXPECT_EQ(warning->message, "trace registration setback; rolling back to pending for retry") << c.id;
            EXPECT_EQ(warning->field("reason"), c.reason) << c.id;
            EXPECT_EQ(warning->field("attempt"), "1") << c.id;
        }
    }
    EXPECT_EQ(col("stranger", "trace_id"), "NULL");
}

TEST_F(Registration, TheFifthSetbackMarksTheRegistrationFailed) {
    TempDir perf_dir;
    const fs::path perf_file = perf_dir.path() / "perf.jsonl";
    testkit::ScopedEnv on("KRV_PERF_METRICS", "1");
    testkit::ScopedEnv path("KRV_PERF_EVENTS_PATH", perf_file.string());
    const auto rec = recording("cloud-s");
    trace("said-why", rec, "IMU", "a");
    trace("said-nothing", rec, "IMU", "b");
    sql("UPDATE traces SET error_message = 'earlier'");
    backend.set_registration_policy([](const nlohmann::json& t) {
        RegistrationDecision d;
        d.kind = RegistrationDecision::Kind::Reject;
        if (t["trace_id"] == "said-why") d.error = "bad trace";
        return d;
    });
    log::ScopedCapture cap;
    for (std::uint32_t n = 1; n <= 4; ++n) {
        drain();
        for (const char* id : {"said-why", "said-nothing"}) {
            EXPECT_EQ(col(id, "registration_status"), "pending") << id << " setback " << n;
            EXPECT_EQ(setbacks(id), n) << id;
        }
    }
    drain();
    EXPECT_EQ(col("said-why", "registration_status"), "failed");
    EXPECT_EQ(col("said-why", "error_message"), "bad trace");
    EXPECT_EQ(col("said-nothing", "registration_status"), "failed");
    EXPECT_EQ(col("said-nothing", "error_message"), "NULL");
    EXPECT_EQ(setbacks("said-why"), 0u);

    std::vector<std::string> attempts;
    for (const auto& e : cap.log().events()) {
        if (e.field("trace_id") != "said-why") continue;
        attempts.push_back(e.message + " " + e.field("attempt").value_or("") + e.field("attempts").value_or(""));
    }
    const std::string retry = "trace registration setback; rolling back to pending for retry ";
    EXPECT_EQ(attempts, (std::vector<std::string>{
                            retry + "1", retry + "2", retry + "3", retry + "4",
                            "trace registration setback after retry budget exhausted; marking failed 5"}));

    // Failed is final: nothing more is claimed or sent.
    drain();
    EXPECT_EQ(backend.count(Endpoint::BatchRegister), 5u);

    // Each retry is a scheduled-retry performance event.
    std::ifstream in(perf_file);
    std::vector<nlohmann::ordered_json> retries;
    for (std::string line; std::getline(in, line);) {
        auto record = nlohmann::ordered_json::parse(line);
        if (record["phase"] == "retry_backoff" && record["trace_id"] == "said-why") retries.push_back(record);
    }
    ASSERT_EQ(retries.size(), 4u);
    EXPECT_EQ(retries[0]["event"], "scheduled");
    EXPECT_EQ(retries[0]["details"].dump(),
              R"({"retry_domain":"trace_registration","attempt":1,"next_poll_ms":500.0,"backoff_ms":500.0,"reason":"bad trace"})");
    EXPECT_FALSE(retries[0].contains("recording_index"));
}

// A group that cannot be sent goes back to pending without a setback and,
// unless it only waits for its recording's cloud id, is paused before it is
// claimed again: the drains during the pause send nothing and warn of
// nothing, while another recording's traces go on.
TEST_F(Registration, AGroupThatCannotBeSentIsRolledBackWithoutASetbackAndPaused) {
    batch_pacing = {1h, 1h};  // no pause ends during the test
    struct Case {
        const char* name;
        OrgId org_id;
        bool has_row;
        bool has_cloud_id;
        std::optional<int> refused_with;  // the batch request's status, every attempt
        std::optional<std::string> warning;
        std::size_t requests;  // by the first drain
        bool paused;
    };
    const std::vector<Case> cases = {
        {"no org id", std::nullopt, true, true, std::nullopt,
         "no current org_id configured yet; rolling traces back to pending", 0, true},
        {"no recording row", kOrg, false, true, std::nullopt, "recording row missing; rolling traces back to pending", 0,
         true},
        // Claimed again at every drain, silently, until the start notice stores the id.
        {"no cloud id yet", kOrg, true, false, std::nullopt, std::nullopt, 0, false},
        // HTTP 500 after the retries of the request policy (3 attempts).
        {"request fails", kOrg, true, true, 500, "batch register request failed", 3, true},
        {"request refused", kOrg, true, true, 400, "batch register request failed", 1, true},
    };
    int n = 0;
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        const std::string id = "t" + std::to_string(n++);
        org.first.send(k.org_id);
        const std::int64_t rec = k.has_row ? recording(k.has_cloud_id ? std::optional<std::string>("cloud-" + id)
                                                                       : std::nullopt)
                                           : 9999;
        trace(id, rec, "IMU", std::nullopt);
        backend.clear_requests();
        backend.clear_scripts();
        if (k.refused_with) backend.script(Endpoint::BatchRegister, Reply::status(*k.refused_with), TestBackend::kAlways);
        log::ScopedCapture cap;
        drain();
        EXPECT_EQ(backend.count(Endpoint::BatchRegister), k.requests);
        const std::string claimed_at = col(id, "last_updated");

        // Another recording's trace is not held up (it needs an org id like any).
        const std::string other = "other-" + id;
        trace(other, recording("cloud-" + other), "IMU", std::nullopt);
        backend.clear_scripts();
        drain();
        drain();
        EXPECT_EQ(col(id, "registration_status"), "pending");
        EXPECT_EQ(setbacks(id), 0u);
        EXPECT_EQ(c().batch_pacing().attempts(id), k.paused ? 1u : 0u);
        if (k.paused) {
            EXPECT_EQ(col(id, "last_updated"), claimed_at) << "claimed during its pause";
        } else {
            EXPECT_NE(col(id, "last_updated"), claimed_at) << "claimed again at the next drain";
        }
        EXPECT_EQ(col(other, "registration_status"), k.org_id ? "registered" : "pending");
        const auto requests = registered_bodies();
        ASSERT_EQ(requests.size(), k.requests + (k.org_id ? 1 : 0));
        for (std::size_t r = k.requests; r < requests.size(); ++r) {
            for (const auto& item : requests[r]) EXPECT_NE(item["trace_id"], id) << "sent during its pause";
        }
        EXPECT_EQ(event_ids<ev::TraceRegistered>(events()), k.org_id ? std::vector<std::string>{other}
                                                                      : std::vector<std::string>{});
        std::vector<std::string> warnings;
        for (const auto& e : cap.log().events())
            if (e.level == log::Level::Warn && e.target == coord::kRegistrationTarget) warnings.push_back(e.message);
        EXPECT_EQ(warnings, k.warning ? std::vector<std::string>{*k.warning} : std::vector<std::string>{});
        sql("DELETE FROM traces");
    }
}

// A paused batch is claimed again once its pause is over, the pause doubling
// while the backend keeps refusing; the trace that then registers is
// forgotten, so a later refusal starts from the first pause again.
TEST_F(Registration, ARefusedBatchIsTriedAgainAfterAGrowingPauseAndForgottenOnceRegistered) {
    batch_pacing = {100ms, 200ms};
    const auto rec = recording("cloud-r");
    trace("r1", rec, "IMU", std::nullopt);
    trace("r2", rec, "IMU", std::nullopt);
    backend.script(Endpoint::BatchRegister, Reply::status(400, "the batch does not fit"), 3);
    for (int drains = 0; drains < 2000 && col("r1", "registration_status") != "registered"; ++drains) {
        drain();
        std::this_thread::sleep_for(5ms);
    }
    ASSERT_EQ(col("r1", "registration_status"), "registered");
    EXPECT_EQ(col("r2", "registration_status"), "registered");
    // Three refusals, each one request for both traces, then the one that went through.
    const auto tries = backend.requests_to(Endpoint::BatchRegister);
    ASSERT_EQ(tries.size(), 4u);
    for (const auto& body : registered_bodies()) EXPECT_EQ(body.size(), 2u);
    // Each pause starts after a refusal arrived: 100 ms, then 200 ms (the cap).
    EXPECT_GE(tries[1].received_at - tries[0].received_at, 100ms);
    EXPECT_GE(tries[2].received_at - tries[1].received_at, 200ms);
    EXPECT_GE(tries[3].received_at - tries[2].received_at, 200ms);
    EXPECT_EQ(c().batch_pacing().attempts("r1"), 0u);
    EXPECT_EQ(c().batch_pacing().attempts("r2"), 0u);
    EXPECT_EQ(setbacks("r1"), 0u);
}

// A missing org id is warned of once, then told at DEBUG while it lasts; once
// an org id is configured that is told at INFO and the traces held back for
// want of it are registered at the next drain, their pauses forgotten. An org
// id that goes missing again is warned of again.
TEST_F(Registration, AMissingOrgIdIsWarnedOfOnceAndItsArrivalToldAtInfo) {
    batch_pacing = {1h, 1h};
    org.first.send(std::nullopt);
    const auto a = recording("cloud-a");
    const auto b = recording("cloud-b");
    trace("a1", a, "IMU", std::nullopt);
    trace("b1", b, "IMU", std::nullopt);
    log::ScopedCapture cap;
    drain();  // both recordings' groups
    trace("a2", a, "IMU", std::nullopt);
    drain();  // the new trace only: the others are paused
    drain();  // nothing to claim
    const char* missing = "no current org_id configured yet; rolling traces back to pending";
    auto lines = [&](log::Level level, std::string_view message) {
        std::size_t count = 0;
        for (const auto& e : cap.log().events())
            count += e.level == level && e.target == coord::kRegistrationTarget && e.message == message;
        return count;
    };
    EXPECT_EQ(lines(log::Level::Warn, missing), 1u);
    EXPECT_EQ(lines(log::Level::Debug, missing), 2u);
    EXPECT_EQ(backend.count(Endpoint::BatchRegister), 0u);

    org.first.send(std::string(kOrg));
    drain();
    EXPECT_EQ(lines(log::Level::Info, "current org_id configured; registering traces"), 1u);
    for (const char* id : {"a1", "a2", "b1"}) {
        EXPECT_EQ(col(id, "registration_status"), "registered") << id;
        EXPECT_EQ(c().batch_pacing().attempts(id), 0u) << id;
    }
    drain();
    EXPECT_EQ(lines(log::Level::Info, "current org_id configured; registering traces"), 1u) << "told once";

    org.first.send(std::nullopt);
    trace("a3", a, "IMU", std::nullopt);
    drain();
    EXPECT_EQ(lines(log::Level::Warn, missing), 2u) << "a new absence is warned of again";
}

// The pause of a trace that no claim can take any more (its recording
// cancelled, or its rows deleted) is forgotten at the next drain.
TEST_F(Registration, ThePauseOfATraceThatLeftIsForgotten) {
    batch_pacing = {1h, 1h};
    const auto cancelled = recording("cloud-c");
    const auto deleted = recording("cloud-d");
    const auto kept = recording("cloud-k");
    trace("c1", cancelled, "IMU", std::nullopt);
    trace("d1", deleted, "IMU", std::nullopt);
    trace("k1", kept, "IMU", std::nullopt);
    backend.script(Endpoint::BatchRegister, Reply::status(400), TestBackend::kAlways);
    drain();
    for (const char* id : {"c1", "d1", "k1"}) ASSERT_EQ(c().batch_pacing().attempts(id), 1u) << id;

    auto done = store->with_writer_blocking(
        [&](sqlite::Database& db) { return ops::mark_recording_cancelled(db, cancelled, 5); });
    ASSERT_TRUE(done.has_value());
    sql("DELETE FROM traces WHERE trace_id = 'd1'");
    drain();
    EXPECT_EQ(c().batch_pacing().attempts("c1"), 0u);
    EXPECT_EQ(c().batch_pacing().attempts("d1"), 0u);
    EXPECT_EQ(c().batch_pacing().attempts("k1"), 1u) << "still waiting for its pause";
}

TEST_F(Registration, ATraceWhoseNamesCannotFormPathsIsNeverSent) {
    const auto rec = recording("cloud-n");
    trace("fine", rec, "IMU", "left arm");  // any other text is a name
    trace("dot-dot", rec, "IMU", "..");
    trace("nested", rec, "IMU", "a/b");
    trace("dot-type", rec, ".", std::nullopt);
    drain();

    const auto bodies = registered_bodies();
    ASSERT_EQ(bodies.size(), 1u);
    ASSERT_EQ(bodies[0].size(), 1u);
    EXPECT_EQ(bodies[0][0]["trace_id"], "fine");
    EXPECT_EQ(col("fine", "registration_status"), "registered");
    for (const char* id : {"dot-dot", "nested", "dot-type"}) {
        EXPECT_EQ(col(id, "registration_status"), "failed") << id;
        EXPECT_EQ(col(id, "error_message"), "trace data type or name cannot form an upload path") << id;
    }
}

// A cancel wins over a registration under way: before the claim nothing is
// claimed; after the claim nothing is sent; while the request is out the
// reply does not overwrite it. Either way no trace of the recording is
// registered in the store or queued for upload.
TEST_F(Registration, ACancelIsNeverOverwrittenByARegistrationUnderWay) {
    enum class When { BeforeClaim, AfterClaim, DuringRequest };
    struct Case {
        const char* name;
        When when;
        std::size_t requests;
    };
    const std::vector<Case> cases = {
        {"before the claim", When::BeforeClaim, 0},
        {"after the claim", When::AfterClaim, 0},
        {"during the request", When::DuringRequest, 1},
    };
    int n = 0;
    for (const auto& k : cases) {
        const std::string id = "c" + std::to_string(n++);
        const auto rec = recording("cloud-" + id);
        trace(id, rec, "IMU", std::nullopt);
        backend.clear_requests();
        const auto cancel = [&] {
            auto done = store->with_writer_blocking(
                [&](sqlite::Database& db) { return ops::mark_recording_cancelled(db, rec, 5); });
            ASSERT_TRUE(done.has_value()) << k.name;
        };
        backend.set_registration_policy([&](const nlohmann::json&) {
            if (k.when == When::DuringRequest) cancel();
            return RegistrationDecision{};
        });
        if (k.when == When::BeforeClaim) {
            cancel();
            drain();
        } else {
            auto claimed = run([&]() -> Task<vessard::state::StoreResult<std::vector<vessard::state::TraceRow>>> {
                co_return co_await store->claim_traces_for_registration(50, 0.0);
            });
            ASSERT_TRUE(claimed.has_value()) << k.name;
            ASSERT_EQ(claimed->size(), 1u) << k.name;
            if (k.when == When::AfterClaim) cancel();
            run([&]() -> Task<void> { co_await c().register_batch(std::move(*claimed)); });
            drain();
        }
        EXPECT_EQ(backend.count(Endpoint::BatchRegister), k.requests) << k.name;
        EXPECT_EQ(col(id, "registration_status"), "failed") << k.name;
        EXPECT_EQ(col(id, "upload_status"), "failed") << k.name;
        EXPECT_TRUE(event_ids<ev::TraceRegistered>(events()).empty()) << k.name;
        EXPECT_EQ(setbacks(id), 0u) << k.name;
        backend.set_registration_policy({});
    }
}

// A `retrying` upload is queued again by promotion only once the uploader's
// pause for it is over; until then it stays where it is and nothing wakes the
// uploader for it.
TEST_F(Registration, PromotionLeavesAPausedUploadUntilItsPauseIsOver) {
    const auto rec = recording("cloud-p");
    struct Case {
        std::string id;
        std::optional<std::chrono::hours> paused_ago;  // none: never paused
        bool queued;
    };
    const std::vector<Case> cases = {
        {"never-paused", std::nullopt, true},
        {"pause-running", 0h, false},
        {"pause-over", 1h, true},
    };
    for (const auto& c : cases) {
        seed_trace(c.id, rec, "written", "registered", "retrying", seconds_ago(60));
        if (c.paused_ago) (void)pacing->attempt_unsettled(c.id, vessard::runtime::Clock::now() - *c.paused_ago);
    }
    (void)events();
    drain();
    const auto queued = event_ids<ev::TraceQueuedForUpload>(events());
    for (const auto& c : cases) {
        EXPECT_EQ(col(c.id, "upload_status"), c.queued ? "queued" : "retrying") << c.id;
        EXPECT_EQ(std::count(queued.begin(), queued.end(), c.id), c.queued ? 1 : 0) << c.id;
    }
}

}  // namespace
}  // namespace registration_test
