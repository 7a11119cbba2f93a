/*
 * Keeps one server-sent-events subscription open for the current organisation and feeds the
 * notifications parsed from it into the dispatcher queue. recording_notifications_loop owns a
 * dedicated HTTP client with no overall timeout, waits for an org id, and spawns
 * run_notification_session as a separate task. It then watches shutdown, org changes and the
 * session's end through one shared waker. A session reports how it ended; the loop maps that to
 * reconnecting, stopping or retrying with a doubling pause. spawn_recording_notifications wires
 * the queue between the loop and its caller.
 */
#include "vessard/src/cloud/watchers/recording_notifications.hpp"

#include "vessard/src/api/http/client.hpp"
#include "vessard/src/cloud/watchers/recording_notification_parse.hpp"
#include "vessard/src/cloud/watchers/shutdown_field.hpp"
#include "vessard/src/runtime/notify.hpp"
#include "vessard/src/runtime/time.hpp"
#include "vessard_shared/src/log.hpp"

#include <algorithm>

namespace vessard::cloud::watchers {

namespace log = vessard_shared::log;
namespace http = api::http;
using pipeline::dispatcher::RecordingNotificationReceiver;
using pipeline::dispatcher::RecordingNotificationSender;
using runtime::Task;

namespace {

// Builds the Failed outcome that makes the loop log a warning and retry after the current
// back-off.
SessionOutcome failed(std::string error) { return SessionOutcome{SessionOutcome::Kind::Failed, std::move(error)}; }

// Ends a subscription that is still running and waits until it is gone.
Task<void> drop_session(runtime::JoinHandle<SessionOutcome>& session) {
    // Abort comes first so the join below completes without waiting for the stream; the join's
    // result is ignored because a cancelled session is the expected outcome.
    session.abort();
    auto joined = co_await session.join();
    (void)joined;
}

}  // namespace

Task<SessionOutcome> run_notification_session(std::shared_ptr<http::Client> http,
                                              std::shared_ptr<const api::ApiClient> api, std::string org_id,
                                              RecordingNotificationSender queue,
                                              RecordingNotificationSettings settings) {
    // The token as every backend call takes it: a token that cannot be a
    // header value fails here, before anything is sent.
    auto headers = co_await api->authorized_headers();
    // Credential errors end the session before any request is built, and the loop retries them
    // like any other failure.
    if (!headers) co_return failed("auth: " + headers.error().display());

    http::Request request;
    request.method = http::Method::Get;
    // The org id goes through api::path_segment before it becomes part of the path.
    request.url = api->api_url("/stream/org/" + api::path_segment(org_id) + "/recording/notifications");
    request.headers = std::move(*headers);
    request.headers.add("Accept", "text/event-stream");
    // A peer that takes the connection and never answers would otherwise
    // hold the task "subscribed" for good: TCP keep-alive sees a live peer.
    request.headers_timeout = settings.head_timeout;
    // The idle limit applies between body reads, so one quiet gap longer than it ends the read
    // with a timeout.
    request.body_idle_timeout = settings.idle_read_timeout;
    auto opened = co_await http->open_stream(std::move(request));
    if (!opened) co_return failed(opened.error().display());
    http::ResponseStream stream = std::move(*opened);

    const int status = stream.status();
    // Any reply outside 2xx fails the session; the body of a refused stream is never read.
    if (status < 200 || status > 299) {
        if (status == 401) {
            // A 401 reloads the credentials so the retry after the back-off uses them; the reload
            // result is ignored because the session fails either way.
            auto reloaded = co_await api->auth()->reload();
            (void)reloaded;
        }
        co_return failed("stream returned " + http::status_text(status));
    }
    log::info(kRecordingNotificationsTarget, "subscribed to recording notifications", {{"org_id", org_id}});

    SseFrameSplitter frames;
    for (;;) {
        auto piece = co_await stream.next();
        // The idle limit is the stream's only time limit once the head is
        // in. A subscription that stays quiet that long ends like one the
        // server closed; a dead peer is noticed by TCP keep-alive, which then
        // fails the read.
        if (!piece && piece.error().is_timeout()) co_return SessionOutcome{SessionOutcome::Kind::Ended, {}};
        if (!piece) co_return failed(piece.error().display());
        // An empty chunk means the server closed the stream cleanly.
        if (!*piece) co_return SessionOutcome{SessionOutcome::Kind::Ended, {}};
        // The splitter keeps partial frames between reads, so a frame split across two chunks
        // comes out whole once its end arrives.
        std::vector<std::string> texts = frames.feed(**piece);
        for (const std::string& text : texts) {
            std::vector<RecordingNotification> items = parse_recording_notification(text);
            for (RecordingNotification& item : items) {
                // Waits for room: a slow dispatcher slows the stream down.
                auto sent = co_await queue.send(std::move(item));
                // A failed send means the receiving end is gone, so the loop stops for good
                // instead of reconnecting.
                if (!sent) co_return SessionOutcome{SessionOutcome::Kind::DispatcherGone, {}};
            }
        }
        // Checked after every chunk; when the splitter reports an error about its unfinished
        // frame, the session fails with that text.
        if (auto too_large = frames.incomplete_frame_error()) co_return failed(std::move(*too_large));
    }
}

Task<void> recording_notifications_loop(std::shared_ptr<const api::ApiClient> api, OrgIdWatch org_id,
                                        lifecycle::shutdown::ShutdownReceiver shutdown,
                                        RecordingNotificationSender queue, RecordingNotificationSettings settings) {
    http::ClientSettings client_settings;
    // The stream is meant to stay open indefinitely, so only the per-request head and idle limits
    // apply.
    client_settings.total_timeout = std::nullopt;
    client_settings.tcp_keepalive_idle = settings.tcp_keepalive_idle;
    auto built = http::Client::create(client_settings);
    if (!built) {
        log::warn(kRecordingNotificationsTarget, "could not build the notification stream client",
                  {{"error", built.error().display()}});
        co_return;
    }
    // Without a client the task returns and never subscribes; that warning is the only trace of
    // it.
    std::shared_ptr<http::Client> http = std::move(*built);

    auto waker = runtime::make_waker();
    shutdown.set_waker(waker);
    // One waker serves shutdown, org changes and, further down, session completion, so a single
    // await can react to any of them.
    org_id.set_waker(waker);
    auto backoff = settings.initial_backoff;

    for (;;) {
        if (ends_task(shutdown.try_recv())) co_return;
        // Reads the org id for this round; the has_changed checks below then report only values
        // newer than this one.
        OrgId current = org_id.borrow_and_update();
        if (!current) {
            // No organisation yet: wait for one.
            for (;;) {
                if (ends_task(shutdown.try_recv())) co_return;
                if (org_id.has_changed()) break;
                // A closed watch will never deliver an org id, so waiting longer is pointless.
                if (org_id.is_closed()) co_return;
                co_await waker->notified();
            }
            continue;
        }

        // Each value is copied into the task, so the session keeps working while this loop stays
        // free to react to shutdown and org changes.
        auto session = runtime::spawn([http, api, org = *current, queue, settings]() {
            return run_notification_session(http, api, org, queue, settings);
        });
        // Without this the loop would not wake when the session finishes on its own.
        session.state()->add_waker(waker);
        std::optional<SessionOutcome> outcome;
        bool org_changed = false;
        for (;;) {
            if (ends_task(shutdown.try_recv())) {
                co_await drop_session(session);
                co_return;
            }
            if (org_id.has_changed()) {
                org_changed = true;
                break;
            }
            if (org_id.is_closed()) {
                co_await drop_session(session);
                co_return;
            }
            if (session.is_finished()) {
                auto joined = co_await session.join();
                // A session that panicked or was cancelled counts as Failed and gets the back-off.
                outcome = joined ? std::move(*joined) : failed(joined.error().display());
                break;
            }
            co_await waker->notified();
        }
        if (org_changed) {
            // Re-subscribe for the new organisation at once.
            co_await drop_session(session);
            backoff = settings.initial_backoff;
            continue;
        }

        // The wait loop breaks only through is_finished once org_changed is false, so outcome is
        // always set here.
        switch (outcome->kind) {
            case SessionOutcome::Kind::Ended:
                log::debug(kRecordingNotificationsTarget, "recording notification stream ended; reconnecting",
                           {{"org_id", *current}});
                // A clean end resets the back-off, so the next pause is the initial one.
                backoff = settings.initial_backoff;
                break;
            case SessionOutcome::Kind::DispatcherGone:
                log::debug(kRecordingNotificationsTarget, "dispatcher gone; stopping recording notifications");
                co_return;
            case SessionOutcome::Kind::Failed:
                log::warn(kRecordingNotificationsTarget, "recording notification stream failed; retrying",
                          {{"error", outcome->error},
                           {"org_id", *current},
                           {"backoff_s", std::chrono::duration_cast<std::chrono::seconds>(backoff).count()}});
                break;
        }

        // The pause; a shutdown during it ends the task at once.
        const auto until = runtime::Clock::now() + backoff;
        for (;;) {
            if (ends_task(shutdown.try_recv())) co_return;
            if (runtime::Clock::now() >= until) break;
            // Other wakes, including org changes, only loop back to check shutdown and the clock;
            // a new org id is read at the top of the outer loop after the pause.
            auto woke = co_await waker->notified_until(until);
            (void)woke;
        }
        // With the defaults, failures in a row pause 1, 2, 4, 8, 16 and then 30 s each time, since
        // 32 s is capped at 30 s.
        backoff = std::min(backoff * 2, settings.max_backoff);
    }
}

std::pair<runtime::JoinHandle<void>, RecordingNotificationReceiver> spawn_recording_notifications(
    std::shared_ptr<const api::ApiClient> api, OrgIdWatch org_id, lifecycle::shutdown::ShutdownReceiver shutdown,
    RecordingNotificationSettings settings) {
    // The sender goes into the task and the receiver goes back to the caller, so the dispatcher
    // can be wired before the first item arrives.
    auto [tx, rx] = pipeline::dispatcher::recording_notification_channel();
    auto handle = runtime::spawn([api = std::move(api), org_id = std::move(org_id), shutdown = std::move(shutdown),
                                  tx = std::move(tx), settings]() mutable {
        return recording_notifications_loop(std::move(api), std::move(org_id), std::move(shutdown), std::move(tx),
                                            settings);
    });
    return {std::move(handle), std::move(rx)};
}

Task<void> join_recording_notifications(runtime::JoinHandle<void> handle) {
    if (!handle.valid()) co_return;
    // Only a panicked or cancelled task produces a join error here; normal returns are silent.
    if (auto joined = co_await handle.join(); !joined) {
        log::warn(kRecordingNotificationsTarget, "recording notifications join failed",
                  {{"error", joined.error().debug()}});
    }
}

}  // namespace vessard::cloud::watchers
