// Keeping the link (AUTO_RECONNECT=1) in guest processes against qor-host-sim: a host server stopped and
// started again on the same port (with the same key), the back-off between attempts measured from the
// guest's log, twenty guests spreading their re-logins, a refused login at the longest delay, an exit
// during a back-off wait, a forked child, and the send queue holding what is sent while the host is down.
// The delays are small (tens to hundreds of milliseconds) so that nothing waits long.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "guest_scenario.h"

using namespace qor_test;

namespace {

typedef std::chrono::steady_clock Clock;

int64_t ms_since(Clock::time_point t0) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
}

// A host server that can be stopped and started again on the same port with the same key.
class RestartableHost {
  public:
    explicit RestartableHost(const std::string& key_file) : key_file_(key_file) {}
    bool Start(std::vector<std::string> extra = {}) {
        sim_.reset(new HostSimProcess);
        std::vector<std::string> args = {"--key", key_file_, "--quiet-heartbeats"};
        if (port_ != 0) {
            args.push_back("--port");
            args.push_back(std::to_string(port_));
        }
        args.insert(args.end(), extra.begin(), extra.end());
        std::string error;
        bool ok = sim_->Start(args, &error);
        EXPECT_TRUE(ok) << "qor-host-sim did not start: " << error;
        if (ok)
            port_ = sim_->port();
        return ok;
    }
    void Stop() {
        if (sim_)
            sim_->Stop();
    }
    HostSimProcess& sim() { return *sim_; }
    uint16_t port() const { return port_; }
    std::string Config(const std::string& extra) const {
        return std::string("HOST_PASSWORD=") + HostSimProcess::kTestPassword +
               "\nHOST_PUBLIC_KEY=" + sim_->public_key_hex() + "\n" + extra;
    }

  private:
    std::string key_file_;
    uint16_t port_ = 0;
    std::unique_ptr<HostSimProcess> sim_;
};

// One line of the guest's log: its time of day in ms and its text.
struct LogLine {
    int64_t ms;
    std::string text;
};

std::vector<LogLine> log_lines(const std::string& log, const std::string& containing) {
    std::vector<LogLine> out;
    size_t at = 0;
    while (at < log.size()) {
        size_t end = log.find('\n', at);
        if (end == std::string::npos)
            end = log.size();
        std::string line = log.substr(at, end - at);
        at = end + 1;
        int h = 0, m = 0, sec = 0, ms = 0;
        if (line.find(containing) == std::string::npos ||
            sscanf(line.c_str(), "[%2d:%2d:%2d.%3d.", &h, &m, &sec, &ms) != 4)
            continue;
        out.push_back({((static_cast<int64_t>(h) * 60 + m) * 60 + sec) * 1000 + ms, line});
    }
    return out;
}

// The delay that a re-login line names ("... in N ms.").
int64_t named_delay(const std::string& line) {
    size_t end = line.rfind(" ms.");
    size_t in = line.rfind("in ", end);
    if (end == std::string::npos || in == std::string::npos)
        return -1;
    return std::stoll(line.substr(in + 3, end - in - 3));
}

// Whether the guest printed `text`: already (the session thread's lines may come before the line a test
// waited for) or within the next seconds.
bool printed(GuestScenario& s, const std::string& text) {
    for (const auto& line : s.guest->lines()) {
        if (line == text)
            return true;
    }
    return s.guest->wait_for(text, std::chrono::seconds(10)) == text;
}

std::string connect_line(GuestScenario& s, uint16_t port) {
    s.guest->send("connect 127.0.0.1 " + std::to_string(port) + " guest1 0");
    return s.guest->wait_for("connect ", std::chrono::seconds(15));
}

