// Dead-node sweep, file modes, names and the configuration override.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>

#include "messaging/src/sys.hpp"
#include "tests/messaging/support.hpp"

namespace {

using namespace tidepool;
using tptest::Child;
using tptest::IsolatedRoot;
using tptest::Pipe;

constexpr const char* kService = "test/sweep/commands";

// Settings for every open of kService in this file; they must match across opens, since a service
// that already exists refuses an open with different settings. max_subscribers = 1 leaves room for
// exactly one subscriber: the test's own, or the daemon child's.
PubSubSettings settings() {
    PubSubSettings s;
    s.max_subscriber_buffer = 64;
    s.max_publishers = 128;
    s.max_subscribers = 1;
    s.max_nodes = 512;
    return s;
}

// Counts only entries whose extension is ".node"; the bool comparison adds 0 or 1, so other files
// in the nodes directory are ignored.
size_t node_files(const Config& c) {
    size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator(c.nodes_dir())) n += e.path().extension() == ".node";
    return n;
}

TEST(Sweep, AProducerKilledMidPublishIsSweptAndEveryoneElseIsUnaffected) {
    IsolatedRoot root;
    // Named after the daemon's node with this process's pid; it is alive, so no sweep here may
    // clean it.
    auto node = Node::create("korvalith-vessard-" + std::to_string(getpid()));
    auto svc = PubSubService::open_or_create(*node, kService, settings());
    ASSERT_TRUE(svc);
    auto sub = svc->subscriber();
    ASSERT_TRUE(sub);

    // A live producer that publishes one sample per token.
    Pipe tokens, live_ready;
    // Fork inherits both pipes. Each child closes its copy of the tokens write end, so that when
    // the parent closes its own end at the bottom, get() sees end of stream and the loop stops.
    Child live([&] {
        tokens.close_write();
        auto n = Node::create("live-producer");
        auto s = PubSubService::open_or_create(*n, kService, settings());
        auto pub = s->publisher();
        if (!pub) return 2;
        // Reported only after the publisher exists, so its ring to our subscriber is in place
        // before the parent starts draining.
        live_ready.put(1);
        uint64_t t = 0;
        uint32_t seq = 0;
        // One token, one sample: publisher id 2, sequence numbers from 0. End of stream makes the
        // child return 0.
        while (tokens.get(t))
            if (tptest::publish_pattern(*pub, 2, seq++, 1) != 0) return 3;
        return 0;
    });
    // A producer that publishes as fast as it can until it is killed.
    Child doomed([&] {
        tokens.close_write();
        auto n = Node::create("doomed-producer");
        auto s = PubSubService::open_or_create(*n, kService, settings());
        auto pub = s->publisher();
        if (!pub) return 2;
        // The loop never ends normally. The child leaves only with status 3 on a failed loan or
        // send, or through SIGKILL.
        for (uint32_t seq = 0;; ++seq)
            if (tptest::publish_pattern(*pub, 1, seq, 1) != 0) return 3;
    });

    uint64_t ready = 0;
    ASSERT_TRUE(live_ready.get(ready));
    std::map<uint32_t, uint32_t> next;
    // Receives until nothing is pending or receive fails. Every payload must pass check_pattern,
    // and each publisher's sequence numbers must come in order without gaps; next[pub] starts at 0
    // through map operator[].
    auto drain = [&] {
        for (;;) {
            auto r = sub->receive();
            EXPECT_TRUE(r) << r.error().display();
            // An error ends the drain after the EXPECT above has recorded it; an empty result
            // means no sample is waiting.
            if (!r || !*r) return;
            uint32_t pub = 0, seq = 0;
            auto p = (*r)->payload();
            EXPECT_TRUE(tptest::check_pattern(p.data(), p.size(), pub, seq));
            EXPECT_EQ(seq, next[pub]) << "publisher " << pub;
            next[pub] = seq + 1;
        }
    };
    // Waits until seq 0..499 of publisher 1 have arrived. The doomed child is then busy
    // publishing, so the kill lands in the middle of a stream.
    ASSERT_TRUE(tptest::eventually([&] {
        drain();
        return next[1] >= 500;
    }));
    doomed.kill();
    // wait() maps death by a signal to 128 + signal number, so SIGKILL gives 137 on Linux.
    EXPECT_EQ(doomed.wait(), 128 + SIGKILL);
    drain();  // what it sent before dying is intact and in order

    // Only the doomed node is dead. The test's node and the live producer must both survive, so
    // cleaned is exactly 1.
    auto swept = sweep_dead_nodes(root.config());
    EXPECT_EQ(swept.cleaned, 1u);
    EXPECT_EQ(swept.failed, 0u);
    EXPECT_EQ(node_files(root.config()), 2u);  // ours and the live producer's
    // Left in /dev/shm: the service header and the live producer's ring.
    EXPECT_EQ(root.shm_entries().size(), 2u);

    // One token asks the live producer for its sample seq 0. Receiving it shows that its ring
    // survived the sweep.
    tokens.put(1);
    ASSERT_TRUE(tptest::eventually([&] {
        drain();
        return next[2] == 1;
    }));
    // The doomed node was fully removed the first time, so a second sweep finds nothing.
    auto again = sweep_dead_nodes(root.config());
    EXPECT_EQ(again.cleaned, 0u);
    EXPECT_EQ(again.failed, 0u);
    // Closes the last write end of tokens. The live child's get() returns false and it exits with
    // 0.
    tokens.close_write();
    EXPECT_EQ(live.wait(), 0);
    EXPECT_EQ(sub->publisher_count(), 1u);  // retired at the next receive
    drain();
    EXPECT_EQ(sub->publisher_count(), 0u);
}

