/*
 * Tests how the daemon's configuration and file locations come from the environment.
 * env_config_overrides reads single variables into a DaemonConfig and leaves a field unset when
 * its value is empty or rejected. resolve_effective_config layers explicit overrides over the
 * environment, over either a named profile or computed defaults. The paths helpers derive the
 * database, recordings, log and pid locations from HOME and the KORVALITH_DAEMON_* variables.
 * directory_bytes sizing and the behaviour with no home directory are tested as well.
 */
#include "vessard_shared/src/config/env.hpp"
#include "vessard_shared/src/config/resolve.hpp"
#include "vessard_shared/src/paths.hpp"

#include "config_test_support.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>

namespace cfg = vessard_shared::config;
namespace paths = vessard_shared::paths;
namespace fs = std::filesystem;
using cfg::DaemonConfig;
using vessard_test::ScopedEnv;
using vessard_test::TempDir;

// The test expects that a fresh ScopedEnv leaves none of the read variables visible. Equality with
// a default record then shows that no field gets filled in on its own.
TEST(EnvOverrides, NothingSetGivesAnEmptyRecord) {
    ScopedEnv env;
    EXPECT_EQ(cfg::env::env_config_overrides(), DaemonConfig{});
}

// Observed rules: byte limits go through parse_bytes, so "10G" gives 10 × 2^30 = 10737418240 and "
// 2m " gives 2 × 2^20. KRV_NUM_THREADS is not trimmed but takes a sign and the full int64 range.
// KRV_OFFLINE maps any non-true word to false. Strings are kept verbatim unless they are not valid
// UTF-8.
TEST(EnvOverrides, EachVariableByItsReading) {
    struct Case {
        const char* var;
        std::string value;
        // An empty lambda means the value is rejected and the record stays default.
        std::function<void(DaemonConfig&)> expect;  // the record that results
    };
    const Case cases[] = {
        {"KRV_STORAGE_LIMIT", "10GB", [](auto& c) { c.storage_limit = 10737418240; }},
        {"KRV_STORAGE_LIMIT", "10G", [](auto& c) { c.storage_limit = 10737418240; }},
        {"KRV_STORAGE_LIMIT", "10 GB", [](auto&) {}},  // the blank belongs to the unit
        {"KRV_BANDWIDTH_LIMIT", " 2m ", [](auto& c) { c.bandwidth_limit = 2097152; }},
        {"KRV_SPOOL_LIMIT", "0", [](auto& c) { c.spool_limit = 0; }},
        {"KRV_SPOOL_LIMIT", "lots", [](auto&) {}},
        {"KRV_NUM_THREADS", "4", [](auto& c) { c.num_threads = 4; }},
        {"KRV_NUM_THREADS", " 4", [](auto&) {}},
        {"KRV_NUM_THREADS", "-3", [](auto& c) { c.num_threads = -3; }},
        {"KRV_NUM_THREADS", "+7", [](auto& c) { c.num_threads = 7; }},
        {"KRV_NUM_THREADS", "-9223372036854775808", [](auto& c) { c.num_threads = INT64_MIN; }},
        {"KRV_NUM_THREADS", "9223372036854775808", [](auto&) {}},
        {"KRV_NUM_THREADS", "4.0", [](auto&) {}},
        {"KRV_NUM_THREADS", "+", [](auto&) {}},
        {"KRV_OFFLINE", "YES", [](auto& c) { c.offline = true; }},
        {"KRV_OFFLINE", "no", [](auto& c) { c.offline = false; }},
        {"KRV_OFFLINE", "banana", [](auto& c) { c.offline = false; }},
        {"KRV_OFFLINE", "", [](auto&) {}},
        {"KRV_KEEP_WAKELOCK_WHILE_UPLOAD", "y", [](auto& c) { c.keep_wakelock_while_upload = true; }},
        {"KRV_RECORDING_REAPER", "0", [](auto& c) { c.recording_reaper = false; }},
        {"KRV_PATH_TO_STORE_RECORD", "~/rec ", [](auto& c) { c.path_to_store_record = "~/rec "; }},
        {"KRV_API_KEY", " key ", [](auto& c) { c.api_key = " key "; }},
        {"KRV_API_KEY", "\xff\xfe", [](auto&) {}},  // not valid UTF-8
        {"KORVALITH_ORG_ID", "org-1", [](auto& c) { c.current_org_id = "org-1"; }},
        {"KRV_VIDEO_CODEC", "whatever", [](auto& c) { c.video_codec = "whatever"; }},
    };
    // ScopedEnv is declared inside the loop, so each row starts from its own environment scope and
    // only its own variable is set.
    for (const auto& c : cases) {
        ScopedEnv env;
        env.set(c.var, c.value);
        DaemonConfig expected;
        c.expect(expected);
        EXPECT_EQ(cfg::env::env_config_overrides(), expected) << c.var << "='" << c.value << "'";
    }
}

