// JSON trace files: the writer thread, the streamed writer, strict payload
// validation and the whole-file writer of video traces. Real files in a
// temporary directory.
#include "vessard/src/pipeline/json_writer.hpp"

#include "tests/pipeline/support.hpp"
#include "vessard/src/runtime/task.hpp"
#include "vessard/src/runtime/time.hpp"
#include "vessard_shared/src/log.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

using namespace vessard::pipeline;
using namespace std::chrono_literals;
using vessard::runtime::Runtime;
using vessard::runtime::Task;
namespace fs = std::filesystem;
namespace vlog = vessard_shared::log;
using test_support::bytes;
using test_support::read_file;
using test_support::TempDir;

namespace {

// Runs the writer thread for one test; `finish` awaits on a runtime.
struct WriterThread {
    // spawned is declared first because tx and thread bind to its members, and members are
    // initialised in declaration order.
    std::pair<JsonWriterSender, std::thread> spawned = spawn_json_trace_writer();
    JsonWriterSender& tx = spawned.first;
    std::thread& thread = spawned.second;
    // A one-thread runtime used only to await the answers to finish requests.
    Runtime rt{1};

    // The sender is released before the join so that the writer thread can see its queue end and
    // return.
    ~WriterThread() {
        tx.release();
        if (thread.joinable()) thread.join();
    }
    JsonFinishResult finish(const std::string& id) {
        // Blocks the test thread until the writer answers the Finish for id, yielding the trace's
        // byte count or an error.
        return rt.block_on([&]() -> Task<JsonFinishResult> { co_return co_await finish_json_trace(tx, id); });
    }
};

}  // namespace

TEST(JsonPayloadValidation, AcceptsExactlyOneRfc8259Value) {
    struct Case {
        std::string payload;
        bool valid;
    };
    // A payload is valid only as a single JSON value surrounded at most by space, tab, CR or LF.
    // Comments, trailing text, trailing commas, NaN, leading zeros, a byte-order mark and bad
    // escapes are refused. So are strings with invalid UTF-8: truncated, overlong, surrogate or
    // above U+10FFFF.
    const std::vector<Case> cases = {
        {"{\"a\":1}", true},
        {"  [1, 2.5e-3, -0, \"x\", true, false, null]\r\n\t", true},
        {"42", true},
        {"-12.5E+10", true},
        {"\"quoted\"", true},
        {"null", true},
        {"{}", true},
        {"[]", true},
        {"[[[{\"k\":[{}]}]]]", true},
        {"\"caf\xC3\xA9 \\u00e9 \\n \\\\ \\/\"", true},
        {"\"\xF0\x9F\x98\x80\"", true},
        {"1e400", true},  // RFC grammar: a number, whatever its magnitude
        {"", false},
        {"   ", false},
        {"{\"a\":1}x", false},
        {"{\"a\":1} {}", false},
        {"{\"a\":1,}", false},
        {"[1,]", false},
        {"[1 2]", false},
        {"{\"a\" 1}", false},
        {"{a:1}", false},
        {"// c\n1", false},
        {"NaN", false},
        {"Infinity", false},
        {"01", false},
        {"1.", false},
        {".5", false},
        {"+1", false},
        {"-", false},
        {"1e", false},
        {"tru", false},
        {"nulls", false},
        {"'single'", false},
        {"\"unterminated", false},
        {"\"tab\there\"", false},
        {"\"bad \\x escape\"", false},
        {"\"\\u12G4\"", false},
        {"\"\xC3\"", false},            // truncated sequence
        {"\"\xC0\xAF\"", false},        // overlong
        {"\"\xED\xA0\x80\"", false},    // UTF-16 surrogate
        {"\"\xF4\x90\x80\x80\"", false},  // above U+10FFFF
        {"\xEF\xBB\xBF{}", false},      // byte-order mark
        {"\x0B{}", false},              // vertical tab is not JSON whitespace
        {"[", false},
        {"]", false},
        {"{\"a\":[1}", false},
        {"raw bytes", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_single_json_value(bytes(c.payload)), c.valid) << "payload: " << c.payload;
    }
}

