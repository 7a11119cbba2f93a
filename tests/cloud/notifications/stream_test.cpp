// The recording-notification stream task against the loopback backend:
// frames split across writes arrive in order, a refused subscription is
// retried after its back-off, an org change re-subscribes for the new org,
// failures back off doubling to the limit and a clean close starts the
// back-off afresh, a quiet subscription renewed at the idle limit counts as
// ended rather than failed, a 401 reloads the token, a full queue holds the transfer
// back without losing a notification, an oversized incomplete frame fails the
// session, the dispatcher going away stops the task, and a reply whose head
// does not come within the head limit fails the subscription while an
// answered one stays open however quiet.
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_backend.hpp"
#include "tests/support/wait.hpp"
#include "vessard/src/api/client.hpp"
#include "vessard/src/cloud/watchers/recording_notifications.hpp"
#include "vessard/src/lifecycle/shutdown.hpp"
#include "vessard/src/runtime/task.hpp"
#include "vessard/src/runtime/time.hpp"
#include "vessard_shared/src/log.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

namespace {

namespace rt = vessard::runtime;
namespace api = vessard::api;
namespace cw = vessard::cloud::watchers;
namespace dsp = vessard::pipeline::dispatcher;
using vessard::testing::Endpoint;
using vessard::testing::Reply;
using vessard::testing::TestBackend;
using namespace std::chrono_literals;

std::string recording_of(const dsp::RecordingNotification& n) {
    if (auto* s = std::get_if<dsp::RecordingStartNotification>(&n)) return "start " + s->recording_id;
    return "stop " + std::get<dsp::RecordingStopNotification>(n).recording_id;
}

TEST(NotificationStream, FramesInOrderRetryAfterRefusalAndResubscribeOnOrgChange) {
    TestBackend backend;
    rt::Runtime runtime(2);
    testkit::TempDir dir;
    const auto config = dir.path() / "config.json";
    std::ofstream(config) << R"({"access_token":")" << backend.access_token() << R"("})";
    auto client = api::build_api_client(backend.base_url(), config);
    ASSERT_TRUE(client.has_value()) << client.error();

    // The first subscription is refused; the retry comes after the back-off.
    backend.script(Endpoint::NotificationStream, Reply::status(503, "busy"));

    auto [shutdown_tx, unused] = vessard::lifecycle::shutdown::shutdown_channel();
    auto [org_tx, org_rx] = rt::watch::channel<cw::OrgId>(std::string("org-1"));
    cw::RecordingNotificationSettings settings;
    settings.initial_backoff = 10ms;
    settings.max_backoff = 40ms;

    std::vector<std::string> seen = runtime.block_on([&]() -> rt::Task<std::vector<std::string>> {
        auto [task, notifications] =
            cw::spawn_recording_notifications(*client, org_rx, shutdown_tx.subscribe(), settings);
        std::vector<std::string> got;
        if (!backend.wait_for_stream(60s)) co_return got;
        // One START and one STOP frame, cut across writes at odd places and
        // mixing line endings.
        backend.push_pieces({R"(data: {"type":"START","payload":{"recording_id":"r-1","robot_id":"bot","instance":2,)",
                             R"("dataset_ids":["d"],"start_time":1700000000}})" "\r\n",
                             "\r\n: keep-alive\n\ndata: {\"type\":\"STO",
                             R"(P","payload":{"recording_id":"r-1"}})" "\n\n"});
        for (int i = 0; i < 2; ++i) {
            auto item = co_await notifications.recv();
            if (!item) break;
            got.push_back(recording_of(*item));
        }
        // A new org: the stream is opened again, for the new org.
        org_tx.send(std::string("org 2"));
        const bool reopened = backend.wait_for(
            [&] {
                for (const auto& r : backend.requests_to(Endpoint::NotificationStream))
                    if (r.path.find("/org/org%202/") != std::string::npos) return true;
                return false;
            },
            60s);
        if (reopened && backend.wait_for_stream(60s)) {
            backend.push_frame(R"({"type":"STOP","payload":{"recording_id":"r-2"}})");
            auto item = co_await notifications.recv();
            if (item) got.push_back(recording_of(*item));
        }
        shutdown_tx.send(vessard::lifecycle::shutdown::ShutdownSignal::Sigterm);
        auto joined = co_await task.join();
        if (!joined) got.push_back("join failed");
        co_return got;
    });
    EXPECT_EQ(seen, (std::vector<std::string>{"start r-1", "stop r-1", "stop r-2"}));
    const auto opened = backend.requests_to(Endpoint::NotificationStream);
    ASSERT_GE(opened.size(), 3u);  // refused, then org-1, then "org 2"
    EXPECT_EQ(opened[0].header("accept"), "text/event-stream");
    EXPECT_EQ(opened[1].bearer(), backend.access_token());
}

// --- the task driven from the test thread ------------------------------------

namespace log = vessard_shared::log;
namespace sd = vessard::lifecycle::shutdown;
using vessard::testing::Millis;
using vessard::testing::RecordedRequest;

cw::RecordingNotificationSettings backoff(Millis initial, Millis max) {
    cw::RecordingNotificationSettings s;
    s.initial_backoff = initial;
    s.max_backoff = max;
    return s;
}

// The stream task for an org ("org-1" unless given) on a runtime of its
// own, its API client reading `config` as config.json (by default the
// backend's access token); the test thread reads its queue and waits on the
// backend.
class StreamTask {
    using Spawned = std::pair<rt::JoinHandle<void>, dsp::RecordingNotificationReceiver>;

public:
    StreamTask(const std::string& base_url, const nlohmann::json& config, cw::RecordingNotificationSettings settings,
               std::string org = "org-1")
        : org_(rt::watch::channel<cw::OrgId>(std::move(org))) {
        const auto path = dir_.path() / "config.json";
        std::ofstream(path) << config.dump();
        auto client = api::build_api_client(base_url, path);
        if (!client) {
            ADD_FAILURE() << client.error();
            return;
        }
        std::shared_ptr<const api::ApiClient> api = *client;
        auto spawned = runtime_.block_on([&]() -> rt::Task<Spawned> {
            co_return cw::spawn_recording_notifications(api, org_.second, shutdown_.first.subscribe(), settings);
        });
        task_ = std::move(spawned.first);
        queue_ = std::move(spawned.second);
    }
    StreamTask(const TestBackend& backend, const nlohmann::json& config, cw::RecordingNotificationSettings settings,
               std::string org = "org-1")
        : StreamTask(backend.base_url(), config, settings, std::move(org)) {}
    StreamTask(const TestBackend& backend, cw::RecordingNotificationSettings settings, std::string org = "org-1")
        : StreamTask(backend, {{"access_token", backend.access_token()}}, settings, std::move(org)) {}
    bool started() const { return task_.valid(); }
    ~StreamTask() { stop(); }

