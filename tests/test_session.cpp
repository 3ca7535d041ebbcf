// Session base: heartbeat evaluation, peer version tests, the login parameter parser, resume data and
// the plain fields. The TCP framing is covered by test_session_tcp_*.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "qbase_session_tcp.h"
#include "qbase_time.h"

using namespace QOR::Base;

namespace {

// The casts keep only the low 8 bits of each argument, so the rows below must stay within 0 to 255
// per part.
version_t ver(int a, int b, int c, int d) {
    version_t v;
    v.marjor = static_cast<uint8_t>(a);
    v.minor = static_cast<uint8_t>(b);
    v.patch1 = static_cast<uint8_t>(c);
    v.patch2 = static_cast<uint8_t>(d);
    return v;
}

// Pins the state before and after Initialize: the heartbeat timeout starts at 5 and becomes 15,
// and the frame table has 8 slots only once the buffer exists.
TEST(SessionBase, NewSessionStartsEmptyAndInitializeSetsBufferDefaults) {
    SessionTCP s;
    EXPECT_TRUE(s.is_valid());
    EXPECT_EQ(SESSION_INIT, s.session_status());
    EXPECT_EQ(5u, s.heartbeat_timeout());
    EXPECT_EQ(0u, s.session_id().u64);
    EXPECT_EQ(nullptr, s.thread());
    EXPECT_EQ(nullptr, s.user_data());
    EXPECT_STREQ("", s.user_name());
    EXPECT_EQ(0u, s.server_id());
    EXPECT_EQ(0, s.lock_count());
    EXPECT_EQ(0u, s.api_version().u32);
    EXPECT_FALSE(s.allow_push());
    EXPECT_FALSE(s.timeout_exit());
    EXPECT_EQ(nullptr, s.socket());
    EXPECT_EQ(nullptr, s.GetPeerAddr());
    EXPECT_EQ(0, s.GetPeerPort());
    ASSERT_TRUE(s.Initialize(SESSION_TCP_BUF_SIZE));
    EXPECT_EQ(15u, s.heartbeat_timeout());
    EXPECT_EQ(8, s.frame_count());
    s.Acquire();
    s.Acquire();
    s.Release();
    // Two Acquire calls and one Release leave one holder. The session manager relies on this count
    // to decide whether a closed session may be deleted.
    EXPECT_EQ(1, s.lock_count());
}

TEST(SessionBase, HeartbeatEvaluatesOnEveryTimeoutPlusSecondCall) {
    struct Row {
        const char* name;
        uint64_t timeout;
        bool arrived;      // something arrived before the evaluating call
        int calls;         // calls made
        bool last_result;  // result of the last call
    } rows[] = {
        {"timeout 3, silent: four passes", 3, false, 4, true},
        {"timeout 3, silent: fifth evaluates and fails", 3, false, 5, false},
        {"timeout 3, bytes arrived: fifth passes", 3, true, 5, true},
        {"timeout 0 never fails", 0, false, 50, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        SessionTCP s;
        s.set_heartbeat_timeout(row.timeout);
        // Any value other than 0 would do: the first evaluation compares it with a check_time of 0
        // and so sees an arrival.
        s.set_last_recv_time(1000);
        // The first evaluation after start passes (check_time starts at 0); bring the state just past it.
        for (uint64_t i = 0; i < row.timeout + 2; ++i)
            ASSERT_TRUE(s.CheckHeartbeat());
        // An arrival is visible to the check only as a changed receive time. Left at 1000, the
        // time equals what the warm-up evaluation recorded, and the next evaluation fails.
        if (row.arrived)
            s.set_last_recv_time(2000);
        bool result = true;
        // A window is timeout + 2 calls. With timeout 3, calls 1 to 4 only count and call 5
        // evaluates, which is why the silent rows differ between four and five calls.
        for (int i = 0; i < row.calls; ++i)
            result = s.CheckHeartbeat();
        EXPECT_EQ(row.last_result, result);
    }
}

// A closed session fails on the very first call, without waiting for a window to fill, and the
// resume phase overrides even that.
TEST(SessionBase, HeartbeatCheckFailsWhenClosedUnlessInTheResumePhase) {
    SessionTCP s;
    s.Close();
    EXPECT_FALSE(s.CheckHeartbeat());
    s.set_resume_phase(1);
    EXPECT_TRUE(s.CheckHeartbeat());
}

TEST(SessionBase, PeerVersionDecidesBlacklistLoginKindAndParameterCount) {
    struct Row {
        version_t v;
        bool blacklisted;
        bool is_new;
        int params;
    } rows[] = {
        {ver(1, 1, 18, 15), true, true, 4}, {ver(1, 1, 18, 17), false, true, 4},
        {ver(1, 1, 17, 3), false, true, 4}, {ver(1, 1, 16, 0), false, true, 4},
        {ver(2, 2, 0, 0), false, true, 4},  {ver(1, 1, 19, 0), false, true, 0},
        {ver(1, 2, 16, 0), false, true, 0}, {ver(1, 1, 15, 99), false, false, 0},
        {ver(2, 1, 0, 0), false, true, 0},  {ver(0, 0, 0, 0), false, false, 0},
    };
    for (const Row& row : rows) {
        SessionTCP s;
        s.set_api_version(row.v);
        // to_string turns each part into digits; a uint8_t streamed directly would be printed as a
        // character.
        std::string name = std::to_string(row.v.marjor) + "." + std::to_string(row.v.minor) + "." +
                           std::to_string(row.v.patch1) + "." + std::to_string(row.v.patch2);
        EXPECT_EQ(row.blacklisted, s.in_blacklist_api_version()) << name;
        EXPECT_EQ(row.is_new, s.is_new_api_version()) << name;
        EXPECT_EQ(row.params, s.login_param_count()) << name;
    }
}

// The format is a count and '#', then for each value its length, '#' and the bytes, with no
// separator after the bytes. "2#1#a3#xyz" reads as count 2, length 1 "a", length 3 "xyz". The
// count must equal the expected one and the text must end with the last value.
TEST(SessionBase, ParseLoginParamAcceptsOnlyWellFormedStrings) {
    struct Row {
        const char* name;
        const char* input;
        int expected;
        // Includes the terminating NUL: size 4 takes "abc" but not "abcd".
        int size;  // size of every destination
        bool ok;
        const char* values[3];
    } rows[] = {
        {"two values", "2#1#a3#xyz", 2, 8, true, {"a", "xyz", ""}},
        {"empty length field counts as 0", "3#1#a#3#xyz", 3, 8, true, {"a", "", "xyz"}},
        {"three values", "3#1#a0#3#xyz", 3, 8, true, {"a", "", "xyz"}},
        {"trailing character", "2#1#a3#xyzq", 2, 8, false, {}},
        {"count differs", "2#1#a3#xyz", 3, 8, false, {}},
        {"value runs past the end", "2#1#a9#xyz", 2, 16, false, {}},
        {"missing #", "2#1#a3", 2, 8, false, {}},
        {"non-digit length", "2#1#a3x#xyz", 2, 8, false, {}},
        {"non-digit count", "+2#1#a3#xyz", 2, 8, false, {}},
        {"value exactly fills destination", "1#3#abc", 1, 4, true, {"abc"}},
        {"value one too long for destination", "1#4#abcd", 1, 4, false, {}},
        {"huge length", "1#99999999999999999999999#a", 1, 8, false, {}},
        {"empty string", "", 0, 8, false, {}},
        {"zero parameters", "0#", 0, 8, true, {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        char a[16], b[16], c[16];
        // The filler makes any write to a destination visible, including a lone NUL.
        memset(a, '?', sizeof(a));
        memset(b, '?', sizeof(b));
        memset(c, '?', sizeof(c));
        char* dests[3] = {a, b, c};
        int sizes[3] = {row.size, row.size, row.size};
        EXPECT_EQ(row.ok, Session::parse_login_param(row.input, row.expected, dests, sizes));
        if (row.ok) {
            for (int i = 0; i < row.expected; ++i)
                EXPECT_STREQ(row.values[i], dests[i]) << "value " << i;
        } else {
            // In "2#1#a3#xyzq" the first value is well formed, yet it must not be copied: the
            // whole string is checked before any destination is touched.
            EXPECT_EQ('?', a[0]) << "nothing copied on failure";
        }
    }
    char first[4], second[8];
    EXPECT_TRUE(Session::parse_login_param("2#1#a3#xyz", 2, first, 4, second, 8));
    EXPECT_STREQ("a", first);
    EXPECT_STREQ("xyz", second);
    // "xyz" needs 4 bytes with its NUL, so a size of 3 is refused although the text itself is
    // valid.
    EXPECT_FALSE(Session::parse_login_param("2#1#a3#xyz", 2, first, 4, second, 3));
}

TEST(SessionBase, ResumeSequenceCopiesFirstWords) {
    SessionTCP s;
    push_sequence_t in[2];
    // Sets all bits first, so that anything carried over from outside u64 would show in the copy.
    memset(in, 0xFF, sizeof(in));
    in[0].u64 = 0x1122334455667788ULL;
    in[1].u64 = 42;
    s.SetResumeSequence(2, in);
    ASSERT_EQ(2, s.resume_count());
    EXPECT_EQ(0x1122334455667788ULL, s.resume_sequence()[0].u64);
    EXPECT_EQ(42u, s.resume_sequence()[1].u64);
    EXPECT_EQ(0u, s.resume_sequence()[1].words[1]);
    s.SetResumeSequence(0, nullptr);
    EXPECT_EQ(0, s.resume_count());

    push_sequence_t bits{};
    bits.svr_id = 0xAB;
    bits.push_seq = 1;
    // Fixes the bit layout: svr_id sits in the lowest bits and push_seq begins at bit 34.
    EXPECT_EQ(0xABu | (uint64_t(1) << 34), bits.u64);
}

TEST(SessionBase, SettersBoundTheirTextsAndFileTransferWaitsItsPause) {
    SessionTCP s;
    s.set_user_name("guest");
    EXPECT_STREQ("guest", s.user_name());
    // A name that is too long is refused and the old one stays; it is not cut to fit.
    s.set_user_name(std::string(40, 'x').c_str());
    EXPECT_STREQ("guest", s.user_name());
    server_info_t info{};
    info.id = 0x1234;
    strcpy(info.name, "host");
    s.set_server_info(&info);
    EXPECT_EQ(0x1234u, s.server_id());
    EXPECT_STREQ("host", s.server_info()->name);
    // Unlike the user name, an address is cut: 15 characters are kept, the length of the longest
    // dotted IPv4 address.
    s.set_ip("192.168.100.200.extra");
    EXPECT_STREQ("192.168.100.200", s.ip());

    EXPECT_TRUE(s.host_file_transfer_ready(10));
    // Passing 0 stores the current time in seconds, as the last check shows, so a pause of 10 has
    // only just begun.
    s.set_host_last_file_transfer_time(0);
    EXPECT_FALSE(s.host_file_transfer_ready(10));
    EXPECT_NEAR(static_cast<double>(clock_msec() / 1000),
                static_cast<double>(s.host_last_file_transfer_time()), 2.0);
}

}  // namespace
