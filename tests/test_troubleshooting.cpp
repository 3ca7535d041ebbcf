// The failures a newcomer meets, one per row of the README's troubleshooting table: each is provoked
// against qor-host-sim (or a socket that never answers) in a guest process of its own, and the row's
// texts are checked: what GetApiLastError says, the guest's log line, the host's answer where the host
// sees the failure, and how long ConnectToMonitor took where the row names a time-out. Also the window
// in which a silent host is dropped.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "guest_scenario.h"

using namespace qor_test;

namespace {

typedef std::chrono::steady_clock Clock;

int64_t ms_since(Clock::time_point t0) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
}

void replace_all(std::string* s, const std::string& from, const std::string& to) {
    for (size_t at = s->find(from); at != std::string::npos; at = s->find(from, at + to.size()))
        s->replace(at, from.size(), to);
}

// A socket on 127.0.0.1 that is bound but does not listen (connections to it are refused) or that
// listens but never accepts, its one-place queue filled, so a further connection attempt stays
// unanswered.
class DeadEnd {
  public:
    explicit DeadEnd(bool listening) {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        socklen_t len = sizeof a;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        if (!listening)
            return;
        EXPECT_EQ(listen(fd_, 0), 0);
        for (int i = 0; i < 3; ++i) {
            int c = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
            connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
            fillers_.push_back(c);
        }
    }
    ~DeadEnd() {
        for (int c : fillers_)
            close(c);
        close(fd_);
    }
    uint16_t port() const { return port_; }

  private:
    int fd_ = -1;
    uint16_t port_ = 0;
    std::vector<int> fillers_;
};

struct Row {
    const char* name;
    const char*
        config;  // {KEY}: the simulator's public key, {OTHER_KEY}: a key of another host; null: no file
    std::vector<std::string> sim_args;
    const char* target;  // "IP {PORT}" by default the simulator; "refused" / "unanswered": a DeadEnd
    int error_id;
    const char* last_error;              // GetApiLastError's text, in full ("" for none)
    std::vector<std::string> log_lines;  // pieces of the guest's log, each on one line
    const char* host_answer;             // the simulator's refusal text, or null
    int min_ms, max_ms;                  // bounds of the call; 0: not checked
};

// gtest names a parameter by its printed form: the row's name, not its bytes.
void PrintTo(const Row& row, std::ostream* os) {
    *os << row.name;
}

const char* const kGood = "HOST_PASSWORD=pw1\nHOST_PUBLIC_KEY={KEY}\n";
const char* const kLoginFailed = "[ERROR][QOR:10210000]guest1 login to host server {ADDR} failed.";

