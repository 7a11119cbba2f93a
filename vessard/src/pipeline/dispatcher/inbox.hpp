// The dispatcher's inbox: one sender, two queues.
//
//   auto [tx, rx] = inbox_channel(INBOX_CAPACITY);
//   co_await tx.send(std::move(envelope));   // listener: waits for room in its queue
//   co_await tx.control_applied();           // listener: the starts, stops and cancels it sent are applied
//   rx.try_recv_control() / rx.try_recv_data_many(batch, n, bytes) / rx.note_state_applied()  // dispatcher
//
// Control envelopes (start, stop, cancel, refresh) take a queue of their own,
// which the dispatcher reads even while its holdback queue is at its byte
// bound; data-bearing and marker envelopes (data, batched data, video chunks,
// flush markers, video claims) share the data queue, bounded in items and in
// payload bytes. Each queue is first in, first out. A control envelope may
// overtake data sent before it, which changes no outcome: data are held back
// and placed in a recording window by their publish time only when they are
// released. Flush markers stay in the data queue, behind the data they follow,
// since a window may retire once its markers have been released.
#pragma once

#include "vessard/src/runtime/mpsc.hpp"
#include "vessard/src/runtime/notify.hpp"
#include "vessard/src/runtime/task.hpp"
#include "vessard_shared/src/ipc_messages.hpp"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <utility>
#include <vector>

namespace vessard::pipeline::dispatcher {

using vessard_shared::ipc::Envelope;

// Start, stop, cancel and refresh: handled at once, through the control queue.
bool is_control_envelope(const Envelope& envelope);
// Start, stop and cancel: the envelopes that change what a recording-state
// query answers.
bool changes_recording_state(const Envelope& envelope);

namespace detail {
// What both ends share besides the queues: how many state-changing control
// envelopes were sent and how many the dispatcher has applied.
struct InboxProgress {
    std::atomic<std::uint64_t> sent{0};
    std::atomic<std::uint64_t> applied{0};
    std::atomic<bool> receiver_gone{false};
    runtime::Waker applied_waker = runtime::make_waker();
};
}  // namespace detail

class InboxSender {
public:
    InboxSender(runtime::mpsc::Sender<Envelope> control, runtime::mpsc::Sender<Envelope> data,
                std::shared_ptr<detail::InboxProgress> progress)
        : control_(std::move(control)), data_(std::move(data)), progress_(std::move(progress)) {}

    // Into the envelope's queue, waiting for room there; fails (giving the
    // envelope back) once the dispatcher's end is gone.
    runtime::Task<std::expected<void, runtime::mpsc::SendError<Envelope>>> send(Envelope envelope) const;
    // Waits until every start, stop and cancel sent through this inbox so far
    // has been applied by the dispatcher (or the dispatcher's end is gone).
    runtime::Task<void> control_applied() const;

    // Envelopes waiting in the data queue / the control queue (snapshots).
    std::size_t len() const { return data_.len(); }
    std::size_t control_len() const { return control_.len(); }
    bool is_closed() const { return data_.is_closed(); }
    // Drops this sender now (as its destruction would).
    void release() {
        control_.release();
        data_.release();
    }

private:
    runtime::mpsc::Sender<Envelope> control_;
    runtime::mpsc::Sender<Envelope> data_;
    std::shared_ptr<detail::InboxProgress> progress_;
};

class InboxReceiver {
public:
    InboxReceiver() = default;
    InboxReceiver(runtime::mpsc::Receiver<Envelope> control, runtime::mpsc::Receiver<Envelope> data,
                  std::shared_ptr<detail::InboxProgress> progress)
        : control_(std::move(control)), data_(std::move(data)), progress_(std::move(progress)) {}
    InboxReceiver(InboxReceiver&&) noexcept = default;
    InboxReceiver& operator=(InboxReceiver&& o) noexcept;
    ~InboxReceiver();

    std::expected<Envelope, runtime::mpsc::TryRecvError> try_recv_control() { return control_.try_recv(); }
    std::expected<Envelope, runtime::mpsc::TryRecvError> try_recv_data() { return data_.try_recv(); }
    // Up to `max_items` data envelopes at once (appended to `out`, in order),
    // whose payloads weigh at most `max_bytes` together (the first is taken
    // whatever it weighs): how many, or Empty / Disconnected.
    std::expected<std::size_t, runtime::mpsc::TryRecvError> try_recv_data_many(std::vector<Envelope>& out,
                                                                               std::size_t max_items,
                                                                               std::size_t max_bytes) {
        return data_.try_recv_many(out, max_items, max_bytes);
    }
    // Control first, then data; Disconnected once both are drained and closed.
    std::expected<Envelope, runtime::mpsc::TryRecvError> try_recv();
    // As try_recv from a plain thread, giving up at the deadline with Empty.
    std::expected<Envelope, runtime::mpsc::TryRecvError> recv_blocking_until(
        std::chrono::steady_clock::time_point deadline);
    // To be called once a start, stop or cancel taken from the control queue
    // has been acted upon: it then counts as applied for
    // InboxSender::control_applied.
    void note_state_applied();

    void set_waker(runtime::Waker waker) {
        control_.set_waker(waker);
        data_.set_waker(std::move(waker));
    }
    std::size_t len() const { return control_.len() + data_.len(); }
    bool valid() const { return progress_ != nullptr; }

private:
    void let_waiters_go();
    runtime::mpsc::Receiver<Envelope> control_;
    runtime::mpsc::Receiver<Envelope> data_;
    std::shared_ptr<detail::InboxProgress> progress_;
};

// Both queues hold `capacity` envelopes each; the data queue also at most
// `payload_limit` payload bytes (see envelope_payload_bytes; one larger
// envelope still passes alone).
std::pair<InboxSender, InboxReceiver> inbox_channel(std::size_t capacity, std::size_t payload_limit);

}  // namespace vessard::pipeline::dispatcher
