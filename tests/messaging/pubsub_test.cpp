// Publish-subscribe between processes: ordering, back-pressure, overflow,
// refusals, and peers that come, go or die.
#include <gtest/gtest.h>

#include <map>
#include <optional>

#include "tests/messaging/support.hpp"

namespace {

using namespace tidepool;
using tptest::Child;
using tptest::IsolatedRoot;
using tptest::Pipe;

// Every process in these tests opens this one name, which is how they meet on the same service.
constexpr const char* kService = "test/pubsub/commands";

// max_subscribers of 1 is what the refusal test relies on. The other limits are the "requested"
// values quoted by the incompatibility messages: 128 publishers, a buffer of 64 and 512 nodes.
PubSubSettings settings(uint64_t buffer = 64, bool overflow = false) {
    PubSubSettings s;
    s.safe_overflow = overflow;
    s.max_subscriber_buffer = buffer;
    s.max_publishers = 128;
    s.max_subscribers = 1;
    s.max_nodes = 512;
    return s;
}

// A child that joins as a publisher and publishes the pattern.
int publisher_child(const char* node_name, uint32_t id, uint32_t count, PublisherOptions opts = {}, Pipe* progress = nullptr,
                    uint64_t buffer = 64) {
    // Exit codes 2, 3 and 4 tell which setup step failed in the child; otherwise publish_pattern's
    // result becomes the exit code.
    auto node = Node::create(node_name);
    if (!node) return 2;
    auto svc = PubSubService::open_or_create(*node, kService, settings(buffer));
    if (!svc) return 3;
    auto pub = svc->publisher(opts);
    if (!pub) return 4;
    return tptest::publish_pattern(*pub, id, 0, count, progress);
}

// Receives until `total` samples arrived; checks per-publisher order and content.
void receive_in_order(Subscriber& sub, std::map<uint32_t, uint32_t>& next_seq, size_t total, size_t hold_every = 0) {
    size_t got = 0;
    std::vector<Sample> held;
    // eventually retries the lambda. Each attempt drains the subscriber until receive yields no
    // sample, and it succeeds once total samples have been counted.
    ASSERT_TRUE(tptest::eventually([&] {
        for (;;) {
            auto r = sub.receive();
            EXPECT_TRUE(r.has_value()) << r.error().display();
            // An error or an empty result ends this attempt; the error is also recorded as a test
            // failure.
            if (!r || !*r) return got == total;
            uint32_t pub = 0, seq = 0;
            auto p = (*r)->payload();
            EXPECT_TRUE(tptest::check_pattern(p.data(), p.size(), pub, seq)) << "sample " << got << " is damaged";
            // operator[] inserts 0 for an unseen publisher, so each publisher's first sample must
            // carry sequence 0.
            EXPECT_EQ(seq, next_seq[pub]) << "publisher " << pub << " out of order";
            next_seq[pub] = seq + 1;
            ++got;
            // Keep some samples a while: releases then happen out of order.
            if (hold_every != 0 && got % hold_every == 0) held.push_back(std::move(**r));
            // Once more than three samples are held, one of the first three (index got % 3) is
            // erased and so released. Example with hold_every 7: samples 7, 14, 21 and 28 are
            // held, and at got 28 index 1 (sample 14) goes first.
            if (held.size() > 3) held.erase(held.begin() + static_cast<std::ptrdiff_t>(got % 3));
        }
    }));
}

TEST(PubSub, SamplesOfEachPublisherArriveWholeAndInOrder) {
    IsolatedRoot root;
    auto node = Node::create("korvalith-vessard-" + std::to_string(getpid()));
    ASSERT_TRUE(node) << node.error().display();
    auto svc = PubSubService::open_or_create(*node, kService, settings());
    ASSERT_TRUE(svc) << svc.error().display();
    auto sub = svc->subscriber();
    ASSERT_TRUE(sub) << sub.error().display();

    // Three children publish 3000 samples each, so the parent expects 9000 in all while holding
    // every seventh.
    constexpr uint32_t kCount = 3000;
    std::vector<std::unique_ptr<Child>> kids;
    for (uint32_t id = 1; id <= 3; ++id)
        kids.push_back(std::make_unique<Child>([id] { return publisher_child(("producer-" + std::to_string(id)).c_str(), id, kCount); }));

    std::map<uint32_t, uint32_t> next;
    receive_in_order(*sub, next, 3 * kCount, 7);
    // Once the children exit, each publisher's next expected sequence must equal kCount, so no
    // sample was missing. A further receive must then succeed with no sample.
    for (auto& k : kids) EXPECT_EQ(k->wait(), 0);
    for (uint32_t id = 1; id <= 3; ++id) EXPECT_EQ(next[id], kCount);
    auto extra = sub->receive();
    ASSERT_TRUE(extra);
    EXPECT_FALSE(extra->has_value());
}

TEST(PubSub, AFullBufferMakesThePublisherWaitAndNothingIsLostOrOverwritten) {
    IsolatedRoot root;
    auto node = Node::create("daemon");
    ASSERT_TRUE(node);
    auto svc = PubSubService::open_or_create(*node, kService, settings(4));
    ASSERT_TRUE(svc);
    auto sub = svc->subscriber();
    ASSERT_TRUE(sub);

    // Each side closes the end of the progress pipe it does not use.
    Pipe progress;
    constexpr uint32_t kCount = 500;
    Child producer([&] {
        progress.close_read();
        return publisher_child("producer", 9, kCount, {}, &progress, 4);
    });
    progress.close_write();
    uint64_t sent = 0;
    // Waits until the producer reports at least four samples sent, which fills the four-slot
    // buffer.
    ASSERT_TRUE(progress.get(sent));
    while (sent < 4) ASSERT_TRUE(progress.get(sent));
    // The ring holds 4 unreleased samples; a fifth send must wait for us.
    // Hold the first four and give the producer ample opportunity to misbehave.
    std::vector<Sample> held;
    // Keeping the received samples holds their slots, so the buffer stays full.
    while (held.size() < 4) {
        auto r = sub->receive();
        ASSERT_TRUE(r);
        if (*r) held.push_back(std::move(**r));
    }
    // Gives the producer time to attempt a fifth send.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    auto r = sub->receive();
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->has_value()) << "a fifth sample was delivered while four were held";
    // The held samples must still carry sequences 0 to 3.
    for (uint32_t i = 0; i < 4; ++i) {
        uint32_t pub = 0, seq = 0;
        ASSERT_TRUE(tptest::check_pattern(held[i].payload().data(), held[i].payload().size(), pub, seq));
        EXPECT_EQ(seq, i) << "a held sample was overwritten";
    }
    // Clearing the vector releases all four held samples, which lets the producer go on.
    held.clear();

