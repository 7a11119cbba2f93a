// Upload throughput of the resumable transfer: a 1 GiB file sent in 16 MiB
// chunks to the loopback test backend, beside `curl` PUTting the same bytes
// in the same chunks (one process, one connection, the same headers) to the
// same server in the same run. Then the CRC-32C rate beside the library's
// table-driven routine, and the peak memory of a separate process running
// 16 uploads at once beside the same process idle.
//
//   bench_upload [size-in-MiB]                 (default 1024)
//   bench_upload --rss-child <root> <api-url> <token> <uri>...   (internal)
#include "tests/support/child.hpp"
#include "tests/support/test_backend.hpp"
#include "vessard/src/api/auth.hpp"
#include "vessard/src/api/client.hpp"
#include "vessard/src/cloud/coordinators/upload_transfer.hpp"
#include "vessard/src/runtime/mpsc.hpp"
#include "vessard/src/runtime/task.hpp"
#include "vessard/src/runtime/watch.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>
#include <isa-l/crc.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace api = vessard::api;
namespace co = vessard::cloud::coordinators;
namespace fs = std::filesystem;
namespace rt = vessard::runtime;
namespace st = vessard::state;
using Clock = std::chrono::steady_clock;
using vessard::runtime::Task;
using vessard::testing::TestBackend;

// Bytes in a mebibyte; sizes in this file are counted in these units.
constexpr std::uint64_t MiB = 1024 * 1024;

[[noreturn]] void die(const std::string& what) {
    fmt::print(stderr, "bench_upload: {}\n", what);
    std::exit(1);
}

// mkdtemp fills the XXXXXX in tmpl itself, so the modified string is the new directory's path.
fs::path temp_dir() {
    std::string tmpl = (fs::temp_directory_path() / "vessard-bench-upload-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) die("mkdtemp failed");
    return tmpl;
}

// Pseudo-random bytes, written once.
void write_file(const fs::path& p, std::uint64_t size) {
    fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary);
    std::vector<std::uint64_t> block(MiB / 8);
    std::uint64_t x = 0x9E3779B97F4A7C15ull;
    for (std::uint64_t done = 0; done < size; done += MiB) {
        for (auto& v : block) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            v = x;
        }
        out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(std::min(MiB, size - done)));
    }
}

// An auth provider that hands back the same token every time; reload succeeds without changing it.
class StaticToken final : public api::AuthProvider {
public:
    explicit StaticToken(std::string t) : token_(std::move(t)) {}
    Task<api::AuthResult<std::string>> access_token() override { co_return token_; }
    Task<api::AuthResult<void>> reload() override { co_return api::AuthResult<void>{}; }

private:
    std::string token_;
};

// The handles of a transfer whose progress goes nowhere in particular.
struct Harness {
    std::shared_ptr<api::ApiClient> client;
    rt::mpsc::Receiver<st::TraceWriterMessage> writer_rx;
    rt::mpsc::Receiver<co::StatusUpdateMessage> status_rx;
    rt::watch::Sender<std::optional<std::string>> org;
    co::TransferHandles handles;
};

// The harness lives on the heap, so moving the unique_ptr never moves the channel ends or handles
// that running transfers use.
std::unique_ptr<Harness> make_harness(const std::string& base_url, const std::string& token) {
    api::ApiClientConfig config;
    config.base_url = base_url;
    auto made = api::ApiClient::create(std::move(config), std::make_shared<StaticToken>(token));
    if (!made) die(made.error().display());
    auto [writer_tx, writer_rx] = rt::mpsc::unbounded_channel<st::TraceWriterMessage>();
    auto [status_tx, status_rx] = rt::mpsc::unbounded_channel<co::StatusUpdateMessage>();
    auto [org_tx, org_rx] = rt::watch::channel<std::optional<std::string>>("org-bench");
    auto h = std::unique_ptr<Harness>(new Harness{*made, std::move(writer_rx), std::move(status_rx), std::move(org_tx),
                                                  co::TransferHandles{.api = *made,
                                                                      .trace_events = st::TraceEventWriter(writer_tx),
                                                                      .events = st::events::new_event_bus(),
                                                                      .org_id = org_rx,
                                                                      .status_updates = status_tx,
                                                                      .settings = {}}});
    return h;
}

