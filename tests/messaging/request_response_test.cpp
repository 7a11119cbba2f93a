// Request-response between processes: answers reach their own client only,
// dropped requests are final, response limits, refusals.
#include <gtest/gtest.h>

#include <cstdio>

#include "tests/messaging/support.hpp"

namespace {

using namespace tidepool;
using namespace std::chrono_literals;
using tptest::Child;
using tptest::IsolatedRoot;
using tptest::Pipe;

constexpr const char* kService = "test/rr/health";

// max_servers of 1 lets a second server be refused with MaxServersReached.
RequestResponseSettings settings() {
    RequestResponseSettings s;
    s.max_clients = 128;
    s.max_servers = 1;
    s.max_nodes = 512;
    return s;
}

// bytes_of is a view over the string's own bytes, so it must not outlive s; text_of copies the
// bytes back into a string.
std::span<const std::byte> bytes_of(const std::string& s) { return std::as_bytes(std::span(s.data(), s.size())); }
std::string text_of(std::span<const std::byte> b) { return std::string(reinterpret_cast<const char*>(b.data()), b.size()); }

// Serves until told to stop: answers "ok:<request>", drops requests starting with
// "drop", and answers "big" with one byte more than allowed (which must fail).
int server_child(Pipe& ready, Pipe& stop_after) {
    // Exit codes 2 to 7 name the step that failed.
    auto node = Node::create("korvalith-vessard-" + std::to_string(getpid()));
    auto svc = RequestResponseService::open_or_create(*node, kService, settings());
    if (!svc) return 2;
    auto server = svc->server({.max_response_len = 64});
    if (!server) return 3;
    ready.put(1);
    uint64_t answers = 0, limit = 0;
    // Blocks until the parent writes how many requests to take. Dropped requests count too, and
    // the server returns 0 after that many.
    stop_after.get(limit);
    while (answers < limit) {
        auto r = server->receive();
        if (!r) {
            std::fprintf(stderr, "server: %s\n", r.error().display().c_str());
            return 4;
        }
        // No request is pending: sleep briefly and poll again.
        if (!*r) {
            usleep(100);
            continue;
        }
        auto& req = **r;
        std::string in = text_of(req.payload());
        ++answers;
        // The request is released without a response when r goes out of scope at the end of this
        // iteration.
        if (in.rfind("drop", 0) == 0) continue;  // released without an answer
        if (in == "big") {
            // A 65-byte loan must fail with LoanTooLarge against max_response_len 64; the 6-byte
            // "ok:big" is then sent as usual.
            auto too_big = req.loan_response(65);
            if (too_big || too_big.error().kind() != ErrorKind::LoanTooLarge) return 5;
        }
        std::string out = "ok:" + in;
        auto resp = req.loan_response(out.size());
        if (!resp) return 6;
        std::memcpy(resp->payload().data(), out.data(), out.size());
        if (!std::move(*resp).send()) return 7;
    }
    return 0;
}

TEST(RequestResponse, EachClientGetsItsOwnAnswersAndDroppedRequestsAreFinal) {
    IsolatedRoot root;
    Pipe ready, limit;
    Child server([&] { return server_child(ready, limit); });
    uint64_t v = 0;
    ASSERT_TRUE(ready.get(v));
    constexpr int kClients = 3, kRequests = 200;
    // 3 × 200 client requests plus "drop me" and "big" gives 602, so the server exits 0 after the
    // last of them.
    limit.put(kClients * kRequests + 2);

    std::vector<std::unique_ptr<Child>> clients;
    for (int c = 0; c < kClients; ++c)
        clients.push_back(std::make_unique<Child>([c] {
            auto node = Node::create("client-" + std::to_string(c));
            auto svc = RequestResponseService::open_or_create(*node, kService, settings());
            if (!svc) return 2;
            auto client = svc->client();
            if (!client) return 3;
            for (int i = 0; i < kRequests; ++i) {
                std::string q = "c" + std::to_string(c) + "-" + std::to_string(i);
                auto r = client->request(bytes_of(q), 20s);
                if (!r) {
                    std::fprintf(stderr, "client: %s\n", r.error().display().c_str());
                    return 4;
                }
                // A client exits with 5 if it gets an answer not built from its own request.
                if (text_of(r->payload()) != "ok:" + q) return 5;
            }
            return 0;
        }));
    for (auto& c : clients) EXPECT_EQ(c->wait(), 0);

    auto node = Node::create("tester");
    auto svc = RequestResponseService::open_or_create(*node, kService, settings());
    ASSERT_TRUE(svc);
    auto client = svc->client();
    ASSERT_TRUE(client);
    // Released without an answer: known at once, long before the deadline.
    auto dropped = client->request(bytes_of("drop me"), 60s);
    ASSERT_FALSE(dropped);
    EXPECT_EQ(dropped.error().kind(), ErrorKind::RequestDropped);
    EXPECT_EQ(dropped.error().display(), "the server of service 'test/rr/health' released the request without a response");
    auto big = client->request(bytes_of("big"), 20s);
    ASSERT_TRUE(big) << big.error().display();
    EXPECT_EQ(text_of(big->payload()), "ok:big");
    EXPECT_EQ(server.wait(), 0);
}

TEST(RequestResponse, ClientErrorsWithoutAWorkingServer) {
    IsolatedRoot root;
    auto node = Node::create("tester");
    auto svc = RequestResponseService::open_or_create(*node, kService, settings());
    ASSERT_TRUE(svc);
    auto client = svc->client({.max_request_len = 16});
    ASSERT_TRUE(client);
    // With no server attached, the request fails with NoServer.
    auto none = client->request(bytes_of("x"), 1s);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().kind(), ErrorKind::NoServer);
    EXPECT_EQ(none.error().display(), "no server is attached to service 'test/rr/health'");

