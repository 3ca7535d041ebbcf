// The guest library in real install folders, each scenario in its own guest process: the one log folder
// beside the executable and its rights, links and other non-files planted at the names it uses, install
// paths too long for its buffers, a folder the guest's user cannot write, and settings outside their range.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "guest_scenario.h"

using namespace qor_test;

namespace {

mode_t process_umask() {
    mode_t mask = umask(0);
    umask(mask);
    return mask;
}

// The mode bits of `path` (following a link), or 07777 + 1 when it does not exist.
mode_t mode_of(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 010000;
}

bool is_link(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

bool has(const std::vector<std::string>& names, const std::string& name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

TEST(InstallFolder, LogFolderRightsAndWhatIsPlantedInIt) {
    const std::string today = daily_log_name(time(nullptr));
    const mode_t fresh_mode = 0755 & ~process_umask();
    struct Case {
        const char* name;
        std::function<void(const ScratchDir&)> plant;
        std::function<void(const ScratchDir&)> check;
    };
    const Case cases[] = {
        {"new folder: writable by its owner alone", [](const ScratchDir&) {},
         [&](const ScratchDir& d) {
             EXPECT_EQ(mode_of(d.file("log")), fresh_mode);
             EXPECT_TRUE(has(d.list("log"), today));
         }},
        {"existing folder keeps its mode",
         [](const ScratchDir& d) { ASSERT_EQ(mkdir(d.file("log").c_str(), 0700), 0); },
         [&](const ScratchDir& d) {
             EXPECT_EQ(mode_of(d.file("log")), 0700u);
             EXPECT_TRUE(has(d.list("log"), today));
         }},
        {"a link to a folder is used, the folder's mode kept",
         [](const ScratchDir& d) {
             ASSERT_EQ(mkdir(d.file("elsewhere").c_str(), 0700), 0);
             ASSERT_EQ(symlink("elsewhere", d.file("log").c_str()), 0);
         },
         [&](const ScratchDir& d) {
             EXPECT_TRUE(is_link(d.file("log")));
             EXPECT_EQ(mode_of(d.file("elsewhere")), 0700u);
             EXPECT_TRUE(has(d.list("elsewhere"), today));
         }},
        {"a link at today's file name is refused",
         [&](const ScratchDir& d) {
             ASSERT_EQ(mkdir(d.file("log").c_str(), 0755), 0);
             d.write_file("victim", "keep\n");
             ASSERT_EQ(symlink("../victim", d.file("log/" + today).c_str()), 0);
         },
         [&](const ScratchDir& d) {
             EXPECT_EQ(d.read_file("victim"), "keep\n");
             EXPECT_TRUE(is_link(d.file("log/" + today)));
         }},
        {"a FIFO at today's file name holds nobody",
         [&](const ScratchDir& d) {
             ASSERT_EQ(mkdir(d.file("log").c_str(), 0755), 0);
             ASSERT_EQ(mkfifo(d.file("log/" + today).c_str(), 0644), 0);
         },
         [&](const ScratchDir& d) {
             struct stat st {};
             ASSERT_EQ(lstat(d.file("log/" + today).c_str(), &st), 0);
             EXPECT_TRUE(S_ISFIFO(st.st_mode));
         }},
    };
    GuestScenario base;
    ASSERT_TRUE(base.StartSim({"--quiet-heartbeats"}));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GuestScenario s;
        const mode_t install_mode = mode_of(s.dir.path());
        c.plant(s.dir);
        s.PrepareGuest(base.DefaultConfig());
        ASSERT_TRUE(s.LaunchGuest());
        // The guest works whatever became of its log.
        s.guest->send("connect 127.0.0.1 " + std::to_string(base.sim.port()) + " guest1 0");
        EXPECT_EQ(s.guest->wait_for("connect "), "connect 0 0 ");
        s.guest->send("quit");
        EXPECT_EQ(s.guest->finish(), 0);
        c.check(s.dir);
        EXPECT_EQ(mode_of(s.dir.path()), install_mode) << "the executable's folder is never changed";
    }
}

TEST(InstallFolder, ConfigFileMustBeARegularFileAndIsReadBounded) {
    const std::string big_first = "LOG_LEVEL=3\n";
    // More than the reader reads: the line at the end is never reached.
    const std::string big = big_first + std::string(5 * 1024 * 1024, '#') + "\nLOG_LEVEL=5\n";
    struct Case {
        const char* name;
        std::function<void(const ScratchDir&)> plant;  // replaces config.ini
        bool read;                                     // the file's LOG_LEVEL=5 reaches the log
    };
    const Case cases[] = {
        {"FIFO", [](const ScratchDir& d) { ASSERT_EQ(mkfifo(d.file("config.ini").c_str(), 0644), 0); },
         false},
        {"link to /dev/zero",
         [](const ScratchDir& d) { ASSERT_EQ(symlink("/dev/zero", d.file("config.ini").c_str()), 0); },
         false},
        {"link to a FIFO",
         [](const ScratchDir& d) {
             ASSERT_EQ(mkfifo(d.file("fifo").c_str(), 0644), 0);
             ASSERT_EQ(symlink("fifo", d.file("config.ini").c_str()), 0);
         },
         false},
        {"folder", [](const ScratchDir& d) { ASSERT_EQ(mkdir(d.file("config.ini").c_str(), 0755), 0); },
         false},
        {"link to a regular file",
         [](const ScratchDir& d) {
             d.write_file("real.ini", "LOG_LEVEL=5\n");
             ASSERT_EQ(symlink("real.ini", d.file("config.ini").c_str()), 0);
         },
         true},
        {"file larger than the reader reads", [&](const ScratchDir& d) { d.write_file("config.ini", big); },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GuestScenario s;
        s.PrepareGuest("");
        ASSERT_EQ(unlink(s.dir.file("config.ini").c_str()), 0);
        c.plant(s.dir);
        ASSERT_TRUE(s.LaunchGuest()) << "the first call must not block or spin on config.ini";
        s.guest->send("quit");
        EXPECT_EQ(s.guest->finish(), 0);
        std::string log = s.GuestLog();
        EXPECT_EQ(log.find("][TRACE][") != std::string::npos, c.read) << log;
        EXPECT_NE(log.find("Init host api success."), std::string::npos);
    }
}

TEST(InstallFolder, SettingsOutsideTheirRangeAreClampedWithAWarning) {
    struct Case {
        const char* config;
        const char* warning;
        bool trace;  // TRACE lines are written
        bool info;   // INFO lines are written
    };
    const Case cases[] = {
        {"LOG_LEVEL=9\n", "Setting LOG_LEVEL=9 in \"config.ini\" is outside 0..5: level 5 is used.", true,
         true},
        {"LOG_LEVEL=99999999999\n",
         "Setting LOG_LEVEL=2147483647 in \"config.ini\" is outside 0..5: level 5 is used.", true, true},
        {"LOG_LEVEL=-2\n", "Setting LOG_LEVEL=-2 in \"config.ini\" is outside 0..5: level 0 is used.", false,
         false},
        {"LOG_MAX_SIZE_MB=0\n",
         "Setting LOG_MAX_SIZE_MB=0 in \"config.ini\" is outside 1..1048576: 1 is used.", false, true},
        {"LOG_MAX_SIZE_MB=2000000\n",
         "Setting LOG_MAX_SIZE_MB=2000000 in \"config.ini\" is outside 1..1048576: 1048576 is used.", false,
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.config);
        GuestScenario s;
        ASSERT_TRUE(s.StartGuest(c.config));
        s.guest->send("quit");
        EXPECT_EQ(s.guest->finish(), 0);
        std::string log = s.GuestLog();
        EXPECT_NE(log.find(std::string("[WARNING][QOR:0]") + c.warning), std::string::npos) << log;
        EXPECT_EQ(log.find("][TRACE][") != std::string::npos, c.trace);
        EXPECT_EQ(log.find("Init host api success.") != std::string::npos, c.info);
    }
}

TEST(InstallFolder, PathTooLongForTheBuffersTouchesNoOtherFolder) {
    // 600 characters: the folder fits the executable's path buffer but not the log and configuration
    // paths. 1100: not even the executable's path can be read.
    const std::string old_log = "monitor.guest.log.20000101";
    const bool root_log_existed = access("/log", F_OK) == 0;
    const mode_t root_log_mode = mode_of("/log");
    for (size_t length : {600u, 1100u}) {
        SCOPED_TRACE(length);
        GuestScenario s;
        ASSERT_TRUE(s.StartSim({"--quiet-heartbeats"}));
        std::string sub;
        while (s.dir.path().size() + 1 + sub.size() < length) {
            sub += (sub.empty() ? "" : "/") +
                   std::string(std::min<size_t>(200, length - s.dir.path().size() - sub.size() - 2), 'd');
            ASSERT_EQ(mkdir(s.dir.file(sub).c_str(), 0755), 0) << strerror(errno);
        }
        ASSERT_GE(s.dir.file(sub).size(), length);
        // A valid configuration lies in the working folder, old daily files lie in every folder in reach.
        ScratchDir work;
        work.write_file("config.ini", s.DefaultConfig());
        ASSERT_EQ(mkdir(work.file("log").c_str(), 0700), 0);
        for (const std::string& name : {old_log, "log/" + old_log})
            work.write_file(name, "x\n");
        s.PrepareGuest("", sub);
        s.dir.write_file(sub + "/" + old_log, "x\n");
        chmod(s.dir.file(sub).c_str(), 0700);
        const std::vector<std::string> work_before = work.list();

        ASSERT_TRUE(s.LaunchGuest({}, sub, work.path()));
        // No configuration at all: the password is missing, so the login fails as invalid parameters.
        s.guest->send("connect 127.0.0.1 " + std::to_string(s.sim.port()) + " guest1 0");
        std::vector<std::string> w = split_words(s.guest->wait_for("connect "));
        ASSERT_GE(w.size(), 3u);
        EXPECT_EQ(w[1], "-1");
        EXPECT_EQ(w[2], "10230003");
        s.guest->send("quit");
        EXPECT_EQ(s.guest->finish(), 0);

        EXPECT_EQ(mode_of(s.dir.file(sub)), 0700u);
        EXPECT_TRUE(s.dir.exists(sub + "/" + old_log));
        EXPECT_EQ(work.list(), work_before);
        EXPECT_EQ(mode_of(work.file("log")), 0700u);
        EXPECT_TRUE(work.exists(old_log));
        EXPECT_TRUE(work.exists("log/" + old_log));
        EXPECT_EQ(access("/log", F_OK) == 0, root_log_existed);
        EXPECT_EQ(mode_of("/log"), root_log_mode);
        for (const std::string& name : s.dir.list(sub + "/log"))
            EXPECT_EQ(name.rfind("monitor.guest.log", 0), std::string::npos) << "no log file: " << name;
    }
}

TEST(InstallFolder, UnwritableFolderStillKeepsTheLinkAlive) {
    // A root-owned install run as a service user (as root here), or a folder without write rights.
    GuestScenario s;
    ASSERT_TRUE(s.StartSim({}));
    s.PrepareGuest(s.DefaultConfig() + "HEART_BEAT=1\n");
    std::vector<std::string> args;
    if (geteuid() == 0) {
        ASSERT_EQ(chmod(s.dir.path().c_str(), 0755), 0);  // nobody may read and run, nobody may write
        args = {"--uid", "65534"};
    } else {
        ASSERT_EQ(chmod(s.dir.path().c_str(), 0555), 0);
    }
    ASSERT_TRUE(s.LaunchGuest(args));
    EXPECT_EQ(s.Connect(), "connect 0 0 ");
    // The maintenance thread runs: heartbeats go out about once a second.
    EXPECT_FALSE(s.sim.WaitForEvent("recv", "heartbeat", 4000).is_null());
    EXPECT_FALSE(s.sim.WaitForEvent("recv", "heartbeat", 4000).is_null());
    // And it notices a host that has gone silent.
    ASSERT_TRUE(s.sim.Send("heartbeat off"));
    EXPECT_EQ(s.guest->wait_for("event disconnected", std::chrono::seconds(15)), "event disconnected 1");
    s.guest->send("quit");
    EXPECT_EQ(s.guest->finish(), 0);
    chmod(s.dir.path().c_str(), 0755);
    EXPECT_FALSE(s.dir.exists("log"));
}

}  // namespace
