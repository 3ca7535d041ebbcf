// Host input against the guest API in this process, from a host on 127.0.0.1 that encodes its frames by
// hand: fields used after a later read of the same message (the receive buffer's tail moves under them),
// a host that falls silent in the middle of a message, concurrent logins while the host sends uploads at
// once, upload targets that are not regular files or leave the upload folder, and an out-of-range port.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fault_host.h"
#include "guest_process.h"
#include "login_peer.h"
#include "peer_temp_dir.h"
#include "peer_wire.h"
#include "qapi_directory_helper.h"
#include "qbase_api.h"
#include "qor_host_guest_private_api.h"
#include "qor_monitor_guest_api.h"
#include "runtime_peer.h"

namespace {

using fault_host::Host;
using login_peer::Bytes;
using login_peer::Conn;
using login_peer::Message;
using QOR::Test::ms_since;
using QOR::Test::wait_until;
typedef std::chrono::steady_clock Clock;

QOR::API::HostGuestPrivateApi* api() {
    return QOR::API::HostGuestPrivateApi::GetInstance();
}

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}
Bytes le32(uint32_t v) {
    Bytes b;
    login_peer::put_le32(b, v);
    return b;
}
Bytes le64(uint64_t v) {
    Bytes b;
    login_peer::put_le64(b, v);
    return b;
}
Bytes raw(const std::string& s) {
    return Bytes(s.begin(), s.end());
}
// A counted text: its length with the NUL, then the bytes and the NUL.
Bytes counted(const std::string& s) {
    return cat({le32(static_cast<uint32_t>(s.size() + 1)), raw(s), Bytes(1, 0)});
}
Bytes operate_request(int32_t operate) {
    Bytes body;
    login_peer::put_field(body, "operator", 16);
    login_peer::put_le32(body, static_cast<uint32_t>(operate));
    return body;
}
// Upload piece: seq, counted name, file length 0, last flag; a chunk adds its counted text.
Bytes upload_head(int64_t seq, const std::string& name, bool last) {
    return cat({le64(static_cast<uint64_t>(seq)), counted(name), le64(0), Bytes(1, last ? 1 : 0)});
}

// The host's frames, numbered on from the handshake's three (seq 1 to 3), in the test peer's own
// encoding (tests/peer).
class HostFrames {
  public:
    Bytes frame(const Bytes& data, bool end) {
        Bytes out;
        qor_peer::put_frame(out, seq_++, end ? qor_peer::kFlagEnd : 0, data);
        return out;
    }
    static Bytes header(uint16_t code) {
        Bytes h;
        qor_peer::put_sc_head(h, qor_peer::sc_head(code));
        return h;
    }
    Bytes message(uint16_t code, const Bytes& body) { return frame(cat({header(code), body}), true); }

  private:
    uint64_t seq_ = 4;
};

// The set-parameter callback records what it was given.
std::mutex g_param_mutex;
std::string g_param_key, g_param_value;
int g_param_calls = 0;
int32_t record_param(const char* key, const char* value) {
    std::lock_guard<std::mutex> hold(g_param_mutex);
    g_param_key = key != nullptr ? key : "<null>";
    g_param_value = value != nullptr ? value : "<null>";
    ++g_param_calls;
    return 9;
}

std::string hex(const Bytes& b) {
    return login_peer::hex(b.data(), b.size());
}

std::string read_file(const std::string& path) {
    return qor_peer::file_text(path, "<no file>");
}

class HostInputTest : public ::testing::Test {
  protected:
    void SetUp() override {
        fault_host::prepare_guest();
        fault_host::g_disconnects.store(0);
        capture_.reset(new QOR::Test::LogCapture(QOR::Base::_api_aux_.log()));
    }
    void TearDown() override {
        EXPECT_TRUE(wait_until([] { return api()->session_id().u64 == 0; }, 10000));
        RegisterStartFunc(nullptr);
        RegisterSetParameterFunc(nullptr);
        api()->SetUploadDir(nullptr);
        api()->SetHeartBeatInterval(15);
        capture_.reset();
    }
    // Forgets the lines captured so far.
    void fresh_capture() {
        capture_.reset();
        capture_.reset(new QOR::Test::LogCapture(QOR::Base::_api_aux_.log()));
    }
    // Logs the guest in; the host's side of the new link.
    std::unique_ptr<Conn> login() {
        std::unique_ptr<Conn> conn = fault_host::connect_guest(&host_);
        EXPECT_TRUE(conn != nullptr);
        return conn;
    }

