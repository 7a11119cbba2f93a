/*
 * Runs a pool of database connections, each served by its own thread that executes queued jobs one
 * at a time. PoolCore holds the shared state under one mutex: idle connections, a
 * first-in-first-out queue of waiters, retired connections awaiting closing, and a size count
 * covering idle, leased and opening connections. acquire and acquire_blocking take the newest
 * unexpired idle connection, else open a new one while below max_connections, else queue as a
 * waiter. Lease::give_back hands a connection to the first waiter still listening, or else to the
 * idle deque. A maintenance thread closes stale and retired connections and opens replacements for
 * waiters; close_blocking refuses new requests, waits for every lease to come back, then stops
 * that thread.
 */
#include "vessard/src/state/pool.hpp"

#include "vessard/src/runtime/blocking.hpp"
#include "vessard_shared/src/log.hpp"

#include <pthread.h>

#include <algorithm>

namespace vessard::state::pool {

namespace log = vessard_shared::log;

namespace {
constexpr std::string_view kTarget = "vessard::state::pool";
}

// --- Connection ------------------------------------------------------------

struct Connection::State {
    // Guards jobs, quit and ended. The thread captures its own shared_ptr to this state, so the
    // state stays valid even after a destructor running on that thread detaches it.
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<Job> jobs;
    // Set by the destructor; the thread still runs every job already queued before it ends.
    bool quit = false;
    // Set when the open fails or the loop has ended; post refuses jobs once this or quit is set.
    bool ended = false;
};

Connection::Connection(std::filesystem::path path, sqlite::OpenOptions options,
                       runtime::oneshot::Sender<sqlite::DbResult<void>> opened)
    : state_(std::make_shared<State>()) {
    thread_ = std::thread([st = state_, path = std::move(path), options, opened = std::move(opened)]() mutable {
        pthread_setname_np(pthread_self(), "vessard-db");
        // The database is opened, used and closed only on this thread.
        auto db = sqlite::Database::open(path, options);
        // ended is set before the error is sent, so a caller that reacts to the error and posts a
        // job gets false.
        if (!db) {
            {
                std::lock_guard lock(st->mutex);
                st->ended = true;
            }
            (void)opened.send(std::unexpected(db.error()));
            return;
        }
        (void)opened.send(sqlite::DbResult<void>{});
        std::unique_lock lock(st->mutex);
        for (;;) {
            // Wakes for a job or for quit; with quit set and jobs still queued, it keeps running
            // them.
            st->cv.wait(lock, [&] { return st->quit || !st->jobs.empty(); });
            if (st->jobs.empty()) break;  // quit with nothing left to do
            Job job = std::move(st->jobs.front());
            st->jobs.pop_front();
            // Unlocked while the job runs, so post can queue more jobs meanwhile.
            lock.unlock();
            job(**db);
            job = nullptr;  // releases what the job held (its lease) on this thread
            // A connection is handed out only outside a transaction: a job
            // that ended (or threw) inside one has its work rolled back.
            if ((*db)->in_transaction()) (void)(*db)->exec("ROLLBACK");
            lock.lock();
        }
        st->ended = true;
        lock.unlock();
        db->reset();  // closes the database on its own thread
    });
}

// Blocks until the thread has run the queued jobs and closed the database. Detaching is needed
// when the last owner is dropped from inside a job on this thread, because a thread joining itself
// makes std::thread::join throw.
Connection::~Connection() {
    {
        std::lock_guard lock(state_->mutex);
        state_->quit = true;
    }
    state_->cv.notify_all();
    if (thread_.joinable()) {
        if (thread_.get_id() == std::this_thread::get_id())
            thread_.detach();
        else
            thread_.join();
    }
}

// On false the job is destroyed when this call returns, on the caller's thread, together with
// anything it holds, such as a lease.
bool Connection::post(Job job) {
    {
        std::lock_guard lock(state_->mutex);
        if (state_->ended || state_->quit) return false;
        state_->jobs.push_back(std::move(job));
    }
    state_->cv.notify_all();
    return true;
}

// --- PoolCore --------------------------------------------------------------

struct PoolCore : std::enable_shared_from_this<PoolCore> {
    std::filesystem::path path;
    sqlite::OpenOptions options;
    PoolSettings settings;

    // Mutable so the const size and idle counters can lock it.
    mutable std::mutex mutex;
    std::condition_variable cv;  // close waits for give-backs; maintenance sleeps
    std::deque<std::unique_ptr<Connection>> idle;  // back = most recently given back
    // One sender per acquirer waiting at the maximum, served front first.
    std::deque<runtime::oneshot::Sender<Lease>> waiters;
    std::vector<std::unique_ptr<Connection>> retired;  // closed by the maintenance thread
    // Incremented before a connection is opened, so concurrent acquirers never open more than
    // max_connections.
    std::size_t size = 0;                              // idle + leased + being opened
    bool closed = false;
    bool stop = false;

