// The HTTP layer against a cpp-httplib server on 127.0.0.1, beside the curl
// command-line tool doing the same work against the same server in the same
// run (one curl process for all requests of a figure, so its connections are
// reused too):
//   - small JSON POSTs one after another, and 16 at a time (requests/s);
//   - a 16 MiB body PUT from one shared buffer, several times (MB/s).
//
//   bench_http [json-requests] [puts]
#include "vessard/src/api/http/client.hpp"
#include "vessard/src/runtime/task.hpp"
#include "vessard/src/runtime/task_group.hpp"

#include <fmt/format.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

using namespace vessard::api::http;
using vessard::runtime::Runtime;
using vessard::runtime::Task;
using vessard::runtime::TaskGroup;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// The body both clients send: json_post copies it into each request, and main escapes it into the
// curl config, so the bytes on the wire match.
constexpr const char* kJson = R"({"trace_id":"bench-trace-00000001","status":"UPLOADED","uploaded_bytes":16777216})";
// 16 MiB is the size of each PUT body, of ours_put's buffer and of the file curl uploads.
constexpr std::size_t kPutSize = 16 << 20;

// Elapsed time in seconds as a double, read from the monotonic clock so wall-clock adjustments
// cannot skew a figure.
double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Runs the cpp-httplib server on a background thread for the whole of main, and both clients reach
// it through url().
class Server {
public:
    Server() {
        server_.set_tcp_nodelay(true);
        // One thread per kept-alive connection: room for every parallel client.
        server_.new_task_queue = [] { return new httplib::ThreadPool(64); };
        // A very high per-connection request limit and a 30 s idle timeout keep a kept-alive
        // connection open across a whole figure, so neither client pays for reconnecting mid-run.
        server_.set_keep_alive_max_count(1000000);
        server_.set_keep_alive_timeout(30);
        server_.Post("/api/status", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(R"({"ok":true})", "application/json");
        });
        // Streams the PUT body through the content reader and only counts its bytes, so the server
        // never holds a 16 MiB upload in memory.
        server_.Put("/upload", [this](const httplib::Request&, httplib::Response& res,
                                      const httplib::ContentReader& reader) {
            std::size_t n = 0;
            reader([&](const char*, std::size_t len) {
                n += len;
                return true;
            });
            // The counter is atomic because handlers run on pool threads while main reads the
            // total through received().
            received_ += n;
            res.status = 200;
        });
        // Binding an ephemeral port first lets url() know the port before the listening thread
        // starts, and the wait loop after the thread keeps the first request from racing startup.
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // stop() must come first, because listen_after_bind blocks until the server stops and joining
    // alone would never return.
    ~Server() {
        server_.stop();
        thread_.join();
    }
    std::string url(const char* path) const { return fmt::format("http://127.0.0.1:{}{}", port_, path); }
    std::size_t received() const { return received_; }

private:
    httplib::Server server_;
    std::thread thread_;
    int port_ = 0;
    std::atomic<std::size_t> received_{0};
};

Request json_post(const std::string& url) {
    Request r;
    r.method = Method::Post;
    r.url = url;
    r.headers.add("Content-Type", "application/json");
    r.headers.add("Authorization", "Bearer bench");
    r.body = Body::copy_of(kJson);
    return r;
}

// Requests per second of `total` POSTs, `parallel` at a time.
double ours_json(const Server& server, int total, int parallel) {
    Runtime rt(2);
    return rt.block_on([&]() -> Task<double> {
        auto client = Client::create(ClientSettings{.total_timeout = std::chrono::seconds(30)}).value();
        std::string url = server.url("/api/status");
        auto start = Clock::now();
        TaskGroup<int> group;
        for (int p = 0; p < parallel; ++p) {
            // Splits total as evenly as possible: with total 5000 and parallel 16, 5000/16 = 312
            // remainder 8, so tasks 0 to 7 send 313 and tasks 8 to 15 send 312, 5000 in all.
            int share = total / parallel + (p < total % parallel ? 1 : 0);
            // Captures client, url and share by value so each spawned task owns what it uses after
            // the loop moves on, and each task sends its share one after another.
            group.spawn([client, url, share]() -> Task<int> {
                int failed = 0;
                for (int i = 0; i < share; ++i) {
                    auto req = json_post(url);
                    auto reply = co_await client->send(std::move(req));
                    if (!reply || reply->status != 200) ++failed;
                }
                co_return failed;
            });
        }
        int failed = 0;
        while (auto done = co_await group.join_next()) failed += done->value_or(1);
        // The rate counts every request sent, failed ones included, and failures are only reported
        // on stderr.
        double rate = total / seconds_since(start);
        if (failed > 0) fmt::print(stderr, "{} requests failed\n", failed);
        co_return rate;
    });
}

// MB/s of `count` PUTs of the whole shared buffer.
double ours_put(const Server& server, int count) {
    // Built mutable to fill it, then held as a pointer to const, so every request body made from
    // it shares the same read-only bytes.
    auto bytes = std::make_shared<std::vector<char>>(kPutSize);
    // Uses the same byte formula that main uses for chunk.bin, so curl uploads identical content.
    for (std::size_t i = 0; i < kPutSize; ++i) (*bytes)[i] = static_cast<char>(i * 31 + i / 4096);
    std::shared_ptr<const std::vector<char>> buffer = std::move(bytes);
    Runtime rt(2);
    return rt.block_on([&]() -> Task<double> {
        // HTTP/1 only, matching the http1.1 line in curl's PUT config.
        auto client = Client::create(ClientSettings{.http1_only = true}).value();
        auto start = Clock::now();
        for (int i = 0; i < count; ++i) {
            Request r;
            r.method = Method::Put;
            r.url = server.url("/upload");
            r.headers.add("Content-Type", "application/octet-stream");
            r.body = Body::slice(buffer, 0, kPutSize);
            auto reply = co_await client->send(std::move(r));
            if (!reply || reply->status != 200) fmt::print(stderr, "PUT failed\n");
        }
        // Megabytes (10^6 bytes) per second: 8 PUTs of 16777216 bytes in 2 s give 134.2 MB/s.
        co_return static_cast<double>(kPutSize) * count / 1e6 / seconds_since(start);
    });
}