    // Resumes the order check for publisher 9 at sequence 4, covering the remaining 496 samples.
    std::map<uint32_t, uint32_t> next{{9, 4}};
    receive_in_order(*sub, next, kCount - 4);
    EXPECT_EQ(producer.wait(), 0);
    EXPECT_EQ(next[9], kCount);
}

TEST(PubSub, FailModeAndSafeOverflowOnAFullBuffer) {
    IsolatedRoot root;
    auto node = Node::create("solo");
    ASSERT_TRUE(node);
    {
        auto svc = PubSubService::open_or_create(*node, "test/fail", settings(4));
        ASSERT_TRUE(svc);
        auto sub = svc->subscriber();
        PublisherOptions o;
        // With Fail, a full buffer is reported as an error instead of making the publisher wait.
        o.when_full = WhenFull::Fail;
        o.drain_on_drop_ms = 0;
        auto pub = svc->publisher(o);
        ASSERT_TRUE(sub && pub);
        // Four unread samples fill the four-slot buffer, so the fifth loan fails with BufferFull.
        for (uint32_t i = 0; i < 4; ++i) ASSERT_TRUE(pub->send_copy(std::as_bytes(std::span(&i, 1))));
        auto fifth = pub->loan(4);
        ASSERT_FALSE(fifth);
        EXPECT_EQ(fifth.error().kind(), ErrorKind::BufferFull);
        auto r = sub->receive();
        ASSERT_TRUE(r && *r);
        r->reset();  // released: room for one more
        EXPECT_TRUE(pub->loan(4));
    }
    {
        // With safe overflow on, ten sends into a four-slot buffer all succeed with nobody
        // reading.
        auto svc = PubSubService::open_or_create(*node, "test/overflow", settings(4, true));
        ASSERT_TRUE(svc);
        auto sub = svc->subscriber();
        auto pub = svc->publisher();
        ASSERT_TRUE(sub && pub);
        for (uint32_t i = 0; i < 10; ++i) ASSERT_TRUE(pub->send_copy(std::as_bytes(std::span(&i, 1))));
        std::vector<uint32_t> got;
        for (;;) {
            auto r = sub->receive();
            ASSERT_TRUE(r);
            if (!*r) break;
            uint32_t v = 0;
            std::memcpy(&v, (*r)->payload().data(), 4);
            got.push_back(v);
        }
        EXPECT_EQ(got, (std::vector<uint32_t>{6, 7, 8, 9}));  // the oldest were dropped
    }
}

