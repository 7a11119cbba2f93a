// The fuzzer's seed corpus, run as an ordinary test: nothing in it may crash
// the decoder, the valid seeds must come back byte for byte, and whatever
// decodes must re-encode to bytes that decode to the same encoding again.
#include "vessard_shared/src/ipc_messages.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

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