// Long strings are scanned many bytes at a time: a byte that needs a closer
// look is found wherever it sits in a word.
TEST(JsonPayloadValidation, LongStringsAreCheckedAtEveryOffset) {
    // 200 bytes is three 64-byte blocks plus an 8-byte tail, so the spliced piece lands at every
    // position within a block and in the tail.
    const std::string plain(200, 'a');  // several 64-byte blocks and a tail
    auto quoted = [](const std::string& body) { return "\"" + body + "\""; };
    for (std::size_t at = 0; at < plain.size(); ++at) {
        SCOPED_TRACE("offset " + std::to_string(at));
        // Builds the plain string with piece inserted before byte at, then wraps it in quotes.
        auto with = [&](std::string_view piece) {
            return quoted(plain.substr(0, at) + std::string(piece) + plain.substr(at));
        };
        EXPECT_TRUE(is_single_json_value(bytes(quoted(plain))));
        EXPECT_TRUE(is_single_json_value(bytes(with("\\\""))));  // escaped quote
        EXPECT_TRUE(is_single_json_value(bytes(with("\xC3\xA9"))));     // two-byte UTF-8
        EXPECT_TRUE(is_single_json_value(bytes(with("\x7F"))));         // DEL is allowed
        EXPECT_FALSE(is_single_json_value(bytes(with("\t"))));          // raw control byte
        EXPECT_FALSE(is_single_json_value(bytes(with(std::string(1, '\0')))));
        EXPECT_FALSE(is_single_json_value(bytes(with("\xC3"))));        // truncated UTF-8
        EXPECT_FALSE(is_single_json_value(bytes(with("\xFF"))));        // never UTF-8
        EXPECT_FALSE(is_single_json_value(bytes(with("\\x"))));         // bad escape
        EXPECT_FALSE(is_single_json_value(bytes(with("\""))));           // ends early, then junk
    }
    // With no closing quote the scan reaches the end still inside the string.
    EXPECT_FALSE(is_single_json_value(bytes("\"" + plain)));            // unterminated
}

TEST(JsonPayloadValidation, DeepNestingNeitherCrashesNorIsRejected) {
    // 200,000 nested arrays are accepted, so the validator caps no depth and does not exhaust the
    // stack.
    const std::size_t depth = 200'000;
    std::string deep(depth, '[');
    deep.append(depth, ']');
    EXPECT_TRUE(is_single_json_value(bytes(deep)));
    // Removing one closing bracket leaves the outermost array open, which must be refused.
    deep.pop_back();
    EXPECT_FALSE(is_single_json_value(bytes(deep)));
}