const Row kRows[] = {
    {"NoConfigIni",
     nullptr,
     {},
     "",
     10230003,
     "[QOR:10230003]Login to host server failed: invalid parameters.",
     {"[WARNING][QOR:0]Setting HOST_PASSWORD is missing in \"config.ini\": every login fails as invalid "
      "parameters.",
      "[WARNING][QOR:0]Setting HOST_PUBLIC_KEY is missing in \"config.ini\"",
      "[ERROR][QOR:10230003]Login to host server failed: invalid parameters."},
     nullptr,
     0,
     0},
    {"NoHostPassword",
     "HOST_PUBLIC_KEY={KEY}\n",
     {},
     "",
     10230003,
     "[QOR:10230003]Login to host server failed: invalid parameters.",
     {"[WARNING][QOR:0]Setting HOST_PASSWORD is missing in \"config.ini\"",
      "[ERROR][QOR:10230003]Login to host server failed: invalid parameters."},
     nullptr,
     0,
     0},
    {"InvalidHostPassword",
     "HOST_PASSWORD=kkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkk\nHOST_PUBLIC_KEY={KEY}\n",
     {},
     "",
     10230003,
     "[QOR:10230003]Login to host server failed: invalid parameters.",
     {"[WARNING][QOR:0]Setting HOST_PASSWORD in \"config.ini\" is invalid"},
     nullptr,
     0,
     0},
    {"NoHostPublicKey",
     "HOST_PASSWORD=pw1\n",
     {},
     "",
     1,
     "[QOR:1]wrong sealed password[OS:115]Operation now in progress",
     {"[WARNING][QOR:0]Setting HOST_PUBLIC_KEY is missing in \"config.ini\": the login password cannot be "
      "sealed.",
      kLoginFailed},
     "wrong sealed password",
     0,
     0},
    {"InvalidHostPublicKey",
     "HOST_PASSWORD=pw1\nHOST_PUBLIC_KEY=0011\n",
     {},
     "",
     1,
     "[QOR:1]wrong sealed password[OS:115]Operation now in progress",
     {"[WARNING][QOR:0]Setting HOST_PUBLIC_KEY in \"config.ini\" is invalid (it needs 64 hexadecimal "
      "digits)"},
     "wrong sealed password",
     0,
     0},
    {"PublicKeyOfAnotherHost",
     "HOST_PASSWORD=pw1\nHOST_PUBLIC_KEY={OTHER_KEY}\n",
     {},
     "",
     1,
     "[QOR:1]wrong sealed password[OS:115]Operation now in progress",
     {kLoginFailed},
     "wrong sealed password",
     0,
     0},
    {"WrongPassword",
     "HOST_PASSWORD=nope\nHOST_PUBLIC_KEY={KEY}\n",
     {},
     "",
     1,
     "[QOR:1]wrong password digest[OS:115]Operation now in progress",
     {kLoginFailed},
     "wrong password digest",
     0,
     0},
    {"HostNotRunning",
     kGood,
     {},
     "refused",
     1,
     "[QOR:1]connect server failed.[OS:111]Connection refused",
     {kLoginFailed},
     nullptr,
     0,
     0},
    {"HostDoesNotAcceptTheConnection",
     kGood,
     {},
     "unanswered",
     1,
     "[QOR:1]connect server failed.[OS:115]Operation now in progress",
     {kLoginFailed},
     nullptr,
     9500,
     16000},
    {"HostDoesNotAnswer",
     kGood,
     {"--stall", "info"},
     "",
     13,
     "[QOR:13]get_recv_frame function failed(timeout when user is trying to login).[OS:11]Resource "
     "temporarily unavailable",
     {kLoginFailed},
     nullptr,
     4500,
     9000},
    {"HostDoesNotAnswerTheLogin",
     kGood,
     {"--stall", "login"},
     "",
     1,
     "[QOR:1]get_recv_frame function failed(timeout when user is trying to login).[OS:11]Resource "
     "temporarily unavailable",
     {kLoginFailed},
     nullptr,
     4500,
     9000},
    // A name that the system's resolver refuses without asking any server ('!' is no host-name character),
    // so that the test sends no query off this machine.
    {"HostNameDoesNotResolve",
     kGood,
     {},
     "no!such {PORT}",
     1,
     "[QOR:1]connect server failed: host name no!such does not resolve (Name or service not known).",
     {"[ERROR][QOR:10210000]guest1 login to host server no!such:{PORT} failed."},
     nullptr,
     0,
     1000},
    {"RefusedByANameServer",
     kGood,
     {"--name-server", "--refuse-query"},
     "",
     0,
     "",
     {kLoginFailed},
     nullptr,
     0,
     0},
};

class Troubleshooting : public ::testing::TestWithParam<Row> {};

TEST_P(Troubleshooting, RowTextsHold) {
    const Row& row = GetParam();
    ASSERT_GE(sodium_init(), 0);
    GuestScenario s;
    std::vector<std::string> sim_args = row.sim_args;
    sim_args.push_back("--quiet-heartbeats");
    ASSERT_TRUE(s.StartSim(sim_args));
    std::string config = row.config ? row.config : "";
    unsigned char pk[crypto_box_PUBLICKEYBYTES], sk[crypto_box_SECRETKEYBYTES];
    crypto_box_keypair(pk, sk);
    char other[2 * sizeof pk + 1];
    sodium_bin2hex(other, sizeof other, pk, sizeof pk);
    replace_all(&config, "{KEY}", s.sim.public_key_hex());
    replace_all(&config, "{OTHER_KEY}", other);
    s.PrepareGuest(config);
    if (!row.config)
        unlink(s.dir.file("config.ini").c_str());
    ASSERT_TRUE(s.LaunchGuest());

    std::string target = row.target;
    std::unique_ptr<DeadEnd> dead;
    uint16_t port = s.sim.port();
    if (target == "refused" || target == "unanswered") {
        dead.reset(new DeadEnd(target == "unanswered"));
        port = dead->port();
        target = "";
    }
    if (target.empty())
        target = "127.0.0.1 {PORT}";
    replace_all(&target, "{PORT}", std::to_string(port));
    std::string addr = target;
    replace_all(&addr, " ", ":");

    Clock::time_point t0 = Clock::now();
    s.guest->send("connect " + target + " guest1 0");
    std::string line = s.guest->wait_for("connect ", std::chrono::seconds(30));
    int64_t took = ms_since(t0);
    // "connect <result> <error_id> <error_msg>"
    std::string expected = "connect -1 " + std::to_string(row.error_id) + " " + row.last_error;
    EXPECT_EQ(line, expected);
    if (row.max_ms > 0) {
        EXPECT_GE(took, row.min_ms);
        EXPECT_LE(took, row.max_ms);
        printf("ConnectToMonitor took %lld ms\n", static_cast<long long>(took));
    }
    for (std::string piece : row.log_lines) {
        replace_all(&piece, "{ADDR}", addr);
        replace_all(&piece, "{PORT}", std::to_string(port));
        EXPECT_TRUE(s.WaitForLog(piece)) << piece << "\nlog:\n" << s.GuestLog();
    }
    if (row.host_answer) {
        JsonValue a = s.sim.WaitForEvent("answer", "login");
        EXPECT_FALSE(a["accepted"].boolean());
        EXPECT_EQ(a["text"].str(), row.host_answer);
    }
    if (std::string(row.name) == "RefusedByANameServer") {
        JsonValue a = s.sim.WaitForEvent("answer", "query");
        EXPECT_FALSE(a["accepted"].is_null() || a["accepted"].boolean()) << a.text();
    }
    // The password never shows, whatever failed.
    EXPECT_EQ(s.GuestLog().find("HOST_PASSWORD=pw1"), std::string::npos);
}

