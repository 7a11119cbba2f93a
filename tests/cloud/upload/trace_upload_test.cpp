// The upload of one trace: rows in a real store, files in a real trace
// directory, sessions on the test backend. How each outcome settles the row,
// what is announced, renewed sessions kept in the row, progress across
// artefacts, and the resume after an upload was cut off mid-chunk.
#include "support.hpp"

#include "vessard/src/api/records.hpp"

#include <fmt/format.h>

namespace upload_test {
namespace {

class TraceUploadTest : public UploadFixture {
public:
    // Sessions that must never receive a byte.
    std::vector<std::string> untouched;

    co::UploadHandles upload_handles() {
        return co::UploadHandles{.store = *store,
                                 .recordings_root = std::make_shared<const fs::path>(root),
                                 .transfer = handles()};
    }

    void upload(const std::string& trace_id) {
        auto h = upload_handles();
        run([&]() -> Task<void> {
            std::string id = trace_id;
            co_await co::upload_trace(std::move(id), h);
        });
    }

    // The upload with the real trace-event writer on the store, so that the
    // bytes_uploaded the transfer persists reach the row.
    void upload_with_writer(const std::string& trace_id) {
        auto h = upload_handles();
        run([&]() -> Task<void> {
            auto spawned = st::spawn_trace_event_database_writer(*store);
            h.transfer.trace_events = spawned.first;
            std::string id = trace_id;
            co_await co::upload_trace(std::move(id), h);
            co_await st::request_flush(spawned.first);
            co_await std::move(spawned.second).shutdown();
        });
    }

    // Writes `content` as the trace's file and opens a session for it; the map entry.
    std::pair<std::string, std::string> artefact_file(std::int64_t recording_index, const std::string& trace_id,
                                                      const std::string& file_name, const std::string& content) {
        testkit::write_file(vessard::pipeline::trace_dir_path(root, recording_index, "RGB_IMAGES", trace_id) / file_name,
                            content);
        const std::string path = "RGB_IMAGES/cam/" + file_name;
        return {path, backend.create_session("rec-1", path, trace_id)};
    }

    static std::string session_map(const std::vector<std::pair<std::string, std::string>>& entries) {
        return api::encode_upload_session_uris(api::UploadSessionUris(entries.begin(), entries.end()));
    }