TEST(JsonTraceWriterThread, ElementsInCommandOrderPerTraceWithFallbackForInvalidPayloads) {
    TempDir tmp;
    vlog::ScopedCapture cap;
    WriterThread w;
    const fs::path a = tmp.path() / "1" / "JOINTS" / "a";
    const fs::path b = tmp.path() / "1" / "IMU" / "b";
    // Commands for two traces share one queue in interleaved order; each file receives its own
    // appends in the order they were sent.
    open_json_trace(w.tx, "a", tmp.path(), a);
    open_json_trace(w.tx, "b", tmp.path(), b);
    append_json_frame(w.tx, "a", bytes("{\"i\":0}"), 10);
    append_json_frame(w.tx, "b", bytes(" 7 "), 11);
    // An invalid payload is replaced by an object with its timestamp and length, 8 for "not json",
    // and its bytes are dropped; valid payloads are copied verbatim, surrounding whitespace
    // included, as " 7 " shows.
    append_json_frame(w.tx, "a", bytes("not json"), -1'700'000'000'000'000'001);
    append_json_frame(w.tx, "b", bytes(""), 12);
    append_json_frame(w.tx, "a", bytes("\"s\""), 13);

    auto ra = w.finish("a");
    auto rb = w.finish("b");
    const std::string expect_a =
        "[{\"i\":0},{\"timestamp_ns\":-1700000000000000001,\"payload_len\":8},\"s\"]";
    const std::string expect_b = "[ 7 ,{\"timestamp_ns\":12,\"payload_len\":0}]";
    ASSERT_TRUE(ra.has_value()) << ra.error().display();
    ASSERT_TRUE(rb.has_value()) << rb.error().display();
    EXPECT_EQ(read_file(a / "trace.json"), expect_a);
    EXPECT_EQ(read_file(b / "trace.json"), expect_b);
    // The finish result equals the number of bytes in the finished file.
    EXPECT_EQ(*ra, expect_a.size());
    EXPECT_EQ(*rb, expect_b.size());

    std::vector<std::pair<std::string, std::string>> warned;
    // One warning per replaced payload, in append order, with timestamp_ns and payload_len as
    // fields.
    for (const auto& ev : cap.log().events()) {
        if (ev.message != "non-JSON scalar payload; storing length only (raw bytes discarded)") continue;
        EXPECT_EQ(ev.level, vlog::Level::Warn);
        EXPECT_EQ(ev.target, "vessard::pipeline::json_writer");
        warned.emplace_back(*ev.field("timestamp_ns"), *ev.field("payload_len"));
    }
    const std::vector<std::pair<std::string, std::string>> expect_warned = {{"-1700000000000000001", "8"},
                                                                             {"12", "0"}};
    EXPECT_EQ(warned, expect_warned);
}

TEST(JsonTraceWriterThread, EmptyTraceTwoObjectsAndUnknownTraces) {
    TempDir tmp;
    WriterThread w;
    open_json_trace(w.tx, "empty", tmp.path(), tmp.path() / "empty");
    auto r = w.finish("empty");
    ASSERT_TRUE(r.has_value());
    // An empty trace is the two bytes "[]".
    EXPECT_EQ(*r, 2u);
    EXPECT_EQ(read_file(tmp.path() / "empty" / "trace.json"), "[]");

    open_json_trace(w.tx, "two", tmp.path(), tmp.path() / "two");
    append_json_frame(w.tx, "two", bytes("{\"a\":1}"), 0);
    append_json_frame(w.tx, "two", bytes("{\"a\":1}"), 0);
    r = w.finish("two");
    ASSERT_TRUE(r.has_value());
    // 17 bytes: two brackets, two 7-byte objects and one comma between them.
    EXPECT_EQ(*r, 17u);
    EXPECT_EQ(read_file(tmp.path() / "two" / "trace.json"), "[{\"a\":1},{\"a\":1}]");

    // Never opened (or already finished): appends are dropped, finish is 0.
    append_json_frame(w.tx, "ghost", bytes("1"), 0);
    r = w.finish("ghost");
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, 0u);
    // A finished trace is forgotten, so finishing it again also gives 0.
    r = w.finish("two");
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, 0u);
}

TEST(JsonTraceWriterThread, VeryLargePayloadsAreCopiedByteForByte) {
    TempDir tmp;
    WriterThread w;
    // A 9 MiB JSON string and a 5 MiB array: both cross the 4 MiB write-out.
    std::string big = "\"" + std::string(9 * 1024 * 1024, 'x') + "\"";
    std::string arr = "[";
    while (arr.size() < 5 * 1024 * 1024) arr += "123456789,";
    arr += "0]";
    open_json_trace(w.tx, "big", tmp.path(), tmp.path() / "big");
    append_json_frame(w.tx, "big", bytes(big), 1);
    append_json_frame(w.tx, "big", bytes("{}"), 2);
    append_json_frame(w.tx, "big", bytes(arr), 3);
    auto r = w.finish("big");
    ASSERT_TRUE(r.has_value()) << r.error().display();
    const std::string expected = "[" + big + ",{}," + arr + "]";
    EXPECT_EQ(*r, expected.size());
    // Comparing inside EXPECT_TRUE means a failure does not print two multi-megabyte strings.
    EXPECT_TRUE(read_file(tmp.path() / "big" / "trace.json") == expected);
}

