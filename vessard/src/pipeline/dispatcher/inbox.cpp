/*
 * Implements the dispatcher's two-queue inbox. Control envelopes go to the control queue and all
 * others to the byte-weighted data queue. The shared InboxProgress counts the start, stop and
 * cancel envelopes sent and those applied. The receiver's note_state_applied raises the applied
 * count and wakes control_applied. Its destructor and move assignment flag the receiver as gone,
 * so that waiter also returns.
 */
#include "vessard/src/pipeline/dispatcher/inbox.hpp"

#include "vessard/src/pipeline/dispatcher/model.hpp"

#include <variant>

// GCC 12 reports a false -Wmismatched-new-delete for coroutine frames too big
// for Asio's recycling allocator (aligned_alloc paired with its own delete).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vessard::pipeline::dispatcher {

namespace ipc = vessard_shared::ipc;
using runtime::mpsc::TryRecvError;

bool changes_recording_state(const Envelope& envelope) {
    return std::holds_alternative<ipc::StartRecording>(envelope) ||
           std::holds_alternative<ipc::StopRecording>(envelope) ||
           std::holds_alternative<ipc::CancelRecording>(envelope);
}

bool is_control_envelope(const Envelope& envelope) {
    return changes_recording_state(envelope) || std::holds_alternative<ipc::RefreshConfig>(envelope);
}

runtime::Task<std::expected<void, runtime::mpsc::SendError<Envelope>>> InboxSender::send(Envelope envelope) const {
    if (!is_control_envelope(envelope)) {
        auto sent = co_await data_.send(std::move(envelope));
        co_return sent;
    }
    const bool counted = changes_recording_state(envelope);
    // Counted before it can be applied, so a waiter never sees applied > sent.
    if (counted) progress_->sent.fetch_add(1);
    auto sent = co_await control_.send(std::move(envelope));
    // A failed send is uncounted again; otherwise sent would stay ahead of applied, and
    // control_applied would wait until receiver_gone.
    if (!sent && counted) progress_->sent.fetch_sub(1);
    co_return sent;
}

runtime::Task<void> InboxSender::control_applied() const {
    // The target is read once, so envelopes sent after this call are not waited for.
    const std::uint64_t target = progress_->sent.load();
    // A local copy keeps the progress alive across suspension even if this sender is destroyed
    // meanwhile.
    auto progress = progress_;
    while (progress->applied.load() < target && !progress->receiver_gone.load()) {
        co_await progress->applied_waker->notified();
    }
}

InboxReceiver& InboxReceiver::operator=(InboxReceiver&& o) noexcept {
    if (this != &o) {
        // The old progress is marked gone before it is replaced, so its waiters are not left
        // hanging.
        let_waiters_go();
        control_ = std::move(o.control_);
        data_ = std::move(o.data_);
        progress_ = std::move(o.progress_);
    }
    return *this;
}

InboxReceiver::~InboxReceiver() { let_waiters_go(); }

void InboxReceiver::let_waiters_go() {
    if (!progress_) return;
    progress_->receiver_gone.store(true);
    progress_->applied_waker->notify_one();
}

std::expected<Envelope, TryRecvError> InboxReceiver::try_recv() {
    auto control = control_.try_recv();
    // Data is read only when control is Empty. A disconnected control queue falls through to the
    // data queue's own result, so Disconnected comes only once both queues report it.
    if (control || control.error() == TryRecvError::Empty) {
        if (control) return control;
        auto data = data_.try_recv();
        if (data) return data;
        return std::unexpected(TryRecvError::Empty);
    }
    return data_.try_recv();
}

std::expected<Envelope, TryRecvError> InboxReceiver::recv_blocking_until(std::chrono::steady_clock::time_point deadline) {
    auto waker = runtime::make_waker();
    set_waker(waker);
    for (;;) {
        auto r = try_recv();
        if (r || r.error() == TryRecvError::Disconnected) return r;
        // At the deadline, one last try_recv catches an envelope that arrived just then; otherwise
        // it yields Empty.
        if (!waker->wait_blocking_until(deadline)) return try_recv();
    }
}

void InboxReceiver::note_state_applied() {
    progress_->applied.fetch_add(1);
    progress_->applied_waker->notify_one();
}

std::pair<InboxSender, InboxReceiver> inbox_channel(std::size_t capacity, std::size_t payload_limit) {
    auto progress = std::make_shared<detail::InboxProgress>();
    auto [control_tx, control_rx] = runtime::mpsc::channel<Envelope>(capacity);
    auto [data_tx, data_rx] = runtime::mpsc::weighted_channel<Envelope>(capacity, payload_limit, envelope_payload_bytes);
    return {InboxSender(std::move(control_tx), std::move(data_tx), progress),
            InboxReceiver(std::move(control_rx), std::move(data_rx), progress)};
}

}  // namespace vessard::pipeline::dispatcher
