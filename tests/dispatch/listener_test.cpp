// The IPC listener over the real messaging layer: a producer node publishes
// and asks in this process, the listener runs on the runtime.
#include "support.hpp"

#include "messaging/src/tidepool.hpp"
#include "vessard/src/ipc/listener.hpp"
#include "vessard/src/ipc/transport.hpp"
#include "vessard/src/lifecycle/shutdown.hpp"
#include "vessard/src/runtime/time.hpp"
#include "vessard_shared/src/log.hpp"

#include <dirent.h>
#include <unistd.h>

#include <atomic>
#include <thread>

namespace dispatch_test {
namespace {

namespace log = vessard_shared::log;
namespace shutdown = vessard::lifecycle::shutdown;
namespace vipc = vessard::ipc;

// The layer's runtime directory and shared-memory prefix of this test
// binary, set before the layer reads its configuration.
class LayerRoot {
public:
    LayerRoot() {
        std::string tmpl = (fs::temp_directory_path() / "vessard-dispatch-ipc-XXXXXX").string();
        if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
        dir_ = tmpl;
        ::setenv(tidepool::kRootEnvVar, (dir_ / "layer").c_str(), 1);
    }
    ~LayerRoot() {
        const std::string prefix = tidepool::Config::from_env().shm_prefix;
        if (DIR* d = ::opendir("/dev/shm")) {
            while (dirent* e = ::readdir(d)) {
                std::string n = e->d_name;
                if (n.rfind(prefix, 0) == 0) ::unlink(("/dev/shm/" + n).c_str());
            }
            ::closedir(d);
        }
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

private:
    fs::path dir_;
};
const LayerRoot g_layer_root;

std::span<const std::byte> as_bytes(const ipc::Bytes& b) { return {reinterpret_cast<const std::byte*>(b.data()), b.size()}; }
ipc::ByteSpan as_byte_span(std::span<const std::byte> b) { return {reinterpret_cast<const std::uint8_t*>(b.data()), b.size()}; }

std::string payload_of(const ipc::Envelope& e) {
    auto* d = std::get_if<ipc::Data>(&e);
    return d ? std::string(d->payload.begin(), d->payload.end()) : std::string("<not data>");
}

// A producer node: a publisher on the commands service and a client of each
// query service.
class ProducerEnd {
public:
    ProducerEnd() {
        node_.emplace(std::move(*tidepool::Node::create("dispatch-test-producer")));
        auto commands = tidepool::PubSubService::open_or_create(*node_, vipc::kCommandsService,
                                                                vipc::commands_service_settings());
        publisher_.emplace(std::move(*commands->publisher()));
        health = client(vipc::kHealthService);
        version = client(vipc::kVersionService);
        recording_state = client(vipc::kRecordingStateService);
    }

    void publish(const ipc::Envelope& e) {
        auto bytes = ipc::Envelope::encode(e);
        ASSERT_TRUE(bytes);
        ASSERT_TRUE(publisher_->send_copy(as_bytes(*bytes)));
    }
    void publish_raw(const ipc::Bytes& bytes) { ASSERT_TRUE(publisher_->send_copy(as_bytes(bytes))); }

    template <typename Reply, typename Request>
    std::optional<Reply> ask(tidepool::Client& c, const Request& request) {
        auto bytes = Request::encode(request);
        EXPECT_TRUE(bytes);
        auto response = c.request(as_bytes(*bytes), 5000ms);
        if (!response) return std::nullopt;
        auto reply = Reply::decode(as_byte_span(response->payload()));
        EXPECT_TRUE(reply);
        return reply ? std::optional<Reply>(*reply) : std::nullopt;
    }
    std::optional<ipc::RecordingStateReply> state_of(const std::string& robot) {
        return ask<ipc::RecordingStateReply>(*recording_state, ipc::RecordingStateQuery{robot, 0});
    }

