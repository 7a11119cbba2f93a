// Hostile and malformed input over the real messaging layer, while a
// well-behaved producer records: the daemon keeps serving it, loses none of
// its data and creates nothing outside its recordings root.
#include <gtest/gtest.h>

#include <random>
#include <sstream>

#include "tests/e2e/harness.hpp"
#include "vessard_shared/src/config/text.hpp"

namespace {

using namespace e2e;
namespace ipc = vessard_shared::ipc;

// Drives a launched daemon with malformed bytes, hostile names and an oversized envelope from an
// in-process producer, while tool-driven producers record alongside. Raw samples are built by hand
// here: truncated encodings, lengths rewritten as huge varints, unknown leading bytes. Afterwards
// each test reads the database, the trace files and the log, and compares snapshots of the sandbox
// tree and of /etc taken before and after. Each test launches its own Sandbox, waits for the
// daemon, and ends with `stop()` so the daemon's exit status is checked as well.
ipc::Bytes bytes_of(std::string_view s) { return ipc::Bytes(s.begin(), s.end()); }

// Records a test failure if encoding fails but still returns empty bytes, so the caller goes on
// and the remaining checks still run.
ipc::Bytes encode(const ipc::Envelope& e) {
    auto b = ipc::Envelope::encode(e);
    EXPECT_TRUE(b) << b.error().display();
    return b ? *b : ipc::Bytes{};
}

// Writes seven bits per byte, lowest group first, with the high bit set on every byte but the
// last; the cast keeps the low eight bits. For example, 300 becomes 0xAC (300 | 0x80, truncated)
// and then 0x02 (300 >> 7).
void put_varint(ipc::Bytes& b, std::uint64_t v) {
    while (v >= 0x80) {
        b.push_back(static_cast<std::uint8_t>(v | 0x80));
        v >>= 7;
    }
    b.push_back(static_cast<std::uint8_t>(v));
}

// An envelope whose last field is an empty list or byte string, with that
// empty length replaced by an enormous one.
ipc::Bytes claim_huge_tail(ipc::Bytes encoded) {
    // This relies on the encoder writing an empty trailing list or byte string as a single zero
    // length byte; the two expectations check that.
    EXPECT_FALSE(encoded.empty());
    EXPECT_EQ(encoded.back(), 0);
    encoded.pop_back();
    // 2^60 takes nine varint bytes, and only four payload bytes follow, so the declared length far
    // exceeds what the sample holds.
    put_varint(encoded, std::uint64_t{1} << 60);
    encoded.insert(encoded.end(), {1, 2, 3, 4});
    return encoded;
}

std::uint32_t self_pid() { return static_cast<std::uint32_t>(::getpid()); }

// What the daemon may change outside its recordings root: its database
// companions, its log, the messaging root and the harness's own files.
bool allowed_outside_root(const std::string& p) {
    // Paths come from `tree()`, relative to the sandbox directory, so a prefix test also matches
    // companions such as files whose names begin with state.db, and everything below the
    // recordings root.
    for (const char* prefix : {"home/.korvalith/vessard/recordings", "tidepool", "io", "tmp",
                               "home/.korvalith/vessard/state.db", "home/.korvalith/vessard/daemon.log",
                               "home/.korvalith/daemon.pid"}) {
        if (p.starts_with(prefix)) return true;
    }
    return false;
}

// Lists only immediate entry names; on an unreadable directory it stops at the error and returns
// what it has, possibly nothing.
std::set<std::string> listing(const fs::path& dir) {
    std::set<std::string> out;
    std::error_code ec;
    for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
        out.insert(it->path().filename().string());
    return out;
}

// The recording of `robot` and its written traces, once final.
std::vector<Row> good_traces(const Sandbox& box, const std::string& robot, std::size_t count) {
    // If several stopped recordings of `robot` exist, the last one in the returned row order wins;
    // the wait uses `wait_until`'s default limit.
    std::int64_t index = -1;
    wait_until([&] {
        for (const auto& r : box.recordings())
            if (r.text("robot_id") == robot && !r.is_null("stopped_at")) index = r.num("recording_index");
        return index >= 0;
    });
    EXPECT_GE(index, 0) << "no stopped recording of " << robot << "\n" << box.log();
    // An empty result lets the caller's size assertion end the test after the failure above has
    // been reported.
    if (index < 0) return {};
    EXPECT_TRUE(box.wait_traces_final(index, count)) << box.log();
    return box.traces(index);
}

TEST(E2eHostile, MalformedEnvelopesAndHostileNamesLeaveOthersServedAndNothingOutsideTheRoot) {
    Sandbox box;
    ASSERT_TRUE(box.launch());
    const fs::path outside = box.home() / "outside";
    // Taken before any hostile input, so a file the daemon creates in /etc would show up as a
    // difference at the end.
    const auto etc_before = listing("/etc");

    // An 8 MiB envelope limit leaves room for the 6 MiB payload published further down.
    InProcessProducer bad("e2e-hostile", 8 << 20);
    ASSERT_TRUE(bad.client().wait_for_daemon(30s));

    // Files outside the root that a hostile spool path points at.
    const std::int64_t victim_ts = wall_ns();
    // The name carries victim_ts twice; the victim chunks below use the same value as both publish
    // and chunk timestamp.
    const std::string chunk_name = "chunk_" + std::to_string(victim_ts) + "_" + std::to_string(victim_ts) + ".nut";
    // Mirrors the hostile robot id "../../../../outside/victim", instance 0 and type RGB_IMAGES;
    // victim2 mirrors the hostile data type used for "hv".
    const fs::path victim1 = outside / "victim" / "0" / "RGB_IMAGES" / chunk_name;
    const fs::path victim2 = outside / "victim2" / chunk_name;
    write_file(victim1, "victim one");
    write_file(victim2, "victim two");
    // Taken after the victims are written, so they are not counted as created by the daemon.
    const auto before = tree(box.dir());

    // The well-behaved producer records while the rest goes on.
    auto good = box.spawn_producer({"wait-daemon 30000", "start g 1", "video-active g 1",
                                    "data g 1 GOOD count=1000 rate=2000", "batch g 1 GOOD_BATCH items=3 count=50",
                                    "video g 1 RGB_IMAGES chunks=2 frames=4 width=64 height=48 fps=50", "drain",
                                    "sleep 300", "stop g 1", "flush g 1"});

    // Random bytes, including empty samples.
    std::mt19937 rng(20240611);
    // Sample sizes are 0 to 299 bytes, so empty samples occur; the fixed seed makes every run send
    // the same bytes.
    for (int i = 0; i < 3000; ++i) {
        ipc::Bytes b(rng() % 300);
        for (auto& x : b) x = static_cast<std::uint8_t>(rng());
        bad.publish_raw(b);
    }

    // Every strict prefix of every kind of envelope.
    const std::int64_t now = wall_ns();
    // The two frame timestamps, two frame times and two offsets agree with frame_count 2, so only
    // the truncation makes these bytes invalid.
    ipc::VideoChunkReady chunk;
    chunk.robot_id = "trunc";
    chunk.data_type = "RGB_IMAGES";
    chunk.publish_timestamp_ns = now;
    chunk.frame_count = 2;
    chunk.frame_timestamps_ns = {now, now + 1};
    chunk.frame_timestamps = {1.0, 2.0};
    chunk.frame_publish_offsets_us = {0, 1};
    const std::vector<ipc::Envelope> valid = {
        ipc::StartRecording{"trunc", 1, std::nullopt, "ds", std::nullopt, now, now},
        ipc::StopRecording{"trunc", 1, now, now},
        ipc::CancelRecording{"trunc", 1, now},
        ipc::Data{"trunc", 1, "T", "n", now, now, 1.5, bytes_of("{\"a\":1}")},
        ipc::BatchedData{"trunc", 1, "T", now, now, 1.5, {{"n", bytes_of("[1]")}, {std::nullopt, bytes_of("2")}}},
        chunk,
        ipc::RefreshConfig{},
        ipc::SourceFlushed{"trunc", 1, now, 7},
        ipc::VideoProducerActive{"trunc", 1, now, 7},
    };
    // n runs from 0 to size - 1, so every strict prefix is sent, including the empty one, and the
    // full encoding never is.
    for (const auto& e : valid) {
        auto full = encode(e);
        for (std::size_t n = 0; n < full.size(); ++n) bad.publish_raw(std::span(full.data(), n));
    }

    // Unknown variants and lengths that claim far more than the sample holds.
    bad.publish_raw(ipc::Bytes{9});
    bad.publish_raw(ipc::Bytes{0x7f, 1, 2, 3});
    bad.publish_raw(ipc::Bytes{0xff, 0xff, 0xff, 0xff, 0x0f});
    bad.publish_raw(ipc::Bytes{0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01});
    {
        // The leading 0 is taken as the StartRecording variant; the declared robot_id length is
        // 2^62, but only two bytes follow.
        ipc::Bytes b{0};  // StartRecording with a robot_id of 2^62 bytes
        put_varint(b, std::uint64_t{1} << 62);
        b.insert(b.end(), {'a', 'b'});
        bad.publish_raw(b);
    }
    // An empty payload, an empty item list and, below, emptied publish offsets each end the
    // encoding in a zero length, which is what `claim_huge_tail` requires.
    bad.publish_raw(claim_huge_tail(encode(ipc::Data{"huge", 1, "T", std::nullopt, now, now, 1.0, {}})));
    bad.publish_raw(claim_huge_tail(encode(ipc::BatchedData{"huge", 1, "T", now, now, 1.0, {}})));
    ipc::VideoChunkReady no_offsets = chunk;
    no_offsets.frame_publish_offsets_us.clear();
    bad.publish_raw(claim_huge_tail(encode(no_offsets)));

    // Hostile names as robot ids, data types and data-type names.
    const std::vector<std::string> names = {"../x", "/etc", "a/b", "..", ".", "", "../../outside/escape",
                                            (outside / "absolute").string(), std::string("nul\0byte", 8),
                                            "../../../../outside/victim"};
    std::int64_t k = 0;
    // Each name gets its own instance k (1 to 10) and is tried as a robot id, a dataset, a data
    // type, a data-type name, a batch item name and a video type and name.
    for (const auto& name : names) {
        ++k;
        auto t = wall_ns();
        bad.publish(ipc::StartRecording{name, k, std::nullopt, name, std::nullopt, t, t});
        bad.publish(ipc::Data{name, k, "T", std::nullopt, t, t, 1.0, bytes_of("{\"hostile\":1}")});
        bad.publish(ipc::StartRecording{"hn", k, std::nullopt, std::nullopt, std::nullopt, t, t});
        // Publish times of t + 1 place the data just after the recording start at t.
        bad.publish(ipc::Data{"hn", k, name, std::nullopt, t + 1, t, 1.0, bytes_of("{\"hostile\":2}")});
        bad.publish(ipc::Data{"hn", k, "T", name, t + 1, t, 1.0, bytes_of("{\"hostile\":3}")});
        bad.publish(ipc::BatchedData{"hn", k, name, t + 1, t, 1.0, {{name, bytes_of("{\"hostile\":4}")}}});
        ipc::VideoChunkReady v = chunk;
        v.robot_id = "hn";
        v.robot_instance = k;
        v.data_type = name;
        v.data_type_name = name;
        v.publish_timestamp_ns = t + 1;
        v.producer_pid = self_pid();
        bad.publish(v);
    }
    // Chunks whose spool paths lead to the victims: one for a source without a
    // recording (an orphan to remove), one inside an open recording (a chunk to claim).
    {
        ipc::VideoChunkReady v = chunk;
        v.robot_id = "../../../../outside/victim";
        v.robot_instance = 0;
        v.publish_timestamp_ns = victim_ts;
        v.chunk_timestamp_ns = victim_ts;
        v.producer_pid = self_pid();
        bad.publish(v);
        // The start lies 10 ns before the chunk's timestamps, so this chunk falls inside the open
        // "hv" recording.
        bad.publish(ipc::StartRecording{"hv", 0, std::nullopt, std::nullopt, std::nullopt, victim_ts - 10, victim_ts - 10});
        v.robot_id = "hv";
        v.data_type = "../../../../../../outside/victim2";
        bad.publish(v);
    }

    // An envelope far larger than the producer tool ever sends (6 MiB).
    {
        auto t = wall_ns();
        // 6 MiB of 'b' inside quotes forms a JSON string payload.
        std::string big = "\"" + std::string(6 << 20, 'b') + "\"";
        bad.publish(ipc::StartRecording{"big", 1, std::nullopt, std::nullopt, std::nullopt, t, t});
        bad.publish(ipc::Data{"big", 1, "BLOB", std::nullopt, t + 1, t, 1.0, bytes_of(big)});
    }
    // Draining first makes every stop and flush below follow all the data sent above.
    ASSERT_TRUE(bad.drain());
    // names[i - 1] is the name published with instance i, because k started at 1.
    for (std::int64_t i = 1; i <= k; ++i) {
        auto t = wall_ns();
        bad.publish(ipc::StopRecording{"hn", i, t, t});
        bad.publish(ipc::SourceFlushed{"hn", i, t, self_pid()});
        bad.publish(ipc::StopRecording{names[static_cast<std::size_t>(i - 1)], i, t, t});
        bad.publish(ipc::SourceFlushed{names[static_cast<std::size_t>(i - 1)], i, t, self_pid()});
    }
    for (const char* robot : {"hv", "big"}) {
        auto t = wall_ns();
        bad.publish(ipc::StopRecording{robot, robot == std::string("hv") ? 0 : 1, t, t});
        bad.publish(ipc::SourceFlushed{robot, robot == std::string("hv") ? 0 : 1, t, self_pid()});
    }
    ASSERT_TRUE(bad.drain());

    // The good producer was served in full.
    auto served = good.wait();
    ASSERT_EQ(served.status, 0) << served.describe();
    // Three traces: GOOD, GOOD_BATCH and RGB_IMAGES.
    auto rows = good_traces(box, "g", 3);
    ASSERT_EQ(rows.size(), 3u);
    for (const auto& t : rows) {
        EXPECT_EQ(t.text("write_status"), "written") << t.text("data_type");
        auto j = Json::parse(read_file(box.trace_dir(t) / "trace.json"), nullptr, false);
        ASSERT_FALSE(j.is_discarded()) << t.text("data_type");
        if (t.text("data_type") == "GOOD") {
            EXPECT_EQ(seqs(j), iota_seq(1000));
        }
        if (t.text("data_type") == "GOOD_BATCH") {
            // 150 is 3 items per batch times 50 batches.
            EXPECT_EQ(seqs(j), iota_seq(150));
        }
        if (t.text("data_type") == "RGB_IMAGES") {
            // 8 is 2 chunks times 4 frames, counted both as trace.json entries and as decoded
            // frames.
            EXPECT_EQ(j.size(), 8u);
            EXPECT_EQ(video_frames(box.trace_dir(t) / "lossy.mp4"), 8);
        }
    }
    // Matching the pid shows the same daemon still answers after all the hostile input.
    auto health = box.producer({"wait-daemon 30000", "health"});
    EXPECT_EQ(health.status, 0) << health.describe();
    EXPECT_NE(health.out.find("health pid=" + std::to_string(box.daemon_pid())), std::string::npos);

    // Let the hostile recordings finish too, then look at the disk.
    auto stopped = box.stop();
    ASSERT_TRUE(stopped) << stopped.error();
    EXPECT_EQ(*stopped, 0) << box.log();

    EXPECT_EQ(read_file(victim1), "victim one");
    EXPECT_EQ(read_file(victim2), "victim two");
    const auto after = tree(box.dir());
    for (const auto& p : after) {
        if (!before.contains(p)) {
            EXPECT_TRUE(allowed_outside_root(p)) << "created outside the recordings root: " << p;
        }
    }
    for (const auto& p : before) {
        if (!after.contains(p)) {
            EXPECT_TRUE(allowed_outside_root(p)) << "removed outside the recordings root: " << p;
        }
    }
    EXPECT_EQ(listing("/etc"), etc_before);
    // Inside the root every trace lies at <index>/<data type>/<trace id>.
    for (const auto& t : box.traces()) {
        const auto rel = fs::relative(box.trace_dir(t), box.recordings_root());
        EXPECT_EQ(rel.begin()->string(), t.text("recording_index"));
        EXPECT_EQ(std::distance(rel.begin(), rel.end()), 3) << rel;
    }
}

// A producer's texts reach the log escaped, one event per line; data whose
// data type or name cannot be a path component is refused at intake and
// leaves no trace row, while a name of exactly 255 bytes is recorded.
TEST(E2eHostile, ProducerNamesNeitherForgeLogLinesNorPassIntakeOverlong) {
    Sandbox box;
    ASSERT_TRUE(box.launch());
    InProcessProducer producer("e2e-names");
    ASSERT_TRUE(producer.client().wait_for_daemon(30s));

    // Text shaped like a log line; with the CR LF before it and the DEL after it, an unescaped log
    // would show it as a line of its own.
    const std::string forged = "2026-12-13T00:00:00.000000Z ERROR vessard::forged: injected";
    const std::string robot = "evil\r\n" + forged + "\x7f";
    // 255 bytes is accepted, while the 256-byte type and the 300- and 256-byte names below are
    // refused, which makes three refusals.
    const std::string longest_type(255, 'd');
    const auto t = wall_ns();
    producer.publish(ipc::StartRecording{robot, 1, std::nullopt, std::nullopt, std::nullopt, t, t});
    producer.publish(ipc::Data{robot, 1, "T", std::nullopt, t + 1, t, 1.0, bytes_of("{\"a\":1}")});
    producer.publish(ipc::Data{robot, 1, longest_type, std::nullopt, t + 1, t, 1.0, bytes_of("{\"a\":2}")});
    producer.publish(ipc::Data{robot, 1, std::string(256, 'd'), std::nullopt, t + 1, t, 1.0, bytes_of("{\"a\":3}")});
    producer.publish(ipc::Data{robot, 1, "T", std::string(300, 'n'), t + 1, t, 1.0, bytes_of("{\"a\":4}")});
    producer.publish(ipc::BatchedData{robot, 1, "T", t + 1, t, 1.0, {{std::string(256, 'n'), bytes_of("5")}}});
    ASSERT_TRUE(producer.drain());
    // Taken after the drain, so the stop comes after every data envelope.
    const auto end = wall_ns();
    producer.publish(ipc::StopRecording{robot, 1, end, end});
    producer.publish(ipc::SourceFlushed{robot, 1, end, self_pid()});
    ASSERT_TRUE(producer.drain());

    auto rows = good_traces(box, robot, 2);
    ASSERT_EQ(rows.size(), 2u) << box.log();
    std::set<std::string> types;
    for (const auto& r : rows) {
        EXPECT_EQ(r.text("write_status"), "written") << r.text("data_type");
        types.insert(r.text("data_type"));
    }
    EXPECT_EQ(types, (std::set<std::string>{"T", longest_type}));

    auto stopped = box.stop();
    ASSERT_TRUE(stopped) << stopped.error();
    EXPECT_EQ(*stopped, 0);

    const std::string log = box.log();
    EXPECT_TRUE(vessard_shared::config::text::valid_utf8(log));
    EXPECT_EQ(log.find('\r'), std::string::npos);
    EXPECT_EQ(log.find('\x7f'), std::string::npos);
    std::size_t started = 0;
    std::size_t refused = 0;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        EXPECT_FALSE(line.starts_with(forged)) << "a forged line in the log:\n" << log;
        if (line.find("recording started") != std::string::npos) {
            ++started;
            EXPECT_NE(line.find("robot_id=evil\\r\\n" + forged + "\\u{7f}"), std::string::npos) << line;
        }
        if (line.find("envelope field is not a safe path component; dropping the envelope") != std::string::npos) {
            ++refused;
        }
    }
    // One start line and three refusals, one for each overlong field published above.
    EXPECT_EQ(started, 1u) << log;
    EXPECT_EQ(refused, 3u) << log;
}