// Points HOME and the recordings root into a fresh temporary directory, so profiles and computed
// defaults never touch the real home.
class ResolveTest : public ::testing::Test {
protected:
    void SetUp() override {
        env.set("HOME", home.path().native());
        env.set("KORVALITH_DAEMON_RECORDINGS_ROOT", (home.path() / "rec").native());
    }
    // Places the YAML where profiles expects to find a profile named name.
    void write_profile(const std::string& name, const std::string& yaml) {
        vessard_test::write_file(cfg::profile::profiles_dir(home.path()) / (name + ".yaml"), yaml);
    }
    ScopedEnv env;
    TempDir home;
    // Members are initialised in declaration order, so home must stay above this line.
    // ProfileManager gets the path explicitly because SetUp, which sets HOME, runs only after
    // construction.
    cfg::profile::ProfileManager profiles{home.path()};
};

// Fields the YAML leaves out stay unset. The computed defaults would create home/rec, as a later
// test shows, so its absence proves they were never built.
TEST_F(ResolveTest, NamedProfileIsTakenAsWrittenWithoutDefaults) {
    write_profile("p", "offline: true\n");
    auto r = cfg::resolve_effective_config(profiles, "p");
    ASSERT_TRUE(r.has_value()) << r.error().display();
    DaemonConfig expected;
    expected.offline = true;
    EXPECT_EQ(*r, expected);
    EXPECT_FALSE(fs::exists(home.path() / "rec"));  // no computed default was built
}

// KRV_STORAGE_LIMIT=1k beats the profile's 5, giving 1024. num_threads and api_key still come from
// the file because no variable names them.
TEST_F(ResolveTest, OverridesBeatEnvironmentWhichBeatsTheProfile) {
    write_profile("p", "offline: true\nstorage_limit: 5\nnum_threads: 2\napi_key: from-file\n");

    env.set("KRV_OFFLINE", "no");
    env.set("KRV_STORAGE_LIMIT", "1k");
    auto r = cfg::resolve_effective_config(profiles, "p");
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->offline, false);
    EXPECT_EQ(r->storage_limit, 1024);
    EXPECT_EQ(r->num_threads, 2);
    EXPECT_EQ(r->api_key, "from-file");

    // Overrides replace only the fields they set; offline keeps the environment's false.
    DaemonConfig overrides;
    overrides.storage_limit = 7;
    overrides.api_key = "from-options";
    r = cfg::resolve_effective_config(profiles, "p", overrides);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->storage_limit, 7);
    EXPECT_EQ(r->api_key, "from-options");
    EXPECT_EQ(r->offline, false);

    env.set("KRV_OFFLINE", "");  // an empty variable is not set
    r = cfg::resolve_effective_config(profiles, "p");
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->offline, true);
}

// Both the error kind and the exact user-facing text are fixed.
TEST_F(ResolveTest, MissingProfileIsNotFound) {
    auto r = cfg::resolve_effective_config(profiles, "ghost");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), cfg::profile::ProfileError::Kind::NotFound);
    EXPECT_EQ(r.error().display(), "Profile 'ghost' not found.");
}

// With no profile name, the defaults are built: the recordings root is created, spool_limit is
// 2147483648 = 2 GiB, and the environment's 6 threads win over the default. Storage and bandwidth
// limits are computed, with bandwidth between 1 MiB and 20 MiB, and the optional strings stay
// empty.
TEST_F(ResolveTest, WithoutANameTheComputedDefaultsAreTheBase) {
    env.set("KRV_NUM_THREADS", "6");
    auto r = cfg::resolve_effective_config(profiles, std::nullopt);
    ASSERT_TRUE(r.has_value()) << r.error().display();
    const fs::path root = home.path() / "rec";
    EXPECT_TRUE(fs::is_directory(root));
    EXPECT_EQ(r->path_to_store_record, root.native());
    EXPECT_EQ(r->spool_limit, 2147483648);
    EXPECT_EQ(r->num_threads, 6);
    EXPECT_EQ(r->keep_wakelock_while_upload, false);
    EXPECT_EQ(r->offline, false);
    EXPECT_EQ(r->recording_reaper, true);
    EXPECT_FALSE(r->api_key || r->current_org_id || r->video_codec);
    ASSERT_TRUE(r->storage_limit && r->bandwidth_limit);
    EXPECT_GE(*r->storage_limit, 0);
    EXPECT_GE(*r->bandwidth_limit, 1048576);
    EXPECT_LE(*r->bandwidth_limit, 20971520);
}