TEST(Sweep, ADeadCreatorsServiceGoesWithItAndTheDaemonCanStartAfresh) {
    IsolatedRoot root;
    Pipe ready;
    // The daemon child names its node with its own pid and creates both services, so it is their
    // creator.
    Child daemon([&]() -> int {
        auto n = Node::create("korvalith-vessard-" + std::to_string(getpid()));
        auto s = PubSubService::open_or_create(*n, kService, settings());
        auto sub = s->subscriber();
        auto rr = RequestResponseService::open_or_create(*n, "test/sweep/health");
        auto server = rr->server();
        // Sends 1 only when both the subscriber and the server exist; the parent asserts on it.
        ready.put(sub && server ? 1 : 0);
        // Stays alive, holding everything, until the parent kills it.
        for (;;) pause();
    });
    uint64_t ok = 0;
    ASSERT_TRUE(ready.get(ok));
    ASSERT_EQ(ok, 1u);
    EXPECT_EQ(sweep_dead_nodes(root.config()).cleaned, 0u);  // alive: spared
    daemon.kill();
    daemon.wait();
    // With its only node dead, the sweep removes the node and also the services that node created.
    auto swept = sweep_dead_nodes(root.config());
    EXPECT_EQ(swept.cleaned, 1u);
    EXPECT_EQ(swept.failed, 0u);
    // No node files and no segments remain, because the daemon was the only node in this root.
    EXPECT_EQ(node_files(root.config()), 0u);
    EXPECT_TRUE(root.shm_entries().empty());
    // No ".service" descriptor is left in the services directory either.
    for (const auto& e : std::filesystem::directory_iterator(root.config().services_dir()))
        EXPECT_NE(e.path().extension(), ".service") << e.path();
    // A different configuration can now be created under the same name.
    auto n = Node::create("next");
    // safe_overflow differs from settings(). The open succeeds only because the dead creator's
    // service is gone; otherwise the mismatch would be refused.
    auto other = settings();
    other.safe_overflow = true;
    EXPECT_TRUE(PubSubService::open_or_create(*n, kService, other));
}

