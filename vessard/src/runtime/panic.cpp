/*
 * Turns escaped exceptions into reports. panic() throws a Panic carrying the thrower's backtrace.
 * report_panic() extracts the message and a backtrace, then passes them to the process-wide hook,
 * falling back to stderr. The hook sits in a slot guarded by its own mutex. Thread naming lives
 * here too.
 */
#include "vessard/src/runtime/panic.hpp"

#include <boost/stacktrace.hpp>

#include <pthread.h>

#include <cstdio>
#include <mutex>
#include <sstream>

namespace vessard::runtime {

namespace {
// Allocated once and never destroyed, so both the mutex and the hook slot stay usable during
// static destruction.
std::mutex& hook_mutex() {
    static std::mutex* m = new std::mutex();
    return *m;
}
PanicHook& hook_slot() {
    static PanicHook* h = new PanicHook();
    return *h;
}
}  // namespace

std::string capture_backtrace() {
    std::ostringstream out;
    out << boost::stacktrace::stacktrace();
    return out.str();
}

[[noreturn]] void panic(std::string message) { throw Panic(std::move(message), capture_backtrace()); }

void set_panic_hook(PanicHook hook) {
    std::lock_guard lock(hook_mutex());
    hook_slot() = std::move(hook);
}

std::string describe_exception(std::exception_ptr error) {
    if (!error) return "unknown panic";
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown panic";
    }
}

void report_panic(std::exception_ptr error) {
    PanicInfo info;
    info.message = describe_exception(error);
    // Only a Panic carries the thrower's backtrace. For any other exception, or for a null one,
    // the backtrace is taken here, on the reporter's stack.
    if (error) {
        try {
            std::rethrow_exception(error);
        } catch (const Panic& p) {
            info.backtrace = p.backtrace();
        } catch (...) {
            info.backtrace = capture_backtrace();
        }
    } else {
        info.backtrace = capture_backtrace();
    }
    // The hook is copied under the lock and called outside it, so a hook may call set_panic_hook
    // without deadlocking on this mutex.
    PanicHook hook;
    {
        std::lock_guard lock(hook_mutex());
        hook = hook_slot();
    }
    if (hook) {
        try {
            hook(info);
            return;
        } catch (...) {
            // A failing hook must not take the reporting thread down with it.
        }
    }
    // Reached when no hook is installed or the hook threw.
    std::fprintf(stderr, "panicked: %s\n", info.message.c_str());
}

namespace detail {
void set_thread_name(const std::string& name) {
    // Linux thread names hold at most 15 bytes plus the terminator. A longer name would make
    // pthread_setname_np fail, so it is cut to 15.
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}
}  // namespace detail

}  // namespace vessard::runtime
