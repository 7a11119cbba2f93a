// The resumable transfer of one file against the test backend's upload
// sessions: the status query that starts every transfer on a stored
// session, chunking, every kind of reply, the CRC-32C check and the fresh
// session after a mismatch, the faults of a literal reading (an "ahead"
// resume, an offset at the end taken for a finished upload, offsets past the
// end, endless session renewals, replies that never end), sessions on
// another origin, and files outside the trace's layout.
#include "support.hpp"

#include "vessard/src/api/http/client.hpp"
#include "vessard_shared/src/log.hpp"

#include <fmt/format.h>

#include <functional>
#include <unistd.h>

namespace upload_test {
namespace {

namespace http = vessard::api::http;
namespace log = vessard_shared::log;

std::string range(std::uint64_t first, std::uint64_t last, std::optional<std::uint64_t> total = std::nullopt) {
    return total ? fmt::format("bytes {}-{}/{}", first, last, *total) : fmt::format("bytes {}-{}/*", first, last);
}

// The empty PUT that asks a session where it stands (and finalises one that
// holds every byte).
std::string status_query(std::uint64_t total) { return fmt::format("bytes */{}", total); }

// Takes the list by value and puts the status query in front, because every transfer on a stored
// session opens with one; the scenario tables list only what follows the query.
std::vector<std::string> with_query_first(std::uint64_t total, std::vector<std::string> ranges) {
    ranges.insert(ranges.begin(), status_query(total));
    return ranges;
}

// ------------------------------------------------------------------ pieces

TEST(Crc32c, MatchesTheCheckValueAndExtendsAcrossPieces) {
    // 0xE3069283 is the standard CRC-32C check value for the nine ASCII digits. Seeding with 0
    // gives the CRC of the bytes alone, so the same call both starts a CRC and continues one.
    EXPECT_EQ(co::crc32c_extend(0, "123456789", 9), 0xE3069283u);
    // Empty input leaves the running value as it was.
    EXPECT_EQ(co::crc32c_extend(0, "", 0), 0u);
    const std::string bytes = pattern_bytes(3 * MiB + 17);
    std::uint32_t crc = 0;
    // Feeds 3 MiB + 17 bytes (3145745) in 1000003-byte pieces: three full pieces and a last one of
    // 145736 bytes, so the pieces end at offsets unrelated to any chunk size. The extended result
    // must equal the one-shot CRC and the backend's own CRC.
    for (std::size_t at = 0; at < bytes.size(); at += 1000003) {
        crc = co::crc32c_extend(crc, bytes.data() + at, std::min<std::size_t>(1000003, bytes.size() - at));
    }
    EXPECT_EQ(crc, co::crc32c_extend(0, bytes.data(), bytes.size()));
    EXPECT_EQ(crc, TestBackend::crc32c(bytes));
}

// A 308's Range header names the last byte the server holds, inclusive, so the resume offset is
// that byte plus one: "bytes=0-999" gives 1000. The cases pin what parse_range_header accepts (no
// "bytes=" prefix, a '+' sign) and what yields no offset at all: a last byte of 2^64-1, whose
// successor would wrap to 0, numbers past 64 bits, an empty or negative end, trailing characters,
// a control byte and an absent header.
TEST(RangeHeader, ResumeOffsets) {
    struct Case {
        std::optional<std::string> value;
        std::optional<std::uint64_t> expected;
    };
    const std::vector<Case> cases = {
        {"bytes=0-16777215", 16777216},
        {"bytes=0-999", 1000},
        {"bytes=0-+41", 42},
        {"0-7", 8},
        {"bytes=0-18446744073709551614", 18446744073709551615ull},
        {"bytes=0-18446744073709551615", std::nullopt},  // one past would wrap to 0
        {"bytes=0-18446744073709551616", std::nullopt},
        {"bytes=0-", std::nullopt},
        {"bytes=0", std::nullopt},
        {"bytes=0-12x", std::nullopt},
        {"bytes=0--5", std::nullopt},
        {std::string("bytes=0-5\x01", 10), std::nullopt},
        {std::nullopt, std::nullopt},
    };
    // Each case gets its own Headers, so the absent case tests a reply with no Range header at
    // all.
    for (const auto& c : cases) {
        http::Headers headers;
        if (c.value) headers.add("Range", *c.value);
        EXPECT_EQ(co::parse_range_header(headers), c.expected) << c.value.value_or("(absent)");
    }
}

// check_crc32c_hash takes the server's CRC-32C from a "crc32c=" entry of x-goog-hash among other
// entries, in either order and with or without a space after the comma. When the header has no
// such entry, it takes it from a "crc32c" string field of a JSON body, surrounding whitespace
// allowed. Anything malformed yields no CRC rather than a wrong one: JSON with trailing text, a
// number instead of a string, a non-object, or base64 that is unpadded, non-canonical, of the
// wrong length or has a stray character.
TEST(ServerCrc, FromHeaderOrBody) {
    struct Case {
        std::optional<std::string> header;
        std::string body;
        std::optional<std::uint32_t> expected;
    };
    const std::vector<Case> cases = {
        {"crc32c=AAAAAA==, md5=1B2M2Y8AsgTpgAmY7PhCfg==", "", 0},
        {"md5=1B2M2Y8AsgTpgAmY7PhCfg==,crc32c=4waSgw==", "", 0xE3069283},
        {std::nullopt, R"({"crc32c": "4waSgw==", "size": "9"})", 0xE3069283},
        {std::nullopt, "  {\"crc32c\":\"4waSgw==\"}\n", 0xE3069283},
        {"md5=only", R"({"crc32c":"4waSgw=="})", 0xE3069283},     // header without crc32c: the body decides
        {std::nullopt, R"({"crc32c":"4waSgw=="} trailing)", std::nullopt},
        {std::nullopt, R"({"crc32c": 12345})", std::nullopt},
        {std::nullopt, R"(["crc32c"])", std::nullopt},
        {"crc32c=4waSgw", "", std::nullopt},     // padding missing
        {"crc32c=4waSgx==", "", std::nullopt},   // not canonical: low bits set
        {"crc32c=4waSgw4=", "", std::nullopt},   // five bytes
        {"crc32c=4w*Sgw==", "", std::nullopt},
        {std::nullopt, "", std::nullopt},
    };
    for (const auto& c : cases) {
        http::Headers headers;
        if (c.header) headers.add("x-goog-hash", *c.header);
        EXPECT_EQ(co::check_crc32c_hash(headers, c.body), c.expected) << c.header.value_or("-") << " | " << c.body;
    }
}

// ------------------------------------------------------------------ sizes

class TransferTest : public UploadFixture {
protected:
    // Writes the artefact and opens a session for it.
    std::string prepare(const std::string& content, const std::string& file_name = "lossy.mp4") {
        // The file lands in the trace directory, and the session is registered under the remote
        // path "RGB_IMAGES/cam/<name>" for recording "rec-1" and trace "t-1". The returned session
        // URI is what the artefact then carries.
        testkit::write_file(trace_dir() / file_name, content);
        return backend.create_session("rec-1", "RGB_IMAGES/cam/" + file_name, "t-1");
    }
    // The local path as the transfer writes it into its messages, used to fill in expected error
    // texts.
    std::string local_path(const std::string& file_name = "lossy.mp4") const {
        return (trace_dir() / file_name).string();
    }
};

// Chunk boundaries, with kChunk at 16 MiB (the failure messages below read a local offset of
// 16777216 after one chunk). Up to kChunk bytes go in one PUT carrying the total. kChunk + 1 bytes
// need a second, one-byte chunk "bytes kChunk-kChunk/kChunk+1". 40 MiB makes two full chunks and
// an 8 MiB tail.
TEST_F(TransferTest, ChunksAndContentRangesBySize) {
    struct Case {
        std::uint64_t size;
        std::vector<std::string> ranges;
    };
    const std::vector<Case> cases = {
        {0, {}},
        {1, {status_query(1), range(0, 0, 1)}},
        {kChunk - 1, {status_query(kChunk - 1), range(0, kChunk - 2, kChunk - 1)}},
        {kChunk, {status_query(kChunk), range(0, kChunk - 1, kChunk)}},
        {kChunk + 1, {status_query(kChunk + 1), range(0, kChunk - 1), range(kChunk, kChunk, kChunk + 1)}},
        {40 * MiB,
         {status_query(40 * MiB), range(0, kChunk - 1), range(kChunk, 2 * kChunk - 1),
          range(2 * kChunk, 40 * MiB - 1, 40 * MiB)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        // Clears the request log before each size, so content_ranges() and the token check see
        // this case alone.
        backend.clear_requests();
        const std::string content = pattern_bytes(c.size, c.size);
        const std::string uri = prepare(content);
        const auto result = transfer(artefact(uri));
        ASSERT_TRUE(result.has_value()) << result.error().message;
        EXPECT_EQ(result->bytes, c.size);
        // No renewal happened, so no new session URI is handed back.
        EXPECT_FALSE(result->refreshed_session_uri.has_value());
        EXPECT_EQ(content_ranges(), c.ranges);
        // An empty file sends no PUT, so its session neither holds bytes nor completes; only
        // non-empty files are checked for content.
        if (c.size > 0) {
            EXPECT_EQ(backend.session_bytes(uri), content);
            EXPECT_TRUE(backend.session(uri)->complete);
        }
        // Every PUT, the status query included, must carry the backend's access token, because
        // these sessions live on the backend's own origin.
        for (const auto& r : backend.requests_to(Endpoint::Upload)) {
            EXPECT_EQ(r.bearer(), backend.access_token());
        }
    }
    // An empty file makes no request at all, not even a session renewal.
    EXPECT_EQ(backend.count(Endpoint::ResumableUploadUrl), 0u);
}

// ------------------------------------------------------------------ replies

// The session a failed transfer leaves for the next attempt.
enum class NextSession {
    Same,     // the one passed in (no refreshed URI)
    Renewed,  // one this transfer renewed and sent to
    Fresh,    // a fresh one, not yet sent to, in place of a session that can never take the file
};

// One scripted scenario: what the backend is told before the transfer, and
// what the transfer must do.
struct Scenario {
    // Fed to SCOPED_TRACE, so a failing expectation names its scenario.
    std::string name;
    std::uint64_t size;
    // Runs after the session is created and, unless scripts_query is set, after the status query's
    // default reply is queued. It scripts replies or preloads the session.
    std::function<void(TestBackend&, const std::string& uri, const std::string& content)> setup;
    // Success: the expected Content-Range list after the status query that
    // opens every transfer.
    std::vector<std::string> ranges;
    // Failure: the expected message, "{path}" standing for the local path;
    // a trailing '*' compares only the text before it.
    std::optional<std::string> error;
    // The number of token reloads the transfer must make; the 401 scenarios expect one.
    int reloads = 0;
    // Header and body deadlines of the chunk replies (stalls end on them).
    std::chrono::milliseconds timeout = 20s;
    // The scripted replies begin with the one to the status query; otherwise
    // the query gets the default answer and the scripts meet the chunks.
    bool scripts_query = false;
    // Failure: the session it leaves for the next attempt.
    NextSession next = NextSession::Same;
};

// Queues replies for the upload endpoint in order, and each later PUT takes the next one. Once the
// queue is empty, the backend answers from the session's real state, which the ahead and
// stored-session scenarios depend on.
void script(TestBackend& b, std::vector<Reply> replies) {
    for (auto& r : replies) b.script(Endpoint::Upload, std::move(r));
}

// 20 MiB: one full chunk and a 4 MiB last chunk.
const std::uint64_t k20 = 20 * MiB;

// Scenarios that end in success; each ranges list follows the status query, which check()
// prepends. Take the 2xx to a chunk before the last: it cannot finish the object, so the transfer
// asks the session again and, here, sends again from byte 0.
std::vector<Scenario> reply_scenarios() {
    // No script and no preload: the backend answers every request from its real state.
    const auto none = [](TestBackend&, const std::string&, const std::string&) {};
    return {
        {"2xx accepts each chunk", k20, none, {range(0, kChunk - 1), range(kChunk, k20 - 1, k20)}},
        {"308 partial resumes inside the chunk", k20,
         [](TestBackend& b, const std::string& uri, const std::string& content) {
             // Preloading makes the backend really hold the first 1000 bytes, so the scripted
             // "bytes=0-999" agrees with its state. The query's 308 without Range starts the
             // transfer at 0. The first chunk's reply then moves the offset back to 1000, inside
             // that chunk. The next PUT is a full chunk from 1000 to kChunk + 999, and the last
             // runs from kChunk + 1000 to the end.
             b.preload_session(uri, content.substr(0, 1000));
             script(b, {Reply::resume_incomplete(std::nullopt), Reply::resume_incomplete(999)});
         },
         {range(0, kChunk - 1), range(1000, kChunk + 999), range(kChunk + 1000, k20 - 1, k20)},
         std::nullopt, 0, 20s, true},
        {"308 ahead of the chunk resumes past it and checks the whole file", 40 * MiB,
         [](TestBackend& b, const std::string& uri, const std::string& content) {
             // The session holds 20 MiB, but the query's scripted 308 names nothing, so the first
             // chunk starts at 0. Its unscripted reply names the 20 MiB the session really holds,
             // ahead of the chunk's end at 16 MiB, and the transfer jumps to 20 MiB. The final CRC
             // still covers all 40 MiB, including bytes this transfer never sent.
             b.preload_session(uri, content.substr(0, k20));
             script(b, {Reply::resume_incomplete(std::nullopt)});
         },
         {range(0, kChunk - 1), range(k20, k20 + kChunk - 1), range(k20 + kChunk, 40 * MiB - 1, 40 * MiB)},
         std::nullopt, 0, 20s, true},
        {"a stored session resumes where the server stands and checks the whole file", 40 * MiB,
         [](TestBackend& b, const std::string& uri, const std::string& content) {
             // The unscripted query answer names 20 MiB + 5 bytes, so the first PUT starts there.
             // It sends one full chunk ending at 20 MiB + kChunk + 4, then the tail with the
             // total.
             b.preload_session(uri, content.substr(0, k20 + 5));
         },
         {range(k20 + 5, k20 + kChunk + 4), range(k20 + kChunk + 5, 40 * MiB - 1, 40 * MiB)}},
        {"a 2xx to a chunk before the last asks the session again", k20,
         [](TestBackend& b, const std::string&, const std::string&) { script(b, {Reply::status(200)}); },
         {range(0, kChunk - 1), status_query(k20), range(0, kChunk - 1), range(kChunk, k20 - 1, k20)}},
        {"a 308 naming every byte is finalised with the total", 2021,
         [](TestBackend& b, const std::string&, const std::string&) {
             // processed() lets the backend store the chunk before it answers with the script, so
             // it really holds all 2021 bytes and the 308 naming byte 2020 is true. The transfer
             // then sends the status query with the total, which finalises the object. Without
             // processed() the same reply fails, as the first failure scenario shows.
             script(b, {Reply::resume_incomplete(2020).processed()});
         },
         {range(0, 2020, 2021), status_query(2021)}},
        {"a 308 naming every byte to a chunk before the last", k20,
         [](TestBackend& b, const std::string& uri, const std::string& content) {
             // The whole file is preloaded, so when the first chunk's reply claims every byte, the
             // status query that follows finds all 20 MiB and completes the object. No second
             // chunk goes out.
             b.preload_session(uri, content);
             script(b, {Reply::resume_incomplete(std::nullopt), Reply::resume_incomplete(k20 - 1)});
         },
         {range(0, kChunk - 1), status_query(k20)}, std::nullopt, 0, 20s, true},
        {"308 without range below the stall limit", 1 * MiB,
         [](TestBackend& b, const std::string&, const std::string&) {
             // Four 308s without Range count as four attempts with no progress, one short of the
             // limit of five, so the fifth PUT of the 1 MiB chunk succeeds. That makes five
             // identical ranges after the query.
             script(b, {Reply::resume_incomplete(std::nullopt), Reply::resume_incomplete(std::nullopt),
                        Reply::resume_incomplete(std::nullopt), Reply::resume_incomplete(std::nullopt)});
         },
         std::vector<std::string>(5, range(0, MiB - 1, MiB))},
        {"308 range at the integer maximum is no range", k20,
         [](TestBackend& b, const std::string&, const std::string&) {
             // The first chunk gets the default reply. The last gets a 308 whose range ends at
             // 2^64-1, which parses to no offset, so it is sent again from kChunk, like a 308
             // without Range.
             script(b, {Reply::normal(),
                        Reply::status(308).with_header("Range", "bytes=0-18446744073709551615")});
         },
         {range(0, kChunk - 1), range(kChunk, k20 - 1, k20), range(kChunk, k20 - 1, k20)}},
        {"401 once reloads the token and resends", 1 * MiB,
         [](TestBackend& b, const std::string&, const std::string&) { script(b, {Reply::status(401)}); },
         {range(0, MiB - 1, MiB), range(0, MiB - 1, MiB)}, std::nullopt, 1},
        {"408 is retried like a time-out", 1 * MiB,
         [](TestBackend& b, const std::string&, const std::string&) { script(b, {Reply::status(408)}); },
         {range(0, MiB - 1, MiB), range(0, MiB - 1, MiB)}},
        {"429 is retried", 1 * MiB, [](TestBackend& b, const std::string&, const std::string&) { script(b, {Reply::status(429)}); },
         {range(0, MiB - 1, MiB), range(0, MiB - 1, MiB)}},
        {"500 is retried", 1 * MiB, [](TestBackend& b, const std::string&, const std::string&) { script(b, {Reply::status(500)}); },
         {range(0, MiB - 1, MiB), range(0, MiB - 1, MiB)}},
        {"502 is retried", 1 * MiB, [](TestBackend& b, const std::string&, const std::string&) { script(b, {Reply::status(502)}); },
         {range(0, MiB - 1, MiB), range(0, MiB - 1, MiB)}},
        {"503 is retried", 1 * MiB, [](TestBackend& b, const std::string&, const std::string&) { script(b, {Reply::status(503)}); },
         {range(0, MiB - 1, MiB), range(0, MiB - 1, MiB)}},
        {"504 is retried", 1 * MiB, [](TestBackend& b, const std::string&, const std::string&) { script(b, {Reply::status(504)}); },
         {range(0, MiB - 1, MiB), range(0, MiB - 1, MiB)}},
        {"four transient failures use the four retries", 1 * MiB,
         [](TestBackend& b, const std::string&, const std::string&) {
             // Different transient kinds draw on one budget of four retries (a 503, a reset and
             // two 429s), and the fifth PUT succeeds.
             script(b, {Reply::status(503), Reply::reset(), Reply::status(429), Reply::status(429)});
         },
         std::vector<std::string>(5, range(0, MiB - 1, MiB))},
        {"a connection reset before the reply is retried", 1 * MiB,
         [](TestBackend& b, const std::string&, const std::string&) { script(b, {Reply::reset()}); },
         {range(0, MiB - 1, MiB), range(0, MiB - 1, MiB)}},
        {"a reset in the middle of the reply body is retried", 1 * MiB,
         [](TestBackend& b, const std::string&, const std::string&) { script(b, {Reply::normal().reset_after(5)}); },
         {range(0, MiB - 1, MiB), range(0, MiB - 1, MiB)}},
        {"a reply body that stops coming is abandoned and retried", 1,
         [](TestBackend& b, const std::string&, const std::string&) { script(b, {Reply::normal().stall_after(5)}); },
         {range(0, 0, 1), range(0, 0, 1)}, std::nullopt, 0, 1s},
        {"a reply that never starts times out and is retried", 1,
         [](TestBackend& b, const std::string&, const std::string&) { script(b, {Reply::normal().stall()}); },
         {range(0, 0, 1), range(0, 0, 1)}, std::nullopt, 0, 1s},
    };
}

// Scenarios that end in failure. Their ranges stay empty and are not compared; the error text, the
// reload count and the session left for the next attempt are.
std::vector<Scenario> failure_scenarios() {
    return {
        // A 308 that names every byte is no finished upload: only a 2xx to a
        // request carrying the total is, and the server holds nothing.
        {"308 naming every byte of a small file the server does not hold", 2021,
         [](TestBackend& b, const std::string&, const std::string&) { script(b, {Reply::resume_incomplete(2020)}); },
         {},
         "server resume offset 0 is behind local offset 2021; refusing to corrupt {path}"},
        {"308 naming every byte to a chunk before the last, the rest never sent", k20,
         [](TestBackend& b, const std::string&, const std::string&) {
             // processed() stores the first chunk, so the status query that the 308 sets off finds
             // 16777216 bytes. That is behind the 20971520 the reply claimed and the transfer took
             // as its offset, and the transfer does not step back.
             script(b, {Reply::resume_incomplete(k20 - 1).processed()});
         },
         {},
         "server resume offset 16777216 is behind local offset 20971520; refusing to corrupt {path}"},
        {"a session that keeps naming every byte without completing stalls", 2021,
         [](TestBackend& b, const std::string&, const std::string&) {
             // kAlways answers every PUT, the queries included, with the same 308 naming all 2021
             // bytes, which never completes the object. Five such replies in a row without
             // progress end the transfer at offset 2021.
             b.script(Endpoint::Upload, Reply::resume_incomplete(2020), TestBackend::kAlways);
         },
         {},
         "upload of {path} stalled at offset 2021: server reported no progress after 5 consecutive attempts"},
        {"a status query the session refuses", 1 * MiB,
         [](TestBackend& b, const std::string&, const std::string&) { script(b, {Reply::status(400, "no query")}); },
         {},
         "upload failed with HTTP 400 Bad Request for {path}: no query", 0, 20s, true, NextSession::Fresh},
        {"a status query naming more bytes than the file has", 1000,
         [](TestBackend& b, const std::string&, const std::string&) { script(b, {Reply::resume_incomplete(1499)}); },
         {},
         "server resume offset 1500 is beyond the end of {path} (1000 bytes)", 0, 20s, true, NextSession::Fresh},
        {"308 behind the local offset", k20,
         [](TestBackend& b, const std::string&, const std::string&) {
             // The first chunk gets the default reply, which puts the local offset at 16777216.
             // The last chunk's 308 then names only 1000 bytes, and the transfer refuses to move
             // back to them.
             script(b, {Reply::normal(), Reply::resume_incomplete(999)});
         },
         {},
         "server resume offset 1000 is behind local offset 16777216; refusing to corrupt {path}"},
        {"308 past the end of the file", 1 * MiB,
         [](TestBackend& b, const std::string&, const std::string&) { script(b, {Reply::resume_incomplete(2 * MiB)}); },
         {},
         "server resume offset 2097153 is beyond the end of {path} (1048576 bytes)", 0, 20s, false, NextSession::Fresh},
        {"308 without range five times stalls", 1 * MiB,
         [](TestBackend& b, const std::string&, const std::string&) {
             // Five 308s without Range reach the stall limit that four stayed under in the success
             // table.
             b.script(Endpoint::Upload, Reply::resume_incomplete(std::nullopt), 5);
         },
         {},
         "upload of {path} stalled at offset 0: server reported no progress after 5 consecutive attempts"},
        {"401 twice in one chunk", 1 * MiB,
         [](TestBackend& b, const std::string&, const std::string&) { b.script(Endpoint::Upload, Reply::status(401), 2); },
         {},
         "upload failed with HTTP 401 Unauthorized for {path}: ",
         1},
        {"a fifth 408", 1 * MiB,
         [](TestBackend& b, const std::string&, const std::string&) { b.script(Endpoint::Upload, Reply::status(408), 5); },
         {},
         "upload failed with HTTP 408 Request Timeout for {path}: "},
        {"a fifth 429", 1 * MiB,
         [](TestBackend& b, const std::string&, const std::string&) { b.script(Endpoint::Upload, Reply::status(429), 5); },
         {},
         "upload failed with HTTP 429 Too Many Requests for {path}: "},
        {"a fifth 503", 1 * MiB,
         [](TestBackend& b, const std::string&, const std::string&) { b.script(Endpoint::Upload, Reply::status(503), 5); },
         {},
         "upload failed with HTTP 503 Service Unavailable for {path}: "},
        {"a time-out, a reset and two 429 share the retries", 1,
         [](TestBackend& b, const std::string&, const std::string&) {
             // A stall, a reset and two 429s use up the four retries; the fifth reply, a 503, is
             // the one the error reports. The 1 s deadline keeps the stall short.
             script(b, {Reply::normal().stall(), Reply::reset(), Reply::status(429), Reply::status(429),
                        Reply::status(503, "busy")});
         },
         {},
         "upload failed with HTTP 503 Service Unavailable for {path}: busy", 0, 1s},
        {"transport errors exhausted", 1 * MiB,
         [](TestBackend& b, const std::string&, const std::string&) {
             // Always: the HTTP client itself may retry a reused connection once.
             b.script(Endpoint::Upload, Reply::reset(), TestBackend::kAlways);
         },
         {},
         "transport error: *"},
        {"time-outs exhausted", 1,
         [](TestBackend& b, const std::string&, const std::string&) {
             // Five stalled replies under a 500 ms deadline; the message states both the deadline
             // and the attempt count.
             b.script(Endpoint::Upload, Reply::normal().stall(), 5);
         },
         {},
         "chunk PUT timed out after 0.5s (5 attempts exhausted)", 0, 500ms},
        {"a chunk the session refuses", 1 * MiB,
         [](TestBackend& b, const std::string&, const std::string&) { script(b, {Reply::status(400, "bad range")}); },
         {},
         "upload failed with HTTP 400 Bad Request for {path}: bad range", 0, 20s, false, NextSession::Fresh},
        {"a chunk the session forbids", 1 * MiB,
         [](TestBackend& b, const std::string&, const std::string&) { script(b, {Reply::status(403, "denied")}); },
         {},
         "upload failed with HTTP 403 Forbidden for {path}: denied", 0, 20s, false, NextSession::Fresh},
        {"an unknown status", 1 * MiB,
         [](TestBackend& b, const std::string&, const std::string&) { script(b, {Reply::status(599)}); },
         {},
         "upload failed with HTTP 599 <unknown status code> for {path}: "},
        {"a session that always expires is renewed three times", 1 * MiB,
         [](TestBackend& b, const std::string&, const std::string&) {
             // Every PUT gets 404, so the session is renewed after each one. After the third
             // renewal the transfer gives up and hands back the last renewed session, which had
             // been sent to.
             b.script(Endpoint::Upload, Reply::status(404), TestBackend::kAlways);
         },
         {},
         "upload session for {path} kept expiring: gave up after 3 renewals", 0, 20s, false, NextSession::Renewed},
        {"a renewal the backend refuses", 1 * MiB,
         [](TestBackend& b, const std::string&, const std::string&) {
             // The 410 expires the session at the status query, and the renewal endpoint's 400
             // becomes the error.
             script(b, {Reply::status(410)});
             b.script(Endpoint::ResumableUploadUrl, Reply::status(400, "no"));
         },
         {},
         "failed to fetch fresh session URI: backend responded with HTTP 400 Bad Request: no"},
    };
}

// Runs whole scenario tables inside one test. Between scenarios it resets the backend's scripts,
// its request log, any stalled replies and the reload counter, so one scenario cannot leak into
// the next.
class ReplyKinds : public TransferTest {
protected:
    void check_all(const std::vector<Scenario>& scenarios) {
        for (const auto& s : scenarios) {
            check(s);
            backend.clear_scripts();
            backend.clear_requests();
            // Frees replies a stall scenario left hanging before the next scenario's requests
            // arrive.
            backend.release_stalled();
            auth->reloads = 0;
        }
    }

    // Drives one scenario. It writes a fresh file and queues a default answer for the status query
    // unless the scenario scripts it, then runs the setup. It transfers with the scenario's header
    // and body deadlines and checks either the failure's message and session or the success's
    // ranges and stored bytes.
    void check(const Scenario& s) {
        SCOPED_TRACE(s.name);
        const std::string content = pattern_bytes(s.size, 7);
        const std::string uri = prepare(content);
        // Queued first so it answers the status query, leaving the setup's scripts to meet the
        // chunk PUTs.
        if (!s.scripts_query) backend.script(Endpoint::Upload, Reply::normal());
        s.setup(backend, uri, content);
        auto settings = fast_settings();
        settings.chunk_headers_timeout = s.timeout;
        settings.reply_body_timeout = s.timeout;
        const auto result = transfer(artefact(uri), settings);
        EXPECT_EQ(auth->reloads.load(), s.reloads);
        if (s.error) {
            ASSERT_FALSE(result.has_value()) << "transfer succeeded";
            std::string expected = *s.error;
            // Only the first "{path}" is replaced (6 is its length); no expected message holds
            // two.
            if (auto at = expected.find("{path}"); at != std::string::npos) expected.replace(at, 6, local_path());
            // A trailing '*' suits messages whose tail varies, such as a transport error's
            // description.
            if (expected.ends_with('*')) {
                EXPECT_TRUE(result.error().message.starts_with(expected.substr(0, expected.size() - 1)))
                    << result.error().message;
            } else {
                EXPECT_EQ(result.error().message, expected);
            }
            const auto& next = result.error().refreshed_session_uri;
            switch (s.next) {
                case NextSession::Same:
                    EXPECT_FALSE(next.has_value()) << next.value_or("");
                    break;
                case NextSession::Renewed:
                    ASSERT_TRUE(next.has_value());
                    ASSERT_TRUE(backend.session(*next).has_value()) << *next;
                    EXPECT_GT(backend.session(*next)->puts, 0u);
                    break;
                case NextSession::Fresh:
                    ASSERT_TRUE(next.has_value());
                    EXPECT_NE(*next, uri);
                    ASSERT_TRUE(backend.session(*next).has_value()) << *next;
                    // Zero PUTs shows the replacement was only requested, never used by the
                    // failing transfer.
                    EXPECT_EQ(backend.session(*next)->puts, 0u);
                    // The fresh session is registered for the same remote path as the one it
                    // replaces.
                    EXPECT_EQ(backend.session(*next)->filepath, "RGB_IMAGES/cam/lossy.mp4");
                    break;
            }
            return;
        }
        ASSERT_TRUE(result.has_value()) << result.error().message;
        EXPECT_EQ(result->bytes, s.size);
        EXPECT_EQ(content_ranges(), with_query_first(s.size, s.ranges));
        // The server's CRC of the whole object was compared and matched, and
        // the session was complete when the transfer said so.
        EXPECT_EQ(backend.session_bytes(uri), content);
        EXPECT_TRUE(backend.session(uri)->complete);
    }
};

TEST_F(ReplyKinds, Succeeds) { check_all(reply_scenarios()); }

TEST_F(ReplyKinds, Fails) { check_all(failure_scenarios()); }

// A 40 MiB file whose session already holds the first half. The status query names 20 MiB, so only
// 20 MiB go out, as a full chunk and a 4 MiB tail. Progress is reported at 20 MiB + kChunk and at
// 40 MiB, counted from where the server stood rather than from 0.
TEST_F(TransferTest, AheadResumeSendsOnlyWhatTheServerLacks) {
    const std::string content = pattern_bytes(40 * MiB, 3);
    const std::string uri = prepare(content);
    backend.preload_session(uri, content.substr(0, k20));
    // bytes_received counts what the session took in, so the difference after the transfer is what
    // this transfer sent.
    const auto before = backend.session(uri)->bytes_received;
    const auto result = transfer(artefact(uri));
    ASSERT_TRUE(result.has_value()) << result.error().message;
    // Asked first, the session names what it holds: only the 20 MiB it lacked go out.
    EXPECT_EQ(backend.session(uri)->bytes_received - before, k20);
    std::vector<std::int64_t> reported;
    for (const auto& m : status_updates()) reported.push_back(m.uploaded_bytes);
    EXPECT_EQ(reported, (std::vector<std::int64_t>{static_cast<std::int64_t>(k20 + kChunk),
                                                    static_cast<std::int64_t>(40 * MiB)}));
}

// A session that already holds the whole file (an earlier attempt or run
// finished it) gets no byte again: the status query's 2xx completes the
// transfer, checked against the whole local file. Progress is reported only
// for bytes an attempt sends, so it never drops back to the first chunk.
TEST_F(TransferTest, SessionHoldingTheWholeFileIsNotSentAgain) {
    struct Case {
        std::string name;
        std::uint64_t size;
        CrcReply crc;
        bool ok;
    };
    const std::vector<Case> cases = {
        {"one chunk", MiB, CrcReply::HeaderAndBody, true},
        {"three chunks", 40 * MiB, CrcReply::HeaderAndBody, true},
        {"the server gives no CRC", 40 * MiB, CrcReply::None, true},
        {"the server holds another object", 40 * MiB, CrcReply::WrongBody, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string content = pattern_bytes(c.size, c.size + 1);
        const std::string uri = prepare(content);
        // The first transfer completes the session; the second one, below, runs against a session
        // that holds every byte.
        ASSERT_TRUE(transfer(artefact(uri)).has_value());
        ASSERT_TRUE(backend.session(uri)->complete);
        // Called to take the first transfer's records, so the emptiness checks below concern only
        // the second transfer.
        status_updates();
        persisted_bytes();
        // A copy of the session's counters, to compare with after the second transfer.
        const auto before = *backend.session(uri);
        // WrongBody makes the query's reply carry a CRC that differs from the local file's, as if
        // the session held another object.
        backend.set_crc_reply(c.crc);

        const auto result = transfer(artefact(uri));
        // Restored at once, so later cases see correct CRCs again.
        backend.set_crc_reply(CrcReply::HeaderAndBody);
        const auto after = *backend.session(uri);
        EXPECT_EQ(after.bytes_received, before.bytes_received);
        // Exactly one more PUT (the status query) and no new bytes.
        EXPECT_EQ(after.puts, before.puts + 1);
        if (c.ok) {
            ASSERT_TRUE(result.has_value()) << result.error().message;
            EXPECT_EQ(result->bytes, c.size);
            EXPECT_FALSE(result->refreshed_session_uri.has_value());
            EXPECT_TRUE(status_updates().empty());
            EXPECT_TRUE(persisted_bytes().empty());
        } else {
            ASSERT_FALSE(result.has_value());
            EXPECT_TRUE(result.error().message.starts_with("crc32c mismatch for ")) << result.error().message;
        }
    }
}

// A session holding the whole file answers the status query 2xx. The local
// file is read to check it only when the reply carries a CRC to compare it
// with: a retry does not read completed (maybe multi-GB) files again for
// nothing. Shown with a file cut short while the query is answered: without
// a CRC the transfer completes, reading nothing; with one, the read meets
// the cut.
TEST_F(TransferTest, SessionHoldingTheWholeFileIsReadOnlyToCheckItsCrc) {
    struct Case {
        std::string name;
        CrcReply crc;
        std::optional<std::string> error;
    };
    const std::vector<Case> cases = {
        {"the server gives no CRC", CrcReply::None, std::nullopt},
        {"the server gives a CRC", CrcReply::HeaderAndBody, "read failed: early eof"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::uint64_t size = 40 * MiB;
        const std::string uri = prepare(pattern_bytes(size, 4));
        ASSERT_TRUE(transfer(artefact(uri)).has_value());
        ASSERT_TRUE(backend.session(uri)->complete);
        // Clears the first transfer's requests, so the count below covers only the second one.
        backend.clear_requests();
        backend.set_crc_reply(c.crc);
        // Holds back the status query's reply for 1 s, the window in which the file is cut.
        backend.script(Endpoint::Upload, Reply::normal().delayed(1s));
        auto h = handles();
        // run drives the coroutine to its end. The transfer runs as a spawned job, so the test
        // body can act while the job waits on the query's reply.
        const auto result = run([&]() -> Task<co::TransferResult> {
            auto job = rt::spawn([a = artefact(uri), &h]() mutable { return co::transfer_artefact(std::move(a), h); });
            // Measured and opened: cut the file while the query's reply is on its way.
            EXPECT_TRUE(backend.wait_for([&] { return backend.count(Endpoint::Upload) == 1; }, 10s));
            // Cut to 1000 bytes after the file was measured at 40 MiB. A read for the CRC check
            // hits end of file early, while a transfer with no CRC to compare never reads the file
            // and succeeds with the measured size.
            fs::resize_file(trace_dir() / "lossy.mp4", 1000);
            auto joined = co_await job.join();
            co_return std::move(*joined);
        });
        backend.set_crc_reply(CrcReply::HeaderAndBody);
        // One PUT in both cases, the query alone; nothing is sent again.
        EXPECT_EQ(backend.count(Endpoint::Upload), 1u);
        if (c.error) {
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(result.error().message, *c.error);
        } else {
            ASSERT_TRUE(result.has_value()) << result.error().message;
            EXPECT_EQ(result->bytes, size);
        }
    }
}

// A session that can never take the file (it holds the wrong object, names
// more bytes than the file has, or refuses the file with a 4xx) fails the
// transfer and is replaced: the failing transfer gets a fresh session for the
// next attempt, or, when the backend gives none, an empty URI that makes the
// next attempt ask for one before it sends a byte. The bad session never sees
// another request, and the next attempt completes on the fresh one.
TEST_F(TransferTest, SessionThatCannotTakeTheFileIsReplacedForTheNextAttempt) {
    struct Case {
        std::string name;
        std::uint64_t size;
        std::function<void(TestBackend&)> setup;
        std::string error;  // the start of the failure's message
        std::string reason;  // of the WARN
    };
    // WrongHeader makes the CRC mismatch after every byte is sent. resume_incomplete(1499) names
    // 1500 bytes of a 1000-byte file, either at the query or, after one normal reply, at the
    // chunk. A 400 or 422 refuses the query or a chunk; for kChunk + 5 bytes, the two normal
    // replies cover the query and the first chunk.
    const std::vector<Case> cases = {
        {"a checksum mismatch", kChunk + 5, [](TestBackend& b) { b.set_crc_reply(CrcReply::WrongHeader); },
         "crc32c mismatch for ", "checksum mismatch"},
        {"a status query naming more bytes than the file has", 1000,
         [](TestBackend& b) { b.script(Endpoint::Upload, Reply::resume_incomplete(1499)); },
         "server resume offset 1500 is beyond the end of ", "resume offset past the end of the file"},
        {"a chunk reply naming more bytes than the file has", 1000,
         [](TestBackend& b) {
             b.script(Endpoint::Upload, Reply::normal());
             b.script(Endpoint::Upload, Reply::resume_incomplete(1499));
         },
         "server resume offset 1500 is beyond the end of ", "resume offset past the end of the file"},
        {"a status query refused with 400", 1000,
         [](TestBackend& b) { b.script(Endpoint::Upload, Reply::status(400, "the range does not fit this session")); },
         "upload failed with HTTP 400 Bad Request for ", "HTTP 400 Bad Request"},
        {"a chunk refused with 400", kChunk + 5,
         [](TestBackend& b) {
             // The query and the first chunk get default replies, so the 400 lands on the last
             // chunk.
             b.script(Endpoint::Upload, Reply::normal(), 2);
             b.script(Endpoint::Upload, Reply::status(400, "the range does not fit this session"));
         },
         "upload failed with HTTP 400 Bad Request for ", "HTTP 400 Bad Request"},
        {"a chunk refused with 422", 1000,
         [](TestBackend& b) {
             b.script(Endpoint::Upload, Reply::normal());
             b.script(Endpoint::Upload, Reply::status(422));
         },
         "upload failed with HTTP 422 Unprocessable Content for ", "HTTP 422 Unprocessable Content"},
    };
    // Gives each of the twelve runs (six cases, twice each) its own pattern argument.
    int n = 0;
    for (const auto& c : cases) {
        // Each case runs twice: once with the renewal endpoint handing out a fresh session, and
        // once with it refusing, which leaves an empty URI.
        for (const bool renewal_fails : {false, true}) {
            SCOPED_TRACE(c.name);
            SCOPED_TRACE(renewal_fails ? "the backend gives no fresh session at once" : "a fresh session at once");
            // Captures Info and above, so both the WARN about the discarded session and the
            // absence of the completion line can be checked.
            log::ScopedCapture capture{log::Filter(log::Level::Info)};
            backend.clear_requests();
            const std::string content = pattern_bytes(c.size, ++n);
            const std::string uri = prepare(content);
            c.setup(backend);
            // The renewal's 400 makes the failing transfer hand back an empty URI instead of
            // failing on the renewal itself.
            if (renewal_fails) backend.script(Endpoint::ResumableUploadUrl, Reply::status(400, "later"));
            const auto failed = transfer(artefact(uri));
            // Both resets happen before the next attempt, so the session it uses gets correct CRCs
            // and default replies.
            backend.set_crc_reply(CrcReply::HeaderAndBody);
            backend.clear_scripts();
            ASSERT_FALSE(failed.has_value());
            EXPECT_TRUE(failed.error().message.starts_with(c.error + local_path())) << failed.error().message;
            const auto warned =
                capture.log().find("discarding an upload session that cannot take the file; requesting fresh URI");
            ASSERT_TRUE(warned.has_value());
            EXPECT_EQ(warned->level, log::Level::Warn);
            EXPECT_EQ(warned->field("reason"), c.reason);
            EXPECT_FALSE(capture.log().contains("file upload complete"));
            // Exactly one renewal request, made by the failing transfer when it discards the
            // session.
            EXPECT_EQ(backend.count(Endpoint::ResumableUploadUrl), 1u);
            ASSERT_TRUE(failed.error().refreshed_session_uri.has_value());
            const std::string next = *failed.error().refreshed_session_uri;
            EXPECT_NE(next, uri);
            // The URI is empty exactly when the renewal was refused.
            EXPECT_EQ(next.empty(), renewal_fails);
            // A snapshot of the discarded session, to show below that the next attempt never
            // touches it.
            const auto bad = *backend.session(uri);

            // The next attempt, on what the failure left.
            const auto retried = transfer(artefact(next));
            ASSERT_TRUE(retried.has_value()) << retried.error().message;
            // Handed an empty URI, the next attempt obtains a session itself and reports it as
            // refreshed; otherwise it uses the fresh URI it was given.
            const std::string used = retried->refreshed_session_uri.value_or(next);
            EXPECT_NE(used, uri);
            EXPECT_EQ(retried->refreshed_session_uri.has_value(), renewal_fails);
            EXPECT_EQ(backend.session_bytes(used), content);
            EXPECT_TRUE(backend.session(used)->complete);
            EXPECT_EQ(backend.session(uri)->puts, bad.puts);
            // The next attempt makes a second renewal request only when the first renewal was
            // refused.
            EXPECT_EQ(backend.count(Endpoint::ResumableUploadUrl), renewal_fails ? 2u : 1u);
        }
    }
}

// A 404 or 410 to the last chunk of a 20 MiB file. The transfer renews the session, sends the
// whole file again from byte 0 on the fresh one, and returns it as refreshed_session_uri.
TEST_F(TransferTest, ExpiredSessionIsRenewedAndRestartedFromTheFirstByte) {
    for (int status : {404, 410}) {
        SCOPED_TRACE(status);
        backend.clear_requests();
        const std::string content = pattern_bytes(k20, status);
        const std::string uri = prepare(content);
        // The query and the first chunk are answered normally, so the expiry lands on the last
        // chunk.
        script(backend, {Reply::normal(), Reply::normal(), Reply::status(status)});
        const auto result = transfer(artefact(uri));
        ASSERT_TRUE(result.has_value()) << result.error().message;
        ASSERT_TRUE(result->refreshed_session_uri.has_value());
        const std::string fresh = *result->refreshed_session_uri;
        EXPECT_NE(fresh, uri);
        EXPECT_EQ(backend.session_bytes(fresh), content);
        // A fresh session holds nothing: it is not asked first.
        EXPECT_EQ(content_ranges(),
                  (std::vector<std::string>{status_query(k20), range(0, kChunk - 1), range(kChunk, k20 - 1, k20),
                                            range(0, kChunk - 1), range(kChunk, k20 - 1, k20)}));
        // The renewal asks the backend for a new URI under the org and recording, passing the
        // remote path and a content type as query parameters.
        const auto renewal = backend.requests_to(Endpoint::ResumableUploadUrl).at(0);
        EXPECT_EQ(renewal.path, "/api/org/org-1/recording/rec-1/resumable_upload_url");
        EXPECT_EQ(renewal.query_param("filepath"), "RGB_IMAGES/cam/lossy.mp4");
        EXPECT_EQ(renewal.query_param("content_type"), "video/mp4");
    }
}

// The status query gets 404, so the session is renewed. The renewed one then gets five 503s (one
// send plus four retries), and the transfer fails. It still hands back the renewed URI, which was
// already sent to.
TEST_F(TransferTest, RenewedSessionIsReportedWhenTheTransferThenFails) {
    const std::string uri = prepare(pattern_bytes(MiB));
    // The renewed session is sent to, and keeps failing transiently.
    script(backend, {Reply::status(404)});
    backend.script(Endpoint::Upload, Reply::status(503), 5);
    const auto result = transfer(artefact(uri));
    ASSERT_FALSE(result.has_value());
    ASSERT_TRUE(result.error().refreshed_session_uri.has_value());
    EXPECT_NE(*result.error().refreshed_session_uri, uri);
    ASSERT_TRUE(backend.session(*result.error().refreshed_session_uri).has_value());
    // Five PUTs on the renewed session: the first send and four retries.
    EXPECT_EQ(backend.session(*result.error().refreshed_session_uri)->puts, 5u);
    EXPECT_EQ(backend.count(Endpoint::ResumableUploadUrl), 1u);
}

// The server's CRC-32C, from the reply that completes the object (the last
// chunk's 2xx, or the status query's once a 308 named every byte), is
// compared before the file counts as sent: a file that fails the check is
// neither reported nor persisted with its last bytes, nor logged as complete.
TEST_F(TransferTest, ServerCrcFromHeaderOrBodyIsComparedBeforeTheFileCountsAsSent) {
    struct Case {
        CrcReply mode;
        bool ok;
        bool via_query;  // the last chunk's reply is a 308 naming every byte; the status query completes
    };
    // kChunk + 5 bytes: a full chunk and a 5-byte last chunk, so one progress report comes before
    // the reply that completes the object.
    const std::uint64_t size = kChunk + 5;
    // Header, Body or both carry the server CRC; None carries none and still passes; the Wrong
    // modes carry a CRC that differs. via_query repeats the check for the case where the status
    // query, not the last chunk, completes the object.
    for (const auto& c : std::vector<Case>{{CrcReply::HeaderAndBody, true, false},
                                           {CrcReply::Header, true, false},
                                           {CrcReply::Body, true, false},
                                           {CrcReply::None, true, false},
                                           {CrcReply::WrongHeader, false, false},
                                           {CrcReply::WrongBody, false, false},
                                           {CrcReply::HeaderAndBody, true, true},
                                           {CrcReply::WrongHeader, false, true},
                                           {CrcReply::WrongBody, false, true}}) {
        SCOPED_TRACE(static_cast<int>(c.mode));
        SCOPED_TRACE(c.via_query ? "completed by the status query" : "completed by the last chunk");
        log::ScopedCapture capture{log::Filter(log::Level::Info)};
        backend.clear_requests();
        backend.set_crc_reply(c.mode);
        const std::string content = pattern_bytes(size, 11);
        const std::string uri = prepare(content);
        if (c.via_query) {
            backend.script(Endpoint::Upload, Reply::normal(), 2);  // the status query, the first chunk
            // The processed 308 naming the last byte makes the transfer send a status query, whose
            // 2xx then carries the CRC.
            backend.script(Endpoint::Upload, Reply::resume_incomplete(size - 1).processed());
        }
        const auto result = transfer(artefact(uri));
        // Both restored before the checks, so the next case starts from default replies.
        backend.set_crc_reply(CrcReply::HeaderAndBody);
        backend.clear_scripts();
        std::vector<std::string> ranges = {range(0, kChunk - 1), range(kChunk, size - 1, size)};
        // With via_query, the completing status query follows the two chunks.
        if (c.via_query) ranges.push_back(status_query(size));
        EXPECT_EQ(content_ranges(), with_query_first(size, ranges));
        // The Wrong modes report the local CRC with its lowest bit flipped, as the expected
        // message shows.
        const std::uint32_t crc = TestBackend::crc32c(content);
        if (c.ok) {
            EXPECT_TRUE(result.has_value()) << result.error().message;
        } else {
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(result.error().message, fmt::format("crc32c mismatch for {}: local=0x{:08x} server=0x{:08x}",
                                                          local_path(), crc, crc ^ 1u));
        }
        // Progress reaches the file's end only for a file that passed the check.
        std::vector<std::int64_t> reported;
        for (const auto& m : status_updates()) reported.push_back(m.uploaded_bytes);
        std::vector<std::int64_t> announced;
        for (const auto& e : bus_events()) {
            announced.push_back(static_cast<std::int64_t>(std::get<ev::UploadProgress>(e).bytes_uploaded));
        }
        // The first chunk is reported either way; the file's end is reported only after the check
        // passes.
        std::vector<std::int64_t> expected = {static_cast<std::int64_t>(kChunk)};
        if (c.ok) expected.push_back(static_cast<std::int64_t>(size));
        EXPECT_EQ(reported, expected);
        EXPECT_EQ(announced, expected);
        // Completion persists the offset once; a failed check persists nothing.
        EXPECT_EQ(persisted_bytes(), c.ok ? std::vector<std::int64_t>{static_cast<std::int64_t>(size)}
                                          : std::vector<std::int64_t>{});
        EXPECT_EQ(capture.log().contains("file upload complete"), c.ok);
    }
}

// A trace offset of 100 bytes ahead of this file. Each of the five chunk replies reports 100 +
// i·kChunk against a total of size + 100. The offset is persisted at the fourth reply (100 +
// 4·kChunk) and at completion (100 + size).
TEST_F(TransferTest, ProgressIsReportedFromTheTraceBaseAndPersistedEveryFourthReply) {
    const std::uint64_t size = 5 * kChunk;
    const std::string uri = prepare(pattern_bytes(size, 5));
    auto a = artefact(uri);
    // base_offset is added to every reported count, and trace_total is the total the bus events
    // carry.
    a.base_offset = 100;
    a.trace_total = size + 100;
    const auto result = transfer(a);
    ASSERT_TRUE(result.has_value()) << result.error().message;

    EXPECT_EQ(persisted_bytes(), (std::vector<std::int64_t>{static_cast<std::int64_t>(100 + 4 * kChunk),
                                                            static_cast<std::int64_t>(100 + size)}));
    std::vector<std::int64_t> sent;
    for (const auto& m : status_updates()) {
        // Mid-transfer updates are not terminal, even the one that reaches the file's end.
        EXPECT_FALSE(m.terminal);
        EXPECT_EQ(m.trace_id, "t-1");
        sent.push_back(m.uploaded_bytes);
    }
    std::vector<std::int64_t> expected;
    for (std::uint64_t i = 1; i <= 5; ++i) expected.push_back(static_cast<std::int64_t>(100 + i * kChunk));
    EXPECT_EQ(sent, expected);
    std::vector<std::int64_t> announced;
    for (const auto& e : bus_events()) {
        const auto& p = std::get<ev::UploadProgress>(e);
        EXPECT_EQ(p.total_bytes, size + 100);
        announced.push_back(static_cast<std::int64_t>(p.bytes_uploaded));
    }
    EXPECT_EQ(announced, expected);
}

// Four 503s, then success, and the perf events file records one retry_backoff per retry. With a 2
// ms unit the waits double (2, 4, 8), and the fourth, 16, is capped at the 10 ms maximum.
TEST_F(TransferTest, BackoffBeforeRetriesDoublesUpToTheCap) {
    testkit::TempDir perf_dir{"vessard-upload-perf"};
    const fs::path perf_file = perf_dir.path() / "perf.jsonl";
    ::setenv("KRV_PERF_METRICS", "1", 1);
    ::setenv("KRV_PERF_EVENTS_PATH", perf_file.c_str(), 1);
    const std::string uri = prepare(pattern_bytes(MiB));
    backend.script(Endpoint::Upload, Reply::status(503), 4);
    auto settings = fast_settings();
    settings.retry_backoff_unit = 2ms;
    settings.max_backoff = 10ms;
    const auto result = transfer(artefact(uri), settings);
    ::unsetenv("KRV_PERF_METRICS");
    ASSERT_TRUE(result.has_value()) << result.error().message;

    std::vector<std::pair<std::int64_t, double>> retries;
    // Each line of the JSONL file is one event record.
    std::istringstream lines(testkit::read_file(perf_file));
    for (std::string line; std::getline(lines, line);) {
        const auto record = nlohmann::json::parse(line);
        ASSERT_EQ(record["phase"], "retry_backoff");
        const auto& d = record["details"];
        EXPECT_EQ(d["retry_domain"], "upload");
        EXPECT_EQ(d["reason"], "http_503");
        EXPECT_EQ(d["filename"], "RGB_IMAGES/cam/lossy.mp4");
        retries.emplace_back(d["attempt"].get<std::int64_t>(), d["backoff_ms"].get<double>());
    }
    EXPECT_EQ(retries, (std::vector<std::pair<std::int64_t, double>>{{1, 2.0}, {2, 4.0}, {3, 8.0}, {4, 10.0}}));
}

// ------------------------------------------------------------------ files and origins

TEST_F(TransferTest, ReadsOnlyRegularFilesOfTheLayoutInsideTheTraceDirectory) {
    // A file outside the trace directory, reached only through a symlink with a layout file's
    // name.
    const fs::path outside = dir.path() / "secret.txt";
    testkit::write_file(outside, "not for upload");
    fs::create_directories(trace_dir());
    // trace.json is a layout name, but as a symlink it fails the transfer's regular-file check.
    fs::create_symlink(outside, trace_dir() / "trace.json");
    ::mkfifo((trace_dir() / "lossless.mp4").c_str(), 0600);
    testkit::write_file(trace_dir() / "notes.txt", "a file of no trace layout");
    // One session serves all cases, since each is refused before any PUT.
    const std::string uri = backend.create_session("rec-1", "RGB_IMAGES/cam/trace.json", "t-1");

    struct Case {
        std::string file_name;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"trace.json", fmt::format("stat {} failed: not a regular file", local_path("trace.json"))},
        {"lossless.mp4", fmt::format("stat {} failed: not a regular file", local_path("lossless.mp4"))},
        {"notes.txt", fmt::format("refusing to read {}: not a file of the trace's layout", local_path("notes.txt"))},
        {"lossy.mp4", fmt::format("stat {} failed: No such file or directory (os error 2)", local_path("lossy.mp4"))},
    };
    for (const auto& c : cases) {
        const auto result = transfer(artefact(uri, c.file_name));
        ASSERT_FALSE(result.has_value()) << c.file_name;
        EXPECT_EQ(result.error().message, c.error);
    }
    // No case reached the upload endpoint.
    EXPECT_EQ(backend.count(Endpoint::Upload), 0u);
}

// The 20 MiB file is cut to kChunk + 10 bytes after it was measured. The first chunk still reads
// in full; the second read finds 10 of the 4 MiB it expects and fails.
TEST_F(TransferTest, FileThatShrinksAfterMeasuringFailsTheRead) {
    const std::string uri = prepare(pattern_bytes(k20));
    // The delayed first reply holds the transfer back while the file is cut.
    script(backend, {Reply::normal().delayed(1s)});
    auto h = handles();
    const auto result = run([&]() -> Task<co::TransferResult> {
        auto job = rt::spawn([a = artefact(uri), &h]() mutable { return co::transfer_artefact(std::move(a), h); });
        // Cut the file while the first chunk's reply is on its way.
        backend.wait_for([&] { return backend.count(Endpoint::Upload) == 1; }, 10s);
        fs::resize_file(trace_dir() / "lossy.mp4", kChunk + 10);
        auto joined = co_await job.join();
        co_return std::move(*joined);
    });
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message, "read failed: early eof");
}

// Session URIs on another origin (a storage host whose URIs carry their own
// authorisation) are used without the access token; the token still goes to
// sessions on the backend's own origin. Registered or renewed alike.
TEST_F(TransferTest, SessionsOnAnotherOriginGetNoToken) {
    struct Case {
        std::string name;
        bool registered_on_storage;
        bool renewed_on_storage;
    };
    const std::vector<Case> cases = {
        {"registered on the storage origin", true, true},
        {"renewed onto the storage origin", false, true},
        {"renewed back onto the backend's origin", true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        backend.clear_requests();
        const std::string content = pattern_bytes(k20, 9);
        // The origin flag in force when a session is created decides its host. It is set once for
        // the registered session and then again for the session the renewal creates.
        backend.set_sessions_on_storage_origin(c.registered_on_storage);
        const std::string uri = prepare(content);
        backend.set_sessions_on_storage_origin(c.renewed_on_storage);
        // The first chunk's session expires; the rest goes to the renewed one.
        script(backend, {Reply::normal(), Reply::status(404)});
        const auto result = transfer(artefact(uri));
        // Reset so later cases and tests create sessions on the backend's origin.
        backend.set_sessions_on_storage_origin(false);
        ASSERT_TRUE(result.has_value()) << result.error().message;
        ASSERT_TRUE(result->refreshed_session_uri.has_value());
        EXPECT_EQ(backend.session_bytes(*result->refreshed_session_uri), content);
        EXPECT_EQ(result->refreshed_session_uri->starts_with(backend.storage_root_url()), c.renewed_on_storage);

        const auto puts = backend.requests_to(Endpoint::Upload);
        ASSERT_EQ(puts.size(), 4u);  // query, expired chunk, two chunks on the renewed session
        for (std::size_t i = 0; i < puts.size(); ++i) {
            // The query and the expired chunk go to the registered session; the two chunks after
            // it go to the renewed one.
            const bool on_storage = i < 2 ? c.registered_on_storage : c.renewed_on_storage;
            EXPECT_EQ(puts[i].storage_origin, on_storage) << i;
            if (on_storage) {
                EXPECT_FALSE(puts[i].header("Authorization").has_value()) << i;
            } else {
                EXPECT_EQ(puts[i].bearer(), backend.access_token()) << i;
            }
        }
        // The renewal itself is a backend call, with the token.
        EXPECT_EQ(backend.requests_to(Endpoint::ResumableUploadUrl).at(0).bearer(), backend.access_token());
    }
}

// Another origin's 401 is its refusal of its own URI: the attempt fails,
// and the backend's token is neither reloaded nor offered.
TEST_F(TransferTest, UnauthorisedFromAnotherOriginFailsWithoutReload) {
    // Sessions are created on the storage origin, and its 401 to the status query ends the
    // attempt: no token reload, one request, and the same session kept for next time.
    backend.set_sessions_on_storage_origin(true);
    const std::string uri = prepare(pattern_bytes(MiB));
    backend.script(Endpoint::Upload, Reply::status(401, "signature expired"));
    const auto result = transfer(artefact(uri));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message,
              fmt::format("upload failed with HTTP 401 Unauthorized for {}: signature expired", local_path()));
    EXPECT_EQ(auth->reloads.load(), 0);
    EXPECT_EQ(backend.count(Endpoint::Upload), 1u);
    // Not a session that can never take the file: it is kept.
    EXPECT_FALSE(result.error().refreshed_session_uri.has_value());
    EXPECT_EQ(backend.count(Endpoint::ResumableUploadUrl), 0u);
}

// Session URIs the transfer may not send to: refused before any request,
// registered or handed out by a renewal (which is then not adopted).
TEST_F(TransferTest, SessionUrisOfOtherSchemesOrPlainRemoteHttpAreRefused) {
    struct Case {
        std::string uri;
        std::string reason;
    };
    const std::vector<Case> cases = {
        {"ftp://127.0.0.1/upload/x", "scheme \"ftp\" is not allowed"},
        {"http://storage.example/upload/x", "plain http is allowed only to a loopback host, not \"storage.example\""},
    };
    // A valid session, used in the second half of each case, where the renewal hands out the bad
    // URI.
    const std::string uri = prepare(pattern_bytes(MiB));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.uri);
        backend.clear_requests();
        // The bad URI given directly is refused before any request.
        auto result = transfer(artefact(c.uri));
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().message,
                  "refusing the upload session URI for RGB_IMAGES/cam/lossy.mp4: URL refused: " + c.reason);
        EXPECT_EQ(backend.count(Endpoint::Upload), 0u);

        // The status query on the valid session gets 404, and the renewal returns the bad URI.
        backend.script(Endpoint::Upload, Reply::status(404));
        backend.script(Endpoint::ResumableUploadUrl, Reply::json(200, {{"url", c.uri}}));
        result = transfer(artefact(uri));
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().message,
                  "refusing the fresh upload session URI for RGB_IMAGES/cam/lossy.mp4: URL refused: " + c.reason);
        // The refused URI is not handed back for the next attempt.
        EXPECT_FALSE(result.error().refreshed_session_uri.has_value());
        // Only the status query on the valid session reached the backend.
        EXPECT_EQ(backend.count(Endpoint::Upload), 1u);
    }
}

// Three failures before any PUT: no org id, which the transfer needs to renew a session and checks
// even when the stored one is usable; a token that fails to load; and a session URI that is not a
// URL.
TEST_F(TransferTest, PreparationFailures) {
    const std::string uri = prepare(pattern_bytes(10));
    // No org id: a session could not be renewed.
    org_tx.send(std::nullopt);
    auto result = transfer(artefact(uri));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message, "no current org_id configured; cannot refresh session URI");
    // Restored so the remaining transfers can get past the org check.
    org_tx.send("org-1");

    auth->fail_loads = true;
    result = transfer(artefact(uri));
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().message.starts_with("auth load failed: ")) << result.error().message;
    auth->fail_loads = false;

    result = transfer(artefact("not a url"));
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().message.starts_with("failed to build request: ")) << result.error().message;
    // None of the three transfers reached the upload endpoint.
    EXPECT_EQ(backend.count(Endpoint::Upload), 0u);
}

}  // namespace
}  // namespace upload_test