    tidepool::Publisher& publisher() { return *publisher_; }
    std::optional<tidepool::Client> health, version, recording_state;

private:
    std::optional<tidepool::Client> client(std::string_view service) {
        auto svc = tidepool::RequestResponseService::open_or_create(*node_, service, vipc::query_service_settings());
        EXPECT_TRUE(svc);
        auto c = svc->client();
        EXPECT_TRUE(c);
        return std::move(*c);
    }

    std::optional<tidepool::Node> node_;
    std::optional<tidepool::Publisher> publisher_;
};

// A running listener with its inbox, a store and a producer node.
class ListenerRig : public ProducerEnd {
public:
    explicit ListenerRig(std::size_t inbox_capacity = dsp::INBOX_CAPACITY)
        : ListenerRig(inbox_capacity, vipc::open_ipc_transport()) {}
    ~ListenerRig() { stop(); }

    // Ends the listener with a signal (once) and waits for it.
    void stop() {
        if (stopped_) return;
        stopped_ = true;
        shutdown_tx_->send(shutdown::ShutdownSignal::Sigterm);
        listener_.join_blocking();
    }
    // Waits for the listener to return by itself.
    void join() {
        stopped_ = true;
        listener_.join_blocking();
    }

    // The next envelope forwarded to the inbox (fails after 10 s).
    std::optional<ipc::Envelope> next() {
        auto r = inbox->recv_blocking_until(std::chrono::steady_clock::now() + 10s);
        if (!r) return std::nullopt;
        return std::move(*r);
    }

    template <typename F>
    void run(F f) {
        rt_.block_on(std::move(f));
    }

    state::SqliteStateStore& store() { return *store_; }

    dsp::AnnouncementMap announcements;
    std::optional<dsp::InboxReceiver> inbox;

private:
    // The transport is opened before the producer node exists.
    ListenerRig(std::size_t inbox_capacity, std::expected<vipc::IpcTransport, vipc::IpcTransportError> transport)
        : rt_(2) {
        store_.emplace(std::move(*state::SqliteStateStore::open_blocking(dir_.path() / "state.db")));
        if (!transport) {
            ADD_FAILURE() << transport.error().display();
            std::abort();
        }
        auto [tx, rx] = dsp::inbox_channel(inbox_capacity, dsp::INBOX_PAYLOAD_LIMIT);
        inbox = std::move(rx);
        auto [stx, srx] = shutdown::shutdown_channel();
        shutdown_tx_.emplace(stx);
        listener_ = runtime::spawn([t = std::move(*transport), tx = std::move(tx), ann = announcements,
                                    store = *store_, srx = std::move(srx)]() mutable -> Task<void> {
            co_await vipc::run_ipc_listener(std::move(t), std::move(tx), std::move(ann), std::move(store),
                                            std::move(srx));
        });
    }