// Seconds the curl tool takes to run the given config file; negative when it fails.
double run_curl(const fs::path& config, const std::string& extra) {
    // Output and errors are discarded, so only the exit code of the shell command tells success,
    // and the path is single-quoted for the shell.
    std::string command = fmt::format("curl -s -K '{}' {} > /dev/null 2>&1", config.string(), extra);
    auto start = Clock::now();
    int rc = std::system(command.c_str());
    double took = seconds_since(start);
    return rc == 0 ? took : -1;
}

std::string rate(double value, const char* unit) {
    // Any negative value, such as one built from run_curl's -1, is shown as a failure instead of a
    // number.
    return value < 0 ? std::string("(curl failed)") : fmt::format("{:10.0f} {}", value, unit);
}

}  // namespace

int main(int argc, char** argv) {
    // atoi yields 0 for a non-numeric argument.
    int json_requests = argc > 1 ? std::atoi(argv[1]) : 5000;
    int puts = argc > 2 ? std::atoi(argv[2]) : 8;
    // Probes for curl once; without it every curl figure is -1 and shows as failed.
    bool have_curl = std::system("curl --version > /dev/null 2>&1") == 0;
    Server server;
    // The process id keeps concurrent runs from sharing a directory.
    fs::path dir = fs::temp_directory_path() / fmt::format("vessard-bench-http-{}", ::getpid());
    fs::create_directories(dir);

    // The same request for every URL of the config file.
    fs::path json_config = dir / "json.cfg";
    {
        std::ofstream out(json_config);
        // These are the same headers that json_post sets.
        out << "header = \"Content-Type: application/json\"\nheader = \"Authorization: Bearer bench\"\n";
        std::string quoted;
        // Backslash-escapes quotes and backslashes because the value sits inside a double-quoted
        // config string.
        for (char c : std::string_view(kJson)) {
            if (c == '"' || c == '\\') quoted.push_back('\\');
            quoted.push_back(c);
        }
        out << "data-binary = \"" << quoted << "\"\n";
        // One url line per request lets a single curl process send them all and reuse its
        // connections.
        for (int i = 0; i < json_requests; ++i) out << "url = \"" << server.url("/api/status") << "\"\n";
    }
    fs::path put_file = dir / "chunk.bin";
    {
        std::ofstream out(put_file, std::ios::binary);
        for (std::size_t i = 0; i < kPutSize; ++i) out.put(static_cast<char>(i * 31 + i / 4096));
    }
    fs::path put_config = dir / "put.cfg";
    {
        std::ofstream out(put_config);
        // An empty Expect header stops curl from waiting for 100-continue before each body, and
        // http1.1 matches ours_put's http1_only.
        out << "header = \"Expect:\"\nheader = \"Content-Type: application/octet-stream\"\nhttp1.1\n";
        for (int i = 0; i < puts; ++i) {
            out << "upload-file = \"" << put_file.string() << "\"\nurl = \"" << server.url("/upload") << "\"\n";
        }
    }

    fmt::print("HTTP over loopback to a cpp-httplib server ({} JSON POSTs, {} x 16 MiB PUTs)\n", json_requests, puts);
    fmt::print("{:<44} {:>18} {:>18}\n", "", "vessard", "curl tool");

    double seq = ours_json(server, json_requests, 1);
    // A failed run returns -1, so the quotient is negative and rate() prints it as failed.
    double seq_curl = have_curl ? json_requests / run_curl(json_config, "") : -1;
    fmt::print("{:<44} {:>18} {:>18}\n", "small JSON POST, one at a time", rate(seq, "req/s"), rate(seq_curl, "req/s"));

    double par = ours_json(server, json_requests, 16);
    double par_curl = have_curl ? json_requests / run_curl(json_config, "--parallel --parallel-max 16") : -1;
    fmt::print("{:<44} {:>18} {:>18}\n", "small JSON POST, 16 at a time", rate(par, "req/s"), rate(par_curl, "req/s"));

    std::size_t before = server.received();
    double put = ours_put(server, puts);
    // Compares the server's byte count before and after ours_put: with 8 PUTs it must grow by
    // exactly 8 × 16777216 bytes, and curl's PUTs run afterwards and are not checked.
    bool ours_complete = server.received() - before == kPutSize * static_cast<std::size_t>(puts);
    double put_secs = have_curl ? run_curl(put_config, "") : -1;
    // Same MB/s formula as ours_put, applied to curl's total seconds.
    double put_curl = put_secs < 0 ? -1 : static_cast<double>(kPutSize) * puts / 1e6 / put_secs;
    fmt::print("{:<44} {:>18} {:>18}\n", "16 MiB PUT from one shared buffer", rate(put, "MB/s"), rate(put_curl, "MB/s"));
    if (!ours_complete) fmt::print("warning: the server did not receive every byte of the PUTs\n");
    if (!have_curl) fmt::print("(the curl tool is not installed: no reference figures)\n");
    fs::remove_all(dir);
    return 0;
}
