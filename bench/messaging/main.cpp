// Messaging layer between two processes: one-way latency and throughput of
// publish-subscribe for 64 B, 4 KiB and 1 MiB samples, and the round trip of
// a request. The receiving side polls without sleeping; each process is
// pinned to a processor of its own when there are at least three.
//
//   bench_messaging [--quick]
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "messaging/src/tidepool.hpp"

namespace {

using namespace tidepool;

// Both processes read the same system-wide monotonic clock, so a stamp taken in one process can be
// subtracted from a time read in the other.
uint64_t now_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1'000'000'000ull + static_cast<uint64_t>(ts.tv_nsec);
}

void pin(unsigned cpu) {
    // With fewer than three hardware threads nothing is pinned. Otherwise the parent takes
    // processor 1 and each child takes processor 2.
    if (std::thread::hardware_concurrency() < 3) return;
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    // A pid of 0 means the calling thread; the result is ignored.
    sched_setaffinity(0, sizeof set, &set);
}

[[noreturn]] void die(const char* what, const Error& e) {
    std::fprintf(stderr, "%s: %s\n", what, e.display().c_str());
    std::exit(1);
}

// Unwraps the value, or prints the error and exits with status 1.
template <typename T>
T must(std::expected<T, Error> r, const char* what) {
    if (!r) die(what, r.error());
    return std::move(*r);
}

// The child runs the body and then calls _exit(0), so it never returns into the parent's sequence
// or runs static destructors. A failure inside the body exits with status 1 through die. Captures
// refer to the child's own copy of memory after the fork.
pid_t spawn(const std::function<void()>& body) {
    pid_t pid = fork();
    if (pid == 0) {
        pin(2);
        body();
        _exit(0);
    }
    return pid;
}

void reap(pid_t pid) {
    int st = 0;
    waitpid(pid, &st, 0);
    // A failed child is reported but does not stop the remaining measurements.
    if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) std::fprintf(stderr, "child %d failed (status %d)\n", pid, st);
}

// Sorts in place and picks index floor(p*(n-1)). For example, n=20000 and p=0.99 gives 19790.01,
// so element 19790 is used.
double pct(std::vector<uint64_t>& v, double p) {
    std::sort(v.begin(), v.end());
    size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1));
    return static_cast<double>(v[i]);
}

PubSubSettings bench_settings() {
    PubSubSettings s;
    s.max_subscriber_buffer = 64;
    s.max_publishers = 4;
    s.max_subscribers = 1;
    s.max_nodes = 8;
    return s;
}

// Each test and size gets its own service name, for example "bench/latency/4096", so runs never
// share a service.
std::string service_name(const char* kind, size_t size) { return std::string("bench/") + kind + "/" + std::to_string(size); }

