// Runs blocking work (file-system walks, free-space queries, ...) on the
// runtime's blocking pool and awaits its result.
#pragma once

#include "vessard/src/runtime/oneshot.hpp"
#include "vessard/src/runtime/panic.hpp"
#include "vessard/src/runtime/task.hpp"

#include <exception>
#include <expected>
#include <functional>
#include <type_traits>
#include <utility>

namespace vessard::runtime {

namespace detail {
// Runs `job` on a pool thread. The pool (process-wide, created on first use)
// starts a thread whenever no idle one is free, so blocking jobs that wait on
// one another never starve; idle threads end after a while.
void post_blocking(std::move_only_function<void()> job);
struct Unit {};
}  // namespace detail

// The value of f(), or a panic JoinError when f threw (the panic hook sees it).
// f runs on the pool once the returned task is awaited.
//
// Mind the note on temporaries in task.hpp: build the callable (or the task)
// in a statement of its own when it captures anything with a destructor:
//     auto walk = spawn_blocking([root] { return directory_bytes(root); });
//     auto bytes = co_await std::move(walk);
template <typename F>
auto spawn_blocking(F f) -> Task<std::expected<std::invoke_result_t<F&>, JoinError>> {
    using R = std::invoke_result_t<F&>;
    using Slot = std::conditional_t<std::is_void_v<R>, detail::Unit, R>;
    auto channel = oneshot::channel<std::expected<Slot, JoinError>>();
    auto rx = std::move(channel.second);
    detail::post_blocking([f = std::move(f), tx = std::move(channel.first)]() mutable {
        try {
            if constexpr (std::is_void_v<R>) {
                f();
                (void)tx.send(detail::Unit{});
            } else {
                (void)tx.send(f());
            }
        } catch (...) {
            auto e = std::current_exception();
            report_panic(e);
            (void)tx.send(std::unexpected(JoinError::panicked(describe_exception(e))));
        }
    });
    auto r = co_await rx.recv();
    if (!r) co_return std::unexpected(JoinError::cancelled());
    if (!*r) co_return std::unexpected(r->error());
    if constexpr (std::is_void_v<R>) {
        co_return std::expected<void, JoinError>{};
    } else {
        co_return std::move(**r);
    }
}

}  // namespace vessard::runtime
