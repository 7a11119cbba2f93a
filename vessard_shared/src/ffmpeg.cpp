/*
 * Works out which spelling of the pass-through frame-timing option an ffmpeg binary accepts by
 * running it once on a tiny raw frame, and remembers the answer per binary text.
 * passthrough_frame_sync_arg looks the binary up in a process-wide cache under its mutex and calls
 * probe only on a miss. probe hands the spawning, feeding, stderr draining and reaping to
 * run_probe, then maps the outcome to "-fps_mode" or "-vsync" and logs a warning on each
 * unexpected failure. Every answer is a view of one of the two constants below, so callers may
 * keep it indefinitely.
 */
#include "vessard_shared/src/ffmpeg.hpp"
#include "vessard_shared/src/error.hpp"

#include "vessard_shared/src/child_process.hpp"
#include "vessard_shared/src/config/text.hpp"
#include "vessard_shared/src/log.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

namespace vessard_shared::ffmpeg {
namespace {

constexpr std::string_view kTarget = "vessard_shared::ffmpeg";
// The only two answers; both have static storage, so the returned string_view never dangles.
constexpr std::string_view kFpsMode = "-fps_mode";
constexpr std::string_view kVsync = "-vsync";
// More standard error than this is drained but not kept.
constexpr std::size_t kMaxStderr = 1 << 20;

// Renders a raw errno as "<text> (os error N)" through the shared formatter.
std::string errno_text(int err) { return vessard_shared::os_error_text(std::error_code(err, std::system_category())); }

// started false means start_errno holds the reason; collected false after a start means
// collect_errno does; status is meaningful only when collected is true.
struct ProbeOutcome {
    bool started = false;
    int start_errno = 0;
    bool collected = false;
    int collect_errno = 0;
    int status = 0;
    std::string stderr_bytes;
};

// Runs `binary` with the probe arguments (an argument vector; no shell).
ProbeOutcome run_probe(const std::string& binary) {
    ProbeOutcome out;
    // ffmpeg reads one raw frame from standard input ("-i -"), applies "-fps_mode passthrough" and
    // discards the output with the null muxer, so an ffmpeg that accepts the option exits 0 and
    // one that rejects it fails.
    static const std::vector<std::string> kArgs = {
        "-hide_banner", "-loglevel", "error", "-f",          "rawvideo", "-pix_fmt", "yuv420p", "-video_size",
        "16x16",        "-i",        "-",     "-fps_mode",   "passthrough", "-f",   "null",    "-"};

    // The child's standard input; the parent keeps the write end to feed the frame.
    auto in = process::make_pipe();
    if (!in) {
        out.start_errno = in.error().value();
        return out;
    }
    // The child's standard error; the parent keeps the read end to collect the text.
    auto err = process::make_pipe();
    if (!err) {
        out.start_errno = err.error().value();
        return out;
    }
    // Descriptors the process did not mark close-on-exec are inherited.
    const process::SpawnOptions options{
        .in = {in->read.get()}, .out = {}, .err = {err->write.get()}, .close_other_fds = false};
    auto pid = process::spawn(binary, kArgs, options);
    // The parent drops its copies of the child's ends; if err->write stayed open here, the read
    // loop below would never see end of file, because the parent itself would still hold a writer.
    in->read.reset();
    err->write.reset();
    if (!pid) {
        out.start_errno = pid.error().value();
        return out;
    }
    out.started = true;

    // One 16x16 yuv420p frame at mid grey.
    const std::string frame(384, static_cast<char>(0x80));
    // A failed write is ignored because ffmpeg may exit before reading; its exit status decides
    // the outcome.
    process::write_ignoring_failure(in->write.get(), frame.data(), frame.size());
    // Closing the write end gives ffmpeg end of input, so it finishes after the one frame.
    in->write.reset();

    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(err->read.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            out.collect_errno = errno;
            break;
        }
        if (n == 0) break;
        // Output past the limit is still read so the child never blocks on a full pipe; with
        // 1048000 bytes kept and n = 4096, keep = min(4096, 576) = 576, and later reads keep 0.
        const std::size_t keep = std::min(static_cast<std::size_t>(n), kMaxStderr - std::min(kMaxStderr, out.stderr_bytes.size()));
        out.stderr_bytes.append(buf, keep);
    }
    err->read.reset();

    // The child is always reaped, even after a read failure; a read error takes precedence over a
    // wait error.
    const auto waited = process::wait(*pid);
    if (!waited && out.collect_errno == 0) out.collect_errno = waited.error().value();
    if (out.collect_errno == 0) {
        out.collected = true;
        out.status = *waited;
    }
    return out;
}

std::string_view probe(std::string_view binary, const std::string& shown) {
    // A NUL cannot pass through a C-string path, so the binary is not run at all.
    if (binary.find('\0') != std::string_view::npos) {
        log::warn(kTarget, "could not run ffmpeg to resolve its passthrough frame-timing option",
                  {{"binary", shown}, {"error", "file name contained an unexpected NUL byte"}});
        return kVsync;
    }
    const ProbeOutcome out = run_probe(std::string(binary));
    if (!out.started) {
        log::warn(kTarget, "could not run ffmpeg to resolve its passthrough frame-timing option",
                  {{"binary", shown}, {"error", errno_text(out.start_errno)}});
        return kVsync;
    }
    if (!out.collected) {
        log::warn(kTarget, "ffmpeg passthrough probe could not be collected",
                  {{"binary", shown}, {"error", errno_text(out.collect_errno)}});
        return kVsync;
    }
    // Only a normal exit with status 0 counts as acceptance; a signal or non-zero code falls
    // through to "-vsync".
    if (WIFEXITED(out.status) && WEXITSTATUS(out.status) == 0) return kFpsMode;
    const std::string err = config::text::lossy_utf8(out.stderr_bytes);
    // "Unrecognized option" is the expected rejection from an ffmpeg without the newer spelling,
    // so it is not logged; any other failure text is logged trimmed.
    if (err.find("Unrecognized option") == std::string::npos) {
        log::warn(kTarget, "ffmpeg passthrough probe failed for an unexpected reason; assuming the pre-5.1 spelling",
                  {{"binary", shown}, {"stderr", std::string(config::text::trim_unicode(err))}});
    }
    return kVsync;
}

struct Cache {
    std::mutex mutex;
    std::map<std::string, std::string_view, std::less<>> answers;
};

}  // namespace

std::string_view passthrough_frame_sync_arg(std::string_view binary) {
    // Heap-allocated and never deleted, so callers on any thread can reach it until the process
    // ends.
    static Cache* const cache = new Cache;  // lives until the process ends
    // Held for the whole probe: one probe at a time, each binary probed once.
    std::lock_guard lock(cache->mutex);
    // The transparent std::less<> lets a string_view find an entry without building a std::string.
    if (auto it = cache->answers.find(binary); it != cache->answers.end()) return it->second;

    const std::string shown = config::text::lossy_utf8(binary);
    const std::string_view answer = probe(binary, shown);
    log::debug(kTarget, "resolved ffmpeg passthrough frame-timing option", {{"binary", shown}, {"arg", answer}});
    // Failures are cached too, so a binary whose probe failed is never run again.
    cache->answers.emplace(std::string(binary), answer);
    return answer;
}

}  // namespace vessard_shared::ffmpeg
