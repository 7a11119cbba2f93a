// Fuzz target: the notification stream's frame splitter. Input: one byte n,
// then n bytes that give the sizes of the pieces the stream is cut into (the
// last piece takes what is left), then the stream. However the stream is
// cut, the splitter must give the frames it gives for the stream fed whole,
// keep the same incomplete rest, and agree with the one-shot parse_sse_frame.
#include "tests/fuzz/fuzz_input.hpp"
#include "vessard/src/cloud/watchers/recording_notification_parse.hpp"
#include "vessard_shared/src/config/text.hpp"

#include <string>
#include <vector>

namespace watchers = vessard::cloud::watchers;
using fuzz_support::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz_support::FuzzInput input(data, size);
    const std::size_t cuts = input.byte() % 32;
    const std::string_view sizes = input.take(cuts);
    const std::string_view stream = input.rest();

    watchers::SseFrameSplitter whole;
    const std::vector<std::string> expected = whole.feed(stream);
    for (const std::string& frame : expected) {
        require(!frame.empty());
        require(vessard_shared::config::text::valid_utf8(frame));
    }

    watchers::SseFrameSplitter pieces;
    std::vector<std::string> got;
    std::string_view left = stream;
    for (char c : sizes) {
        const std::size_t n = std::min<std::size_t>(static_cast<std::uint8_t>(c), left.size());
        for (std::string& frame : pieces.feed(left.substr(0, n))) got.push_back(std::move(frame));
        left.remove_prefix(n);
    }
    for (std::string& frame : pieces.feed(left)) got.push_back(std::move(frame));
    require(got == expected);
    require(pieces.buffered() == whole.buffered());
    require(pieces.incomplete_frame_error().has_value() == whole.incomplete_frame_error().has_value());
    require(whole.incomplete_frame_error().has_value() == (whole.buffered() > watchers::kMaxIncompleteFrameBytes));

    // A chunk without bytes completes nothing.
    require(pieces.feed({}).empty());
    require(pieces.buffered() == whole.buffered());

    std::string buffer(stream);
    require(watchers::parse_sse_frame(buffer) == expected);
    require(buffer.size() == whole.buffered());
    // What stays holds no complete frame: parsing it again takes nothing.
    const std::string rest = buffer;
    require(watchers::parse_sse_frame(buffer).empty() && buffer == rest);
    return 0;
}