    Host host_;
    qor_test::ScratchDir dir_;
    std::unique_ptr<QOR::Test::LogCapture> capture_;
};

// Every field used after a later read of its message is the field as received. Each case comes after
// about 512 KB of earlier traffic; its last part travels in a frame of its own, behind empty continuation
// frames that carry the receive buffer past the earlier parts (or right behind them), and a burst of other
// messages follows. The callback's arguments, the answer's bytes and the written file are checked.
TEST_F(HostInputTest, FieldsReadBeforeALaterFrameKeepTheirBytes) {
    RegisterSetParameterFunc(record_param);
    const std::string value65k(65479, 'v');
    const std::string key40k(39999, 'k'), value40k(39999, 'w');
    const std::string up = dir_.file("up.txt"), empty = dir_.file("empty.txt");
    struct Case {
        const char* name;
        uint16_t code;
        Bytes first;  // the request's first frame after the header
        Bytes last;   // its last frame
        int empty_frames;
        Bytes follow;            // a message of the request's own kind in the burst (empty: none)
        std::string key, value;  // the callback's arguments (8034)
        uint16_t answer_code;
        Bytes answer;
        std::string file, content;  // the written file (empty: none)
    };
    const Case cases[] = {
        {"65480-byte value in its own frame, then a burst", 8034, cat({counted("speed"), le32(65480)}),
         cat({raw(value65k), Bytes(1, 0)}), 0, Bytes(), "speed", value65k, 8033,
         cat({le32(6), raw("speed"), Bytes(1, 0), le32(9)}), "", ""},
        {"65480-byte value behind 600 KB of empty frames", 8034, cat({counted("speed"), le32(65480)}),
         cat({raw(value65k), Bytes(1, 0)}), 19000, Bytes(), "speed", value65k, 8033,
         cat({le32(6), raw("speed"), Bytes(1, 0), le32(9)}), "", ""},
        {"40000-byte key and 40000-byte value", 8034, cat({counted(key40k), le32(40000)}),
         cat({raw(value40k), Bytes(1, 0)}), 19000, Bytes(), key40k, value40k, 8033,
         cat({le32(40000), raw(key40k), Bytes(1, 0), le32(9)}), "", ""},
        {"chunk whose text follows in a later frame", 8032, cat({upload_head(1, up, false), le32(6)}),
         cat({raw("hello"), Bytes(1, 0)}), 19000, upload_head(2, up, true), "", "", 8031,
         cat({counted(up), le32(0), le32(0)}), up, "hello"},
        {"chunk whose empty text follows in a later frame", 8032,
         cat({upload_head(1, empty, false), le32(1)}), Bytes(1, 0), 19000, Bytes(), "", "", 8031,
         cat({counted(empty), le32(2), counted("Cannot write byte data to file.")}), empty, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<Conn> conn = login();
        ASSERT_TRUE(conn != nullptr);
        HostFrames frames;
        // Earlier traffic: eight largest frames of operate requests, each answered.
        Bytes filler = cat({operate_request(2), Bytes(65532 - 32 - 16 - 20, 'F')});
        Bytes earlier;
        for (int i = 0; i < 8; ++i) {
            Bytes m = frames.message(8022, filler);
            earlier.insert(earlier.end(), m.begin(), m.end());
        }
        ASSERT_TRUE(conn->SendRaw(earlier));
        for (int i = 0; i < 8; ++i) {
            Message answer;
            ASSERT_TRUE(conn->Read(&answer));
            ASSERT_EQ(8021, answer.code);
        }
        {
            std::lock_guard<std::mutex> hold(g_param_mutex);
            g_param_calls = 0;
        }
        Bytes request = frames.frame(cat({HostFrames::header(c.code), c.first}), false);
        for (int i = 0; i < c.empty_frames; ++i) {
            Bytes e = frames.frame(Bytes(), false);
            request.insert(request.end(), e.begin(), e.end());
        }
        Bytes last = frames.frame(c.last, true);
        request.insert(request.end(), last.begin(), last.end());
        // The burst: the request's own follow-up, then three operate requests full of 'G'.
        if (!c.follow.empty()) {
            Bytes m = frames.message(c.code, c.follow);
            request.insert(request.end(), m.begin(), m.end());
        }
        for (int i = 0; i < 3; ++i) {
            Bytes m = frames.message(8022, cat({operate_request(3), Bytes(60000, 'G')}));
            request.insert(request.end(), m.begin(), m.end());
        }
        ASSERT_TRUE(conn->SendRaw(request));

        Message answer;
        ASSERT_TRUE(conn->Read(&answer, 10000));
        EXPECT_EQ(c.answer_code, answer.code);
        EXPECT_EQ(answer.body.size(), c.answer.size());
        EXPECT_TRUE(answer.body == c.answer) << hex(
            Bytes(answer.body.begin(), answer.body.begin() + std::min<size_t>(64, answer.body.size())));
        for (int i = 0; i < 3; ++i) {
            ASSERT_TRUE(conn->Read(&answer, 10000));
            EXPECT_EQ(8021, answer.code) << "burst answer " << i;
        }
        if (c.code == 8034) {
            std::lock_guard<std::mutex> hold(g_param_mutex);
            EXPECT_EQ(1, g_param_calls);
            EXPECT_TRUE(g_param_key == c.key)
                << g_param_key.substr(0, 16) << " (" << g_param_key.size() << ")";
            EXPECT_TRUE(g_param_value == c.value)
                << g_param_value.substr(0, 16) << " (" << g_param_value.size() << ")";
        }
        if (!c.file.empty()) {
            EXPECT_EQ(c.content, read_file(c.file));
        }
        conn.reset();
        ASSERT_TRUE(wait_until([] { return api()->session_id().u64 == 0; }, 10000));
    }
}

// The set-parameter answer carries the key that the callback received: K = strlen(key) + 1 and those bytes
// (0 for no key), whatever the request's K counted beyond a NUL or without one.
TEST_F(HostInputTest, SetParameterAnswerCarriesTheKeyAsTheCallbackGotIt) {
    RegisterSetParameterFunc(record_param);
    std::unique_ptr<Conn> conn = login();
    ASSERT_TRUE(conn != nullptr);
    HostFrames frames;
    const Bytes nul(1, 0);
    struct Case {
        const char* name;
        Bytes request;
        std::string key, value;  // as the callback got them ("<null>" for none)
        Bytes answer;
    };
    const Case cases[] = {
        {"K = 8 holding a NUL after two bytes",
         cat({le32(8), raw("ab"), nul, raw("cdef"), nul, counted("v")}), "ab", "v",
         cat({le32(3), raw("ab"), nul, le32(9)})},
        {"key of five characters, K = 6", cat({counted("speed"), counted("fast")}), "speed", "fast",
         cat({le32(6), raw("speed"), nul, le32(9)})},
        {"K = 3 without a NUL", cat({le32(3), raw("abc"), counted("v")}), "abc", "v",
         cat({le32(4), raw("abc"), nul, le32(9)})},
        {"K = 4, only NULs", cat({le32(4), Bytes(4, 0), counted("v")}), "", "v",
         cat({le32(1), nul, le32(9)})},
        {"K = 0", cat({le32(0), counted("v")}), "<null>", "v", cat({le32(0), le32(9)})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(conn->SendRaw(frames.message(8034, c.request)));
        Message answer;
        ASSERT_TRUE(conn->Read(&answer, 10000));
        EXPECT_EQ(8033, answer.code);
        EXPECT_EQ(hex(c.answer), hex(answer.body));
        std::lock_guard<std::mutex> hold(g_param_mutex);
        EXPECT_EQ(c.key, g_param_key);
        EXPECT_EQ(c.value, g_param_value);
    }
}

// A host that sends the first frame of a two-frame message and then nothing is dropped like any silent
// host: the handler waiting for the second frame does not suspend the heartbeat evaluation.
TEST_F(HostInputTest, HostSilentInTheMiddleOfAMessageIsDropped) {
    const int heart_beat = 3;
    api()->SetHeartBeatInterval(heart_beat);
    std::unique_ptr<Conn> conn = login();
    ASSERT_TRUE(conn != nullptr);
    HostFrames frames;
    ASSERT_TRUE(conn->SendRaw(frames.frame(cat({HostFrames::header(8034), counted("speed")}), false)));
    Clock::time_point sent = Clock::now();
    const int64_t bound_ms = (2 * (heart_beat + 2) + 2) * 1000;
    bool dropped = wait_until([] { return fault_host::g_disconnects.load() == 1; }, bound_ms + 10000);
    int64_t took = ms_since(sent);
    printf("the silent host was dropped after %lld ms (bound %lld ms)\n", static_cast<long long>(took),
           static_cast<long long>(bound_ms));
    ASSERT_TRUE(dropped) << "no disconnected callback";
    EXPECT_LE(took, bound_ms);
    EXPECT_EQ(-1, SendMsg(3, "t", "after", 0));
    EXPECT_TRUE(conn->WaitClosed());
}

// A guest callback of 12 s with HEART_BEAT=2 (an evaluation about every 4 s) while the host goes on sending
// heartbeats: the session survives, the answer comes, the next request is served.
std::atomic<int> g_slow_start_ms{0};
int32_t slow_start() {
    std::this_thread::sleep_for(std::chrono::milliseconds(g_slow_start_ms.load()));
    return 12;
}

TEST_F(HostInputTest, LongCallbackKeepsTheSession) {
    api()->SetHeartBeatInterval(2);
    g_slow_start_ms = 12000;
    RegisterStartFunc(slow_start);
    std::unique_ptr<Conn> conn = login();
    ASSERT_TRUE(conn != nullptr);
    HostFrames frames;
    std::mutex write_mutex;
    ASSERT_TRUE(conn->SendRaw(frames.message(8022, operate_request(0))));
    std::atomic<bool> stop{false};
    std::thread heartbeats([&] {
        while (!stop.load()) {
            {
                std::lock_guard<std::mutex> hold(write_mutex);
                conn->SendRaw(frames.message(5, Bytes()));
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
        }
    });
    Message answer;
    bool answered = conn->Read(&answer, 20000);
    EXPECT_TRUE(answered);
    EXPECT_EQ(8021, answer.code);
    if (answered && answer.body.size() == 24) {
        EXPECT_EQ(12u, login_peer::get_le32(answer.body.data() + 20));
    }
    EXPECT_EQ(0, fault_host::g_disconnects.load());
    g_slow_start_ms = 0;
    {
        std::lock_guard<std::mutex> hold(write_mutex);
        EXPECT_TRUE(conn->SendRaw(frames.message(8022, operate_request(0))));
    }
    EXPECT_TRUE(conn->Read(&answer, 10000));
    EXPECT_EQ(8021, answer.code);
    stop = true;
    heartbeats.join();
    EXPECT_EQ(0, fault_host::g_disconnects.load());
}

// Four threads call ConnectToMonitor at once; the host sends a whole upload right after each login answer.
// One login is made and kept, the others find it (-2) without a link of their own, and the upload lands
// once, whole. Under ThreadSanitizer this also shows that no two dispatch threads share the upload state.
TEST_F(HostInputTest, ConcurrentConnectsMakeOneSession) {
    const std::string target = dir_.file("c.txt");
    std::mutex conns_mutex;
    std::vector<std::unique_ptr<Conn>> conns;
    std::vector<std::thread> servers;
    std::atomic<int> uploads_answered{0};
    std::atomic<int> upload_result{-99};
    std::thread acceptor([&] {
        int timeout = 10000;
        for (;;) {
            std::unique_ptr<Conn> conn = host_.AcceptSilent(timeout);
            if (!conn)
                return;
            timeout = 3000;
            Conn* c = conn.get();
            {
                std::lock_guard<std::mutex> hold(conns_mutex);
                conns.push_back(std::move(conn));
            }
            servers.emplace_back([c, &target, &uploads_answered, &upload_result] {
                Message msg;
                if (!c->Read(&msg) || msg.code != 6)
                    return;
                c->Send(6, login_peer::server_info_bytes(1, 0x01011211, "fault-host", 10));
                if (!c->Read(&msg) || msg.code != 19)
                    return;
                c->Send(1, login_peer::login_answer_bytes(5, "welcome"));
                c->Send(8032, cat({upload_head(1, target, false), counted("abc")}));
                c->Send(8032, cat({upload_head(2, target, false), counted("def")}));
                c->Send(8032, upload_head(3, target, true));
                if (!c->Read(&msg) || msg.code != 12)
                    return;
                c->Send(9, Bytes());
                if (c->Read(&msg, 5000) && msg.code == 8031 && msg.body.size() >= 4) {
                    uint32_t n = login_peer::get_le32(msg.body.data());
                    if (msg.body.size() >= 8 + n)
                        upload_result = static_cast<int>(login_peer::get_le32(msg.body.data() + 4 + n));
                    uploads_answered.fetch_add(1);
                }
            });
        }
    });
    std::atomic<bool> go{false};
    std::vector<int> results(4, 99);
    std::vector<std::thread> callers;
    for (int i = 0; i < 4; ++i) {
        callers.emplace_back([&, i] {
            while (!go.load()) {
            }
            results[i] = ConnectToMonitor("127.0.0.1", host_.port(), "guest", false);
        });
    }
    go = true;
    for (std::thread& t : callers)
        t.join();
    acceptor.join();
    for (std::thread& t : servers)
        t.join();
    int ok = 0, repeat = 0;
    for (int r : results) {
        ok += r == 0;
        repeat += r == -2;
    }
    EXPECT_EQ(1, ok);
    EXPECT_EQ(3, repeat);
    EXPECT_EQ(1u, conns.size()) << "every caller made a link of its own";
    EXPECT_EQ(1, uploads_answered.load());
    EXPECT_EQ(0, upload_result.load());
    EXPECT_EQ("abcdef", read_file(target));
    EXPECT_EQ(0, fault_host::g_disconnects.load());
    conns.clear();
}

// One upload chunk to `name` and, when it was not answered at once, the closing message; the answer's
// result code, or -1 without answer.
int upload_once(Conn* conn, HostFrames* frames, const std::string& name, const std::string& text) {
    if (!conn->SendRaw(frames->message(8032, cat({upload_head(1, name, false), counted(text)}))))
        return -1;
    if (!conn->SendRaw(frames->message(8032, upload_head(2, name, true))))
        return -1;
    Message answer;
    if (!conn->Read(&answer, 5000) || answer.code != 8031 || answer.body.size() < 8)
        return -1;
    uint32_t n = login_peer::get_le32(answer.body.data());
    if (answer.body.size() < 8 + n)
        return -1;
    return static_cast<int>(login_peer::get_le32(answer.body.data() + 4 + n));
}

// Upload targets that are not regular files fail with result 1 at once instead of blocking the session.
TEST_F(HostInputTest, UploadTargetsThatAreNotRegularFilesAreRefused) {
    const std::string fifo = dir_.file("fifo");
    ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
    ASSERT_EQ(0, mkdir(dir_.file("folder").c_str(), 0700));
    std::unique_ptr<Conn> conn = login();
    ASSERT_TRUE(conn != nullptr);
    HostFrames frames;
    struct Case {
        const char* name;
        std::string target;
    };
    const Case cases[] = {
        {"FIFO without a reader", fifo},
        {"FIFO with a reader", fifo},
        {"device", "/dev/null"},
        {"directory", dir_.file("folder")},
    };
    int reader = -1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (reader < 0 && strstr(c.name, "with a reader") != nullptr)
            reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
        EXPECT_EQ(1, upload_once(conn.get(), &frames, c.target, "x"));
    }
    // A reader lets a guest blocked on the FIFO go on, so that the test ends either way.
    if (reader < 0)
        reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    EXPECT_EQ(0, upload_once(conn.get(), &frames, dir_.file("plain.txt"), "ok"));
    EXPECT_EQ("ok", read_file(dir_.file("plain.txt")));
    if (reader >= 0)
        close(reader);
}

// Folders made one below the other from a descriptor, each named by 250 characters, so that their path
// can grow beyond PATH_MAX (which no call taking a path accepts). Removed from the deepest up at the end,
// with the entries named by also_remove in the deepest.
class DeepFolders {
  public:
    DeepFolders(int parent_fd, int levels, char letter) {
        fds_.push_back(fcntl(parent_fd, F_DUPFD_CLOEXEC, 0));
        for (int i = 0; i < levels; ++i) {
            std::string name(250, letter);
            name[0] = static_cast<char>('a' + i);
            if (mkdirat(fds_.back(), name.c_str(), 0700) != 0)
                return;
            int fd = openat(fds_.back(), name.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
            if (fd < 0)
                return;
            names_.push_back(name);
            fds_.push_back(fd);
        }
    }
    ~DeepFolders() {
        for (const std::string& name : extra_)
            unlinkat(deepest(), name.c_str(), 0);
        for (size_t i = names_.size(); i > 0; --i) {
            close(fds_[i]);
            unlinkat(fds_[i - 1], names_[i - 1].c_str(), AT_REMOVEDIR);
        }
        close(fds_[0]);
    }
    bool ok(int levels) const { return static_cast<int>(names_.size()) == levels; }
    int deepest() const { return fds_.back(); }
    std::string relative() const {
        std::string path;
        for (const std::string& name : names_)
            path += (path.empty() ? "" : "/") + name;
        return path;
    }
    void also_remove(const std::string& name) { extra_.push_back(name); }
    bool holds(const std::string& name) const {
        struct stat st;
        return fstatat(deepest(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    }

  private:
    std::vector<int> fds_;
    std::vector<std::string> names_;
    std::vector<std::string> extra_;
};

// The upload folder's fixtures: folders, links that stay inside and links that lead out, among them one
// whose resolved path is longer than PATH_MAX.
struct UploadFolderFixture {
    qor_test::ScratchDir root;
    std::string base = root.file("uploads");
    std::string outside = root.file("outside");
    std::unique_ptr<DeepFolders> deep1, deep2;
    bool ok = false;

    UploadFolderFixture() {
        if (mkdir(base.c_str(), 0700) != 0 || mkdir((base + "/sub").c_str(), 0700) != 0 ||
            mkdir(outside.c_str(), 0700) != 0)
            return;
        write(outside + "/victim.txt", "untouched");
        bool links = symlink("sub", (base + "/in_link").c_str()) == 0 &&
                     symlink("..", (base + "/sub/up_link").c_str()) == 0 &&
                     symlink((base + "/sub").c_str(), (base + "/abs_in_link").c_str()) == 0 &&
                     symlink(outside.c_str(), (base + "/out_link").c_str()) == 0 &&
                     symlink("../outside", (base + "/rel_out").c_str()) == 0 &&
                     symlink((outside + "/victim.txt").c_str(), (base + "/file_link").c_str()) == 0 &&
                     symlink((outside + "/made.txt").c_str(), (base + "/dangling").c_str()) == 0 &&
                     symlink("loop", (base + "/loop").c_str()) == 0;
        // outside/hop leads through two chains of nine 250-character folders: base/long_link resolves to
        // a path of some 4,550 characters.
        int out_fd = open(outside.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (!links || out_fd < 0)
            return;
        deep1.reset(new DeepFolders(out_fd, 9, 'x'));
        deep2.reset(new DeepFolders(deep1->deepest(), 9, 'y'));
        close(out_fd);
        ok = deep1->ok(9) && deep2->ok(9) &&
             symlink(deep1->relative().c_str(), (outside + "/hop").c_str()) == 0 &&
             symlinkat(deep2->relative().c_str(), deep1->deepest(), "hop2") == 0 &&
             symlink((outside + "/hop/hop2").c_str(), (base + "/long_link").c_str()) == 0;
        deep1->also_remove("hop2");
        deep2->also_remove("victim.txt");
    }
    ~UploadFolderFixture() {
        deep2.reset();
        deep1.reset();
    }
    static void write(const std::string& path, const std::string& text) {
        FILE* f = fopen(path.c_str(), "w");
        if (f != nullptr) {
            fputs(text.c_str(), f);
            fclose(f);
        }
    }
    // The entries of the outside folder.
    std::vector<std::string> outside_entries() const { return root.list("outside"); }
};

const QOR::API::QOR_BENEATH_MODE kBeneathModes[] = {QOR::API::QOR_BENEATH_KERNEL, QOR::API::QOR_BENEATH_WALK};
const char* mode_name(QOR::API::QOR_BENEATH_MODE mode) {
    return mode == QOR::API::QOR_BENEATH_WALK ? "the library's walk" : "openat2";
}

// With an upload folder, names are opened below it; names that would leave it (or cannot be resolved) are
// refused with result 1 and a WARNING naming them, and nothing is written outside. Both ways of resolving
// give the same answers.
TEST_F(HostInputTest, UploadFolderConfinesTheNames) {
    std::unique_ptr<Conn> conn = login();
    ASSERT_TRUE(conn != nullptr);
    HostFrames frames;
    for (QOR::API::QOR_BENEATH_MODE mode : kBeneathModes) {
        SCOPED_TRACE(mode_name(mode));
        QOR::API::set_open_beneath_mode(mode);
        UploadFolderFixture fx;
        ASSERT_TRUE(fx.ok);
        const std::string& base = fx.base;
        api()->SetUploadDir(base.c_str());
        struct Case {
            std::string name;
            bool refused;
            int result;
            std::string written;  // path that holds the text afterwards (empty: none)
        };
        const std::string long_name(4000, 'n');
        const Case cases[] = {
            {"a.txt", false, 0, base + "/a.txt"},
            {"sub/b.txt", false, 0, base + "/sub/b.txt"},
            {"./sub//c.txt", false, 0, base + "/sub/c.txt"},
            {"in_link/d.txt", false, 0, base + "/sub/d.txt"},
            {"sub/up_link/e.txt", false, 0, base + "/e.txt"},
            {std::string("nul.txt\0/../../outside/nul.txt", 30), false, 0, base + "/nul.txt"},
            {"missing/f.txt", false, 1, ""},
            {fx.outside + "/abs.txt", true, 1, ""},
            {"../escape.txt", true, 1, ""},
            {"sub/../g.txt", true, 1, ""},
            {"sub/", true, 1, ""},
            {"abs_in_link/h.txt", true, 1, ""},
            {"out_link/i.txt", true, 1, ""},
            {"rel_out/j.txt", true, 1, ""},
            {"file_link", true, 1, ""},
            {"dangling", true, 1, ""},
            {"loop/k.txt", true, 1, ""},
            {"long_link/victim.txt", true, 1, ""},
            {long_name, true, 1, ""},
        };
        for (const Case& c : cases) {
            const std::string logged = c.name.substr(0, c.name.find('\0'));
            SCOPED_TRACE(logged.substr(0, 40));
            EXPECT_EQ(c.result, upload_once(conn.get(), &frames, c.name, "text"));
            std::string warning = "[WARNING][QOR:0]Upload file " + logged.substr(0, 200) +
                                  (logged.size() <= 200 ? " refused" : "");
            EXPECT_EQ(c.refused ? 1 : 0, capture_->count(warning));
            if (!c.written.empty()) {
                EXPECT_EQ("text", read_file(c.written));
            }
        }
        EXPECT_EQ("untouched", read_file(fx.outside + "/victim.txt"));
        EXPECT_EQ(
            (std::vector<std::string>{std::string(1, 'a') + std::string(249, 'x'), "hop", "victim.txt"}),
            fx.outside_entries());
        EXPECT_FALSE(fx.deep2->holds("victim.txt")) << "written through the long link";
        EXPECT_FALSE(dir_.exists("escape.txt") || fx.root.exists("escape.txt") || fx.root.exists("g.txt"));
        fresh_capture();
    }
    QOR::API::set_open_beneath_mode(QOR::API::QOR_BENEATH_KERNEL);
}

// A folder of the name swapped for a symlink that leads out: between two chunks the next chunk is refused
// (result 1, a WARNING) and the first chunk's file keeps its text; swapped back and forth while uploads
// come, no upload ever lands outside.
TEST_F(HostInputTest, UploadFolderHoldsWhileAFolderIsSwappedForALink) {
    std::unique_ptr<Conn> conn = login();
    ASSERT_TRUE(conn != nullptr);
    HostFrames frames;
    for (QOR::API::QOR_BENEATH_MODE mode : kBeneathModes) {
        SCOPED_TRACE(mode_name(mode));
        QOR::API::set_open_beneath_mode(mode);
        UploadFolderFixture fx;
        ASSERT_TRUE(fx.ok);
        const std::string mid = fx.base + "/mid";
        ASSERT_EQ(0, mkdir(mid.c_str(), 0700));
        api()->SetUploadDir(fx.base.c_str());

        ASSERT_TRUE(
            conn->SendRaw(frames.message(8032, cat({upload_head(1, "mid/f.txt", false), counted("one")}))));
        // A chunk is not answered: it has been written once the file holds its text.
        ASSERT_TRUE(wait_until([&] { return read_file(mid + "/f.txt") == "one"; }, 5000));
        ASSERT_EQ(0, rename(mid.c_str(), (fx.base + "/mid_old").c_str()));
        ASSERT_EQ(0, symlink(fx.outside.c_str(), mid.c_str()));
        ASSERT_TRUE(
            conn->SendRaw(frames.message(8032, cat({upload_head(2, "mid/f.txt", false), counted("two")}))));
        Message answer;
        ASSERT_TRUE(conn->Read(&answer, 5000));
        ASSERT_EQ(8031, answer.code);
        uint32_t n = login_peer::get_le32(answer.body.data());
        EXPECT_EQ(1u, login_peer::get_le32(answer.body.data() + 4 + n));
        EXPECT_EQ(1, capture_->count("[WARNING][QOR:0]Upload file mid/f.txt refused"));
        EXPECT_EQ("one", read_file(fx.base + "/mid_old/f.txt"));
        ASSERT_EQ(0, unlink(mid.c_str()));
        ASSERT_EQ(0, rename((fx.base + "/mid_old").c_str(), mid.c_str()));

        std::atomic<bool> stop{false};
        std::atomic<int> flips{0};
        std::thread flipper([&] {
            const std::string aside = fx.base + "/mid_aside";
            while (!stop.load()) {
                if (rename(mid.c_str(), aside.c_str()) != 0)
                    break;
                symlink(fx.outside.c_str(), mid.c_str());
                unlink(mid.c_str());
                if (rename(aside.c_str(), mid.c_str()) != 0)
                    break;
                flips.fetch_add(1);
            }
        });
        int landed = 0;
        for (int i = 0; i < 400; ++i) {
            int result = upload_once(conn.get(), &frames, "mid/x.txt", "race");
            ASSERT_TRUE(result == 0 || result == 1) << result;
            landed += result == 0;
        }
        stop = true;
        flipper.join();
        printf("%s: %d of 400 uploads written, %d flips\n", mode_name(mode), landed, flips.load());
        EXPECT_GT(flips.load(), 0);
        EXPECT_EQ(
            (std::vector<std::string>{std::string(1, 'a') + std::string(249, 'x'), "hop", "victim.txt"}),
            fx.outside_entries());
        fresh_capture();
    }
    QOR::API::set_open_beneath_mode(QOR::API::QOR_BENEATH_KERNEL);
}

// An upload folder that is set but cannot be used (missing, not a folder, empty) refuses every upload with
// result 1 and a WARNING: the confinement never falls back to writing where the name points.
TEST_F(HostInputTest, UploadFolderThatCannotBeUsedRefusesEveryUpload) {
    std::unique_ptr<Conn> conn = login();
    ASSERT_TRUE(conn != nullptr);
    HostFrames frames;
    dir_.write_file("a_file", "x");
    const std::string missing = dir_.file("nowhere");
    struct Case {
        const char* name;
        std::string folder;
    };
    const Case cases[] = {
        {"missing folder", missing},
        {"regular file", dir_.file("a_file")},
        {"empty setting", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        api()->SetUploadDir(c.folder.c_str());
        for (const std::string& name : {std::string("a.txt"), dir_.file("abs.txt")}) {
            EXPECT_EQ(1, upload_once(conn.get(), &frames, name, "text"));
            EXPECT_EQ(1, capture_->count("[WARNING][QOR:0]Upload file " + name +
                                         " refused: the upload folder cannot be opened."));
        }
        EXPECT_EQ((std::vector<std::string>{"a_file"}), dir_.list());
        fresh_capture();
    }
    // The folder is opened when the setting is applied: one made later is used once it is applied again.
    api()->SetUploadDir(missing.c_str());
    ASSERT_EQ(0, mkdir(missing.c_str(), 0700));
    EXPECT_EQ(1, upload_once(conn.get(), &frames, "a.txt", "text"));
    api()->SetUploadDir(missing.c_str());
    EXPECT_EQ(0, upload_once(conn.get(), &frames, "a.txt", "text"));
    EXPECT_EQ("text", read_file(missing + "/a.txt"));
}

// A port above 65535 is still cut to its low 16 bits, and the guest is told which port it got.
TEST_F(HostInputTest, PortAboveSixteenBitsIsWarnedAbout) {
    const int given = host_.port() + 65536;
    auto accepted = std::async(std::launch::async, [this] { return host_.AcceptLogin(10000); });
    EXPECT_EQ(0, ConnectToMonitor("127.0.0.1", given, "guest", false));
    std::unique_ptr<Conn> conn = accepted.get();
    EXPECT_TRUE(conn != nullptr);
    char line[160];
    snprintf(line, sizeof(line),
             "[WARNING][QOR:0]Login to host server 127.0.0.1: port %d is out of range, port %d is used.",
             given, static_cast<int>(host_.port()));
    EXPECT_EQ(1, capture_->count(line));
}

}  // namespace
