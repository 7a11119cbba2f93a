/*
 * Drives open_dir_below over a case table in a temporary tree whose root argument is itself a
 * symlink to the real tree. Each case gives a path, a create mode and the errno expected, or 0
 * when a directory descriptor must come back, which fstat must then report as a directory.
 * Afterwards the filesystem is checked for what was and was not created, and the error for a
 * symlink below the root must name that link.
 */
#include "vessard_shared/src/dirs_below.hpp"

#include "tests/support/files.hpp"
#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

namespace {

namespace fs = std::filesystem;
namespace dirs = vessard_shared::dirs;

// The root is trusted as given (here it is itself a link); below it nothing
// that is not a real directory is entered, and nothing is created through it.
TEST(DirsBelow, ReachesOnlyRealDirectoriesBelowTheRoot) {
    testkit::TempDir tmp;
    const fs::path real_root = tmp.path() / "real";
    const fs::path root = tmp.path() / "root";
    const fs::path outside = tmp.path() / "outside";
    fs::create_directories(real_root / "a" / "b");
    fs::create_directories(outside);
    // root points at real_root, while real_root/link leads out to outside, so any followed link
    // below the root would leave the tree.
    fs::create_directory_symlink(real_root, root);
    fs::create_directory_symlink(outside, real_root / "link");
    testkit::write_file(real_root / "file", "x");

    struct Case {
        fs::path dir;
        dirs::Create create;
        int error;  // 0: opened
    };
    // Climbing out with '..', a path not under root and an embedded NUL each give EINVAL; a plain
    // file used as a parent gives ENOTDIR.
    const Case cases[] = {
        {root, dirs::Create::No, 0},
        {root / "a" / "b", dirs::Create::No, 0},
        {root / "a" / "new" / "deeper", dirs::Create::Yes, 0},
        {root / "a" / "missing", dirs::Create::No, ENOENT},
        {root / "link", dirs::Create::No, ELOOP},
        {root / "link" / "x", dirs::Create::Yes, ELOOP},
        {root / "file" / "x", dirs::Create::Yes, ENOTDIR},
        {root / "a" / ".." / ".." / "outside", dirs::Create::Yes, EINVAL},
        {outside, dirs::Create::Yes, EINVAL},
        {root / std::string("a\0b", 3), dirs::Create::Yes, EINVAL},
    };
    for (const auto& c : cases) {
        auto opened = dirs::open_dir_below(root, c.dir, c.create);
        if (c.error == 0) {
            ASSERT_TRUE(opened.has_value()) << c.dir << ": " << opened.error().display();
            struct stat st {};
            EXPECT_EQ(::fstat(opened->get(), &st), 0);
            EXPECT_TRUE(S_ISDIR(st.st_mode)) << c.dir;
        } else {
            ASSERT_FALSE(opened.has_value()) << c.dir;
            EXPECT_EQ(opened.error().error, c.error) << c.dir;
        }
    }
    EXPECT_TRUE(fs::is_directory(real_root / "a" / "new" / "deeper"));
    // outside stays empty only if the create case through real_root/link made nothing there.
    EXPECT_TRUE(fs::is_empty(outside)) << "nothing made through the link";

    auto link = dirs::open_dir_below(root, root / "link" / "x", dirs::Create::Yes);
    ASSERT_FALSE(link.has_value());
    // The error names the link component itself, not the full path that was requested.
    EXPECT_EQ(link.error().path, root / "link");
    EXPECT_EQ(link.error().display(),
              (root / "link").string() + " is a symbolic link where a directory is expected (not followed)");
}

}  // namespace