// A regular file stands where a directory is needed, so home/file/rec cannot be created and the
// defaults fail with the Io kind.
TEST_F(ResolveTest, DefaultsFailWhenTheRecordingsRootCannotBeCreated) {
    vessard_test::write_file(home.path() / "file", "x");
    env.set("KORVALITH_DAEMON_RECORDINGS_ROOT", (home.path() / "file" / "rec").native());
    auto r = cfg::resolve_effective_config(profiles, std::nullopt);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), cfg::profile::ProfileError::Kind::Io);
}

// ---- paths and the runtime snapshot ----

TEST(Paths, LayoutFollowsTheVariables) {
    // log_override is what log_path_override reports. It is set only when
    // KORVALITH_DAEMON_LOG_PATH is.
    struct Case {
        std::vector<std::pair<const char*, const char*>> vars;
        const char* db;
        const char* recordings;
        const char* log;
        std::optional<std::string> log_override;
        const char* pid;
    };
    // Observed layout: recordings and the log sit beside the database's directory, so
    // "~/x/state.db" gives /h/x/recordings. A bare "db.sqlite" gives "recordings", and "/" gives
    // "./recordings". A relative database path or log variable leaves log_path at its default.
    // Recordings and pid variables are kept as given, tilde and all.
    const Case cases[] = {
        {{}, "/h/.korvalith/vessard/state.db", "/h/.korvalith/vessard/recordings", "/h/.korvalith/vessard/daemon.log",
         std::nullopt, "/h/.korvalith/daemon.pid"},
        {{{"KORVALITH_DAEMON_DB_PATH", "~/x/state.db"}}, "/h/x/state.db", "/h/x/recordings", "/h/x/daemon.log",
         std::nullopt, "/h/.korvalith/daemon.pid"},
        {{{"KORVALITH_DAEMON_DB_PATH", "db.sqlite"}}, "db.sqlite", "recordings", "/h/.korvalith/vessard/daemon.log",
         std::nullopt, "/h/.korvalith/daemon.pid"},
        {{{"KORVALITH_DAEMON_DB_PATH", "rel/db.sqlite"}}, "rel/db.sqlite", "rel/recordings",
         "/h/.korvalith/vessard/daemon.log", std::nullopt, "/h/.korvalith/daemon.pid"},
        {{{"KORVALITH_DAEMON_DB_PATH", "/"}}, "/", "./recordings", "/h/.korvalith/vessard/daemon.log", std::nullopt,
         "/h/.korvalith/daemon.pid"},
        {{{"KORVALITH_DAEMON_DB_PATH", "/d/state.db"}, {"KORVALITH_DAEMON_LOG_PATH", "logs/d.log"}}, "/d/state.db",
         "/d/recordings", "/h/.korvalith/vessard/daemon.log", "logs/d.log", "/h/.korvalith/daemon.pid"},
        {{{"KORVALITH_DAEMON_LOG_PATH", "~/l/d.log"}}, "/h/.korvalith/vessard/state.db",
         "/h/.korvalith/vessard/recordings", "/h/l/d.log", "/h/l/d.log", "/h/.korvalith/daemon.pid"},
        {{{"KORVALITH_DAEMON_RECORDINGS_ROOT", "~/rec"}, {"KORVALITH_DAEMON_PID_PATH", "~/p.pid"}},
         "/h/.korvalith/vessard/state.db", "~/rec", "/h/.korvalith/vessard/daemon.log", std::nullopt, "~/p.pid"},
    };
    for (const auto& c : cases) {
        ScopedEnv env;
        env.set("HOME", "/h");
        for (const auto& [k, v] : c.vars) env.set(k, v);
        // Labels a failure by the first variable's value, or "defaults" for the empty row.
        const std::string where = c.vars.empty() ? "defaults" : c.vars.front().second;
        EXPECT_EQ(paths::db_path().value(), fs::path(c.db)) << where;
        EXPECT_EQ(paths::recordings_root().value(), fs::path(c.recordings)) << where;
        EXPECT_EQ(paths::log_path().value(), fs::path(c.log)) << where;
        EXPECT_EQ(paths::log_path_override(), c.log_override ? std::optional<fs::path>(*c.log_override) : std::nullopt)
            << where;
        // The cfg::env accessors must agree with the paths ones for every row.
        EXPECT_EQ(cfg::env::pid_path(), fs::path(c.pid)) << where;
        EXPECT_EQ(cfg::env::db_path(), fs::path(c.db)) << where;
        EXPECT_EQ(cfg::env::recordings_root_path(), fs::path(c.recordings)) << where;
    }
}