    TempDir dir_;
    runtime::Runtime rt_;
    std::optional<state::SqliteStateStore> store_;
    std::optional<shutdown::ShutdownSender> shutdown_tx_;
    runtime::JoinHandle<void> listener_;
    bool stopped_ = false;
};

TEST(ListenerPacing, ShortWhileActiveThenLong) {
    EXPECT_EQ(vipc::pass_sleep(0), std::chrono::microseconds(200));
    EXPECT_EQ(vipc::pass_sleep(63), std::chrono::microseconds(200));
    EXPECT_EQ(vipc::pass_sleep(64), std::chrono::milliseconds(25));
    EXPECT_EQ(vipc::pass_sleep(std::numeric_limits<std::uint32_t>::max()), std::chrono::milliseconds(25));
}

TEST(Listener, ForwardsInOrderAcrossPassesAndSkipsMalformedSamples) {
    log::ScopedCapture cap;
    ListenerRig rig;
    for (int i = 0; i < 60; ++i) {
        if (i == 30) rig.publish_raw({0xff, 0xff, 0xff});
        rig.publish(data_env("bot", "JSON", std::nullopt, i, std::to_string(i)));
        if (i % 10 == 9) std::this_thread::sleep_for(2ms);  // let passes end in between
    }
    for (int i = 0; i < 60; ++i) {
        auto e = rig.next();
        ASSERT_TRUE(e) << "envelope " << i;
        EXPECT_EQ(payload_of(*e), std::to_string(i));
    }
    rig.stop();
    auto failed = cap.log().find("ipc envelope decode failed; dropping sample");
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->field("decode_failures"), "1");
    EXPECT_EQ(failed->field("error")->rfind("failed to decode envelope: ", 0), 0u);
    auto started = cap.log().find("ipc listener started");
    ASSERT_TRUE(started);
    EXPECT_EQ(started->field("commands"), "korvalith/vessard/commands");
    EXPECT_EQ(started->field("version"), "korvalith/vessard/version");
    auto stopping = cap.log().find("ipc listener shutting down");
    ASSERT_TRUE(stopping);
    EXPECT_EQ(stopping->field("signal"), "Ok(Sigterm)");
    EXPECT_EQ(stopping->target, "vessard::ipc::listener");
}

TEST(Listener, AnswersHealthVersionAndRecordingStateQueries) {
    log::ScopedCapture cap;
    ListenerRig rig;

    auto health = rig.ask<ipc::HealthReply>(*rig.health, ipc::HealthRequest{7});
    ASSERT_TRUE(health);
    EXPECT_EQ(health->request_id, 7u);
    EXPECT_EQ(health->pid, static_cast<std::uint32_t>(::getpid()));
    auto version = rig.ask<ipc::VersionReply>(*rig.version, ipc::VersionRequest{9});
    ASSERT_TRUE(version);
    EXPECT_EQ(version->request_id, 9u);
    EXPECT_EQ(version->version, "17.0.2-alpha.96");

    // A malformed query gets no answer; the next one is served.
    const ipc::Bytes garbage{0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    EXPECT_FALSE(rig.health->request(as_bytes(garbage), 5000ms));
    EXPECT_TRUE(cap.log().find("dropping malformed health query"));
    EXPECT_TRUE(rig.ask<ipc::HealthReply>(*rig.health, ipc::HealthRequest{8}));

    std::int64_t with_cloud_id = 0, without_cloud_id = 0;
    rig.run([&]() -> Task<void> {
        std::optional<std::string> robot = "b";
        std::optional<std::int64_t> instance = 0;
        std::optional<std::string> dataset;
        auto b = co_await rig.store().create_recording(std::move(robot), instance, std::move(dataset), 1);
        CO_ASSERT_TRUE(b);
        with_cloud_id = b->recording_index;
        std::string cloud_id = "cloud-b";
        auto stored = co_await rig.store().set_recording_id(with_cloud_id, std::move(cloud_id));
        EXPECT_TRUE(stored);
        robot = "c";
        auto c = co_await rig.store().create_recording(std::move(robot), instance, std::move(dataset), 2);
        CO_ASSERT_TRUE(c);
        without_cloud_id = c->recording_index;
    });
    rig.announcements.insert({"a", 0}, {.recording_id = "cloud-a", .start_timestamp_ns = 10});
    rig.announcements.insert({"b", 0}, {.recording_index = with_cloud_id, .start_timestamp_ns = 11});
    rig.announcements.insert({"c", 0}, {.recording_index = without_cloud_id, .start_timestamp_ns = 12});
    rig.announcements.insert({"d", 0}, {.recording_index = 99'999, .start_timestamp_ns = 13});
    rig.announcements.insert({"e", 0}, {.start_timestamp_ns = 14});

    using Record = ipc::RecordingStateReply::Record;
    struct Case {
        std::string robot;
        std::optional<Record> expected;
    };
    const Case cases[] = {
        {"nobody", std::nullopt},
        {"a", Record{std::nullopt, "cloud-a", 10}},
        {"b", Record{with_cloud_id, "cloud-b", 11}},
        {"c", Record{without_cloud_id, std::nullopt, 12}},
        {"d", Record{99'999, std::nullopt, 13}},
        {"e", Record{std::nullopt, std::nullopt, 14}},
    };
    for (const auto& c : cases) {
        auto reply = rig.state_of(c.robot);
        ASSERT_TRUE(reply) << c.robot;
        EXPECT_EQ(reply->record, c.expected) << c.robot;
    }

    // A failing store read gives no cloud id and one WARN naming the index.
    rig.store().close_blocking();
    auto reply = rig.state_of("b");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->record, (Record{with_cloud_id, std::nullopt, 11}));
    auto warn = cap.log().find("failed to read recording cloud id");
    ASSERT_TRUE(warn);
    EXPECT_EQ(warn->field("recording_index"), std::to_string(with_cloud_id));
    EXPECT_EQ(warn->target, "vessard::pipeline::dispatcher");
}

// With the inbox full the listener waits; the producer is back-pressured
// through the subscriber's buffer and nothing is dropped.
TEST(Listener, AFullInboxHoldsTheListenerWithoutDroppingEnvelopes) {
    ListenerRig rig;
    // 1024 envelopes that the test does not take yet fill the data queue.
    for (int i = 0; i < 1024; ++i) rig.publish(flushed_env("bot", i, 7));
    std::thread producer([&] {
        for (int i = 0; i < 200; ++i) rig.publish(data_env("bot", "JSON", std::nullopt, i, std::to_string(i)));
    });
    // Give the listener time to fill the inbox and block on it.
    for (int i = 0; i < 400 && rig.inbox->len() < 1024; ++i) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(rig.inbox->len(), 1024u);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(rig.inbox->len(), 1024u) << "the listener waits; it does not drop";

    for (int i = 0; i < 1024; ++i) {
        auto e = rig.next();
        ASSERT_TRUE(e);
        ASSERT_TRUE(std::holds_alternative<ipc::SourceFlushed>(*e)) << i;
    }
    for (int i = 0; i < 200; ++i) {
        auto e = rig.next();
        ASSERT_TRUE(e) << "envelope " << i;
        EXPECT_EQ(payload_of(*e), std::to_string(i));
    }
    producer.join();
}

// Producers refill their buffers as fast as the listener empties them, so a
// pass takes a bounded share of what is pending and leaves the rest in the
// buffers (where it holds the producers up) instead of taking, and holding,
// everything for as long as samples keep coming.
TEST(Listener, APassTakesABoundedShareOfWhatIsPending) {
    ListenerRig rig(1);
    // The listener forwards the first and then waits on the full inbox.
    rig.publish(ipc::RefreshConfig{});
    rig.publish(ipc::RefreshConfig{});
    for (int i = 0; i < 400 && rig.inbox->len() < 1; ++i) std::this_thread::sleep_for(5ms);
    std::this_thread::sleep_for(20ms);

    // Meanwhile 24 producers fill their buffers: more than one pass takes.
    auto node = tidepool::Node::create("dispatch-test-flood");
    ASSERT_TRUE(node);
    auto svc = tidepool::PubSubService::open_or_create(*node, vipc::kCommandsService, vipc::commands_service_settings());
    ASSERT_TRUE(svc);
    tidepool::PublisherOptions opts;
    opts.when_full = tidepool::WhenFull::Fail;
    opts.drain_on_drop_ms = 0;
    std::vector<tidepool::Publisher> producers;
    auto fill = [&](tidepool::Publisher& p, int id) {
        int sent = 0;
        for (;; ++sent) {
            auto bytes = ipc::Envelope::encode(data_env("flood", "JSON", std::nullopt, id, std::to_string(id)));
            if (!p.send_copy(as_bytes(*bytes))) return sent;
        }
    };
    int pending = 0;
    for (int id = 0; id < 24; ++id) {
        auto p = svc->publisher(opts);
        ASSERT_TRUE(p);
        producers.push_back(std::move(*p));
        pending += fill(producers.back(), id);
    }
    ASSERT_GT(pending, static_cast<int>(vipc::MAX_SAMPLES_PER_PASS));

    // One envelope taken: the listener forwards the second and runs one pass,
    // then waits on the inbox again with what that pass took.
    ASSERT_TRUE(rig.next());
    // The pass's end is not observable from here, so the room it made is
    // collected until it appears and then for a while longer: however slow
    // the machine, the listener takes no more than one pass before it waits.
    int room = 0;
    auto refill = [&] {
        for (int id = 0; id < 24; ++id) room += fill(producers[static_cast<std::size_t>(id)], id);
    };
    const auto give_up = std::chrono::steady_clock::now() + 20s;
    while (room == 0 && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(10ms);
        refill();
    }
    std::this_thread::sleep_for(500ms);
    refill();
    EXPECT_GT(room, 0);
    EXPECT_LE(room, static_cast<int>(vipc::MAX_SAMPLES_PER_PASS));

    // Nothing is lost: everything arrives once the inbox drains.
    for (int i = 0; i < 1 + pending + room; ++i) ASSERT_TRUE(rig.next()) << "envelope " << i;
}

// A payload of `size` bytes that differs from item to item.
std::vector<std::uint8_t> patterned_payload(std::size_t size, std::size_t item) {
    std::vector<std::uint8_t> p(size);
    for (std::size_t i = 0; i < size; ++i) p[i] = static_cast<std::uint8_t>((i * 31 + item * 7) % 251);
    return p;
}

// A producer sized for large items, as real producers are: its buffer holds
// only a few of its largest samples, so it keeps waiting for the listener.
// Every payload still arrives whole, in order, byte for byte.
TEST(Listener, LargePayloadsOfEverySizeArriveWholeAndInOrder) {
    ListenerRig rig;
    const std::vector<std::size_t> sizes = {0, 1, 4095, 65'535, 65'536, 65'537, 262'144, 262'144 + 17, 100'000};
    constexpr std::size_t kRounds = 12;
    auto node = tidepool::Node::create("dispatch-test-large");
    ASSERT_TRUE(node);
    auto svc = tidepool::PubSubService::open_or_create(*node, vipc::kCommandsService, vipc::commands_service_settings());
    ASSERT_TRUE(svc);
    tidepool::PublisherOptions opts;
    opts.max_slice_len = 262'144 + 17 + 4096;
    auto publisher = svc->publisher(opts);
    ASSERT_TRUE(publisher);
    std::atomic<bool> sent_all{true};
    std::thread producer([&] {
        for (std::size_t item = 0; item < kRounds * sizes.size(); ++item) {
            ipc::Envelope e = ipc::Data{"large", 0, "JSON", std::nullopt, static_cast<std::int64_t>(item),
                                        static_cast<std::int64_t>(item), std::nullopt,
                                        patterned_payload(sizes[item % sizes.size()], item)};
            auto bytes = ipc::Envelope::encode(e);
            if (!bytes || !publisher->send_copy(as_bytes(*bytes))) sent_all = false;
        }
    });
    for (std::size_t item = 0; item < kRounds * sizes.size(); ++item) {
        auto e = rig.next();
        ASSERT_TRUE(e) << "item " << item;
        auto* data = std::get_if<ipc::Data>(&*e);
        ASSERT_TRUE(data) << "item " << item;
        EXPECT_EQ(data->publish_timestamp_ns, static_cast<std::int64_t>(item));
        ASSERT_EQ(data->payload, patterned_payload(sizes[item % sizes.size()], item)) << "item " << item;
    }
    producer.join();
    EXPECT_TRUE(sent_all);
    EXPECT_FALSE(rig.inbox->try_recv()) << "nothing beyond what was sent";
}

// A drain says whether it stopped at its share (the listener then goes on
// at once instead of sleeping) or took everything pending.
TEST(Listener, ADrainTellsWhetherItStoppedAtItsShare) {
    struct Case {
        const char* name;
        std::size_t count;
        std::size_t size;
        std::vector<std::pair<std::size_t, bool>> drains;  // taken, stopped at the share
    };
    constexpr std::size_t kLarge = 256 * 1024;
    const std::size_t per_pass = vipc::MAX_SAMPLE_BYTES_PER_PASS / kLarge;
    const std::vector<Case> cases = {
        {"nothing pending", 0, 1, {{0, false}}},
        {"a few small", 3, 10, {{3, false}, {0, false}}},
        {"more small than one pass takes", vipc::MAX_SAMPLES_PER_PASS + 5, 10,
         {{vipc::MAX_SAMPLES_PER_PASS, true}, {5, false}}},
        {"more large than one pass takes", per_pass + 1, kLarge, {{per_pass, true}, {1, false}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto transport = vipc::open_ipc_transport();
        ASSERT_TRUE(transport) << transport.error().display();
        auto node = tidepool::Node::create("dispatch-test-drain");
        ASSERT_TRUE(node);
        auto svc =
            tidepool::PubSubService::open_or_create(*node, vipc::kCommandsService, vipc::commands_service_settings());
        ASSERT_TRUE(svc);
        tidepool::PublisherOptions opts;
        opts.max_slice_len = 4 * 1024 * 1024;
        opts.when_full = tidepool::WhenFull::Fail;
        opts.drain_on_drop_ms = 0;
        // A subscriber's buffer holds a bounded number of samples per
        // publisher: as many publishers as it takes.
        const std::size_t per_publisher = vipc::commands_service_settings().max_subscriber_buffer;
        std::vector<tidepool::Publisher> publishers;
        for (std::size_t i = 0; i < c.count; ++i) {
            if (i % per_publisher == 0) {
                auto publisher = svc->publisher(opts);
                ASSERT_TRUE(publisher);
                publishers.push_back(std::move(*publisher));
            }
            auto bytes = ipc::Envelope::encode(ipc::Data{"drain", 0, "JSON", std::nullopt, static_cast<std::int64_t>(i),
                                                         0, std::nullopt, patterned_payload(c.size, i)});
            ASSERT_TRUE(bytes);
            ASSERT_TRUE(publishers.back().send_copy(as_bytes(*bytes))) << "sample " << i;
        }
        std::vector<ipc::Envelope> envelopes;
        vipc::ListenerCounters counters;
        std::vector<bool> seen(c.count, false);
        for (const auto& [expect_taken, expect_full] : c.drains) {
            envelopes.clear();
            EXPECT_EQ(vipc::drain_command_envelopes(transport->commands, envelopes, counters), expect_full);
            EXPECT_EQ(envelopes.size(), expect_taken);
            for (const auto& e : envelopes) {
                auto* data = std::get_if<ipc::Data>(&e);
                ASSERT_TRUE(data);
                const auto item = static_cast<std::size_t>(data->publish_timestamp_ns);
                ASSERT_LT(item, c.count);
                EXPECT_FALSE(seen[item]) << "sample " << item << " taken twice";
                seen[item] = true;
                EXPECT_EQ(data->payload, patterned_payload(c.size, item));
            }
        }
        EXPECT_EQ(std::count(seen.begin(), seen.end(), true), static_cast<std::ptrdiff_t>(c.count));
        EXPECT_EQ(counters.decode_failures, 0u);
        EXPECT_EQ(counters.receive_failures, 0u);
    }
}

// A recording-state query right after a start answers with that start, even
// while the dispatcher is still busy with the envelope before it (a config
// refresh that nobody answers holds it for 100 ms).
TEST(Listener, ARecordingStateQueryAnswersAfterTheStartBeforeIt) {
    Harness h;
    auto transport = vipc::open_ipc_transport();
    ASSERT_TRUE(transport) << transport.error().display();
    ProducerEnd producer;
    auto [refresh_tx, refresh_rx] = dsp::config_refresh_channel();  // kept and never answered
    std::optional<ipc::RecordingStateReply> reply;
    std::atomic<bool> asked = false;
    h.run([&]() -> Task<void> {
        auto [shutdown_tx, shutdown_rx] = shutdown::shutdown_channel();
        auto spawned = h.spawn_loop(shutdown_tx.subscribe(), 50ms, std::move(refresh_tx));
        auto& inbox = spawned.first;
        auto listener = runtime::spawn([t = std::move(*transport), tx = inbox, ann = h.announcements,
                                        store = h.store(), rx = std::move(shutdown_rx)]() mutable -> Task<void> {
            co_await vipc::run_ipc_listener(std::move(t), std::move(tx), std::move(ann), std::move(store),
                                            std::move(rx));
        });
        std::thread asker([&] {
            producer.publish(ipc::RefreshConfig{});
            producer.publish(start_env("bot", 0, 0));
            reply = producer.state_of("bot");
            asked = true;
        });
        while (!asked) co_await runtime::sleep_for(5ms);
        asker.join();
        shutdown_tx.send(shutdown::ShutdownSignal::Sigterm);
        auto listened = co_await listener.join();
        EXPECT_TRUE(listened.has_value());
        inbox.release();
        co_await dsp::join_dispatcher(std::move(spawned.second));
    });
    ASSERT_TRUE(reply);
    ASSERT_TRUE(reply->record) << "answered from before the start";
    EXPECT_TRUE(reply->record->recording_index.has_value());
}

// A clean stop loses nothing a producer handed over: the samples still in the
// subscriber's buffers when the signal comes are forwarded, and publishes
// after the stop deliver nowhere.
TEST(Listener, AStopForwardsEverythingAlreadyPublished) {
    ListenerRig rig;
    std::this_thread::sleep_for(50ms);  // the listener is quiet: its passes are 25 ms apart
    std::size_t delivered = 0;
    for (int i = 0; i < 60; ++i) {
        auto bytes = ipc::Envelope::encode(data_env("bot", "JSON", std::nullopt, i, std::to_string(i)));
        ASSERT_TRUE(bytes);
        auto sent = rig.publisher().send_copy(as_bytes(*bytes));
        ASSERT_TRUE(sent);
        delivered += *sent;
    }
    rig.stop();
    ASSERT_EQ(delivered, 60u);
    for (int i = 0; i < 60; ++i) {
        auto e = rig.inbox->try_recv();
        ASSERT_TRUE(e) << "envelope " << i << " was accepted and lost";
        EXPECT_EQ(payload_of(*e), std::to_string(i));
    }
    auto late = ipc::Envelope::encode(data_env("bot", "JSON", std::nullopt, 61));
    auto sent = rig.publisher().send_copy(as_bytes(*late));
    ASSERT_TRUE(sent);
    EXPECT_EQ(*sent, 0u) << "nobody takes it any more";
}

TEST(Listener, StopsWhenTheDispatcherInboxIsClosed) {
    log::ScopedCapture cap;
    ListenerRig rig;
    rig.inbox.reset();  // the dispatcher has gone
    ipc::VideoChunkReady chunk = chunk_env("bot", "RGB_IMAGES", std::nullopt, 1, 2, 3, {}, {0.0});
    rig.publish(chunk);
    rig.publish(data_env("bot", "JSON", std::nullopt, 1));
    rig.join();
    auto stopping = cap.log().find("ipc listener stopping: dispatcher receiver dropped");
    ASSERT_TRUE(stopping);
    EXPECT_EQ(stopping->field("envelope"), "video_chunk_ready");
    EXPECT_FALSE(cap.log().find("ipc listener shutting down"));
}

}  // namespace
}  // namespace dispatch_test
