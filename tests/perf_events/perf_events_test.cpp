/*
 * Tests that record_perf_event appends one JSON line per call to the file named by
 * KRV_PERF_EVENTS_PATH, and only while KRV_PERF_METRICS holds an accepted switch value. The
 * fixture saves and clears the three variables before each test and restores them afterwards. It
 * also gives each test a fresh temporary directory, so records never reach a real event file. Each
 * test sets variables through enable or setenv, records, and reads the file back with lines or
 * content. The checks cover key order, number formats, text replacement and whole-line writes
 * under concurrency.
 */
#include "vessard/src/perf_events/perf_events.hpp"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using vessard::perf_events::Details;
using vessard::perf_events::record_perf_event;
using namespace std::chrono_literals;

namespace {

// A scratch directory and the three variables, restored afterwards.
class PerfEvents : public testing::Test {
protected:
    // Every variable is cleared so each test starts with recording off and no case id; its
    // previous value, or its absence, is kept in saved_ at the same index as in kVars.
    void SetUp() override {
        for (const char* name : kVars) {
            const char* v = std::getenv(name);
            saved_.emplace_back(v ? std::optional<std::string>(v) : std::nullopt);
            ::unsetenv(name);
        }
        // mkdtemp rewrites the trailing XXXXXX in place and creates a unique directory, which is
        // why a mutable copy of the template is passed.
        std::string tmpl = (fs::temp_directory_path() / "perf-events-XXXXXX").string();
        dir_ = ::mkdtemp(tmpl.data());
        path_ = dir_ / "events.jsonl";
    }
    void TearDown() override {
        for (std::size_t i = 0; i < 3; ++i) {
            if (saved_[i]) {
                ::setenv(kVars[i], saved_[i]->c_str(), 1);
            } else {
                ::unsetenv(kVars[i]);
            }
        }
        fs::remove_all(dir_);
    }
    void enable(const char* sw = "1") {
        ::setenv("KRV_PERF_METRICS", sw, 1);
        ::setenv("KRV_PERF_EVENTS_PATH", path_.c_str(), 1);
    }
    // A missing file gives an empty vector, since getline fails at once on a stream that did not
    // open; tests rely on this to count zero records.
    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        std::ifstream in(path_);
        for (std::string l; std::getline(in, l);) out.push_back(l);
        return out;
    }
    // Unlike lines, this keeps the newlines, so the file's final byte can be checked.
    std::string content() const {
        std::ifstream in(path_);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    static void record_plain() { record_perf_event("upload", "started", std::nullopt, std::nullopt, std::nullopt, Details::object()); }

    static constexpr const char* kVars[3] = {"KRV_PERF_METRICS", "KRV_PERF_EVENTS_PATH", "KRV_PERF_CASE_ID"};
    std::vector<std::optional<std::string>> saved_;
    fs::path dir_;
    fs::path path_;
};

// Wall-clock nanoseconds since the epoch, taken before and after recording to bracket the written
// timestamp_unix_ns.
std::uint64_t now_ns() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

}  // namespace

TEST_F(PerfEvents, RecordsKeysInOrderWithTheirNumberFormats) {
    enable();
    ::setenv("KRV_PERF_CASE_ID", "case-7", 1);
    Details details = Details::object();
    details["zeta"] = 1;
    // zeta is added before alpha and the expected line keeps that order, so details are written in
    // insertion order, not sorted.
    details["alpha"] = {true, nullptr, "x"};
    auto before = now_ns();
    record_perf_event("upload", "started", std::nullopt, std::nullopt, std::nullopt, details);
    record_perf_event("video_encoding", "completed", -5, "trace-1", 1500ms, Details::object());
    record_perf_event("retry_backoff", "scheduled", 3, std::nullopt, 2500us, Details{{"attempt", 2}});
    // Details() is not an object and is written as null; elapsed times become milliseconds with a
    // fraction, so 2500 us gives 2.5 and 0 ns gives 0.0.
    record_perf_event("holdback", "completed", std::nullopt, std::nullopt, 0ns, Details());
    auto after = now_ns();

    auto got = lines();
    ASSERT_EQ(got.size(), 4u) << content();
    std::smatch m;
    const std::regex plain(
        R"(^\{"schema_version":1,"timestamp_unix_ns":(\d+),"case_id":"case-7","component":"daemon",)"
        R"("phase":"upload","event":"started","details":\{"zeta":1,"alpha":\[true,null,"x"\]\}\}$)");
    ASSERT_TRUE(std::regex_match(got[0], m, plain)) << got[0];
    auto ts = std::stoull(m[1].str());
    EXPECT_GE(ts, before);
    EXPECT_LE(ts, after);

    // Optional keys come after details, in this order; 1.5 s is 1500.0.
    EXPECT_TRUE(got[1].ends_with(R"("details":{},"recording_index":-5,"trace_id":"trace-1","elapsed_ms":1500.0})"))
        << got[1];
    EXPECT_TRUE(got[2].ends_with(R"("details":{"attempt":2},"recording_index":3,"elapsed_ms":2.5})")) << got[2];
    EXPECT_TRUE(got[3].ends_with(R"("event":"completed","details":null,"elapsed_ms":0.0})")) << got[3];
    EXPECT_TRUE(content().ends_with("}\n"));
}