// Only a lone "~" or a leading "~/" is expanded. "~user", an inner tilde and the empty path come
// back unchanged.
TEST(Paths, ExpandTilde) {
    ScopedEnv env;
    env.set("HOME", "/h");
    EXPECT_EQ(paths::expand_tilde("~"), fs::path("/h"));
    EXPECT_EQ(paths::expand_tilde("~/a/b"), fs::path("/h/a/b"));
    EXPECT_EQ(paths::expand_tilde("~user/a"), fs::path("~user/a"));
    EXPECT_EQ(paths::expand_tilde("a/~/b"), fs::path("a/~/b"));
    EXPECT_EQ(paths::expand_tilde(""), fs::path(""));
}

TEST(Paths, HomeDirUnavailableTexts) {
    EXPECT_EQ(paths::HomeDirUnavailable{}.display(),
              "could not determine the user's home directory; set KORVALITH_DAEMON_RECORDINGS_ROOT "
              "(or KORVALITH_DAEMON_DB_PATH) to an absolute path");
    EXPECT_EQ(paths::HomeDirUnavailable{}.debug(), "HomeDirUnavailable");
}

// Shows the snapshot does not validate KORVALITH_API_URL. KVS_DEBUG takes true words, so "Yes" is
// true and "2" is false. An empty profile variable counts as unset.
TEST(RuntimeEnv, SnapshotOfTheEnvironment) {
    ScopedEnv env;
    env.set("HOME", "/h");
    auto e = cfg::env::RuntimeEnv::from_env();
    EXPECT_EQ(e.pid_path, fs::path("/h/.korvalith/daemon.pid"));
    EXPECT_EQ(e.db_path, fs::path("/h/.korvalith/vessard/state.db"));
    EXPECT_EQ(e.recordings_root, fs::path("/h/.korvalith/vessard/recordings"));
    EXPECT_EQ(e.api_url, cfg::env::DEFAULT_API_URL);
    EXPECT_TRUE(e.api_url.starts_with("https://"));
    EXPECT_TRUE(e.api_url.ends_with("/api"));
    EXPECT_EQ(e.profile, std::nullopt);
    EXPECT_FALSE(e.debug);

    env.set("KVS_DEBUG", "Yes");
    env.set("KORVALITH_API_URL", "not a url");
    env.set("KORVALITH_DAEMON_PROFILE", "lab");
    e = cfg::env::RuntimeEnv::from_env();
    EXPECT_TRUE(e.debug);
    EXPECT_EQ(e.api_url, "not a url");
    EXPECT_EQ(e.profile, "lab");

    env.set("KVS_DEBUG", "2");
    env.set("KORVALITH_DAEMON_PROFILE", "");
    e = cfg::env::RuntimeEnv::from_env();
    EXPECT_FALSE(e.debug);
    EXPECT_EQ(e.profile, std::nullopt);
}

// ---- directory_bytes ----

TEST(DirectoryBytes, CountsRegularFilesOnlyAndFollowsNoLinks) {
    // Only a, d1/b and d1/d2/d3/c count: 10 + 200 + 3000 = 3210. The 100000-byte file outside, the
    // links to it, the dangling link and the fifo add nothing. d1 alone gives 200 + 3000 = 3200.
    TempDir outside;
    vessard_test::write_file(outside.path() / "big", std::string(100000, 'x'));
    TempDir t;
    const fs::path root = t.path() / "root";
    vessard_test::write_file(root / "a", std::string(10, 'a'));
    vessard_test::write_file(root / "d1" / "b", std::string(200, 'b'));
    vessard_test::write_file(root / "d1" / "d2" / "d3" / "c", std::string(3000, 'c'));
    vessard_test::write_file(root / "empty", "");
    fs::create_directories(root / "emptydir");
    fs::create_symlink(root / "a", root / "link-to-file");
    fs::create_directory_symlink(root / "d1", root / "link-to-dir");
    fs::create_symlink(outside.path() / "big", root / "d1" / "link-outside");
    fs::create_directory_symlink(outside.path(), root / "link-outside-dir");
    fs::create_symlink(root / "missing", root / "dangling");
    ASSERT_EQ(::mkfifo((root / "fifo").c_str(), 0600), 0);

    EXPECT_EQ(paths::directory_bytes(root), 3210u);
    EXPECT_EQ(paths::directory_bytes(root / "d1"), 3200u);
    EXPECT_EQ(paths::directory_bytes(root / "a"), 0u);  // a regular file is no directory
    // A missing path or an empty path gives 0 rather than an error.
    EXPECT_EQ(paths::directory_bytes(root / "nope"), 0u);
    EXPECT_EQ(paths::directory_bytes(fs::path()), 0u);
}

