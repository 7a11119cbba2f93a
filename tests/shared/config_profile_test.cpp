/*
 * Exercises ProfileManager against a real temporary home directory. It checks how profile names
 * map to files under .korvalith/vessard/profiles, how listing filters and sorts entries, and how
 * create, get, update and delete report success or a ProfileError kind. Each test gets a fresh
 * fixture whose ScopedEnv clears the configuration variables and points HOME and the recordings
 * root into the temporary directory. Files are seeded with write_file and then inspected with
 * read_file, mode_of and dir_names, so results are checked on disk and not only through the
 * manager's return values.
 */
#include "vessard_shared/src/config/profile.hpp"
#include "vessard_shared/src/log.hpp"

#include "config_test_support.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace cfg = vessard_shared::config;
namespace fs = std::filesystem;
using cfg::DaemonConfig;
using cfg::profile::ProfileError;
using cfg::profile::ProfileManager;
using vessard_test::read_file;
using vessard_test::write_file;

namespace {

// Masks with 07777 so only permission bits (including setuid, setgid and sticky) remain and the
// file-type bits are dropped, letting callers compare directly against 0600. A failed stat is
// reported through EXPECT, but the test continues with a zero mode.
unsigned mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

// Sorted so comparisons against an expected vector do not depend on the order directory_iterator
// yields. The tests use it to prove that no temporary or stray files remain.
std::vector<std::string> dir_names(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().native());
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace

// Members are built in declaration order: env first clears the variables, then home creates the
// directory, then store is given home.path() explicitly. The store therefore does not depend on
// HOME, which SetUp sets only afterwards. Destruction runs in reverse, so env restores the
// original environment last.
class ProfileStore : public ::testing::Test {
protected:
    void SetUp() override {
        // A default-constructed ProfileManager resolves its directory from HOME. The recordings
        // root feeds path_to_store_record in the defaults that create_profile writes.
        env.set("HOME", home.path().native());
        env.set("KORVALITH_DAEMON_RECORDINGS_ROOT", (home.path() / "rec").native());
    }
    fs::path dir() const { return home.path() / ".korvalith" / "vessard" / "profiles"; }

    vessard_test::ScopedEnv env;
    vessard_test::TempDir home;
    ProfileManager store{home.path()};
};

// The default constructor, run here after SetUp, appends .korvalith/vessard/profiles to HOME,
// while with_profiles_dir uses the given path unchanged.
TEST_F(ProfileStore, DefaultManagerUsesTheHomeDirectory) {
    EXPECT_EQ(ProfileManager().profiles_dir(), dir());
    EXPECT_EQ(ProfileManager::with_profiles_dir("/x/y").profiles_dir(), fs::path("/x/y"));
}

// Listing must neither log nor create the directory when it is absent; the capture proves the
// quiet part.
TEST_F(ProfileStore, ListWithoutDirectoryIsEmptyQuietAndCreatesNothing) {
    vessard_shared::log::ScopedCapture cap;
    EXPECT_TRUE(store.list_profiles().empty());
    EXPECT_TRUE(cap.log().events().empty());
    EXPECT_FALSE(fs::exists(dir()));
}

// Only names ending exactly in lower-case ".yaml" count, and the suffix is stripped: "A.yaml"
// gives "A" and "..yaml" gives ".", while ".yaml" would give an empty name and is absent. Entries
// must resolve to a regular file, so the directory, the link to it and the dangling link drop out.
// Byte-wise order puts "." (0x2E) before "A" (0x41) before the lower-case names.
TEST_F(ProfileStore, ListTakesLowerCaseYamlFilesSortedByteWise) {
    for (const char* f : {"b.yaml", "A.yaml", "a.b.yaml", "c.yml", "d.YAML", "e.yaml.tmp", ".yaml", "..yaml"})
        write_file(dir() / f, "offline: true\n");
    fs::create_directories(dir() / "f.yaml");
    fs::create_symlink(dir() / "b.yaml", dir() / "g.yaml");   // links are followed
    fs::create_symlink(dir() / "f.yaml", dir() / "h.yaml");   // to a directory: no profile
    fs::create_symlink(dir() / "none", dir() / "i.yaml");     // dangling: no profile
    EXPECT_EQ(store.list_profiles(), (std::vector<std::string>{".", "A", "a.b", "b", "g"}));
}

// A regular file where the directory should be makes iteration fail. The result is still an empty
// list, but a warning names the directory and carries the error.
TEST_F(ProfileStore, ListOfAnUnreadableDirectoryWarns) {
    write_file(dir(), "not a directory");
    vessard_shared::log::ScopedCapture cap;
    EXPECT_TRUE(store.list_profiles().empty());
    auto ev = cap.log().find("failed to read profiles directory");
    ASSERT_TRUE(ev.has_value());
    EXPECT_EQ(ev->level, vessard_shared::log::Level::Warn);
    EXPECT_EQ(ev->target, "vessard_shared::config::profile");
    EXPECT_EQ(ev->field("dir"), dir().native());
    EXPECT_TRUE(ev->field("error").has_value());
}

// Create writes computed defaults rather than an empty record, with owner-only mode 0600.
TEST_F(ProfileStore, CreateWritesComputedDefaultsPrivatelyAndAtomically) {
    ASSERT_TRUE(store.create_profile("lab").has_value());
    const fs::path file = dir() / "lab.yaml";
    EXPECT_EQ(mode_of(file), 0600u);
    EXPECT_EQ(dir_names(dir()), std::vector<std::string>{"lab.yaml"});  // no temporary file left

    auto got = store.get_profile("lab");
    ASSERT_TRUE(got.has_value()) << got.error().display();
    // Taken from KORVALITH_DAEMON_RECORDINGS_ROOT as set in SetUp.
    EXPECT_EQ(got->path_to_store_record, (home.path() / "rec").native());
    // 2147483648 is 2 GiB (2^31 bytes).
    EXPECT_EQ(got->spool_limit, 2147483648);
    EXPECT_EQ(got->num_threads, 1);
    EXPECT_EQ(got->recording_reaper, true);
    EXPECT_EQ(got->api_key, std::nullopt);
    // storage_limit depends on the free space of the machine running the test, so only its
    // presence is checked.
    EXPECT_TRUE(got->storage_limit.has_value());
    // All eleven keys are written, absent ones as null.
    const std::string text = read_file(file);
    EXPECT_NE(text.find("api_key: null\n"), std::string::npos) << text;
    EXPECT_NE(text.find("video_codec: null\n"), std::string::npos) << text;
}

// Any rewrite would lose the hand-written comment line, so comparing the exact text proves that
// create left the file alone.
TEST_F(ProfileStore, CreateOfAnExistingNameLeavesItUnchanged) {
    write_file(dir() / "lab.yaml", "offline: true\n# hand edited\n");
    auto r = store.create_profile("lab");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), ProfileError::Kind::AlreadyExists);
    EXPECT_EQ(r.error().display(), "Profile 'lab' already exists.");
    EXPECT_EQ(read_file(dir() / "lab.yaml"), "offline: true\n# hand edited\n");
    EXPECT_EQ(dir_names(dir()), std::vector<std::string>{"lab.yaml"});
}