// The README's troubleshooting table quotes the GetApiLastError texts that the rows above check, and no
// other: each quoted "[QOR:...]..." text of that section is a row's text.
TEST(Readme, TroubleshootingQuotesTheTestedTexts) {
    std::ifstream in(std::string(QOR_SOURCE_DIR) + "/README.md");
    ASSERT_TRUE(in);
    std::string readme((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t from = readme.find("\n## Troubleshooting\n");
    ASSERT_NE(from, std::string::npos);
    size_t to = readme.find("\n## ", from + 1);
    std::string section = readme.substr(from, to - from);
    size_t quoted = 0;
    for (size_t at = section.find("\"[QOR:"); at != std::string::npos; at = section.find("\"[QOR:", at + 1)) {
        size_t end = section.find('"', at + 1);
        ASSERT_NE(end, std::string::npos);
        std::string text = section.substr(at + 1, end - at - 1);
        bool tested = false;
        for (const Row& row : kRows)
            tested = tested || text == row.last_error;
        EXPECT_TRUE(tested) << "the README quotes an untested text: " << text;
        ++quoted;
    }
    EXPECT_GE(quoted, 7u) << "the troubleshooting table quotes its texts";
}

INSTANTIATE_TEST_SUITE_P(Readme, Troubleshooting, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& info) {
                             return std::string(info.param.name);
                         });

// A silent host is dropped between HEART_BEAT + 2 and 2 x (HEART_BEAT + 2) seconds after its last byte:
// the guest looks about once a second and judges every HEART_BEAT + 2 looks whether anything arrived
// since the judgement before.
class DeadHost : public ::testing::TestWithParam<int> {};

TEST_P(DeadHost, DroppedWithinTheWindowAfterTheLastByte) {
    const int beat = GetParam();
    GuestScenario s;
    ASSERT_TRUE(s.StartSim({"--quiet-heartbeats"}));
    ASSERT_TRUE(s.StartGuest(s.DefaultConfig() + "HEART_BEAT=" + std::to_string(beat) + "\n"));
    ASSERT_EQ(s.Connect().rfind("connect 0", 0), 0u);
    ASSERT_FALSE(s.sim.WaitForEvent("online").is_null());
    // Heartbeats for a while, then one last byte at a moment the test knows.
    std::this_thread::sleep_for(std::chrono::milliseconds(1300));
    s.sim.Send("heartbeat off");
    s.sim.Send("heartbeat once");
    ASSERT_FALSE(s.sim.WaitForEvent("sent", "heartbeat").is_null());
    Clock::time_point last = Clock::now();
    JsonValue closed = s.sim.WaitForEvent("close", "", 4 * (beat + 2) * 1000);
    int64_t took = ms_since(last);
    ASSERT_FALSE(closed.is_null());
    EXPECT_EQ(closed["reason"].str(), "closed by the guest");
    printf("HEART_BEAT=%d: dropped %lld ms after the last byte\n", beat, static_cast<long long>(took));
    EXPECT_GE(took, (beat + 2) * 1000 - 200);
    // One look a little over a second apart, and the session thread notices within half a second.
    EXPECT_LE(took, 2 * (beat + 2) * 1000 + 2500);
    EXPECT_EQ(s.guest->wait_for("event disconnected", std::chrono::seconds(5)), "event disconnected 1");
}

INSTANTIATE_TEST_SUITE_P(Readme, DeadHost, ::testing::Values(1, 3),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return "HeartBeat" + std::to_string(info.param);
                         });

}  // namespace