TEST(DirectoryBytes, DeepTreesDoNotNeedTheCallStack) {
    TempDir t;
    fs::path p = t.path();
    // Builds 200 nested "d" directories with one 5-byte file at the bottom.
    for (int i = 0; i < 200; ++i) p /= "d";
    vessard_test::write_file(p / "f", "12345");
    EXPECT_EQ(paths::directory_bytes(t.path()), 5u);
}

// Runs `body` in a child process as a user without a user-database entry and
// with HOME empty; the child's exit status is the number of the first failed
// check (0: all passed).
TEST(Paths, UnknownHomeDirectory) {
    // Any uid without a passwd entry will do, so the loop steps up from an arbitrary start until
    // getpwuid finds none.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to become a user without a user-database entry";
    uid_t uid = 54321;
    while (::getpwuid(uid) != nullptr) ++uid;
    // setuid runs in a forked child so that the test process keeps its root identity. The child
    // leaves through _exit, which skips the static destructors and stdio flushing that the parent
    // also owns.
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ScopedEnv env;
        // HOME is emptied before privileges are dropped, and a setuid failure exits with 90 so it
        // cannot be mistaken for a check number.
        env.set("HOME", "");
        if (::setuid(uid) != 0) ::_exit(90);
        // Turns a thrown runtime_error into its text; "<returned>" marks a call that did not
        // throw.
        const auto fatal_message = [](auto&& f) -> std::string {
            try {
                f();
            } catch (const std::runtime_error& e) {
                return e.what();
            }
            return "<returned>";
        };
        if (paths::home_dir()) ::_exit(1);
        // The error must be exactly HomeDirUnavailable, not just any failure.
        if (paths::db_path() != std::unexpected(paths::HomeDirUnavailable{})) ::_exit(2);
        if (paths::recordings_root().has_value() || paths::log_path().has_value()) ::_exit(3);
        // Absolute paths still pass through expand_tilde without needing a home directory.
        if (paths::expand_tilde("~/x").has_value() || paths::expand_tilde("/x") != fs::path("/x")) ::_exit(4);
        // The texts differ by caller. pid_path and a default ProfileManager give the plain
        // sentence, while db_path and the recordings root append the error's debug name.
        if (fatal_message([] { cfg::env::pid_path(); }) != "could not determine the user's home directory") ::_exit(5);
        if (fatal_message([] { cfg::env::db_path(); }) !=
            "home directory required to resolve the daemon database path: HomeDirUnavailable")
            ::_exit(6);
        if (fatal_message([] { cfg::env::recordings_root_path(); }) !=
            "home directory required to resolve the recordings root: HomeDirUnavailable")
            ::_exit(7);
        if (fatal_message([] { (void)cfg::build_default_daemon_config(); }) !=
            "home directory required to resolve the recordings root: HomeDirUnavailable")
            ::_exit(8);
        if (fatal_message([] { cfg::profile::ProfileManager m; }) != "could not determine the user's home directory")
            ::_exit(9);
        // Absolute locations avoid the home directory altogether.
        env.set("KORVALITH_DAEMON_DB_PATH", "/srv/k/state.db");
        // With an absolute database path, RuntimeEnv places the recordings root and the log in
        // /srv/k, next to it.
        env.set("KORVALITH_DAEMON_PID_PATH", "/srv/k/daemon.pid");
        const auto e = cfg::env::RuntimeEnv::from_env();
        if (e.recordings_root != fs::path("/srv/k/recordings") || e.pid_path != fs::path("/srv/k/daemon.pid")) ::_exit(10);
        if (paths::log_path() != fs::path("/srv/k/daemon.log")) ::_exit(11);
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // A child that ends by a signal, such as a crash, is not WIFEXITED and fails here before its
    // status is read.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "check number " << WEXITSTATUS(status) << " failed";
}