// file_name matches the lossy.mp4 that main writes into each trace directory, and file_path
// matches the path every bench session is created with.
co::ArtefactSpec spec(const std::string& uri, const fs::path& trace_dir) {
    co::ArtefactSpec a;
    a.session_uri = uri;
    a.trace_id = "bench";
    a.recording_index = 1;
    a.recording_id = "rec-bench";
    a.trace_dir = trace_dir;
    a.file_name = "lossy.mp4";
    a.file_path = "RGB_IMAGES/bench/lossy.mp4";
    a.content_type = "video/mp4";
    return a;
}

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Our transfer of the file to a fresh session: seconds taken.
double run_transfer(TestBackend& backend, const fs::path& trace_dir, std::uint64_t size) {
    // Creates a new session each round, so no round resumes from bytes an earlier one stored.
    const std::string uri = backend.create_session("rec-bench", "RGB_IMAGES/bench/lossy.mp4");
    rt::Runtime runtime(4);
    auto h = make_harness(backend.base_url(), backend.access_token());
    // The clock starts after the runtime and harness are built, so only the transfer itself is
    // timed.
    const auto start = Clock::now();
    auto result = runtime.block_on([&]() -> Task<co::TransferResult> {
        auto a = spec(uri, trace_dir);
        auto r = co_await co::transfer_artefact(std::move(a), h->handles);
        co_return r;
    });
    const double secs = seconds_since(start);
    if (!result) die("transfer failed: " + result.error().message);
    const auto s = backend.session(uri);
    // Confirms the backend received the whole file before the time is accepted.
    if (!s || !s->complete || s->stored != size) die("transfer left the session incomplete");
    return secs;
}

// curl PUTting the same chunks with the same headers over one connection.
double run_curl(TestBackend& backend, const fs::path& dir, std::uint64_t size) {
    const std::string uri = backend.create_session("rec-bench", "RGB_IMAGES/bench/lossy.mp4");
    const fs::path config = dir / "curl.conf";
    {
        std::ofstream out(config);
        for (std::uint64_t at = 0, i = 0; at < size; at += co::kUploadChunkSize, ++i) {
            const std::uint64_t end = std::min(size, at + co::kUploadChunkSize) - 1;
            const std::string range = end + 1 == size ? fmt::format("bytes {}-{}/{}", at, end, size)
                                                      : fmt::format("bytes {}-{}/*", at, end);
            if (i > 0) out << "next\n";
            out << fmt::format("url = \"{}\"\nupload-file = \"{}\"\noutput = \"/dev/null\"\nsilent\nshow-error\n", uri,
                               (dir / fmt::format("chunk-{:04}", i)).string());
            out << fmt::format("header = \"Authorization: Bearer {}\"\nheader = \"Content-Range: {}\"\nheader = \"Expect:\"\n",
                               backend.access_token(), range);
        }
    }
    const auto start = Clock::now();
    // One curl process runs every entry, so it can keep a single HTTP/1.1 connection, and it is
    // allowed up to 600 s.
    const auto ran = testkit::run_process("/usr/bin/curl", {"--http1.1", "-K", config.string()}, {},
                                          std::chrono::seconds(600));
    const double secs = seconds_since(start);
    if (ran.status != 0) die("curl failed: " + ran.err);
    const auto s = backend.session(uri);
    if (!s || !s->complete || s->stored != size) die("curl left the session incomplete");
    return secs;
}

// Writes chunk-0000, chunk-0001 and so on, the names run_curl's config points at, and the last
// chunk holds only the remaining bytes.
void split_chunks(const fs::path& file, const fs::path& dir, std::uint64_t size) {
    std::ifstream in(file, std::ios::binary);
    std::vector<char> buf(co::kUploadChunkSize);
    for (std::uint64_t at = 0, i = 0; at < size; at += co::kUploadChunkSize, ++i) {
        const auto n = static_cast<std::streamsize>(std::min(co::kUploadChunkSize, size - at));
        in.read(buf.data(), n);
        std::ofstream(dir / fmt::format("chunk-{:04}", i), std::ios::binary).write(buf.data(), n);
    }
}

// Takes the best of three passes over a 256 MiB buffer and reports it as GB/s (10^9 bytes per
// second).
void crc_rates() {
    std::vector<char> buf(256 * MiB);
    for (std::size_t i = 0; i < buf.size(); ++i) buf[i] = static_cast<char>(i * 131 + (i >> 12));
    const auto rate = [&](auto&& f) {
        double best = 1e9;
        for (int round = 0; round < 3; ++round) {
            const auto t = Clock::now();
            f();
            best = std::min(best, seconds_since(t));
        }
        return static_cast<double>(buf.size()) / best / 1e9;
    };
    // Storing each result in a volatile keeps the compiler from dropping the checksum calls being
    // timed.
    volatile std::uint32_t sink = 0;
    const double ours = rate([&] { sink = co::crc32c_extend(0, buf.data(), buf.size()); });
    const double table = rate([&] {
        sink = crc32_iscsi_base(reinterpret_cast<unsigned char*>(buf.data()), static_cast<int>(buf.size()), ~0u);
    });
    (void)sink;
    fmt::print("crc32c: {:.2f} GB/s  (table-driven routine: {:.2f} GB/s; goal >= 10 GB/s)\n", ours, table);
}

// Returns the number after key on the first line of /proc/self/status that starts with key, in kB
// as that file reports it, or 0 when no line matches.
std::uint64_t status_kib(const char* key) {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(key, 0) == 0) return std::strtoull(line.c_str() + std::strlen(key), nullptr, 10);
    }
    return 0;
}