// A node whose file is gone (removed while the process died, say) leaves
// slots and segments that no node file leads to: the sweep still finds them
// through the services and the segment names. A header segment without a
// descriptor goes too; a live node's segments stay.
TEST(Sweep, ANodeWithoutItsNodeFileIsSweptThroughItsSlotsAndSegments) {
    IsolatedRoot root;
    // A header-like name, "s" plus hex64 of a fixed id, written below as a segment that no service
    // descriptor leads to.
    const std::string stale_header = "s" + tidepool::detail::hex64(0x5eed);
    std::string orphan_segments;
    {
        auto node = Node::create("korvalith-vessard-" + std::to_string(getpid()));
        auto svc = PubSubService::open_or_create(*node, kService, settings());
        ASSERT_TRUE(svc);
        auto sub = svc->subscriber();
        ASSERT_TRUE(sub);
        Pipe ready;
        Child orphan([&]() -> int {
            auto n = Node::create("orphan-producer");
            auto s = PubSubService::open_or_create(*n, kService, settings());
            auto pub = s->publisher();  // makes its ring to our subscriber
            // Sends the child's node id, or 0 if the publisher failed, so the parent can derive
            // the names of its segments.
            ready.put(pub ? n->id() : 0);
            for (;;) pause();
        });
        uint64_t orphan_id = 0;
        ASSERT_TRUE(ready.get(orphan_id));
        ASSERT_NE(orphan_id, 0u);
        orphan.kill();
        orphan.wait();
        // The orphan's segments are named after the shm prefix with "n", its id in hex64 and "_".
        // Its one segment is the ring to our subscriber.
        orphan_segments = "n" + tidepool::detail::hex64(orphan_id) + "_";
        ASSERT_EQ(root.shm_entries(orphan_segments).size(), 1u);
        // With the node file deleted, the sweep can reach the orphan only through its service slot
        // and its segment names.
        std::filesystem::remove(root.config().nodes_dir() / (tidepool::detail::hex64(orphan_id) + ".node"));
        // Adds the shm prefix so that shm_entries(stale_header) and the sweep both see the segment
        // as belonging to this root.
        tptest::write_shm(root.config().shm_prefix + stale_header);

        auto swept = sweep_dead_nodes(root.config());
        // The stale header is removed too, yet cleaned stays 1: it counts only the orphan node.
        EXPECT_EQ(swept.cleaned, 1u);
        EXPECT_EQ(swept.failed, 0u);
        EXPECT_TRUE(root.shm_entries(orphan_segments).empty());
        EXPECT_TRUE(root.shm_entries(stale_header).empty());
        EXPECT_EQ(root.shm_entries().size(), 1u) << "the live service's header stays";
        // The one remaining node file is the test's own live node.
        EXPECT_EQ(node_files(root.config()), 1u);
        EXPECT_EQ(sweep_dead_nodes(root.config()).cleaned, 0u) << "nothing left to find";
    }
    // The orphan's slot was freed: the last live node out removes the service.
    EXPECT_TRUE(root.shm_entries().empty());
}

TEST(Sweep, WithoutARuntimeDirectoryThereIsNothingToDo) {
    // A root that does not exist gives zero cleaned and zero failed, rather than an error.
    auto r = sweep_dead_nodes(Config::for_root("/nonexistent/tidepool-root"));
    EXPECT_EQ(r.cleaned, 0u);
    EXPECT_EQ(r.failed, 0u);
}

TEST(Layer, FilesAndSegmentsAreOwnerOnlyWhateverTheUmask) {
    IsolatedRoot root;
    // With umask 0, any owner-only mode checked below must come from the layer itself. The old
    // umask is restored after the block.
    mode_t old = ::umask(0);
    {
        auto node = Node::create("modes");
        auto svc = PubSubService::open_or_create(*node, kService, settings());
        auto sub = svc->subscriber();
        auto pub = svc->publisher();
        auto rr = RequestResponseService::open_or_create(*node, "test/sweep/health");
        auto server = rr->server();
        auto client = rr->client();
        ASSERT_TRUE(sub && pub && server && client);
        // lstat does not follow symlinks. Masking with 07777 keeps the permission bits together
        // with setuid, setgid and sticky, so any extra bit fails the check.
        auto mode = [](const std::filesystem::path& p) {
            struct stat st {};
            EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
            return st.st_mode & 07777;
        };
        EXPECT_EQ(mode(root.config().root), 0700u);
        // Both subdirectories must be 0700, and every entry inside them 0600.
        for (const auto& d : {root.config().nodes_dir(), root.config().services_dir()}) {
            EXPECT_EQ(mode(d), 0700u);
            for (const auto& e : std::filesystem::directory_iterator(d)) EXPECT_EQ(mode(e.path()), 0600u) << e.path();
        }
        auto segments = root.shm_entries();
        EXPECT_EQ(segments.size(), 4u);  // two headers, two connections
        for (const auto& s : segments) EXPECT_EQ(mode("/dev/shm/" + s), 0600u) << s;
    }
    ::umask(old);
}

