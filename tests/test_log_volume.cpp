// How much the guest's log grows, each scenario in its own guest process against qor-host-sim: a host
// that floods messages of unknown codes, the daily file's size limit, and the bytes one SendMsg writes at
// each level.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <vector>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "guest_scenario.h"

using namespace qor_test;

namespace {

size_t count_of(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size()))
        ++n;
    return n;
}

// The sum of the counts in every "]<n> more lines like ... were suppressed." line; *lines: how many.
long long suppressed_total(const std::string& log, size_t* lines) {
    const std::string tail = " more lines like \"service function is not exists\" were suppressed.";
    long long total = 0;
    *lines = 0;
    for (size_t at = log.find(tail); at != std::string::npos; at = log.find(tail, at + tail.size())) {
        size_t begin = log.rfind(']', at);
        if (begin == std::string::npos)
            continue;
        total += std::stoll(log.substr(begin + 1, at - begin - 1));
        ++*lines;
    }
    return total;
}

TEST(LogVolume, FloodOfUnknownCodesIsWrittenAFewTimesASecond) {
    const int kFlood = 3000;
    GuestScenario s;
    ASSERT_TRUE(s.StartSim({"--quiet-heartbeats"}));
    ASSERT_TRUE(s.StartGuest(s.DefaultConfig()));
    ASSERT_EQ(s.Connect(), "connect 0 0 ");
    auto begin = std::chrono::steady_clock::now();
    for (int i = 0; i < kFlood; ++i)
        ASSERT_TRUE(s.sim.Send("raw 7777 00"));
    ASSERT_TRUE(s.sim.Sync(20000));
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();

    // Every message is accounted for: written, or counted in a report line (the last one comes with the
    // maintenance round after its window).
    const std::string warning = "service function is not exists(7777).";
    size_t written = 0, reports = 0;
    long long suppressed = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        std::string log = s.GuestLog();
        written = count_of(log, warning);
        suppressed = suppressed_total(log, &reports);
        if (static_cast<long long>(written) + suppressed >= kFlood)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(static_cast<long long>(written) + suppressed, kFlood);
    // Five lines per window of a second at most, plus the window the flood began in.
    EXPECT_LE(written, 5 * (static_cast<size_t>(seconds) + 2)) << "over " << seconds << " s";
    EXPECT_GE(reports, 1u);
    EXPECT_LE(reports, written);
    // The link survives the flood.
    s.sim.Send("start");
    EXPECT_EQ(s.guest->wait_for("event"), "event start");
}

TEST(LogVolume, DailyFileStopsAtTheSizeLimitOfTheConfiguration) {
    GuestScenario s;
    ASSERT_TRUE(s.StartSim({"--quiet-heartbeats"}));
    ASSERT_TRUE(s.StartGuest(s.DefaultConfig() + "LOG_LEVEL=5\nLOG_MAX_SIZE_MB=1\n"));
    ASSERT_EQ(s.Connect(), "connect 0 0 ");
    // Well over a MiB of lines at TRACE.
    s.guest->send("sendmany 2 4000 16");
    EXPECT_EQ(s.guest->wait_for("sendmany", std::chrono::seconds(60)), "sendmany 8000 0");
    std::vector<std::string> files = s.dir.list("log");
    ASSERT_EQ(files.size(), 1u);
    struct stat st {};
    ASSERT_EQ(stat(s.dir.file("log/" + files[0]).c_str(), &st), 0);
    EXPECT_LE(st.st_size, 1024 * 1024 + 1024);
    EXPECT_GT(st.st_size, 1024 * 1024 - 1024);
    std::string log = s.GuestLog();
    EXPECT_EQ(count_of(log,
                       "Log file reached its size limit of 1048576 bytes: only ERROR and FATAL lines are "
                       "written to it, up to 10485 bytes more, until the date changes.\n"),
              1u);
    std::string last_line = log.substr(log.rfind('\n', log.size() - 2) + 1);
    EXPECT_NE(last_line.find("Log file reached its size limit"), std::string::npos)
        << "the notice ends the file";
}

