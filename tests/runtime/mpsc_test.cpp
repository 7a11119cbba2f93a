// mpsc channels: drain before "closed", items given back on a closed
// channel, back-pressure of the bounded kind, and senders on many threads.
#include "tests/runtime/support.hpp"
#include "vessard/src/runtime/mpsc.hpp"
#include "vessard/src/runtime/task.hpp"
#include "vessard/src/runtime/task_group.hpp"
#include "vessard/src/runtime/time.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace vessard::runtime;
using namespace std::chrono_literals;
using kit_test::Watchdog;

namespace {

// One way to end a channel's intake, for bounded and unbounded channels alike.
enum class Closing { DropEverySender, ReceiverClose };

template <typename Tx>
void check_drain_after_close(Tx tx, mpsc::Receiver<int>& rx, Closing how) {
    Tx second = tx;  // two senders: both must go
    for (int i = 0; i < 5; ++i) {
        if constexpr (std::is_same_v<Tx, mpsc::Sender<int>>) {
            ASSERT_TRUE(second.try_send(i).has_value());
        } else {
            ASSERT_TRUE(second.send(i).has_value());
        }
    }
    if (how == Closing::DropEverySender) {
        tx.release();
        EXPECT_FALSE(rx.is_closed());  // one sender is left
        EXPECT_EQ(rx.try_recv().value(), 0);
        second.release();
    } else {
        rx.close();
        EXPECT_TRUE(second.is_closed());
        EXPECT_EQ(rx.try_recv().value(), 0);
    }
    EXPECT_TRUE(rx.is_closed());
    EXPECT_EQ(rx.len(), 4u);
    for (int i = 1; i < 5; ++i) EXPECT_EQ(rx.try_recv().value(), i);
    auto end = rx.try_recv();
    ASSERT_FALSE(end.has_value());
    EXPECT_EQ(end.error(), mpsc::TryRecvError::Disconnected);
}

}  // namespace

TEST(Mpsc, ReceiverDrainsEveryItemBeforeClosed) {
    for (auto how : {Closing::DropEverySender, Closing::ReceiverClose}) {
        SCOPED_TRACE(how == Closing::DropEverySender ? "senders dropped" : "receiver closed");
        {
            auto [tx, rx] = mpsc::channel<int>(8);
            check_drain_after_close(std::move(tx), rx, how);
        }
        {
            auto [tx, rx] = mpsc::unbounded_channel<int>();
            check_drain_after_close(std::move(tx), rx, how);
        }
    }
    // The same through the waiting receive, with the last sender dropped by a
    // task while the receiver waits.
    Watchdog dog("drain via recv");
    Runtime rt(2);
    rt.block_on([]() -> Task<void> {
        auto [tx, rx] = mpsc::channel<int>(4);
        auto producer = spawn([tx = std::move(tx)]() mutable -> Task<void> {
            for (int i = 0; i < 100; ++i) (void)co_await tx.send(i);
            tx.release();
            co_return;
        });
        int next = 0;
        while (auto v = co_await rx.recv()) EXPECT_EQ(*v, next++);
        EXPECT_EQ(next, 100);
        auto after_end = co_await rx.recv();
        EXPECT_FALSE(after_end.has_value());  // stays closed
        (void)co_await producer.join();
    });
}

TEST(Mpsc, SendOnClosedChannelGivesTheItemBack) {
    Watchdog dog("send on closed");
    Runtime rt(2);
    rt.block_on([]() -> Task<void> {
        auto item = [](int v) { return std::make_unique<int>(v); };
        {
            auto [tx, rx] = mpsc::channel<std::unique_ptr<int>>(2);
            { auto gone = std::move(rx); }
            EXPECT_TRUE(tx.is_closed());
            // (Values are named before a co_await statement: see task.hpp.)
            auto one = item(1);
            auto a = co_await tx.send(std::move(one));
            CO_ASSERT_FALSE(a.has_value());
            EXPECT_EQ(*a.error().value, 1);
            EXPECT_EQ(a.error().display(), "channel closed");
            auto b = tx.try_send(item(2));
            CO_ASSERT_FALSE(b.has_value());
            EXPECT_TRUE(b.error().is_closed());
            EXPECT_EQ(*b.error().value, 2);
            auto c = tx.send_blocking(item(3));
            CO_ASSERT_FALSE(c.has_value());
            EXPECT_EQ(*c.error().value, 3);
        }
        {
            auto [tx, rx] = mpsc::unbounded_channel<std::unique_ptr<int>>();
            rx.close();
            auto a = tx.send(item(4));
            CO_ASSERT_FALSE(a.has_value());
            EXPECT_EQ(*a.error().value, 4);
        }
        {
            // A sender waiting for room gets its item back when the receiver goes.
            auto [tx, rx] = mpsc::channel<std::unique_ptr<int>>(1);
            (void)tx.try_send(item(0));
            auto rx_holder = std::make_shared<mpsc::Receiver<std::unique_ptr<int>>>(std::move(rx));
            auto waiting = spawn([tx, item]() -> Task<int> {
                auto five = item(5);
                auto r = co_await tx.send(std::move(five));
                co_return r ? -1 : *r.error().value;
            });
            co_await sleep_for(1ms);
            rx_holder.reset();
            auto given_back = co_await waiting.join();
            EXPECT_EQ(given_back.value(), 5);
        }
    });
}

