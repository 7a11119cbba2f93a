// Publish-subscribe: samples of variable-length bytes, zero-copy.
//
//   auto svc = PubSubService::open_or_create(node, "a/b", settings);
//   auto pub = svc->publisher();            auto sub = svc->subscriber();
//   auto s = pub->loan(n);                  auto r = sub->receive();   // never waits
//   memcpy(s->payload().data(), ...);       if (r && *r) use((*r)->payload());
//   auto delivered = std::move(*s).send();  // the sample is released on drop
//
// Each (publisher, subscriber) pair has its own ring in shared memory; the
// publisher writes the sample in place and the subscriber reads it there.
// Samples of one publisher arrive in order and whole. With safe overflow off a
// full ring is never overwritten: the publisher waits (or fails, by option).
// Ports are not thread-safe; a sample is released on its subscriber's thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "messaging/src/error.hpp"
#include "messaging/src/node.hpp"
#include "messaging/src/settings.hpp"

namespace tidepool {

namespace detail {
struct ServiceState;
struct SubConn;
}

class Publisher;
class Subscriber;

class PubSubService {
public:
    // Opens the service when it exists and accepts the request (same pattern,
    // payload type and safe overflow, every maximum at least the requested one),
    // else creates it. Concurrent creators agree on one service.
    static std::expected<PubSubService, Error> open_or_create(const Node& node, std::string_view name,
                                                              const PubSubSettings& settings = {});

    const std::string& name() const;
    // The service's settings (those of its creator).
    const PubSubSettings& settings() const;

    std::expected<Publisher, Error> publisher(const PublisherOptions& options = {}) const;
    std::expected<Subscriber, Error> subscriber(const SubscriberOptions& options = {}) const;

private:
    explicit PubSubService(std::shared_ptr<detail::ServiceState> s) : state_(std::move(s)) {}
    std::shared_ptr<detail::ServiceState> state_;
};

class SampleMut;

class Publisher {
public:
    Publisher(Publisher&&) noexcept;
    Publisher& operator=(Publisher&&) noexcept;
    // Waits up to drain_on_drop_ms for the subscribers to take what was sent,
    // then leaves the service.
    ~Publisher();

    // Loans exactly `len` bytes (at most max_slice_len). With one subscriber the
    // memory is in its ring; a full ring makes this wait (WhenFull::Block) or
    // fail. One loan at a time.
    std::expected<SampleMut, Error> loan(size_t len);
    // Loan, copy, send.
    std::expected<size_t, Error> send_copy(std::span<const std::byte> bytes);
    // Subscribers currently connected (after looking for new ones).
    std::expected<size_t, Error> subscriber_count();
    // Waits until every subscriber took everything sent; false on timeout.
    bool drain(uint64_t timeout_ms);

    struct Impl;

private:
    friend class PubSubService;
    friend class SampleMut;
    explicit Publisher(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

class SampleMut {
public:
    SampleMut(SampleMut&&) noexcept;
    SampleMut& operator=(SampleMut&&) = delete;
    ~SampleMut();  // unsent: the loan is returned

    std::span<std::byte> payload() { return {data_, len_}; }
    // Delivers the sample; the result is the number of subscribers reached.
    std::expected<size_t, Error> send() &&;

private:
    friend class Publisher;
    SampleMut(Publisher::Impl* pub, std::byte* data, size_t len, void* conn, uint64_t pad, uint64_t total);
    Publisher::Impl* pub_;
    std::byte* data_;
    size_t len_;
    void* conn_;  // the ring the memory lies in, or nullptr for the publisher's scratch buffer
    uint64_t pad_, total_;
    bool live_ = true;
};

class Sample {
public:
    Sample(Sample&&) noexcept;
    Sample& operator=(Sample&&) noexcept;
    ~Sample();

    std::span<const std::byte> payload() const { return {data_, len_}; }
    // Gives the memory back to the publisher (also done on destruction).
    void release();

private:
    friend class Subscriber;
    Sample(std::shared_ptr<detail::SubConn> conn, const std::byte* data, size_t len, uint64_t start);
    std::shared_ptr<detail::SubConn> conn_;
    const std::byte* data_ = nullptr;
    size_t len_ = 0;
    uint64_t start_ = 0;
};

class Subscriber {
public:
    Subscriber(Subscriber&&) noexcept;
    Subscriber& operator=(Subscriber&&) noexcept;
    ~Subscriber();

    // The next sample of any publisher, nothing, or an error. Never waits.
    // An empty poll costs a few atomic loads per connected publisher.
    std::expected<std::optional<Sample>, Error> receive();
    // Leaves the service while keeping what was already sent receivable:
    // publishers see the subscriber gone at their next loan and write no more
    // to its buffers (a sample loaned before may still be committed), and
    // receive() goes on taking what the buffers hold. Idempotent.
    void stop_intake();
    size_t publisher_count() const;

    struct Impl;

private:
    friend class PubSubService;
    explicit Subscriber(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace tidepool
