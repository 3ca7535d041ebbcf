// SendMsg with the send queue (SEND_QUEUE_KB): a host on 127.0.0.1 that decodes every frame at explicit
// offsets checks that queued messages reach it exactly as direct sends lay them out (frame words, headers,
// bodies, numbering), in each thread's order; a host that stops reading meets calls that return at once
// with drops counted and logged, and the session recovers; the end of the link with messages still queued
// ends the sender, logs what was dropped and calls DisconnectedFunc once; the guest logs in again.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "fault_host.h"
#include "login_peer.h"
#include "qbase_api.h"
#include "qor_host_guest_private_api.h"
#include "qor_monitor_guest_api.h"
#include "runtime_peer.h"

// The child of a fork starts the runtime's maintenance thread anew: ThreadSanitizer allows threads after a
// fork of a threaded process only when told not to end such a child at once.
extern "C" const char* __tsan_default_options() {
    return "die_after_fork=0";
}

namespace {

using fault_host::Host;
using login_peer::Conn;
using QOR::API::HostGuestPrivateApi;
using QOR::Test::LogCapture;
using QOR::Test::wait_until;
typedef std::chrono::steady_clock Clock;

const uint16_t kUid = 5;

HostGuestPrivateApi* api() {
    return HostGuestPrivateApi::GetInstance();
}

// The text of message `index` of thread `thread`, `len` characters: a readable prefix, then a filler that
// depends on both, so that a byte from another message shows.
std::string text_of(int thread, int index, size_t len) {
    char prefix[32];
    snprintf(prefix, sizeof(prefix), "t%d:%d:", thread, index);
    std::string s(prefix);
    while (s.size() < len)
        s.push_back(static_cast<char>('a' + (thread * 7 + index + s.size()) % 26));
    s.resize(len);
    return s;
}

// Reads frames from the host's end and checks each at explicit offsets: the frame word's seq (gapless
// from `first_seq`), flag and size, the service-call header and, for log messages, the body against what
// the sending thread's next message must be. Heartbeats are counted and passed over.
struct FrameChecker {
    uint64_t next_seq = 4;  // the login handshake used frames 1 to 3
    std::vector<int> next_index;
    int messages = 0;
    int heartbeats = 0;
    std::vector<std::string> faults;

    explicit FrameChecker(int threads) : next_index(threads, 0) {}