TEST(PubSub, LargeSamplesAndLoanLimits) {
    IsolatedRoot root;
    auto node = Node::create("solo");
    auto svc = PubSubService::open_or_create(*node, "test/large", settings(8));
    ASSERT_TRUE(svc);
    auto sub = svc->subscriber();
    PublisherOptions o;
    // max_slice_len bounds loans: 1048576 bytes succeed and 1048577 bytes fail with LoanTooLarge.
    o.max_slice_len = 1 << 20;
    auto pub = svc->publisher(o);
    ASSERT_TRUE(sub && pub);
    for (uint32_t round = 0; round < 5; ++round) {
        auto s = pub->loan(1 << 20);
        ASSERT_TRUE(s) << s.error().display();
        auto p = s->payload();
        // The fill depends on round, so a payload left over from an earlier round would fail the
        // comparison below.
        for (size_t i = 0; i < p.size(); ++i) p[i] = static_cast<std::byte>((i * 13 + round) & 0xff);
        // While one loan is outstanding, a second loan fails with LoanInProgress.
        auto again = pub->loan(1);
        ASSERT_FALSE(again);
        EXPECT_EQ(again.error().kind(), ErrorKind::LoanInProgress);
        // send returns how many subscribers the sample reached; value_or(0) turns an error into a
        // mismatch.
        ASSERT_EQ(std::move(*s).send().value_or(0), 1u);
        auto r = sub->receive();
        ASSERT_TRUE(r && *r);
        auto q = (*r)->payload();
        ASSERT_EQ(q.size(), size_t{1} << 20);
        bool same = true;
        for (size_t i = 0; i < q.size() && same; ++i) same = q[i] == static_cast<std::byte>((i * 13 + round) & 0xff);
        EXPECT_TRUE(same);
    }
    auto big = pub->loan((1 << 20) + 1);
    ASSERT_FALSE(big);
    EXPECT_EQ(big.error().kind(), ErrorKind::LoanTooLarge);
    EXPECT_EQ(big.error().display(), "a sample of 1048577 bytes exceeds the publisher's maximum of 1048576 bytes");
}