TEST(JsonTraceWriterThread, DiscardLeavesTheUnflushedFileAndForgetsTheTrace) {
    TempDir tmp;
    WriterThread w;
    open_json_trace(w.tx, "t", tmp.path(), tmp.path() / "t");
    append_json_frame(w.tx, "t", bytes("{\"k\":\"v\"}"), 0);
    // Discard drops the trace with its pending bytes, writing neither them nor the closing
    // bracket.
    discard_json_trace(w.tx, "t");
    auto r = w.finish("t");  // the thread no longer knows the trace
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, 0u);
    // Under 4 MiB nothing had reached the file: it stays empty, unbracketed.
    EXPECT_EQ(read_file(tmp.path() / "t" / "trace.json"), "");
}

TEST(JsonTraceWriterThread, FailedOpenDropsAppendsAndFinishReportsIt) {
    TempDir tmp;
    WriterThread w;
    // A regular file where the trace directory's parent should be.
    test_support::write_file(tmp.path() / "blocker", "x");
    const fs::path dir = tmp.path() / "blocker" / "JOINTS" / "t";
    // Creating the directories fails because blocker is a regular file; the failure is held until
    // finish, and the append in between writes nothing.
    open_json_trace(w.tx, "t", tmp.path(), dir);
    append_json_frame(w.tx, "t", bytes("1"), 0);
    auto r = w.finish("t");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, TraceFileError::Kind::Open);
    EXPECT_EQ(r.error().path, dir);
    // The message begins with the trace directory, followed by the OS error text.
    EXPECT_EQ(r.error().display().rfind("failed to open trace file " + dir.string() + ": ", 0), 0u)
        << r.error().display();
    // The failure is consumed by Finish.
    r = w.finish("t");
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, 0u);
}

TEST(JsonTraceWriterThread, WriteFailureStopsOnlyThatTrace) {
    if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    TempDir tmp;
    WriterThread w;
    // trace.json is a link to a device that refuses every write.
    fs::create_directories(tmp.path() / "full");
    fs::create_symlink("/dev/full", tmp.path() / "full" / "trace.json");
    open_json_trace(w.tx, "full", tmp.path(), tmp.path() / "full");
    open_json_trace(w.tx, "ok", tmp.path(), tmp.path() / "ok");
    // 4 MiB of y plus two quotes, with the leading bracket, passes the flush threshold, so this
    // append tries to write to /dev/full and fails.
    const std::string chunk = "\"" + std::string(4 * 1024 * 1024, 'y') + "\"";
    append_json_frame(w.tx, "full", bytes(chunk), 0);  // reaches the write-out and fails
    append_json_frame(w.tx, "full", bytes("1"), 0);
    append_json_frame(w.tx, "ok", bytes("1"), 0);
    auto r = w.finish("full");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, TraceFileError::Kind::Write);
    // The message names the trace.json file and ends with the OS error text and its number.
    EXPECT_EQ(r.error().display(), "failed to write trace file " + (tmp.path() / "full" / "trace.json").string() +
                                       ": No space left on device (os error 28)");
    auto ok = w.finish("ok");
    ASSERT_TRUE(ok.has_value());
    // The other trace handled by the same thread is unaffected and finishes normally.
    EXPECT_EQ(read_file(tmp.path() / "ok" / "trace.json"), "[1]");
}

