// The daemon's transport: its four ports, its error texts, refusals by the
// layer, and that a failed open leaves nothing of the daemon behind.
#include "vessard/src/ipc/transport.hpp"

#include <gtest/gtest.h>

#include "tests/messaging/support.hpp"

namespace {

using namespace vessard::ipc;
using namespace std::chrono_literals;
using tptest::Child;
using tptest::IsolatedRoot;
using tptest::Pipe;

size_t node_files(const tidepool::Config& c) {
    size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator(c.nodes_dir())) n += e.path().extension() == ".node";
    return n;
}

// Views the string's bytes without copying, so the span is valid only while s is.
std::span<const std::byte> bytes_of(std::string_view s) { return std::as_bytes(std::span(s.data(), s.size())); }

// Answers one request on `server` with `answer`, polling up to the deadline.
bool answer_one(tidepool::Server& server, std::string_view answer) {
    // Each poll tries one receive. It returns false to retry when nothing is pending or the loan
    // or send fails, and true once a response has gone out.
    return tptest::eventually([&] {
        auto r = server.receive();
        if (!r || !*r) return false;
        auto resp = (*r)->loan_response(answer.size());
        if (!resp) return false;
        std::memcpy(resp->payload().data(), answer.data(), answer.size());
        return std::move(*resp).send().has_value();
    });
}

TEST(IpcTransport, ErrorTextsAndDebugForms) {
    struct Case {
        IpcTransportError error;
        const char* display;
        const char* debug;
    };
    // display is the human text. debug is a struct-like form whose string fields are quoted, with
    // inner quotes escaped: it says "no" becomes it says \"no\".
    const Case cases[] = {
        {IpcTransportError::node_create("boom"), "failed to create tidepool node: boom", "NodeCreate(\"boom\")"},
        {IpcTransportError::invalid_node_name("bad name", "no blanks"), "invalid node name 'bad name': no blanks",
         "InvalidNodeName { name: \"bad name\", detail: \"no blanks\" }"},
        {IpcTransportError::invalid_service_name("a//b", "empty segment"), "invalid service name 'a//b': empty segment",
         "InvalidServiceName { name: \"a//b\", detail: \"empty segment\" }"},
        {IpcTransportError::service_open("korvalith/vessard/commands", "it says \"no\""),
         "failed to open service 'korvalith/vessard/commands': it says \"no\"",
         "ServiceOpen { name: \"korvalith/vessard/commands\", detail: \"it says \\\"no\\\"\" }"},
        {IpcTransportError::subscriber_create("korvalith/vessard/commands", "full"),
         "failed to create subscriber on 'korvalith/vessard/commands': full",
         "SubscriberCreate { name: \"korvalith/vessard/commands\", detail: \"full\" }"},
        {IpcTransportError::server_create("korvalith/vessard/health", "taken"),
         "failed to create server on 'korvalith/vessard/health': taken",
         "ServerCreate { name: \"korvalith/vessard/health\", detail: \"taken\" }"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.display(), c.display);
        EXPECT_EQ(c.error.debug(), c.debug);
    }
}

TEST(IpcTransport, OpensTheFourPortsAndADroppedTransportLeavesNothing) {
    IsolatedRoot root;
    {
        auto t = open_ipc_transport();
        ASSERT_TRUE(t) << t.error().display();
        // The daemon's node name is korvalith-vessard- followed by the pid of whoever opens the
        // transport.
        EXPECT_EQ(t->node.name(), "korvalith-vessard-" + std::to_string(getpid()));
        EXPECT_EQ(t->commands_service.name(), "korvalith/vessard/commands");
        EXPECT_EQ(t->recording_state.max_response_len(), 4096u);
        EXPECT_EQ(t->health.max_response_len(), 1024u);
        EXPECT_EQ(t->version.max_response_len(), 1024u);

        // A producer reaches every port.
        Pipe done;
        // The child publishes one 8-byte sample and sends each query service its own name,
        // expecting the same bytes back; answer_one below echoes the name.
        Child producer([&] {
            auto n = tidepool::Node::create("producer");
            auto cmd = tidepool::PubSubService::open_or_create(*n, kCommandsService, commands_service_settings());
            if (!cmd) return 2;
            auto pub = cmd->publisher();
            // Expects send_copy to report 1, matching the daemon's single subscriber.
            if (!pub || pub->send_copy(bytes_of("envelope")).value_or(0) != 1) return 3;
            for (auto name : {kRecordingStateService, kHealthService, kVersionService}) {
                auto svc = tidepool::RequestResponseService::open_or_create(*n, name, query_service_settings());
                if (!svc) return 4;
                auto client = svc->client();
                if (!client) return 5;
                auto r = client->request(bytes_of(name), 20s);
                if (!r || std::string_view(reinterpret_cast<const char*>(r->payload().data()), r->payload().size()) != name)
                    return 6;
            }
            return 0;
        });
        ASSERT_TRUE(tptest::eventually([&] {
            auto r = t->commands.receive();
            return r && *r && (*r)->payload().size() == 8;
        }));
        // Answered in the child's request order: recording state, health, version. Each client
        // request blocks for up to 20 s, so the child waits for each answer.
        EXPECT_TRUE(answer_one(t->recording_state, kRecordingStateService));
        EXPECT_TRUE(answer_one(t->health, kHealthService));
        EXPECT_TRUE(answer_one(t->version, kVersionService));
        EXPECT_EQ(producer.wait(), 0);
    }
    // Once the transport is dropped and the producer has exited, no node file and no segment of
    // this root is left.
    EXPECT_EQ(node_files(root.config()), 0u);
    EXPECT_TRUE(root.shm_entries().empty());
}