// The host server stops and comes back on the same port: the guest is told once of the end, logs in again
// by itself, is told of the new link once, and answers requests on it. Meanwhile ConnectToMonitor returns
// -2 without a second link and SendMsg -1.
TEST(GuestReconnect, HostRestartIsRiddenOut) {
    GuestScenario s;
    RestartableHost host(s.dir.file("host.key"));
    ASSERT_TRUE(host.Start());
    ASSERT_TRUE(s.StartGuest(host.Config("AUTO_RECONNECT=1\nRECONNECT_MIN_MS=100\nRECONNECT_MAX_MS=800\n")));
    s.guest->send("watchconnected send");
    EXPECT_EQ(connect_line(s, host.port()), "connect 0 0 ");
    EXPECT_TRUE(printed(s, "event connected 1 0"));
    JsonValue first = host.sim().WaitFor(
        [](const JsonValue& l) { return l["event"].str() == "recv" && l["type"].str() == "log"; });
    EXPECT_EQ(first["fields"]["text"].str(), "connected 1") << first.text();

    host.Stop();
    EXPECT_EQ(s.guest->wait_for("event disconnected"), "event disconnected 1");
    // Between attempts: no second link, no connection for SendMsg.
    EXPECT_EQ(connect_line(s, host.port()), "connect -2 0 ");
    s.guest->send("send 3 t between 0");
    EXPECT_EQ(s.guest->wait_for("send "), "send -1");

    Clock::time_point back = Clock::now();
    ASSERT_TRUE(host.Start());
    EXPECT_EQ(s.guest->wait_for("event connected", std::chrono::seconds(10)), "event connected 2 0");
    int64_t took = ms_since(back);
    EXPECT_LT(took, 800 + 1500) << "logged in again " << took << " ms after the host's return";
    ASSERT_FALSE(host.sim().WaitForEvent("online", "", 10000).is_null());
    host.sim().Send("start");
    EXPECT_EQ(s.guest->wait_for("event start"), "event start");
    JsonValue op = host.sim().WaitForEvent("recv", "operate_result", 10000);
    EXPECT_FALSE(op.is_null());
    EXPECT_EQ(connect_line(s, host.port()), "connect -2 0 ");

    s.guest->send("echo done");
    s.guest->wait_for("echo done");
    for (const auto& line : s.guest->lines()) {
        EXPECT_NE(line, "event disconnected 2");
        EXPECT_NE(line.rfind("event connected 3", 0), 0u);
    }
    EXPECT_TRUE(
        s.WaitForLog("Re-login to host server 127.0.0.1:" + std::to_string(host.port()) + " success after "));
}

// A login through a name server: the re-login asks the name server again, which hands out the host
// server's address anew.
TEST(GuestReconnect, ReloginThroughANameServerAsksItAgain) {
    GuestScenario s;
    RestartableHost host(s.dir.file("host.key"));
    ASSERT_TRUE(host.Start());
    HostSimProcess names;
    std::string error;
    ASSERT_TRUE(
        names.Start({"--name-server", "--redirect", "127.0.0.1:" + std::to_string(host.port())}, &error))
        << error;
    ASSERT_TRUE(s.StartGuest(host.Config("AUTO_RECONNECT=1\nRECONNECT_MIN_MS=50\nRECONNECT_MAX_MS=400\n")));
    s.guest->send("watchconnected");
    EXPECT_EQ(connect_line(s, names.port()), "connect 0 0 ");
    EXPECT_TRUE(printed(s, "event connected 1"));
    ASSERT_FALSE(names.WaitForEvent("answer", "query", 5000).is_null());
    host.Stop();
    EXPECT_EQ(s.guest->wait_for("event disconnected"), "event disconnected 1");
    ASSERT_TRUE(host.Start());
    EXPECT_EQ(s.guest->wait_for("event connected 2", std::chrono::seconds(10)), "event connected 2");
    // One query per attempt; the last one led to the restarted host.
    EXPECT_FALSE(names.WaitForEvent("answer", "query", 5000).is_null());
    EXPECT_FALSE(host.sim().WaitForEvent("answer", "login", 5000).is_null());
    EXPECT_TRUE(
        s.WaitForLog("Re-login to host server 127.0.0.1:" + std::to_string(names.port()) + " success"));
}

