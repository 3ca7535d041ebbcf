// A guest that forks, as processes of their own against qor-host-sim: the child of a process whose
// runtime runs (callbacks registered, maybe logged in) gets a working runtime of its own on its next call
// (heartbeats on its own login), drops what it inherited without a byte on the parent's link and without
// a disconnected callback, and the parent's link goes on undisturbed. Also a fork inside a callback, whose
// child returns into the library on the parent's session thread.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <chrono>
#include <string>
#include <vector>

#include "guest_scenario.h"

using namespace qor_test;

namespace {

// Heartbeat lines of `link`.
LinePredicate HeartbeatOn(int64_t link) {
    return [link](const JsonValue& v) { return Event("recv", "heartbeat")(v) && v["link"].num() == link; };
}

// What the simulator counts on `link` ("links"): messages other than heartbeats, and heartbeats.
struct LinkCounts {
    bool found = false;
    int64_t messages = 0;
    int64_t heartbeats = 0;
};
LinkCounts Counts(HostSimProcess& sim, int64_t link) {
    LinkCounts c;
    sim.Send("links");
    EXPECT_TRUE(sim.Sync());
    for (const JsonValue& v : sim.Matching(Event("link"))) {
        if (v["link"].num() == link) {
            c.found = true;
            c.messages = v["messages"].num();
            c.heartbeats = v["heartbeats"].num();
        }
    }
    return c;
}

// True for "<prefix><wait status>" with a status of a normal exit with 0.
bool ExitedWithZero(const std::string& line, const std::string& prefix) {
    if (line.rfind(prefix, 0) != 0 || line.size() == prefix.size() ||
        line.find_first_not_of("0123456789", prefix.size()) != std::string::npos)
        return false;
    int status = std::stoi(line.substr(prefix.size()));
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

int CountLines(const GuestProcess& guest, const std::string& prefix) {
    int n = 0;
    for (const auto& line : guest.lines())
        n += line.rfind(prefix, 0) == 0;
    return n;
}

// A guest logged in before it forks; `link` is the simulator's number of its link, `start` what the
// simulator had counted on it once it was online.
struct LoggedIn {
    explicit LoggedIn(const std::vector<std::string>& sim_args) {
        if (!s.StartSim(sim_args) || !s.StartGuest(s.DefaultConfig()))
            return;
        std::string line = s.Connect();
        EXPECT_EQ(line.rfind("connect 0", 0), 0u) << line;
        JsonValue online = s.sim.WaitForEvent("online", "", 10000);
        EXPECT_FALSE(online.is_null());
        link = online["link"].num();
        start = Counts(s.sim, link);
        ok = line.rfind("connect 0", 0) == 0 && start.found;
    }
    GuestScenario s;
    int64_t link = 0;
    LinkCounts start;
    bool ok = false;
};

std::string ConnectCommand(const GuestScenario& s, const std::string& user) {
    return "connect 127.0.0.1 " + std::to_string(s.sim.port()) + " " + user + " 0";
}

// The forked child logs in as `user`; `link` is the simulator's number of the child's link.
void ChildLogsIn(GuestScenario& s, const std::string& user, int64_t* link) {
    s.guest->send(ConnectCommand(s, user));
    EXPECT_EQ(s.guest->wait_for("child connect ", std::chrono::seconds(15)).rfind("child connect 0", 0), 0u);
    JsonValue online = s.sim.WaitForEvent("online", "", 10000);
    ASSERT_FALSE(online.is_null());
    *link = online["link"].num();
}

// The simulator sends operate command `op`: its answer comes on `link` and the guest's callback prints
// "<event> <op>" (event "event" in the parent, "child event" in the child). `answer` receives the answer.
void ExpectOperateAnswered(GuestScenario& s, const std::string& op, int64_t link, const std::string& event,
                           JsonValue* answer = nullptr) {
    s.sim.Send(op);
    JsonValue got = s.sim.WaitForEvent("recv", "operate_result");
    ASSERT_FALSE(got.is_null());
    EXPECT_EQ(got["link"].num(), link);
    EXPECT_EQ(s.guest->wait_for(event), event + " " + op);
    if (answer)
        *answer = got;
}

// The guest (`who` "" for the parent, "child " for the child) sends a log message with `text`: SendMsg
// succeeds and the message arrives on `link`.
void ExpectLogOn(GuestScenario& s, const std::string& who, const std::string& text, int64_t link) {
    s.guest->send("send 3 topic " + text + " 0");
    EXPECT_EQ(s.guest->wait_for(who + "send "), who + "send 0");
    JsonValue log = s.sim.WaitForEvent("recv", "log");
    ASSERT_FALSE(log.is_null());
    EXPECT_EQ(log["link"].num(), link);
}

// Registered, then forked: the child's first call brings the runtime back, so its own login sends
// heartbeats (HEART_BEAT=1 would make a silent guest lose the link within seconds) and is answered.
TEST(GuestFork, ChildLogsInAndItsRuntimeKeepsTheLinkAlive) {
    GuestScenario s;
    ASSERT_TRUE(s.StartSim());
    ASSERT_TRUE(s.StartGuest(s.DefaultConfig() + "HEART_BEAT=1\n"));
    s.guest->send("fork");
    ASSERT_FALSE(s.guest->wait_for("child forked").empty());
    int64_t link = 0;
    ASSERT_NO_FATAL_FAILURE(ChildLogsIn(s, "child1", &link));

    // At least two heartbeats in the 4 s after the resume phase.
    const auto since = std::chrono::steady_clock::now();
    const int64_t before = static_cast<int64_t>(s.sim.Matching(HeartbeatOn(link)).size());
    int heartbeats = 0;
    while (heartbeats < 2) {
        int left = 4000 - static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                               std::chrono::steady_clock::now() - since)
                                               .count());
        if (left <= 0)
            break;
        JsonValue hb = s.sim.WaitFor(
            [&](const JsonValue& v) { return HeartbeatOn(link)(v) && v["fields"]["count"].num() > before; },
            left);
        if (hb.is_null())
            break;
        ++heartbeats;
    }
    EXPECT_GE(heartbeats, 2) << "heartbeats from the child's login in 4 s after the resume phase";