    // A server that never looks at its requests: the deadline ends the wait.
    auto server = svc->server({.max_response_len = 8});
    ASSERT_TRUE(server);
    // The server never receives, so the 20 ms deadline ends the wait with Timeout.
    auto late = client->request(bytes_of("x"), 20ms);
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().kind(), ErrorKind::Timeout);
    // 17 bytes exceed max_request_len 16, so this request fails with LoanTooLarge.
    auto huge = client->request(bytes_of(std::string(17, 'x')), 1s);
    ASSERT_FALSE(huge);
    EXPECT_EQ(huge.error().kind(), ErrorKind::LoanTooLarge);

    // The late request is still served; its answer is stale and skipped.
    auto stale = server->receive();
    ASSERT_TRUE(stale && *stale);
    {
        auto resp = (*stale)->loan_response(5);
        ASSERT_TRUE(resp);
        std::memcpy(resp->payload().data(), "stale", 5);
        ASSERT_TRUE(std::move(*resp).send());
    }
    // Resetting the optional releases the request.
    stale->reset();
    // The thread answers the next request it receives with "answer!!", which is exactly
    // max_response_len of 8 bytes.
    std::thread t([&] {
        for (;;) {
            auto r = server->receive();
            if (r && *r) {
                auto resp = (*r)->loan_response(8);
                if (resp) {
                    std::memcpy(resp->payload().data(), "answer!!", 8);
                    (void)std::move(*resp).send();
                }
                return;
            }
            std::this_thread::sleep_for(100us);
        }
    });
    // The fresh request must get "answer!!", not the stale answer sent earlier.
    auto fresh = client->request(bytes_of("y"), 20s);
    t.join();
    ASSERT_TRUE(fresh) << fresh.error().display();
    EXPECT_EQ(text_of(fresh->payload()), "answer!!");
}

TEST(RequestResponse, ASecondServerIsRefusedAndADeadServerIsNoticed) {
    IsolatedRoot root;
    Pipe ready, limit;
    // limit is never written, so server_child stays blocked in stop_after.get after reporting
    // ready, until it is killed.
    Child server([&] { return server_child(ready, limit); });
    uint64_t v = 0;
    ASSERT_TRUE(ready.get(v));

    auto node = Node::create("second");
    auto svc = RequestResponseService::open_or_create(*node, kService, settings());
    ASSERT_TRUE(svc);
    auto second = svc->server();
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().kind(), ErrorKind::MaxServersReached);
    EXPECT_EQ(second.error().display(), "service 'test/rr/health' already has its maximum number of servers (1)");

    auto client = svc->client();
    ASSERT_TRUE(client);
    server.kill();
    server.wait();
    auto r = client->request(bytes_of("anyone?"), 60s);
    ASSERT_FALSE(r);
    // The request to the dead server ends with ServerGone rather than Timeout.
    EXPECT_EQ(r.error().kind(), ErrorKind::ServerGone);
    // Its slot was freed on the way: a new server can start.
    EXPECT_TRUE(svc->server());
}

}  // namespace
