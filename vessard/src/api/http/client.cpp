// The awaiting side of a transfer: a task starts it on the engine and waits
// on the transfer's waker; leaving early (an abort, a dropped stream) hands
// the transfer back to the engine to be removed at once.
#include "vessard/src/api/http/client.hpp"

#include "vessard/src/api/http/engine.hpp"
#include "vessard/src/runtime/task.hpp"

namespace vessard::api::http {

namespace {

using detail::Transfer;
using detail::TransferView;

// Abandons the transfer unless the awaiting code saw it through.
class AbandonGuard {
public:
    AbandonGuard(std::shared_ptr<detail::Engine> engine, std::shared_ptr<Transfer> transfer)
        : engine_(std::move(engine)), transfer_(std::move(transfer)) {}
    ~AbandonGuard() {
        if (engine_) engine_->abandon(std::move(transfer_));
    }
    AbandonGuard(const AbandonGuard&) = delete;
    AbandonGuard& operator=(const AbandonGuard&) = delete;
    void dismiss() { engine_.reset(); }

private:
    std::shared_ptr<detail::Engine> engine_;
    std::shared_ptr<Transfer> transfer_;
};

template <typename Ready>
runtime::Task<void> wait_until(Transfer& t, Ready ready) {
    for (;;) {
        bool done = false;
        {
            std::lock_guard lock(t.mutex);
            done = ready(t.view);
        }
        if (done) co_return;
        co_await t.waker->notified();
    }
}

// Prepares and starts the request's transfer and waits until `ready`;
// leaving early (the task aborted) abandons the transfer.
template <typename Ready>
runtime::Task<HttpResult<std::shared_ptr<Transfer>>> start_and_wait(std::shared_ptr<detail::Engine> engine,
                                                                    Request request, Transfer::Mode mode,
                                                                    Ready ready) {
    auto prepared = engine->prepare(std::move(request), mode);
    if (!prepared) co_return std::unexpected(prepared.error());
    auto transfer = std::move(*prepared);
    AbandonGuard guard(engine, transfer);
    engine->start(transfer);
    co_await wait_until(*transfer, ready);
    guard.dismiss();
    co_return transfer;
}

HttpError closed_stream() { return HttpError(HttpError::Kind::Cancelled, "the response stream is closed"); }

}  // namespace

struct Client::Impl {
    std::shared_ptr<detail::Engine> engine;
};

struct ResponseStream::State {
    State(std::shared_ptr<detail::Engine> e, std::shared_ptr<Transfer> t) : engine(std::move(e)), transfer(std::move(t)) {}
    ~State() { engine->abandon(transfer); }
    State(const State&) = delete;
    State& operator=(const State&) = delete;

    std::shared_ptr<detail::Engine> engine;
    std::shared_ptr<Transfer> transfer;
    int status = 0;
    Headers headers;
};

HttpResult<std::shared_ptr<Client>> Client::create(ClientSettings settings) {
    auto* rt = runtime::Runtime::current();
    if (rt == nullptr) return std::unexpected(HttpError(HttpError::Kind::Setup, "the HTTP client needs a runtime"));
    auto engine = detail::Engine::create(std::move(settings), rt->executor());
    if (!engine) return std::unexpected(engine.error());
    auto impl = std::make_unique<Impl>();
    impl->engine = std::move(*engine);
    return std::shared_ptr<Client>(new Client(std::move(impl)));
}

Client::Client(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Client::~Client() = default;

const ClientSettings& Client::settings() const { return impl_->engine->settings(); }

runtime::Task<HttpResult<Response>> Client::send(Request request) {
    auto engine = impl_->engine;
    auto started = co_await start_and_wait(engine, std::move(request), Transfer::Mode::Whole,
                                           [](const TransferView& v) { return v.finished; });
    if (!started) co_return std::unexpected(started.error());
    auto transfer = std::move(*started);
    std::lock_guard lock(transfer->mutex);
    auto& v = transfer->view;
    if (v.error) co_return std::unexpected(*v.error);
    Response response;
    response.status = v.status;
    response.headers = std::move(v.headers);
    response.body = std::move(v.body);
    co_return response;
}

runtime::Task<HttpResult<ResponseStream>> Client::open_stream(Request request) {
    auto engine = impl_->engine;
    auto started = co_await start_and_wait(engine, std::move(request), Transfer::Mode::Stream,
                                           [](const TransferView& v) { return v.headers_done || v.finished; });
    if (!started) co_return std::unexpected(started.error());
    auto transfer = std::move(*started);
    auto state = std::make_shared<ResponseStream::State>(engine, transfer);
    {
        std::lock_guard lock(transfer->mutex);
        auto& v = transfer->view;
        if (!v.headers_done) co_return std::unexpected(*v.error);
        state->status = v.status;
        state->headers = v.headers;
    }
    co_return ResponseStream(std::move(state));
}

ResponseStream::ResponseStream() = default;
ResponseStream::ResponseStream(std::shared_ptr<State> state) : state_(std::move(state)) {}
ResponseStream::ResponseStream(ResponseStream&&) noexcept = default;
ResponseStream& ResponseStream::operator=(ResponseStream&&) noexcept = default;
ResponseStream::~ResponseStream() = default;

int ResponseStream::status() const { return state_ ? state_->status : 0; }

const Headers& ResponseStream::headers() const {
    static const Headers none;
    return state_ ? state_->headers : none;
}

runtime::Task<HttpResult<std::optional<std::string>>> ResponseStream::next() {
    auto state = state_;  // the stream may be moved while this waits
    if (!state) co_return std::unexpected(closed_stream());
    auto& t = *state->transfer;
    co_await wait_until(t, [](const TransferView& v) { return !v.body.empty() || v.finished; });
    std::optional<std::string> piece;
    bool resume = false;
    {
        std::lock_guard lock(t.mutex);
        auto& v = t.view;
        if (v.body.empty()) {
            if (v.error) co_return std::unexpected(*v.error);
            co_return std::nullopt;
        }
        piece.emplace();
        piece->swap(v.body);
        resume = v.paused;
        v.paused = false;
    }
    if (resume) state->engine->resume(state->transfer);
    co_return piece;
}

}  // namespace vessard::api::http