    // The next item, or none after `limit`.
    std::optional<dsp::RecordingNotification> next(Millis limit = Millis(60'000)) {
        auto got = queue_.recv_blocking_until(std::chrono::steady_clock::now() + limit);
        if (!got) return std::nullopt;
        return std::move(*got);
    }
    dsp::RecordingNotificationReceiver& queue() { return queue_; }
    // True once the task has ended by itself, within `limit`.
    bool ended_within(Millis limit) { return testkit::wait_until([&] { return task_.is_finished(); }, limit); }
    // Shutdown, then the task's end.
    bool stop() {
        if (!started()) return true;
        shutdown_.first.send(sd::ShutdownSignal::Sigterm);
        return ended_within(Millis(60'000));
    }

private:
    testkit::TempDir dir_;
    rt::Runtime runtime_{2};
    std::pair<sd::ShutdownSender, sd::ShutdownReceiver> shutdown_ = sd::shutdown_channel();
    std::pair<rt::watch::Sender<cw::OrgId>, rt::watch::Receiver<cw::OrgId>> org_;
    rt::JoinHandle<void> task_;
    dsp::RecordingNotificationReceiver queue_;
};

// Gaps between the arrivals of consecutive requests.
std::vector<Millis> gaps(const std::vector<RecordedRequest>& requests) {
    std::vector<Millis> out;
    for (std::size_t i = 1; i < requests.size(); ++i)
        out.push_back(std::chrono::duration_cast<Millis>(requests[i].received_at - requests[i - 1].received_at));
    return out;
}

std::size_t count_events(const log::CapturedLog& captured, std::string_view message) {
    std::size_t n = 0;
    for (const auto& e : captured.events()) n += e.message == message ? 1 : 0;
    return n;
}

std::string start_frame(const std::string& recording_id, std::size_t padding = 0) {
    nlohmann::json payload = {{"recording_id", recording_id}, {"robot_id", "bot"}, {"instance", 1},
                              {"dataset_ids", nlohmann::json::array()}, {"start_time", 1700000000.5}};
    std::string frame = "data: " + nlohmann::json{{"type", "START"}, {"payload", payload}}.dump() + "\n";
    // A comment line makes the frame as large as asked; it carries nothing.
    if (padding > 0) frame += ":" + std::string(padding, 'p') + "\n";
    return frame + "\n";
}

// Each subscription that fails pauses for the back-off, which doubles from
// the start value after every pause up to the limit; failed replies of
// every kind (5xx statuses, a connection reset before the reply) count alike.
TEST(NotificationStream, FailuresBackOffDoublingUpToTheLimit) {
    TestBackend backend;
    log::ScopedCapture capture;
    // The reset comes first, on a fresh connection (a client may quietly
    // repeat a request whose reused connection was reset).
    backend.script(Endpoint::NotificationStream, Reply::reset());
    for (int code : {503, 500, 502, 503, 504, 500, 503, 502})
        backend.script(Endpoint::NotificationStream, Reply::status(code));

    StreamTask stream(backend, backoff(Millis(20), Millis(80)));
    ASSERT_TRUE(stream.started());
    ASSERT_TRUE(backend.wait_for([&] { return backend.open_streams() == 1; }, Millis(60'000)));
    const auto requests = backend.requests_to(Endpoint::NotificationStream);
    ASSERT_EQ(requests.size(), 10u);  // nine failures, then the subscription
    const auto between = gaps(requests);
    const std::vector<Millis> pauses = {Millis(20), Millis(40), Millis(80), Millis(80), Millis(80),
                                        Millis(80), Millis(80), Millis(80), Millis(80)};
    for (std::size_t i = 0; i < pauses.size(); ++i)
        EXPECT_GE(between[i], pauses[i]) << "pause " << i << " was " << between[i].count() << " ms";
    // Held at the limit: the last six pauses take 480 ms, where doubling on
    // would take over 10 s. The bound leaves a loaded machine room.
    Millis last_six{0};
    for (std::size_t i = 3; i < between.size(); ++i) last_six += between[i];
    EXPECT_LT(last_six, Millis(3'000)) << last_six.count() << " ms";

    // The subscription works.
    backend.push_frame(R"({"type":"STOP","payload":{"recording_id":"r-9"}})");
    auto item = stream.next();
    ASSERT_TRUE(item);
    EXPECT_EQ(recording_of(*item), "stop r-9");
    EXPECT_TRUE(stream.stop());

    std::vector<std::string> errors;
    for (const auto& e : capture.log().events()) {
        if (e.message != "recording notification stream failed; retrying") continue;
        errors.push_back(e.field("error").value_or(""));
        EXPECT_EQ(e.field("org_id"), "org-1");
        EXPECT_EQ(e.level, log::Level::Warn);
    }
    ASSERT_EQ(errors.size(), 9u);
    EXPECT_FALSE(errors[0].empty());
    EXPECT_EQ(errors[1], "stream returned 503 Service Unavailable");
    EXPECT_EQ(errors[2], "stream returned 500 Internal Server Error");
    EXPECT_EQ(count_events(capture.log(), "subscribed to recording notifications"), 1u);
}

// A subscription the server closes cleanly sets the back-off back to its
// start value: the reconnect follows after that, and a failure right after it
// waits twice as long (the back-off doubles after every pause).
TEST(NotificationStream, CleanCloseStartsTheBackOffAfresh) {
    TestBackend backend;
    log::ScopedCapture capture;
    // Six failures raise the back-off to 1280 ms; then a subscription, which
    // the test ends; then one more failure before the next subscription.
    backend.script(Endpoint::NotificationStream, Reply::status(503), 6);
    backend.script(Endpoint::NotificationStream, Reply::normal());
    backend.script(Endpoint::NotificationStream, Reply::status(503));

    StreamTask stream(backend, backoff(Millis(20), Millis(10'000)));
    ASSERT_TRUE(stream.started());
    ASSERT_TRUE(backend.wait_for([&] { return backend.open_streams() == 1; }, Millis(60'000)));
    ASSERT_EQ(backend.count(Endpoint::NotificationStream), 7u);
    const auto ended_at = vessard::testing::Clock::now();
    backend.end_streams();
    ASSERT_TRUE(backend.wait_for(
        [&] { return backend.streams_opened() == 2 && backend.open_streams() == 1; }, Millis(60'000)));

    const auto requests = backend.requests_to(Endpoint::NotificationStream);
    ASSERT_EQ(requests.size(), 9u);
    EXPECT_EQ(requests[7].status, 503);
    const auto after_close = std::chrono::duration_cast<Millis>(requests[7].received_at - ended_at);
    const auto after_failure = std::chrono::duration_cast<Millis>(requests[8].received_at - requests[7].received_at);
    EXPECT_GE(after_close, Millis(20));
    EXPECT_GE(after_failure, Millis(40));
    // Without the reset these would be 1280 and 2560 ms; 20 and 40 ms are
    // expected, so this bound only guards against a loaded machine.
    EXPECT_LT(after_close + after_failure, Millis(2'000))
        << after_close.count() << " ms, then " << after_failure.count() << " ms";
    EXPECT_TRUE(stream.stop());

    auto ended = capture.log().find("recording notification stream ended; reconnecting");
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->field("org_id"), "org-1");
    EXPECT_EQ(count_events(capture.log(), "recording notification stream failed; retrying"), 7u);
}

// A subscription that stays quiet past the idle limit is healthy: it is
// closed and opened afresh like one the server ended, after the start
// back-off and with the DEBUG event, however often that happens: no warning,
// and the back-off never grows. A frame pushed after such a renewal arrives.
TEST(NotificationStream, QuietSubscriptionIsRenewedWithoutWarningOrGrowingBackOff) {
    TestBackend backend;
    log::ScopedCapture capture;
    auto settings = backoff(Millis(200), Millis(30'000));
    settings.idle_read_timeout = Millis(250);

    StreamTask stream(backend, settings);
    ASSERT_TRUE(stream.started());
    // Five quiet subscriptions ended by the idle limit, then a sixth.
    ASSERT_TRUE(backend.wait_for([&] { return backend.streams_opened() >= 6 && backend.open_streams() == 1; },
                                 Millis(60'000)));
    const auto requests = backend.requests_to(Endpoint::NotificationStream);
    ASSERT_GE(requests.size(), 6u);
    const auto between = gaps(requests);
    Millis first_five{0};
    for (std::size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(requests[i].status, 200);
        // The idle limit, then the pause.
        EXPECT_GE(between[i], Millis(450)) << "gap " << i << " was " << between[i].count() << " ms";
        first_five += between[i];
    }
    // 5 x (250 + 200) ms are expected; a back-off doubling after each quiet
    // period would pause 200, 400, 800, 1600 and 3200 ms (7450 ms in all).
    // The bound leaves a loaded machine room.
    EXPECT_LT(first_five, Millis(5'000)) << first_five.count() << " ms";

    // A frame pushed after a renewal is delivered. (A push that meets a
    // subscription just as its idle limit ends it is pushed again to the
    // next one.)
    std::optional<dsp::RecordingNotification> item;
    for (int attempt = 0; attempt < 5 && !item; ++attempt) {
        ASSERT_TRUE(backend.wait_for([&] { return backend.open_streams() == 1; }, Millis(60'000)));
        backend.push_frame(R"({"type":"STOP","payload":{"recording_id":"r-quiet"}})");
        item = stream.next(Millis(2'000));
    }
    ASSERT_TRUE(item);
    EXPECT_EQ(recording_of(*item), "stop r-quiet");
    EXPECT_TRUE(stream.stop());

    EXPECT_EQ(count_events(capture.log(), "recording notification stream failed; retrying"), 0u);
    std::size_t ended = 0;
    for (const auto& e : capture.log().events()) {
        if (e.message != "recording notification stream ended; reconnecting") continue;
        ++ended;
        EXPECT_EQ(e.level, log::Level::Debug);
        EXPECT_EQ(e.field("org_id"), "org-1");
    }
    EXPECT_GE(ended, 5u);
}

// A 401 makes the token source forget its token: the next subscription
// exchanges the API key again and carries the new token.
TEST(NotificationStream, UnauthorizedReloadsTheTokenForTheNextSubscription) {
    TestBackend backend;
    log::ScopedCapture capture;
    backend.set_access_token("token-1");
    const nlohmann::json config = {{"api_key", backend.api_key()}};

    StreamTask stream(backend, config, backoff(Millis(10), Millis(40)));
    ASSERT_TRUE(stream.started());
    ASSERT_TRUE(backend.wait_for_stream(Millis(60'000)));
    // The backend now hands out and accepts only a new token, and ends the
    // stream: the task's next subscription still carries the old one.
    backend.set_access_token("token-2");
    backend.end_streams();
    ASSERT_TRUE(backend.wait_for(
        [&] { return backend.streams_opened() == 2 && backend.open_streams() == 1; }, Millis(60'000)));
    backend.push_frame(R"({"type":"STOP","payload":{"recording_id":"r-1"}})");
    auto item = stream.next();
    ASSERT_TRUE(item);
    EXPECT_EQ(recording_of(*item), "stop r-1");
    EXPECT_TRUE(stream.stop());

    const auto requests = backend.requests_to(Endpoint::NotificationStream);
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].bearer(), "token-1");
    EXPECT_EQ(requests[0].status, 200);
    EXPECT_EQ(requests[1].bearer(), "token-1");
    EXPECT_EQ(requests[1].status, 401);
    EXPECT_EQ(requests[2].bearer(), "token-2");
    EXPECT_EQ(requests[2].status, 200);
    // One exchange at start and one after the 401: the reload forgot the
    // token once, and the retry waited for the back-off.
    EXPECT_EQ(backend.count(Endpoint::VerifyApiKey), 2u);
    EXPECT_GE(requests[2].received_at - requests[1].received_at, Millis(10));
    auto warned = capture.log().find("recording notification stream failed; retrying");
    ASSERT_TRUE(warned);
    EXPECT_EQ(warned->field("error"), "stream returned 401 Unauthorized");
}

// With nobody reading, the queue fills to 64 and the task stops reading the
// body: the backend cannot write the rest. Read later, every notification
// arrives, in order. Then, with the queue full again, the dispatcher goes
// away: the task waiting for room stops for good, without a reconnect.
TEST(NotificationStream, FullQueueHoldsTheTransferBackAndDispatcherGoneStopsTheTask) {
    TestBackend backend;
    log::ScopedCapture capture;
    StreamTask stream(backend, backoff(Millis(10), Millis(40)));
    ASSERT_TRUE(stream.started());
    ASSERT_TRUE(backend.wait_for_stream(Millis(60'000)));

    // Frames of about 200 kB, pushed whenever the backend has written out
    // all it was given, until the queue is full and the backend's writes stay
    // backed up. The socket buffers and the task's 64 queued items take a few
    // tens of MB; a task that went on reading while the queue is full would
    // drain the backend however much is pushed.
    constexpr std::size_t kPadding = 200'000;
    constexpr std::size_t kMaxFrames = 600;
    const auto backlog_drains = [&] {
        return backend.wait_for([&] { return backend.stream_backlog() == 0; }, Millis(500));
    };
    std::size_t pushed = 0;
    bool held_back = false;
    while (!held_back && pushed < kMaxFrames) {
        if (backend.stream_backlog() == 0) {
            std::vector<std::string> batch;
            for (int i = 0; i < 20; ++i) batch.push_back(start_frame("r-" + std::to_string(pushed++), kPadding));
            backend.push_pieces(std::move(batch));
        }
        held_back = !backlog_drains() && stream.queue().len() == dsp::RECORDING_NOTIFICATION_CAPACITY &&
                    !backlog_drains();
    }
    ASSERT_TRUE(held_back) << pushed << " frames of " << kPadding << " bytes were all read";
    EXPECT_EQ(stream.queue().len(), dsp::RECORDING_NOTIFICATION_CAPACITY);
    EXPECT_GT(backend.stream_backlog(), 0u);

    for (std::size_t i = 0; i < pushed; ++i) {
        auto item = stream.next();
        ASSERT_TRUE(item) << "notification " << i << " of " << pushed << " did not arrive";
        ASSERT_EQ(recording_of(*item), "start r-" + std::to_string(i));
    }
    EXPECT_EQ(backend.streams_opened(), 1u);

    // Full again, then the receiving end goes away.
    std::vector<std::string> more;
    for (std::size_t i = 0; i < dsp::RECORDING_NOTIFICATION_CAPACITY + 3; ++i) more.push_back(start_frame("s"));
    backend.push_pieces(std::move(more));
    ASSERT_TRUE(testkit::wait_until(
        [&] { return stream.queue().len() == dsp::RECORDING_NOTIFICATION_CAPACITY; }, Millis(60'000)));
    stream.queue().close();
    EXPECT_TRUE(stream.ended_within(Millis(60'000)));
    EXPECT_TRUE(backend.wait_for([&] { return backend.open_streams() == 0; }, Millis(60'000)));
    EXPECT_TRUE(capture.log().contains("dispatcher gone; stopping recording notifications"));
    EXPECT_EQ(backend.streams_opened(), 1u);
    EXPECT_FALSE(capture.log().contains("recording notification stream failed; retrying"));
}

// An incomplete frame may fill the receive buffer up to 262,144 bytes; one
// byte more fails the session, which is retried with an empty buffer.
TEST(NotificationStream, IncompleteFrameOverTheLimitFailsTheSessionAndReconnects) {
    TestBackend backend;
    log::ScopedCapture capture;
    StreamTask stream(backend, backoff(Millis(10), Millis(40)));
    ASSERT_TRUE(stream.started());
    ASSERT_TRUE(backend.wait_for_stream(Millis(60'000)));

    constexpr std::size_t kLimit = 262'144;
    // A frame of exactly the limit before its terminator, sent in pieces.
    std::string frame = start_frame("at-limit");
    frame.resize(frame.size() - 1);  // without its blank line
    frame += ":" + std::string(kLimit - frame.size() - 1, 'p');
    ASSERT_EQ(frame.size(), kLimit);
    backend.push_pieces({frame.substr(0, 100'000), frame.substr(100'000)}, Millis(20));
    ASSERT_TRUE(backend.wait_for([&] { return backend.stream_backlog() == 0; }, Millis(60'000)));
    backend.push_raw("\n\n");
    auto item = stream.next();
    ASSERT_TRUE(item);
    EXPECT_EQ(recording_of(*item), "start at-limit");

    // One byte over, in pieces.
    std::string over = "data: " + std::string(kLimit - 5, 'x');
    ASSERT_EQ(over.size(), kLimit + 1);
    backend.push_pieces({over.substr(0, 200'000), over.substr(200'000)}, Millis(20));
    ASSERT_TRUE(backend.wait_for([&] { return backend.streams_opened() == 2 && backend.open_streams() == 1; },
                                 Millis(60'000)));
    backend.push_frame(R"({"type":"STOP","payload":{"recording_id":"after"}})");
    item = stream.next();
    ASSERT_TRUE(item);
    EXPECT_EQ(recording_of(*item), "stop after");
    EXPECT_TRUE(stream.stop());

    EXPECT_EQ(backend.streams_opened(), 2u);
    auto warned = capture.log().find("recording notification stream failed; retrying");
    ASSERT_TRUE(warned);
    EXPECT_EQ(warned->field("error"), "notification frame exceeded 262144 bytes");
    EXPECT_EQ(count_events(capture.log(), "recording notification stream failed; retrying"), 1u);
}

// A loopback listener that takes every connection, reads the request's head,
// writes `reply_head` (which may be nothing) and then never writes again.
// Connections stay open until the client closes them or the listener is
// destroyed.
class MuteServer {
public:
    explicit MuteServer(std::string reply_head) : reply_head_(std::move(reply_head)) {
        listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
            ::listen(listen_fd_, 16) != 0 || ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
            ADD_FAILURE() << "loopback listener could not be opened";
            return;
        }
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { run(); });
    }
    ~MuteServer() {
        stopping_ = true;
        if (thread_.joinable()) thread_.join();
        for (const auto& c : connections_) ::close(c.fd);
        if (listen_fd_ >= 0) ::close(listen_fd_);
    }
    MuteServer(const MuteServer&) = delete;
    MuteServer& operator=(const MuteServer&) = delete;

    std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/api"; }
    std::size_t accepted() const {
        std::lock_guard lock(mutex_);
        return request_lines_.size();
    }
    // The first line of each connection's request, "" until it is in.
    std::vector<std::string> request_lines() const {
        std::lock_guard lock(mutex_);
        return request_lines_;
    }

private:
    struct Connection {
        int fd = -1;
        std::size_t index = 0;
        std::string received;
        bool answered = false;
    };

    void run() {
        while (!stopping_) {
            std::vector<pollfd> fds{{listen_fd_, POLLIN, 0}};
            for (const auto& c : connections_) fds.push_back({c.fd, POLLIN, 0});
            if (::poll(fds.data(), fds.size(), 20) <= 0) continue;
            for (std::size_t i = fds.size(); i-- > 1;) {
                if (fds[i].revents != 0) read_from(i - 1);
            }
            if (fds[0].revents & POLLIN) {
                const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd < 0) continue;
                std::lock_guard lock(mutex_);
                connections_.push_back({fd, request_lines_.size(), {}, false});
                request_lines_.emplace_back();
            }
        }
    }

    void read_from(std::size_t i) {
        Connection& c = connections_[i];
        char buffer[4096];
        const auto n = ::recv(c.fd, buffer, sizeof buffer, 0);
        if (n <= 0) {  // the client gave up on it
            ::close(c.fd);
            connections_.erase(connections_.begin() + static_cast<std::ptrdiff_t>(i));
            return;
        }
        if (c.answered) return;
        c.received.append(buffer, static_cast<std::size_t>(n));
        if (c.received.find("\r\n\r\n") == std::string::npos) return;
        {
            std::lock_guard lock(mutex_);
            request_lines_[c.index] = c.received.substr(0, c.received.find("\r\n"));
        }
        c.answered = true;
        if (!reply_head_.empty()) (void)::send(c.fd, reply_head_.data(), reply_head_.size(), MSG_NOSIGNAL);
    }

    std::string reply_head_;
    int listen_fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::vector<Connection> connections_;  // the listener thread's own
    mutable std::mutex mutex_;
    std::vector<std::string> request_lines_;
    std::thread thread_;
};

// The reply's status line and headers must be in within the head limit. A
// server that takes the subscription and says nothing, or stops partway
// through the status line or the headers, fails it with the usual warning,
// and the task subscribes again on a new connection after the back-off.
TEST(NotificationStream, ReplyHeadNotInWithinTheLimitFailsTheSubscriptionAndIsRetried) {
    const std::pair<const char*, std::string> cases[] = {
        {"no answer", ""},
        {"part of the status line", "HTTP/1.1 20"},
        {"headers without their end", "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n"},
    };
    for (const auto& [name, head] : cases) {
        SCOPED_TRACE(name);
        MuteServer server(head);
        log::ScopedCapture capture;
        auto settings = backoff(Millis(50), Millis(200));
        settings.head_timeout = Millis(300);
        bool retried = false;
        {
            StreamTask stream(server.base_url(), {{"access_token", "token"}}, settings);
            ASSERT_TRUE(stream.started());
            retried = testkit::wait_until([&] { return server.accepted() >= 2; }, Millis(60'000));
            EXPECT_TRUE(retried) << server.accepted() << " connection(s) accepted";
            EXPECT_TRUE(stream.stop());
        }
        if (!retried) continue;
        EXPECT_EQ(server.request_lines().at(0), "GET /api/stream/org/org-1/recording/notifications HTTP/1.1");

        std::size_t failures = 0;
        for (const auto& e : capture.log().events()) {
            if (e.message != "recording notification stream failed; retrying") continue;
            ++failures;
            EXPECT_EQ(e.level, log::Level::Warn);
            EXPECT_EQ(e.field("error"), "request timed out: no response headers within 300 ms");
            EXPECT_EQ(e.field("org_id"), "org-1");
            EXPECT_TRUE(e.field("backoff_s"));
        }
        EXPECT_GE(failures, 1u);
        EXPECT_EQ(count_events(capture.log(), "subscribed to recording notifications"), 0u);
        EXPECT_EQ(count_events(capture.log(), "recording notification stream ended; reconnecting"), 0u);
    }
}

// The head limit ends with the reply's head: an answered subscription that
// stays quiet for many times that long is neither failed nor renewed, and
// still delivers.
TEST(NotificationStream, AnsweredSubscriptionQuietPastTheHeadLimitStaysOpen) {
    TestBackend backend;
    log::ScopedCapture capture;
    auto settings = backoff(Millis(10), Millis(40));
    settings.head_timeout = Millis(100);
    settings.idle_read_timeout = Millis(60'000);

    StreamTask stream(backend, settings);
    ASSERT_TRUE(stream.started());
    ASSERT_TRUE(backend.wait_for_stream(Millis(60'000)));
    std::this_thread::sleep_for(Millis(1'000));  // ten head limits of silence
    EXPECT_EQ(backend.open_streams(), 1u);
    backend.push_frame(R"({"type":"STOP","payload":{"recording_id":"r-late"}})");
    auto item = stream.next();
    ASSERT_TRUE(item);
    EXPECT_EQ(recording_of(*item), "stop r-late");
    EXPECT_EQ(backend.streams_opened(), 1u);
    EXPECT_TRUE(stream.stop());

    EXPECT_EQ(count_events(capture.log(), "recording notification stream failed; retrying"), 0u);
    EXPECT_EQ(count_events(capture.log(), "recording notification stream ended; reconnecting"), 0u);
}

// The org id is one path segment of the stream's URL whatever it holds:
// escaped, and a dot segment too, which would otherwise be resolved away and
// subscribe somewhere else.
TEST(NotificationStream, OrgIdIsOneEscapedPathSegment) {
    const std::pair<std::string, std::string> cases[] = {
        {"org 2", "org%202"}, {"a/b", "a%2Fb"}, {"..", "%2E%2E"}, {".", "%2E"}, {"x?y#z", "x%3Fy%23z"}};
    for (const auto& [org, segment] : cases) {
        TestBackend backend;
        StreamTask stream(backend, backoff(Millis(10), Millis(40)), org);
        ASSERT_TRUE(stream.started());
        EXPECT_TRUE(backend.wait_for([&] { return backend.count(Endpoint::NotificationStream) >= 1; }, Millis(60'000)))
            << org;
        EXPECT_TRUE(stream.stop());
        const auto requests = backend.requests_to(Endpoint::NotificationStream);
        ASSERT_FALSE(requests.empty()) << org;
        EXPECT_EQ(requests[0].path, "/api/stream/org/" + segment + "/recording/notifications") << org;
    }
}

}  // namespace