// Eight threads race on one name. Exactly one may create it, and the other seven must see
// AlreadyExists rather than an I/O error, with a single file left behind.
TEST_F(ProfileStore, ConcurrentCreatorsOfOneNameGetOneWinner) {
    std::atomic<int> created{0}, existed{0}, other{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&] {
            auto r = store.create_profile("race");
            if (r)
                ++created;
            else if (r.error().kind() == ProfileError::Kind::AlreadyExists)
                ++existed;
            else
                ++other;
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(created.load(), 1);
    EXPECT_EQ(existed.load(), 7);
    EXPECT_EQ(other.load(), 0);
    EXPECT_TRUE(store.get_profile("race").has_value());
    EXPECT_EQ(dir_names(dir()), std::vector<std::string>{"race.yaml"});
}

// get_profile adds no defaults: a whitespace-only file yields an all-absent record, and a partial
// file yields just its own fields.
TEST_F(ProfileStore, GetTakesTheFileAsWritten) {
    write_file(dir() / "blank.yaml", "\n  \n\t\n");
    auto r = store.get_profile("blank");
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, DaemonConfig{});

    write_file(dir() / "some.yaml", "num_threads: 3\n");
    r = store.get_profile("some");
    ASSERT_TRUE(r.has_value());
    DaemonConfig expected;
    expected.num_threads = 3;
    EXPECT_EQ(*r, expected);

    r = store.get_profile("missing");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), ProfileError::Kind::NotFound);
    EXPECT_EQ(r.error().display(), "Profile 'missing' not found.");
}

// Each case yields its own kind: a bad value is Yaml and carries the parser's message, while the
// second file's bytes and a directory named like a profile both give Io. The Io display has the
// form "message (os error number)".
TEST_F(ProfileStore, GetReportsBadContent) {
    write_file(dir() / "bad.yaml", "offline: maybe\n");
    auto r = store.get_profile("bad");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), ProfileError::Kind::Yaml);
    EXPECT_NE(r.error().display().find("expected a boolean"), std::string::npos) << r.error().display();

    write_file(dir() / "binary.yaml", "api_key: \xff\xfe\n");
    r = store.get_profile("binary");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), ProfileError::Kind::Io);

    fs::create_directories(dir() / "dir.yaml");
    r = store.get_profile("dir");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), ProfileError::Kind::Io);
    EXPECT_EQ(r.error().display(), "Is a directory (os error 21)");
}

