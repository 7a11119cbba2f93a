// Panics: unrecoverable failures of one task or thread.
//
// `panic(msg)` captures a backtrace and throws `Panic`. An exception that
// escapes a spawned task or a thread started with `spawn_thread` ends only that
// task or thread, is handed to the process-wide panic hook, and the joiner sees
// a join error.
#pragma once

#include <exception>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

namespace vessard::runtime {

class Panic : public std::runtime_error {
public:
    Panic(std::string message, std::string backtrace)
        : std::runtime_error(std::move(message)), backtrace_(std::move(backtrace)) {}
    const std::string& backtrace() const { return backtrace_; }

private:
    std::string backtrace_;
};

[[noreturn]] void panic(std::string message);

struct PanicInfo {
    std::string message;    // the exception's what(), or "unknown panic"
    std::string backtrace;  // from Panic when thrown by panic(), else captured by the reporter
};

using PanicHook = std::function<void(const PanicInfo&)>;

// Installs the process-wide hook (replacing any earlier one).
void set_panic_hook(PanicHook hook);
// Called for every escaped exception of a task or thread; calls the hook, or
// prints "panicked: <message>" on stderr when none is installed.
void report_panic(std::exception_ptr error);
// The text of an exception_ptr ("unknown panic" when it is not std::exception).
std::string describe_exception(std::exception_ptr error);
// Backtrace of the calling thread as text.
std::string capture_backtrace();

namespace detail {
void set_thread_name(const std::string& name);
}

// Starts an operating-system thread running f(). An exception escaping f ends
// only that thread and is reported to the panic hook. A name, when given, is
// the thread's system name (at most 15 bytes are kept).
template <typename F>
std::thread spawn_thread(std::string name, F f) {
    return std::thread([name = std::move(name), f = std::move(f)]() mutable {
        if (!name.empty()) detail::set_thread_name(name);
        try {
            f();
        } catch (...) {
            report_panic(std::current_exception());
        }
    });
}
template <typename F>
std::thread spawn_thread(F f) {
    return spawn_thread(std::string(), std::move(f));
}

}  // namespace vessard::runtime