    void fault(const std::string& what) {
        if (faults.size() < 5)
            faults.push_back(what);
    }
    bool frame(Conn* conn, qor_peer::Frame* f, int timeout_ms) {
        if (!conn->ReadFrame(f, timeout_ms))
            return false;
        if (f->seq != next_seq)
            fault("frame seq " + std::to_string(f->seq) + " where " + std::to_string(next_seq) + " was due");
        next_seq = f->seq + 1;
        if (f->size != f->bytes.size())
            fault("frame size differs from its bytes");
        return true;
    }
    // One message; `len_of(thread, index)` gives the expected text length. False when nothing came.
    bool message(Conn* conn, const std::function<size_t(int, int)>& len_of, int timeout_ms = 5000) {
        qor_peer::Frame f;
        if (!frame(conn, &f, timeout_ms))
            return false;
        const uint8_t* b = f.bytes.data() + 32;
        uint16_t code = qor_peer::get_le16(b + 4);
        if (code == 5) {
            if (f.size != 48 || f.flag != qor_peer::kFlagEnd)
                fault("heartbeat frame");
            ++heartbeats;
            return true;
        }
        if (code != 8025 || qor_peer::get_le16(b + 6) != (kUid << 2)) {
            fault("code " + std::to_string(code));
            return true;
        }
        // Body after the 16-byte header: level at 0, topic at 4 (32 bytes), sound at 36, L at 40, text at 44.
        const uint8_t* body = b + 16;
        int thread = static_cast<int>(qor_peer::get_le32(body));
        int index = static_cast<int>(qor_peer::get_le32(body + 36));
        if (thread < 0 || thread >= static_cast<int>(next_index.size())) {
            fault("level " + std::to_string(thread));
            return true;
        }
        if (index != next_index[thread])
            fault("thread " + std::to_string(thread) + " message " + std::to_string(index) + " where " +
                  std::to_string(next_index[thread]) + " was due");
        next_index[thread] = index + 1;
        std::string topic(32, '\0');
        std::string t = "thread" + std::to_string(thread);
        topic.replace(0, t.size(), t);
        if (memcmp(body + 4, topic.data(), 32) != 0)
            fault("topic");
        size_t len = len_of(thread, index);
        uint32_t l = qor_peer::get_le32(body + 40);
        if (l != len + 1) {
            fault("L " + std::to_string(l));
            return true;
        }
        std::string want = text_of(thread, index, len);
        want.push_back('\0');
        // The head and L share the message's first frame; a text that does not fit behind them in the
        // 65532-byte frame travels alone in a second frame, as a direct send cuts it.
        std::string got;
        if (32 + 16 + 44 + want.size() <= 65532) {
            if (f.flag != qor_peer::kFlagEnd || f.size != 32 + 16 + 44 + want.size())
                fault("one-frame message of " + std::to_string(f.size) + " bytes, flag " +
                      std::to_string(f.flag));
            got.assign(reinterpret_cast<const char*>(body + 44), f.bytes.size() - 32 - 16 - 44);
        } else {
            if (f.flag != 0 || f.size != 32 + 16 + 44)
                fault("first frame of a two-frame message");
            qor_peer::Frame second;
            if (!frame(conn, &second, timeout_ms))
                return false;
            if (second.flag != qor_peer::kFlagEnd || second.size != 32 + want.size())
                fault("second frame of a two-frame message");
            got.assign(reinterpret_cast<const char*>(second.bytes.data() + 32), second.bytes.size() - 32);
        }
        if (got != want)
            fault("text of thread " + std::to_string(thread) + " message " + std::to_string(index));
        ++messages;
        return true;
    }
};

int send_of(int thread, int index, size_t len) {
    std::string text = text_of(thread, index, len);
    std::string topic = "thread" + std::to_string(thread);
    return SendMsg(thread, topic.c_str(), text.c_str(), index);
}

class SendQueueTest : public ::testing::Test {
  protected:
    void SetUp() override {
        fault_host::prepare_guest();
        fault_host::g_disconnects.store(0);
        ASSERT_TRUE(api()->SetSendQueueKB(kQueueKB));
        capture_.reset(new LogCapture(QOR::Base::_api_aux_.log()));
    }
    void TearDown() override {
        EXPECT_TRUE(wait_until([] { return api()->session_id().u64 == 0; }, 10000));
        EXPECT_TRUE(api()->SetSendQueueKB(0));
        capture_.reset();
    }
    // The sum of the counts in the lines that contain `head` followed by a number.
    uint64_t counted(const std::string& head) {
        uint64_t sum = 0;
        for (const std::string& line : capture_->lines()) {
            size_t at = line.find(head);
            if (at != std::string::npos)
                sum += strtoull(line.c_str() + at + head.size(), nullptr, 10);
        }
        return sum;
    }
    int64_t kQueueKB = 4096;
    Host host_;
    std::unique_ptr<LogCapture> capture_;
};

// Several threads, small texts and large ones (one frame of 60 000 bytes; 65 499 characters take a second
// frame): every frame as a direct send lays it out, numbered without a gap, each thread's messages in
// its order, nothing dropped.
TEST_F(SendQueueTest, QueuedMessagesLeaveAsDirectSendsFrameThemInEachThreadsOrder) {
    std::unique_ptr<Conn> conn = fault_host::connect_guest(&host_);
    ASSERT_TRUE(conn != nullptr);
    const int kThreads = 4, kPerThread = 600;
    auto len_of = [](int thread, int index) -> size_t {
        if (index % 150 == 7)
            return thread % 2 == 0 ? 60000 : 65499;
        return 20 + static_cast<size_t>((index * 13 + thread) % 100);
    };
    std::atomic<int> refused{0};
    std::vector<std::thread> senders;
    for (int t = 0; t < kThreads; ++t) {
        senders.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i) {
                int rc = send_of(t, i, len_of(t, i));
                if (rc != 0) {
                    refused.fetch_add(1);
                    // Keep the thread's numbering whole: a refused message would be a gap.
                    while (send_of(t, i, len_of(t, i)) != 0)
                        std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
            }
        });
    }
    FrameChecker check(kThreads);
    while (check.messages < kThreads * kPerThread && check.message(conn.get(), len_of)) {
    }
    for (auto& s : senders)
        s.join();
    EXPECT_EQ(kThreads * kPerThread, check.messages);
    for (const std::string& f : check.faults)
        ADD_FAILURE() << f;
    for (int t = 0; t < kThreads; ++t)
        EXPECT_EQ(kPerThread, check.next_index[t]);
    printf("%d calls found the queue full and were repeated\n", refused.load());
    conn.reset();
    EXPECT_TRUE(wait_until([] { return fault_host::g_disconnects.load() == 1; }, 10000));
}

