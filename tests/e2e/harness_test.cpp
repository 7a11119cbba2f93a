// What the harness gives the programs a test starts, beyond the environment
// the test names.
#include <gtest/gtest.h>

#include <memory>

#include "tests/e2e/harness.hpp"
#include "tests/support/child.hpp"
#include "tests/support/env.hpp"

namespace {

using namespace e2e;

// A sanitized build's settings (where reports go, above all) reach every
// child, whichever way it is spawned, unless the test sets one itself.
TEST(E2eHarness, ChildrenTakeTheTestProcessSanitizerSettings) {
    std::vector<std::unique_ptr<testkit::ScopedEnv>> set;
    for (const char* name : testkit::kSanitizerOptions) {
        set.push_back(std::make_unique<testkit::ScopedEnv>(name, std::string("log_path=/tmp/from-test-") + name));
    }
    const EnvMap env{{"PATH", "/usr/bin:/bin"}, {"TSAN_OPTIONS", "set-by-the-test"}};
    const fs::path io = fs::temp_directory_path() / ("vessard-e2e-harness-" + std::to_string(::getpid()));

    auto spawned = Process("/usr/bin/env", {}, env, io).wait(30s);
    auto run = testkit::run_process("/usr/bin/env", {}, env);
    std::error_code ec;
    fs::remove_all(io, ec);

    for (const auto& [how, printed] : {std::pair{"e2e::Process", spawned.out}, std::pair{"run_process", run.out}}) {
        SCOPED_TRACE(how);
        const std::string out = "\n" + printed;
        EXPECT_NE(out.find("\nASAN_OPTIONS=log_path=/tmp/from-test-ASAN_OPTIONS\n"), std::string::npos) << out;
        EXPECT_NE(out.find("\nUBSAN_OPTIONS=log_path=/tmp/from-test-UBSAN_OPTIONS\n"), std::string::npos) << out;
        EXPECT_NE(out.find("\nLSAN_OPTIONS=log_path=/tmp/from-test-LSAN_OPTIONS\n"), std::string::npos) << out;
        EXPECT_NE(out.find("\nTSAN_OPTIONS=set-by-the-test\n"), std::string::npos) << out;
        EXPECT_NE(out.find("\nPATH=/usr/bin:/bin\n"), std::string::npos) << out;
    }
}

}  // namespace
