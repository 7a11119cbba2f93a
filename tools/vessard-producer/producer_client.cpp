/*
 * Connects a producer to the daemon. open builds one node, a publisher on the commands pub-sub
 * service and one request-response client for each of three query services, then moves them all
 * into a ProducerClient that keeps them as members. publish encodes an envelope directly into
 * memory loaned from that publisher and sends it, and wait_for_daemon and flush poll or drain the
 * same publisher. The three query methods share one helper that encodes a request, waits for the
 * reply and decodes it, turning each layer's error into its display text.
 */
#include "tools/vessard-producer/producer_client.hpp"

#include <unistd.h>

#include <cstring>
#include <thread>

#include "vessard/src/ipc/transport.hpp"

namespace vessard::producer {
namespace {

// Reinterprets the bytes as uint8_t without copying, so the view is only valid while the response
// payload it points into is alive.
ipc::ByteSpan as_bytes(std::span<const std::byte> b) { return {reinterpret_cast<const uint8_t*>(b.data()), b.size()}; }
std::span<const std::byte> as_span(const ipc::Bytes& b) { return std::as_bytes(std::span(b.data(), b.size())); }

// Encoding, the request itself (including its timeout) and decoding can each fail, and all three
// come back as a plain display string, so a caller can tell them apart only by the text. Reply is
// named explicitly and Request is deduced.
template <typename Reply, typename Request>
std::expected<Reply, std::string> ask(tidepool::Client& client, const Request& request, std::chrono::milliseconds timeout) {
    auto bytes = Request::encode(request);
    if (!bytes) return std::unexpected(bytes.error().display());
    auto response = client.request(as_span(*bytes), timeout);
    if (!response) return std::unexpected(response.error().display());
    // Decoded while `response` still holds the payload; the reply is returned by value, so nothing
    // refers to the payload afterwards.
    auto reply = Reply::decode(as_bytes(response->payload()));
    if (!reply) return std::unexpected(reply.error().display());
    return *reply;
}

}  // namespace

ProducerClient::ProducerClient(tidepool::Node node, tidepool::PubSubService commands, tidepool::Publisher publisher,
                               tidepool::RequestResponseService state_svc, tidepool::Client state,
                               tidepool::RequestResponseService health_svc, tidepool::Client health,
                               tidepool::RequestResponseService version_svc, tidepool::Client version)
    : node_(std::move(node)),
      commands_service_(std::move(commands)),
      publisher_(std::move(publisher)),
      state_service_(std::move(state_svc)),
      state_(std::move(state)),
      health_service_(std::move(health_svc)),
      health_(std::move(health)),
      version_service_(std::move(version_svc)),
      version_(std::move(version)) {}

std::expected<ProducerClient, std::string> ProducerClient::open(const ProducerOptions& options) {
    // An empty node_name falls back to the process id: pid 4312 gives "vessard-producer-4312", so
    // producers in different processes get different names.
    std::string name = options.node_name.empty() ? "vessard-producer-" + std::to_string(::getpid()) : options.node_name;
    auto node = tidepool::Node::create(name, tidepool::global_config());
    if (!node) return std::unexpected(node.error().display());
    auto commands = tidepool::PubSubService::open_or_create(*node, vessard::ipc::kCommandsService, vessard::ipc::commands_service_settings());
    if (!commands) return std::unexpected(commands.error().display());
    // max_slice_len caps the size a single loan can serve, so an envelope that encodes larger than
    // max_envelope_len fails in publish.
    tidepool::PublisherOptions po;
    po.max_slice_len = options.max_envelope_len;
    po.when_full = options.when_full;
    po.block_timeout_ms = options.block_timeout_ms;
    po.drain_on_drop_ms = options.drain_on_drop_ms;
    auto publisher = commands->publisher(po);
    if (!publisher) return std::unexpected(publisher.error().display());

    // Captures `node` by reference, so it is only called inside open. Each client is limited to
    // 4096-byte requests and 4 pending requests.
    auto query = [&](std::string_view service) -> std::expected<std::pair<tidepool::RequestResponseService, tidepool::Client>, std::string> {
        auto svc = tidepool::RequestResponseService::open_or_create(*node, service, vessard::ipc::query_service_settings());
        if (!svc) return std::unexpected(svc.error().display());
        auto client = svc->client({.max_request_len = 4096, .max_pending = 4});
        if (!client) return std::unexpected(client.error().display());
        return std::pair{std::move(*svc), std::move(*client)};
    };
    // Opened in order. The first failure returns its error, and whatever was already opened is
    // released as the locals go out of scope.
    auto state = query(vessard::ipc::kRecordingStateService);
    if (!state) return std::unexpected(state.error());
    auto health = query(vessard::ipc::kHealthService);
    if (!health) return std::unexpected(health.error());
    auto version = query(vessard::ipc::kVersionService);
    if (!version) return std::unexpected(version.error());
    return ProducerClient(std::move(*node), std::move(*commands), std::move(*publisher), std::move(state->first),
                          std::move(state->second), std::move(health->first), std::move(health->second),
                          std::move(version->first), std::move(version->second));
}

std::expected<size_t, std::string> ProducerClient::publish(const ipc::Envelope& envelope) {
    // Encoded straight into the loaned sample: no copy in between.
    std::optional<tidepool::SampleMut> sample;
    std::string loan_error;
    // encode_into asks the callback for a buffer of the exact encoded size. An empty span tells it
    // the loan failed, and the reason is kept in loan_error.
    auto placed = ipc::Envelope::encode_into(envelope, [&](std::size_t size) -> std::span<std::uint8_t> {
        auto loaned = publisher_.loan(size);
        if (!loaned) {
            loan_error = loaned.error().display();
            return {};
        }
        sample.emplace(std::move(*loaned));
        auto payload = sample->payload();
        return {reinterpret_cast<std::uint8_t*>(payload.data()), payload.size()};
    });
    // An encoding error carries its own text. An empty or false result with no error means the
    // loan was refused, so the loan's text is reported instead.
    if (!placed) return std::unexpected(placed.error().display());
    if (!*placed) return std::unexpected(loan_error);
    // Sending consumes the sample. The count is the number of subscribers reached, and 0 means no
    // daemon took the envelope.
    auto sent = std::move(*sample).send();
    if (!sent) return std::unexpected(sent.error().display());
    return *sent;
}

// Polls once per millisecond. An error from subscriber_count is treated as 0 subscribers, so it
// keeps waiting until the deadline. A zero or negative timeout checks once.
bool ProducerClient::wait_for_daemon(std::chrono::milliseconds timeout) {
    auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (publisher_.subscriber_count().value_or(0) > 0) return true;
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// drain takes unsigned milliseconds, so a negative timeout is clamped to 0; otherwise -5 ms would
// wrap to an enormous wait.
bool ProducerClient::flush(std::chrono::milliseconds timeout) {
    return publisher_.drain(static_cast<uint64_t>(timeout.count() < 0 ? 0 : timeout.count()));
}

std::expected<ipc::RecordingStateReply, std::string> ProducerClient::recording_state(const std::string& robot_id,
                                                                                     int64_t robot_instance,
                                                                                     std::chrono::milliseconds timeout) {
    // Each query goes through its own client, so requests to the three services never share a
    // pending slot.
    return ask<ipc::RecordingStateReply>(state_, ipc::RecordingStateQuery{robot_id, robot_instance}, timeout);
}

std::expected<ipc::HealthReply, std::string> ProducerClient::health(uint64_t request_id, std::chrono::milliseconds timeout) {
    return ask<ipc::HealthReply>(health_, ipc::HealthRequest{request_id}, timeout);
}

std::expected<ipc::VersionReply, std::string> ProducerClient::version(uint64_t request_id, std::chrono::milliseconds timeout) {
    return ask<ipc::VersionReply>(version_, ipc::VersionRequest{request_id}, timeout);
}

}  // namespace vessard::producer