TEST(JsonTraceWriterThread, FinishWhenTheWriterThreadIsGoneReportsItStopped) {
    TempDir tmp;
    Runtime rt(1);
    // Both failures below give this message, with the placeholder path <json-trace-writer> in
    // place of a file.
    const std::string stopped = "failed to write trace file <json-trace-writer>: json trace writer thread stopped";
    auto finish = [&](const JsonWriterSender& tx) {
        const std::string id = "t";
        return rt.block_on([&]() -> Task<JsonFinishResult> { co_return co_await finish_json_trace(tx, id); });
    };
    {
        // The queue's receiving side is gone: every send is refused.
        auto [tx, rx] = vessard::runtime::mpsc::unbounded_channel<JsonWriterCommand>();
        // With the receiver closed every send fails; open and append drop their commands without
        // reporting anything.
        rx.close();
        open_json_trace(tx, "t", tmp.path(), tmp.path() / "t");  // ignored
        append_json_frame(tx, "t", bytes("1"), 0);   // ignored
        auto r = finish(tx);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind, TraceFileError::Kind::Write);
        EXPECT_EQ(r.error().path, fs::path("<json-trace-writer>"));
        EXPECT_EQ(r.error().display(), stopped);
        // Nothing reached a writer, so no directory was created.
        EXPECT_FALSE(fs::exists(tmp.path() / "t"));
    }
    {
        // The thread takes the Finish but goes away without answering it.
        auto [tx, rx] = vessard::runtime::mpsc::unbounded_channel<JsonWriterCommand>();
        // The thread takes one command, the Finish, and discards it unanswered as it returns;
        // finish must then report the writer stopped instead of waiting.
        std::thread dying([rx = std::move(rx)]() mutable { (void)rx.recv_blocking(); });
        auto r = finish(tx);
        dying.join();
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().display(), stopped);
    }
}

// The writer's backlog: a reservation waits while the queued bytes would pass
// the limit, one larger than the limit passes alone, and the bytes come back
// once the writer thread has handled the append that carried them.
TEST(JsonWriterBacklogBound, ReservationsWaitForRoomAndComeBackWithTheirAppend) {
    // A backlog that lets at most 100 bytes be queued at once.
    auto backlog = JsonWriterBacklog::create(100);
    Runtime rt{2};
    rt.block_on([&]() -> Task<void> {
        auto a = co_await backlog->reserve(60);
        // 60 + 40 fills the limit exactly, which is still allowed.
        auto b = co_await backlog->reserve(40);
        EXPECT_EQ(backlog->queued(), 100u);
        std::atomic<bool> got{false};
        auto waiter = vessard::runtime::spawn([&]() -> Task<void> {
            auto c = co_await backlog->reserve(30);
            got = true;
        });
        co_await vessard::runtime::sleep_for(20ms);
        EXPECT_FALSE(got.load()) << "100 + 30 is past the limit";
        // Releasing 60 leaves 40, and 40 + 30 = 70 fits, so the waiter proceeds; its credit c is
        // dropped when its coroutine ends, returning the 30.
        a.release();
        (void)co_await waiter.join();
        EXPECT_TRUE(got.load());
        EXPECT_EQ(backlog->queued(), 40u);  // the waiter's credit went with it

        // 500 bytes exceed the limit on their own, so the reservation is granted only once nothing
        // is queued, here after b is released.
        auto huge = vessard::runtime::spawn([&]() -> Task<void> { auto d = co_await backlog->reserve(500); });
        co_await vessard::runtime::sleep_for(20ms);
        EXPECT_FALSE(huge.is_finished()) << "waits until nothing else is queued";
        b.release();
        (void)co_await huge.join();
        EXPECT_EQ(backlog->queued(), 0u);
    });

    TempDir tmp;
    WriterThread w;
    auto credit = rt.block_on([&]() -> Task<JsonBacklogCredit> { co_return co_await backlog->reserve(70); });
    open_json_trace(w.tx, "t", tmp.path(), tmp.path() / "t");
    // The credit travels with the append and is returned after the writer thread handles it, so
    // after finish nothing is queued.
    append_json_frame(w.tx, "t", bytes("{\"k\":1}"), 0, std::move(credit));
    ASSERT_TRUE(w.finish("t").has_value());
    EXPECT_EQ(backlog->queued(), 0u);
    EXPECT_EQ(read_file(tmp.path() / "t" / "trace.json"), "[{\"k\":1}]");
}