// The host stops reading: the socket fills, then the queue; every call returns at once (the queue full
// gives -2), the drops are counted in rate-limited WARNING lines, and once the host reads again the
// queued messages arrive in order and sending works as before.
TEST_F(SendQueueTest, StalledHostFillsTheQueueCallsReturnAtOnceAndTheSessionRecovers) {
    kQueueKB = 64;
    api()->SetSendQueueKB(kQueueKB);
    std::unique_ptr<Conn> conn = fault_host::connect_guest(&host_);
    ASSERT_TRUE(conn != nullptr);
    const size_t kLen = 1000;
    int index = 0, full = 0, queued = 0;
    int64_t longest_us = 0;
    Clock::time_point start = Clock::now();
    // Until well after the first drop (the kernel's buffers take some megabytes first).
    while (std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count() < 20000 &&
           full < 20000) {
        Clock::time_point t0 = Clock::now();
        int rc = send_of(0, index, kLen);
        int64_t us = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t0).count();
        longest_us = std::max(longest_us, us);
        ASSERT_TRUE(rc == 0 || rc == QOR::API::SEND_LOG_QUEUE_FULL) << rc;
        if (rc == 0)
            ++queued;
        else
            ++full;
        ++index;
    }
    ASSERT_GT(full, 0) << "the queue never filled";
    // A direct send would block for about a second here; generous for a loaded machine.
    EXPECT_LT(longest_us, 250000);
    printf("%d queued, %d dropped as full, longest call %lld us\n", queued, full,
           static_cast<long long>(longest_us));

    // The host reads again: the queued messages arrive whole and in order (the dropped ones missing),
    // then one more call goes through.
    FrameChecker check(1);
    int got = 0;
    while (got < queued) {
        int before = check.next_index[0];
        ASSERT_TRUE(check.message(conn.get(), [&](int, int) { return kLen; })) << got;
        if (check.next_index[0] != before) {
            ++got;
        }
    }
    // Gaps in the numbering are the drops; everything else must be intact.
    int order_faults = 0;
    for (const std::string& f : check.faults)
        order_faults += f.find("was due") != std::string::npos;
    EXPECT_EQ(check.faults.size(), static_cast<size_t>(order_faults)) << check.faults[0];
    EXPECT_TRUE(wait_until([&] { return counted("Send queue full: ") == static_cast<uint64_t>(full); }, 5000))
        << counted("Send queue full: ") << " of " << full;
    EXPECT_EQ(static_cast<uint64_t>(full), api()->send_queue().dropped_full());
    EXPECT_EQ(0, send_of(0, index, kLen));
    check.next_index[0] = index;
    check.faults.clear();
    ASSERT_TRUE(check.message(conn.get(), [&](int, int) { return kLen; }));
    EXPECT_TRUE(check.faults.empty()) << check.faults[0];
    EXPECT_EQ(0, fault_host::g_disconnects.load());
    conn.reset();
    EXPECT_TRUE(wait_until([] { return fault_host::g_disconnects.load() == 1; }, 10000));
}

// The queue's room is resident from the start of the link: a caller that fills it behind a host that
// stopped reading writes into no fresh page (on a virtual machine the first write to one can hold the
// caller for hundreds of microseconds).
TEST_F(SendQueueTest, FillingTheQueueTakesNoPageFaultInTheCaller) {
#if defined(__SANITIZE_THREAD__)
    // ThreadSanitizer's own state for the memory a thread writes (its shadow and its records of the
    // queue's locks and waits) takes fresh pages in the writing thread: the count says nothing of the
    // library there.
    GTEST_SKIP() << "page faults are ThreadSanitizer's own in this build";
#endif
    std::unique_ptr<Conn> conn = fault_host::connect_guest(&host_);
    ASSERT_TRUE(conn != nullptr);
    const std::string text = text_of(0, 0, 1000);
    capture_.reset();  // its lines would take fresh pages of their own
    rusage before, after;
    getrusage(RUSAGE_THREAD, &before);
    int index = 0, queued = 0, rc = 0;
    Clock::time_point start = Clock::now();
    while (rc != QOR::API::SEND_LOG_QUEUE_FULL && Clock::now() - start < std::chrono::seconds(20)) {
        rc = SendMsg(0, "thread0", text.c_str(), index++);
        ASSERT_TRUE(rc == 0 || rc == QOR::API::SEND_LOG_QUEUE_FULL) << rc;
        queued += rc == 0;
    }
    getrusage(RUSAGE_THREAD, &after);
    ASSERT_EQ(QOR::API::SEND_LOG_QUEUE_FULL, rc) << "the queue never filled";
    // The queue alone spans a thousand pages; a few faults elsewhere (the log, the stack) are allowed.
    EXPECT_LT(after.ru_minflt - before.ru_minflt, 64) << queued << " messages queued";
    conn.reset();
    EXPECT_TRUE(wait_until([] { return fault_host::g_disconnects.load() == 1; }, 10000));
}

// The link ends while messages are queued behind a host that stopped reading: the sender ends, the
// queued messages are dropped and logged, DisconnectedFunc runs once, later calls find no connection;
// ConnectToMonitor works again and its first message arrives as frame 4 of the new link.
TEST_F(SendQueueTest, LinkEndDropsWhatIsQueuedOnceAndTheGuestConnectsAgain) {
    std::unique_ptr<Conn> conn = fault_host::connect_guest(&host_);
    ASSERT_TRUE(conn != nullptr);
    int index = 0;
    Clock::time_point start = Clock::now();
    while (send_of(0, index, 2000) == 0 &&
           std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count() < 20000)
        ++index;
    ASSERT_GT(index, 0);
    fault_host::reset_connection(conn.get());
    conn.reset();
    EXPECT_TRUE(wait_until([] { return fault_host::g_disconnects.load() == 1; }, 10000));
    EXPECT_TRUE(capture_->wait_for("queued messages dropped at the end of the link", 5000));
    EXPECT_GT(counted("Send queue: "), 0u);
    EXPECT_EQ(-1, send_of(0, index, 10));
    EXPECT_TRUE(capture_->wait_for("Send log failed: no connection.", 5000));

    std::unique_ptr<Conn> again = fault_host::connect_guest(&host_);
    ASSERT_TRUE(again != nullptr);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(0, send_of(1, i, 100));
    FrameChecker check(2);
    check.next_index[1] = 0;
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(check.message(again.get(), [](int, int) { return size_t(100); }));
    for (const std::string& f : check.faults)
        ADD_FAILURE() << f;
    EXPECT_EQ(3, check.next_index[1]);
    EXPECT_EQ(1, fault_host::g_disconnects.load());
    again.reset();
    EXPECT_TRUE(wait_until([] { return fault_host::g_disconnects.load() == 2; }, 10000));
}

