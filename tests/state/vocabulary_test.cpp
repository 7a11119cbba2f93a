// Status vocabularies, row decoding and the timestamp form.
#include "state_test_support.hpp"

#include <cmath>
#include <vector>

namespace {

using namespace state_test;
using namespace std::chrono;

template <typename E>
void expect_round_trip(const std::vector<std::string>& texts) {
    // Each text must parse to the enumerator whose numeric value is its position in the list and
    // then print back unchanged, so the list fixes both the spelling and the declaration order.
    for (std::size_t i = 0; i < texts.size(); ++i) {
        auto v = parse_status<E>(texts[i]);
        ASSERT_TRUE(v.has_value()) << texts[i];
        EXPECT_EQ(static_cast<std::size_t>(*v), i) << texts[i];
        EXPECT_EQ(as_str(*v), texts[i]);
    }
}

TEST(Vocabulary, EveryTextRoundTripsInOrder) {
    expect_round_trip<TraceWriteStatus>({"pending", "initializing", "writing", "pending_metadata", "written", "failed"});
    expect_round_trip<TraceRegistrationStatus>({"pending", "registering", "registered", "retrying", "failed"});
    expect_round_trip<TraceUploadStatus>(
        {"pending", "queued", "uploading", "paused", "uploaded", "retrying", "failed"});
    expect_round_trip<ProgressReportStatus>({"pending", "reporting", "reported"});
    expect_round_trip<TraceErrorCode>({"unknown", "write_failed", "encode_failed", "upload_failed", "disk_full",
                                       "network_error", "progress_report_error", "recording_cancelled"});
}

TEST(Vocabulary, ParsingIsExact) {
    // Case, trailing spaces and the empty string are all rejected, as are words valid only in
    // other vocabularies. The error quotes the input exactly.
    for (const char* bad : {"Written", "WRITTEN", "written ", "", "retrying", "paused", "reporting"}) {
        auto r = parse_status<TraceWriteStatus>(bad);
        ASSERT_FALSE(r.has_value()) << bad;
        EXPECT_EQ(r.error().display(), std::string("invalid TraceWriteStatus value: '") + bad + "'");
    }
    // retrying, paused and reporting are each accepted only by the vocabularies that list them.
    EXPECT_TRUE(parse_status<TraceRegistrationStatus>("retrying").has_value());
    EXPECT_TRUE(parse_status<TraceUploadStatus>("retrying").has_value());
    EXPECT_TRUE(parse_status<TraceUploadStatus>("paused").has_value());
    EXPECT_FALSE(parse_status<TraceRegistrationStatus>("paused").has_value());
    EXPECT_TRUE(parse_status<ProgressReportStatus>("reporting").has_value());
    EXPECT_FALSE(parse_status<TraceUploadStatus>("reporting").has_value());
}

TEST(Timestamps, FormatUsesTheShortestExactFraction) {
    const Timestamp base = sys_days(year(2025) / 1 / 2) + hours(3) + minutes(4) + seconds(5);
    // With a zero fraction only whole seconds are printed; otherwise 3, 6 or 9 digits, whichever
    // is the shortest that stays exact.
    EXPECT_EQ(format_timestamp(base), "2025-01-02 03:04:05");
    EXPECT_EQ(format_timestamp(base + milliseconds(123)), "2025-01-02 03:04:05.123");
    EXPECT_EQ(format_timestamp(base + microseconds(123456)), "2025-01-02 03:04:05.123456");
    EXPECT_EQ(format_timestamp(base + nanoseconds(123456789)), "2025-01-02 03:04:05.123456789");
    // 1 ns needs all 9 digits and 999999 µs needs 6; both read back to the same instant.
    for (auto t : {base, base + milliseconds(123), base + nanoseconds(1), base + microseconds(999999)})
        EXPECT_EQ(parse_timestamp(format_timestamp(t)), t);
    // The parser also accepts a T separator, a Z suffix and a one-digit fraction: .5 reads as 500
    // ms.
    EXPECT_EQ(parse_timestamp("2025-01-02T03:04:05.5Z"), base + milliseconds(500));
    // Rejected: a date alone, month 13, a dot with no digits, trailing text and ten fraction
    // digits.
    for (const char* bad : {"2025-01-02", "2025-13-02 03:04:05", "2025-01-02 03:04:05.", "2025-01-02 03:04:05 x",
                            "2025-01-02 03:04:05.1234567890"})
        EXPECT_FALSE(parse_timestamp(bad).has_value()) << bad;
    // Text order is time order, also across a missing fraction.
    EXPECT_LT(format_timestamp(base), format_timestamp(base + nanoseconds(1)));
    // A text without a fraction is a prefix of any same-second text that has one, so it sorts
    // first; .999 still sorts before the next second.
    EXPECT_LT(format_timestamp(base + milliseconds(999)), format_timestamp(base + seconds(1)));
}

TEST(Timestamps, CutOffs) {
    const Timestamp now = sys_days(year(2025) / 1 / 2) + hours(3);
    EXPECT_EQ(cutoff_from_settle_age(now, 0.2), now - milliseconds(200));
    // 0.0015 s gives 1 ms, not 2, so the age is cut down to whole milliseconds.
    EXPECT_EQ(cutoff_from_settle_age(now, 0.0015), now - milliseconds(1));
    EXPECT_EQ(cutoff_from_settle_age(now, 0.0), now);
    // A NaN age counts as zero, giving now itself.
    EXPECT_EQ(cutoff_from_settle_age(now, std::nan("")), now);
    EXPECT_EQ(cutoff_from_seconds(now, 30), now - seconds(30));
}

class RowDecoding : public StoreFixture {};

TEST_F(RowDecoding, BadStoredTextsNameTheirColumn) {
    struct Case {
        std::string setup;
        std::string error;
    };
    seed_trace("t", 1);
    const std::vector<Case> cases = {
        {"UPDATE traces SET write_status = 'done'",
         "error occurred while decoding column write_status: invalid TraceWriteStatus value: 'done'"},
        {"UPDATE traces SET write_status = 'pending', error_code = 'oops'",
         "error occurred while decoding column error_code: invalid TraceErrorCode value: 'oops'"},
        // Two bad columns: the write status is reported.
        {"UPDATE traces SET error_code = NULL, write_status = 'done', upload_status = 'nope'",
         "error occurred while decoding column write_status: invalid TraceWriteStatus value: 'done'"},
    };
    // The setups run in order on one row, so each one also resets what the previous one broke.
    for (const auto& c : cases) {
        sql(c.setup);
        auto r = run([&]() -> Task<StoreResult<std::optional<TraceRow>>> { co_return co_await store->get_trace("t"); });
        ASSERT_FALSE(r.has_value()) << c.setup;
        // The message names the column first, then gives the parse error for the stored text.
        EXPECT_EQ(r.error().display(), c.error);
    }
    // Restores valid texts; a NULL error_code then reads as an absent value, not an error.
    sql("UPDATE traces SET write_status = 'written', upload_status = 'pending', error_code = NULL");
    auto ok = run([&]() -> Task<StoreResult<std::optional<TraceRow>>> { co_return co_await store->get_trace("t"); });
    ASSERT_TRUE(ok && *ok);
    EXPECT_FALSE((*ok)->error_code.has_value());
}

TEST_F(RowDecoding, ABadRecordingFailsTheWholeList) {
    auto created = run([&]() -> Task<StoreResult<RecordingRow>> {
        co_return co_await store->create_recording("r", 1, std::nullopt, 5);
    });
    ASSERT_TRUE(created);
    // A new recording starts with progress pending, a reported count of 0 and equal creation and
    // update times.
    EXPECT_EQ(created->progress_reported, ProgressReportStatus::Pending);
    EXPECT_EQ(created->expected_trace_count_reported, 0);
    EXPECT_EQ(created->created_at, created->last_updated);
    sql("UPDATE recordings SET progress_reported = 'done'");
    auto list = run([&]() -> Task<StoreResult<std::vector<RecordingRow>>> { co_return co_await store->list_recordings(); });
    ASSERT_FALSE(list.has_value());
    // One bad row fails the whole list instead of being skipped.
    EXPECT_EQ(list.error().display(),
              "error occurred while decoding column progress_reported: invalid ProgressReportStatus value: 'done'");
    ASSERT_TRUE(list.error().cause().has_value());
    // display adds the column prefix, while cause holds only the inner parse message.
    EXPECT_EQ(*list.error().cause(), "invalid ProgressReportStatus value: 'done'");
}

}  // namespace