TEST(LogVolume, BytesWrittenPerSendMsgAtEachLevel) {
    // The default level (DEBUG) writes two lines per message; INFO and more severe levels write none.
    struct Case {
        const char* name;
        const char* config;
        size_t max_per_message;
    };
    const Case cases[] = {
        {"default level (4, DEBUG)", "", 160},
        {"LOG_LEVEL=3 (INFO)", "LOG_LEVEL=3\n", 0},
        {"LOG_LEVEL=5 (TRACE)", "LOG_LEVEL=5\n", 400},
    };
    const int kMessages = 500;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GuestScenario s;
        ASSERT_TRUE(s.StartSim({"--quiet-heartbeats"}));
        ASSERT_TRUE(s.StartGuest(s.DefaultConfig() + c.config));
        ASSERT_EQ(s.Connect(), "connect 0 0 ");
        // Nothing else moves meanwhile: no heartbeats either way during the measurement.
        ASSERT_TRUE(s.sim.Send("heartbeat off"));
        ASSERT_TRUE(s.sim.Sync());
        // The session thread's first line may come late: it starts while ConnectToMonitor returns.
        ASSERT_TRUE(s.WaitForLog("thread(api work) start..."));
        s.guest->send("send 3 warmup one 0");
        ASSERT_EQ(s.guest->wait_for("send "), "send 0");
        size_t before = s.GuestLog().size();
        s.guest->send("sendmany 1 " + std::to_string(kMessages) + " 100");
        ASSERT_EQ(s.guest->wait_for("sendmany", std::chrono::seconds(30)),
                  "sendmany " + std::to_string(kMessages) + " 0");
        std::string log_after = s.GuestLog();
        size_t after = log_after.size();
        if (c.max_per_message == 0) {
            EXPECT_EQ(log_after.substr(before), "");
        }
        double per_message = static_cast<double>(after - before) / kMessages;
        printf("[ figure ] %s: %.1f log bytes per SendMsg\n", c.name, per_message);
        EXPECT_LE(per_message, static_cast<double>(c.max_per_message));
    }
}

}  // namespace

namespace {

std::vector<std::string> thread_names_of(pid_t pid) {
    std::vector<std::string> names;
    std::string dir = "/proc/" + std::to_string(pid) + "/task";
    if (DIR* tasks = opendir(dir.c_str())) {
        while (dirent* e = readdir(tasks)) {
            if (e->d_name[0] == '.')
                continue;
            std::ifstream in(dir + "/" + e->d_name + "/comm");
            std::string name;
            std::getline(in, name);
            names.push_back(name);
        }
        closedir(tasks);
    }
    return names;
}

}  // namespace

// LOG_FLUSH_MS gathers the guest's INFO and DEBUG lines for its writer thread ("api log" in /proc), and
// the guest's exit writes them all; a value out of range is clamped with one WARNING naming the value used.
TEST(LogVolume, FlushIntervalOfTheConfiguration) {
    struct Case {
        const char* setting;
        const char* warning;  // null: none
    };
    const Case cases[] = {
        {"LOG_FLUSH_MS=1000\n", nullptr},
        {"LOG_FLUSH_MS=5000\n",
         "Setting LOG_FLUSH_MS=5000 in \"config.ini\" is outside 0..1000: 1000 is used."},
        {"LOG_FLUSH_MS=-3\n", "Setting LOG_FLUSH_MS=-3 in \"config.ini\" is outside 0..1000: 0 is used."},
    };
    const int kMessages = 300;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.setting);
        GuestScenario s;
        ASSERT_TRUE(s.StartSim({"--quiet-heartbeats"}));
        ASSERT_TRUE(s.StartGuest(s.DefaultConfig() + c.setting));
        ASSERT_EQ(s.Connect(), "connect 0 0 ");
        s.guest->send("sendmany 1 " + std::to_string(kMessages) + " 16");
        ASSERT_EQ(s.guest->wait_for("sendmany", std::chrono::seconds(30)),
                  "sendmany " + std::to_string(kMessages) + " 0");
        std::vector<std::string> names = thread_names_of(s.guest->pid());
        bool gathering =
            c.warning == nullptr || std::string(c.warning).find(": 0 is used") == std::string::npos;
        EXPECT_EQ(std::count(names.begin(), names.end(), "api log"), gathering ? 1 : 0);
        s.guest->send("quit");
        EXPECT_EQ(s.guest->finish(), 0);
        std::string log = s.GuestLog();
        EXPECT_EQ(count_of(log, "End to send log.\n"), static_cast<size_t>(kMessages)) << "every line, once";
        EXPECT_EQ(count_of(log, "Setting LOG_FLUSH_MS"), c.warning != nullptr ? 1u : 0u);
        if (c.warning != nullptr) {
            EXPECT_EQ(count_of(log, std::string("[WARNING][QOR:0]") + c.warning + "\n"), 1u);
        }
    }
}
