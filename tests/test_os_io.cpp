// File and folder wrappers.
#include <gtest/gtest.h>

#include <unistd.h>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>

#include "qbase_os_io.h"

namespace QB = QOR::Base;

namespace {

// Runs the file and folder wrappers against the real file system, each test inside a fresh folder
// under /tmp that SetUp makes and TearDown removes with its contents. Tests build their names with
// path(), so runs cannot collide. Failure is expected as a return value (-1, false or nullptr),
// and a null name or handle has to end the same way.
class OsIo : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp overwrites the six X characters in place, so this must be a writable array, and
        // dir_ can take the name only after the call.
        char pattern[] = "/tmp/qor_os_io_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    std::string path(const char* name) const { return dir_ + "/" + name; }

    std::string dir_;
};

}  // namespace

TEST_F(OsIo, FileCallsWorkOnAnOpenDescriptorAndFailOnAClosedOne) {
    std::string name = path("data.bin");
    QB::os_file_t fd = QB::os_file_open(name.c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(QB::os_file_write(fd, "hello world", 11), 11);
    EXPECT_EQ(QB::os_file_seek(fd, 6, SEEK_SET), 6);
    EXPECT_EQ(QB::os_file_size(fd), 11);
    EXPECT_EQ(QB::os_file_seek(fd, 0, SEEK_CUR), 6) << "size leaves the position alone";
    // From offset 6 only "world" is left, so 16 bytes asked for give 5; the zeroed buffer supplies
    // the terminator EXPECT_STREQ needs.
    char buf[16] = {};
    EXPECT_EQ(QB::os_file_read(fd, buf, sizeof(buf)), 5);
    EXPECT_STREQ(buf, "world");
    EXPECT_EQ(QB::os_file_read(fd, buf, sizeof(buf)), 0) << "0 at the end";

    // Truncation is checked both ways: 11 bytes cut to 4, then 4 extended to 100.
    EXPECT_TRUE(QB::os_file_truncate(fd, 4));
    EXPECT_EQ(QB::os_file_size(fd), 4);
    EXPECT_TRUE(QB::os_file_truncate(fd, 100));
    EXPECT_EQ(QB::os_file_size(fd), 100);
    QB::os_file_sync(fd, true);
    QB::os_file_sync(fd, false);
    QB::os_file_close(fd);

    // Open nothing between the close and these calls: the system may hand out the same descriptor
    // number again, and they would then succeed on the wrong file.
    EXPECT_EQ(QB::os_file_read(fd, buf, 1), -1) << "closed descriptor";
    EXPECT_EQ(QB::os_file_write(fd, buf, 1), -1);
    EXPECT_EQ(QB::os_file_seek(fd, 0, SEEK_SET), -1);
    EXPECT_EQ(QB::os_file_size(fd), -1);
    EXPECT_FALSE(QB::os_file_truncate(fd, 0));
    QB::os_file_close(-1);

    EXPECT_TRUE(QB::os_file_exist(name.c_str()));
    EXPECT_TRUE(QB::os_file_delete(name.c_str()));
    EXPECT_FALSE(QB::os_file_exist(name.c_str()));
    EXPECT_FALSE(QB::os_file_delete(name.c_str()));
    EXPECT_EQ(QB::os_file_open(name.c_str(), O_RDONLY, 0), -1);
    EXPECT_EQ(QB::os_file_open(nullptr, O_RDONLY, 0), -1);
}

TEST_F(OsIo, DirCreateSucceedsOnlyWhereAFolderIsOrCanBe) {
    std::string file = path("plain");
    QB::os_file_close(QB::os_file_open(file.c_str(), O_WRONLY | O_CREAT, 0600));
    std::string sub = path("sub");
    std::string link_to_dir = path("link_dir");
    std::string link_to_file = path("link_file");
    ASSERT_EQ(symlink(dir_.c_str(), link_to_dir.c_str()), 0);
    ASSERT_EQ(symlink(file.c_str(), link_to_file.c_str()), 0);
    // Row order matters: the first row creates the folder that the second finds existing. The
    // "no/such" row shows that missing parents are not created.
    struct Row {
        const char* name;
        std::string target;
        bool expected;
    } rows[] = {
        {"new folder", sub, true},
        {"existing folder", sub, true},
        {"existing regular file", file, false},
        {"missing parent", path("no/such"), false},
        {"link to a folder", link_to_dir, true},
        {"link to a file", link_to_file, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(QB::os_dir_create(row.target.c_str(), 0755), row.expected);
    }
    EXPECT_FALSE(QB::os_dir_create(nullptr, 0755));
}

TEST_F(OsIo, DirReadYieldsEachEntryOnceThenEnd) {
    const char* names[] = {"a.txt", "b.log", "a_rather_long_name_for_an_entry_to_check_the_copy"};
    for (const char* name : names) {
        QB::os_file_close(QB::os_file_open(path(name).c_str(), O_WRONLY | O_CREAT, 0600));
    }
    ASSERT_TRUE(QB::os_dir_create(path("folder").c_str(), 0755));

    QB::os_dir_t dir = QB::os_dir_open(dir_.c_str());
    ASSERT_NE(dir, nullptr);
    std::map<std::string, int> seen;
    std::map<std::string, unsigned char> types;
    QB::os_dirent_t entry;
    int rc;
    // 0 means an entry was filled in, 1 the end and -1 a failure, so rc after the loop tells a
    // full listing from a broken one.
    while ((rc = QB::os_dir_read(dir, &entry)) == 0) {
        seen[entry.d_name]++;
        types[entry.d_name] = entry.d_type;
    }
    EXPECT_EQ(rc, 1);
    EXPECT_EQ(QB::os_dir_read(dir, &entry), 1) << "stays at the end";
    EXPECT_EQ(QB::os_dir_close(dir), 0);

    for (const char* name : names) {
        EXPECT_EQ(seen[name], 1) << name;
    }
    EXPECT_EQ(seen["folder"], 1);
    EXPECT_EQ(seen["."], 1);
    EXPECT_EQ(seen[".."], 1);
    // Three files, one folder, "." and ".." make 6. The lookups above insert only those names, so
    // an unexpected entry would raise the size.
    EXPECT_EQ(seen.size(), 6u);
    // Some file systems do not report entry types, so the type is checked only when known.
    if (types["folder"] != DT_UNKNOWN) {
        EXPECT_EQ(types["folder"], DT_DIR);
    }

    EXPECT_EQ(QB::os_dir_open(path("missing").c_str()), nullptr);
    EXPECT_EQ(QB::os_dir_open(nullptr), nullptr);
    EXPECT_EQ(QB::os_dir_read(nullptr, &entry), -1);
    EXPECT_EQ(QB::os_dir_close(nullptr), -1);
}

TEST_F(OsIo, ExistCountsAnyEntry) {
    std::string dangling = path("dangling");
    // The link's target is never created, so a check that followed links would answer false here.
    ASSERT_EQ(symlink(path("nowhere").c_str(), dangling.c_str()), 0);
    EXPECT_TRUE(QB::os_file_exist(dangling.c_str()));
    EXPECT_TRUE(QB::os_file_exist(dir_.c_str()));
    EXPECT_FALSE(QB::os_file_exist(path("nowhere").c_str()));
    EXPECT_FALSE(QB::os_file_exist(nullptr));
}
