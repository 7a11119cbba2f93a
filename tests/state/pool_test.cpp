// Connection pools and the store's concurrency: readers beside an open write
// transaction, pool exhaustion, serialised writers, closing, failing jobs.
#include "state_test_support.hpp"

#include "vessard/src/runtime/blocking.hpp"
#include "vessard/src/runtime/oneshot.hpp"

#include <future>
#include <thread>
#include <vector>

namespace {

using namespace state_test;
using vessard::runtime::JoinHandle;
using vessard::runtime::spawn;

// Fixture whose reader and writer pools give up acquiring a connection after 300 ms, so the
// exhaustion and closing tests below get a timeout error quickly instead of blocking.
class Pools : public StoreFixture {
protected:
    StoreOptions options() override {
        StoreOptions o;
        o.reader.acquire_timeout = std::chrono::milliseconds(300);
        o.writer.acquire_timeout = std::chrono::milliseconds(300);
        return o;
    }
};

TEST_F(Pools, ReadersProceedWhileTheWriterHoldsATransaction) {
    // One row is committed before the writer opens its transaction, so a read that is neither
    // blocked nor shown uncommitted data counts exactly 1.
    ASSERT_TRUE(store->with_writer_blocking(
        [](sqlite::Database& db) { return ops::create_recording(db, "before", 1, std::nullopt, 1); }));
    std::promise<void> inserted;
    std::promise<void> release;
    auto release_future = release.get_future().share();
    // The writer thread holds its transaction open between insert and commit: it signals
    // `inserted`, then waits on `release`, so the four reads below run while the 'during' row is
    // uncommitted.
    std::thread writer([&] {
        auto r = store->with_writer_blocking([&](sqlite::Database& db) -> sqlite::DbResult<void> {
            auto tx = sqlite::Transaction::begin(db);
            if (!tx) return std::unexpected(tx.error());
            auto ins = db.exec("INSERT INTO recordings (robot_id, created_at, last_updated) VALUES ('during', "
                               "'2024-01-01 00:00:00', '2024-01-01 00:00:00')");
            if (!ins) return ins;
            inserted.set_value();
            release_future.wait();
            return tx->commit();
        });
        EXPECT_TRUE(r.has_value());
    });
    inserted.get_future().wait();

    // Four concurrent reads see the committed state only.
    auto seen = run([&]() -> Task<std::vector<std::size_t>> {
        std::vector<JoinHandle<std::size_t>> reads;
        for (int i = 0; i < 4; ++i)
            reads.push_back(spawn([s = *store]() -> Task<std::size_t> {
                auto rows = co_await s.list_recordings();
                co_return rows ? rows->size() : 999;
            }));
        std::vector<std::size_t> out;
        for (auto& h : reads) out.push_back(*(co_await h.join()));
        co_return out;
    });
    EXPECT_EQ(seen, (std::vector<std::size_t>{1, 1, 1, 1}));

    // Only now may the writer commit; after joining it, both rows are visible, giving 2.
    release.set_value();
    writer.join();
    auto after = run([&]() -> Task<StoreResult<std::vector<RecordingRow>>> { co_return co_await store->list_recordings(); });
    ASSERT_TRUE(after);
    EXPECT_EQ(after->size(), 2u);
}

TEST_F(Pools, AFifthReadWaitsForAReturnedConnectionOrTimesOut) {
    // Four leases are taken and held; the size check confirms the reader pool opened four
    // connections and no more.
    auto& readers = store->reader();
    std::vector<pool::Lease> held;
    for (int i = 0; i < 4; ++i) {
        auto l = readers.acquire_blocking();
        ASSERT_TRUE(l.has_value());
        held.push_back(std::move(*l));
    }
    EXPECT_EQ(readers.size(), 4u);

    // With all four leases held, this read waits out the 300 ms acquire timeout and fails with a
    // Database-kind error.
    auto timed_out = run([&]() -> Task<StoreResult<std::optional<RecordingRow>>> { co_return co_await store->get_recording(1); });
    ASSERT_FALSE(timed_out.has_value());
    EXPECT_EQ(timed_out.error().kind(), StateStoreError::Kind::Database);
    EXPECT_EQ(timed_out.error().display(), "pool timed out while waiting for an open connection");

    // A waiting read gets the next connection given back; no fifth is opened.
    std::thread giver([&] {
        // Destroying the last held lease after 20 ms hands its connection to the waiting read,
        // well inside the 300 ms timeout.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        held.pop_back();
    });
    auto waited = run([&]() -> Task<StoreResult<std::optional<RecordingRow>>> { co_return co_await store->get_recording(1); });
    giver.join();
    EXPECT_TRUE(waited.has_value());
    EXPECT_EQ(readers.size(), 4u);
}

TEST_F(Pools, ConcurrentWritesBothSucceedOneAfterTheOther) {
    // Eight creates race for the writer connection; after sorting, adjacent_find finding nothing
    // means no two got the same index, and a failed create would show up as -1 at the front.
    auto indexes = run([&]() -> Task<std::vector<std::int64_t>> {
        std::vector<JoinHandle<std::int64_t>> writes;
        for (int i = 0; i < 8; ++i)
            writes.push_back(spawn([s = *store, i]() -> Task<std::int64_t> {
                auto r = co_await s.create_recording("r", i, std::nullopt, i);
                co_return r ? r->recording_index : -1;
            }));
        std::vector<std::int64_t> out;
        for (auto& h : writes) out.push_back(*(co_await h.join()));
        co_return out;
    });
    std::sort(indexes.begin(), indexes.end());
    EXPECT_EQ(std::adjacent_find(indexes.begin(), indexes.end()), indexes.end());
    EXPECT_GT(indexes.front(), 0);
    // The writer pool never grew past one connection while serving all eight.
    EXPECT_EQ(store->writer().size(), 1u);
}

TEST_F(Pools, AThrowingJobRollsBackAndLeavesTheConnectionUsable) {
    bool threw = false;
    // The job starts a transaction and inserts, then throws; the exception escapes
    // with_writer_blocking, the zero count shows the insert was rolled back, and the later create
    // shows the connection was not left inside a transaction.
    try {
        (void)store->with_writer_blocking([](sqlite::Database& db) -> sqlite::DbResult<void> {
            (void)db.exec("BEGIN IMMEDIATE");
            (void)db.exec("INSERT INTO recordings (robot_id, created_at, last_updated) VALUES ('x', 'a', 'b')");
            throw std::runtime_error("job failed");
        });
    } catch (const std::runtime_error& e) {
        threw = std::string(e.what()) == "job failed";
    }
    EXPECT_TRUE(threw);
    EXPECT_EQ(scalar_int("SELECT COUNT(*) FROM recordings"), 0);
    auto ok = run([&]() -> Task<StoreResult<RecordingRow>> {
        co_return co_await store->create_recording("y", 1, std::nullopt, 1);
    });
    EXPECT_TRUE(ok.has_value()) << ok.error().display();
}

TEST_F(Pools, ClosingWaitsForLeasesAndRefusesNewRequests) {
    // Holding the writer lease keeps close_blocking waiting; the 30 ms sleep gives it time to
    // finish if it did not wait.
    auto lease = store->writer().acquire_blocking();
    ASSERT_TRUE(lease.has_value());
    std::atomic<bool> closed{false};
    std::thread closer([&] {
        store->close_blocking();
        closed = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_FALSE(closed.load());  // still waiting for the lease
    *lease = pool::Lease{};
    // Overwriting the lease with an empty one gave it back, which lets close_blocking return;
    // afterwards writes fail with the closed-pool error and the reader pool holds no connections.
    closer.join();
    EXPECT_TRUE(closed.load());
    auto r = run([&]() -> Task<StoreResult<RecordingRow>> { co_return co_await store->create_recording("z", 1, std::nullopt, 1); });
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), "attempted to acquire a connection on a closed pool");
    EXPECT_EQ(store->reader().size(), 0u);
}

TEST(PoolSettingsTest, IdleConnectionsAreClosed) {
    TempDir dir;
    pool::PoolSettings settings;
    settings.max_connections = 2;
    settings.idle_timeout = std::chrono::milliseconds(20);
    pool::ConnectionPool p(dir.path() / "p.db", sqlite::OpenOptions{}, settings);
    // connect_blocking opens one connection; the loop then polls for up to 200 × 10 ms = 2 s for
    // the 20 ms idle timeout to close it.
    ASSERT_TRUE(p.connect_blocking().has_value());
    EXPECT_EQ(p.size(), 1u);
    for (int i = 0; i < 200 && p.size() != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(p.size(), 0u);
    // A new request opens a connection again.
    auto r = p.run_blocking([](sqlite::Database& db) -> sqlite::DbResult<int> {
        // The result 41 + 1 = 42 shows the reopened connection works.
        auto st = db.prepare("SELECT 41 + 1");
        if (!st) return std::unexpected(st.error());
        (void)st->step();
        return static_cast<int>(st->column_int64(0));
    });
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, 42);
}

}  // namespace