// The child: idle RSS with a runtime and a client, then 16 uploads at once.
int rss_child(int argc, char** argv) {
    const fs::path root = argv[2];
    const std::string base_url = argv[3];
    const std::string token = argv[4];
    // Every argument after the token is a session URI, and transfer i reads t{i}/lossy.mp4 under
    // root.
    std::vector<std::string> uris(argv + 5, argv + argc);
    rt::Runtime runtime(4);
    auto h = make_harness(base_url, token);
    // Measured after the runtime and harness exist but before any transfer, so the gap to the peak
    // is the uploads' own memory.
    const std::uint64_t idle = status_kib("VmRSS:");
    auto ok = runtime.block_on([&]() -> Task<bool> {
        std::vector<rt::JoinHandle<co::TransferResult>> tasks;
        for (std::size_t i = 0; i < uris.size(); ++i) {
            auto a = spec(uris[i], root / fmt::format("t{}", i));
            // h is captured by reference, and all tasks are joined inside block_on before it
            // returns, so h outlives them.
            tasks.push_back(rt::spawn([a = std::move(a), &h]() mutable { return co::transfer_artefact(std::move(a), h->handles); }));
        }
        bool all = true;
        for (auto& t : tasks) {
            auto r = co_await t.join();
            // all stays true only if every join succeeded and every transfer returned a value.
            all = all && r && r->has_value();
        }
        co_return all;
    });
    // VmHWM is the highest resident size since the process started.
    const std::uint64_t peak = status_kib("VmHWM:");
    // Prints the idle and peak values on one line for the parent's sscanf.
    fmt::print("{} {}\n", idle, peak);
    return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    // A child started with the flag plus root, API URL and token takes the rss_child path instead
    // of the benchmark.
    if (argc >= 5 && std::string(argv[1]) == "--rss-child") return rss_child(argc, argv);
    // The argument counts MiB, so 512 gives 536870912 bytes.
    const std::uint64_t size = (argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024) * MiB;
    const fs::path dir = temp_dir();
    const fs::path trace_dir = dir / "trace";
    write_file(trace_dir / "lossy.mp4", size);
    split_chunks(trace_dir / "lossy.mp4", dir, size);

    vessard::testing::TestBackendOptions options;
    options.keep_object_bytes = false;
    TestBackend backend(options);

    fmt::print("upload of {} MiB in 16 MiB chunks to the loopback test backend\n", size / MiB);
    double best_ours = 1e9;
    double best_curl = 1e9;
    // Rounds alternate the two clients and keep each client's fastest time.
    for (int round = 0; round < 3; ++round) {
        best_ours = std::min(best_ours, run_transfer(backend, trace_dir, size));
        best_curl = std::min(best_curl, run_curl(backend, dir, size));
    }
    const double mb = static_cast<double>(size) / 1e6;
    // The ratio is our speed as a share of curl's: ours at 2.0 s and curl at 1.6 s give 80%.
    fmt::print("transfer: {:8.1f} MB/s\ncurl:     {:8.1f} MB/s\nratio:    {:8.1f}%  (goal >= 80%)\n", mb / best_ours,
               mb / best_curl, 100.0 * best_curl / best_ours);

    crc_rates();

    // 16 uploads of 128 MiB at once in a process of their own.
    const std::uint64_t each = std::min<std::uint64_t>(size, 128 * MiB);
    const fs::path shared = dir / "each.bin";
    write_file(shared, each);
    std::vector<std::string> args = {"--rss-child", dir.string(), backend.base_url(), backend.access_token()};
    for (int i = 0; i < 16; ++i) {
        fs::create_directories(dir / fmt::format("t{}", i));
        // Hard links give each of the 16 trace directories its own lossy.mp4 without 16 copies on
        // disk.
        fs::create_hard_link(shared, dir / fmt::format("t{}", i) / "lossy.mp4");
        args.push_back(backend.create_session("rec-bench", "RGB_IMAGES/bench/lossy.mp4"));
    }
    // The child re-runs this binary through /proc/self/exe, so its peak RSS excludes the parent's
    // buffers, such as the 256 MiB used by crc_rates.
    const auto child = testkit::run_process(fs::read_symlink("/proc/self/exe"), args, {}, std::chrono::seconds(600));
    if (child.status != 0) die("rss child failed: " + child.err);
    unsigned long long idle = 0, peak = 0;
    // Reads the idle and peak KiB the child printed.
    std::sscanf(child.out.c_str(), "%llu %llu", &idle, &peak);
    // Peak minus idle in KiB, divided by 1024, gives MiB, and the 16 × 16 = 256 MiB of chunk
    // buffers is printed beside it for comparison.
    fmt::print("peak RSS, 16 uploads of {} MiB at once: {:.1f} MiB above the idle process ({:.1f} MiB idle); "
               "16 chunk buffers are {} MiB\n",
               each / MiB, static_cast<double>(peak - idle) / 1024.0, static_cast<double>(idle) / 1024.0, 16 * 16);

    fs::remove_all(dir);
    return 0;
}