// The host stays down for 10 s: every delay is drawn within half and the whole of its base (100 ms,
// doubled after each failure up to 1600 ms), each attempt waits at least that delay, and the login after
// the host's return comes within RECONNECT_MAX_MS.
TEST(GuestReconnect, BackoffGrowsWithinItsJitteredBounds) {
    const int64_t min_ms = 100, max_ms = 1600;
    GuestScenario s;
    RestartableHost host(s.dir.file("host.key"));
    ASSERT_TRUE(host.Start());
    ASSERT_TRUE(s.StartGuest(host.Config("AUTO_RECONNECT=1\nRECONNECT_MIN_MS=100\nRECONNECT_MAX_MS=1600\n")));
    s.guest->send("watchconnected");
    EXPECT_EQ(connect_line(s, host.port()), "connect 0 0 ");
    host.Stop();
    EXPECT_EQ(s.guest->wait_for("event disconnected"), "event disconnected 1");
    std::this_thread::sleep_for(std::chrono::seconds(10));  // the outage itself, not a wait for a condition
    Clock::time_point back = Clock::now();
    ASSERT_TRUE(host.Start());
    EXPECT_EQ(s.guest->wait_for("event connected 2", std::chrono::seconds(10)), "event connected 2");
    EXPECT_LT(ms_since(back), max_ms + 1000);

    std::string log = s.GuestLog();
    std::vector<LogLine> ended = log_lines(log, "ended: logging in again in");
    std::vector<LogLine> failed = log_lines(log, "; next attempt in ");
    ASSERT_EQ(ended.size(), 1u);
    ASSERT_GE(failed.size(), 6u) << log;
    std::vector<LogLine> steps = ended;
    steps.insert(steps.end(), failed.begin(), failed.end());
    int64_t base = min_ms;
    std::string spread;
    for (size_t i = 0; i < steps.size(); ++i) {
        int64_t delay = named_delay(steps[i].text);
        spread += " " + std::to_string(delay) + "/" + std::to_string(base);
        EXPECT_GE(delay, base - base / 2) << steps[i].text;
        EXPECT_LE(delay, base) << steps[i].text;
        if (i + 1 < steps.size()) {
            // The next attempt's line follows its failure at once (the port refuses), so the gap between two
            // lines is the delay waited.
            int64_t gap = steps[i + 1].ms - steps[i].ms;
            EXPECT_GE(gap, delay - 2) << steps[i].text;
            EXPECT_LE(gap, delay + 400) << steps[i].text;
        }
        base = std::min(base * 2, max_ms);
    }
    printf("delays drawn / base (ms):%s\n", spread.c_str());
    EXPECT_TRUE(s.WaitForLog("success after " + std::to_string(failed.size() + 1) + " attempts"));
}

// Twenty guests of one restarted host server: their re-logins spread over the first delay's window
// instead of all knocking within the same 100 ms.
TEST(GuestReconnect, TwentyGuestsSpreadTheirRelogins) {
    const int kGuests = 20;
    ScratchDir keys;
    RestartableHost host(keys.file("host.key"));
    ASSERT_TRUE(host.Start());
    std::vector<std::unique_ptr<GuestScenario>> guests;
    for (int i = 0; i < kGuests; ++i) {
        guests.emplace_back(new GuestScenario);
        ASSERT_TRUE(guests.back()->StartGuest(
            host.Config("AUTO_RECONNECT=1\nRECONNECT_MIN_MS=1000\nRECONNECT_MAX_MS=1000\nLOG_LEVEL=3\n")));
        guests.back()->guest->send("watchconnected");
        EXPECT_EQ(connect_line(*guests.back(), host.port()), "connect 0 0 ");
    }
    host.Stop();
    for (auto& g : guests)
        EXPECT_EQ(g->guest->wait_for("event disconnected"), "event disconnected 1");
    ASSERT_TRUE(host.Start());
    std::vector<int64_t> at;
    for (auto& g : guests) {
        EXPECT_EQ(g->guest->wait_for("event connected 2", std::chrono::seconds(10)), "event connected 2");
        std::vector<LogLine> ok = log_lines(g->GuestLog(), "Re-login to host server");
        ASSERT_EQ(ok.size(), 1u);
        at.push_back(ok[0].ms);
    }
    int64_t first = *std::min_element(at.begin(), at.end());
    int64_t last = *std::max_element(at.begin(), at.end());
    printf("twenty re-logins spread over %lld ms\n", static_cast<long long>(last - first));
    EXPECT_GT(last - first, 100);
}

