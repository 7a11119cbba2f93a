// Request-response: byte-slice requests and responses.
//
//   auto svc = RequestResponseService::open_or_create(node, "a/b", settings);
//   Server side (never waits):                 Client side:
//     auto server = svc->server({.max_response_len = 1024});
//     auto req = server->receive();              auto client = svc->client();
//     if (req && *req) {                         auto resp = client->request(bytes, 500ms);
//       auto out = (*req)->loan_response(n);     if (resp) use(resp->payload());
//       fill(out->payload());
//       std::move(*out).send();
//     }                                          // the request is released on drop
//
// A response goes to the requesting client only. A request released without a
// response is final: the client's request() fails with RequestDropped at once.
#pragma once

#include <chrono>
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
struct ClientConn;
struct RequestState;
}

class Server;
class Client;

class RequestResponseService {
public:
    // Same rule as publish-subscribe: the existing service must have the same
    // pattern and payload types and every maximum at least the requested one.
    static std::expected<RequestResponseService, Error> open_or_create(const Node& node, std::string_view name,
                                                                       const RequestResponseSettings& settings = {});

    const std::string& name() const;
    const RequestResponseSettings& settings() const;

    std::expected<Server, Error> server(const ServerOptions& options = {}) const;
    std::expected<Client, Error> client(const ClientOptions& options = {}) const;

private:
    explicit RequestResponseService(std::shared_ptr<detail::ServiceState> s) : state_(std::move(s)) {}
    std::shared_ptr<detail::ServiceState> state_;
};

class ResponseMut;

// A received request. Dropping it releases the request; without a sent
// response the client is told that no answer will come.
class ActiveRequest {
public:
    ActiveRequest(ActiveRequest&&) noexcept;
    ActiveRequest& operator=(ActiveRequest&&) noexcept;
    ~ActiveRequest();

    std::span<const std::byte> payload() const;
    // A response of exactly `len` bytes (at most the server's max_response_len).
    // Fails with BufferFull, never waits, when the client has no room.
    // The response must be sent or dropped before the request.
    std::expected<ResponseMut, Error> loan_response(size_t len);

private:
    friend class Server;
    explicit ActiveRequest(std::unique_ptr<detail::RequestState> s);
    std::unique_ptr<detail::RequestState> state_;
};

class ResponseMut {
public:
    ResponseMut(ResponseMut&&) noexcept;
    ResponseMut& operator=(ResponseMut&&) = delete;
    ~ResponseMut();

    std::span<std::byte> payload() { return {data_, len_}; }
    std::expected<void, Error> send() &&;

private:
    friend class ActiveRequest;
    ResponseMut(detail::RequestState* req, std::byte* data, size_t len, uint64_t pad, uint64_t total);
    detail::RequestState* req_;
    std::byte* data_;
    size_t len_;
    uint64_t pad_, total_;
    bool live_ = true;
};

class Server {
public:
    Server(Server&&) noexcept;
    Server& operator=(Server&&) noexcept;
    ~Server();

    // The next pending request of any client, nothing, or an error. Never waits.
    std::expected<std::optional<ActiveRequest>, Error> receive();
    uint64_t max_response_len() const;

    struct Impl;

private:
    friend class RequestResponseService;
    explicit Server(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// A response held in the client's ring; released on drop.
class Response {
public:
    Response(Response&&) noexcept;
    Response& operator=(Response&&) noexcept;
    ~Response();
    std::span<const std::byte> payload() const { return {data_, len_}; }

private:
    friend class Client;
    Response(std::shared_ptr<detail::ClientConn> conn, const std::byte* data, size_t len, uint64_t start);
    void release();
    std::shared_ptr<detail::ClientConn> conn_;
    const std::byte* data_ = nullptr;
    size_t len_ = 0;
    uint64_t start_ = 0;
};

class Client {
public:
    Client(Client&&) noexcept;
    Client& operator=(Client&&) noexcept;
    ~Client();

    // Sends the request to the service's server(s) and waits for the first
    // response. Errors: NoServer, ServerGone, Timeout, RequestDropped, LoanTooLarge.
    std::expected<Response, Error> request(std::span<const std::byte> bytes, std::chrono::milliseconds timeout);
    // Servers currently connected (after looking for new ones).
    std::expected<size_t, Error> server_count();

    struct Impl;

private:
    friend class RequestResponseService;
    explicit Client(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace tidepool