TEST(Mpsc, TrySendOnAFullChannelSaysFull) {
    auto [tx, rx] = mpsc::channel<int>(2);
    EXPECT_TRUE(tx.try_send(1).has_value());
    EXPECT_TRUE(tx.try_send(2).has_value());
    auto full = tx.try_send(3);
    ASSERT_FALSE(full.has_value());
    EXPECT_TRUE(full.error().is_full());
    EXPECT_EQ(full.error().value, 3);
    EXPECT_EQ(full.error().display(), "channel full");
    EXPECT_EQ(rx.try_recv().value(), 1);
    EXPECT_TRUE(tx.try_send(3).has_value());
    EXPECT_EQ(rx.try_recv().value(), 2);
    EXPECT_EQ(rx.try_recv().value(), 3);
    EXPECT_EQ(rx.try_recv().error(), mpsc::TryRecvError::Empty);
}

// A weighted channel is full by count or by weight; an item heavier than the
// whole limit still goes in alone; a waiting send goes through once enough
// weight has left.
TEST(Mpsc, WeightedChannelBoundsTheSummedWeight) {
    auto weigh = [](const std::string& s) { return s.size(); };
    auto [tx, rx] = mpsc::weighted_channel<std::string>(4, 10, weigh);
    EXPECT_TRUE(tx.try_send(std::string(6, 'a')).has_value());
    auto heavy = tx.try_send(std::string(5, 'b'));  // 6 + 5 > 10
    ASSERT_FALSE(heavy.has_value());
    EXPECT_TRUE(heavy.error().is_full());
    EXPECT_TRUE(tx.try_send(std::string(4, 'c')).has_value());  // exactly 10
    EXPECT_FALSE(tx.try_send(std::string()).has_value());       // at the limit: full even for weight 0
    EXPECT_EQ(rx.try_recv().value(), std::string(6, 'a'));
    EXPECT_TRUE(tx.try_send(std::string(5, 'b')).has_value());
    EXPECT_EQ(rx.try_recv().value(), std::string(4, 'c'));
    EXPECT_EQ(rx.try_recv().value(), std::string(5, 'b'));
    EXPECT_TRUE(tx.try_send(std::string(50, 'd')).has_value());  // alone in the queue
    EXPECT_FALSE(tx.try_send(std::string(1, 'e')).has_value());
    EXPECT_EQ(rx.try_recv().value().size(), 50u);
    // The count bound still holds for weightless items.
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(tx.try_send(std::string()).has_value());
    EXPECT_FALSE(tx.try_send(std::string()).has_value());

    Watchdog dog("weighted back-pressure");
    Runtime rt(2);
    rt.block_on([]() -> Task<void> {
        auto [wtx, wrx] = mpsc::weighted_channel<std::string>(
            100, 1000, [](const std::string& s) -> std::size_t { return s.size(); });
        auto producer = spawn([wtx = std::move(wtx)]() -> Task<void> {
            for (int i = 0; i < 300; ++i) {
                std::string item(static_cast<std::size_t>(100 + i % 7), static_cast<char>('a' + i % 26));
                (void)co_await wtx.send(std::move(item));
            }
        });
        int next = 0;
        for (;;) {
            EXPECT_LE(wrx.len(), 10u);  // 10 items of 100 bytes or more fill 1000
            auto v = co_await wrx.recv();
            if (!v) break;
            EXPECT_EQ(v->size(), static_cast<std::size_t>(100 + next % 7));
            ++next;
        }
        EXPECT_EQ(next, 300);
        (void)co_await producer.join();
    });
}