    JsonValue answer;
    ASSERT_NO_FATAL_FAILURE(ExpectOperateAnswered(s, "start", link, "child event", &answer));
    EXPECT_EQ(answer["fields"]["error_id"].num(), 0);

    s.guest->send("quit");
    EXPECT_TRUE(ExitedWithZero(s.guest->wait_for("childexit "), "childexit ")) << "the child did not exit 0";
}

// Logged in, then forked: the child holds no socket any more, SendMsg fails until it logs in itself, and
// nothing it does reaches the parent's link (no message, no extra heartbeat); the parent keeps its link.
TEST(GuestFork, ParentKeepsItsLinkAndTheChildDropsTheInheritedSession) {
    LoggedIn g({});
    ASSERT_TRUE(g.ok);
    GuestScenario& s = g.s;
    const int64_t parent_link = g.link;
    const LinkCounts& start = g.start;
    const auto since = std::chrono::steady_clock::now();

    s.guest->send("fork");
    ASSERT_FALSE(s.guest->wait_for("child forked").empty());
    s.guest->send("sockets");
    EXPECT_EQ(s.guest->wait_for("child sockets "), "child sockets 0");
    s.guest->send("send 3 topic inherited 0");
    EXPECT_EQ(s.guest->wait_for("child send "), "child send -1");
    int64_t child_link = 0;
    ASSERT_NO_FATAL_FAILURE(ChildLogsIn(s, "child1", &child_link));
    EXPECT_NE(child_link, parent_link);
    ASSERT_NO_FATAL_FAILURE(ExpectLogOn(s, "child ", "own", child_link));
    // The child lives on for a few of its own heartbeats, long enough to tell an extra heartbeat stream on
    // the parent's link from the parent's one a second.
    for (int i = 0; i < 6; ++i)
        EXPECT_FALSE(s.sim.WaitFor(HeartbeatOn(child_link), 5000).is_null());
    s.guest->send("quit");
    EXPECT_TRUE(ExitedWithZero(s.guest->wait_for("childexit "), "childexit ")) << "the child did not exit 0";

    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
    const LinkCounts end = Counts(s.sim, parent_link);
    ASSERT_TRUE(end.found) << "the parent's link ended";
    EXPECT_EQ(end.messages, start.messages) << "a message reached the parent's link while the child ran";
    EXPECT_LE(end.heartbeats - start.heartbeats, static_cast<int64_t>(seconds) + 2)
        << "more heartbeats than the parent's own in " << seconds << " s";
    EXPECT_EQ(CountLines(*s.guest, "child event disconnected"), 0);
    EXPECT_EQ(CountLines(*s.guest, "event disconnected"), 0);

    // The parent's link still carries requests and the parent's own messages.
    s.sim.Send("link " + std::to_string(parent_link));
    ASSERT_NO_FATAL_FAILURE(ExpectOperateAnswered(s, "start", parent_link, "event"));
    ASSERT_NO_FATAL_FAILURE(ExpectLogOn(s, "", "parent", parent_link));
}

