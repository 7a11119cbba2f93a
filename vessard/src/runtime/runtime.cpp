/*
 * Runs tasks and blocking jobs. Runtime owns an io_context worked by a fixed set of threads and
 * registers itself as the current runtime. Each spawned task gets its own strand and cancellation
 * signal, and its TaskCore records the outcome and wakes joiners through Notify wakers. An abort
 * is posted to the task's strand; the abort flag lets the resulting operation_aborted count as a
 * cancellation rather than a panic. Blocking jobs go to a separate on-demand thread pool that
 * lives for the whole process.
 */
#include "vessard/src/runtime/blocking.hpp"
#include "vessard/src/runtime/notify.hpp"
#include "vessard/src/runtime/panic.hpp"
#include "vessard/src/runtime/parallelism.hpp"
#include "vessard/src/runtime/task.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace asio = boost::asio;

namespace vessard::runtime {

std::string JoinError::display() const {
    return is_cancelled() ? std::string("task was cancelled") : "task panicked: " + message_;
}

// Quotes and backslashes in the message are escaped. For example, a message a"b prints as
// JoinError::Panic("a\"b").
std::string JoinError::debug() const {
    if (is_cancelled()) return "JoinError::Cancelled";
    std::string escaped;
    for (char c : message_) {
        if (c == '"' || c == '\\') escaped.push_back('\\');
        escaped.push_back(c);
    }
    return "JoinError::Panic(\"" + escaped + "\")";
}

// --- runtime -----------------------------------------------------------------

struct Runtime::Impl {
    // The thread count is passed to io_context as its concurrency hint. The work guard keeps run()
    // from returning while no work is queued.
    explicit Impl(std::size_t n) : ioc(static_cast<int>(n)), guard(asio::make_work_guard(ioc)) {}
    asio::io_context ioc;
    asio::executor_work_guard<asio::io_context::executor_type> guard;
    std::vector<std::thread> threads;
    std::size_t count = 0;
    bool stopped = false;
};

namespace {
std::atomic<Runtime*> g_current{nullptr};
}

Runtime::Runtime(std::size_t worker_threads) {
    std::size_t n = worker_threads;
    // A count of 0 means one thread per available processor, or 2 when that cannot be learnt.
    if (n == 0) n = available_parallelism().value_or(2);
    impl_ = std::make_unique<Impl>(n);
    impl_->count = n;
    // Workers that did start are stopped again when a later one cannot be
    // made, so the failure reaches the caller as an exception.
    struct StartGuard {
        Impl* impl;
        ~StartGuard() {
            if (!impl) return;
            impl->guard.reset();
            impl->ioc.stop();
            for (auto& t : impl->threads) {
                if (t.joinable()) t.join();
            }
        }
    } start_guard{impl_.get()};
    for (std::size_t i = 0; i < n; ++i) {
        impl_->threads.emplace_back([this] {
            // Handlers never throw: every task's exception is captured by its
            // completion handler. Anything else is a bug; keep the worker alive.
            for (;;) {
                try {
                    // run() returns normally only after ioc.stop(). An exception is reported and
                    // the worker re-enters run().
                    impl_->ioc.run();
                    return;
                } catch (...) {
                    report_panic(std::current_exception());
                }
            }
        });
    }
    // Every worker started, so the guard is disarmed. Only after this does the runtime become
    // current.
    start_guard.impl = nullptr;
    g_current.store(this);
}

Runtime::~Runtime() {
    shutdown();
    Runtime* self = this;
    // The current pointer is cleared only if it still points here, so a runtime made later stays
    // current.
    g_current.compare_exchange_strong(self, nullptr);
}

void Runtime::shutdown() {
    // The stopped flag makes a second call, for example the destructor's, return at once.
    if (impl_->stopped) return;
    impl_->stopped = true;
    impl_->guard.reset();
    impl_->ioc.stop();
    for (auto& t : impl_->threads) {
        if (t.joinable()) t.join();
    }
}

Runtime* Runtime::current() { return g_current.load(); }
std::size_t Runtime::worker_threads() const { return impl_->count; }
boost::asio::any_io_executor Runtime::executor() const { return impl_->ioc.get_executor(); }

// --- tasks -------------------------------------------------------------------

namespace detail {

namespace {
struct Control {
    explicit Control(asio::io_context& ioc) : strand(asio::make_strand(ioc)) {}
    asio::strand<asio::io_context::executor_type> strand;
    asio::cancellation_signal signal;
};

// Operation_aborted is how a terminal cancellation surfaces inside an asio coroutine.
bool is_abort_exception(std::exception_ptr e) {
    try {
        std::rethrow_exception(e);
    } catch (const boost::system::system_error& se) {
        return se.code() == asio::error::operation_aborted;
    } catch (...) {
        return false;
    }
}
}  // namespace

TaskCore::TaskCore() = default;
TaskCore::~TaskCore() = default;

// Runs once per task; later calls return at the done check. When abort was requested, an
// operation_aborted outcome is a cancellation and is not reported.
void TaskCore::complete(std::exception_ptr e) {
    // A panic reaches the hook before the outcome becomes visible, so a
    // joiner that sees the panic can rely on the hook having recorded it.
    bool panicked = false;
    {
        std::lock_guard lock(mutex);
        if (done) return;
        panicked = e && !(abort_requested && is_abort_exception(e));
    }
    if (panicked) report_panic(e);
    std::vector<std::shared_ptr<Notify>> to_wake;
    {
        std::lock_guard lock(mutex);
        done = true;
        error = e;
        to_wake = wakers;
    }
    cv.notify_all();
    for (auto& w : to_wake) w->notify_one();
}

// The waker is stored before done is read. A waker added after completion is notified right away,
// so it is never left waiting.
void TaskCore::add_waker(std::shared_ptr<Notify> waker) {
    bool already = false;
    {
        std::lock_guard lock(mutex);
        wakers.push_back(waker);
        already = done;
    }
    if (already) waker->notify_one();
}

std::optional<JoinError> TaskCore::outcome_error() const {
    if (!error) return std::nullopt;
    // This reads error and abort_requested without locking, so it is only meaningful once done has
    // been observed.
    if (abort_requested && is_abort_exception(error)) return JoinError::cancelled();
    return JoinError::panicked(describe_exception(error));
}

void TaskCore::wait_done_blocking() {
    std::unique_lock lock(mutex);
    cv.wait(lock, [&] { return done; });
}

// Throws when no runtime is current. The completion handler receives a null exception_ptr on a
// normal return. The bound cancellation slot is how abort_task's signal reaches the coroutine.
void spawn_erased(Task<void> body, std::shared_ptr<TaskCore> core) {
    Runtime* rt = Runtime::current();
    if (rt == nullptr) throw std::logic_error("spawn called without a runtime");
    auto ctl = std::make_shared<Control>(rt->impl().ioc);
    core->control = ctl;
    auto shared_body = std::make_shared<Task<void>>(std::move(body));
    asio::co_spawn(ctl->strand, std::move(*shared_body),
                   asio::bind_cancellation_slot(ctl->signal.slot(),
                                                [core](std::exception_ptr e) { core->complete(e); }));
}

// Nothing happens for a finished task. The flag is set under the lock before the signal goes out,
// so complete() can classify the outcome. Emitting on the strand serializes the signal with the
// task's own handlers.
void abort_task(TaskCore& core) {
    std::shared_ptr<Control> ctl;
    {
        std::lock_guard lock(core.mutex);
        if (core.done) return;
        core.abort_requested = true;
        ctl = std::static_pointer_cast<Control>(core.control);
    }
    if (!ctl) return;
    asio::post(ctl->strand, [ctl] { ctl->signal.emit(asio::cancellation_type::terminal); });
}

// The waker is registered before done is checked. A completion in between leaves a stored permit,
// so notified() returns at once.
Task<void> await_done(std::shared_ptr<TaskCore> core) {
    auto waker = make_waker();
    core->add_waker(waker);
    for (;;) {
        {
            std::lock_guard lock(core->mutex);
            if (core->done) co_return;
        }
        co_await waker->notified();
    }
}

// --- blocking pool -------------------------------------------------------------

namespace {
// Threads are started on demand when no idle one is free (up to a generous
// cap, so blocking jobs that wait on one another cannot starve the pool) and
// end after a while without work.
class BlockingPool {
public:
    void post(std::move_only_function<void()> job) {
        std::unique_lock lock(mutex_);
        jobs_.push_back(std::move(job));
        // When there are at least as many idle threads as queued jobs, one idle thread is woken
        // instead of starting a new one.
        if (idle_ >= jobs_.size()) {
            lock.unlock();
            cv_.notify_one();
            return;
        }
        if (threads_ < kMaxThreads) {
            ++threads_;
            try {
                std::thread([this] { work(); }).detach();
            } catch (...) {
                --threads_;
                // Thread creation failed. With other threads alive, the job stays queued for them.
                // With none, it is removed and the error goes back to the caller.
                if (threads_ == 0) {  // nobody could ever run it
                    jobs_.pop_back();
                    throw;
                }
                // Otherwise the job waits for a running thread.
            }
        }
    }

private:
    static constexpr std::size_t kMaxThreads = 512;
    static constexpr std::chrono::seconds kKeepAlive{10};

