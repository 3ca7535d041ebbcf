// SessionMgr: identifiers, lookups, the full table, the periodic duties and the collection of closed
// sessions; and the heartbeat check that the maintenance duties drive.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>

#include "qbase_error.h"
#include "qbase_session.h"
#include "qbase_session_mgr.h"
#include "qbase_time.h"

using namespace QOR::Base;

namespace {

// Shared by all tests of the program and also raised by sessions on the stack, so a test that
// reads it sets it to 0 first.
std::atomic<int> g_released{0};

// A session without a connection: counts heartbeats and deletions, and can be told to fail its check.
class FakeSession : public Session {
  public:
    // The server id has to be in place before AddSession, because it becomes part of the session
    // identifier.
    explicit FakeSession(uint64_t server_id = 10) {
        Initialize(0);
        server_info_t info{};
        info.id = server_id;
        set_server_info(&info);
    }
    ~FakeSession() override { ++g_released; }

    bool CheckHeartbeat() override {
        ++checks;
        // The call is counted even when failure is forced; otherwise the real check of the base
        // class decides, including its refusal of closed sessions.
        return fail_check ? false : Session::CheckHeartbeat();
    }
    void SendHeartbeat() override { ++heartbeats; }
    // The transfer hooks stay empty because no test here sends or receives a message.
    void prepare_send(const sc_hdr_t*) override {}
    void end_send() override {}
    void prepare_recv(const sc_hdr_t*&) override {}
    void end_recv() override {}
    void read_some(void*, int, int) override {}
    void write_some(const void*, int, int) override {}

