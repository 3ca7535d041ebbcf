// A logged-in guest against qor-host-sim, through the exported functions only (the test guest program in a
// fresh folder per scenario): monitor commands and their answers byte for byte, the upload receiver's
// sequence rules, forwarded log lines, the end of the link, reconnection and concurrent senders.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "guest_scenario.h"

using namespace qor_test;

namespace {

// A logged-in guest; `config` is added to the host settings.
class LoggedIn {
  public:
    // gtest's fatal assertions do not work in a constructor, so a failed start or login only
    // leaves ok false, and each test that uses this class begins with ASSERT_TRUE(g.ok).
    explicit LoggedIn(const std::string& config = "", const std::vector<std::string>& sim_args = {}) {
        std::vector<std::string> args = sim_args;
        args.push_back("--quiet-heartbeats");
        if (!s.StartSim(args) || !s.StartGuest(s.DefaultConfig() + config))
            return;
        std::string line = s.Connect();
        ok = line.rfind("connect 0", 0) == 0;
        EXPECT_TRUE(ok) << line;
        // Wait for the end of the resume phase, so that every request meets a fully set-up session.
        EXPECT_FALSE(s.sim.WaitForEvent("sent", "resume_end").is_null());
    }
    // Sends a simulator command and returns the next guest message of `type`.
    JsonValue Ask(const std::string& command, const std::string& type) {
        s.sim.Send(command);
        return s.sim.WaitForEvent("recv", type);
    }
    // Sends guest commands and waits until the guest has carried them out.
    void GuestDo(const std::vector<std::string>& commands) {
        for (const auto& c : commands)
            s.guest->send(c);
        // The echo is a barrier: the guest takes its commands in order, so once this line is back
        // the return values set before it are in force. Without it, a request sent through the
        // simulator, another process, could reach a callback too early.
        s.guest->send("echo sync");
        EXPECT_FALSE(s.guest->wait_for("echo sync").empty());
    }
    // A raw message `code` whose write units are the hex strings of `units`.
    void Raw(int code, const std::vector<std::string>& units) {
        std::string command = "raw " + std::to_string(code);
        for (const auto& u : units)
            command += " " + (u.empty() ? std::string("00") : u);
        s.sim.Send(command);
    }
    GuestScenario s;
    bool ok = false;
};

// Builds the 112-byte login record as hex: user 16, password 64, address 16 and MAC 16 bytes. The
// user field comes as ready hex so that a case can leave out the NUL or put bytes after it.
std::string login_record(const std::string& user_hex, const std::string& pwd, const std::string& ip,
                         const std::string& mac) {
    // Pads with zero bytes: a 6-character text with its NUL is 7 bytes, so 57 zeros follow in the
    // 64-byte field. The hex must not be longer than the field, because the unsigned subtraction
    // would wrap round to a huge count.
    auto field = [](const std::string& hex, size_t bytes) { return hex + hex_zeros(bytes - hex.size() / 2); };
    return field(user_hex, 16) + field(hex_text(pwd), 64) + field(hex_text(ip), 16) +
           field(hex_text(mac), 16);
}

// The answer must carry the received record unchanged, even bytes after a NUL that the callback
// does not see, followed by the callback's result.
TEST(GuestSession, MonitorLoginCheckEchoesTheRecord) {
    LoggedIn g;
    ASSERT_TRUE(g.ok);
    struct Case {
        const char* name;
        std::string user_hex;  // the 16-byte user_name field, possibly without NUL or with text after it
        int ret;
        bool reset;  // registered null: the library's default refuses
        const char* event;
    };
    // The fourth user field is ann, NUL, hidden: the callback gets the 3 characters before the
    // NUL. The default check has to stay last, as it removes the registered function and no later
    // step registers it again.
    const Case cases[] = {
        {"accepted", hex_text("alice"), 0, false,
         "event login 5:alice 6:secret 12:001A2B3C4D5E 11:192.168.1.9"},
        {"refused by the guest", hex_text("bob"), 42, false, "event login 3:bob"},
        {"16 characters without NUL", hex_text("abcdefghijklmnop", false), 0, false,
         "event login 16:abcdefghijklmnop 6:secret"},
        {"text after the NUL", hex_text("ann") + hex_text("hidden", false), 0, false, "event login 3:ann 6:"},
        {"default check", hex_text("carol"), 0, true, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        g.GuestDo({"ret login " + std::to_string(c.ret), c.reset ? "reset login" : "echo"});
        const std::string record = login_record(c.user_hex, "secret", "192.168.1.9", "001A2B3C4D5E");
        ASSERT_EQ(record.size(), 224u);
        g.Raw(8024, {record});
        JsonValue answer = g.s.sim.WaitForEvent("recv", "login_check_result");
        ASSERT_FALSE(answer.is_null());
        EXPECT_EQ(answer["code"].num(), 8023);
        EXPECT_EQ(answer["acc_id"].num(), 1);
        int expected = c.reset ? -1 : c.ret;
        EXPECT_EQ(answer["body"].str(), record + hex_u32(static_cast<uint32_t>(expected)));
        if (c.event != nullptr) {
            // Only the start of the line is compared, so a case can stop after the user name and
            // leave the other arguments unchecked.
            EXPECT_EQ(g.s.guest->wait_for("event login").rfind(c.event, 0), 0u);
        }
    }
}

TEST(GuestSession, OperateRequestsCallStartAndStopOnly) {
    LoggedIn g;
    ASSERT_TRUE(g.ok);
    struct Case {
        int operate;
        int start_ret, stop_ret;
        const char* event;  // null: no callback
        int error_id;
    };
    // The return values of start and stop differ in the first two cases, so a swapped call would
    // show in the answer. For 2, 3 and 7 both functions would return 9, so the expected 0 shows
    // that neither result was used.
    const Case cases[] = {
        {0, 5, 0, "event start", 5}, {1, 0, 7, "event stop", 7}, {0, 0, 0, "event start", 0},
        {2, 9, 9, nullptr, 0},       {3, 9, 9, nullptr, 0},      {7, 9, 9, nullptr, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("operate " + std::to_string(c.operate));
        g.GuestDo({"ret start " + std::to_string(c.start_ret), "ret stop " + std::to_string(c.stop_ret)});
        // A user name that fills its 16 bytes: the request comes back exactly.
        const std::string request =
            hex_text("operator-sixteen", false) + hex_u32(static_cast<uint32_t>(c.operate));
        g.Raw(8022, {request});
        JsonValue answer = g.s.sim.WaitForEvent("recv", "operate_result");
        ASSERT_FALSE(answer.is_null());
        EXPECT_EQ(answer["body"].str(), request + hex_u32(static_cast<uint32_t>(c.error_id)));
        g.s.guest->send("echo after");
        std::string next = g.s.guest->wait_for(c.event != nullptr ? "event" : "echo after");
        EXPECT_EQ(next, c.event != nullptr ? c.event : "echo after");
    }
}

// The throw command arms one failure: the first start request is answered with -1 and the second
// with 0. No close event may exist by then, so the exception has not cost the link.
TEST(GuestSession, ThrowingCallbackCountsAsFailureAndTheSessionGoesOn) {
    LoggedIn g;
    ASSERT_TRUE(g.ok);
    g.GuestDo({"throw"});
    EXPECT_EQ(g.Ask("start", "operate_result")["fields"]["error_id"].num(), -1);
    EXPECT_EQ(g.Ask("start", "operate_result")["fields"]["error_id"].num(), 0);
    EXPECT_EQ(g.s.sim.Matching(Event("close")).size(), 0u);
}

TEST(GuestSession, SetParameterBoundsTheKeyAndAnswersWithItsText) {
    LoggedIn g;
    ASSERT_TRUE(g.ok);
    struct Case {
        const char* name;
        std::vector<std::string> units;  // K, key, V, value as sent
        const char* event;
        std::string answer;
    };
    const Case cases[] = {
        {"key of five characters",
         {hex_u32(6), hex_text("speed"), hex_u32(4), hex_text("fast")},
         "event param 5:speed 4:fast",
         hex_u32(6) + hex_text("speed") + hex_u32(3)},
        {"no key, no value", {hex_u32(0), hex_u32(0)}, "event param - -", hex_u32(0) + hex_u32(3)},
        {"key without NUL",
         {hex_u32(3), hex_text("abc", false), hex_u32(2), hex_text("v")},
         "event param 3:abc 1:v",
         hex_u32(4) + hex_text("abc") + hex_u32(3)},
        {"NUL inside the key",
         {hex_u32(5), hex_text("ab") + hex_text("zz", false), hex_u32(3), hex_text("xy", false) + "7a"},
         "event param 2:ab 3:xyz",
         hex_u32(3) + hex_text("ab") + hex_u32(3)},
    };
    g.GuestDo({"ret param 3"});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        g.Raw(8034, c.units);
        JsonValue answer = g.s.sim.WaitForEvent("recv", "param_result");
        ASSERT_FALSE(answer.is_null());
        EXPECT_EQ(answer["body"].str(), c.answer);
        EXPECT_EQ(g.s.guest->wait_for("event param"), c.event);
    }
    // The simulator's own encoding of the same request.
    JsonValue answer = g.Ask("set speed fast", "param_result");
    EXPECT_EQ(answer["body"].str(), hex_u32(6) + hex_text("speed") + hex_u32(3));
    EXPECT_EQ(answer["body"].str().size(), 28u);  // 14 bytes
}

// One upload message as raw units: seq, N, name, file_len, is_last, and for chunks D and the text bytes.
std::vector<std::string> upload(int64_t seq, const std::string& name, bool last,
                                const std::string& text_hex = "", int32_t text_len = -1) {
    // N counts the NUL after the name, so a name of 5 characters is sent with N = 6. These
    // messages always give file_len as 0.
    std::vector<std::string> units = {hex_u64(static_cast<uint64_t>(seq)),
                                      hex_u32(static_cast<uint32_t>(name.size() + 1)), hex_text(name),
                                      hex_u64(0), last ? "01" : "00"};
    if (!last) {
        // D is the number of text bytes, half the hex digits, unless the caller gives text_len; a
        // negative text_len means it is derived. The text abc made by hex_text has D = 4, because
        // its NUL is included.
        units.push_back(hex_u32(
            static_cast<uint32_t>(text_len >= 0 ? text_len : static_cast<int32_t>(text_hex.size() / 2))));
        // An empty text gets no unit at all. Raw would turn an empty unit into a 00 byte, and the
        // message would then carry one byte more than D says.
        if (!text_hex.empty())
            units.push_back(text_hex);
    }
    return units;
}

// Chunks count from 1 and the closing message takes the next number. Good chunks are not answered;
// the one answer of an upload comes at the closing message or at the failure.
TEST(GuestSession, UploadReceiverFollowsTheSequence) {
    LoggedIn g;
    ASSERT_TRUE(g.ok);
    const std::string dir = g.s.dir.path();
    struct Step {
        int64_t seq;
        bool last;
        std::string text_hex;
    };
    struct Case {
        const char* name;
        std::string file;
        std::vector<Step> steps;
        int result;  // -1: no result at all
        const char* text;
        std::string content;  // expected file content ("-": no file)
    };
    const std::string missing_dir = dir + "/no/such/dir/f.txt";
    // A chunk's text is written up to its first NUL or its D bytes: ab, NUL, cd adds ab, and whole
    // without a NUL is written in full. A lone NUL leaves nothing to write and gives result 2. A
    // wrong number gives 3 at a chunk but 101 at the closing message, and the text written before
    // stays in the file. Chunk number 0 is skipped without moving the count, so 2 is still the
    // next number.
    const Case cases[] = {
        {"two chunks and the end",
         dir + "/out.txt",
         {{1, false, hex_text("abc")}, {2, false, hex_text("def")}, {3, true, ""}},
         0,
         "",
         "abcdef"},
        {"end with a wrong number",
         dir + "/b.txt",
         {{1, false, hex_text("abc")}, {5, true, ""}},
         101,
         "Upload file sequence is not matching.",
         "abc"},
        {"chunk 3 after chunk 1",
         dir + "/c.txt",
         {{1, false, hex_text("one")}, {3, false, hex_text("three")}},
         3,
         "Upload file sequence is not matching.",
         "one"},
        {"empty text", dir + "/d.txt", {{1, false, hex_text("")}}, 2, "Cannot write byte data to file.", ""},
        {"missing folder", missing_dir, {{1, false, hex_text("x")}}, 1, "Cannot open file.", "-"},
        {"NUL inside the text",
         dir + "/e.txt",
         {{1, false, hex_text("ab") + hex_text("cd", false)},
          {2, false, hex_text("whole", false)},
          {3, true, ""}},
         0,
         "",
         "abwhole"},
        {"sender error in the middle",
         dir + "/f.txt",
         {{1, false, hex_text("ab")}, {0, false, hex_text("zz")}, {2, false, hex_text("cd")}, {3, true, ""}},
         0,
         "",
         "abcd"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The wait comes after the last step because an upload gets one answer. A surplus answer
        // would be met by the next case and fail its filename check.
        for (const Step& st : c.steps)
            g.Raw(8032, upload(st.seq, c.file, st.last, st.text_hex));
        JsonValue answer = g.s.sim.WaitForEvent("recv", "upload_result");
        ASSERT_FALSE(answer.is_null());
        EXPECT_EQ(answer["fields"]["filename"].str(), c.file);
        EXPECT_EQ(answer["fields"]["result"].num(), c.result);
        EXPECT_EQ(answer["fields"]["text"].str(), c.text);
        if (c.result == 0) {
            EXPECT_EQ(answer["fields"]["text_len"].num(), 0);
        }
        if (c.content == "-") {
            EXPECT_NE(access(c.file.c_str(), F_OK), 0);
        } else {
            // Reading every byte in binary mode matters: a NUL written along with the text would
            // make the comparison fail.
            std::ifstream in(c.file, std::ios::binary);
            std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            EXPECT_EQ(content, c.content);
        }
    }

    // Messages of no upload in progress are ignored: a later chunk of a failed upload, a chunk 2 without
    // chunk 1, a closing message of another file. The next answer is that of the operate request.
    g.Raw(8032, upload(4, dir + "/c.txt", false, hex_text("four")));
    g.Raw(8032, upload(2, dir + "/never.txt", false, hex_text("two")));
    g.Raw(8032, upload(2, dir + "/never.txt", true));
    g.s.sim.Send("start");
    // Waiting for either type is the point here. Requests are handled in order, so an answer to
    // one of the three ignored messages would arrive first and be returned instead.
    JsonValue next = g.s.sim.WaitFor([](const JsonValue& v) {
        return v["event"].str() == "recv" &&
               (v["type"].str() == "upload_result" || v["type"].str() == "operate_result");
    });
    EXPECT_EQ(next["type"].str(), "operate_result");
    EXPECT_NE(access((dir + "/never.txt").c_str(), F_OK), 0);

    // Chunk 1 of an existing file truncates it; the simulator's own upload command writes it whole.
    g.s.dir.write_file("existing.txt", "old content that is long");
    // The new content is shorter than the old, so the end of the old text would remain visible if
    // chunk 1 did not truncate the file.
    g.s.dir.write_file("source.txt", "new");
    JsonValue answer = g.Ask(
        "upload " + g.s.dir.file("source.txt") + " " + g.s.dir.file("existing.txt") + " 2", "upload_result");
    EXPECT_EQ(answer["fields"]["result"].num(), 0);
    EXPECT_EQ(g.s.dir.read_file("existing.txt"), "new");
}

// The body is level, a 32-byte topic, sound index, text length and text, with 4 bytes for each
// number. The length counts the NUL, so x has length 2, while a null text has length 0 and no
// bytes.
TEST(GuestSession, ForwardedLogBodiesByteForByte) {
    LoggedIn g;
    ASSERT_TRUE(g.ok);
    const std::string topic40(40, 'T');
    struct Case {
        const char* name;
        std::string command;
        std::string body;  // expected body hex; empty: check only the text length
        int64_t text_len;
    };
    // alarm with its NUL takes 6 bytes, and 26 zeros fill the topic. A 40-character topic is cut
    // to 32 bytes and then has no NUL. The longest text is 65499 characters plus the NUL, 65500
    // bytes, and 70000 characters are cut to that same size.
    const Case cases[] = {
        {"empty topic, one character", "send 3 @empty x 0",
         hex_u32(3) + hex_zeros(32) + hex_u32(0) + hex_u32(2) + hex_text("x"), 2},
        {"null text", "send 1 alarm @null 7",
         hex_u32(1) + hex_text("alarm") + hex_zeros(26) + hex_u32(7) + hex_u32(0), 0},
        {"null topic", "send 2 @null y 0",
         hex_u32(2) + hex_zeros(32) + hex_u32(0) + hex_u32(2) + hex_text("y"), 2},
        {"40-character topic", "send 3 " + topic40 + " z 0",
         hex_u32(3) + hex_text(topic40.substr(0, 32), false) + hex_u32(0) + hex_u32(2) + hex_text("z"), 2},
        {"level and sound unchecked", "send 9 t w -1",
         hex_u32(9) + hex_text("t") + hex_zeros(30) + hex_u32(0xFFFFFFFF) + hex_u32(2) + hex_text("w"), 2},
        {"longest text", "send 3 big @rep:65499:a 0", "", 65500},
        {"text cut to the longest", "send 3 big @rep:70000:b 0", "", 65500},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        g.s.guest->send(c.command);
        EXPECT_EQ(g.s.guest->wait_for("send "), "send 0");
        JsonValue log = g.s.sim.WaitForEvent("recv", "log");
        ASSERT_FALSE(log.is_null());
        EXPECT_EQ(log["code"].num(), 8025);
        EXPECT_EQ(log["acc_id"].num(), 1);
        if (!c.body.empty()) {
            EXPECT_EQ(log["body"].str(), c.body);
        }
        EXPECT_EQ(log["fields"]["text_len"].num(), c.text_len);
        // The bodies of the two long texts are not compared, so the closing NUL is checked on its
        // own: a cut text must still end with one.
        if (c.text_len == 65500) {
            EXPECT_TRUE(log["fields"]["text_nul"].boolean());
        }
    }
    EXPECT_TRUE(g.s.WaitForLog("Send log text of 70000 characters cut to its first 65499 characters."));
}

TEST(GuestSession, HostClosingTheLinkThenReconnect) {
    LoggedIn g;
    ASSERT_TRUE(g.ok);
    g.s.sim.Send("close");
    // This wait has to come before the next send, which could otherwise still find the old
    // session.
    EXPECT_EQ(g.s.guest->wait_for("event disconnected"), "event disconnected 1");
    g.s.guest->send("send 3 t after 0");
    EXPECT_EQ(g.s.guest->wait_for("send "), "send -1");
    EXPECT_TRUE(g.s.WaitForLog("[ERROR][QOR:10230301]Send log failed: no connection."));

    // A new login after the end of the link works and gets a working session.
    EXPECT_EQ(g.s.Connect().rfind("connect 0", 0), 0u);
    JsonValue answer = g.Ask("start", "operate_result");
    EXPECT_EQ(answer["link"].num(), 2);
    EXPECT_EQ(g.s.guest->wait_for("event"), "event start");
    g.s.guest->send("quit");
    // Once the process has ended its list of lines is complete, so the count below cannot miss a
    // late callback.
    EXPECT_EQ(g.s.guest->finish(), 0);
    // Exactly one disconnected callback for the first link (the second ended with the process).
    int disconnected = 0;
    for (const auto& line : g.s.guest->lines())
        disconnected += line.rfind("event disconnected", 0) == 0;
    EXPECT_EQ(disconnected, 1);
}

// The host sends its requests right after the end of the resume phase, while the guest's ConnectToMonitor
// is held after the session's thread started (so it cannot have returned and stored the session): each is
// carried out and answered on that session. The guest's own messages wait for the end of ConnectToMonitor.
TEST(GuestSession, RequestsRightAfterTheResumeEndAreAnsweredBeforeConnectReturns) {
    GuestScenario s;
    ASSERT_TRUE(s.StartSim({"--quiet-heartbeats"}));
    ASSERT_TRUE(s.StartGuest(s.DefaultConfig()));
    const std::string missing = s.dir.path() + "/no/such/dir/f.txt";
    // The requests are queued before the guest is told to connect, and the wait holds them back
    // until it is online. They then follow the resume phase without a round trip through this
    // test.
    s.sim.Send("wait online 15000");
    s.sim.Send("start");
    s.sim.Send("set speed fast");
    s.sim.Send("login-check alice secret");
    s.sim.Send("upload-chunk 1 " + missing + " x");
    s.guest->send("ret start 5");
    s.guest->send("ret param 3");
    // The guest takes this after the two ret commands, so the callbacks have their results before
    // the link opens.
    s.guest->send("connectheld 127.0.0.1 " + std::to_string(s.sim.port()) + " guest1");

    JsonValue operate = s.sim.WaitForEvent("recv", "operate_result", 10000);
    ASSERT_FALSE(operate.is_null());
    EXPECT_EQ(operate["link"].num(), 1);
    EXPECT_EQ(operate["acc_id"].num(), 1);
    // operator with its NUL is 9 bytes, and 7 zeros fill the 16-byte name. Then come operate 0 for
    // start and the 5 set as its return value.
    EXPECT_EQ(operate["body"].str(), hex_text("operator") + hex_zeros(7) + hex_u32(0) + hex_u32(5));
    JsonValue param = s.sim.WaitForEvent("recv", "param_result", 10000);
    ASSERT_FALSE(param.is_null());
    EXPECT_EQ(param["body"].str(), hex_u32(6) + hex_text("speed") + hex_u32(3));
    JsonValue login = s.sim.WaitForEvent("recv", "login_check_result", 10000);
    ASSERT_FALSE(login.is_null());
    EXPECT_EQ(login["fields"]["error_id"].num(), 0);
    JsonValue upload = s.sim.WaitForEvent("recv", "upload_result", 10000);
    ASSERT_FALSE(upload.is_null());
    EXPECT_EQ(upload["fields"]["filename"].str(), missing);
    EXPECT_EQ(upload["fields"]["result"].num(), 1);
    EXPECT_EQ(upload["fields"]["text"].str(), "Cannot open file.");
    // The hold began after the session's thread started, so "held" and the callbacks' lines come in
    // either order.
    auto printed = [&](const std::string& text) {
        // Lines that came while the test waited for something else are already in this list, so it
        // is searched before waiting for new output.
        for (const auto& line : s.guest->lines()) {
            if (line == text)
                return true;
        }
        return s.guest->wait_for(text) == text;
    };
    EXPECT_TRUE(printed("held"));
    EXPECT_TRUE(printed("event start"));

    // ConnectToMonitor has not returned: the guest's own messages still find no session.
    s.guest->send("send 3 t early 0");
    EXPECT_EQ(s.guest->wait_for("send "), "send -1");
    s.guest->send("release");
    EXPECT_EQ(s.guest->wait_for("connectheld"), "connectheld 0");
    s.guest->send("send 3 t later 0");
    EXPECT_EQ(s.guest->wait_for("send "), "send 0");
    JsonValue log = s.sim.WaitForEvent("recv", "log");
    ASSERT_FALSE(log.is_null());
    // The text must be later: the refused early message was dropped, not kept until the login was
    // complete.
    EXPECT_EQ(log["fields"]["text"].str(), "later");
    EXPECT_TRUE(s.WaitForLog("[ERROR][QOR:10230301]Send log failed: no connection."));
    // None of the four answers may have failed for want of a stored session while ConnectToMonitor
    // was held.
    EXPECT_EQ(s.GuestLog().find("result failed: no connection."), std::string::npos);
}

TEST(GuestSession, SendBeforeConnecting) {
    GuestScenario s;
    // No simulator runs here: the call has to fail by itself, with -1 and an error in the log,
    // when the guest has never connected.
    ASSERT_TRUE(s.StartGuest("HOST_PASSWORD=x\n"));
    s.guest->send("send 3 t early 0");
    EXPECT_EQ(s.guest->wait_for("send "), "send -1");
    EXPECT_TRUE(s.WaitForLog("[ERROR][QOR:10230301]Send log failed: no connection."));
}

TEST(GuestSession, SilentHostIsDroppedAfterTheResumePhase) {
    // The login and the resume phase still complete, as the constructor requires, and the silence
    // counts after them. The low HEART_BEAT lets the guest give up within the 20-second wait.
    LoggedIn g("HEART_BEAT=1\n", {"--silent"});
    ASSERT_TRUE(g.ok);
    EXPECT_EQ(g.s.guest->wait_for("event disconnected", std::chrono::seconds(20)), "event disconnected 1");
    EXPECT_FALSE(g.s.sim.WaitForEvent("close", "", 5000).is_null());
}

TEST(GuestSession, ReconnectFromInsideTheDisconnectedCallback) {
    LoggedIn g;
    ASSERT_TRUE(g.ok);
    // This only sets what the disconnected callback will do; the new login runs later, inside that
    // callback, when the link closes.
    g.GuestDo({"reconnect 127.0.0.1 " + std::to_string(g.s.sim.port()) + " guest1"});
    g.s.sim.Send("close");
    EXPECT_EQ(g.s.guest->wait_for("event disconnected"), "event disconnected 1");
    EXPECT_EQ(g.s.guest->wait_for("event reconnect"), "event reconnect 0");
    // The constructor already took the first link's resume_end, so this one belongs to the second
    // link.
    ASSERT_FALSE(g.s.sim.WaitForEvent("sent", "resume_end").is_null());
    JsonValue answer = g.Ask("stop", "operate_result");
    EXPECT_EQ(answer["link"].num(), 2);
    EXPECT_EQ(g.s.guest->wait_for("event"), "event stop");
    g.s.guest->send("send 3 t again 0");
    EXPECT_EQ(g.s.guest->wait_for("send "), "send 0");
}

TEST(GuestSession, ConcurrentSendersWhileTheHostSendsCommands) {
    LoggedIn g;
    ASSERT_TRUE(g.ok);
    const int threads = 8, count = 150, bytes = 1500;
    g.s.guest->send("sendmany " + std::to_string(threads) + " " + std::to_string(count) + " " +
                    std::to_string(bytes));
    // 20 start and 20 set requests make the session's answers compete with the log messages for
    // the same link.
    for (int i = 0; i < 40; ++i)
        g.s.sim.Send(i % 2 == 0 ? "start" : "set k" + std::to_string(i) + " v");
    EXPECT_EQ(g.s.guest->wait_for("sendmany", std::chrono::seconds(60)),
              "sendmany " + std::to_string(threads * count) + " 0");

    std::set<std::pair<int, int>> seen;
    for (int i = 0; i < threads * count; ++i) {
        JsonValue log = g.s.sim.WaitForEvent("recv", "log", 20000);
        ASSERT_FALSE(log.is_null()) << "only " << i << " log messages arrived";
        const std::string text = log["fields"]["text"].str();
        int t = -1, n = -1;
        ASSERT_EQ(sscanf(text.c_str(), "t%d#%d#", &t, &n), 2) << text.substr(0, 40);
        // Each thread fills its messages with its own letter: number 12 of thread 3 is t3#12#
        // followed by 1500 times d. Bytes of another message mixed in, or a lost part, break the
        // comparison.
        std::string expected = "t" + std::to_string(t) + "#" + std::to_string(n) + "#" +
                               std::string(bytes, static_cast<char>('a' + t % 26));
        EXPECT_EQ(text, expected) << "message of thread " << t << " number " << n << " is not whole";
        EXPECT_EQ(log["fields"]["topic"].str(), "thread" + std::to_string(t));
        EXPECT_EQ(log["fields"]["sound_index"].num(), t);
        EXPECT_EQ(log["frames"].num(), 1);  // a message this small travels in one frame
        EXPECT_TRUE(seen.insert({t, n}).second) << "duplicate " << t << "#" << n;
    }
    // 8 * 150 = 1200 messages were taken and no pair came twice, so a full set means that none is
    // missing.
    EXPECT_EQ(seen.size(), static_cast<size_t>(threads * count));
    // These answers arrived among the log messages, and the waits for log must have left them in
    // place. One of each kind is due for each of the 20 request pairs.
    for (int i = 0; i < 20; ++i) {
        EXPECT_FALSE(g.s.sim.WaitForEvent("recv", "operate_result").is_null()) << "operate answer " << i;
        EXPECT_FALSE(g.s.sim.WaitForEvent("recv", "param_result").is_null()) << "param answer " << i;
    }
}

}  // namespace
