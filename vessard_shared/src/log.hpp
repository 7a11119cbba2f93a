// Structured logging facade.
//
// Every diagnostic is an event: a level, a target (the module path of the
// emitting code, e.g. "vessard::pipeline::dispatcher"), a fixed lower-case
// message and named fields. Events pass a process-wide filter (a global level
// plus per-target directives matched on module-path prefixes) and go to one
// installed sink. Without a sink, events are discarded.
#pragma once

#include <fmt/format.h>

#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vessard_shared::log {

enum class Level : unsigned char { Trace = 0, Debug, Info, Warn, Error, Off };

std::string_view level_name(Level level);  // "TRACE", "DEBUG", "INFO", "WARN", "ERROR"

// One named field of an event. The value is rendered when the field is made.
struct Field {
    std::string key;
    std::string value;

    Field(std::string_view k, std::string v) : key(k), value(std::move(v)) {}
    Field(std::string_view k, std::string_view v) : key(k), value(v) {}
    Field(std::string_view k, const char* v) : key(k), value(v) {}
    template <typename T>
    Field(std::string_view k, const T& v) : key(k), value(fmt::format("{}", v)) {}
    template <typename T>
    Field(std::string_view k, const std::optional<T>& v)
        : key(k), value(v ? fmt::format("Some({})", *v) : std::string("None")) {}
};

struct Record {
    Level level;
    std::string_view target;
    std::string_view message;
    std::span<const Field> fields;
};

// Level directives: "warn", "info,vessard::state=debug", "vessard::ipc=trace".
// A bare level sets the global level; "target=level" sets the level for that
// target and every target below it ("a::b" covers "a::b" and "a::b::c", not
// "a::bc"). The longest matching prefix wins. Invalid parts are dropped.
class Filter {
public:
    Filter() = default;
    explicit Filter(Level global) : global_(global) {}

    // Lenient: drops invalid directives. Returns a filter at Error for empty input
    // with no valid directive.
    static Filter parse(std::string_view directives);
    // Strict: nullopt when any directive is invalid or there is none.
    static std::optional<Filter> parse_strict(std::string_view directives);

    bool enabled(Level level, std::string_view target) const;
    Level global() const { return global_; }

private:
    Level global_ = Level::Error;
    std::vector<std::pair<std::string, Level>> targets_;  // sorted: longest first
};

using Sink = std::function<void(const Record&)>;

// Installs the process-wide sink; a second install fails (returns false) and the
// first stays.
bool install_sink(Sink sink, Filter filter);
// Replaces sink and filter unconditionally (tests only). An empty sink removes it.
void replace_sink_for_tests(Sink sink, Filter filter);

bool enabled(Level level, std::string_view target);
void log(Level level, std::string_view target, std::string_view message,
         std::initializer_list<Field> fields = {});
void log(Level level, std::string_view target, std::string_view message,
         std::span<const Field> fields);

inline void trace(std::string_view t, std::string_view m, std::initializer_list<Field> f = {}) { log(Level::Trace, t, m, f); }
inline void debug(std::string_view t, std::string_view m, std::initializer_list<Field> f = {}) { log(Level::Debug, t, m, f); }
inline void info(std::string_view t, std::string_view m, std::initializer_list<Field> f = {}) { log(Level::Info, t, m, f); }
inline void warn(std::string_view t, std::string_view m, std::initializer_list<Field> f = {}) { log(Level::Warn, t, m, f); }
inline void error(std::string_view t, std::string_view m, std::initializer_list<Field> f = {}) { log(Level::Error, t, m, f); }

// The plain single-line rendering used by every sink:
// "2026-12-13T18:40:01.123456Z  INFO vessard::cli::launch: daemon stopped signal=Sigterm"
// With colour, the level is wrapped in ANSI colour codes. Control characters
// and bytes that are not UTF-8 in the message and the fields are escaped
// ("\n", "\u{1b}", "\xff"), so the line never breaks and stays UTF-8.
std::string format_line(const Record& record, bool colour);

// "%Y-%m-%dT%H:%M:%S.%6fZ" of the current UTC time.
std::string utc_timestamp_micros();

// Collects events in memory; for tests. Install with replace_sink_for_tests.
class CapturedLog {
public:
    struct Event {
        Level level;
        std::string target;
        std::string message;
        std::vector<Field> fields;
        std::optional<std::string> field(std::string_view key) const;
    };
    Sink sink();
    std::vector<Event> events() const;
    bool contains(std::string_view message) const;
    std::optional<Event> find(std::string_view message) const;
    void clear();

private:
    struct State;
    std::shared_ptr<State> state_ = make_state();
    static std::shared_ptr<State> make_state();
};

// Installs a CapturedLog (global level Trace unless given) for the scope of a
// test and removes it again.
class ScopedCapture {
public:
    explicit ScopedCapture(Filter filter = Filter(Level::Trace));
    ~ScopedCapture();
    ScopedCapture(const ScopedCapture&) = delete;
    ScopedCapture& operator=(const ScopedCapture&) = delete;
    CapturedLog& log() { return captured_; }

private:
    CapturedLog captured_;
};

}  // namespace vessard_shared::log
