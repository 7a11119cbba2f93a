// The fuzzers' seed corpora, run as an ordinary test: nothing in it may crash
// the decoder, the valid seeds must come back byte for byte, and whatever
// decodes must re-encode to bytes that decode to the same encoding again.
#include "tests/shared/codec/fuzz/query_roundtrip.hpp"
#include "vessard_shared/src/ipc_messages.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>

namespace ipc = vessard_shared::ipc;
namespace fs = std::filesystem;

TEST(CodecCorpus, SeedsDecodeWithoutHarm) {
    const fs::path dir = fs::path(VESSARD_SOURCE_DIR) / "tests/shared/codec/corpus";
    ASSERT_TRUE(fs::is_directory(dir)) << dir;
    std::size_t files = 0, valid = 0;
    for (const auto& entry : fs::directory_iterator(dir)) {
        if (!entry.is_regular_file()) continue;
        ++files;
        const std::string name = entry.path().filename().string();
        std::ifstream in(entry.path(), std::ios::binary);
        const ipc::Bytes bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        auto decoded = ipc::Envelope::decode(bytes);
        if (name.starts_with("valid-")) {
            ++valid;
            ASSERT_TRUE(decoded) << name << ": " << decoded.error().display();
            auto again = ipc::Envelope::encode(*decoded);
            ASSERT_TRUE(again) << name;
            EXPECT_EQ(*again, bytes) << name;
        } else if (name.starts_with("invalid-")) {
            EXPECT_FALSE(decoded) << name;
        }
        if (decoded) {
            auto first = ipc::Envelope::encode(*decoded);
            ASSERT_TRUE(first) << name;
            auto second = ipc::Envelope::decode(*first);
            ASSERT_TRUE(second) << name;
            EXPECT_EQ(ipc::Envelope::encode(*second).value(), *first) << name;
        }
    }
    EXPECT_GE(files, 5u);
    EXPECT_GE(valid, 3u);
}

// The query services' seeds: a selector byte, then one message.
TEST(CodecCorpus, QuerySeedsDecodeWithoutHarm) {
    const fs::path dir = fs::path(VESSARD_SOURCE_DIR) / "tests/shared/codec/corpus_queries";
    ASSERT_TRUE(fs::is_directory(dir)) << dir;
    std::set<std::uint8_t> selectors;
    for (const auto& entry : fs::directory_iterator(dir)) {
        if (!entry.is_regular_file()) continue;
        const std::string name = entry.path().filename().string();
        std::ifstream in(entry.path(), std::ios::binary);
        const ipc::Bytes bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        ASSERT_FALSE(bytes.empty()) << name;
        const bool decoded = codec_fuzz::query_round_trip(bytes.data(), bytes.size());
        if (name.starts_with("valid-")) {
            EXPECT_TRUE(decoded) << name;
            selectors.insert(static_cast<std::uint8_t>(bytes[0] % codec_fuzz::kQueryMessageTypes));
        } else if (name.starts_with("invalid-")) {
            EXPECT_FALSE(decoded) << name;
        }
    }
    // Every message type has a valid seed.
    EXPECT_EQ(selectors.size(), codec_fuzz::kQueryMessageTypes);
}
