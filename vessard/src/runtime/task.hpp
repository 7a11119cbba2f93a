// Tasks: coroutines spawned on the multi-threaded runtime, with join handles.
//
//   Runtime rt(4);
//   int v = rt.block_on([]() -> Task<int> { co_return 7; });
//   auto h = spawn([]() -> Task<void> { co_await sleep_for(10ms); });
//   auto r = co_await h.join();  // std::expected<void, JoinError>
//
// A spawned task runs on its own strand (never on two threads at once).
// `abort()` cancels it at its next suspension point; its joiner then sees a
// cancelled JoinError. An exception that escapes the task ends only that task,
// reaches the panic hook, and its joiner sees a panic JoinError carrying the
// message. Dropping a JoinHandle detaches the task.
//
// Compiler pitfalls. g++ 12 miscompiles these coroutine forms: the task
// crashes, or an object is destroyed twice and memory is corrupted.
//
//  1. A temporary with a destructor in the same statement as a co_await
//     (other than the awaited task itself) is destroyed twice: an argument
//     built in place (`co_await tx.send(Event{...})`, `co_await
//     tx.send(std::string("x"))`, `co_await spawn_blocking([p] {...})`,
//     `co_await f(std::make_shared<X>())`), a handle the call is made on
//     (`co_await spawn(...).join()`), or any other part of the expression
//     (`check(co_await f(), Event{"x"})`). Name such values first and pass
//     them with std::move, or build the task first:
//         auto event = Event{...};
//         co_await tx.send(std::move(event));
//         auto job = spawn_blocking([p] { ... });
//         auto r = co_await std::move(job);
//     Plain values without destructors (ints, durations, lambdas capturing
//     only references or plain values) are fine in place.
//  2. co_await as a bare condition (`while (co_await rx.changed())`, `if
//     (!co_await n->notified_for(d))`) crashes. Bind the result first, or
//     use a declaration condition: `while (auto v = co_await rx.recv())`.
//  3. Keep co_await out of gtest assertions (`EXPECT_EQ(co_await f(), x)`);
//     and no SCOPED_TRACE inside a task: gtest keeps traces per thread and
//     a task resumes on any worker.

#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace vessard::runtime {

template <typename T = void>
using Task = boost::asio::awaitable<T>;

class Notify;

class JoinError {
public:
    enum class Kind { Cancelled, Panic };
    static JoinError cancelled() { return JoinError(Kind::Cancelled, {}); }
    static JoinError panicked(std::string message) { return JoinError(Kind::Panic, std::move(message)); }

    bool is_cancelled() const { return kind_ == Kind::Cancelled; }
    bool is_panic() const { return kind_ == Kind::Panic; }
    const std::string& panic_message() const { return message_; }
    // "task was cancelled" / "task panicked: <message>"
    std::string display() const;
    // "JoinError::Cancelled" / "JoinError::Panic(\"<message>\")"
    std::string debug() const;

private:
    JoinError(Kind k, std::string m) : kind_(k), message_(std::move(m)) {}
    Kind kind_;
    std::string message_;
};

namespace detail {

// The type-erased shared state of one spawned task.
struct TaskCore {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
    bool abort_requested = false;
    std::exception_ptr error;
    std::vector<std::shared_ptr<Notify>> wakers;  // notified once on completion
    std::shared_ptr<void> control;                 // strand and cancellation signal