TEST(TraceJsonWriterBuffering, NothingReachesTheFileBelowFourMiBAndEverythingAtIt) {
    TempDir tmp;
    auto opened = TraceJsonWriter::open(tmp.path(), tmp.path() / "w");
    ASSERT_TRUE(opened.has_value());
    TraceJsonWriter w = std::move(*opened);
    const fs::path file = tmp.path() / "w" / "trace.json";
    // "[" + 1023 elements of 4 KiB + commas stays below 4,194,304 bytes.
    const std::string element = "\"" + std::string(4094, 'a') + "\"";  // 4096 bytes
    std::uint64_t expected_pending = 0;
    // 1023 × 4097 = 4,191,231 bytes, still below 4,194,304.
    for (int i = 0; i < 1023; ++i) {
        ASSERT_TRUE(w.append_raw(bytes(element)).has_value());
        expected_pending += element.size() + 1;  // "[" or ","
    }
    EXPECT_EQ(w.pending_bytes(), expected_pending);
    EXPECT_LT(expected_pending, TraceJsonWriter::kFlushThreshold);
    EXPECT_EQ(fs::file_size(file), 0u);
    EXPECT_EQ(w.bytes_written(), 0u);

    // The element that makes `pending` reach 4 MiB sends all of it out.
    ASSERT_TRUE(w.append_raw(bytes(element)).has_value());
    expected_pending += element.size() + 1;
    EXPECT_GE(expected_pending, TraceJsonWriter::kFlushThreshold);
    EXPECT_EQ(w.pending_bytes(), 0u);
    EXPECT_EQ(w.bytes_written(), expected_pending);
    EXPECT_EQ(fs::file_size(file), expected_pending);

    // Below the threshold again; finish writes the rest and the bracket.
    ASSERT_TRUE(w.append_value(nlohmann::ordered_json{{"k", 1}}).has_value());
    EXPECT_EQ(fs::file_size(file), expected_pending);
    // finish consumes the writer, writes what is pending plus the closing bracket and returns the
    // file's total size: the flushed bytes plus the 9 bytes of ,{"k":1}].
    auto total = std::move(w).finish();
    ASSERT_TRUE(total.has_value());
    EXPECT_EQ(*total, expected_pending + std::string(",{\"k\":1}]").size());
    EXPECT_EQ(fs::file_size(file), *total);
    const std::string content = read_file(file);
    EXPECT_EQ(content.front(), '[');
    EXPECT_EQ(content.substr(content.size() - 9), ",{\"k\":1}]");
}

TEST(TraceJsonWriterBuffering, AnElementOfPendingsCapacityGoesOutAtOnceAfterWhatIsPending) {
    TempDir tmp;
    auto opened = TraceJsonWriter::open(tmp.path(), tmp.path());
    ASSERT_TRUE(opened.has_value());
    TraceJsonWriter w = std::move(*opened);
    const fs::path file = tmp.path() / "trace.json";
    // Counting its quotes, below is one byte under kPendingCapacity and large is exactly
    // kPendingCapacity.
    const std::string below = "\"" + std::string(TraceJsonWriter::kPendingCapacity - 3, 'x') + "\"";  // capacity - 1
    const std::string large = "\"" + std::string(TraceJsonWriter::kPendingCapacity - 2, 'y') + "\"";  // capacity

    ASSERT_TRUE(w.append_raw(bytes("1")).has_value());
    ASSERT_TRUE(w.append_raw(bytes(below)).has_value());
    EXPECT_EQ(fs::file_size(file), 0u);  // still pending
    // An element of full capacity is written together with everything pending before it, so the
    // file holds [1, below, a comma and large, in that order.
    ASSERT_TRUE(w.append_raw(bytes(large)).has_value());
    const std::string expected_out = "[1," + below + "," + large;
    EXPECT_EQ(w.pending_bytes(), 0u);
    EXPECT_EQ(w.bytes_written(), expected_out.size());
    EXPECT_EQ(read_file(file), expected_out);

    // A small element after that stays pending until finish adds ",2]", 3 more bytes.
    ASSERT_TRUE(w.append_raw(bytes("2")).has_value());
    EXPECT_EQ(read_file(file), expected_out);
    auto total = std::move(w).finish();
    ASSERT_TRUE(total.has_value());
    EXPECT_EQ(read_file(file), expected_out + ",2]");
    EXPECT_EQ(*total, expected_out.size() + 3);
}