TEST(E2eHostile, FloodFromOneProducerDoesNotStarveAnotherAndLosesNothing) {
    Sandbox box;
    ASSERT_TRUE(box.launch());
    // 100000 records of 100 bytes each; the good producer starts 50 ms later, so its data
    // interleaves with the flood.
    auto flood = box.spawn_producer({"wait-daemon 30000", "start f 1", "data f 1 FLOOD count=100000 size=100",
                                     "drain 60000", "sleep 100", "stop f 1", "flush f 1"});
    auto good = box.spawn_producer({"wait-daemon 30000", "sleep 50", "start g 1", "data g 1 GOOD count=300 rate=600",
                                    "batch g 1 GOOD_BATCH items=8 count=20", "drain", "sleep 100", "stop g 1",
                                    "flush g 1"});
    // The good producer is waited on first; its success does not depend on the flood having
    // finished.
    auto g = good.wait();
    ASSERT_EQ(g.status, 0) << g.describe();
    auto f = flood.wait();
    ASSERT_EQ(f.status, 0) << f.describe();

    auto g_rows = good_traces(box, "g", 2);
    ASSERT_EQ(g_rows.size(), 2u);
    for (const auto& t : g_rows) {
        EXPECT_EQ(t.text("write_status"), "written");
        auto j = Json::parse(read_file(box.trace_dir(t) / "trace.json"));
        // 160 is 8 items per batch times 20 batches.
        EXPECT_EQ(seqs(j), iota_seq(t.text("data_type") == "GOOD" ? 300 : 160)) << t.text("data_type");
    }
    auto f_rows = good_traces(box, "f", 1);
    ASSERT_EQ(f_rows.size(), 1u);
    EXPECT_EQ(f_rows[0].text("write_status"), "written");
    // The flood's trace must hold all 100000 sequence numbers in order, so none were lost under
    // load.
    EXPECT_EQ(seqs(Json::parse(read_file(box.trace_dir(f_rows[0]) / "trace.json"))), iota_seq(100000));

    auto stopped = box.stop();
    ASSERT_TRUE(stopped) << stopped.error();
    EXPECT_EQ(*stopped, 0);
}

}  // namespace
