// vessard-test-backend: the loopback test backend (tests/support/test_backend.hpp)
// as a process of its own. It listens on 127.0.0.1 only, on a port the system
// chooses, serves every endpoint the daemon uses with the default answers and
// counts what it received, so that a daemon (KORVALITH_API_URL=<base URL>,
// config.json with the API key) or `curl` can be pointed at it.
//
//   vessard-test-backend --api-key KEY --info-file info --stats-file stats &
//   ... ; kill -TERM $!        # prints the final counts and exits 0
//
// `--refuse ENDPOINT=STATUS` (repeatable) answers every request to that
// endpoint with that status, e.g. --refuse batch-register=400.
//
// Output: "listening on <base URL>" once the port is open, and at the end the
// final counts in the stats line's form:
//   uploads_complete=N upload_bytes_complete=B upload_bytes_stored=S
//   upload_bytes_received=R upload_puts=P requests=Q connections=C
//   batch_register=N traces_metadata=N expected_trace_count=N
// (bytes of complete objects, bytes held by every session, body bytes PUT to
// upload sessions re-sends included, PUTs to upload sessions, requests and
// connections accepted, requests to three endpoints).
#include "tests/support/test_backend.hpp"

#include <signal.h>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

using vessard::testing::Endpoint;
using vessard::testing::TestBackend;
using vessard::testing::TestBackendOptions;

constexpr Endpoint kEndpoints[] = {
    Endpoint::VerifyApiKey,   Endpoint::RecordingStart,     Endpoint::RecordingStop,
    Endpoint::RecordingCancel, Endpoint::BatchRegister,     Endpoint::ResumableUploadUrl,
    Endpoint::BatchUpdate,    Endpoint::TracesMetadata,     Endpoint::ExpectedTraceCount,
    Endpoint::Health,         Endpoint::NotificationStream, Endpoint::Upload,
};

// The endpoints --refuse may name.
constexpr std::pair<std::string_view, Endpoint> kRefusable[] = {
    {"recording-start", Endpoint::RecordingStart},   {"recording-stop", Endpoint::RecordingStop},
    {"batch-register", Endpoint::BatchRegister},     {"resumable-upload-url", Endpoint::ResumableUploadUrl},
    {"batch-update", Endpoint::BatchUpdate},         {"traces-metadata", Endpoint::TracesMetadata},
    {"expected-trace-count", Endpoint::ExpectedTraceCount}, {"upload", Endpoint::Upload},
};

std::string stats_line(const TestBackend& backend) {
    std::uint64_t complete = 0, bytes_complete = 0, stored = 0, received = 0, puts = 0;
    for (const auto& s : backend.sessions()) {
        if (s.complete) {
            ++complete;
            bytes_complete += s.stored;
        }
        stored += s.stored;
        received += s.bytes_received;
        puts += s.puts;
    }
    std::size_t requests = 0;
    for (auto e : kEndpoints) requests += backend.count(e);
    return fmt::format(
        "uploads_complete={} upload_bytes_complete={} upload_bytes_stored={} upload_bytes_received={} upload_puts={} "
        "requests={} connections={} batch_register={} traces_metadata={} expected_trace_count={}",
        complete, bytes_complete, stored, received, puts, requests, backend.connections_accepted(),
        backend.count(Endpoint::BatchRegister), backend.count(Endpoint::TracesMetadata),
        backend.count(Endpoint::ExpectedTraceCount));
}

// Replaces `path` with `text` in one rename, so a reader never sees half a file.
bool write_atomically(const std::filesystem::path& path, const std::string& text) {
    const std::filesystem::path tmp = path.string() + ".tmp";
    {
        std::ofstream out(tmp, std::ios::trunc);
        out << text << '\n';
        if (!out.flush()) return false;
    }
    std::error_code ec;
    std::filesystem::rename(tmp, path, ec);
    return !ec;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"Runs the loopback test backend (127.0.0.1, a port the system chooses) until SIGTERM or SIGINT."};
    std::string api_key = TestBackendOptions{}.api_key;
    std::string info_file;
    std::string stats_file;
    long interval_ms = 100;
    app.add_option("--api-key", api_key, "the API key verify-api-key accepts (default \"test-api-key\")");
    app.add_option("--info-file", info_file, "write the base URL to this file once listening");
    app.add_option("--stats-file", stats_file, "keep the current counts (one line) in this file");
    app.add_option("--stats-interval", interval_ms, "milliseconds between updates of --stats-file (default 100)")
        ->check(CLI::Range(10L, 60000L));
    std::vector<std::string> refusals;
    app.add_option("--refuse", refusals, "ENDPOINT=STATUS: answer every request to the endpoint with the status");
    CLI11_PARSE(app, argc, argv);

    // Taken by sigtimedwait below, never by a handler. A shell starts a
    // background job with SIGINT ignored, and an ignored signal is discarded
    // even while blocked: back to the default action first.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    ::signal(SIGTERM, SIG_DFL);
    ::signal(SIGINT, SIG_DFL);

    TestBackendOptions options;
    options.api_key = api_key;
    options.keep_object_bytes = false;  // sizes and CRCs only: uploads may be many GiB
    TestBackend backend(std::move(options));
    for (const auto& refusal : refusals) {
        const auto eq = refusal.find('=');
        const std::string name = refusal.substr(0, eq);
        int status = 0;
        if (eq != std::string::npos) status = std::atoi(refusal.c_str() + eq + 1);
        const auto* known = std::find_if(std::begin(kRefusable), std::end(kRefusable),
                                         [&](const auto& entry) { return entry.first == name; });
        if (known == std::end(kRefusable) || status < 100 || status > 599) {
            fmt::print(stderr, "vessard-test-backend: --refuse wants ENDPOINT=STATUS, got {}\n", refusal);
            return 2;
        }
        backend.script(known->second, vessard::testing::Reply::status(status), TestBackend::kAlways);
    }

    if (!info_file.empty() && !write_atomically(info_file, backend.base_url())) {
        fmt::print(stderr, "vessard-test-backend: cannot write {}\n", info_file);
        return 1;
    }
    fmt::print("listening on {}\n", backend.base_url());
    std::fflush(stdout);

    const timespec interval{interval_ms / 1000, (interval_ms % 1000) * 1000000};
    for (;;) {
        const int sig = sigtimedwait(&stop_signals, nullptr, &interval);
        if (sig == SIGTERM || sig == SIGINT) break;
        if (sig < 0 && errno != EAGAIN && errno != EINTR) {
            fmt::print(stderr, "vessard-test-backend: sigtimedwait failed\n");
            return 1;
        }
        if (!stats_file.empty()) write_atomically(stats_file, stats_line(backend));
    }
    const std::string last = stats_line(backend);
    if (!stats_file.empty()) write_atomically(stats_file, last);
    fmt::print("{}\n", last);
    std::fflush(stdout);
    return 0;
}