TEST(IpcTransport, ASecondDaemonIsRefusedItsSubscriber) {
    IsolatedRoot root;
    Pipe ready, done;
    Child first([&] {
        auto t = open_ipc_transport();
        ready.put(t ? 1 : 0);
        uint64_t v;
        // Blocks until the parent writes, keeping the first transport and its subscriber alive.
        done.get(v);
        return 0;
    });
    uint64_t ok = 0;
    ASSERT_TRUE(ready.get(ok));
    ASSERT_EQ(ok, 1u);
    auto t = open_ipc_transport();
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().kind(), IpcTransportError::Kind::SubscriberCreate);
    EXPECT_EQ(t.error().display(),
              "failed to create subscriber on 'korvalith/vessard/commands': service 'korvalith/vessard/commands' already "
              "has its maximum number of subscribers (1)");
    // The refused open left no node file of its own behind.
    EXPECT_EQ(node_files(root.config()), 1u);  // only the first daemon's
    done.put(1);
    EXPECT_EQ(first.wait(), 0);
}

TEST(IpcTransport, ATakenServerIsRefusedAndNothingOfTheDaemonStays) {
    IsolatedRoot root;
    Pipe ready, done;
    Child squatter([&] {
        auto n = tidepool::Node::create("squatter");
        auto svc = tidepool::RequestResponseService::open_or_create(*n, kVersionService, query_service_settings());
        // The squatter holds the version server, and a service allows one server, so the
        // transport's open of that port must fail.
        auto server = svc->server();
        ready.put(server ? 1 : 0);
        uint64_t v;
        done.get(v);
        return 0;
    });
    uint64_t ok = 0;
    ASSERT_TRUE(ready.get(ok));
    ASSERT_EQ(ok, 1u);
    // Snapshot taken before the open, so the check below proves that the failed open removed the
    // services it had created.
    auto before = root.shm_entries();
    auto t = open_ipc_transport();
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().debug(), "ServerCreate { name: \"korvalith/vessard/version\", detail: \"service "
                                 "'korvalith/vessard/version' already has its maximum number of servers (1)\" }");
    EXPECT_EQ(node_files(root.config()), 1u);
    EXPECT_EQ(root.shm_entries(), before);  // the services the daemon created were removed again
    done.put(1);
    EXPECT_EQ(squatter.wait(), 0);
}

TEST(IpcTransport, AnIncompatiblePreCreatedCommandsServiceIsRefused) {
    IsolatedRoot root;
    Pipe ready, done;
    Child producer([&] {
        auto n = tidepool::Node::create("producer");
        auto s = commands_service_settings();
        s.safe_overflow = true;
        // Pre-creates the commands service with safe_overflow on; the transport asks for it off,
        // and the open fails at ServiceOpen.
        auto svc = tidepool::PubSubService::open_or_create(*n, kCommandsService, s);
        ready.put(svc ? 1 : 0);
        uint64_t v;
        done.get(v);
        return 0;
    });
    uint64_t ok = 0;
    ASSERT_TRUE(ready.get(ok));
    ASSERT_EQ(ok, 1u);
    auto t = open_ipc_transport();
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().kind(), IpcTransportError::Kind::ServiceOpen);
    EXPECT_EQ(t.error().name(), "korvalith/vessard/commands");
    EXPECT_EQ(t.error().display(), "failed to open service 'korvalith/vessard/commands': service "
                                   "'korvalith/vessard/commands' exists with settings incompatible with the request: its "
                                   "safe overflow is on, not off");
    // Only the producer's node file remains.
    EXPECT_EQ(node_files(root.config()), 1u);
    EXPECT_EQ(root.shm_entries().size(), 1u);  // the producer's service header only
    done.put(1);
    EXPECT_EQ(producer.wait(), 0);
}

TEST(IpcTransport, AttachesToServicesAProducerCreatedFirst) {
    IsolatedRoot root;
    Pipe ready, go;
    Child producer([&] {
        auto n = tidepool::Node::create("early-producer");
        auto cmd = tidepool::PubSubService::open_or_create(*n, kCommandsService, commands_service_settings());
        auto pub = cmd->publisher();
        auto svc = tidepool::RequestResponseService::open_or_create(*n, kHealthService, query_service_settings());
        auto client = svc->client();
        ready.put(pub && client ? 1 : 0);
        uint64_t v;
        go.get(v);
        // The daemon appeared: both ends find it without restarting.
        if (!tptest::eventually([&] { return pub->subscriber_count().value_or(0) == 1; })) return 2;
        if (pub->send_copy(bytes_of("hello")).value_or(0) != 1) return 3;
        auto r = client->request(bytes_of("ping"), 20s);
        // Succeeds only on a 4-byte response, the length of "pong" sent by answer_one below.
        return r && r->payload().size() == 4 ? 0 : 4;
    });
    uint64_t ok = 0;
    ASSERT_TRUE(ready.get(ok));
    ASSERT_EQ(ok, 1u);
    auto t = open_ipc_transport();
    ASSERT_TRUE(t) << t.error().display();
    // go is sent only after the transport is open, so the child's wait for a subscriber can
    // succeed.
    go.put(1);
    ASSERT_TRUE(tptest::eventually([&] {
        auto r = t->commands.receive();
        return r && *r && (*r)->payload().size() == 5;
    }));
    EXPECT_TRUE(answer_one(t->health, "pong"));
    EXPECT_EQ(producer.wait(), 0);
}

}  // namespace
