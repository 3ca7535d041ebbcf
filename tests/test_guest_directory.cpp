// Directory helpers of the guest API: executable folder, absolute paths, folder creation, log clean-up.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

#include "qapi_directory_helper.h"

using namespace QOR::API;

namespace {

// Checks path building, in-place character replacement, folder creation and log clean-up against
// the real file system. Tests that write do so in a TempDir, which makes a unique folder under
// /tmp and deletes it with its contents when the test's scope ends, also after a failed ASSERT.
// Expected paths come from exe_dir, which finds the executable's folder independently of the
// helpers under test. Dates come from local_noon, so the clean-up cases give the same result on
// whatever day they run.
class TempDir {
  public:
    TempDir() {
        // mkdtemp overwrites the six X in place, so the pattern must be a writable array and not a
        // pointer to a literal.
        char pattern[] = "/tmp/qor_guest_dir_XXXXXX";
        path_ = mkdtemp(pattern);
    }
    // The tests leave nested folders and links behind, which rmdir would refuse. rm removes a link
    // itself and does not follow it.
    ~TempDir() { std::system(("rm -rf '" + path_ + "'").c_str()); }
    const std::string& path() const { return path_; }
    void touch(const std::string& name) const {
        FILE* f = fopen((path_ + "/" + name).c_str(), "w");
        if (f != nullptr)
            fclose(f);
    }
    // readdir promises no order, so a sorted set makes the result comparable. Folders and links
    // count by their own names, even a link whose target does not exist.
    std::set<std::string> entries() const {
        std::set<std::string> names;
        DIR* dir = opendir(path_.c_str());
        while (dirent* e = readdir(dir)) {
            if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
                names.insert(e->d_name);
        }
        closedir(dir);
        return names;
    }