// A send on a full channel waits until the receiver makes room; the queue
// never holds more than the capacity.
TEST(Mpsc, BoundedSendWaitsForRoom) {
    Watchdog dog("bounded back-pressure");
    Runtime rt(4);
    rt.block_on([]() -> Task<void> {
        auto [tx, rx] = mpsc::channel<int>(1);
        (void)tx.try_send(0);
        std::atomic<bool> second_sent{false};
        auto sender = spawn([tx, &second_sent]() -> Task<void> {
            (void)co_await tx.send(1);
            second_sent = true;
        });
        co_await sleep_for(2ms);
        EXPECT_FALSE(second_sent.load());
        EXPECT_EQ(rx.len(), 1u);
        EXPECT_EQ(rx.try_recv().value(), 0);
        (void)co_await sender.join();
        EXPECT_TRUE(second_sent.load());
        EXPECT_EQ(rx.try_recv().value(), 1);

        constexpr std::size_t kCap = 3;
        auto [tx3, rx3] = mpsc::channel<int>(kCap);
        auto producer = spawn([tx3 = std::move(tx3)]() -> Task<void> {
            for (int i = 0; i < 2000; ++i) (void)co_await tx3.send(i);
        });
        int next = 0;
        for (;;) {
            EXPECT_LE(rx3.len(), kCap);
            auto v = co_await rx3.recv();
            if (!v) break;
            EXPECT_EQ(*v, next++);
        }
        EXPECT_EQ(next, 2000);
        (void)co_await producer.join();
    });
}

// Plain threads (send_blocking) and tasks send at once into a tiny channel;
// nothing is lost, nothing duplicated, each sender's order is kept, and no
// sender sleeps while there is room.
TEST(Mpsc, ManySendersOnThreadsAndTasksLoseNothing) {
    Watchdog dog("many senders");
    Runtime rt(4);
    constexpr int kThreads = 4, kTasks = 8, kPerSender = 1500;
    for (std::size_t capacity : {std::size_t{1}, std::size_t{7}}) {
        SCOPED_TRACE(capacity);
        auto [tx, rx] = mpsc::channel<std::pair<int, int>>(capacity);
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([tx, t] {
                for (int i = 0; i < kPerSender; ++i) ASSERT_TRUE(tx.send_blocking({t, i}).has_value());
            });
        }
        std::vector<JoinHandle<void>> tasks;
        for (int t = kThreads; t < kThreads + kTasks; ++t) {
            tasks.push_back(spawn([tx, t]() -> Task<void> {
                for (int i = 0; i < kPerSender; ++i) {
                    auto sent = co_await tx.send({t, i});
                    EXPECT_TRUE(sent.has_value());
                }
            }));
        }
        tx.release();
        std::vector<int> next(kThreads + kTasks, 0);
        int total = rt.block_on([&]() -> Task<int> {
            int n = 0;
            while (auto v = co_await rx.recv()) {
                EXPECT_EQ(v->second, next[v->first]) << "sender " << v->first;
                next[v->first] = v->second + 1;
                ++n;
            }
            co_return n;
        });
        for (auto& t : threads) t.join();
        for (auto& h : tasks) EXPECT_TRUE(h.join_blocking().has_value());
        EXPECT_EQ(total, (kThreads + kTasks) * kPerSender);
    }
}

// A plain thread receiving from senders on tasks.
TEST(Mpsc, BlockingReceiveOnAPlainThread) {
    Watchdog dog("blocking receive");
    Runtime rt(2);
    auto [tx, rx] = mpsc::unbounded_channel<int>();
    TaskGroup<void> group;
    rt.block_on([&]() -> Task<void> {
        for (int t = 0; t < 4; ++t) {
            group.spawn([tx]() -> Task<void> {
                for (int i = 0; i < 500; ++i) {
                    (void)tx.send(1);
                    if (i % 100 == 0) co_await sleep_for(50us);
                }
            });
        }
        co_return;
    });
    tx.release();
    int sum = 0;
    while (auto v = rx.recv_blocking()) sum += *v;
    EXPECT_EQ(sum, 2000);
    auto r = rx.recv_blocking_until(std::chrono::steady_clock::now() + 1ms);
    EXPECT_EQ(r.error(), mpsc::TryRecvError::Disconnected);
}

TEST(Mpsc, SenderCountFollowsCopiesAndReleases) {
    auto [tx, rx] = mpsc::unbounded_channel<int>();
    {
        auto a = tx;
        auto b = std::move(a);
        mpsc::UnboundedSender<int> c = b;
        c = tx;  // assignment releases c's old handle and takes tx's
        tx.release();
        EXPECT_FALSE(rx.is_closed());
        EXPECT_EQ(rx.try_recv().error(), mpsc::TryRecvError::Empty);
    }
    EXPECT_TRUE(rx.is_closed());
    EXPECT_EQ(rx.try_recv().error(), mpsc::TryRecvError::Disconnected);
}