// While a re-login is due the queue keeps what it holds and takes more: a queue stopped with `keep` at the
// end of its link refuses a plain caller, takes those that wait for the next link, and sends them all on the
// next link, first and in order, dropping nothing.
TEST_F(SendQueueTest, KeptQueueHoldsWhatWaitsForTheNextLink) {
    using QOR::API::SendQueue;
    SendQueue q;
    ASSERT_TRUE(q.Configure(256 * 1024));
    auto push = [&](QOR::Base::session_t sid, int index, bool for_next_link) {
        QORHostLogHeadInfo head;
        memset(&head, 0, sizeof(head));
        memcpy(head.topic, "thread0", 7);
        head.sound_index = index;
        std::string text = text_of(0, index, 100);
        return q.Push(sid, head, static_cast<int32_t>(text.size() + 1), text.c_str(), for_next_link);
    };
    auto len_100 = [](int, int) { return size_t(100); };

    std::unique_ptr<Conn> first = fault_host::connect_guest(&host_);
    ASSERT_TRUE(first != nullptr);
    QOR::Base::session_t sid = api()->session_id();
    ASSERT_TRUE(q.Start(sid));
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(SendQueue::PUSH_QUEUED, push(sid, i, false));
    FrameChecker check(1);
    while (check.messages < 10 && check.message(first.get(), len_100)) {
    }
    EXPECT_EQ(10, check.messages);
    fault_host::reset_connection(first.get());
    first.reset();
    EXPECT_TRUE(wait_until([] { return fault_host::g_disconnects.load() == 1; }, 10000));

    q.Stop(sid, 0, "the end of the link", true);
    EXPECT_TRUE(q.holding());
    QOR::Base::session_t none = QOR::Base::make_session_id(0);
    EXPECT_EQ(SendQueue::PUSH_NO_SENDER, push(none, 10, false));
    // What is held belongs to no link: a late stop of the ended link does not drop it, and the queue is
    // not made anew under it.
    q.Stop(sid, 0, "the end of the link", false);
    EXPECT_TRUE(q.holding());
    EXPECT_FALSE(q.Configure(256 * 1024));
    for (int i = 10; i < 30; ++i)
        EXPECT_EQ(SendQueue::PUSH_QUEUED, push(none, i, true));

    std::unique_ptr<Conn> second = fault_host::connect_guest(&host_);
    ASSERT_TRUE(second != nullptr);
    QOR::Base::session_t next = api()->session_id();
    ASSERT_TRUE(q.Start(next));
    EXPECT_FALSE(q.holding());
    EXPECT_EQ(SendQueue::PUSH_QUEUED, push(next, 30, false));
    FrameChecker again(1);
    again.next_index[0] = 10;
    while (again.messages < 21 && again.message(second.get(), len_100)) {
    }
    EXPECT_EQ(21, again.messages);
    for (const std::string& f : again.faults)
        ADD_FAILURE() << f;
    EXPECT_EQ(31, again.next_index[0]);
    EXPECT_EQ(0u, q.dropped_at_end());
    q.Stop(next, 200, "logout");
    second.reset();
    EXPECT_TRUE(wait_until([] { return fault_host::g_disconnects.load() == 2; }, 10000));
}

