/*
 * Process-wide structured logging: a single leaked Global holds the sink, its Filter and an
 * installed flag behind a shared_mutex. log and enabled take a shared lock and drop events until
 * install_sink (first call wins) or replace_sink_for_tests has set a sink. Filter::parse and
 * parse_strict share parse_impl, which fills the global level and the target list in place;
 * sorting targets longest-first lets Filter::enabled stop at the first match. format_line renders
 * a Record as one escaped line. CapturedLog and ScopedCapture route events into a shared in-memory
 * list for tests.
 */
#include "vessard_shared/src/log.hpp"

#include "vessard_shared/src/config/text.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <ctime>
#include <mutex>
#include <shared_mutex>

namespace vessard_shared::log {

namespace text = config::text;

namespace {

// The shared_mutex lets many threads check and log at once, while install and replace take it
// exclusively. `installed` gates every event before the filter is consulted.
struct Global {
    std::shared_mutex mutex;
    Sink sink;
    Filter filter{Level::Off};
    bool installed = false;
};

Global& global() {
    static Global* g = new Global();  // never destroyed: used by threads that outlive main
    return *g;
}

// Matching ignores case, so "WARN", "Warn" and "warning" all give Warn. Anything else yields
// nullopt, and parse_impl then tries the text as a target.
std::optional<Level> parse_level(std::string_view text) {
    std::string lower;
    for (char c : text) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    if (lower == "trace") return Level::Trace;
    if (lower == "debug") return Level::Debug;
    if (lower == "info") return Level::Info;
    if (lower == "warn" || lower == "warning") return Level::Warn;
    if (lower == "error") return Level::Error;
    if (lower == "off") return Level::Off;
    return std::nullopt;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
}

// A target may hold only letters, digits, '_', ':' and '-'. Any space, '=' or '.' makes it
// invalid.
bool valid_target(std::string_view t) {
    if (t.empty()) return false;
    for (char c : t) {
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == ':' || c == '-')) return false;
    }
    return true;
}

// With prefix "vessard::state", "vessard::state" and "vessard::state::x" match.
// "vessard::stateful" does not, because the rest "ful" lacks the leading "::".
bool target_matches(std::string_view prefix, std::string_view target) {
    if (target.size() < prefix.size() || target.substr(0, prefix.size()) != prefix) return false;
    return target.size() == prefix.size() || target.substr(prefix.size()).starts_with("::");
}

}  // namespace

std::string_view level_name(Level level) {
    switch (level) {
        case Level::Trace: return "TRACE";
        case Level::Debug: return "DEBUG";
        case Level::Info: return "INFO";
        case Level::Warn: return "WARN";
        case Level::Error: return "ERROR";
        case Level::Off: return "OFF";
    }
    return "?";
}

namespace {
// Parses directives; `strict` makes any invalid part a failure.
std::optional<Filter> parse_impl(std::string_view directives, bool strict,
                                 Level& global, std::vector<std::pair<std::string, Level>>& targets) {
    // Records whether at least one directive was accepted. The strict mode fails without one, so
    // "" and ",," are rejected.
    bool any = false;
    size_t pos = 0;
    // Empty parts from ",," or a trailing comma are skipped. For "warn," the second pass finds no
    // comma, gets an empty part at the end and breaks.
    while (pos <= directives.size()) {
        size_t comma = directives.find(',', pos);
        if (comma == std::string_view::npos) comma = directives.size();
        std::string_view part = trim(directives.substr(pos, comma - pos));
        pos = comma + 1;
        if (part.empty()) {
            if (comma == directives.size()) break;
            continue;
        }
        size_t eq = part.find('=');
        if (eq == std::string_view::npos) {
            // Levels are tried before targets, so a bare "info" always sets the global level and
            // never enables a target named "info".
            if (auto l = parse_level(part)) {
                global = *l;
                any = true;
            } else if (valid_target(part)) {
                // A bare target enables everything for it.
                targets.emplace_back(std::string(part), Level::Trace);
                any = true;
            } else if (strict) {
                return std::nullopt;
            }
        } else {
            // Splits at the first '=', so in "a=b=c" the level text is "b=c", which fails to
            // parse.
            std::string_view t = trim(part.substr(0, eq));
            auto l = parse_level(trim(part.substr(eq + 1)));
            if (l && valid_target(t)) {
                targets.emplace_back(std::string(t), *l);
                any = true;
            } else if (strict) {
                return std::nullopt;
            }
        }
        if (comma == directives.size()) break;
    }
    if (strict && !any) return std::nullopt;
    // Only presence matters to callers; the parsed level and targets were written through the
    // reference parameters.
    return Filter();
}
}  // namespace