    std::vector<ev::StateEvent> finished_events() {
        std::vector<ev::StateEvent> out;
        for (auto& e : bus_events()) {
            if (std::holds_alternative<ev::TraceUploadFinished>(e)) out.push_back(std::move(e));
        }
        return out;
    }
    std::vector<co::StatusUpdateMessage> terminal_updates() {
        std::vector<co::StatusUpdateMessage> out;
        for (auto& m : status_updates()) {
            if (m.terminal) out.push_back(std::move(m));
        }
        return out;
    }
};

TEST_F(TraceUploadTest, AllFilesSentSettleUploadedWithTheLargerTotal) {
    struct Case {
        std::int64_t row_total;
        std::int64_t expected_total;
    };
    for (const auto& c : std::vector<Case>{{25, 30}, {50, 50}}) {
        SCOPED_TRACE(c.row_total);
        const std::string id = fmt::format("t-{}", c.row_total);
        const auto index = seed_recording();
        const auto json = artefact_file(index, id, "trace.json", std::string(10, 'j'));
        const auto video = artefact_file(index, id, "lossy.mp4", std::string(20, 'v'));
        seed_trace(id, index, "RGB_IMAGES", session_map({json, video}), "queued", c.row_total);

        upload(id);

        const auto row = trace_row(id);
        ASSERT_TRUE(row.has_value());
        EXPECT_EQ(st::as_str(row->upload_status), "uploaded");
        EXPECT_EQ(row->bytes_uploaded, 30);
        EXPECT_EQ(row->total_bytes, c.expected_total);
        EXPECT_EQ(backend.object("rec-1", json.first), std::string(10, 'j'));
        EXPECT_EQ(backend.object("rec-1", video.first), std::string(20, 'v'));
        EXPECT_EQ(finished_events(),
                  (std::vector<ev::StateEvent>{ev::TraceUploadFinished{.trace_id = id, .recording_index = index}}));
        const auto terminal = terminal_updates();
        ASSERT_EQ(terminal.size(), 1u);
        EXPECT_EQ(terminal[0].total_bytes, c.expected_total);
        EXPECT_EQ(terminal[0].uploaded_bytes, c.expected_total);
        EXPECT_TRUE(terminal[0].succeeded);
    }
}

// How each kind of trace settles: the row's upload status and error message
// afterwards, and whether the end was announced (TraceUploadFinished and a
// terminal status update).
TEST_F(TraceUploadTest, Outcomes) {
    struct Case {
        std::string name;
        std::function<void(TraceUploadTest&, const std::string& id)> setup;
        std::string status;
        std::optional<std::string> error;
        bool announced;
        bool succeeded = false;
    };
    const auto plain = [](TraceUploadTest& t, const std::string& id, std::optional<std::string> uris,
                          std::optional<std::string> data_type = "RGB_IMAGES",
                          std::optional<std::string> cloud_id = "rec-1") {
        t.seed_trace(id, t.seed_recording(cloud_id), data_type, uris, "queued", -5);
    };
    const std::vector<Case> cases = {
        {"no session URIs stored", [&](auto& t, auto& id) { plain(t, id, std::nullopt); }, "queued", std::nullopt, false},
        {"session URIs not an object", [&](auto& t, auto& id) { plain(t, id, "[\"a\"]"); }, "queued", std::nullopt,
         false},
        {"session URIs with trailing text", [&](auto& t, auto& id) { plain(t, id, "{} x"); }, "queued", std::nullopt,
         false},
        {"session URI that is not text", [&](auto& t, auto& id) { plain(t, id, R"({"a/trace.json": 3})"); }, "queued",
         std::nullopt, false},
        {"an empty session map", [&](auto& t, auto& id) { plain(t, id, "{}"); }, "uploaded", std::nullopt, true, true},
        {"recording without cloud id",
         [&](auto& t, auto& id) { plain(t, id, R"({"RGB_IMAGES/cam/trace.json": "http://x/upload/1"})", "RGB_IMAGES",
                                        std::nullopt); },
         "queued", std::nullopt, false},
        {"no data type",
         [&](auto& t, auto& id) { plain(t, id, R"({"RGB_IMAGES/cam/trace.json": "http://x/upload/1"})", std::nullopt); },
         "failed", "trace missing data_type", true},
        {"a file missing",
         [&](auto& t, auto& id) { plain(t, id, R"({"RGB_IMAGES/cam/lossy.mp4": "http://x/upload/1"})"); }, "failed",
         "missing artefact RGB_IMAGES/cam/lossy.mp4", true},
        {"a link in place of the file",
         [&](auto& t, auto& id) {
             const auto index = t.seed_recording();
             const fs::path dir = vessard::pipeline::trace_dir_path(t.root, index, "RGB_IMAGES", id);
             testkit::write_file(t.dir.path() / "private.txt", "secret");
             fs::create_directories(dir);
             fs::create_symlink(t.dir.path() / "private.txt", dir / "trace.json");
             const std::string uri = t.backend.create_session("rec-1", "RGB_IMAGES/cam/trace.json", id);
             t.untouched.push_back(uri);
             t.seed_trace(id, index, "RGB_IMAGES", session_map({{"RGB_IMAGES/cam/trace.json", uri}}));
         },
         "failed", "missing artefact RGB_IMAGES/cam/trace.json", true},
        {"a path outside the trace's layout",
         [&](auto& t, auto& id) {
             const auto index = t.seed_recording();
             testkit::write_file(t.root / "passwd", "root:x:0:0");
             const std::string uri = t.backend.create_session("rec-1", "../../../../passwd", id);
             t.untouched.push_back(uri);
             t.seed_trace(id, index, "RGB_IMAGES", session_map({{"RGB_IMAGES/../../../../passwd", uri}}));
         },
         "failed", "artefact RGB_IMAGES/../../../../passwd is not a file of the trace's layout", true},
        {"a transfer that fails",
         [&](auto& t, auto& id) {
             const auto index = t.seed_recording();
             const auto file = t.artefact_file(index, id, "trace.json", "{}");
             t.seed_trace(id, index, "RGB_IMAGES", session_map({file}));
             t.backend.script(Endpoint::Upload, Reply::status(400, "bad"));
         },
         "retrying", "*upload failed with HTTP 400 Bad Request for *", false},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string id = fmt::format("t-{}", ++n);
        c.setup(*this, id);
        upload(id);
        const auto row = trace_row(id);
        ASSERT_TRUE(row.has_value());
        EXPECT_EQ(st::as_str(row->upload_status), c.status);
        if (c.error && c.error->starts_with('*')) {
            ASSERT_TRUE(row->error_message.has_value());
            EXPECT_NE(row->error_message->find(c.error->substr(1, c.error->size() - 2)), std::string::npos)
                << *row->error_message;
        } else {
            EXPECT_EQ(row->error_message, c.error);
        }
        EXPECT_EQ(finished_events().size(), c.announced ? 1u : 0u);
        const auto terminal = terminal_updates();
        ASSERT_EQ(terminal.size(), c.announced ? 1u : 0u);
        if (c.announced) {
            EXPECT_EQ(terminal[0].succeeded, c.succeeded);
            // A negative row total is reported as 0.
            EXPECT_EQ(terminal[0].total_bytes, 0);
        }
        backend.clear_scripts();
    }
    // Nothing outside a trace directory was ever read or sent.
    ASSERT_EQ(untouched.size(), 2u);
    for (const auto& uri : untouched) EXPECT_EQ(backend.session(uri)->bytes_received, 0u);
}

// A failed trace's last status update carries the bytes the backend
// confirmed (the row's stored count, or a file this attempt sent in full),
// never the trace's whole size. A file whose checksum failed was not sent:
// neither the row nor a progress report counts its bytes, so when it is then
// gone the trace's last report does not either.
TEST_F(TraceUploadTest, FailedTraceReportsOnlyTheConfirmedBytes) {
    struct Case {
        std::string name;
        std::int64_t stored;  // the row's bytes_uploaded
        bool first_file_present;
        std::int64_t reported;
        // An attempt before, at which the first file fails its checksum; it is gone afterwards.
        bool checksum_failed_before = false;
    };
    const std::vector<Case> cases = {
        {"nothing sent", 0, false, 0},
        {"confirmed by an earlier attempt", 120, false, 120},
        {"a first file sent in full", 0, true, 10},
        {"a first file that failed its checksum, then went", 0, true, 0, true},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string id = fmt::format("failed-{}", ++n);
        const auto index = seed_recording();
        // lossy.mp4 goes first (key order); trace.json is missing.
        std::pair<std::string, std::string> video{"RGB_IMAGES/cam/lossy.mp4", "http://x/upload/never"};
        if (c.first_file_present) video = artefact_file(index, id, "lossy.mp4", std::string(10, 'v'));
        seed_trace(id, index, "RGB_IMAGES", session_map({video, {"RGB_IMAGES/cam/trace.json", "http://x/upload/none"}}),
                   "queued", 500);
        sql(fmt::format("UPDATE traces SET bytes_uploaded = {} WHERE trace_id = '{}'", c.stored, id));
        (void)status_updates();
        (void)bus_events();

        if (c.checksum_failed_before) {
            backend.set_crc_reply(CrcReply::WrongHeader);
            upload_with_writer(id);
            backend.set_crc_reply(CrcReply::HeaderAndBody);
            ASSERT_EQ(upload_status(id), "retrying");
            EXPECT_EQ(trace_row(id)->bytes_uploaded, c.stored);
            for (const auto& m : status_updates()) EXPECT_LT(m.uploaded_bytes, 10) << "reported as sent";
            for (const auto& e : bus_events()) {
                if (const auto* p = std::get_if<ev::UploadProgress>(&e)) {
                    EXPECT_LT(p->bytes_uploaded, 10u) << "announced";
                }
            }
            fs::remove(vessard::pipeline::trace_dir_path(root, index, "RGB_IMAGES", id) / "lossy.mp4");
        }

        upload_with_writer(id);

        ASSERT_EQ(upload_status(id), "failed");
        const auto terminal = terminal_updates();
        ASSERT_EQ(terminal.size(), 1u);
        EXPECT_FALSE(terminal[0].succeeded);
        EXPECT_EQ(terminal[0].total_bytes, 500);
        EXPECT_EQ(terminal[0].uploaded_bytes, c.reported);
        EXPECT_LT(terminal[0].uploaded_bytes, terminal[0].total_bytes);
    }
}

TEST_F(TraceUploadTest, ProgressCountsAcrossArtefactsAndNeverDrops) {
    const auto index = seed_recording();
    const auto first = artefact_file(index, "t-1", "trace.json", pattern_bytes(20 * MiB, 1));
    const auto second = artefact_file(index, "t-1", "lossy.mp4", pattern_bytes(20 * MiB, 2));
    seed_trace("t-1", index, "RGB_IMAGES", session_map({first, second}), "queued", 40 * MiB);
    upload("t-1");
    ASSERT_EQ(upload_status("t-1"), "uploaded");

    std::vector<std::uint64_t> announced;
    for (const auto& e : bus_events()) {
        if (const auto* p = std::get_if<ev::UploadProgress>(&e)) announced.push_back(p->bytes_uploaded);
    }
    std::vector<std::int64_t> reported;
    for (const auto& m : status_updates()) {
        if (!m.terminal) reported.push_back(m.uploaded_bytes);
    }
    const std::vector<std::uint64_t> expected = {kChunk, 20 * MiB, 20 * MiB + kChunk, 40 * MiB};
    EXPECT_EQ(announced, expected);
    EXPECT_EQ(reported, std::vector<std::int64_t>(expected.begin(), expected.end()));
}

TEST_F(TraceUploadTest, RenewedSessionIsKeptInTheRow) {
    struct Case {
        std::string name;
        std::vector<Reply> replies;  // for the PUTs of lossy.mp4, sent first
        std::string status;
    };
    std::vector<Case> cases;
    cases.push_back({"the transfer then succeeds", {}, "uploaded"});
    cases.push_back({"the transfer then fails", {}, "retrying"});
    cases[0].replies.push_back(Reply::status(410));
    cases[1].replies.push_back(Reply::status(404));
    // The renewed session then fails transiently (five 503): it is kept.
    for (int i = 0; i < 5; ++i) cases[1].replies.push_back(Reply::status(503));
    int n = 0;
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string id = fmt::format("t-{}", ++n);
        const auto index = seed_recording();
        const auto video = artefact_file(index, id, "lossy.mp4", "video bytes");
        const auto json = artefact_file(index, id, "trace.json", "{}");
        seed_trace(id, index, "RGB_IMAGES", session_map({video, json}));
        // The map is sent in key order: lossy.mp4 first.
        for (auto& r : c.replies) backend.script(Endpoint::Upload, std::move(r));
        upload(id);
        EXPECT_EQ(upload_status(id), c.status);

        const auto stored = api::decode_upload_session_uris(*trace_row(id)->upload_session_uris);
        ASSERT_TRUE(stored.has_value());
        const std::string renewed = stored->at(video.first);
        EXPECT_NE(renewed, video.second);
        EXPECT_EQ(backend.session(renewed)->filepath, video.first);
        EXPECT_GT(backend.session(renewed)->puts, 0u) << "the renewed session, sent to";
        EXPECT_EQ(stored->at(json.first), json.second);
        backend.clear_scripts();
    }
}

TEST_F(TraceUploadTest, FailedArtefactStopsTheTrace) {
    const auto index = seed_recording();
    const auto a = artefact_file(index, "t-1", "lossless.mp4", "aaaa");
    const auto b = artefact_file(index, "t-1", "lossy.mp4", "bbbbbb");
    const auto c = artefact_file(index, "t-1", "trace.json", "{}");
    seed_trace("t-1", index, "RGB_IMAGES", session_map({a, b, c}));
    // lossless.mp4 (its status query and its one chunk), then lossy.mp4's query.
    backend.script(Endpoint::Upload, Reply::normal(), 2);
    backend.script(Endpoint::Upload, Reply::status(403, "denied"));
    upload("t-1");
    const auto row = trace_row("t-1");
    EXPECT_EQ(st::as_str(row->upload_status), "retrying");
    EXPECT_EQ(row->error_message,
              fmt::format("upload failed with HTTP 403 Forbidden for {}: denied",
                          (vessard::pipeline::trace_dir_path(root, index, "RGB_IMAGES", "t-1") / "lossy.mp4").string()));
    EXPECT_EQ(backend.session(c.second)->puts, 0u);
}

// A transfer cut off while its second chunk is in flight (as by a crash) is
// resumed by the next upload of the trace, after the start-up recovery,
// from where the server stands: nothing it holds is sent again.
TEST_F(TraceUploadTest, ResumesAfterBeingCutOffDuringTheSecondChunk) {
    struct Case {
        std::string name;
        Reply second_chunk;  // hangs; stored by the server or not
    };
    std::vector<Case> cases;
    cases.push_back({"the server stored the second chunk", Reply::normal().stall()});
    cases.push_back({"the server did not store it", Reply::status(308).stall()});
    int n = 0;
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string id = fmt::format("t-{}", ++n);
        const auto index = seed_recording();
        const std::string content = pattern_bytes(40 * MiB, n);
        const auto file = artefact_file(index, id, "lossy.mp4", content);
        seed_trace(id, index, "RGB_IMAGES", session_map({file}));
        backend.script(Endpoint::Upload, Reply::normal(), 2);  // the status query and the first chunk
        backend.script(Endpoint::Upload, std::move(c.second_chunk));

        auto h = upload_handles();
        run([&]() -> Task<void> {
            auto task = rt::spawn([id, &h]() -> Task<void> {
                std::string trace = id;
                co_await co::upload_trace(std::move(trace), h);
            });
            EXPECT_TRUE(backend.wait_for([&] { return backend.stalled_count() == 1; }, 20s));
            task.abort();
            auto joined = co_await task.join();
            EXPECT_FALSE(joined.has_value());
        });
        EXPECT_EQ(upload_status(id), "uploading");
        backend.release_stalled();

        // The next start-up's recovery, then the next upload.
        auto reset = store->with_writer_blocking([](vessard::state::sqlite::Database& db) {
            return st::ops::reset_stale_pipeline_states(db);
        });
        ASSERT_TRUE(reset.has_value());
        ASSERT_EQ(upload_status(id), "retrying");
        const auto before = *backend.session(file.second);
        upload(id);

        EXPECT_EQ(upload_status(id), "uploaded");
        EXPECT_EQ(backend.object("rec-1", file.first), content);
        const auto after = *backend.session(file.second);
        EXPECT_EQ(after.bytes_received - before.bytes_received, 40 * MiB - before.stored);
        backend.clear_scripts();
    }
}

// A retry, or the upload after a restart, finds the trace's earlier files
// complete at the backend: they get a status query each and no byte again,
// and the progress the backend is told never drops below what it heard.
TEST_F(TraceUploadTest, FilesTheBackendHoldsCompleteAreNotSentAgain) {
    const auto index = seed_recording();
    // In key order: lossless.mp4 (two chunks), lossy.mp4, then trace.json.
    const auto first = artefact_file(index, "t-1", "lossless.mp4", pattern_bytes(kChunk + 100, 1));
    const auto second = artefact_file(index, "t-1", "lossy.mp4", pattern_bytes(3000, 2));
    const auto third = artefact_file(index, "t-1", "trace.json", pattern_bytes(2000, 3));
    seed_trace("t-1", index, "RGB_IMAGES", session_map({first, second, third}), "queued", kChunk + 5100);
    // The first attempt ends at trace.json's query.
    backend.script(Endpoint::Upload, Reply::normal(), 5);
    backend.script(Endpoint::Upload, Reply::status(400, "not now"));
    upload("t-1");
    ASSERT_EQ(upload_status("t-1"), "retrying");
    ASSERT_TRUE(backend.session(first.second)->complete);
    ASSERT_TRUE(backend.session(second.second)->complete);
    std::int64_t heard = 0;
    for (const auto& m : status_updates()) heard = std::max(heard, m.uploaded_bytes);
    ASSERT_EQ(heard, static_cast<std::int64_t>(kChunk + 3100));

    const auto first_before = *backend.session(first.second);
    const auto second_before = *backend.session(second.second);
    upload("t-1");
    ASSERT_EQ(upload_status("t-1"), "uploaded");
    for (const auto& [before, uri] : {std::pair{first_before, first.second}, std::pair{second_before, second.second}}) {
        const auto after = *backend.session(uri);
        EXPECT_EQ(after.bytes_received, before.bytes_received) << uri;
        EXPECT_EQ(after.puts, before.puts + 1) << uri;
    }
    EXPECT_EQ(backend.object("rec-1", third.first), pattern_bytes(2000, 3));
    for (const auto& m : status_updates()) {
        EXPECT_GE(m.uploaded_bytes, heard) << "progress dropped on the second attempt";
    }
}

// A trace whose file met a session that can never take it (one holding
// another object, naming more bytes than the file has, or refusing it with a
// 4xx) goes to its next attempt with another session for that file in the
// row (or none, when the backend gave none at once), so the next attempt
// does not fail the same way on it: it uses the fresh one and completes.
TEST_F(TraceUploadTest, SessionThatCannotTakeTheFileLeavesAFreshSessionInTheRow) {
    struct Case {
        std::string name;
        std::function<void(TestBackend&)> setup;
    };
    const std::vector<Case> cases = {
        {"a checksum mismatch", [](TestBackend& b) { b.set_crc_reply(CrcReply::WrongBody); }},
        {"a status query naming more bytes than the file has",
         [](TestBackend& b) { b.script(Endpoint::Upload, Reply::resume_incomplete(7499)); }},
        {"a chunk refused with 400",
         [](TestBackend& b) {
             b.script(Endpoint::Upload, Reply::normal());
             b.script(Endpoint::Upload, Reply::status(400, "the range does not fit this session"));
         }},
    };
    int n = 0;
    for (const auto& c : cases) {
        for (const bool renewal_fails : {false, true}) {
            SCOPED_TRACE(c.name);
            SCOPED_TRACE(renewal_fails ? "no fresh session at once" : "a fresh session at once");
            const std::string id = fmt::format("t-{}", ++n);
            const auto index = seed_recording();
            const std::string content = pattern_bytes(5000, n);
            const auto file = artefact_file(index, id, "trace.json", content);
            seed_trace(id, index, "RGB_IMAGES", session_map({file}));
            c.setup(backend);
            if (renewal_fails) backend.script(Endpoint::ResumableUploadUrl, Reply::status(400, "later"));
            upload(id);
            backend.set_crc_reply(CrcReply::HeaderAndBody);
            backend.clear_scripts();
            ASSERT_EQ(upload_status(id), "retrying");
            const auto stored = api::decode_upload_session_uris(*trace_row(id)->upload_session_uris);
            ASSERT_TRUE(stored.has_value());
            const std::string fresh = stored->at(file.first);
            EXPECT_NE(fresh, file.second);
            EXPECT_EQ(fresh.empty(), renewal_fails);
            const auto bad = *backend.session(file.second);

            upload(id);
            EXPECT_EQ(upload_status(id), "uploaded");
            EXPECT_EQ(backend.session(file.second)->puts, bad.puts);
            const auto renewed = api::decode_upload_session_uris(*trace_row(id)->upload_session_uris);
            ASSERT_TRUE(renewed.has_value());
            const std::string used = renewed->at(file.first);
            // The fresh session in the row is the one the next attempt used.
            if (!renewal_fails) {
                EXPECT_EQ(used, fresh);
            }
            EXPECT_EQ(backend.session_bytes(used), content);
            EXPECT_TRUE(backend.session(used)->complete);
        }
    }
}

}  // namespace
}  // namespace upload_test