    bool fail_check = false;
    int checks = 0;
    int heartbeats = 0;
};

// Ages every listed session so that the next collection may release it.
void age_collection_list(SessionMgr& mgr) {
    for (Session* s = mgr.gc_head(); s != nullptr; s = s->gc_next()) {
        s->set_gc_time(clock_msec() - SESSION_GC_DELAY_MS);
    }
}

// Collection takes two steps: one pass moves a closed session from the table to the collection
// list, and a later pass deletes it once it is old enough and unheld.
TEST(SessionMgrTest, IdentifiersCarrySlotAndGenerationAndCollectionFreesClosedOnes) {
    SessionMgr mgr;
    g_released = 0;
    FakeSession* first = new FakeSession(10);
    ASSERT_TRUE(mgr.AddSession(first));
    // The generation starts at bit 28 and the server id at bit 20: 1 * 268435456 + 10 * 1048576 =
    // 278921216.
    EXPECT_EQ(278921216u, first->session_id().u64);  // slot 0, svr_id 10, seq 1
    EXPECT_EQ(first, mgr.GetSession(first->session_id()));
    EXPECT_EQ(0, mgr.get_session_slot(first->session_id()));
    EXPECT_EQ(0, mgr.used_slot());
    // Copied by value because the session itself is deleted further down, while its identifier is
    // still looked up afterwards.
    session_t first_id = first->session_id();

    first->Close();
    EXPECT_EQ(nullptr, mgr.GetSession(first_id)) << "a closed session is not handed out";
    mgr.garbage_collection_proc();
    EXPECT_EQ(1, mgr.gc_count());
    EXPECT_EQ(0, g_released.load()) << "released no sooner than 60 s later";
    age_collection_list(mgr);
    mgr.garbage_collection_proc();
    EXPECT_EQ(1, g_released.load());
    EXPECT_EQ(0, mgr.gc_count());

    FakeSession* second = new FakeSession(10);
    ASSERT_TRUE(mgr.AddSession(second));
    // 2 * 268435456 + 10485760 = 547356672. The new generation is what tells this session from the
    // earlier one in the same slot.
    EXPECT_EQ(547356672u, second->session_id().u64);  // slot 0 again, seq 2
    EXPECT_EQ(nullptr, mgr.GetSession(first_id)) << "a stale identifier finds nothing";
    EXPECT_EQ(second, mgr.GetSession(second->session_id()));

    // Each of the next three identifiers differs from a live one in a single field, and the lookup
    // must refuse each of them; a match of the slot alone is not enough.
    session_t other_aux = second->session_id();
    other_aux.aux = 1;
    EXPECT_EQ(nullptr, mgr.GetSession(other_aux));
    session_t other_server = second->session_id();
    other_server.svr_id = 11;
    EXPECT_EQ(nullptr, mgr.GetSession(other_server));
    session_t beyond = second->session_id();
    // The first index past the table. The lookup has to compare it with the table size before
    // using it as an index.
    beyond.slot = SESSION_TABLE_SIZE;
    EXPECT_EQ(nullptr, mgr.GetSession(beyond));

    FakeSession* third = new FakeSession(0x1234);  // only the low 8 bits of the server id count
    ASSERT_TRUE(mgr.AddSession(third));
    EXPECT_EQ(1u, third->session_id().slot);
    EXPECT_EQ(0x34u, third->session_id().svr_id);
    // The generation counter belongs to the manager, not to the slot: the first session of slot 1
    // gets 3, after 1 and 2 were used in slot 0.
    EXPECT_EQ(3u, third->session_id().seq);
    EXPECT_EQ(0u, third->session_id().aux);
    EXPECT_EQ(1, mgr.used_slot());

    // The manager releases nothing when it is destroyed, so tests with sessions on the heap end
    // with this call. It deletes open sessions as well as those on the collection list.
    mgr.ReleaseUnheld();
}

TEST(SessionMgrTest, TheLowestFreeSlotIsTakenFirst) {
    SessionMgr mgr;
    FakeSession* s[4];
    for (int i = 0; i < 3; ++i) {
        s[i] = new FakeSession();
        ASSERT_TRUE(mgr.AddSession(s[i]));
        EXPECT_EQ(static_cast<uint64_t>(i), s[i]->session_id().slot);
    }
    s[1]->Close();
    // The slot is free as soon as the session moves to the collection list, long before the object
    // is deleted.
    mgr.garbage_collection_proc();  // frees slot 1
    s[3] = new FakeSession();
    ASSERT_TRUE(mgr.AddSession(s[3]));
    EXPECT_EQ(1u, s[3]->session_id().slot);
    FakeSession* next = new FakeSession();
    ASSERT_TRUE(mgr.AddSession(next));
    EXPECT_EQ(3u, next->session_id().slot);
    // used_slot is the highest slot index taken, not a count: slots 0 to 3 hold four sessions
    // here.
    EXPECT_EQ(3, mgr.used_slot());
    mgr.ReleaseUnheld();
}

TEST(SessionMgrTest, AddingStampsTheLastReceiveTime) {
    SessionMgr mgr;
    FakeSession* session = new FakeSession();
    session->set_last_recv_time(1);
    // Read before the call, so that a stamp taken within the same millisecond still meets the
    // bound.
    uint64_t before = clock_msec();
    ASSERT_TRUE(mgr.AddSession(session));
    EXPECT_GE(session->last_recv_time(), before);
    mgr.ReleaseUnheld();
}

// With slot 0 and server id 0, generation 0 would give an identifier of 0, the value a session has
// before it is added.
TEST(SessionMgrTest, GenerationZeroIsSkippedWhenTheCounterWraps) {
    SessionMgr mgr;
    const uint32_t generations = 1u << 26;
    // Uses up generations 1 to 67108863, so the next call is the one that wraps.
    for (uint32_t i = 1; i < generations; ++i) {
        mgr.gen_session(0, 0);
    }
    session_t id = mgr.gen_session(0, 0);  // the generation after 2^26 - 1 would be 0
    EXPECT_NE(0u, id.u64);
    EXPECT_EQ(1u, id.seq);
    EXPECT_EQ(2u, mgr.gen_session(0, 0).seq);
}

TEST(SessionMgrTest, FullTableRefusesWithUserTooMany) {
    SessionMgr mgr;
    // One object stands in every slot: the table neither checks for duplicates nor releases anything
    // on destruction.
    FakeSession filler;
    for (int32_t i = 0; i < SESSION_TABLE_SIZE; ++i) {
        ASSERT_TRUE(mgr.AddSession(&filler)) << "slot " << i;
    }
    EXPECT_EQ(SESSION_TABLE_SIZE - 1, mgr.used_slot());
    // A refused session keeps its identifier of 0 and still belongs to the caller. ReleaseUnheld
    // must not be called in this test, since it would delete objects that live on the stack.
    FakeSession extra;
    EXPECT_FALSE(mgr.AddSession(&extra));
    const QOR::Base::error_t* err = get_last_error(false);
    EXPECT_EQ(5, err->code);
    EXPECT_NE(nullptr, strstr(err->msg, "user too many."));
    EXPECT_EQ(0u, extra.session_id().u64);
}

TEST(SessionMgrTest, HeldSessionsStayOnTheCollectionListUntilReleased) {
    SessionMgr mgr;
    g_released = 0;
    FakeSession* held = new FakeSession();
    FakeSession* young = new FakeSession();
    ASSERT_TRUE(mgr.AddSession(held));
    ASSERT_TRUE(mgr.AddSession(young));
    // Taken before the close, so the hold is in place at every collection that follows.
    held->Acquire();
    held->Close();
    young->Close();
    mgr.garbage_collection_proc();
    EXPECT_EQ(0, mgr.session_count());
    EXPECT_EQ(2, mgr.gc_count());
    // Both move in the same pass. The one in slot 0 is put on the list first and the one in slot 1
    // then goes in front of it.
    EXPECT_EQ(young, mgr.gc_head()) << "newest first";

    // Twice the delay rules out age as a reason to keep this session; only its lock count does.
    held->set_gc_time(clock_msec() - 2 * SESSION_GC_DELAY_MS);
    // Five seconds short of the delay, which also leaves the test that much time to run before the
    // session falls due.
    young->set_gc_time(clock_msec() - SESSION_GC_DELAY_MS + 5000);
    mgr.garbage_collection_proc();
    EXPECT_EQ(0, g_released.load()) << "neither the held nor the young session goes";
    EXPECT_FALSE(mgr.can_collection(held, 0));
    EXPECT_FALSE(mgr.can_collection(young, SESSION_GC_DELAY_MS));
    // The same session, now about 55 s on the list, passes once the demanded age is only 1000 ms.
    EXPECT_TRUE(mgr.can_collection(young, 1000));

    held->Release();
    // Removes an entry from behind the head, so the list must stay linked with the young session
    // still in front.
    mgr.garbage_collection_proc();
    EXPECT_EQ(1, g_released.load()) << "the first collection after the release takes it";
    EXPECT_EQ(young, mgr.gc_head());
    age_collection_list(mgr);
    mgr.garbage_collection_proc();
    EXPECT_EQ(2, g_released.load());
    EXPECT_EQ(nullptr, mgr.gc_head());
}

TEST(SessionMgrTest, DutiesSkipClosedSessionsAndCloseFailedChecks) {
    SessionMgr mgr;
    g_released = 0;
    FakeSession* healthy = new FakeSession();
    FakeSession* silent = new FakeSession();
    FakeSession* closed = new FakeSession();
    ASSERT_TRUE(mgr.AddSession(healthy));
    ASSERT_TRUE(mgr.AddSession(silent));
    ASSERT_TRUE(mgr.AddSession(closed));
    silent->fail_check = true;
    closed->Close();

    // One maintenance round: check, send, collect.
    mgr.heartbeat_check_proc();
    // Has to follow the check: the session closed there is skipped here, and the collection after
    // it takes that session out of the table in the same round.
    mgr.heartbeat_send_proc();
    mgr.garbage_collection_proc();
    EXPECT_EQ(1, healthy->checks);
    EXPECT_EQ(1, silent->checks);
    EXPECT_EQ(0, closed->checks);
    EXPECT_TRUE(healthy->is_valid());
    EXPECT_FALSE(silent->is_valid()) << "a failed check closes the session";
    EXPECT_EQ(1, healthy->heartbeats);
    EXPECT_EQ(0, silent->heartbeats);
    EXPECT_EQ(0, closed->heartbeats);
    EXPECT_EQ(1, mgr.session_count()) << "both closed sessions left the table in the same round";
    EXPECT_EQ(2, mgr.gc_count());
    age_collection_list(mgr);
    mgr.garbage_collection_proc();
    EXPECT_EQ(2, g_released.load());
    // The healthy session is still open in the table and is deleted by this call, which brings the
    // count to 3.
    mgr.ReleaseUnheld();
    EXPECT_EQ(3, g_released.load());
}

TEST(SessionMgrTest, CloseAllKeepsSessionsUntilDestroyFreesTheUnheld) {
    SessionMgr mgr;
    g_released = 0;
    FakeSession* a = new FakeSession();
    FakeSession* b = new FakeSession();
    ASSERT_TRUE(mgr.AddSession(a));
    ASSERT_TRUE(mgr.AddSession(b));
    mgr.CloseAllSession();
    EXPECT_FALSE(a->is_valid());
    EXPECT_FALSE(b->is_valid());
    EXPECT_EQ(2, mgr.session_count()) << "closed sessions stay until the next collection";

    // Keeps b alive through Destroy, so its pointer stays usable afterwards; a is deleted there
    // and must not be touched again.
    b->Acquire();
    mgr.Destroy();  // waits 1100 ms, then releases what nobody holds
    EXPECT_EQ(1, g_released.load());
    EXPECT_EQ(b, mgr.gc_head());
    b->Release();
    // The result is not the number of sessions released: this very call deletes b and returns 0.
    EXPECT_EQ(0, mgr.ReleaseUnheld());
    EXPECT_EQ(2, g_released.load());
}

// The heartbeat check that heartbeat_check_proc drives, counted call by call.
TEST(HeartbeatCheckTest, CountsChecksAndEvaluatesOnceAWindow) {
    FakeSession s;
    s.set_heartbeat_timeout(3);
    s.set_last_recv_time(1000);
    // First window: four counting calls, then an evaluation that passes (check_time starts at 0).
    for (int i = 0; i < 4; ++i) {
        EXPECT_TRUE(s.CheckHeartbeat()) << "call " << i + 1;
    }
    EXPECT_TRUE(s.CheckHeartbeat()) << "evaluation: something arrived since the start";
    // Second window: something arrives, so the evaluation passes again.
    s.set_last_recv_time(2000);
    for (int i = 0; i < 4; ++i) {
        EXPECT_TRUE(s.CheckHeartbeat()) << "window 2, call " << i + 1;
    }
    EXPECT_TRUE(s.CheckHeartbeat());
    // Third window: nothing arrives; the fifth call fails.
    for (int i = 0; i < 4; ++i) {
        EXPECT_TRUE(s.CheckHeartbeat()) << "window 3, call " << i + 1;
    }
    // The receive time is still the 2000 that the second window recorded, so this evaluation finds
    // no arrival.
    EXPECT_FALSE(s.CheckHeartbeat());
}

// A timeout of 0 turns off the judgement of silence only; a closed session is refused all the
// same.
TEST(HeartbeatCheckTest, TimeoutZeroNeverFailsAValidSession) {
    FakeSession s;
    s.set_heartbeat_timeout(0);
    for (int i = 0; i < 100; ++i) {
        ASSERT_TRUE(s.CheckHeartbeat()) << "call " << i + 1;
    }
    s.Close();
    EXPECT_FALSE(s.CheckHeartbeat());
}

TEST(HeartbeatCheckTest, ResumePhasePassesEvenWhenClosed) {
    FakeSession s;
    s.set_heartbeat_timeout(1);
    s.set_resume_phase(1);
    // With timeout 1 a window is three calls, so ten calls cross three evaluations although no
    // receive time was ever set.
    for (int i = 0; i < 10; ++i) {
        ASSERT_TRUE(s.CheckHeartbeat());
    }
    s.Close();
    EXPECT_TRUE(s.CheckHeartbeat());
    s.set_resume_phase(0);
    // The phase only hides the closed state; the first call after it fails at once.
    EXPECT_FALSE(s.CheckHeartbeat());
}

TEST(HeartbeatCheckTest, ServiceCallSuspendsAndRestartsTheWindow) {
    FakeSession s;
    s.set_heartbeat_timeout(1);
    s.set_last_recv_time(1000);
    // One window passes (check_time 0 -> 1000), then the reader becomes busy for many windows.
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(s.CheckHeartbeat());
    }
    // While the reader is busy with a call it reads nothing, so the receive time stands still even
    // if the peer is healthy. Without the suspension, the third busy call would already fail.
    s.set_in_service(true);
    for (int i = 0; i < 20; ++i) {
        ASSERT_TRUE(s.CheckHeartbeat()) << "busy call " << i + 1;
    }
    s.set_in_service(false);
    // A healthy peer: its queued heartbeats are read right after the call.
    s.set_last_recv_time(5000);
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(s.CheckHeartbeat()) << "after the call, call " << i + 1;
    }

    // A peer that died during a call is judged one full window after the call's end, not sooner.
    s.set_in_service(true);
    for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(s.CheckHeartbeat());
    }
    s.set_in_service(false);
    EXPECT_TRUE(s.CheckHeartbeat());
    EXPECT_TRUE(s.CheckHeartbeat());
    // Counting began again when the call ended: two calls count, and the third finds the receive
    // time still at 5000.
    EXPECT_FALSE(s.CheckHeartbeat()) << "evaluation one window after the call";
}

}  // namespace