// A publisher's ring is sized for twice its largest sample and is freed in
// order: one sample the subscriber keeps holds the publisher up once the ring
// behind it is written, however many samples may be outstanding and even
// when every later sample is released at once. (This is why the daemon copies
// a sample out and releases it instead of keeping it while the item waits.)
TEST(PubSub, AKeptLargeSampleHoldsItsPublisherUpOnceTheRingBehindItIsUsed) {
    IsolatedRoot root;
    auto node = Node::create("solo");
    auto svc = PubSubService::open_or_create(*node, "test/kept", settings(64));
    ASSERT_TRUE(svc);
    auto sub = svc->subscriber();
    constexpr size_t kSample = 256 * 1024;
    PublisherOptions o;
    o.max_slice_len = kSample + 4096;
    // Fail turns a full ring into a BufferFull error instead of a blocked send, which ends the
    // loop below.
    o.when_full = WhenFull::Fail;
    o.drain_on_drop_ms = 0;
    auto pub = svc->publisher(o);
    ASSERT_TRUE(sub && pub);
    const std::vector<std::byte> bytes(kSample, std::byte{0x5a});

    ASSERT_TRUE(pub->send_copy(bytes));
    auto first = sub->receive();
    ASSERT_TRUE(first && *first);
    // Moving the sample out of the optional keeps it held while the publisher goes on.
    Sample kept = std::move(**first);
    size_t sent_while_kept = 0;
    // Each later sample is received and released at once, so only the kept sample holds space. The
    // loop stops at the first BufferFull; the bound of 64 stops it if that error never comes.
    for (;;) {
        auto r = pub->send_copy(bytes);
        if (!r) {
            EXPECT_EQ(r.error().kind(), ErrorKind::BufferFull);
            break;
        }
        ++sent_while_kept;
        ASSERT_LT(sent_while_kept, 64u) << "the publisher was never held up";
        auto taken = sub->receive();
        ASSERT_TRUE(taken && *taken);
        (*taken)->release();  // later samples go back at once
    }
    EXPECT_GE(sent_while_kept, 1u);
    EXPECT_LE(sent_while_kept, 3u) << "a 1 MiB ring holds at most four such samples";
    EXPECT_EQ(kept.payload().size(), kSample);
    EXPECT_EQ(kept.payload()[kSample - 1], std::byte{0x5a}) << "the kept sample was overwritten";

    // Releasing the kept sample must let the next send succeed.
    kept.release();
    EXPECT_TRUE(pub->send_copy(bytes)) << "releasing the kept sample frees the ring";
}

TEST(PubSub, ASecondSubscriberIsRefusedAndTheFirstKeepsWorking) {
    IsolatedRoot root;
    Pipe ready, got;
    // The first child subscribes, reports 1 or 0 on ready, then polls until one sample arrives. It
    // sends that value back through got and exits 0.
    Child first([&] {
        auto node = Node::create("first-daemon");
        auto svc = PubSubService::open_or_create(*node, kService, settings());
        auto sub = svc->subscriber();
        ready.put(sub ? 1 : 0);
        for (;;) {
            auto r = sub->receive();
            if (!r) return 3;
            if (*r) {
                uint32_t v = 0;
                std::memcpy(&v, (*r)->payload().data(), 4);
                got.put(v);
                return 0;
            }
            usleep(100);
        }
    });
    uint64_t ok = 0;
    ASSERT_TRUE(ready.get(ok));
    ASSERT_EQ(ok, 1u);
    auto node = Node::create("second-daemon");
    auto svc = PubSubService::open_or_create(*node, kService, settings());
    ASSERT_TRUE(svc) << svc.error().display();
    auto sub = svc->subscriber();
    // settings allows one subscriber, so this second one is refused.
    ASSERT_FALSE(sub);
    EXPECT_EQ(sub.error().kind(), ErrorKind::MaxSubscribersReached);
    EXPECT_EQ(sub.error().display(),
              "service 'test/pubsub/commands' already has its maximum number of subscribers (1)");
    // The refusal left the first subscriber in place: it still gets samples.
    auto pub = svc->publisher();
    ASSERT_TRUE(pub);
    uint32_t v = 4242;
    // A count of 1 means the sample reached the first child's subscriber.
    ASSERT_EQ(pub->send_copy(std::as_bytes(std::span(&v, 1))).value_or(0), 1u);
    uint64_t seen = 0;
    ASSERT_TRUE(got.get(seen));
    EXPECT_EQ(seen, 4242u);
    EXPECT_EQ(first.wait(), 0);
    // Once the first has left, the slot is free again.
    EXPECT_TRUE(svc->subscriber());
}