// A refused login (here the host server's own refusal text) keeps trying at the longest delay; the same
// reason is a WARNING once, then DEBUG. Once the host accepts again the guest is back.
TEST(GuestReconnect, RefusedLoginKeepsTryingAtTheLongestDelay) {
    GuestScenario s;
    RestartableHost host(s.dir.file("host.key"));
    ASSERT_TRUE(host.Start());
    ASSERT_TRUE(s.StartGuest(host.Config("AUTO_RECONNECT=1\nRECONNECT_MIN_MS=20\nRECONNECT_MAX_MS=300\n")));
    s.guest->send("watchconnected");
    EXPECT_EQ(connect_line(s, host.port()), "connect 0 0 ");
    ASSERT_FALSE(host.sim().WaitForEvent("online", "", 10000).is_null());
    host.sim().Send("login refuse operator says no");
    host.sim().Send("close");
    EXPECT_EQ(s.guest->wait_for("event disconnected"), "event disconnected 1");
    ASSERT_TRUE(s.WaitForLog("Re-login 4 to host server"));
    host.sim().Send("login accept");
    EXPECT_EQ(s.guest->wait_for("event connected 2", std::chrono::seconds(10)), "event connected 2");

    std::vector<LogLine> failed = log_lines(s.GuestLog(), "; next attempt in ");
    ASSERT_GE(failed.size(), 4u);
    for (size_t i = 0; i < failed.size(); ++i) {
        SCOPED_TRACE(failed[i].text);
        EXPECT_NE(failed[i].text.find("failed: [QOR:1]operator says no"), std::string::npos);
        int64_t delay = named_delay(failed[i].text);
        EXPECT_GE(delay, 150);
        EXPECT_LE(delay, 300);
        EXPECT_NE(failed[i].text.find(i == 0 ? "[WARNING]" : "[DEBUG]"), std::string::npos);
    }
}

// An exit while the guest waits out a long delay ends the process at once; a forked child makes no
// attempt of its own while its parent logs in again.
TEST(GuestReconnect, ExitAndForkEndTheAttempts) {
    {
        // ThreadSanitizer pauses every exit for a second of its own unless told not to.
        const char* tsan = getenv("TSAN_OPTIONS");
        std::string tsan_options = std::string(tsan != nullptr ? tsan : "") + ":atexit_sleep_ms=0";
        setenv("TSAN_OPTIONS", tsan_options.c_str(), 1);
        GuestScenario s;
        RestartableHost host(s.dir.file("host.key"));
        ASSERT_TRUE(host.Start());
        ASSERT_TRUE(
            s.StartGuest(host.Config("AUTO_RECONNECT=1\nRECONNECT_MIN_MS=20000\nRECONNECT_MAX_MS=20000\n")));
        EXPECT_EQ(connect_line(s, host.port()), "connect 0 0 ");
        host.Stop();
        EXPECT_EQ(s.guest->wait_for("event disconnected"), "event disconnected 1");
        ASSERT_TRUE(s.WaitForLog("ended: logging in again in"));
        Clock::time_point t0 = Clock::now();
        s.guest->send("quit");
        EXPECT_EQ(s.guest->wait_for("bye"), "bye");
        EXPECT_EQ(s.guest->finish(std::chrono::seconds(5)), 0);
        int64_t took = ms_since(t0);
        printf("exit during a back-off wait took %lld ms\n", static_cast<long long>(took));
        EXPECT_LT(took, 500);
        s.guest.reset();
    }
    {
        GuestScenario s;
        RestartableHost host(s.dir.file("host.key"));
        ASSERT_TRUE(host.Start());
        ASSERT_TRUE(
            s.StartGuest(host.Config("AUTO_RECONNECT=1\nRECONNECT_MIN_MS=600\nRECONNECT_MAX_MS=600\n")));
        s.guest->send("watchconnected");
        EXPECT_EQ(connect_line(s, host.port()), "connect 0 0 ");
        host.Stop();
        EXPECT_EQ(s.guest->wait_for("event disconnected"), "event disconnected 1");
        s.guest->send("fork");
        EXPECT_EQ(s.guest->wait_for("child forked"), "child forked");
        ASSERT_TRUE(host.Start());
        // The parent logs in again on its own thread while its main thread waits for the child.
        EXPECT_EQ(s.guest->wait_for("event connected 2", std::chrono::seconds(10)), "event connected 2");
        ASSERT_FALSE(host.sim().WaitForEvent("answer", "login", 5000).is_null());
        // Three more delays: the child would have knocked by now.
        std::this_thread::sleep_for(std::chrono::milliseconds(1800));
        s.guest->send("echo child alive");
        EXPECT_EQ(s.guest->wait_for("child echo"), "child echo child alive");
        EXPECT_EQ(host.sim().Matching(Event("answer", "login")).size(), 1u);
        EXPECT_EQ(host.sim().Matching(Event("connect")).size(), 1u);
        s.guest->send("quit");
        EXPECT_EQ(s.guest->wait_for("childexit"), "childexit 0");
    }
}