    // Uses >=, so with max_lifetime 1800 s a connection created at time t counts as expired at
    // exactly t + 1800 s.
    bool expired(const Connection& c, Clock::time_point now) const {
        return now - c.created_at() >= settings.max_lifetime;
    }

    // With the lock held: the most recently given back idle connection that
    // has not outlived its lifetime (older ones are retired on the way), or
    // null when none is idle.
    std::unique_ptr<Connection> take_idle_locked(Clock::time_point now) {
        while (!idle.empty()) {
            auto conn = std::move(idle.back());
            idle.pop_back();
            if (!expired(*conn, now)) return conn;
            // The slot is freed and the condition variable notified, so maintenance closes the
            // connection and close_blocking re-checks its wait.
            --size;
            retired.push_back(std::move(conn));
            cv.notify_all();
        }
        return nullptr;
    }

    // With the lock held: a place at the end of the waiter queue.
    runtime::oneshot::Receiver<Lease> wait_in_line_locked() {
        // The acquirer waits on the receiver after releasing the lock.
        auto [tx, rx] = runtime::oneshot::channel<Lease>();
        waiters.push_back(std::move(tx));
        return std::move(rx);
    }

    void give_back(std::unique_ptr<Connection> conn) {
        auto now = Clock::now();
        // Stamped before locking; maintenance measures idle_timeout from this value.
        conn->last_released = now;
        std::unique_lock lock(mutex);
        // Once the pool is closed, even an expired connection goes to idle, where close_blocking
        // collects it.
        if (!closed && expired(*conn, now)) {
            --size;
            retired.push_back(std::move(conn));
            cv.notify_all();  // maintenance closes it and opens a replacement for waiters
            return;
        }
        // Skipped once closed, because close_blocking has already taken and dropped the waiters.
        while (!closed && !waiters.empty()) {
            auto waiter = std::move(waiters.front());
            waiters.pop_front();
            lock.unlock();
            // Never send while holding the lock: a lease that finds its
            // receiver gone is handed back here again.
            auto sent = waiter.send(Lease(shared_from_this(), std::move(conn)));
            if (sent) return;
            // A refused send hands the lease back. into_connection removes the connection without
            // calling give_back again, so the loop just tries the next waiter.
            conn = sent.error().into_connection();
            lock.lock();
        }
        // Pushed to the back, which is where take_idle_locked looks first.
        idle.push_back(std::move(conn));
        cv.notify_all();
    }
};

// Both members are cleared, so a second call from move-assignment or the destructor does nothing.
// A default-constructed lease, or one emptied by into_connection, gives nothing back.
void Lease::give_back() {
    if (conn_ && core_) core_->give_back(std::move(conn_));
    conn_.reset();
    core_.reset();
}

// --- ConnectionPool --------------------------------------------------------

namespace {

// The connection's thread starts opening at once; the caller must wait on `opened` before posting
// work.
std::unique_ptr<Connection> start_connection(PoolCore& core,
                                             runtime::oneshot::Receiver<sqlite::DbResult<void>>& opened) {
    auto [tx, rx] = runtime::oneshot::channel<sqlite::DbResult<void>>();
    opened = std::move(rx);
    return std::make_unique<Connection>(core.path, core.options, std::move(tx));
}

sqlite::DbResult<void> open_result(std::expected<sqlite::DbResult<void>, runtime::oneshot::RecvError> r) {
    // A sender dropped without a result means the connection's thread ended, which is reported as
    // worker_gone.
    if (!r) return std::unexpected(sqlite::DbError::worker_gone());
    return std::move(*r);
}

void warn_if_slow(const PoolSettings& settings, Clock::time_point started) {
    auto waited = Clock::now() - started;
    if (waited > settings.slow_acquire_warning)
        log::warn(kTarget, "slow acquire of a database connection",
                  {{"pool", settings.name},
                   {"waited_ms", std::chrono::duration_cast<std::chrono::milliseconds>(waited).count()}});
}

// Closes idle connections past their idle time-out or lifetime, closes
// retired ones, and opens replacements while waiters queue below the maximum.
void maintenance_loop(std::shared_ptr<PoolCore> core) {
    std::unique_lock lock(core->mutex);
    bool open_failed = false;
    while (!core->stop) {
        auto now = Clock::now();
        // Taken out under the lock but destroyed after unlocking, because destroying a Connection
        // joins its thread.
        std::vector<std::unique_ptr<Connection>> doomed = std::move(core->retired);
        core->retired.clear();
        for (auto it = core->idle.begin(); it != core->idle.end();) {
            // With idle_timeout 600 s, a connection given back at time t is closed on the first
            // pass at or after t + 600 s.
            if (now - (*it)->last_released >= core->settings.idle_timeout || core->expired(**it, now)) {
                doomed.push_back(std::move(*it));
                it = core->idle.erase(it);
                --core->size;
            } else {
                ++it;
            }
        }
        // At most one replacement is opened per pass. After a failed open, none is tried again
        // until the loop has waited once.
        bool want_replacement = !core->closed && !open_failed && !core->waiters.empty() &&
                                core->size < core->settings.max_connections;
        // The slot is reserved before unlocking, so acquirers cannot also fill it.
        if (want_replacement) ++core->size;
        lock.unlock();
        doomed.clear();  // joins the connection threads outside the lock
        if (want_replacement) {
            runtime::oneshot::Receiver<sqlite::DbResult<void>> opened;
            auto conn = start_connection(*core, opened);
            auto r = open_result(opened.recv_blocking());
            if (r) {
                // give_back passes it to the first waiter, or to idle if none is left.
                core->give_back(std::move(conn));
            } else {
                conn.reset();
                std::lock_guard relock(core->mutex);
                --core->size;
                open_failed = true;  // waiters will time out; retry on the next wake-up
            }
            lock.lock();
            // Loops again without sleeping, so several queued waiters get replacements one after
            // another.
            continue;
        }
        lock.lock();
        // close_blocking may have set stop while the lock was released.
        if (core->stop) break;
        // Sleeps until the earliest idle time-out or lifetime end among the idle connections. With
        // none idle, it sleeps until a notify.
        auto next = Clock::time_point::max();
        for (const auto& c : core->idle) {
            next = std::min(next, c->last_released + core->settings.idle_timeout);
            next = std::min(next, c->created_at() + core->settings.max_lifetime);
        }
        bool woken = false;
        if (next == Clock::time_point::max()) {
            core->cv.wait(lock);
            woken = true;
        } else {
            woken = core->cv.wait_until(lock, next) == std::cv_status::no_timeout;
        }
        // A wait that ended either way clears open_failed, which re-enables replacements on the
        // next pass.
        if (woken || open_failed) open_failed = false;
    }
}

}  // namespace

ConnectionPool::ConnectionPool(std::filesystem::path path, sqlite::OpenOptions options, PoolSettings settings)
    : core_(std::make_shared<PoolCore>()) {
    core_->path = std::move(path);
    core_->options = options;
    core_->settings = std::move(settings);
    // With zero no connection could ever be opened, so every acquire would wait until its
    // time-out.
    if (core_->settings.max_connections == 0) core_->settings.max_connections = 1;
    maintenance_ = std::thread([core = core_] {
        pthread_setname_np(pthread_self(), "vessard-dbpool");
        maintenance_loop(core);
    });
}

ConnectionPool::~ConnectionPool() { close_blocking(); }

const PoolSettings& ConnectionPool::settings() const { return core_->settings; }

std::size_t ConnectionPool::size() const {
    std::lock_guard lock(core_->mutex);
    return core_->size;
}

std::size_t ConnectionPool::idle() const {
    std::lock_guard lock(core_->mutex);
    return core_->idle.size();
}

// The lease is destroyed on return, and its give_back leaves the new connection idle or hands it
// to a waiter.
sqlite::DbResult<void> ConnectionPool::connect_blocking() {
    auto lease = acquire_blocking();
    if (!lease) return std::unexpected(lease.error());
    return {};  // the lease goes back to the pool as idle
}

runtime::Task<sqlite::DbResult<Lease>> ConnectionPool::acquire() {
    // The copy keeps PoolCore alive across the coroutine's suspensions.
    auto core = core_;
    const auto started = Clock::now();
    // The deadline is fixed at the start; only the wait in line is bounded by it, not the opening
    // of a new connection.
    const auto deadline = started + core->settings.acquire_timeout;
    runtime::oneshot::Receiver<Lease> waiting;
    bool open_new = false;
    {
        std::unique_lock lock(core->mutex);
        if (core->closed) co_return std::unexpected(sqlite::DbError::pool_closed());
        if (auto conn = core->take_idle_locked(Clock::now())) co_return Lease(core, std::move(conn));
        // The slot is reserved under the lock; the open itself is awaited after unlocking.
        if (core->size < core->settings.max_connections) {
            ++core->size;
            open_new = true;
        } else {
            waiting = core->wait_in_line_locked();
        }
    }
    if (open_new) {
        runtime::oneshot::Receiver<sqlite::DbResult<void>> opened;
        auto conn = start_connection(*core, opened);
        auto r = open_result(co_await opened.recv());
        if (!r) {
            conn.reset();
            std::lock_guard failed_lock(core->mutex);
            --core->size;
            // Frees the reserved slot and wakes close_blocking, whose wait compares idle with
            // size.
            core->cv.notify_all();
            co_return std::unexpected(r.error());
        }
        co_return Lease(core, std::move(conn));
    }
    auto got = co_await waiting.recv_until(deadline);
    if (got) {
        warn_if_slow(core->settings, started);
        co_return std::move(*got);
    }
    // Any other receive error, such as close_blocking dropping the senders, is reported as a
    // closed pool.
    if (got.error().kind == runtime::oneshot::RecvError::Kind::Timeout)
        co_return std::unexpected(sqlite::DbError::pool_timed_out());
    co_return std::unexpected(sqlite::DbError::pool_closed());
}

sqlite::DbResult<Lease> ConnectionPool::acquire_blocking() {
    auto core = core_;
    const auto started = Clock::now();
    const auto deadline = started + core->settings.acquire_timeout;
    runtime::oneshot::Receiver<Lease> waiting;
    {
        std::unique_lock lock(core->mutex);
        if (core->closed) return std::unexpected(sqlite::DbError::pool_closed());
        if (auto conn = core->take_idle_locked(Clock::now())) return Lease(core, std::move(conn));
        if (core->size < core->settings.max_connections) {
            ++core->size;
            // Unlocked so other acquirers and give-backs are not held up while the database opens.
            lock.unlock();
            runtime::oneshot::Receiver<sqlite::DbResult<void>> opened;
            auto conn = start_connection(*core, opened);
            auto r = open_result(opened.recv_blocking());
            if (!r) {
                conn.reset();
                lock.lock();
                --core->size;
                core->cv.notify_all();
                return std::unexpected(r.error());
            }
            return Lease(core, std::move(conn));
        }
        waiting = core->wait_in_line_locked();
    }
    auto got = waiting.recv_blocking_until(deadline);
    if (got) {
        warn_if_slow(core->settings, started);
        return std::move(*got);
    }
    if (got.error().kind == runtime::oneshot::RecvError::Kind::Timeout) {
        // The lease may have arrived just at the deadline.
        if (auto late = waiting.try_recv()) return std::move(*late);
        return std::unexpected(sqlite::DbError::pool_timed_out());
    }
    return std::unexpected(sqlite::DbError::pool_closed());
}

// The order of steps matters. First closed is set and the waiters are dropped. Then it waits until
// idle.size() reaches size, which means no lease and no opening connection is still out; for
// example, with size 3 and 1 idle it waits for two give-backs. Finally it stops maintenance and
// closes everything.
void ConnectionPool::close_blocking() {
    auto core = core_;
    if (!core) return;
    std::deque<runtime::oneshot::Sender<Lease>> waiters;
    std::vector<std::unique_ptr<Connection>> conns;
    {
        std::unique_lock lock(core->mutex);
        // stop is set only at the end of a first call, so a repeated call returns here.
        if (core->stop) return;  // closed before
        core->closed = true;
        waiters = std::move(core->waiters);
        core->waiters.clear();
    }
    // Dropping the senders outside the lock makes every waiting acquire fail with pool_closed.
    waiters.clear();  // waiting acquirers see the pool closed
    {
        std::unique_lock lock(core->mutex);
        core->cv.wait(lock, [&] { return core->idle.size() >= core->size; });
        for (auto& c : core->idle) conns.push_back(std::move(c));
        core->idle.clear();
        for (auto& c : core->retired) conns.push_back(std::move(c));
        core->retired.clear();
        core->size = 0;
        core->stop = true;
    }
    // Wakes the maintenance thread so it sees stop and returns before the join.
    core->cv.notify_all();
    conns.clear();  // closes each database on its thread and joins it
    if (maintenance_.joinable()) maintenance_.join();
}

runtime::Task<void> ConnectionPool::close() {
    // Runs on a blocking worker because the wait for leases can be long; `this` is captured, so
    // the pool must outlive the task.
    auto job = [this] { close_blocking(); };
    auto closing = runtime::spawn_blocking(std::move(job));
    (void)co_await std::move(closing);
}

}  // namespace vessard::state::pool