  private:
    std::string path_;
};

// Keeps the trailing slash, so callers append a name directly: "/opt/t/bin" has its last slash at
// 6 and gives "/opt/t/". If readlink fails, the result is empty, since npos + 1 wraps to 0.
std::string exe_dir() {
    char buf[4096] = {0};
    // readlink writes no terminating NUL; the length it returns bounds the string.
    ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
    std::string s(buf, n > 0 ? static_cast<size_t>(n) : 0);
    return s.substr(0, s.rfind('/') + 1);
}

// Noon lies far enough from both midnights that a one-hour clock change within the subtracted week
// cannot move the date.
time_t local_noon(int year, int month, int day) {
    struct tm tm_day {};
    // struct tm counts years from 1900 and months from 0, so 2024, 3 becomes 124, 2.
    tm_day.tm_year = year - 1900;
    tm_day.tm_mon = month - 1;
    tm_day.tm_mday = day;
    tm_day.tm_hour = 12;
    // -1 lets mktime work out daylight saving for that date; the 0 left by the initialisation
    // would claim standard time.
    tm_day.tm_isdst = -1;
    return mktime(&tm_day);
}

TEST(GuestDirectory, PathsResolveAgainstTheExecutableFolder) {
    char path[1024] = {0};
    get_module_path(path, sizeof(path));
    EXPECT_EQ(std::string(path), exe_dir());

    char abs_path[512] = {0};
    get_abs_full_path("./config.ini", abs_path, sizeof(abs_path));
    // The "./" stays in the result: the folder is put in front and nothing is normalised.
    EXPECT_EQ(std::string(abs_path), exe_dir() + "./config.ini");

    // A path that does not fit is never cut into another one: the result stays empty.
    char absolute[16] = {0};
    get_abs_full_path("/a/very/long/absolute/path", absolute, sizeof(absolute));
    EXPECT_STREQ(absolute, "");
    // The boundary case: 15 characters plus the NUL fill all 16 bytes.
    get_abs_full_path("/fits/exactly12", absolute, sizeof(absolute));
    EXPECT_STREQ(absolute, "/fits/exactly12");

    std::string too_long(600, 'n');
    char small[512] = {0};
    get_abs_full_path(too_long.c_str(), small, sizeof(small));
    EXPECT_STREQ(small, "");

    char tiny[4] = {0};
    get_module_path(tiny, sizeof(tiny));
    EXPECT_STREQ(tiny, "");  // the folder does not fit
    get_abs_full_path("./config.ini", tiny, sizeof(tiny));
    EXPECT_STREQ(tiny, "") << "without the executable's folder a relative path resolves to nothing";
}

TEST(GuestDirectory, ReplaceCharStopsAtCountAndNul) {
    char text[] = "a\\b\\c\\d";
    // A count of 4 covers indexes 0 to 3, so the backslashes at 1 and 3 change and the one at 5
    // stays.
    string_replace_char(text, 4, '\\', '/');
    EXPECT_STREQ(text, "a/b/c\\d");
    // The count of 5 includes index 3, so it is the NUL at index 2 that must protect the backslash
    // behind it.
    char nul[] = "a\\\0\\";
    string_replace_char(nul, sizeof(nul), '\\', '/');
    EXPECT_EQ(nul[3], '\\');
    string_replace_char(nullptr, 5, 'a', 'b');  // harmless
}

TEST(GuestDirectory, CreatesFoldersWithoutWriteRightsForOthersAndLeavesExistingOnes) {
    TempDir tmp;
    // umask can be read only by setting it, hence the second call that puts the old value back.
    mode_t mask = umask(0);
    umask(mask);
    // Mixes both separators and ends in a slash: the backslash must split "two" and "three" into
    // separate levels.
    std::string nested = tmp.path() + "/one/two\\three/";
    ASSERT_TRUE(find_or_create_directory(nested.c_str()));
    struct stat st {};
    for (const char* level : {"/one", "/one/two", "/one/two/three"}) {
        ASSERT_EQ(stat((tmp.path() + level).c_str(), &st), 0) << level;
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        // The process mask still applies: 022 leaves 0755, 077 leaves 0700.
        EXPECT_EQ(st.st_mode & 0777, 0755u & ~mask) << level;
    }

    // Existing folders, also behind a link, keep their modes.
    std::string existing = tmp.path() + "/existing";
    // 0700 differs from the 0755 used for new folders, so a mode reset on an existing folder would
    // show.
    ASSERT_EQ(mkdir(existing.c_str(), 0700), 0);
    ASSERT_EQ(symlink("existing", (tmp.path() + "/link").c_str()), 0);
    for (const char* name : {"/existing", "/link"}) {
        ASSERT_TRUE(find_or_create_directory((tmp.path() + name).c_str())) << name;
        ASSERT_EQ(stat(existing.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u) << name;
    }

    // Without parents only the last level is made.
    EXPECT_FALSE(find_or_create_directory((tmp.path() + "/missing/last").c_str(), false));
    // The missing parent must not appear as a side effect of the refused call.
    EXPECT_NE(stat((tmp.path() + "/missing").c_str(), &st), 0);
    ASSERT_TRUE(find_or_create_directory((tmp.path() + "/single/").c_str(), false));
    EXPECT_EQ(stat((tmp.path() + "/single").c_str(), &st), 0);

    tmp.touch("file");
    // A regular file blocks the path, first as a parent and then as the last level.
    EXPECT_FALSE(find_or_create_directory((tmp.path() + "/file/sub").c_str()));
    EXPECT_FALSE(find_or_create_directory((tmp.path() + "/file").c_str(), false));
    EXPECT_FALSE(find_or_create_directory(nullptr));

    // The empty path names no folder (the executable's folder stays as it is).
    struct stat before {};
    ASSERT_EQ(stat(exe_dir().c_str(), &before), 0);
    EXPECT_FALSE(find_or_create_directory(""));
    ASSERT_EQ(stat(exe_dir().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode, before.st_mode);
}

TEST(GuestDirectory, CleanUpRemovesLogsOlderThanSevenDays) {
    char threshold[64];
    ASSERT_TRUE(
        past_log_threshold_name("monitor.guest.log", local_noon(2024, 3, 15), threshold, sizeof(threshold)));
    EXPECT_STREQ(threshold, "monitor.guest.log.20240308");
    EXPECT_FALSE(past_log_threshold_name("monitor.guest.log", local_noon(2024, 3, 15), threshold, 10));

    // Only regular files of the daily pattern that sort before the threshold go, and a regular file of the
    // bare name (no date), which sorts before every threshold.
    TempDir tmp;
    TempDir outside;
    outside.touch("monitor.guest.log.20240302");
    for (const char* name :
         {"monitor.guest.log.20240301", "monitor.guest.log.20240308", "monitor.guest.log.20240309",
          "monitor.guest.log", "other.txt", "amonitor.guest.log.20240301", "monitor.guest.log.20240301.gz",
          "monitor.guest.log.2024030", "monitor.guest.log.2024030x"}) {
        tmp.touch(name);
    }
    ASSERT_EQ(mkdir((tmp.path() + "/monitor.guest.log.20240303").c_str(), 0755), 0);
    ASSERT_EQ(symlink((outside.path() + "/monitor.guest.log.20240302").c_str(),
                      (tmp.path() + "/monitor.guest.log.20240302").c_str()),
              0);
    ASSERT_EQ(symlink("/nonexistent", (tmp.path() + "/monitor.guest.log.20240304").c_str()), 0);
    clean_up_past_log_at(tmp.path().c_str(), "monitor.guest.log", local_noon(2024, 3, 15));
    EXPECT_EQ(tmp.entries(),
              (std::set<std::string>{"monitor.guest.log.20240302", "monitor.guest.log.20240303",
                                     "monitor.guest.log.20240304", "monitor.guest.log.20240308",
                                     "monitor.guest.log.20240309", "other.txt", "amonitor.guest.log.20240301",
                                     "monitor.guest.log.20240301.gz", "monitor.guest.log.2024030",
                                     "monitor.guest.log.2024030x"}));
    EXPECT_EQ(outside.entries(), (std::set<std::string>{"monitor.guest.log.20240302"}))
        << "a link's target stays";

    // The bare name as a link or a folder stays, and so does the link's target.
    TempDir linked;
    outside.touch("target");
    ASSERT_EQ(symlink((outside.path() + "/target").c_str(), (linked.path() + "/monitor.guest.log").c_str()),
              0);
    clean_up_past_log_at(linked.path().c_str(), "monitor.guest.log", local_noon(2024, 3, 15));
    EXPECT_EQ(linked.entries(), (std::set<std::string>{"monitor.guest.log"}));
    EXPECT_EQ(outside.entries(), (std::set<std::string>{"monitor.guest.log.20240302", "target"}));
    TempDir folder;
    ASSERT_EQ(mkdir((folder.path() + "/monitor.guest.log").c_str(), 0755), 0);
    clean_up_past_log_at(folder.path().c_str(), "monitor.guest.log", local_noon(2024, 3, 15));
    EXPECT_EQ(folder.entries(), (std::set<std::string>{"monitor.guest.log"}));

    clean_up_past_log_at("", "monitor.guest.log", local_noon(2024, 3, 15));  // nothing to do
    clean_up_past_log_at(nullptr, "monitor.guest.log", 0);
    clean_up_past_log("/nonexistent-folder", "monitor.guest.log");
}

}  // namespace