TEST(PubSub, AnIncompatibleExistingServiceIsRefusedWithTheReason) {
    struct Case {
        const char* what;
        std::function<void(PubSubSettings&)> change;
        const char* reason;
    };
    const Case cases[] = {
        {"safe overflow", [](auto& s) { s.safe_overflow = true; }, "its safe overflow is on, not off"},
        {"payload type", [](auto& s) { s.payload_type = "u64"; }, "its payload type is 'u64', not 'bytes'"},
        {"publishers", [](auto& s) { s.max_publishers = 8; }, "its maximum publishers is 8, below the requested 128"},
        {"buffer", [](auto& s) { s.max_subscriber_buffer = 16; }, "its maximum subscriber buffer is 16, below the requested 64"},
        {"nodes", [](auto& s) { s.max_nodes = 4; }, "its maximum nodes is 4, below the requested 512"},
    };
    // Each case gets its own IsolatedRoot. The child creates the service with one changed setting
    // and keeps it open until done is written, so the parent's open meets that existing service.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        IsolatedRoot root;
        Pipe ready, done;
        Child creator([&] {
            auto node = Node::create("producer");
            auto s = settings();
            c.change(s);
            auto svc = PubSubService::open_or_create(*node, kService, s);
            ready.put(svc ? 1 : 0);
            uint64_t v;
            done.get(v);
            return 0;
        });
        uint64_t ok = 0;
        ASSERT_TRUE(ready.get(ok));
        ASSERT_EQ(ok, 1u);
        auto node = Node::create("daemon");
        auto svc = PubSubService::open_or_create(*node, kService, settings());
        ASSERT_FALSE(svc);
        EXPECT_EQ(svc.error().kind(), ErrorKind::IncompatibleService);
        // Flags and payload type must match exactly, while an existing maximum below the requested
        // one is refused; the message ends with the case's reason.
        EXPECT_EQ(svc.error().display(), std::string("service 'test/pubsub/commands' exists with settings incompatible with "
                                                     "the request: ") + c.reason);
        done.put(1);
        EXPECT_EQ(creator.wait(), 0);
    }
    // A larger existing maximum is fine; so is the other pattern under another name.
    IsolatedRoot root;
    auto node = Node::create("daemon");
    auto bigger = settings(128);
    bigger.max_publishers = 256;
    // The existing buffer of 128 and 256 publishers exceed the defaults of 64 and 128, so the
    // default request opens it.
    auto held = PubSubService::open_or_create(*node, kService, bigger);
    ASSERT_TRUE(held);
    EXPECT_TRUE(PubSubService::open_or_create(*node, kService, settings()));
    // Opening the same name as request-response fails because the existing service is
    // publish-subscribe.
    auto rr = RequestResponseService::open_or_create(*node, kService);
    ASSERT_FALSE(rr);
    EXPECT_EQ(rr.error().display(), "service 'test/pubsub/commands' exists with settings incompatible with the request: it "
                                    "is a publish_subscribe service, not request_response");
}

TEST(PubSub, ConcurrentCreatorsAgreeOnOneService) {
    IsolatedRoot root;
    constexpr int kKids = 6;
    std::vector<std::unique_ptr<Child>> kids;
    Pipe go;
    for (int i = 0; i < kKids; ++i)
        kids.push_back(std::make_unique<Child>([&, i] {
            uint64_t v;
            // Every child blocks here until the parent writes one value per child, so all of them
            // race to create the service.
            go.get(v);
            auto node = Node::create("creator-" + std::to_string(i));
            auto s = settings();
            s.max_publishers = 128 + static_cast<uint64_t>(i);  // whoever wins, the others must fit or be refused
            auto svc = PubSubService::open_or_create(*node, kService, s);
            if (!svc) return svc.error().kind() == ErrorKind::IncompatibleService ? 1 : 2;
            // Example: if the child asking for 130 creates the service, the children asking for
            // 128 to 130 open it and return 0, while 131 to 133 are refused and return 1.
            return svc->settings().max_publishers >= s.max_publishers ? 0 : 3;
        }));
    for (int i = 0; i < kKids; ++i) go.put(1);
    int opened = 0;
    for (auto& k : kids) {
        int rc = k->wait();
        EXPECT_TRUE(rc == 0 || rc == 1) << rc;
        opened += rc == 0;
    }
    EXPECT_GE(opened, 1);
    // Everyone has left: the service is gone with its descriptor and header.
    EXPECT_TRUE(std::none_of(std::filesystem::directory_iterator(root.config().services_dir()), {},
                             [](const auto& e) { return e.path().extension() == ".service"; }));
    // After every child has exited, no .service file may remain in services_dir and no
    // shared-memory entry may remain.
    EXPECT_TRUE(root.shm_entries().empty());
}