Filter Filter::parse(std::string_view directives) {
    Filter f;
    parse_impl(directives, false, f.global_, f.targets_);
    // Longest-first lets enabled take the first match as the longest prefix. The stable sort keeps
    // directive order among equal lengths, so for "a=debug,a=trace" the earlier "debug" wins.
    std::stable_sort(f.targets_.begin(), f.targets_.end(),
                     [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
    return f;
}

std::optional<Filter> Filter::parse_strict(std::string_view directives) {
    Filter f;
    if (!parse_impl(directives, true, f.global_, f.targets_)) return std::nullopt;
    std::stable_sort(f.targets_.begin(), f.targets_.end(),
                     [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
    return f;
}

bool Filter::enabled(Level level, std::string_view target) const {
    // Off is a threshold only; an event at Off is never emitted, even when the global level is
    // Off.
    if (level == Level::Off) return false;
    for (const auto& [prefix, l] : targets_) {
        if (target_matches(prefix, target)) return level >= l;
    }
    return level >= global_;
}

bool install_sink(Sink sink, Filter filter) {
    auto& g = global();
    std::unique_lock lock(g.mutex);
    // Once a sink is installed, only replace_sink_for_tests can change it.
    if (g.installed) return false;
    g.sink = std::move(sink);
    g.filter = std::move(filter);
    g.installed = true;
    return true;
}

void replace_sink_for_tests(Sink sink, Filter filter) {
    auto& g = global();
    std::unique_lock lock(g.mutex);
    // An empty std::function clears `installed`, and the filter falls back to Off, so every later
    // event is dropped.
    g.installed = static_cast<bool>(sink);
    g.sink = std::move(sink);
    g.filter = g.installed ? std::move(filter) : Filter(Level::Off);
}

bool enabled(Level level, std::string_view target) {
    auto& g = global();
    std::shared_lock lock(g.mutex);
    return g.installed && g.filter.enabled(level, target);
}

void log(Level level, std::string_view target, std::string_view message, std::span<const Field> fields) {
    auto& g = global();
    // The shared lock is held while the sink runs. Several threads may call the sink at once, and
    // install or replace waits for calls in flight to return before swapping it.
    std::shared_lock lock(g.mutex);
    if (!g.installed || !g.filter.enabled(level, target)) return;
    g.sink(Record{level, target, message, fields});
}

void log(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields) {
    // The initializer_list's backing array lives until the caller's full expression ends, which
    // covers this call.
    log(level, target, message, std::span<const Field>(fields.begin(), fields.size()));
}

std::string utc_timestamp_micros() {
    using namespace std::chrono;
    auto now = system_clock::now();
    // The time is split at the whole second. For 12.0345 s after the epoch, micros is 34500 and
    // renders as ".034500Z".
    auto secs = time_point_cast<seconds>(now);
    auto micros = duration_cast<microseconds>(now - secs).count();
    std::time_t t = system_clock::to_time_t(secs);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[64];
    // gmtime_r (POSIX) converts to UTC without touching shared static storage.
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
    return fmt::format("{}.{:06}Z", buf, micros);
}

std::string format_line(const Record& r, bool colour) {
    std::string out = utc_timestamp_micros();
    out += ' ';
    std::string_view name = level_name(r.level);
    if (colour) {
        const char* code = "";
        switch (r.level) {
            case Level::Trace: code = "\x1b[35m"; break;
            case Level::Debug: code = "\x1b[34m"; break;
            case Level::Info: code = "\x1b[32m"; break;
            case Level::Warn: code = "\x1b[33m"; break;
            default: code = "\x1b[31m"; break;
        }
        // The name is right-aligned to width 5 inside the colour codes, so "INFO" becomes " INFO".
        // Error and Off take the red default.
        fmt::format_to(std::back_inserter(out), "{}{:>5}\x1b[0m", code, name);
    } else {
        fmt::format_to(std::back_inserter(out), "{:>5}", name);
    }
    // Messages and field values may carry a producer's or a peer's text: its
    // control characters and stray bytes are escaped, so one event stays one
    // line of UTF-8.
    out += ' ';
    out += r.target;
    out += ": ";
    text::append_escaped_controls(out, r.message);
    for (const auto& f : r.fields) {
        out += ' ';
        text::append_escaped_controls(out, f.key);
        out += '=';
        text::append_escaped_controls(out, f.value);
    }
    return out;
}

// --- test capture -----------------------------------------------------------

struct CapturedLog::State {
    mutable std::mutex mutex;
    std::vector<Event> events;
};

// This is defined here because State is complete only in this file.
std::shared_ptr<CapturedLog::State> CapturedLog::make_state() { return std::make_shared<State>(); }

std::optional<std::string> CapturedLog::Event::field(std::string_view key) const {
    for (const auto& f : fields) {
        if (f.key == key) return f.value;
    }
    return std::nullopt;
}

Sink CapturedLog::sink() {
    auto state = state_;
    // The lambda holds its own shared_ptr, so the sink stays valid after the CapturedLog is gone.
    // The Event copies the Record's views, which live only for the call, and is built before the
    // lock is taken.
    return [state](const Record& r) {
        Event e{r.level, std::string(r.target), std::string(r.message), {r.fields.begin(), r.fields.end()}};
        std::lock_guard lock(state->mutex);
        state->events.push_back(std::move(e));
    };
}

// Returns a copy taken under the lock, so callers can iterate while other threads keep logging.
std::vector<CapturedLog::Event> CapturedLog::events() const {
    std::lock_guard lock(state_->mutex);
    return state_->events;
}

bool CapturedLog::contains(std::string_view message) const { return find(message).has_value(); }

// Returns the first event whose message is exactly equal. Later duplicates are not reported.
std::optional<CapturedLog::Event> CapturedLog::find(std::string_view message) const {
    std::lock_guard lock(state_->mutex);
    for (const auto& e : state_->events) {
        if (e.message == message) return e;
    }
    return std::nullopt;
}

void CapturedLog::clear() {
    std::lock_guard lock(state_->mutex);
    state_->events.clear();
}

ScopedCapture::ScopedCapture(Filter filter) { replace_sink_for_tests(captured_.sink(), std::move(filter)); }
// Leaves no sink and `installed` false, so a later install_sink can succeed.
ScopedCapture::~ScopedCapture() { replace_sink_for_tests({}, Filter(Level::Off)); }

}  // namespace vessard_shared::log