// A node file with a data block makes its last close free it, which on a file
// system with online discard waits for the device; whoever closes last (often
// a peer probing liveness) would stall there.
TEST(Layer, NodeFilesHoldNoData) {
    IsolatedRoot root;
    auto node = Node::create("empty-node-file");
    ASSERT_TRUE(node.has_value());
    std::size_t files = 0;
    for (const auto& e : std::filesystem::directory_iterator(root.config().nodes_dir())) {
        ++files;
        // Each node file must have size 0. This is the only node, so exactly one file is expected
        // below.
        EXPECT_EQ(std::filesystem::file_size(e.path()), 0u) << e.path();
    }
    EXPECT_EQ(files, 1u);
}

TEST(Layer, NamesAreValidated) {
    // Accepted names can mix upper case, digits, '.', '_' and '-', and can be a single character.
    for (auto good : {"korvalith-vessard-4242", "a", "Node_1.x"}) EXPECT_TRUE(validate_node_name(good)) << good;
    // Each rejected name is paired with its exact display text. Length is 1 to 128, only letters,
    // digits and '.', '_', '-' are allowed, a bad byte is shown as a quoted char or in hex, and a
    // leading '-' or '.' is refused.
    const std::pair<std::string, std::string> bad_nodes[] = {
        {"", "node names have 1 to 128 characters, this one has 0"},
        {std::string(129, 'a'), "node names have 1 to 128 characters, this one has 129"},
        {"a b", "node names may hold only letters, digits, '.', '_' and '-', not byte 0x20"},
        {"a/b", "node names may hold only letters, digits, '.', '_' and '-', not '/'"},
        {"-x", "node names may not start with '-'"},
        {".x", "node names may not start with '.'"},
    };
    for (const auto& [name, text] : bad_nodes) {
        auto r = validate_node_name(name);
        ASSERT_FALSE(r) << name;
        EXPECT_EQ(r.error().kind(), ErrorKind::InvalidNodeName);
        EXPECT_EQ(r.error().display(), text);
    }
    // A service name is one or more non-empty segments separated by '/'. A leading or trailing
    // slash, an empty segment, a blank and a backslash are all refused.
    for (auto good : {"korvalith/vessard/commands", "x", "a-b/c_d/e.f"}) EXPECT_TRUE(validate_service_name(good)) << good;
    for (auto bad : {"", "/a", "a/", "a//b", "a b", "a\\b"}) {
        auto r = validate_service_name(bad);
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(r.error().kind(), ErrorKind::InvalidServiceName);
    }
    IsolatedRoot root;
    // Node::create applies the same validation before it creates anything.
    auto node = Node::create("a b");
    ASSERT_FALSE(node);
    EXPECT_EQ(node.error().kind(), ErrorKind::InvalidNodeName);
}

TEST(Layer, TheEnvironmentOverrideMovesDirectoryAndPrefixTogether) {
    ::unsetenv(kRootEnvVar);
    auto def = global_config();
    EXPECT_EQ(def.root, "/tmp/tidepool-" + std::to_string(::geteuid()));
    EXPECT_EQ(def.shm_prefix, "tidepool_" + std::to_string(::geteuid()) + "_");
    EXPECT_EQ(layer_name(), "tidepool");
    IsolatedRoot a;
    // Called after IsolatedRoot set the variable, it already returns the override's root, so the
    // variable is read again on this call.
    auto ca = global_config();
    EXPECT_EQ(ca.root, a.dir() / "layer");
    EXPECT_EQ(runtime_dir(), ca.root);
    EXPECT_EQ(shm_prefix(), ca.shm_prefix);
    // An overridden root gets a prefix starting with "tidepool_h". It differs from the default and
    // from other roots, but a trailing slash on the root gives the same prefix.
    EXPECT_EQ(ca.shm_prefix.rfind("tidepool_h", 0), 0u);
    EXPECT_NE(ca.shm_prefix, def.shm_prefix);
    EXPECT_NE(ca.shm_prefix, Config::for_root(a.dir() / "other").shm_prefix);
    EXPECT_EQ(ca.shm_prefix, Config::for_root(a.dir() / "layer/").shm_prefix);
}

}  // namespace