    TaskCore();
    ~TaskCore();
    // Records the outcome and wakes joiners. Called once.
    void complete(std::exception_ptr e);
    void add_waker(std::shared_ptr<Notify> waker);
    // nullopt when the task finished normally.
    std::optional<JoinError> outcome_error() const;  // requires done, lock held by caller or after done
    void wait_done_blocking();
};

template <typename T>
struct JoinState : TaskCore {
    std::optional<T> value;
};
template <>
struct JoinState<void> : TaskCore {};

// Starts `body` on a fresh strand of the current runtime; completion goes to core.
void spawn_erased(Task<void> body, std::shared_ptr<TaskCore> core);
void abort_task(TaskCore& core);
// Waits until the core is done (from a task).
Task<void> await_done(std::shared_ptr<TaskCore> core);

template <typename F>
using task_result_t = typename std::invoke_result_t<F&>::value_type;

template <typename T, typename F>
Task<void> run_into(F f, std::shared_ptr<JoinState<T>> state) {
    if constexpr (std::is_void_v<T>) {
        co_await f();
    } else {
        T value = co_await f();
        state->value.emplace(std::move(value));
    }
}

}  // namespace detail

template <typename T>
class JoinHandle {
public:
    JoinHandle() = default;
    explicit JoinHandle(std::shared_ptr<detail::JoinState<T>> s) : state_(std::move(s)) {}

    bool valid() const { return state_ != nullptr; }
    bool is_finished() const {
        std::lock_guard lock(state_->mutex);
        return state_->done;
    }
    // Requests cancellation; harmless on a finished task.
    void abort() const {
        if (state_) detail::abort_task(*state_);
    }

    // Waits for the task; the value, or how it failed. Join once.
    Task<std::expected<T, JoinError>> join() {
        co_await detail::await_done(state_);
        co_return take();
    }
    // Same, from a plain thread.
    std::expected<T, JoinError> join_blocking() {
        state_->wait_done_blocking();
        return take();
    }

    // The shared state (for task groups).
    const std::shared_ptr<detail::JoinState<T>>& state() const { return state_; }

private:
    std::expected<T, JoinError> take() {
        std::lock_guard lock(state_->mutex);
        if (auto err = state_->outcome_error()) return std::unexpected(std::move(*err));
        if constexpr (std::is_void_v<T>) {
            return {};
        } else {
            return std::move(*state_->value);
        }
    }
    std::shared_ptr<detail::JoinState<T>> state_;
};

// Spawns `f()` (a callable returning Task<T>) on the current runtime. The
// callable is kept alive until the task ends, so capturing lambdas are safe.
template <typename F>
auto spawn(F f) -> JoinHandle<detail::task_result_t<F>> {
    using T = detail::task_result_t<F>;
    auto state = std::make_shared<detail::JoinState<T>>();
    detail::spawn_erased(detail::run_into<T>(std::move(f), state), state);
    return JoinHandle<T>(std::move(state));
}

// The multi-threaded runtime: an I/O context served by `worker_threads`
// threads (0 = the machine's parallelism). Constructing one makes it the
// process's current runtime (used by spawn); destroying it stops the workers
// without waiting for tasks that still run.
class Runtime {
public:
    explicit Runtime(std::size_t worker_threads = 0);
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    static Runtime* current();
    std::size_t worker_threads() const;
    // The I/O executor of the runtime (for I/O objects such as signal sets).
    boost::asio::any_io_executor executor() const;

    // Runs f() as the root task and blocks the calling thread until it ends.
    // A panic of the root task is rethrown here.
    template <typename F>
    auto block_on(F f) -> detail::task_result_t<F> {
        auto handle = spawn(std::move(f));
        handle.state()->wait_done_blocking();
        std::exception_ptr err;
        {
            std::lock_guard lock(handle.state()->mutex);
            err = handle.state()->error;
        }
        if (err) std::rethrow_exception(err);
        auto r = handle.join_blocking();
        if constexpr (!std::is_void_v<detail::task_result_t<F>>) return std::move(*r);
    }

    // Stops the workers now; tasks still running are dropped.
    void shutdown();

    struct Impl;
    Impl& impl() { return *impl_; }

private:
    std::unique_ptr<Impl> impl_;
};

// Cooperative check for long loops without other suspension points: yields
// once (so a pending abort can reach the task), then throws the cancellation
// exception when the task was aborted.
Task<void> check_cancelled();

}  // namespace vessard::runtime
