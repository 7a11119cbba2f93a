/*
 * Turns SIGTERM and SIGINT into a latched broadcast of ShutdownSignal. install_shutdown_signals
 * creates the channel and opens one SignalStream per signal: an asio signal_set on a strand that
 * feeds an unbounded mpsc channel. It then spawns capture_shutdown_signal, which forwards each
 * delivery to the broadcast. The sender records the first signal in a shared Latch, so a receiver
 * subscribed after that signal still gets it once as its pending value. await_shutdown_signal
 * turns a receiver into its first signal.
 */
#include "vessard/src/lifecycle/shutdown.hpp"

#include "vessard_shared/src/log.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/strand.hpp>

#include <csignal>
#include <mutex>
#include <random>
#include <stdexcept>

namespace asio = boost::asio;

namespace vessard::lifecycle::shutdown {

namespace log = vessard_shared::log;

namespace {
constexpr std::string_view kTarget = "vessard::lifecycle::shutdown";
}

std::string_view debug(ShutdownSignal signal) {
    switch (signal) {
        case ShutdownSignal::Sigterm: return "Sigterm";
        case ShutdownSignal::Sigint: return "Sigint";
    }
    // Reached only for a value outside the two enumerators.
    return "Sigterm";
}

// Any other signal number gives nullopt, and the capture loop skips it.
std::optional<ShutdownSignal> from_signal_number(int signal_number) {
    if (signal_number == SIGTERM) return ShutdownSignal::Sigterm;
    if (signal_number == SIGINT) return ShutdownSignal::Sigint;
    return std::nullopt;
}

// --- latched broadcast -----------------------------------------------------------

// Sending and subscribing happen under this lock, so every subscription
// either sees a signal through the broadcast or as the latched value: never
// both, never neither.
struct detail::Latch {
    std::mutex mutex;
    std::optional<ShutdownSignal> first;
};

// The first receiver has no pending value, because nothing can have been sent yet. The sender and
// every receiver share the one Latch.
std::pair<ShutdownSender, ShutdownReceiver> shutdown_channel() {
    auto [tx, rx] = runtime::broadcast::channel<ShutdownSignal>(SHUTDOWN_BROADCAST_CAPACITY);
    auto latch = std::make_shared<detail::Latch>();
    return {ShutdownSender(std::move(tx), latch), ShutdownReceiver(std::move(rx), std::nullopt, latch)};
}

ShutdownSender::ShutdownSender(runtime::broadcast::Sender<ShutdownSignal> tx, std::shared_ptr<detail::Latch> latch)
    : tx_(std::move(tx)), latch_(std::move(latch)) {}

std::expected<std::size_t, runtime::broadcast::SendError<ShutdownSignal>> ShutdownSender::send(
    ShutdownSignal signal) const {
    std::lock_guard lock(latch_->mutex);
    // Only the first signal is latched: Sigint followed by Sigterm leaves Sigint latched, though
    // both are broadcast. The broadcast's send error is returned unchanged.
    if (!latch_->first) latch_->first = signal;
    return tx_.send(signal);
}

// The new receiver gets the latched signal as pending, and from the broadcast only what is sent
// after it subscribed; both hold because the lock is held.
ShutdownReceiver ShutdownSender::subscribe() const {
    std::lock_guard lock(latch_->mutex);
    return ShutdownReceiver(tx_.subscribe(), latch_->first, latch_);
}

std::optional<ShutdownSignal> ShutdownSender::latched() const {
    std::lock_guard lock(latch_->mutex);
    return latch_->first;
}

std::size_t ShutdownSender::receiver_count() const { return tx_.receiver_count(); }

// After release, this sender's send, subscribe and latched must not be called, because they use
// latch_.
void ShutdownSender::release() {
    tx_.release();
    latch_.reset();
}

ShutdownReceiver::ShutdownReceiver(runtime::broadcast::Receiver<ShutdownSignal> rx,
                                   std::optional<ShutdownSignal> pending, std::shared_ptr<detail::Latch> latch)
    : rx_(std::move(rx)), pending_(pending), latch_(std::move(latch)) {}

std::expected<ShutdownSignal, ShutdownRecvError> ShutdownReceiver::try_recv() {
    // The pending value is handed out once and then cleared, so the next call reads the broadcast.
    if (pending_) return std::exchange(pending_, std::nullopt).value();
    return rx_.try_recv();
}

runtime::Task<std::expected<ShutdownSignal, ShutdownRecvError>> ShutdownReceiver::recv() {
    if (pending_) co_return std::exchange(pending_, std::nullopt).value();
    auto r = co_await rx_.recv();
    co_return r;
}

void ShutdownReceiver::set_waker(runtime::Waker waker) { rx_.set_waker(std::move(waker)); }

// The new receiver takes the latched first signal as pending again, even if this receiver has
// already consumed it.
ShutdownReceiver ShutdownReceiver::resubscribe() const {
    std::lock_guard lock(latch_->mutex);
    return ShutdownReceiver(rx_.resubscribe(), latch_->first, latch_);
}

// --- signal streams ---------------------------------------------------------------

struct SignalStream::Impl {
    // The signal_set is built on the strand, so its completion handlers run one at a time with the
    // cancel posted by close.
    Impl(asio::strand<asio::any_io_executor> ex, runtime::mpsc::UnboundedSender<int> tx,
         runtime::mpsc::Receiver<int> rx)
        : strand(ex), set(ex), tx(std::move(tx)), rx(std::move(rx)) {}
    asio::strand<asio::any_io_executor> strand;
    asio::signal_set set;                     // used on the strand only
    runtime::mpsc::UnboundedSender<int> tx;   // released when the stream ends
    runtime::mpsc::Receiver<int> rx;
};

namespace {
// Waits for the next delivery; re-arms itself until the wait fails (the
// stream was closed, or the runtime is going away). Runs on the strand.
void arm(const std::shared_ptr<SignalStream::Impl>& impl) {
    // The handler keeps only a weak reference, so a pending wait does not keep the stream alive.
    // Once the Impl is gone, the handler does nothing.
    std::weak_ptr<SignalStream::Impl> weak = impl;
    impl->set.async_wait([weak](const boost::system::error_code& ec, int signal_number) {
        auto self = weak.lock();
        if (!self) return;
        // Releasing tx lets the receiver report Disconnected once the deliveries already queued
        // have been read.
        if (ec) {
            self->tx.release();
            return;
        }
        (void)self->tx.send(signal_number);
        // The wait is armed again after each delivery, so repeated signals keep arriving. The send
        // result is ignored.
        arm(self);
    });
}
}  // namespace

SignalStream::SignalStream(std::shared_ptr<Impl> impl, int signal_number)
    : impl_(std::move(impl)), signal_number_(signal_number) {}

// Must be called on a runtime thread, or it throws logic_error. If adding the signal fails, the
// boost error value becomes a std::error_code in the system category and the new Impl is dropped.
std::expected<SignalStream, std::error_code> SignalStream::listen(int signal_number) {
    auto* rt = runtime::Runtime::current();
    if (rt == nullptr) throw std::logic_error("SignalStream::listen called without a runtime");
    auto [tx, rx] = runtime::mpsc::unbounded_channel<int>();
    auto impl = std::make_shared<Impl>(asio::make_strand(rt->executor()), std::move(tx), std::move(rx));
    boost::system::error_code ec;
    impl->set.add(signal_number, ec);
    if (ec) return std::unexpected(std::error_code(ec.value(), std::system_category()));
    // Arm on the strand: from here on only the strand touches the set.
    asio::post(impl->strand, [impl] { arm(impl); });
    return SignalStream(std::move(impl), signal_number);
}

std::expected<int, runtime::mpsc::TryRecvError> SignalStream::try_recv() { return impl_->rx.try_recv(); }

runtime::Task<std::optional<int>> SignalStream::recv() {
    // The shared_ptr is copied into the coroutine frame, so the Impl stays alive across the
    // suspension whatever happens to this object.
    auto impl = impl_;
    auto r = co_await impl->rx.recv();
    co_return r;
}

void SignalStream::set_waker(runtime::Waker waker) { impl_->rx.set_waker(std::move(waker)); }

// The cancel runs on the strand. It makes the pending wait complete with an error, and arm then
// releases tx. If the Impl is already gone, nothing happens.
void SignalStream::close() {
    std::weak_ptr<Impl> weak = impl_;
    asio::post(impl_->strand, [weak] {
        if (auto self = weak.lock()) {
            boost::system::error_code ignored;
            self->set.cancel(ignored);
        }
    });
}

// --- install, capture, keep --------------------------------------------------------

std::expected<std::pair<ShutdownSender, ShutdownReceiver>, std::error_code> install_shutdown_signals() {
    auto [tx, rx] = shutdown_channel();
    // The capture task gets its own sender copy; the caller keeps tx for subscribing and for
    // reading the latch.
    ShutdownSender capture_tx = tx;
    auto sigterm = SignalStream::listen(SIGTERM);
    if (!sigterm) return std::unexpected(sigterm.error());
    auto sigint = SignalStream::listen(SIGINT);
    if (!sigint) return std::unexpected(sigint.error());  // the SIGTERM listener goes with it
    // Detached at once: nothing joins the capture task.
    runtime::spawn([term = std::move(*sigterm), intr = std::move(*sigint), capture_tx = std::move(capture_tx)]() mutable {
        // The capture task owns both streams and its sender for as long as it runs.
        return capture_shutdown_signal(std::move(term), std::move(intr), std::move(capture_tx));
    });
    return std::pair<ShutdownSender, ShutdownReceiver>(std::move(tx), std::move(rx));
}

runtime::Task<void> capture_shutdown_signal(SignalStream sigterm, SignalStream sigint, ShutdownSender tx) {
    auto waker = runtime::make_waker();
    sigterm.set_waker(waker);
    sigint.set_waker(waker);
    // Seeded once per capture task; only the low bit of each draw is used.
    std::minstd_rand order(std::random_device{}());
    bool term_open = true;
    bool int_open = true;
    while (term_open || int_open) {
        // Poll both streams in a random order, so that neither signal can
        // starve the other.
        SignalStream* streams[2] = {&sigterm, &sigint};
        bool* open[2] = {&term_open, &int_open};
        if (order() & 1u) {
            std::swap(streams[0], streams[1]);
            std::swap(open[0], open[1]);
        }
        std::optional<int> delivered;
        // The loop stops at the first delivery. A stream that reports Disconnected is marked
        // closed and skipped afterwards; an empty stream stays open.
        for (int i = 0; i < 2 && !delivered; ++i) {
            if (!*open[i]) continue;
            auto r = streams[i]->try_recv();
            if (r) {
                delivered = *r;
            } else if (r.error() == runtime::mpsc::TryRecvError::Disconnected) {
                *open[i] = false;
            }
        }
        // With nothing delivered, the task sleeps on the waker that both streams notify. Once both
        // streams are closed, the loop ends.
        if (!delivered) {
            if (term_open || int_open) co_await waker->notified();
            continue;
        }
        auto signal = from_signal_number(*delivered);
        // Numbers other than SIGTERM and SIGINT are skipped without being broadcast.
        if (!signal) continue;
        log::info(kTarget, "shutdown signal received", {{"signal", debug(*signal)}});
        (void)tx.send(*signal);  // nobody listening any more is fine
    }
}

runtime::Task<ShutdownSignal> await_shutdown_signal(ShutdownReceiver rx) {
    auto r = co_await rx.recv();
    // A receive error falls back to Sigterm, so the caller always gets a signal to shut down with.
    co_return r ? *r : ShutdownSignal::Sigterm;
}

}  // namespace vessard::lifecycle::shutdown