    void work() {
        std::unique_lock lock(mutex_);
        for (;;) {
            while (jobs_.empty()) {
                ++idle_;
                // An idle thread ends after kKeepAlive without a job and drops out of the count. A
                // job posted later starts a new thread.
                bool woke = cv_.wait_for(lock, kKeepAlive, [&] { return !jobs_.empty(); });
                --idle_;
                if (!woke) {
                    --threads_;
                    return;
                }
            }
            auto job = std::move(jobs_.front());
            jobs_.pop_front();
            lock.unlock();
            try {
                job();
            } catch (...) {
                report_panic(std::current_exception());
            }
            // Destroys the job's captures before the lock is retaken.
            job = nullptr;  // release captures outside the lock
            lock.lock();
        }
    }

    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::move_only_function<void()>> jobs_;
    std::size_t idle_ = 0;
    std::size_t threads_ = 0;
};
}  // namespace

void post_blocking(std::move_only_function<void()> job) {
    static BlockingPool* pool = new BlockingPool();  // lives for the process
    pool->post(std::move(job));
}

}  // namespace detail

Task<void> check_cancelled() {
    // An abort is delivered on the task's strand, so it can only arrive while
    // the task is suspended.
    auto executor = co_await asio::this_coro::executor;
    // Yields once through the executor, so that an abort already posted to the strand runs before
    // the state is read. A set state throws operation_aborted, which the task's outcome reports as
    // cancelled.
    co_await asio::post(executor, asio::use_awaitable);
    auto cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none) {
        throw boost::system::system_error(asio::error::operation_aborted);
    }
}

}  // namespace vessard::runtime