// A batch take moves what is queued, oldest first, under one lock: all of it,
// or up to a count, or (weighted) up to a summed weight with the first item
// taken whatever it weighs. It drains before "closed" like a single take and
// makes room for senders waiting on a bounded channel.
TEST(Mpsc, BatchTakeMovesTheQueuedItemsInOrder) {
    {
        auto [tx, rx] = mpsc::unbounded_channel<int>();
        std::vector<int> out{-1};
        EXPECT_EQ(rx.try_recv_many(out).error(), mpsc::TryRecvError::Empty);
        for (int i = 0; i < 10; ++i) ASSERT_TRUE(tx.send(i).has_value());
        EXPECT_EQ(rx.try_recv_many(out, 3).value(), 3u);
        EXPECT_EQ(out, (std::vector<int>{-1, 0, 1, 2}));  // appended
        out.clear();
        EXPECT_EQ(rx.try_recv_many(out).value(), 7u);
        EXPECT_EQ(out, (std::vector<int>{3, 4, 5, 6, 7, 8, 9}));
        EXPECT_EQ(rx.len(), 0u);
        ASSERT_TRUE(tx.send(10).has_value());
        tx.release();
        out.clear();
        EXPECT_EQ(rx.try_recv_many(out).value(), 1u);  // drained before "closed"
        EXPECT_EQ(out, std::vector<int>{10});
        EXPECT_EQ(rx.try_recv_many(out).error(), mpsc::TryRecvError::Disconnected);
        EXPECT_FALSE(rx.recv_many_blocking(out));
    }
    {
        auto weigh = [](const std::string& s) { return s.size(); };
        auto [tx, rx] = mpsc::weighted_channel<std::string>(8, 100, weigh);
        for (std::size_t n : {6u, 3u, 2u, 9u}) ASSERT_TRUE(tx.try_send(std::string(n, 'x')).has_value());
        std::vector<std::string> out;
        EXPECT_EQ(rx.try_recv_many(out, mpsc::kAll, 4).value(), 1u);  // the first goes whatever it weighs
        EXPECT_EQ(out.back().size(), 6u);
        EXPECT_EQ(rx.try_recv_many(out, mpsc::kAll, 5).value(), 2u);  // 3 + 2
        EXPECT_EQ(rx.try_recv_many(out, mpsc::kAll, mpsc::kAll).value(), 1u);
        EXPECT_EQ(out.back().size(), 9u);
        // The weight left with the items: the whole limit is free again.
        EXPECT_TRUE(tx.try_send(std::string(100, 'y')).has_value());
    }
    Watchdog dog("batch take makes room");
    Runtime rt(2);
    rt.block_on([]() -> Task<void> {
        auto [tx, rx] = mpsc::channel<int>(2);
        (void)tx.try_send(0);
        (void)tx.try_send(1);
        auto waiting = spawn([tx]() -> Task<void> {
            (void)co_await tx.send(2);
            (void)co_await tx.send(3);
        });
        std::vector<int> out;
        while (out.size() < 4) {
            auto more = co_await rx.recv_many(out);
            CO_ASSERT_TRUE(more);
            EXPECT_LE(rx.len(), 2u);
        }
        EXPECT_EQ(out, (std::vector<int>{0, 1, 2, 3}));
        (void)co_await waiting.join();
    });
}

// A sender wakes the receiver only once the receiver has found the queue
// empty: while it is busy taking items no notification is given; the first
// item after it found nothing gives exactly one; the end of intake always does.
TEST(Mpsc, SenderWakesTheReceiverOnlyAfterItFoundTheQueueEmpty) {
    auto [tx, rx] = mpsc::unbounded_channel<int>();
    auto waker = make_waker();
    rx.set_waker(waker);
    auto notified = [&] { return waker->wait_blocking_until(std::chrono::steady_clock::now()); };
    EXPECT_TRUE(notified());  // set_waker asks for one look
    ASSERT_TRUE(tx.send(1).has_value());
    ASSERT_TRUE(tx.send(2).has_value());
    EXPECT_FALSE(notified());  // the receiver has not looked yet
    EXPECT_EQ(rx.try_recv().value(), 1);
    ASSERT_TRUE(tx.send(3).has_value());
    EXPECT_FALSE(notified());  // it took an item: busy, not asleep
    std::vector<int> out;
    EXPECT_EQ(rx.try_recv_many(out).value(), 2u);
    EXPECT_FALSE(notified());
    EXPECT_EQ(rx.try_recv().error(), mpsc::TryRecvError::Empty);
    EXPECT_FALSE(notified());
    ASSERT_TRUE(tx.send(4).has_value());
    EXPECT_TRUE(notified());  // first item after it found nothing
    ASSERT_TRUE(tx.send(5).has_value());
    EXPECT_FALSE(notified());
    EXPECT_EQ(rx.len_hint(), 2u);
    out.clear();
    EXPECT_EQ(rx.try_recv_many(out).value(), 2u);
    tx.release();
    EXPECT_TRUE(notified());  // the last sender going always wakes
    EXPECT_EQ(rx.try_recv().error(), mpsc::TryRecvError::Disconnected);
}