// SEND_QUEUE_FULL=wait while a re-login is due: a message for the next link waits in the queue like any
// other, even one above a quarter of the queue (there is no link to send it on directly), and a caller
// that finds the held queue full waits for room within the bound and then times out, counting no drop.
TEST_F(SendQueueTest, WaitingModeBetweenLinksQueuesEveryMessageAndTimesOut) {
    using QOR::API::SendQueue;
    SendQueue q;
    ASSERT_TRUE(q.Configure(64 * 1024));
    q.set_wait_when_full(200);
    auto push = [&](QOR::Base::session_t sid, int index, size_t len) {
        QORHostLogHeadInfo head;
        memset(&head, 0, sizeof(head));
        memcpy(head.topic, "thread0", 7);
        head.sound_index = index;
        std::string text = text_of(0, index, len);
        return q.Push(sid, head, static_cast<int32_t>(text.size() + 1), text.c_str(), true);
    };
    std::unique_ptr<Conn> first = fault_host::connect_guest(&host_);
    ASSERT_TRUE(first != nullptr);
    QOR::Base::session_t sid = api()->session_id();
    ASSERT_TRUE(q.Start(sid));
    fault_host::reset_connection(first.get());
    first.reset();
    EXPECT_TRUE(wait_until([] { return fault_host::g_disconnects.load() == 1; }, 10000));
    q.Stop(sid, 0, "the end of the link", true);
    ASSERT_TRUE(q.holding());

    QOR::Base::session_t none = QOR::Base::make_session_id(0);
    EXPECT_EQ(SendQueue::PUSH_QUEUED, push(none, 0, 20000));  // above a quarter of the room
    int queued = 1;
    SendQueue::PushResult last = SendQueue::PUSH_QUEUED;
    while (queued < 1000 && (last = push(none, queued, 1000)) == SendQueue::PUSH_QUEUED)
        ++queued;
    EXPECT_EQ(SendQueue::PUSH_TIMED_OUT, last);
    EXPECT_EQ(0u, q.dropped_full());
    EXPECT_EQ(1u, q.timed_out());
    EXPECT_TRUE(q.holding());
}

int32_t start_ok() {
    return 0;
}

// An answer to a host command does not wait behind a full queue: with some 60 000 messages queued behind
// a host that stopped reading, the host asks and reads again; the answer comes after at most what the
// socket held and one sender's turn of messages, long before the queue is empty.
TEST_F(SendQueueTest, AnswersDoNotWaitBehindAFullQueue) {
    kQueueKB = 65536;
    ASSERT_TRUE(api()->SetSendQueueKB(kQueueKB));
    RegisterStartFunc(start_ok);
    std::unique_ptr<Conn> conn = fault_host::connect_guest(&host_);
    ASSERT_TRUE(conn != nullptr);
    const size_t kLen = 1000;
    int queued = 0;
    Clock::time_point start = Clock::now();
    while (send_of(0, queued, kLen) == 0 &&
           std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count() < 30000)
        ++queued;
    ASSERT_GT(queued, 40000);
    login_peer::Bytes req;
    login_peer::put_field(req, "operator", 16);
    login_peer::put_le32(req, 0);
    ASSERT_TRUE(conn->Send(8022, req));
    FrameChecker check(1);
    int before_answer = 0;
    bool answered = false;
    for (;;) {
        qor_peer::Frame f;
        ASSERT_TRUE(check.frame(conn.get(), &f, 10000)) << before_answer;
        uint16_t code = qor_peer::get_le16(f.bytes.data() + 32 + 4);
        if (code == 8021) {
            answered = true;
            break;
        }
        before_answer += code == 8025;
    }
    EXPECT_TRUE(answered);
    printf("%d messages queued; the answer came after %d of them\n", queued, before_answer);
    EXPECT_LT(before_answer, queued / 2);
    for (const std::string& f : check.faults)
        ADD_FAILURE() << f;
    RegisterStartFunc(nullptr);
    conn.reset();
    EXPECT_TRUE(wait_until([] { return fault_host::g_disconnects.load() == 1; }, 10000));
}