// Another thread of the parent is inside ConnectToMonitor (held there) when the main thread forks. The
// child has no such thread, yet its own login must not wait for it: it logs in and is answered.
TEST(GuestFork, ChildLogsInWhileAnotherThreadOfTheParentWasLoggingIn) {
    GuestScenario s;
    ASSERT_TRUE(s.StartSim());
    ASSERT_TRUE(s.StartGuest(s.DefaultConfig()));
    s.guest->send("connectheld 127.0.0.1 " + std::to_string(s.sim.port()) + " parent1");
    ASSERT_FALSE(s.guest->wait_for("held").empty());
    // The parent's session thread completes the handshake while its caller is held.
    JsonValue parent_online = s.sim.WaitForEvent("online", "", 10000);
    ASSERT_FALSE(parent_online.is_null());
    s.guest->send("fork");
    ASSERT_FALSE(s.guest->wait_for("child forked").empty());
    int64_t link = 0;
    ASSERT_NO_FATAL_FAILURE(ChildLogsIn(s, "child1", &link));
    EXPECT_NE(link, parent_online["link"].num());
    ASSERT_NO_FATAL_FAILURE(ExpectOperateAnswered(s, "start", link, "child event"));
    s.guest->send("quit");
    EXPECT_TRUE(ExitedWithZero(s.guest->wait_for("childexit "), "childexit ")) << "the child did not exit 0";
    // The parent's login goes on once released.
    s.guest->send("release");
    EXPECT_EQ(s.guest->wait_for("connectheld "), "connectheld 0");
}

// The start callback forks. Its child returns from the callback into the library on a copy of the
// parent's session thread: the answer it would send and everything after must stay off the parent's link,
// no disconnected callback runs there, and that thread ends (the child exits 0). The parent answers once.
TEST(GuestFork, ForkInsideACallbackLeavesTheAnswerToTheParent) {
    LoggedIn g({"--quiet-heartbeats"});
    ASSERT_TRUE(g.ok);
    GuestScenario& s = g.s;
    const int64_t link = g.link;
    const LinkCounts& start = g.start;

    s.guest->send("forkinstart");
    s.guest->send("echo armed");
    ASSERT_FALSE(s.guest->wait_for("echo armed").empty());
    ASSERT_NO_FATAL_FAILURE(ExpectOperateAnswered(s, "start", link, "event"));
    s.guest->send("reap");
    const std::string reaped = s.guest->wait_for("reaped ", std::chrono::seconds(20));
    EXPECT_TRUE(ExitedWithZero(reaped, "reaped ")) << "the child's copy of the session thread did not end "
                                                      "cleanly: "
                                                   << reaped;

    const LinkCounts end = Counts(s.sim, link);
    ASSERT_TRUE(end.found) << "the parent's link ended";
    EXPECT_EQ(end.messages, start.messages + 1) << "the parent's one answer and nothing else";
    EXPECT_EQ(CountLines(*s.guest, "child "), 0);
    EXPECT_EQ(CountLines(*s.guest, "event disconnected"), 0);

    // The parent's session thread goes on reading its link.
    ASSERT_NO_FATAL_FAILURE(ExpectOperateAnswered(s, "stop", link, "event"));
}

}  // namespace
