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

class TempDir {
  public:
    TempDir() {
        char pattern[] = "/tmp/qor_guest_dir_XXXXXX";
        path_ = mkdtemp(pattern);
    }
    ~TempDir() { std::system(("rm -rf '" + path_ + "'").c_str()); }
    const std::string& path() const { return path_; }
    void touch(const std::string& name) const {
        FILE* f = fopen((path_ + "/" + name).c_str(), "w");
        if (f != nullptr)
            fclose(f);
    }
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

std::string exe_dir() {
    char buf[4096] = {0};
    ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
    std::string s(buf, n > 0 ? static_cast<size_t>(n) : 0);
    return s.substr(0, s.rfind('/') + 1);
}

time_t local_noon(int year, int month, int day) {
    struct tm tm_day {};
    tm_day.tm_year = year - 1900;
    tm_day.tm_mon = month - 1;
    tm_day.tm_mday = day;
    tm_day.tm_hour = 12;
    tm_day.tm_isdst = -1;
    return mktime(&tm_day);
}

TEST(GuestDirectory, PathsResolveAgainstTheExecutableFolder) {
    char path[1024] = {0};
    get_module_path(path, sizeof(path));
    EXPECT_EQ(std::string(path), exe_dir());

    char abs_path[512] = {0};
    get_abs_full_path("./config.ini", abs_path, sizeof(abs_path));
    EXPECT_EQ(std::string(abs_path), exe_dir() + "./config.ini");

    char absolute[16] = {0};
    get_abs_full_path("/a/very/long/absolute/path", absolute, sizeof(absolute));
    EXPECT_STREQ(absolute, "/a/very/long/ab");  // cut to the buffer

    // A relative path that does not fit leaves the folder alone.
    std::string too_long(600, 'n');
    char small[512] = {0};
    get_abs_full_path(too_long.c_str(), small, sizeof(small));
    EXPECT_EQ(std::string(small), exe_dir());

    char tiny[4] = {0};
    get_module_path(tiny, sizeof(tiny));
    EXPECT_STREQ(tiny, "");  // the folder does not fit
}

TEST(GuestDirectory, ReplaceCharStopsAtCountAndNul) {
    char text[] = "a\\b\\c\\d";
    string_replace_char(text, 4, '\\', '/');
    EXPECT_STREQ(text, "a/b/c\\d");
    char nul[] = "a\\\0\\";
    string_replace_char(nul, sizeof(nul), '\\', '/');
    EXPECT_EQ(nul[3], '\\');
    string_replace_char(nullptr, 5, 'a', 'b');  // harmless
}

TEST(GuestDirectory, CreatesNestedFoldersAndOpensUpExistingOnes) {
    TempDir tmp;
    std::string nested = tmp.path() + "/one/two\\three/";
    ASSERT_TRUE(find_or_create_directory(nested.c_str()));
    struct stat st {};
    ASSERT_EQ(stat((tmp.path() + "/one/two/three").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0777u);

    std::string existing = tmp.path() + "/existing";
    ASSERT_EQ(mkdir(existing.c_str(), 0700), 0);
    ASSERT_TRUE(find_or_create_directory(existing.c_str()));
    ASSERT_EQ(stat(existing.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0777u);

    tmp.touch("file");
    EXPECT_FALSE(find_or_create_directory((tmp.path() + "/file/sub").c_str()));
    EXPECT_FALSE(find_or_create_directory(nullptr));
}

TEST(GuestDirectory, CleanUpRemovesLogsOlderThanSevenDays) {
    char threshold[64];
    ASSERT_TRUE(
        past_log_threshold_name("monitor.guest.log", local_noon(2024, 3, 15), threshold, sizeof(threshold)));
    EXPECT_STREQ(threshold, "monitor.guest.log.20240308");
    EXPECT_FALSE(past_log_threshold_name("monitor.guest.log", local_noon(2024, 3, 15), threshold, 10));

    TempDir tmp;
    for (const char* name : {"monitor.guest.log.20240301", "monitor.guest.log.20240308",
                             "monitor.guest.log.20240309", "monitor.guest.log", "other.txt"}) {
        tmp.touch(name);
    }
    clean_up_past_log_at(tmp.path().c_str(), "monitor.guest.log", local_noon(2024, 3, 15));
    EXPECT_EQ(tmp.entries(), (std::set<std::string>{"monitor.guest.log.20240308",
                                                    "monitor.guest.log.20240309", "other.txt"}));

    clean_up_past_log_at("", "monitor.guest.log", local_noon(2024, 3, 15));  // nothing to do
    clean_up_past_log_at(nullptr, "monitor.guest.log", 0);
    clean_up_past_log("/nonexistent-folder", "monitor.guest.log");
}

}  // namespace