// Queues messages behind a host that has stopped reading until the queue stays full for 300 ms (the
// socket is full then too: a full queue alone can be a sender's moment behind); the count queued.
int fill_behind_stalled_host() {
    int queued = 0, index = 0;
    Clock::time_point start = Clock::now(), full_since = start;
    bool full = false;
    while (Clock::now() - start < std::chrono::seconds(20)) {
        int rc = send_of(0, index, 1000);
        if (rc == 0) {
            ++queued;
            ++index;
            full = false;
        } else if (!full) {
            full = true;
            full_since = Clock::now();
        } else if (Clock::now() - full_since > std::chrono::milliseconds(300)) {
            break;
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    return queued;
}

// Sends the host's heartbeats every 250 ms for `ms` or until `done` holds.
template <typename Done>
void heartbeats_for(Conn* conn, int ms, Done done) {
    Clock::time_point end = Clock::now() + std::chrono::milliseconds(ms);
    while (!done() && Clock::now() < end) {
        conn->Send(5, login_peer::Bytes());
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
}

login_peer::Bytes operate_request() {
    login_peer::Bytes req;
    login_peer::put_field(req, "operator", 16);
    login_peer::put_le32(req, 0);
    return req;
}

// A host that stops reading but goes on sending heartbeats asks for an operate answer. The sender waits for
// room without the write lock, so the session thread takes it at once and answers by the rule of a direct
// send: the answer goes out if the socket takes its bytes (then the session thread goes on reading, the
// link lives and the host finds the answer in the stream once it reads again, every frame in order), or,
// when the socket takes nothing, it fails within the stall bound and ends the link, logged. Either way the
// outcome comes within seconds, not after the heartbeat watch (HEART_BEAT=15) has given up on a host
// that the session thread no longer reads.
TEST_F(SendQueueTest, AnswerToAHostThatStopsReadingLeavesOrFailsWithinTheStallBound) {
    kQueueKB = 64;
    ASSERT_TRUE(api()->SetSendQueueKB(kQueueKB));
    RegisterStartFunc(start_ok);
    std::unique_ptr<Conn> conn = fault_host::connect_guest(&host_);
    ASSERT_TRUE(conn != nullptr);
    ASSERT_GT(fill_behind_stalled_host(), 0);
    heartbeats_for(conn.get(), 1000, [] { return false; });
    ASSERT_TRUE(conn->Send(8022, operate_request()));
    Clock::time_point asked = Clock::now();
    auto has = [&](const char* text) {
        for (const std::string& line : capture_->lines())
            if (line.find(text) != std::string::npos)
                return true;
        return false;
    };
    bool answered = false, failed = false;
    heartbeats_for(conn.get(), 3000, [&] {
        answered = has("End to push operate 0 result:0");
        failed = has("Push operate result failed");
        return answered || failed;
    });
    int64_t took_ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - asked).count();
    ASSERT_TRUE(answered || failed) << "no outcome " << took_ms << " ms after the request";
    printf("the answer %s %lld ms after the request\n", answered ? "was written" : "failed",
           static_cast<long long>(took_ms));
    if (answered) {
        heartbeats_for(conn.get(), 2000, [] { return fault_host::g_disconnects.load() != 0; });
        EXPECT_EQ(0, fault_host::g_disconnects.load());
        FrameChecker check(1);
        bool found = false;
        for (int frames = 0; !found && frames < 100000; ++frames) {
            qor_peer::Frame f;
            ASSERT_TRUE(check.frame(conn.get(), &f, 10000));
            found = qor_peer::get_le16(f.bytes.data() + 32 + 4) == 8021;
        }
        EXPECT_TRUE(found);
        for (const std::string& f : check.faults)
            ADD_FAILURE() << f;
        conn.reset();
    }
    EXPECT_TRUE(wait_until([] { return fault_host::g_disconnects.load() == 1; }, 10000));
    RegisterStartFunc(nullptr);
}

// The same host reads again 300 ms after its request: the answer goes out as soon as the socket takes
// bytes, ahead of what the sender still queues, and the link lives on.
TEST_F(SendQueueTest, AnswerLeavesAsSoonAsAStalledHostReadsAgain) {
    kQueueKB = 64;
    ASSERT_TRUE(api()->SetSendQueueKB(kQueueKB));
    RegisterStartFunc(start_ok);
    std::unique_ptr<Conn> conn = fault_host::connect_guest(&host_);
    ASSERT_TRUE(conn != nullptr);
    int queued = fill_behind_stalled_host();
    ASSERT_GT(queued, 0);
    ASSERT_TRUE(conn->Send(8022, operate_request()));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    FrameChecker check(1);
    int before_answer = 0;
    for (;;) {
        qor_peer::Frame f;
        ASSERT_TRUE(check.frame(conn.get(), &f, 10000)) << before_answer;
        uint16_t code = qor_peer::get_le16(f.bytes.data() + 32 + 4);
        if (code == 8021)
            break;
        before_answer += code == 8025 && f.flag == qor_peer::kFlagEnd;
    }
    // What the kernel held and the sender's rest came first; the 64 KiB still queued came after.
    EXPECT_LE(before_answer, queued);
    for (const std::string& f : check.faults)
        ADD_FAILURE() << f;
    EXPECT_EQ(0, send_of(0, queued + 1, 10));
    EXPECT_EQ(0, fault_host::g_disconnects.load());
    RegisterStartFunc(nullptr);
    conn.reset();
    EXPECT_TRUE(wait_until([] { return fault_host::g_disconnects.load() == 1; }, 10000));
}

// SEND_QUEUE_FULL=wait behind a host that has stopped reading: three callers that find the queue full
// each wait for room, none longer than the 1 s stall bound (with slack for a loaded machine) and at least
// most of it, then get -1; nothing is counted as dropped; once the host reads again, what was queued
// arrives whole and in order and the next call is queued at once.
TEST_F(SendQueueTest, WaitingModeBoundsTheWaitBehindAStalledHostAndDropsNothing) {
    kQueueKB = 64;
    ASSERT_TRUE(api()->SetSendQueueKB(kQueueKB));
    api()->SetSendQueueFullWait(true);
    std::unique_ptr<Conn> conn = fault_host::connect_guest(&host_);
    ASSERT_TRUE(conn != nullptr);
    // One thread fills the queue: its first -1 marks the socket and the queue full.
    int queued = 0;
    Clock::time_point start = Clock::now();
    while (send_of(0, queued, 1000) == 0 && Clock::now() - start < std::chrono::seconds(30))
        ++queued;
    ASSERT_GT(queued, 0);
    const int kCallers = 3;
    std::vector<int> results(kCallers, 99);
    std::vector<int64_t> waited_ms(kCallers, 0);
    std::vector<std::thread> callers;
    for (int t = 0; t < kCallers; ++t) {
        callers.emplace_back([&, t] {
            Clock::time_point t0 = Clock::now();
            results[t] = send_of(1 + t, 0, 1000);
            waited_ms[t] = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
        });
    }
    for (auto& c : callers)
        c.join();
    for (int t = 0; t < kCallers; ++t) {
        EXPECT_EQ(-1, results[t]) << t;
        EXPECT_GE(waited_ms[t], 900) << t;
        EXPECT_LT(waited_ms[t], 1600) << t;
    }
    EXPECT_EQ(0u, api()->send_queue().dropped_full());
    EXPECT_EQ(static_cast<uint64_t>(kCallers + 1), api()->send_queue().timed_out());
    EXPECT_TRUE(capture_->wait_for("Send log failed: the send queue had no room within 1000 ms.", 1000));
    EXPECT_EQ(0, fault_host::g_disconnects.load());

    FrameChecker check(1);
    while (check.next_index[0] < queued)  // heartbeats may come between
        ASSERT_TRUE(check.message(conn.get(), [](int, int) { return size_t(1000); })) << check.next_index[0];
    for (const std::string& f : check.faults)
        ADD_FAILURE() << f;
    EXPECT_EQ(0, send_of(0, queued, 1000));
    ASSERT_TRUE(check.message(conn.get(), [](int, int) { return size_t(1000); }));
    api()->SetSendQueueFullWait(false);
    conn.reset();
    EXPECT_TRUE(wait_until([] { return fault_host::g_disconnects.load() == 1; }, 10000));
}

// SEND_QUEUE_FULL=wait with a small queue that fills all the time: four threads mix small texts with
// large ones (more than a quarter of the 64 KiB queue: sent by the caller once the queue ahead of it is
// out, one frame of 60 000 bytes or two frames of 65 499 characters): every call succeeds, every frame
// is laid out as a direct send would, numbered without a gap, each thread's messages byte for byte in its
// order; nothing dropped.
TEST_F(SendQueueTest, WaitingModeKeepsEachThreadsOrderWithLargeAndSmallMessages) {
    kQueueKB = 64;
    ASSERT_TRUE(api()->SetSendQueueKB(kQueueKB));
    api()->SetSendQueueFullWait(true);
    std::unique_ptr<Conn> conn = fault_host::connect_guest(&host_);
    ASSERT_TRUE(conn != nullptr);
    const int kThreads = 4, kPerThread = 400;
    auto len_of = [](int thread, int index) -> size_t {
        if (index % 25 == 3)
            return (thread + index) % 2 == 0 ? 60000 : 65499;
        if (index % 25 == 11)
            return 15000;  // below the quarter: queued
        return 20 + static_cast<size_t>((index * 13 + thread) % 100);
    };
    std::atomic<int> failed{0};
    std::vector<std::thread> senders;
    for (int t = 0; t < kThreads; ++t) {
        senders.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i) {
                if (send_of(t, i, len_of(t, i)) != 0)
                    failed.fetch_add(1);
            }
        });
    }
    FrameChecker check(kThreads);
    while (check.messages < kThreads * kPerThread && check.message(conn.get(), len_of)) {
    }
    for (auto& s : senders)
        s.join();
    EXPECT_EQ(0, failed.load());
    EXPECT_EQ(kThreads * kPerThread, check.messages);
    for (const std::string& f : check.faults)
        ADD_FAILURE() << f;
    for (int t = 0; t < kThreads; ++t)
        EXPECT_EQ(kPerThread, check.next_index[t]);
    EXPECT_EQ(0u, api()->send_queue().dropped_full());
    api()->SetSendQueueFullWait(false);
    conn.reset();
    EXPECT_TRUE(wait_until([] { return fault_host::g_disconnects.load() == 1; }, 10000));
}