// With the send queue: what is sent while the host is down is queued, and after the re-login it arrives on
// the new link, in order, each message once, the new link's frames numbered from 1.
TEST(GuestReconnect, QueuedMessagesWaitForTheNextLink) {
    GuestScenario s;
    RestartableHost host(s.dir.file("host.key"));
    ASSERT_TRUE(host.Start());
    ASSERT_TRUE(s.StartGuest(
        host.Config("AUTO_RECONNECT=1\nRECONNECT_MIN_MS=300\nRECONNECT_MAX_MS=300\nSEND_QUEUE_KB=64\n")));
    s.guest->send("watchconnected");
    EXPECT_EQ(connect_line(s, host.port()), "connect 0 0 ");
    EXPECT_TRUE(printed(s, "event connected 1"));
    s.guest->send("send 3 t before 0");
    EXPECT_EQ(s.guest->wait_for("send "), "send 0");
    ASSERT_FALSE(host.sim().WaitForEvent("recv", "log", 5000).is_null());
    host.Stop();
    EXPECT_EQ(s.guest->wait_for("event disconnected"), "event disconnected 1");
    const int kHeld = 8;
    for (int i = 1; i <= kHeld; ++i) {
        s.guest->send("send 3 t held" + std::to_string(i) + " 0");
        EXPECT_EQ(s.guest->wait_for("send "), "send 0") << i;
    }
    ASSERT_TRUE(host.Start());
    EXPECT_EQ(s.guest->wait_for("event connected 2", std::chrono::seconds(10)), "event connected 2");
    s.guest->send("send 3 t after 0");
    EXPECT_EQ(s.guest->wait_for("send "), "send 0");

    std::vector<std::string> texts;
    uint64_t last_seq = 0;
    for (int i = 0; i < kHeld + 1; ++i) {
        JsonValue log = host.sim().WaitForEvent("recv", "log", 5000);
        ASSERT_FALSE(log.is_null()) << "message " << i;
        texts.push_back(log["fields"]["text"].str());
        EXPECT_GT(static_cast<uint64_t>(log["first_seq"].num()), last_seq);
        last_seq = static_cast<uint64_t>(log["first_seq"].num());
    }
    std::vector<std::string> expected;
    for (int i = 1; i <= kHeld; ++i)
        expected.push_back("held" + std::to_string(i));
    expected.push_back("after");
    EXPECT_EQ(texts, expected);
    EXPECT_TRUE(host.sim().WaitForEvent("recv", "log", 500).is_null()) << "a message came twice";
    // The new link is numbered from its first frame, the guest's self-description.
    JsonValue info = host.sim().WaitForEvent("recv", "info", 1000);
    ASSERT_FALSE(info.is_null());
    EXPECT_EQ(info["first_seq"].num(), 1);
}

}  // namespace
