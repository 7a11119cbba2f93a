// Available parallelism (affinity and cgroup quota), and a runtime whose
// worker threads cannot all be made.
#include "vessard/src/runtime/parallelism.hpp"
#include "vessard/src/runtime/task.hpp"

#include <gtest/gtest.h>

#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <system_error>

using namespace vessard::runtime;

namespace {

// Runs `body` in a forked child and returns its wait status.
template <typename F>
int in_child(F body) {
    pid_t pid = ::fork();
    if (pid == 0) {
        int code = 1;
        try {
            code = body();
        } catch (...) {
            code = 2;
        }
        std::_Exit(code);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return status;
}

}  // namespace

TEST(Parallelism, CgroupQuotaTexts) {
    struct Case {
        std::string text;
        std::optional<std::size_t> want;
    };
    for (const Case& c : {Case{"max 100000\n", std::nullopt}, Case{"200000 100000\n", 2}, Case{"150000 100000", 2},
                          Case{"50000 100000\n", 1}, Case{"100000 100000\n", 1}, Case{"garbage", std::nullopt},
                          Case{"-1 100000", std::nullopt}, Case{"", std::nullopt}}) {
        EXPECT_EQ(detail::cpu_max_quota(c.text), c.want) << c.text;
    }
    EXPECT_EQ(detail::cfs_quota("-1\n", "100000\n"), std::nullopt);
    EXPECT_EQ(detail::cfs_quota("250000\n", "100000\n"), 3u);
    EXPECT_EQ(detail::cfs_quota("x", "100000"), std::nullopt);
}

TEST(Parallelism, FollowsTheAffinityMask) {
    auto all = available_parallelism();
    ASSERT_TRUE(all.has_value());
    EXPECT_GE(*all, 1u);
    // Pinned to one processor, the process may use one.
    int status = in_child([] {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(sched_getcpu(), &one);
        if (::sched_setaffinity(0, sizeof(one), &one) != 0) return 3;
        return available_parallelism() == std::optional<std::size_t>(1) ? 0 : 4;
    });
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// Worker threads that cannot all be made (no address space for their stacks)
// are a catchable error, not a call to std::terminate.
TEST(RuntimeBuild, ThreadsThatCannotBeMadeAreAnError) {
    int status = in_child([] {
        rlimit limit{};
        ::getrlimit(RLIMIT_AS, &limit);
        // Room for the process as it is, not for 1,000 thread stacks.
        limit.rlim_cur = 512ull << 20;
        if (::setrlimit(RLIMIT_AS, &limit) != 0) return 3;
        try {
            Runtime rt(1000);
            return 4;
        } catch (const std::system_error&) {
            return 0;
        }
    });
    ASSERT_TRUE(WIFEXITED(status)) << "child ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(WEXITSTATUS(status), 0);
}
#endif