// SEND_QUEUE_FULL=wait: a text of 16 KiB or more that finds nothing queued ahead of it goes out from the
// caller's memory at once (the sender never sees it); a shorter one is queued. Both arrive as direct sends
// lay them out, in the caller's order.
TEST_F(SendQueueTest, WaitingModeSendsALongMessageItselfWhenTheQueueIsEmpty) {
    api()->SetSendQueueFullWait(true);
    std::unique_ptr<Conn> conn = fault_host::connect_guest(&host_);
    ASSERT_TRUE(conn != nullptr);
    auto len_of = [](int, int index) -> size_t { return index % 2 == 0 ? 20000 : 15000; };
    FrameChecker check(1);
    const uint64_t sent_before = api()->send_queue().sent();
    uint64_t queued = sent_before;
    for (int i = 0; i < 6; ++i) {
        ASSERT_EQ(0, send_of(0, i, len_of(0, i))) << i;
        while (check.next_index[0] <= i)  // heartbeats may come between
            ASSERT_TRUE(check.message(conn.get(), len_of)) << i;
        if (len_of(0, i) < 16 * 1024)
            ++queued;
        // The next long text must find the queue empty: the sender has counted what it sent.
        ASSERT_TRUE(wait_until([&] { return api()->send_queue().sent() == queued; }, 5000))
            << i << " sent " << api()->send_queue().sent();
    }
    for (const std::string& f : check.faults)
        ADD_FAILURE() << f;
    EXPECT_EQ(3u, api()->send_queue().sent() - sent_before);
    api()->SetSendQueueFullWait(false);
    conn.reset();
    EXPECT_TRUE(wait_until([] { return fault_host::g_disconnects.load() == 1; }, 10000));
}

