// Shutdown signals: SIGTERM and SIGINT become one `ShutdownSignal` value that
// a broadcast carries to every long-lived task.
//
//   auto installed = install_shutdown_signals();   // on the runtime
//   auto [tx, rx] = std::move(*installed);
//   spawn(task(tx.subscribe()));                    // one subscription per task
//   ...
//   auto keeper = spawn([rx = tx.subscribe()]() mutable { return await_shutdown_signal(std::move(rx)); });
//
// The broadcast is latched: the first signal ever sent is kept, and a
// subscription taken after it was sent receives that first signal at once
// (as its first item), then every signal sent after the subscription. A task
// started late during start-up therefore still stops. Receivers offer
// `try_recv()`, `co_await recv()` and `set_waker()`, like the runtime kit's
// receivers, for use in select loops.
#pragma once

#include "vessard/src/runtime/broadcast.hpp"
#include "vessard/src/runtime/mpsc.hpp"
#include "vessard/src/runtime/notify.hpp"
#include "vessard/src/runtime/task.hpp"

#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>

namespace vessard::lifecycle::shutdown {

enum class ShutdownSignal : std::uint8_t {
    Sigterm = 0,  // SIGTERM (15)
    Sigint = 1,   // SIGINT (2)
};

// "Sigterm" / "Sigint": the form every log field `signal` shows.
std::string_view debug(ShutdownSignal signal);
// Sigterm for SIGTERM, Sigint for SIGINT, nothing for any other number.
std::optional<ShutdownSignal> from_signal_number(int signal_number);

inline constexpr std::size_t SHUTDOWN_BROADCAST_CAPACITY = 8;

using ShutdownRecvError = runtime::broadcast::RecvError;

namespace detail {
struct Latch;
}

class ShutdownReceiver;

// The sending side of the shutdown broadcast; cheap to copy. The broadcast
// closes once every sender is gone.
class ShutdownSender {
public:
    // Sends to every subscription; the number of receivers, or the signal
    // back when there is none (it is latched all the same).
    std::expected<std::size_t, runtime::broadcast::SendError<ShutdownSignal>> send(ShutdownSignal signal) const;
    // A new subscription: the latched signal first (if one was sent), then
    // every signal sent from now on.
    ShutdownReceiver subscribe() const;
    // The first signal ever sent, if any.
    std::optional<ShutdownSignal> latched() const;
    std::size_t receiver_count() const;
    void release();

private:
    friend std::pair<ShutdownSender, ShutdownReceiver> shutdown_channel();
    ShutdownSender(runtime::broadcast::Sender<ShutdownSignal> tx, std::shared_ptr<detail::Latch> latch);
    runtime::broadcast::Sender<ShutdownSignal> tx_;
    std::shared_ptr<detail::Latch> latch_;
};

class ShutdownReceiver {
public:
    // The next signal; Empty while none is waiting; Lagged(n) when more than
    // eight went unread; Closed once every sender is gone and all is read.
    std::expected<ShutdownSignal, ShutdownRecvError> try_recv();
    runtime::Task<std::expected<ShutdownSignal, ShutdownRecvError>> recv();
    // Uses `waker` (shared with the task's other inputs) for notifications.
    void set_waker(runtime::Waker waker);
    // A fresh subscription, as ShutdownSender::subscribe would give.
    ShutdownReceiver resubscribe() const;

private:
    friend class ShutdownSender;
    friend std::pair<ShutdownSender, ShutdownReceiver> shutdown_channel();
    ShutdownReceiver(runtime::broadcast::Receiver<ShutdownSignal> rx, std::optional<ShutdownSignal> pending,
                     std::shared_ptr<detail::Latch> latch);
    runtime::broadcast::Receiver<ShutdownSignal> rx_;
    std::optional<ShutdownSignal> pending_;  // the latched signal, not yet received
    std::shared_ptr<detail::Latch> latch_;
};

// A new shutdown broadcast (capacity 8) and its first receiver.
std::pair<ShutdownSender, ShutdownReceiver> shutdown_channel();

// One registered operating-system signal, delivered once per arrival. The
// signal's default action is replaced for as long as some stream listens.
class SignalStream {
public:
    // Registers a listener for `signal_number` on the current runtime.
    static std::expected<SignalStream, std::error_code> listen(int signal_number);

    int signal_number() const { return signal_number_; }
    // A delivered signal; Empty; or Disconnected once the stream has ended
    // and everything delivered has been received.
    std::expected<int, runtime::mpsc::TryRecvError> try_recv();
    // The next delivery; nullopt once the stream has ended.
    runtime::Task<std::optional<int>> recv();
    void set_waker(runtime::Waker waker);
    // Stops listening; deliveries already made stay receivable.
    void close();

    struct Impl;

private:
    SignalStream(std::shared_ptr<Impl> impl, int signal_number);
    std::shared_ptr<Impl> impl_;
    int signal_number_;
};

// Creates the shutdown broadcast, registers SIGTERM and then SIGINT, and
// starts `capture_shutdown_signal` with both streams and a sender of its own
// (detached: nothing joins it). Returns the caller's sender and the first
// receiver, or the registration's error (then nothing is started). Must be
// called with a current runtime.
std::expected<std::pair<ShutdownSender, ShutdownReceiver>, std::error_code> install_shutdown_signals();

// Turns each delivered signal into a ShutdownSignal, logs "shutdown signal
// received" (field `signal`) and broadcasts it; when both have one pending,
// either may come first. Returns once both streams have ended.
runtime::Task<void> capture_shutdown_signal(SignalStream sigterm, SignalStream sigint, ShutdownSender tx);

// The signal keeper: the first item of its subscription; Sigterm when the
// subscription lagged or closed instead.
runtime::Task<ShutdownSignal> await_shutdown_signal(ShutdownReceiver rx);

}  // namespace vessard::lifecycle::shutdown

template <>
struct fmt::formatter<vessard::lifecycle::shutdown::ShutdownSignal> : fmt::formatter<std::string_view> {
    template <typename Context>
    auto format(vessard::lifecycle::shutdown::ShutdownSignal s, Context& ctx) const {
        return fmt::formatter<std::string_view>::format(vessard::lifecycle::shutdown::debug(s), ctx);
    }
};