TEST(TraceJsonWriterBuffering, ClosingWithoutFinishKeepsOnlyWhatWasWrittenOut) {
    TempDir tmp;
    const std::string element = "\"" + std::string(2 * 1024 * 1024, 'b') + "\"";
    {
        auto w = TraceJsonWriter::open(tmp.path(), tmp.path());
        ASSERT_TRUE(w.has_value());
        ASSERT_TRUE(w->append_raw(bytes(element)).has_value());
        // Each element is 2 MiB plus 2 bytes, so "[" plus two elements and a comma make 4,194,310
        // bytes, past 4,194,304, and are written out.
        ASSERT_TRUE(w->append_raw(bytes(element)).has_value());  // reaches 4 MiB: written out
        ASSERT_TRUE(w->append_raw(bytes("1")).has_value());      // stays pending
    }
    const std::string content = read_file(tmp.path() / "trace.json");
    // Dropping the writer without finish loses the pending ",1" and writes no closing bracket.
    EXPECT_EQ(content, "[" + element + "," + element);
}

TEST(WholeFileTraceJson, FramesGetIndexAndNullFrameAfterTheirOwnKeys) {
    TempDir tmp;
    std::vector<nlohmann::ordered_json> frames;
    for (int i = 0; i < 3; ++i) {
        nlohmann::ordered_json f;
        f["timestamp"] = 0.5 * i;
        f["width"] = 640;
        f["height"] = 480;
        if (i == 2) f["dtype"] = "float16";
        // wrap_frame appends each frame, and its index comes from its position in the list, 0 to 2
        // here.
        wrap_frame(frames, std::move(f));
    }
    const fs::path dir = tmp.path() / "7" / "DEPTH_IMAGES" / "t";
    auto r = write_trace_json(std::move(frames), tmp.path(), dir);
    ASSERT_TRUE(r.has_value()) << r.error().display();
    const std::string expected =
        "[{\"timestamp\":0.0,\"width\":640,\"height\":480,\"frame\":null,\"frame_idx\":0},"
        "{\"timestamp\":0.5,\"width\":640,\"height\":480,\"frame\":null,\"frame_idx\":1},"
        "{\"timestamp\":1.0,\"width\":640,\"height\":480,\"dtype\":\"float16\",\"frame\":null,\"frame_idx\":2}]";
    // Each frame's own keys come first, including the third frame's extra dtype, followed by frame
    // as null and frame_idx; timestamps are written as 0.0, 0.5 and 1.0.
    EXPECT_EQ(read_file(dir / "trace.json"), expected);
    EXPECT_EQ(*r, expected.size());

    // An empty frame list still writes "[]", 2 bytes.
    auto empty = write_trace_json({}, tmp.path(), tmp.path() / "none");
    ASSERT_TRUE(empty.has_value());
    EXPECT_EQ(*empty, 2u);
    EXPECT_EQ(read_file(tmp.path() / "none" / "trace.json"), "[]");

    test_support::write_file(tmp.path() / "file", "x");
    // A regular file in the path stops the directory from being created, which gives an Open error
    // whose message names the metadata file's directory.
    auto bad = write_trace_json({}, tmp.path(), tmp.path() / "file" / "sub");
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().kind, VideoMetadataError::Kind::Open);
    EXPECT_EQ(bad.error().display().rfind("failed to open metadata file " + (tmp.path() / "file" / "sub").string(), 0),
              0u);
}