// The names the system shows for this process's threads (/proc/self/task/*/comm).
std::vector<std::string> thread_names() {
    std::vector<std::string> names;
    DIR* dir = opendir("/proc/self/task");
    if (dir == nullptr)
        return names;
    while (dirent* e = readdir(dir)) {
        if (e->d_name[0] == '.')
            continue;
        std::string path = std::string("/proc/self/task/") + e->d_name + "/comm";
        FILE* f = fopen(path.c_str(), "r");
        if (f == nullptr)
            continue;
        char line[64] = {0};
        if (fgets(line, sizeof(line), f) != nullptr) {
            std::string name(line);
            if (!name.empty() && name.back() == '\n')
                name.pop_back();
            names.push_back(name);
        }
        fclose(f);
    }
    closedir(dir);
    return names;
}

// While logged in with the queue, the library's three threads carry their names where ps and top look:
// the maintenance thread, the session thread and the sender.
TEST_F(SendQueueTest, LibraryThreadsCarryTheirNamesInTheSystem) {
    std::unique_ptr<Conn> conn = fault_host::connect_guest(&host_);
    ASSERT_TRUE(conn != nullptr);
    for (const char* want : {"api maintain", "api work", "api send"}) {
        EXPECT_TRUE(wait_until(
            [&] {
                std::vector<std::string> names = thread_names();
                return std::count(names.begin(), names.end(), std::string(want)) == 1;
            },
            5000))
            << want;
    }
    conn.reset();
    EXPECT_TRUE(wait_until([] { return fault_host::g_disconnects.load() == 1; }, 10000));
}

// A forked child has no sender thread: its inherited queue is gone, SendMsg finds no connection there and
// the child exits at once (the exit drain finds nothing to stop); the parent's queue goes on.
TEST_F(SendQueueTest, ForkedChildHasNoSenderAndTheParentsQueueGoesOn) {
    std::unique_ptr<Conn> conn = fault_host::connect_guest(&host_);
    ASSERT_TRUE(conn != nullptr);
    for (int i = 0; i < 50; ++i)
        ASSERT_EQ(0, send_of(0, i, 500));
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        int rc = SendMsg(0, "child", "from the child", 0);
        exit(rc == -1 ? 0 : 10 + (rc & 0xF));
    }
    int status = -1;
    EXPECT_TRUE(wait_until([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 10000));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    for (int i = 50; i < 100; ++i)
        ASSERT_EQ(0, send_of(0, i, 500));
    FrameChecker check(1);
    for (int i = 0; i < 100; ++i)
        ASSERT_TRUE(check.message(conn.get(), [](int, int) { return size_t(500); })) << i;
    for (const std::string& f : check.faults)
        ADD_FAILURE() << f;
    conn.reset();
    EXPECT_TRUE(wait_until([] { return fault_host::g_disconnects.load() == 1; }, 10000));
}

// Logout sends what is queued before its notice (within the drain bound), then the link ends once.
TEST_F(SendQueueTest, LogoutDrainsTheQueueFirst) {
    std::unique_ptr<Conn> conn = fault_host::connect_guest(&host_);
    ASSERT_TRUE(conn != nullptr);
    for (int i = 0; i < 200; ++i)
        ASSERT_EQ(0, send_of(0, i, 300));
    std::thread logout([] { api()->Logout(); });
    FrameChecker check(1);
    for (int i = 0; i < 200; ++i)
        ASSERT_TRUE(check.message(conn.get(), [](int, int) { return size_t(300); })) << i;
    logout.join();
    for (const std::string& f : check.faults)
        ADD_FAILURE() << f;
    EXPECT_EQ(200, check.next_index[0]);
    EXPECT_EQ(-1, send_of(0, 200, 10));
    EXPECT_TRUE(wait_until([] { return fault_host::g_disconnects.load() == 1; }, 10000));
}

// The instance's setter clamps what the file gives: 0 or less is off, small sizes hold one longest message.
TEST(SendQueueSetting, SizeIsClampedOnUse) {
    struct Case {
        int64_t kb;
        size_t bytes;
    };
    const Case cases[] = {{0, 0},          {-1, 0},           {1, 64 * 1024},
                          {64, 64 * 1024}, {100, 100 * 1024}, {1 << 30, 65536u * 1024}};
    for (const auto& c : cases) {
        ASSERT_TRUE(api()->SetSendQueueKB(c.kb));
        EXPECT_EQ(api()->send_queue_bytes(), c.bytes) << c.kb;
    }
    ASSERT_TRUE(api()->SetSendQueueKB(0));
}

}  // namespace