TEST_F(PerfEvents, SwitchValues) {
    struct Case {
        const char* value;
        bool on;
    };
    // Accepted values are 1, on, yes and true in any letter case once surrounding whitespace,
    // Unicode spaces included, is trimmed; anything else, an empty value or bytes that are not
    // UTF-8 leave recording off.
    for (auto c : {Case{"1", true}, Case{"on", true}, Case{"yes", true}, Case{"true", true}, Case{"  TRUE \t", true},
                   Case{"Yes", true}, Case{"ON", true}, Case{"\u00a0true\u3000", true}, Case{"2", false},
                   Case{"enabled", false}, Case{"y", false}, Case{"", false}, Case{"0", false}, Case{"off", false},
                   Case{"t rue", false}, Case{"\xff", false}}) {
        SCOPED_TRACE(c.value);
        // Removing the file each round lets its existence show whether this value alone caused a
        // write.
        fs::remove(path_);
        enable(c.value);
        EXPECT_EQ(vessard::perf_events::perf_metrics_switch_on(), c.on);
        record_plain();
        EXPECT_EQ(fs::exists(path_), c.on);
    }
    ::unsetenv("KRV_PERF_METRICS");
    EXPECT_FALSE(vessard::perf_events::perf_metrics_switch_on());
}

TEST_F(PerfEvents, NothingIsWrittenWithoutAUsablePath) {
    ::setenv("KRV_PERF_METRICS", "1", 1);
    record_plain();  // no path: nothing anywhere
    EXPECT_TRUE(fs::is_empty(dir_));

    ::setenv("KRV_PERF_EVENTS_PATH", (dir_ / "missing" / "events.jsonl").c_str(), 1);
    record_plain();  // the directory is not created; the record is dropped
    EXPECT_FALSE(fs::exists(dir_ / "missing"));

    std::string invalid = (dir_ / "bad\xff.jsonl").string();
    ::setenv("KRV_PERF_EVENTS_PATH", invalid.c_str(), 1);
    record_plain();  // not valid Unicode: off
    EXPECT_TRUE(fs::is_empty(dir_));
}

// case_id is always written: unset or non-UTF-8 values become the empty string, while valid text
// keeps its accents and has its quotes JSON-escaped.
TEST_F(PerfEvents, CaseIdIsEmptyWhenUnsetOrInvalid) {
    enable();
    record_plain();
    ::setenv("KRV_PERF_CASE_ID", "\xfe\xff", 1);
    record_plain();
    ::setenv("KRV_PERF_CASE_ID", "r\u00e9sum\u00e9 \"7\"", 1);
    record_plain();
    auto got = lines();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_NE(got[0].find(R"("case_id":"",)"), std::string::npos) << got[0];
    EXPECT_NE(got[1].find(R"("case_id":"",)"), std::string::npos) << got[1];
    EXPECT_NE(got[2].find("\"case_id\":\"r\u00e9sum\u00e9 \\\"7\\\"\","), std::string::npos) << got[2];
}

// Invalid UTF-8 in a caller's text does not stop the record.
TEST_F(PerfEvents, InvalidTextFromTheCallerIsReplaced) {
    enable();
    record_perf_event("upload", "failed", std::nullopt, "t\xff", std::nullopt, Details{{"error", "bad \xfe byte"}});
    auto got = lines();
    ASSERT_EQ(got.size(), 1u);
    // The byte 0xFF in the trace id becomes U+FFFD, encoded as EF BF BD, and the record is still
    // written.
    EXPECT_NE(got[0].find("\"trace_id\":\"t\xef\xbf\xbd\""), std::string::npos) << got[0];
}

// Concurrent callers: whole lines, never interleaved; and the file is opened
// anew for every record, so it may move away in between.
TEST_F(PerfEvents, ConcurrentRecordsStayWholeLines) {
    enable();
    constexpr int kThreads = 8, kEach = 100;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < kEach; ++i) {
                // 200 bytes of padding make each line long, so unsynchronised writes would be
                // likely to split or mix lines; each thread passes its index as recording_index.
                record_perf_event("upload", "completed", t, "trace-" + std::to_string(i), 1ms,
                                  Details{{"padding", std::string(200, 'p')}});
            }
        });
    }
    for (auto& th : threads) th.join();
    auto got = lines();
    ASSERT_EQ(got.size(), std::size_t{kThreads * kEach});
    for (const auto& l : got) {
        // Parsing with exceptions off yields a discarded value for a torn or merged line instead
        // of throwing.
        auto j = nlohmann::ordered_json::parse(l, nullptr, false);
        ASSERT_FALSE(j.is_discarded()) << l;
        EXPECT_EQ(j["elapsed_ms"].get<double>(), 1.0);
    }

    // After the rename the next record creates a new file at the configured path holding only that
    // line, so no handle is kept open between records.
    fs::rename(path_, dir_ / "moved.jsonl");
    record_plain();
    EXPECT_EQ(lines().size(), 1u);
}