// One sample at a time: the publisher stamps it right before sending and
// waits until it was taken; the subscriber notes the delay on arrival.
void latency(size_t size, unsigned count) {
    auto name = service_name("latency", size);
    auto node = must(Node::create("bench-subscriber"), "node");
    auto svc = must(PubSubService::open_or_create(node, name, bench_settings()), "service");
    auto sub = must(svc.subscriber(), "subscriber");
    pid_t child = spawn([&] {
        auto n = must(Node::create("bench-publisher"), "node");
        auto s = must(PubSubService::open_or_create(n, name, bench_settings()), "service");
        PublisherOptions o;
        o.max_slice_len = std::max<size_t>(size, 64);
        auto pub = must(s.publisher(o), "publisher");
        while (pub.subscriber_count().value_or(0) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        for (unsigned i = 0; i < count + 100; ++i) {
            auto sample = must(pub.loan(size), "loan");
            auto p = sample.payload();
            // Fills up to 256 bytes after the 8-byte stamp with the index byte. Every size passed
            // in is at least 64, so size-8 cannot wrap.
            std::memset(p.data() + 8, static_cast<int>(i), std::min<size_t>(size - 8, 256));
            uint64_t t = now_ns();
            // The stamp is taken after the fill, so the measured delay covers only send to
            // arrival.
            std::memcpy(p.data(), &t, 8);
            must(std::move(sample).send(), "send");
            // Spins until the sample has been taken, which keeps one sample in flight so latency
            // never includes queueing.
            while (!pub.drain(1000)) {
            }
            uint64_t gap = now_ns() + 2000;  // let the subscriber settle into polling
            while (now_ns() < gap) {
            }
        }
    });
    std::vector<uint64_t> lat;
    lat.reserve(count);
    unsigned seen = 0;
    // count+100 samples are read in total because the first 100 are dropped below.
    while (seen < count + 100) {
        auto r = sub.receive();
        if (!r) die("receive", r.error());
        // An empty result means nothing has arrived yet; the loop keeps polling without sleeping.
        if (!*r) continue;
        uint64_t t = now_ns();
        uint64_t sent = 0;
        std::memcpy(&sent, (*r)->payload().data(), 8);
        if (seen++ >= 100) lat.push_back(t - sent);  // the first ones warm up
    }
    reap(child);
    std::printf("one-way latency %8zu B: median %8.0f ns  p99 %8.0f ns  (%u samples)\n", size, pct(lat, 0.5),
                pct(lat, 0.99), count);
}

// As fast as back-pressure allows: the publisher copies each payload from a
// buffer of its own into the loan, the subscriber checks the ends in place.
void throughput(size_t size, unsigned count) {
    auto name = service_name("throughput", size);
    auto node = must(Node::create("bench-subscriber"), "node");
    auto svc = must(PubSubService::open_or_create(node, name, bench_settings()), "service");
    auto sub = must(svc.subscriber(), "subscriber");
    pid_t child = spawn([&] {
        auto n = must(Node::create("bench-publisher"), "node");
        auto s = must(PubSubService::open_or_create(n, name, bench_settings()), "service");
        PublisherOptions o;
        o.max_slice_len = size;
        auto pub = must(s.publisher(o), "publisher");
        std::vector<std::byte> source(size, std::byte{0x5a});
        while (pub.subscriber_count().value_or(0) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        for (unsigned i = 0; i < count; ++i) {
            auto sample = must(pub.loan(size), "loan");
            std::memcpy(sample.payload().data(), source.data(), size);
            must(std::move(sample).send(), "send");
        }
    });
    unsigned seen = 0;
    uint64_t first = 0, last = 0;
    uint64_t check = 0;
    while (seen < count) {
        auto r = sub.receive();
        if (!r) die("receive", r.error());
        if (!*r) continue;
        auto p = (*r)->payload();
        // Every payload adds its first and last byte, each 0x5a. The check below therefore expects
        // 2*0x5a*count, for example 1,800,000 for count 10,000 (2×90×10,000).
        check += static_cast<uint64_t>(p[0]) + static_cast<uint64_t>(p[p.size() - 1]);
        // Timing starts at the first arrival, so the elapsed time spans count-1 intervals, which
        // is why bytes and the rate use count-1.
        if (seen++ == 0) first = now_ns();
        last = now_ns();
    }
    reap(child);
    if (check != 2ull * 0x5a * count) std::fprintf(stderr, "payload damaged\n");
    double secs = static_cast<double>(last - first) / 1e9;
    double bytes = static_cast<double>(size) * (count - 1);
    // The same copies within one process, for comparison.
    std::vector<std::byte> a(size, std::byte{1}), b(4 * std::max<size_t>(size, 1 << 20));
    size_t slots = b.size() / size;
    uint64_t t0 = now_ns();
    for (unsigned i = 0; i < count; ++i) std::memcpy(b.data() + (i % slots) * size, a.data(), size);
    double mem_secs = static_cast<double>(now_ns() - t0) / 1e9;
    std::printf("throughput      %8zu B: %10.0f samples/s  %7.2f GiB/s  (memcpy alone %7.2f GiB/s)\n", size,
                (count - 1) / secs, bytes / secs / (1 << 30), static_cast<double>(size) * count / mem_secs / (1 << 30));
}

void round_trip(unsigned count) {
    RequestResponseSettings rs;
    rs.max_clients = 4;
    rs.max_servers = 1;
    rs.max_nodes = 8;
    auto node = must(Node::create("bench-client"), "node");
    auto svc = must(RequestResponseService::open_or_create(node, "bench/rtt", rs), "service");
    pid_t child = spawn([&] {
        auto n = must(Node::create("bench-server"), "node");
        auto s = must(RequestResponseService::open_or_create(n, "bench/rtt", rs), "service");
        // The server echoes the first 16 bytes of each request in a 16-byte response, below its
        // limit of 64.
        auto server = must(s.server({.max_response_len = 64}), "server");
        unsigned answered = 0;
        // The server answers count+100 requests and then exits, matching the client's loop
        // including the warm-up.
        while (answered < count + 100) {
            auto r = server.receive();
            if (!r) die("receive", r.error());
            if (!*r) continue;
            auto out = must((*r)->loan_response(16), "loan_response");
            std::memcpy(out.payload().data(), (*r)->payload().data(), 16);
            if (auto sent = std::move(out).send(); !sent) die("send", sent.error());
            ++answered;
        }
    });
    auto client = must(svc.client(), "client");
    while (client.server_count().value_or(0) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::vector<uint64_t> rtt;
    rtt.reserve(count);
    std::byte req[16] = {};
    // The first 100 round trips are warm-up and are not recorded; each request waits at most 5 s.
    for (unsigned i = 0; i < count + 100; ++i) {
        uint64_t t = now_ns();
        auto r = client.request(req, std::chrono::seconds(5));
        if (!r) die("request", r.error());
        if (i >= 100) rtt.push_back(now_ns() - t);
    }
    reap(child);
    std::printf("request round trip   16 B: median %8.0f ns  p99 %8.0f ns  (%u requests)\n", pct(rtt, 0.5), pct(rtt, 0.99),
                count);
}

}  // namespace

int main(int argc, char** argv) {
    bool quick = argc > 1 && std::string(argv[1]) == "--quick";
    char tmpl[] = "/tmp/tidepool-bench-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return 1;
    // The temporary root is set before any node is created, so every forked child inherits it.
    setenv(kRootEnvVar, tmpl, 1);
    pin(1);
    // --quick divides every count by 10.
    unsigned scale = quick ? 10 : 1;
    latency(64, 20000 / scale);
    latency(4096, 20000 / scale);
    latency(1 << 20, 2000 / scale);
    throughput(64, 2'000'000 / scale);
    throughput(4096, 500'000 / scale);
    throughput(1 << 20, 4000 / scale);
    round_trip(20000 / scale);
    sweep_dead_nodes();
    std::error_code ec;
    // Removes the temporary root; errors are ignored.
    std::filesystem::remove_all(tmpl, ec);
    return 0;
}
