// Helpers of the online end-to-end tests: a sandboxed daemon pointed at the
// loopback test backend, and the backend's view of the cloud road
// (registrations, completion reports, uploaded objects) read back against
// the daemon's recordings directory and state database.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <set>
#include <string>

#include "tests/e2e/harness.hpp"
#include "tests/support/test_backend.hpp"

namespace e2e {

inline constexpr auto kCloudLong = std::chrono::milliseconds(120s);
inline constexpr const char* kCloudOrg = "org-1";

// Points the sandbox's daemon at the loopback backend with an API key and,
// when given, an organisation. Never launch online without this: the
// default base URL is a real host.
inline void go_online(Sandbox& box, const vessard::testing::TestBackend& backend,
                      std::optional<std::string> org = kCloudOrg) {
    ASSERT_TRUE(backend.base_url().starts_with("http://127.0.0.1:")) << backend.base_url();
    box.env().erase("KRV_OFFLINE");
    box.env()["KORVALITH_API_URL"] = backend.base_url();
    Json config{{"api_key", backend.api_key()}};
    if (org) config["current_org_id"] = *org;
    write_file(box.home() / ".korvalith" / "config.json", config.dump());
}

inline void launch_online(Sandbox& box, const vessard::testing::TestBackend& backend) {
    ASSERT_EQ(box.env().count("KRV_OFFLINE"), 0u);
    ASSERT_EQ(box.env().at("KORVALITH_API_URL"), backend.base_url());
    auto pid = box.launch();
    ASSERT_TRUE(pid) << pid.error();
}

// How many batch-update bodies mark each trace UPLOAD_COMPLETE.
inline std::map<std::string, int> completions(const vessard::testing::TestBackend& backend) {
    std::map<std::string, int> out;
    for (const auto& r : backend.requests_to(vessard::testing::Endpoint::BatchUpdate)) {
        auto j = r.json();
        if (!j.is_object() || !j.contains("updates")) continue;
        for (const auto& [trace_id, update] : j["updates"].items()) {
            if (update.value("status", "") == "UPLOAD_COMPLETE") ++out[trace_id];
        }
    }
    return out;
}

// Trace ids the backend was asked to register (requests answered 200).
inline std::set<std::string> registered(const vessard::testing::TestBackend& backend) {
    std::set<std::string> out;
    for (const auto& r : backend.requests_to(vessard::testing::Endpoint::BatchRegister)) {
        if (r.status != 200) continue;
        auto j = r.json();
        if (!j.is_object() || !j.contains("traces")) continue;
        for (const auto& t : j["traces"]) out.insert(t.value("trace_id", ""));
    }
    return out;
}

inline std::size_t complete_sessions(const vessard::testing::TestBackend& backend) {
    std::size_t n = 0;
    for (const auto& s : backend.sessions()) n += s.complete ? 1 : 0;
    return n;
}

// The recording is settled in the daemon's own books: stop noticed, progress
// reported, every trace uploaded with its completion stamped.
inline bool settled(const Sandbox& box, std::int64_t recording_index) {
    auto rec = query(box.db_path(), "SELECT * FROM recordings WHERE recording_index = " +
                                        std::to_string(recording_index));
    if (rec.size() != 1 || rec[0].is_null("backend_stop_notified_at") ||
        rec[0].text("progress_reported") != "reported")
        return false;
    auto open = query(box.db_path(),
                      "SELECT trace_id FROM traces WHERE recording_index = " + std::to_string(recording_index) +
                          " AND (upload_status != 'uploaded' OR completion_reported_at IS NULL)");
    return open.empty();
}

// Every file the trace's sessions name was uploaded complete and equals the
// local file byte for byte, with the CRC the backend computed.
inline void expect_uploaded_identical(const Sandbox& box, const vessard::testing::TestBackend& backend,
                                      const Row& trace, const std::string& recording_id) {
    using vessard::testing::TestBackend;
    SCOPED_TRACE(trace.text("data_type") + " " + trace.text("trace_id"));
    int files = 0;
    std::set<std::string> filepaths;
    for (const auto& s : backend.sessions()) {
        if (s.trace_id != trace.text("trace_id") || !s.complete) continue;
        if (!filepaths.insert(s.filepath).second) continue;  // a re-registered file: the first complete one
        ++files;
        EXPECT_EQ(s.recording_id, recording_id);
        auto local = read_file(box.trace_dir(trace) / fs::path(s.filepath).filename());
        ASSERT_FALSE(local.empty()) << s.filepath;
        auto stored = backend.object(recording_id, s.filepath);
        ASSERT_TRUE(stored) << s.filepath;
        EXPECT_TRUE(*stored == local) << s.filepath << ": " << stored->size() << " bytes uploaded, " << local.size()
                                      << " on disk";
        EXPECT_EQ(TestBackend::crc32c(*stored), TestBackend::crc32c(local));
    }
    EXPECT_GE(files, 1) << "no complete upload";
}

}  // namespace e2e
