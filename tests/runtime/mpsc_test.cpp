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
