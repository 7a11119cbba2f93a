// The organisation id read from config.json, and the recordings-root path
// comparison of the daemon body.
#include "vessard/src/cli/daemon.hpp"
#include "vessard/src/cloud/org_id.hpp"
#include "vessard_shared/src/log.hpp"

#include "support.hpp"

#include <gtest/gtest.h>

namespace {

using namespace daemon_test;
using vessard::cloud::read_org_id;
namespace log = vessard_shared::log;

TEST(OrgId, ConfigJsonCases) {
    struct Case {
        std::optional<std::string> content;  // none: no file
        std::optional<std::string> org_id;
        bool warns;
        const char* error = nullptr;  // the WARN's `error`, when checked
    };
    const Case cases[] = {
        {std::nullopt, std::nullopt, false},
        {"{}", std::nullopt, false},
        {R"({"current_org_id": null})", std::nullopt, false},
        {R"({"current_org_id": ""})", std::string(""), false},
        {R"({"api_key": "k", "access_token": "t", "current_org_id": "org-7", "x": [1]})", std::string("org-7"), false},
        {R"({"current_org_id": 12})", std::nullopt, true, "invalid type: integer, expected a string at line 1 column 21"},
        {"not json", std::nullopt, true, "expected ident at line 1 column 2"},
        // The array form holds the members by position.
        {R"(["org-9"])", std::string("org-9"), false},
        {R"([12])", std::nullopt, true},
        {R"("current_org_id")", std::nullopt, true, "invalid type: a string, expected struct ConfigShape at line 1 column 16"},
        {R"({"current_org_id": "a", "current_org_id": "b"})", std::nullopt, true,
         "duplicate field `current_org_id` at line 1 column 40"},
        // The message never quotes the file: it holds the key and the token.
        {"{\"api_key\": \"sk-secret\",\n \"current_org_id\": [\"sk-secret\"]}", std::nullopt, true,
         "invalid type: a sequence, expected a string at line 2 column 20"},
        {R"({"access_token": "sk-secret"} sk-secret)", std::nullopt, true, "trailing characters at line 1 column 31"},
        {"{\"current_org_id\": \"\xff\"}", std::nullopt, true, "invalid unicode code point at line 1 column 21"},
        {R"({"nested": {"current_org_id": "a"}, "current_org_id": "b"})", std::string("b"), false},
    };
    for (const auto& c : cases) {
        TempDir dir;
        const fs::path path = dir.path() / "config.json";
        if (c.content) write_file(path, *c.content);
        log::ScopedCapture cap;
        EXPECT_EQ(read_org_id(path), c.org_id) << c.content.value_or("<no file>");
        auto warning = cap.log().find("failed to parse config.json; ignoring org_id until it is valid");
        EXPECT_EQ(warning.has_value(), c.warns) << c.content.value_or("<no file>");
        if (warning) {
            EXPECT_EQ(warning->target, "vessard::cloud");
            EXPECT_EQ(warning->field("path"), path.string());
            ASSERT_TRUE(warning->field("error").has_value());
            if (c.error) {
                EXPECT_EQ(*warning->field("error"), c.error) << *c.content;
            }
        }
    }
}

TEST(OrgId, DirectoryInPlaceOfTheFileIsSilent) {
    TempDir dir;
    fs::create_directories(dir.path() / "config.json");
    log::ScopedCapture cap;
    EXPECT_EQ(read_org_id(dir.path() / "config.json"), std::nullopt);
    EXPECT_TRUE(cap.log().events().empty());
}

TEST(RecordingsRootCheck, PathsCompareByComponents) {
    using vessard::cli::same_path_components;
    struct Case {
        const char* configured;
        const char* root;
        bool same;
    };
    const Case cases[] = {
        {"/data/rec", "/data/rec", true},
        {"/data/rec/", "/data/rec", true},
        {"/data//rec", "/data/rec", true},
        {"/data/./rec/.", "/data/rec", true},
        {"/data/../data/rec", "/data/rec", false},
        {"data/rec", "/data/rec", false},
        {"./rec", "rec", false},
        {"./rec/", "./rec", true},
        {"/data/other", "/data/rec", false},
    };
    for (const auto& c : cases) EXPECT_EQ(same_path_components(c.configured, c.root), c.same) << c.configured;
}

}  // namespace
