// The organisation id read from config.json, the one reader of that file
// whatever stands at its path, and the recordings-root path comparison of the
// daemon body.
#include "vessard/src/api/config_file.hpp"
#include "vessard/src/cli/daemon.hpp"
#include "vessard/src/cloud/org_id.hpp"
#include "vessard_shared/src/log.hpp"

#include "support.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>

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

// Runs `probe` in a child process, so that a reader that blocks or grows
// without bound fails its case instead of hanging the suite or exhausting
// the machine: the child is killed after `limit` and, outside sanitizer
// builds (whose shadow memory needs the room), may use 512 MiB at most. The
// probe's text, or none when the child hung, died or ran out of memory.
std::optional<std::string> in_child(const std::function<std::string()>& probe,
                                    std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
    const pid_t pid = ::fork();
    if (pid < 0) return std::nullopt;
    if (pid == 0) {
        ::close(fds[0]);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
        const rlimit cap{512ull << 20, 512ull << 20};
        ::setrlimit(RLIMIT_AS, &cap);
#endif
        int code = 1;
        try {
            const std::string out = probe();
            code = ::write(fds[1], out.data(), out.size()) == static_cast<ssize_t>(out.size()) ? 0 : 1;
        } catch (...) {
        }
        ::_exit(code);
    }
    ::close(fds[1]);
    std::string out;
    bool hung = false;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            hung = true;
            break;
        }
        pollfd p{fds[0], POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        char buf[4096];
        const ssize_t n = ::read(fds[0], buf, sizeof buf);
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    if (hung) ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (hung || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    return out;
}

// Whatever stands at the path, the reader answers at once with the bytes of
// a regular file within the cap or an error, and the org id is then that of
// the file or none, without a log event.
TEST(OrgId, ReaderNeverWaitsNorGrowsWhateverStandsAtThePath) {
    const std::string valid = R"({"api_key": "k", "current_org_id": "org-7"})";
    // Valid JSON of exactly `size` bytes naming org-7.
    const auto padded = [&](std::size_t size) {
        std::string bytes = R"({"current_org_id": "org-7", "pad": ")";
        const std::string tail = "\"}";
        bytes += std::string(size - bytes.size() - tail.size(), ' ');
        return bytes + tail;
    };
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> make;  // puts something at the path
        std::string read;                           // "<n> bytes" or the reader's error text
        std::optional<std::string> org_id;
    };
    const Case cases[] = {
        {"valid file", [&](const fs::path& p) { write_file(p, valid); },
         std::to_string(valid.size()) + " bytes", "org-7"},
        {"link to a valid file",
         [&](const fs::path& p) {
             write_file(p.parent_path() / "real.json", valid);
             fs::create_symlink(p.parent_path() / "real.json", p);
         },
         std::to_string(valid.size()) + " bytes", "org-7"},
        {"file of exactly the cap", [&](const fs::path& p) { write_file(p, padded(vessard::api::kConfigFileCap)); },
         std::to_string(vessard::api::kConfigFileCap) + " bytes", "org-7"},
        {"missing", [](const fs::path&) {}, "No such file or directory (os error 2)", std::nullopt},
        {"directory", [](const fs::path& p) { fs::create_directories(p); }, "Is a directory (os error 21)",
         std::nullopt},
        {"file over the cap", [&](const fs::path& p) { write_file(p, padded(vessard::api::kConfigFileCap + 1)); },
         "File too large (os error 27)", std::nullopt},
        {"FIFO without a writer", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
         "not a regular file", std::nullopt},
        // A writer that never writes: a blocking read would wait for ever.
        {"FIFO held open by a silent writer",
         [](const fs::path& p) {
             ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0);
             ASSERT_GE(::open(p.c_str(), O_RDWR | O_NONBLOCK), 0);  // left open in this child only
         },
         "not a regular file", std::nullopt},
        {"link to /dev/zero", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }, "not a regular file",
         std::nullopt},
    };
    for (const auto& c : cases) {
        TempDir dir;
        const fs::path path = dir.path() / "config.json";
        auto answer = in_child([&]() -> std::string {
            c.make(path);
            const auto read = vessard::api::read_config_file(path);
            log::ScopedCapture cap;
            const auto org = read_org_id(path);
            return (read ? std::to_string(read->size()) + " bytes" : read.error()) + "|" + org.value_or("<none>") +
                   "|" + std::to_string(cap.log().events().size()) + " events";
        });
        if (!answer) {
            ADD_FAILURE() << c.name << ": the read hung or ran out of memory";
            continue;
        }
        EXPECT_EQ(*answer, c.read + "|" + c.org_id.value_or("<none>") + "|0 events") << c.name;
    }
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