TEST(PubSub, APublisherFindsANewSubscriberAndFailsWhenItsSubscriberDies) {
    IsolatedRoot root;
    auto node = Node::create("producer");
    auto svc = PubSubService::open_or_create(*node, kService, settings(4));
    ASSERT_TRUE(svc);
    auto pub = svc->publisher();
    ASSERT_TRUE(pub);
    // With no subscriber, send reports zero recipients; value_or(9) makes an error fail the check.
    EXPECT_EQ(pub->send_copy(std::as_bytes(std::span("early", 5))).value_or(9), 0u);  // nobody listens yet

    // A daemon comes and reads three samples, then is killed while the producer
    // waits on its full buffer.
    Pipe got, ready;
    // The daemon keeps three samples and then pauses until it is killed.
    Child daemon([&] {
        auto n = Node::create("korvalith-vessard-" + std::to_string(getpid()));
        auto s = PubSubService::open_or_create(*n, kService, settings(4));
        auto sub = s->subscriber();
        ready.put(1);
        std::vector<Sample> keep;
        while (keep.size() < 3) {
            auto r = sub->receive();
            if (!r) return 5;
            // The comma expression first stores the sample, then reports how many samples are
            // kept.
            if (*r) keep.push_back(std::move(**r)), got.put(keep.size());
        }
        for (;;) pause();
    });
    uint64_t v = 0;
    ASSERT_TRUE(ready.get(v));
    // Waits until the publisher sees the daemon's subscriber before sending.
    ASSERT_TRUE(tptest::eventually([&] { return pub->subscriber_count().value_or(0) == 1; }));
    uint32_t seq = 0;
    // Four sends with sequences 0 to 3 fill the four-slot buffer.
    for (; seq < 4; ++seq) ASSERT_EQ(pub->send_copy(std::as_bytes(std::span(&seq, 1))).value_or(0), 1u);
    ASSERT_TRUE(got.get(v));
    while (v < 3) ASSERT_TRUE(got.get(v));
    std::optional<std::expected<size_t, Error>> outcome;
    // Kills the daemon after 50 ms, while the main thread is blocked in the loan below.
    std::thread killer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        daemon.kill();
    });
    // Buffer: 3 held + 1 unread = full. This send waits until the daemon dies.
    auto s = pub->loan(4);
    killer.join();
    // The blocked loan ends with SubscriberGone once the daemon dies.
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().kind(), ErrorKind::SubscriberGone);
    daemon.wait();

    // The next daemon finds the producer, without restarting it.
    auto n2 = Node::create("korvalith-vessard-new");
    auto s2 = PubSubService::open_or_create(*n2, kService, settings(4));
    ASSERT_TRUE(s2);
    auto sub = s2->subscriber();
    ASSERT_TRUE(sub) << sub.error().display();
    // The same publisher must see the new daemon's subscriber.
    ASSERT_TRUE(tptest::eventually([&] { return pub->subscriber_count().value_or(0) == 1; }));
    seq = 77;
    ASSERT_EQ(pub->send_copy(std::as_bytes(std::span(&seq, 1))).value_or(0), 1u);
    auto r = sub->receive();
    ASSERT_TRUE(r && *r);
    uint32_t first = 0;
    std::memcpy(&first, (*r)->payload().data(), 4);
    EXPECT_EQ(first, 77u);  // nothing stale from the dead daemon's buffer
}

}  // namespace