TEST_F(ProfileStore, UpdateMergesAndRewritesPrivately) {
    write_file(dir() / "lab.yaml", "storage_limit: 5\napi_key: k1\nunknown: x\n# comment\n");
    ::chmod((dir() / "lab.yaml").c_str(), 0644);
    write_file(dir() / "lab.yaml.tmp", "left behind by a failed update");
    ::chmod((dir() / "lab.yaml.tmp").c_str(), 0644);

    DaemonConfig overrides;
    overrides.offline = true;
    // Fields absent from overrides keep their stored values (storage_limit 5, api_key k1), and
    // present ones replace them.
    auto r = store.update_profile("lab", overrides);
    ASSERT_TRUE(r.has_value()) << r.error().display();
    DaemonConfig expected;
    expected.storage_limit = 5;
    expected.api_key = "k1";
    expected.offline = true;
    EXPECT_EQ(*r, expected);
    EXPECT_EQ(store.get_profile("lab").value(), expected);

    const std::string text = read_file(dir() / "lab.yaml");
    int lines = 0;
    for (char c : text) lines += c == '\n';
    // Eleven lines means one per key, as create writes. The unknown key and the comment are
    // dropped, the mode is tightened to 0600, and dir_names shows the stale temporary file is
    // gone.
    EXPECT_EQ(lines, 11) << text;
    EXPECT_EQ(text.find("unknown"), std::string::npos);
    EXPECT_EQ(mode_of(dir() / "lab.yaml"), 0600u);
    EXPECT_EQ(dir_names(dir()), std::vector<std::string>{"lab.yaml"});
}

// A missing profile gives NotFound and no file is written, though the profiles directory itself
// exists afterwards.
TEST_F(ProfileStore, UpdateOfAMissingProfileWritesNothing) {
    DaemonConfig overrides;
    overrides.offline = true;
    auto r = store.update_profile("ghost", overrides);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), "Profile 'ghost' not found.");
    EXPECT_TRUE(fs::is_directory(dir()));
    EXPECT_TRUE(fs::is_empty(dir()));
}

// On the second delete the call reports NotFound, with the same text that get uses.
TEST_F(ProfileStore, Delete) {
    write_file(dir() / "lab.yaml", "offline: true\n");
    ASSERT_TRUE(store.delete_profile("lab").has_value());
    EXPECT_FALSE(fs::exists(dir() / "lab.yaml"));
    auto r = store.delete_profile("lab");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), ProfileError::Kind::NotFound);
    EXPECT_EQ(r.error().display(), "Profile 'lab' not found.");
}

// All five operations must refuse these names with an Io error mentioning "invalid profile name"
// before touching the filesystem. The profiles directory and recordings root are never created,
// and the file a "../victim" name would reach stays unchanged. The last name is three bytes with
// an embedded NUL.
TEST_F(ProfileStore, NamesThatLeaveTheDirectoryAreRefusedBeforeAnyFileIsTouched) {
    // A file one level up that a name like "../victim" would reach.
    write_file(home.path() / ".korvalith" / "vessard" / "victim.yaml", "offline: true\n");
    const std::string names[] = {"", ".", "..", "a/b", "../victim", "/etc/passwd", std::string("a\0b", 3)};
    for (const auto& name : names) {
        const auto check = [&](const ProfileError& e) {
            EXPECT_EQ(e.kind(), ProfileError::Kind::Io) << name;
            EXPECT_NE(e.display().find("invalid profile name"), std::string::npos) << e.display();
        };
        check(store.get_profile(name).error());
        check(store.create_profile(name).error());
        check(store.delete_profile(name).error());
        check(store.update_profile(name, DaemonConfig{}).error());
        check(store.profile_path(name).error());
    }
    EXPECT_FALSE(fs::exists(dir()));
    EXPECT_FALSE(fs::exists(home.path() / "rec"));
    EXPECT_EQ(read_file(home.path() / ".korvalith" / "vessard" / "victim.yaml"), "offline: true\n");
}

// Names with dots, spaces or non-ASCII bytes but no separator are accepted and listed byte-wise. A
// space (0x20) sorts before "." (0x2E), and the non-ASCII name sorts last.
TEST_F(ProfileStore, OddButHarmlessNamesWork) {
    for (const std::string name : {"a.b", "..x", " spaced ", "ünï"}) {
        ASSERT_TRUE(store.create_profile(name).has_value()) << name;
        EXPECT_TRUE(store.get_profile(name).has_value()) << name;
    }
    EXPECT_EQ(store.list_profiles(), (std::vector<std::string>{" spaced ", "..x", "a.b", "ünï"}));
}

// debug() shows the kind and the quoted name, while io() displays the system message with its
// error number, here 13 for permission denied.
TEST(ProfileErrorText, DebugForms) {
    EXPECT_EQ(ProfileError::not_found("x").debug(), "NotFound(\"x\")");
    EXPECT_EQ(ProfileError::already_exists("x").debug(), "AlreadyExists(\"x\")");
    const auto io = ProfileError::io(std::make_error_code(std::errc::permission_denied));
    EXPECT_EQ(io.kind(), ProfileError::Kind::Io);
    EXPECT_EQ(io.display(), "Permission denied (os error 13)");
    EXPECT_EQ(ProfileError::yaml({"bad at line 1 column 2"}).display(), "bad at line 1 column 2");
}