// Many senders on plain threads and on tasks, in bursts with pauses so that
// the receiver keeps falling asleep and being woken; the receiver takes
// batches, on a task and on a plain thread. Nothing is lost or duplicated and
// each sender's order is kept.
TEST(Mpsc, BatchReceiverThatSleepsAndWakesLosesNothingUnderManySenders) {
    Watchdog dog("batch receiver under many senders");
    Runtime rt(4);
    constexpr int kThreads = 4, kTasks = 4, kPerSender = 4000;
    for (bool receive_on_task : {true, false}) {
        SCOPED_TRACE(receive_on_task ? "task receiver" : "thread receiver");
        auto [tx, rx] = mpsc::unbounded_channel<std::pair<int, int>>();
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([tx, t] {
                for (int i = 0; i < kPerSender; ++i) {
                    ASSERT_TRUE(tx.send({t, i}).has_value());
                    if (i % (50 + 13 * t) == 0) std::this_thread::sleep_for(std::chrono::microseconds(20 * (t + 1)));
                }
            });
        }
        std::vector<JoinHandle<void>> tasks;
        for (int t = kThreads; t < kThreads + kTasks; ++t) {
            tasks.push_back(spawn([tx, t]() -> Task<void> {
                for (int i = 0; i < kPerSender; ++i) {
                    EXPECT_TRUE(tx.send({t, i}).has_value());
                    if (i % (70 + 11 * t) == 0) co_await sleep_for(std::chrono::microseconds(30));
                }
            }));
        }
        tx.release();
        std::vector<int> next(kThreads + kTasks, 0);
        int total = 0;
        std::size_t batches = 0;
        auto check = [&](std::vector<std::pair<int, int>>& batch) {
            ++batches;
            EXPECT_FALSE(batch.empty());
            for (auto [sender, seq] : batch) {
                EXPECT_EQ(seq, next[sender]) << "sender " << sender;
                next[sender] = seq + 1;
                ++total;
            }
            batch.clear();
        };
        if (receive_on_task) {
            rt.block_on([&]() -> Task<void> {
                std::vector<std::pair<int, int>> batch;
                for (;;) {
                    const bool more = co_await rx.recv_many(batch, 64);
                    if (!more) break;
                    check(batch);
                }
            });
        } else {
            std::vector<std::pair<int, int>> batch;
            while (rx.recv_many_blocking(batch, 64)) check(batch);
        }
        for (auto& t : threads) t.join();
        for (auto& h : tasks) EXPECT_TRUE(h.join_blocking().has_value());
        EXPECT_EQ(total, (kThreads + kTasks) * kPerSender);
        for (int n : next) EXPECT_EQ(n, kPerSender);
        EXPECT_LE(batches, static_cast<std::size_t>(total));
    }
}

// The channels' queue: order kept across blocks; a steady flow reuses its
// blocks; a burst's blocks beyond the spares it may keep are freed.
TEST(BlockQueue, ReusesItsBlocksAndGivesABurstBack) {
    detail::BlockQueue<std::string> queue(16);  // blocks of 16 slots, one spare
    int pushed = 0, taken = 0;
    for (int round = 0; round < 200; ++round) {
        for (int i = 0; i < 1 + round % 7; ++i) queue.push_back(std::to_string(pushed++));
        while (queue.size() > static_cast<std::size_t>(round % 3)) EXPECT_EQ(queue.take_front(), std::to_string(taken++));
        EXPECT_LE(queue.capacity(), 48u);  // the blocks in use and the spare
    }
    for (int i = 0; i < 1000; ++i) queue.push_back(std::to_string(pushed++));
    EXPECT_GE(queue.capacity(), 1000u);
    while (!queue.empty()) EXPECT_EQ(queue.take_front(), std::to_string(taken++));
    EXPECT_EQ(pushed, taken);
    EXPECT_EQ(queue.capacity(), 32u);  // the last block and one spare remain
    queue.push_back("left");           // destroyed with the queue
}
