// Start-up and login of the guest library, each scenario in its own guest process (a copy of the test guest
// in a fresh folder with its own config.ini), against qor-host-sim: configuration keys, the log folder and
// its clean-up, the host settings, the login's edge cases and the terminal information on the wire.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "guest_scenario.h"

using namespace qor_test;

namespace {

// Looks for the level between its neighbouring brackets, as in ][INFO][QOR:, so the bare word
// inside a message text does not count.
bool has_level(const std::string& log, const char* level) {
    return log.find(std::string("][") + level + "][QOR:") != std::string::npos;
}

// The words of a "connect <result> <error_id> <text...>" line.
struct ConnectResult {
    // A value no test expects, so a line without a result word fails the comparison with 0, -1 or
    // -2.
    int result = -100;
    int error_id = 0;
    std::string text;
};
ConnectResult parse_connect(const std::string& line) {
    ConnectResult r;
    std::vector<std::string> w = split_words(line);
    if (w.size() >= 2)
        r.result = std::stoi(w[1]);
    if (w.size() >= 3)
        r.error_id = std::stoi(w[2]);
    // Finds the third space, working from the inside out. In "connect -1 10230003 Login failed"
    // the spaces are at 7, 10 and 19, so the text starts at 20 and keeps its own spaces.
    size_t pos = line.find(' ', line.find(' ', line.find(' ') + 1) + 1);
    if (pos != std::string::npos)
        r.text = line.substr(pos + 1);
    return r;
}

TEST(GuestStartup, ConfigurationKeysReachTheWire) {
    struct Case {
        const char* name;
        const char* lines;
        int log_level;
        const char* heartbeat;
        uint64_t client_id;
    };
    // 258 is 256 + 2 and arrives as 2, its low byte. A HEART_BEAT without digits becomes 0, not
    // the default 15, while a line without an equals sign has no effect and leaves the default.
    const Case cases[] = {
        {"three keys", "LOG_LEVEL=5\nHEART_BEAT = 30\nCLIENT_ID=258\n", 5, "30", 2},
        {"later key wins", "LOG_LEVEL=5\nLOG_LEVEL=3\n", 3, "15", 1},
        {"heartbeat without digits", "HEART_BEAT=abc\n", 4, "0", 1},
        {"keys without equals sign", "LOG_LEVEL 5\nHEART_BEAT 20\nCLIENT_ID 7\n", 4, "15", 1},
        {"defaults", "", 4, "15", 1},
    };
    // One simulator serves all cases, while every case gets a new guest process with its own
    // config.ini.
    GuestScenario base;
    ASSERT_TRUE(base.StartSim({"--quiet-heartbeats"}));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GuestScenario s;
        ASSERT_TRUE(s.StartGuest(base.DefaultConfig() + c.lines));
        // The command is written out because the port is that of base's simulator; s has started
        // none of its own.
        s.guest->send("connect 127.0.0.1 " + std::to_string(base.sim.port()) + " guest1 0");
        EXPECT_EQ(parse_connect(s.guest->wait_for("connect ")).result, 0);

        JsonValue info = base.sim.WaitForEvent("recv", "info");
        EXPECT_EQ(static_cast<uint64_t>(info["fields"]["id"].num()), c.client_id);
        JsonValue login = base.sim.WaitForEvent("recv", "login");
        EXPECT_EQ(login["fields"]["heartbeat"].str(), c.heartbeat);
        EXPECT_EQ(login["fields"]["params"].size(), 4u);

        std::string log = s.GuestLog();
        // Level 5 lets TRACE through and level 4 DEBUG; at 3 both must be missing, while INFO is
        // still there.
        EXPECT_EQ(has_level(log, "TRACE"), c.log_level >= 5);
        EXPECT_EQ(has_level(log, "DEBUG"), c.log_level >= 4);
        EXPECT_TRUE(has_level(log, "INFO"));
        s.guest->send("quit");
        EXPECT_EQ(s.guest->finish(), 0);
    }
}

