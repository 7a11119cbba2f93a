// Connection pools: each connection lives on an operating-system thread of
// its own and runs the jobs posted to it in order; a pool hands connections
// out to waiters in arrival order.
//
//   auto job = [id](sqlite::Database& db) -> DbResult<int> { ... };
//   auto r = co_await pool.run(std::move(job));
//
// (Name the job: GCC 12 destroys a capturing lambda that is a temporary of a
// co_await expression twice.)
//
// `run` waits for a connection (at most the acquire time-out), runs the job on
// the connection's thread and awaits its answer; the runtime's workers never
// execute SQL. The job owns the connection until it ends, so a task that is
// cancelled while it waits leaves the job to finish and give the connection
// back. An exception thrown by a job is rethrown in the awaiting task.
#pragma once

#include "vessard/src/runtime/oneshot.hpp"
#include "vessard/src/runtime/task.hpp"
#include "vessard/src/state/sqlite.hpp"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace vessard::state::pool {

using Clock = std::chrono::steady_clock;
using Job = std::move_only_function<void(sqlite::Database&)>;

struct PoolSettings {
    std::string name = "pool";  // for the slow-acquire diagnostic
    std::size_t max_connections = 1;
    Clock::duration acquire_timeout = std::chrono::seconds(30);
    Clock::duration idle_timeout = std::chrono::seconds(600);
    Clock::duration max_lifetime = std::chrono::seconds(1800);
    Clock::duration slow_acquire_warning = std::chrono::seconds(2);
};

// One database connection served by its own thread.
class Connection {
public:
    // Starts the thread, which opens the database first. The result of the
    // open arrives on `opened`.
    Connection(std::filesystem::path path, sqlite::OpenOptions options,
               runtime::oneshot::Sender<sqlite::DbResult<void>> opened);
    // Asks the thread to close the database and end, and joins it (detaches
    // when called on the connection's own thread).
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Queues a job; jobs run in order. False when the thread has ended (the
    // job is dropped).
    bool post(Job job);

    Clock::time_point created_at() const { return created_at_; }
    Clock::time_point last_released = Clock::now();

    struct State;

private:
    std::shared_ptr<State> state_;
    std::thread thread_;
    Clock::time_point created_at_ = Clock::now();
};

struct PoolCore;

// Exclusive use of one connection; gives it back to its pool when dropped
// (from any thread).
class Lease {
public:
    Lease() = default;
    Lease(std::shared_ptr<PoolCore> core, std::unique_ptr<Connection> conn)
        : core_(std::move(core)), conn_(std::move(conn)) {}
    Lease(Lease&&) noexcept = default;
    Lease& operator=(Lease&& o) noexcept {
        if (this != &o) {
            give_back();
            core_ = std::move(o.core_);
            conn_ = std::move(o.conn_);
        }
        return *this;
    }
    ~Lease() { give_back(); }

    Connection& connection() const { return *conn_; }
    explicit operator bool() const { return conn_ != nullptr; }
    // Takes the connection out without giving it back.
    std::unique_ptr<Connection> into_connection() {
        core_.reset();
        return std::move(conn_);
    }

private:
    void give_back();
    std::shared_ptr<PoolCore> core_;
    std::unique_ptr<Connection> conn_;
};

template <typename F>
using job_result_t = std::invoke_result_t<F&, sqlite::Database&>;  // a DbResult<T>

class ConnectionPool {
public:
    ConnectionPool(std::filesystem::path path, sqlite::OpenOptions options, PoolSettings settings);
    // Closes the pool (see close_blocking).
    ~ConnectionPool();
    ConnectionPool(const ConnectionPool&) = delete;
    ConnectionPool& operator=(const ConnectionPool&) = delete;

    // Opens one connection now and keeps it idle (the pool's connect step).
    sqlite::DbResult<void> connect_blocking();

    // Waits for a connection: an idle one, a new one while below the maximum,
    // else the next one given back (waiters in arrival order). Fails with
    // PoolTimedOut after the acquire time-out, PoolClosed once closed.
    runtime::Task<sqlite::DbResult<Lease>> acquire();
    sqlite::DbResult<Lease> acquire_blocking();

    // Runs `f(db)` on a connection's thread; `f` returns a DbResult<T>.
    template <typename F>
    runtime::Task<job_result_t<F>> run(F f);
    template <typename F>
    job_result_t<F> run_blocking(F f);

    // Refuses further requests, waits until every connection has been given
    // back, and closes them all. Idempotent.
    void close_blocking();
    runtime::Task<void> close();

    // Open connections (idle, leased or being opened) and idle ones.
    std::size_t size() const;
    std::size_t idle() const;
    const PoolSettings& settings() const;

private:
    template <typename Out>
    static Job make_job(Lease lease, std::move_only_function<Out(sqlite::Database&)> f,
                        runtime::oneshot::Sender<std::expected<Out, std::exception_ptr>> reply);

    std::shared_ptr<PoolCore> core_;
    std::thread maintenance_;
};

// ---------------------------------------------------------------------------

template <typename Out>
Job ConnectionPool::make_job(Lease lease, std::move_only_function<Out(sqlite::Database&)> f,
                             runtime::oneshot::Sender<std::expected<Out, std::exception_ptr>> reply) {
    return [lease = std::move(lease), f = std::move(f), reply = std::move(reply)](sqlite::Database& db) mutable {
        std::expected<Out, std::exception_ptr> result = std::unexpected(std::exception_ptr{});
        try {
            result = f(db);
        } catch (...) {
            result = std::unexpected(std::current_exception());
        }
        // The connection goes back before the answer, so a caller that runs
        // its next job at once finds it free.
        { Lease done = std::move(lease); }
        (void)reply.send(std::move(result));
    };
}

template <typename F>
runtime::Task<job_result_t<F>> ConnectionPool::run(F f) {
    using Out = job_result_t<F>;
    auto lease = co_await acquire();
    if (!lease) co_return Out(std::unexpected(lease.error()));
    auto [tx, rx] = runtime::oneshot::channel<std::expected<Out, std::exception_ptr>>();
    Connection& conn = lease->connection();
    if (!conn.post(make_job<Out>(std::move(*lease), std::move(f), std::move(tx))))
        co_return Out(std::unexpected(sqlite::DbError::worker_gone()));
    auto answer = co_await rx.recv();
    if (!answer) co_return Out(std::unexpected(sqlite::DbError::worker_gone()));
    if (!*answer) {
        if (answer->error()) std::rethrow_exception(answer->error());
        co_return Out(std::unexpected(sqlite::DbError::worker_gone()));
    }
    co_return std::move(**answer);
}

template <typename F>
job_result_t<F> ConnectionPool::run_blocking(F f) {
    using Out = job_result_t<F>;
    auto lease = acquire_blocking();
    if (!lease) return Out(std::unexpected(lease.error()));
    auto [tx, rx] = runtime::oneshot::channel<std::expected<Out, std::exception_ptr>>();
    Connection& conn = lease->connection();
    if (!conn.post(make_job<Out>(std::move(*lease), std::move(f), std::move(tx))))
        return Out(std::unexpected(sqlite::DbError::worker_gone()));
    auto answer = rx.recv_blocking();
    if (!answer) return Out(std::unexpected(sqlite::DbError::worker_gone()));
    if (!*answer) {
        if (answer->error()) std::rethrow_exception(answer->error());
        return Out(std::unexpected(sqlite::DbError::worker_gone()));
    }
    return std::move(**answer);
}

}  // namespace vessard::state::pool