TEST(GuestStartup, LogFolderBesideTheExecutableAndSevenDayCleanUp) {
    GuestScenario s;
    time_t now = time(nullptr);
    const std::string old_file = daily_log_name(now - 8 * 86400);
    const std::string threshold_file = daily_log_name(now - 7 * 86400);
    const std::string recent_file = daily_log_name(now - 6 * 86400);
    ASSERT_EQ(mkdir(s.dir.file("log").c_str(), 0700), 0);
    for (const std::string& name : {old_file, threshold_file, recent_file, std::string("monitor.guest.log"),
                                    std::string("other.txt")}) {
        s.dir.write_file("log/" + name, "x\n");
    }
    ASSERT_TRUE(s.StartGuest("LOG_LEVEL=4\n"));
    s.guest->send("quit");
    EXPECT_EQ(s.guest->finish(), 0);

    std::vector<std::string> entries = s.dir.list("log");
    auto has = [&](const std::string& name) {
        return std::find(entries.begin(), entries.end(), name) != entries.end();
    };
    EXPECT_FALSE(has(old_file));
    EXPECT_FALSE(has("monitor.guest.log"));  // the bare name sorts before every threshold
    EXPECT_TRUE(has(threshold_file));
    EXPECT_TRUE(has(recent_file));
    EXPECT_TRUE(has("other.txt"));
    EXPECT_TRUE(has(daily_log_name(time(nullptr))));  // today's log, written beside the executable
    struct stat st {};
    ASSERT_EQ(stat(s.dir.file("log").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << "an existing folder keeps its mode";
    EXPECT_NE(s.GuestLog().find("Init host api success."), std::string::npos);
}

TEST(GuestStartup, HostSettingsAreCheckedAndNeverLogged) {
    const std::string secret = "Zq7-secret-Word";
    struct Case {
        const char* name;
        std::string config;  // {KEY} stands for the simulator's public key
        int connect_result;
        int error_id;  // 0: not checked
        const char* warning;
    };
    // 31 characters is the longest password accepted and 32 the first length refused, so the limit
    // is tested from both sides.
    const std::string pw31(31, 'k');
    const std::string pw32(32, 'k');
    // The first password has a space on each side and a carriage return before the line end; the
    // login succeeds only if these are not taken as part of it. Error 10230003 comes from the
    // guest's check of its parameters, whereas with a missing or short key the login is sent and
    // the host server refuses it with 1.
    const Case cases[] = {
        {"password and key", "HOST_PASSWORD = " + secret + " \r\nHOST_PUBLIC_KEY={KEY}\n", 0, 0, nullptr},
        {"31-character password", "HOST_PASSWORD=" + pw31 + "\nHOST_PUBLIC_KEY={KEY}\n", 0, 0, nullptr},
        {"32-character password", "HOST_PASSWORD=" + pw32 + "\nHOST_PUBLIC_KEY={KEY}\n", -1, 10230003,
         "Setting HOST_PASSWORD in \"config.ini\" is invalid"},
        {"no password", "HOST_PUBLIC_KEY={KEY}\n", -1, 10230003, "Setting HOST_PASSWORD is missing"},
        {"no key", "HOST_PASSWORD=" + secret + "\n", -1, 1, "Setting HOST_PUBLIC_KEY is missing"},
        {"short key", "HOST_PASSWORD=" + secret + "\nHOST_PUBLIC_KEY=abc\n", -1, 1,
         "Setting HOST_PUBLIC_KEY in \"config.ini\" is invalid"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GuestScenario s;
        // The 32-character password ends in the same 31 characters and line end, so the simulator
        // gets pw31 in that case too. This does not matter there, because the login is refused as
        // invalid.
        std::string expected = c.config.find(pw31 + "\n") != std::string::npos ? pw31 : secret;
        ASSERT_TRUE(s.StartSim({"--password", expected, "--quiet-heartbeats"}));
        std::string config = c.config;
        // The key is known only once the simulator runs, so it is filled in here, before the guest
        // starts. 5 is the length of {KEY}.
        size_t key_at = config.find("{KEY}");
        if (key_at != std::string::npos)
            config.replace(key_at, 5, s.sim.public_key_hex());
        ASSERT_TRUE(s.StartGuest(config));
        ConnectResult r = parse_connect(s.Connect());
        EXPECT_EQ(r.result, c.connect_result);
        if (c.error_id != 0) {
            EXPECT_EQ(r.error_id, c.error_id) << r.text;
        }
        if (c.error_id == 10230003) {
            EXPECT_NE(r.text.find("Login to host server failed: invalid parameters."), std::string::npos)
                << r.text;
        }
        if (c.connect_result == 0) {
            JsonValue login = s.sim.WaitForEvent("recv", "login");
            EXPECT_EQ(login["fields"]["sealed"].str(), "ok");
            if (expected == pw31) {
                EXPECT_EQ(login["fields"]["sealed_len"].num(), 80);
                // 108 characters is what 80 bytes take in base64: 27 groups of 4, the last one
                // padded.
                EXPECT_EQ(login["fields"]["params"][2].str().size(), 108u);
            }
        }
        if (c.error_id == 1) {
            // The login went out with an empty sealed password, and the host server refused it.
            JsonValue login = s.sim.WaitForEvent("recv", "login");
            EXPECT_EQ(login["fields"]["params"][2].str(), "");
        }
        s.guest->send("quit");
        EXPECT_EQ(s.guest->finish(), 0);
        std::string log = s.GuestLog();
        if (c.warning != nullptr) {
            EXPECT_NE(log.find(std::string("[WARNING][QOR:0]") + c.warning), std::string::npos) << log;
        } else {
            EXPECT_EQ(log.find("[WARNING]"), std::string::npos) << log;
        }
        EXPECT_EQ(log.find(secret), std::string::npos);
        // This search also catches the 32-character password, which contains the 31-character one.
        EXPECT_EQ(log.find(pw31), std::string::npos);
        EXPECT_EQ(r.text.find(secret), std::string::npos);
    }
}

TEST(GuestStartup, InvalidArgumentsAndASecondLoginAreRefused) {
    GuestScenario s;
    ASSERT_TRUE(s.StartSim({"--quiet-heartbeats"}));
    ASSERT_TRUE(s.StartGuest(s.DefaultConfig()));
    // Start-up ran inside the guest's first call (a register function) and left no error behind.
    s.guest->send("lasterror");
    EXPECT_EQ(s.guest->wait_for("lasterror"), "lasterror 0 ");
    const std::string port = std::to_string(s.sim.port());
    // One argument is bad at a time: the port is 0, the address is null or the login name is null.
    // None of these calls may open a link, which the count of connect events at the end confirms.
    const std::vector<std::string> invalid = {"connect 127.0.0.1 0 guest1 0",
                                              "connect @null " + port + " guest1 0",
                                              "connect 127.0.0.1 " + port + " @null 0"};
    for (const std::string& command : invalid) {
        SCOPED_TRACE(command);
        s.guest->send(command);
        ConnectResult r = parse_connect(s.guest->wait_for("connect "));
        EXPECT_EQ(r.result, -1);
        EXPECT_EQ(r.error_id, 10230003);
        EXPECT_NE(r.text.find("Login to host server failed: invalid parameters."), std::string::npos)
            << r.text;
    }
    EXPECT_EQ(parse_connect(s.Connect()).result, 0);
    // A login while a session is up gives -2, which sets it apart from the -1 for bad arguments.
    ConnectResult again = parse_connect(s.Connect());
    EXPECT_EQ(again.result, -2);
    // The first session is untouched: it still answers, and only one link was ever opened.
    s.sim.Send("start");
    EXPECT_FALSE(s.sim.WaitForEvent("recv", "operate_result").is_null());
    EXPECT_EQ(s.sim.Matching(Event("connect")).size(), 1u);
    EXPECT_TRUE(s.WaitForLog("failed. User has logged in."));
}

TEST(GuestStartup, LinkEndingDuringTheLoginStillAllowsTheNextLogin) {
    // The host server closes the link as soon as the guest's resume list is in: the session may end before
    // ConnectToMonitor has stored it. The guest hears of the end once and can log in again.
    GuestScenario s;
    ASSERT_TRUE(s.StartSim({"--quiet-heartbeats"}));
    ASSERT_TRUE(s.StartGuest(s.DefaultConfig()));
    // Sent by hand, not through Connect, because the test has to close the link between the
    // command and its answer.
    s.guest->send("connect 127.0.0.1 " + std::to_string(s.sim.port()) + " guest1 0");
    EXPECT_FALSE(s.sim.WaitForEvent("recv", "resume").is_null());
    s.sim.Send("close");
    // The login counts as successful although the link may already be gone; the guest learns of
    // the end through the callback.
    EXPECT_EQ(parse_connect(s.guest->wait_for("connect ")).result, 0);
    // The end may be reported before ConnectToMonitor returns or after it.
    bool ended = false;
    // The event line may have been passed over while waiting for the connect answer, so the lines
    // printed so far are searched before waiting for a new one.
    for (const auto& line : s.guest->lines())
        ended = ended || line == "event disconnected 1";
    if (!ended) {
        EXPECT_EQ(s.guest->wait_for("event disconnected"), "event disconnected 1");
    }
    EXPECT_EQ(parse_connect(s.Connect()).result, 0);
    s.sim.Send("start");
    EXPECT_EQ(s.guest->wait_for("event"), "event start");
    s.guest->send("quit");
    EXPECT_EQ(s.guest->finish(), 0);
    int disconnected = 0;
    for (const auto& line : s.guest->lines())
        disconnected += line.rfind("event disconnected", 0) == 0;
    // The early end must not be reported twice, and quitting with the second session open must not
    // add another report.
    EXPECT_EQ(disconnected, 1);
}

TEST(GuestStartup, ConcurrentLoginsKeepOneSession) {
    GuestScenario s;
    ASSERT_TRUE(s.StartSim({"--quiet-heartbeats"}));
    ASSERT_TRUE(s.StartGuest(s.DefaultConfig()));
    s.guest->send("connectmany 127.0.0.1 " + std::to_string(s.sim.port()) + " guest1 4");
    // Four logins race: one wins with 0 and the others get -2, as a login during a live session
    // does. The expected results stand in ascending order, whichever call won.
    EXPECT_EQ(s.guest->wait_for("connectmany", std::chrono::seconds(20)), "connectmany -2 -2 -2 0");
    // Whatever raced, one session serves the guest and none of the extra ones told it of their end.
    s.sim.Send("start");
    EXPECT_EQ(s.guest->wait_for("event"), "event start");
    s.guest->send("send 3 t one 0");
    EXPECT_EQ(s.guest->wait_for("send "), "send 0");
    for (const auto& line : s.guest->lines())
        EXPECT_NE(line.rfind("event disconnected", 0), 0u) << line;
}

TEST(GuestStartup, PortAboveSixteenBitsUsesItsLowBits) {
    GuestScenario s;
    std::string error;
    // The port has to be fixed, since the guest is asked for 70000 and 70000 - 65536 = 4464. If
    // the simulator cannot start on it, the test is skipped, not failed.
    if (!s.sim.Start({"--port", "4464", "--quiet-heartbeats"}, &error)) {
        GTEST_SKIP() << "port 4464 is not free here: " << error;
    }
    ASSERT_TRUE(s.StartGuest(s.DefaultConfig()));
    s.guest->send("connect 127.0.0.1 70000 guest1 0");
    EXPECT_EQ(parse_connect(s.guest->wait_for("connect ")).result, 0);
    EXPECT_FALSE(s.sim.WaitForEvent("recv", "login").is_null());
    EXPECT_TRUE(s.WaitForLog(
        "[WARNING][QOR:0]Login to host server 127.0.0.1: port 70000 is out of range, port 4464 is used."));
}

// Without UPLOAD_DIR start-up says once that uploads may write anywhere; with it, uploads land inside the
// folder (relative to the executable's folder) and names leaving it are refused.
TEST(GuestStartup, UploadFolderSetting) {
    struct Case {
        const char* name;
        std::string setting;
        const char* line;  // expected once in the log (null: none of the upload setting lines)
        int result;        // of an upload named "in/a.txt"
    };
    const Case cases[] = {
        {"not set", "",
         "[INFO][QOR:0]Setting UPLOAD_DIR is not set in \"config.ini\": uploads may write "
         "anywhere the guest's user can.",
         1},
        {"set", "UPLOAD_DIR=box\n", nullptr, 0},
        {"missing folder", "UPLOAD_DIR=nowhere\n",
         "[WARNING][QOR:0]Setting UPLOAD_DIR in \"config.ini\" names ", 1},
        {"empty", "UPLOAD_DIR=\n",
         "[WARNING][QOR:0]Setting UPLOAD_DIR in \"config.ini\" is empty: every upload is "
         "refused.",
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GuestScenario s;
        // Both folders are made in every case, before start-up, so a different result can come
        // only from the setting.
        ASSERT_EQ(0, mkdir(s.dir.file("box").c_str(), 0700));
        ASSERT_EQ(0, mkdir(s.dir.file("box/in").c_str(), 0700));
        ASSERT_TRUE(s.StartSim({"--quiet-heartbeats"}));
        ASSERT_TRUE(s.StartGuest(s.DefaultConfig() + c.setting));
        ASSERT_EQ(parse_connect(s.Connect()).result, 0);
        ASSERT_FALSE(s.sim.WaitForEvent("sent", "resume_end").is_null());
        s.sim.Send("upload-chunk 1 in/a.txt x");
        // Where chunk 1 fails, its own answer is the one taken below and the closing message finds
        // no upload in progress. Where it succeeds, the answer belongs to the closing message.
        s.sim.Send("upload-end 2 in/a.txt");
        JsonValue answer = s.sim.WaitForEvent("recv", "upload_result");
        ASSERT_FALSE(answer.is_null());
        EXPECT_EQ(answer["fields"]["result"].num(), c.result);
        if (c.result == 0) {
            EXPECT_EQ(s.dir.read_file("box/in/a.txt"), "x");
        }
        s.guest->send("quit");
        EXPECT_EQ(s.guest->finish(), 0);
        std::string log = s.GuestLog();
        size_t count = 0;
        // Searching again one character after each hit counts every occurrence and keeps the loop
        // moving. The count covers all variants of the line, so a second, different one would fail
        // too.
        for (size_t at = log.find("Setting UPLOAD_DIR"); at != std::string::npos;
             at = log.find("Setting UPLOAD_DIR", at + 1))
            ++count;
        EXPECT_EQ(count, c.line != nullptr ? 1u : 0u) << log;
        if (c.line != nullptr) {
            EXPECT_NE(log.find(c.line), std::string::npos) << log;
        }
    }
}

// SEND_QUEUE_FULL: "drop" and "wait" are taken quietly; any other value drops, with one WARNING.
TEST(GuestStartup, SendQueueFullSetting) {
    const char kLine[] =
        "[WARNING][QOR:0]Setting SEND_QUEUE_FULL in \"config.ini\" is neither drop nor wait: a full send "
        "queue drops messages.";
    struct Case {
        const char* setting;
        size_t warnings;
    };
    const Case cases[] = {{"", 0},
                          {"SEND_QUEUE_FULL=drop\n", 0},
                          {"SEND_QUEUE_FULL=wait\n", 0},
                          {"SEND_QUEUE_FULL=block\n", 1},
                          {"SEND_QUEUE_FULL=\n", 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.setting);
        GuestScenario s;
        ASSERT_TRUE(s.StartGuest(s.DefaultConfig() + "SEND_QUEUE_KB=64\n" + c.setting));
        s.guest->send("quit");
        EXPECT_EQ(s.guest->finish(), 0);
        std::string log = s.GuestLog();
        size_t count = 0;
        for (size_t at = log.find(kLine); at != std::string::npos; at = log.find(kLine, at + 1))
            ++count;
        EXPECT_EQ(count, c.warnings) << log;
    }
}

TEST(GuestStartup, TerminalInformationInTheLoginRequest) {
    GuestScenario s;
    ASSERT_TRUE(s.StartSim({"--quiet-heartbeats"}));
    ASSERT_TRUE(s.StartGuest(s.DefaultConfig()));
    for (bool started : {true, false}) {
        SCOPED_TRACE(started ? "started" : "stopped");
        ASSERT_EQ(parse_connect(s.Connect(started)).result, 0);
        JsonValue login = s.sim.WaitForEvent("recv", "login");
        ASSERT_FALSE(login.is_null());
        const std::string extra = login["fields"]["extra_hex"].str();
        ASSERT_EQ(extra.size(), 128u);              // 64 bytes after the login string
        EXPECT_EQ(extra.substr(0, 8), hex_u32(0));  // QOR_HOST_USER_TYPE_SERVER
        EXPECT_EQ(extra.substr(8, 32), hex_text("127.0.0.1") + hex_zeros(6));      // local_ip
        EXPECT_EQ(extra.substr(40, 32), hex_text("000000000000") + hex_zeros(3));  // MAC of the loopback
        EXPECT_EQ(extra.substr(120, 8), std::string(started ? "01" : "00") + "000000");
        // The login string's length field says where the record starts: 69 + L.
        int64_t param_len = login["fields"]["param_len"].num();
        // The terminal information must end the body exactly: a login string of L bytes gives a
        // body of 133 + L bytes.
        EXPECT_EQ(static_cast<int64_t>(login["body_len"].num()), 69 + param_len + 64);
        s.sim.Send("close");
        // The session has to be over before the second round, as a login during a live one is
        // refused with -2.
        EXPECT_FALSE(s.guest->wait_for("event disconnected").empty());
    }
}

}  // namespace

namespace {

// Sets an environment variable for one scope (the guest processes started meanwhile inherit it).
class ScopedEnv {
  public:
    ScopedEnv(const char* name, const std::string& value) : name_(name) { setenv(name, value.c_str(), 1); }
    ~ScopedEnv() { unsetenv(name_); }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

  private:
    const char* name_;
};

}  // namespace

// A log folder that cannot be made is the start-up thread's last error, and the runtime runs on: logins
// work and the maintenance thread sends its heartbeats.
TEST(GuestStartup, LogFolderThatCannotBeMadeIsTheLastError) {
    GuestScenario s;
    s.dir.write_file("log", "a file where the folder would be\n");
    ASSERT_TRUE(s.StartSim());
    ASSERT_TRUE(s.StartGuest(s.DefaultConfig() + "HEART_BEAT=1\n"));
    s.guest->send("lasterror");
    EXPECT_EQ(s.guest->wait_for("lasterror"),
              "lasterror 1 [QOR:1]create dir(" + s.dir.file("log/") + ") failed.[OS:20]" + strerror(ENOTDIR));
    ASSERT_EQ(parse_connect(s.Connect()).result, 0);
    EXPECT_FALSE(s.sim.WaitForEvent("recv", "heartbeat").is_null()) << "the maintenance thread runs";
    EXPECT_EQ(s.dir.read_file("log"), "a file where the folder would be\n");
}

// LOG_DIR names the folder of the daily files: created (its last level only), cleaned and written there,
// with nothing made beside the executable. A relative value is refused with a WARNING in favour of the
// folder beside the executable.
TEST(GuestStartup, LogFolderOfTheSetting) {
    time_t now = time(nullptr);
    const std::string old_file = daily_log_name(now - 8 * 86400);
    const std::string recent_file = daily_log_name(now - 6 * 86400);
    {
        SCOPED_TRACE("existing folder");
        GuestScenario s;
        ASSERT_EQ(mkdir(s.dir.file("var").c_str(), 0750), 0);
        for (const std::string& name : {old_file, recent_file, std::string("monitor.guest.log")})
            s.dir.write_file("var/" + name, "x\n");
        ASSERT_TRUE(s.StartGuest("LOG_LEVEL=4\nLOG_DIR=" + s.dir.file("var") + "\n"));
        s.guest->send("quit");
        EXPECT_EQ(s.guest->finish(), 0);
        std::vector<std::string> expected = {daily_log_name(time(nullptr)), recent_file};
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(s.dir.list("var"), expected);
        struct stat st {};
        ASSERT_EQ(stat(s.dir.file("var").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0750u) << "an existing folder keeps its mode";
        EXPECT_NE(s.dir.read_file("var/" + daily_log_name(time(nullptr))).find("Init host api success."),
                  std::string::npos);
        EXPECT_NE(stat(s.dir.file("log").c_str(), &st), 0) << "no folder beside the executable";
    }
    {
        SCOPED_TRACE("missing last level");
        GuestScenario s;
        ASSERT_TRUE(s.StartGuest("LOG_DIR=" + s.dir.file("made/") + "\n"));
        s.guest->send("quit");
        EXPECT_EQ(s.guest->finish(), 0);
        EXPECT_EQ(s.dir.list("made").size(), 1u);
    }
    {
        SCOPED_TRACE("missing parent");
        GuestScenario s;
        ASSERT_TRUE(s.StartGuest("LOG_DIR=" + s.dir.file("no/such") + "\n"));
        s.guest->send("lasterror");
        EXPECT_EQ(s.guest->wait_for("lasterror"), "lasterror 1 [QOR:1]create dir(" + s.dir.file("no/such/") +
                                                      ") failed.[OS:2]" + strerror(ENOENT));
        s.guest->send("quit");
        EXPECT_EQ(s.guest->finish(), 0);
        struct stat st {};
        EXPECT_NE(stat(s.dir.file("no").c_str(), &st), 0) << "only the last level is made";
        EXPECT_NE(stat(s.dir.file("log").c_str(), &st), 0) << "no folder beside the executable";
    }
    {
        SCOPED_TRACE("relative value");
        GuestScenario s;
        ASSERT_TRUE(s.StartGuest("LOG_DIR=var/log\n"));
        s.guest->send("quit");
        EXPECT_EQ(s.guest->finish(), 0);
        EXPECT_NE(s.GuestLog().find("[WARNING][QOR:0]Setting LOG_DIR in \"config.ini\" is not an absolute "
                                    "folder path that fits: the folder \"log\" beside the executable is "
                                    "used."),
                  std::string::npos)
            << s.GuestLog();
        struct stat st {};
        EXPECT_NE(stat(s.dir.file("var").c_str(), &st), 0);
    }
}

// QOR_MONITOR_CONFIG names the configuration file: the guest reads that file and not the config.ini
// beside it, also for an interpreter-like guest whose folder holds no settings of its own.
TEST(GuestStartup, ConfigurationFileOfTheEnvironment) {
    GuestScenario s;
    ASSERT_EQ(mkdir(s.dir.file("etc").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(s.dir.file("logs").c_str(), 0755), 0);
    s.dir.write_file("etc/config.ini", "LOG_LEVEL=5\nLOG_DIR=" + s.dir.file("logs") + "\n");
    ScopedEnv env("QOR_MONITOR_CONFIG", s.dir.file("etc/config.ini"));
    ASSERT_TRUE(s.StartGuest("LOG_LEVEL=3\n"));  // beside the executable: not read
    s.guest->send("quit");
    EXPECT_EQ(s.guest->finish(), 0);
    std::string log = s.dir.read_file("logs/" + daily_log_name(time(nullptr)));
    EXPECT_TRUE(has_level(log, "TRACE")) << log;
    struct stat st {};
    EXPECT_NE(stat(s.dir.file("log").c_str(), &st), 0) << "no folder beside the executable";
}
