// qor_bench: the guest library against the raw socket limit on loopback, measured side by side.
//
// The program prepares a temporary folder per configuration (a copy of itself and a config.ini beside
// it, since the library reads "./config.ini" from its executable's folder), runs the copy as a child,
// and prints a table. Each child loads libqormonitorguestapi.so with dlopen, logs in to a host peer of
// its own (bench_link: every byte encoded and decoded with explicit offsets) and alternates library runs
// with baseline runs of the same bytes over a plain TCP_NODELAY socket, reporting medians and ratios.
// Absolute figures are only context on a shared machine; the ratios are the result.
#include <dlfcn.h>
#include <dirent.h>
#include <fcntl.h>
#include <sodium.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ftw.h>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_link.h"
#include "qor_monitor_guest_api.h"

#ifndef QOR_BENCH_LIBRARY
#error "QOR_BENCH_LIBRARY must name the shared library"
#endif

namespace qor_bench {
namespace {

// ---- codes and sizes of the messages that the benchmark exchanges ----
constexpr uint16_t kHeartbeat = 5;
constexpr uint16_t kServerInfo = 6;
constexpr uint16_t kLoginAnswer = 1;
constexpr uint16_t kLoginEx = 19;
constexpr uint16_t kResume = 12;
constexpr uint16_t kResumeEnd = 9;
constexpr uint16_t kOperateReq = 8022;
constexpr uint16_t kOperateRsp = 8021;
constexpr uint16_t kLogMsg = 8025;
constexpr uint16_t kUploadReq = 8032;
constexpr uint16_t kUploadRsp = 8031;
constexpr uint16_t kUid = 7;  // the account identifier the peer assigns

constexpr int kThreads = 8;
constexpr size_t kPrefix = 11;  // "T%02dS%07d": thread and sequence at the start of every forwarded text
constexpr const char* kTopic = "bench";
constexpr int kLevel = 3;
constexpr auto kDeadline = std::chrono::seconds(60);
constexpr int kRounds = 15;             // library and baseline runs per figure, alternating
constexpr uint64_t kLogCount = 40000;   // 64-byte messages per run
constexpr uint64_t kLargeCount = 2000;  // 60000-byte messages per run
constexpr int kPingsPerRound = 1000;    // round trips per run

uint64_t now_ns() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

[[noreturn]] void die(const char* what) {
    fprintf(stderr, "qor_bench: %s\n", what);
    fflush(stdout);
    _exit(2);
}

// ---- forwarded texts: a thread index and a sequence number, then a fixed filler ----

std::string make_text(size_t len) {
    std::string s(len, 'x');
    for (size_t i = kPrefix; i < len; ++i)
        s[i] = static_cast<char>('a' + i % 26);
    return s;
}

void put_prefix(char* text, int thread, uint32_t seq) {
    text[0] = 'T';
    text[1] = static_cast<char>('0' + thread / 10);
    text[2] = static_cast<char>('0' + thread % 10);
    text[3] = 'S';
    for (int i = 10; i >= 4; --i) {
        text[i] = static_cast<char>('0' + seq % 10);
        seq /= 10;
    }
}

bool parse_prefix(const uint8_t* text, int* thread, uint32_t* seq) {
    if (text[0] != 'T' || text[3] != 'S')
        return false;
    *thread = (text[1] - '0') * 10 + (text[2] - '0');
    uint32_t v = 0;
    for (int i = 4; i <= 10; ++i) {
        if (text[i] < '0' || text[i] > '9')
            return false;
        v = v * 10 + static_cast<uint32_t>(text[i] - '0');
    }
    *seq = v;
    return true;
}

// ---- the peer's reader: drains one link and checks every message ----

struct PeerStats {
    std::mutex mutex;
    std::condition_variable cv;
    std::atomic<uint64_t> logs{0};
    std::atomic<uint64_t> log_target{0};
    std::atomic<uint64_t> bad{0};
    std::atomic<uint64_t> heartbeats{0};
    std::atomic<uint64_t> answers{0};
    std::atomic<uint64_t> request_ns{0};  // when the current request was sent
    std::atomic<uint64_t> answer_ns{0};   // latency of the last answer
    std::atomic<int64_t> upload_result{-1};
    std::atomic<uint64_t> upload_done_ns{0};
    std::atomic<size_t> text_len{64};  // expected strlen of forwarded texts
    std::atomic<bool> ended{false};
    std::atomic<uint64_t> pause_until_ns{0};  // the reader reads nothing before this time
    uint32_t next_seq[kThreads] = {};         // reader thread only
    std::string filler;                       // reader thread only, rebuilt when text_len changes

    void notify() {
        std::lock_guard<std::mutex> lock(mutex);
        cv.notify_all();
    }
    // Waits until pred holds; false after the deadline or when the link ended.
    bool wait(const std::function<bool()>& pred) {
        std::unique_lock<std::mutex> lock(mutex);
        return cv.wait_for(lock, kDeadline, [&] { return pred() || ended.load(); }) && pred();
    }
};

// Checks one forwarded log message at its explicit offsets: level at 0, topic at 4 (32 bytes), sound at
// 36, L at 40, the text with its NUL at 44.
bool check_log(PeerStats* st, const Message& m) {
    size_t want = st->text_len.load(std::memory_order_relaxed);
    if (st->filler.size() != want)
        st->filler = make_text(want);
    if (m.acc_id != kUid || m.len != 44 + want + 1)
        return false;
    const uint8_t* b = m.body;
    if (get_le32(b) != static_cast<uint32_t>(kLevel) || get_le32(b + 36) != 0 || get_le32(b + 40) != want + 1)
        return false;
    uint8_t topic[32] = {};
    memcpy(topic, kTopic, strlen(kTopic));
    if (memcmp(b + 4, topic, 32) != 0)
        return false;
    const uint8_t* text = b + 44;
    int thread = 0;
    uint32_t seq = 0;
    if (!parse_prefix(text, &thread, &seq) || thread < 0 || thread >= kThreads)
        return false;
    if (seq != st->next_seq[thread] % 10000000u)
        return false;
    ++st->next_seq[thread];
    return text[want] == 0 && memcmp(text + kPrefix, st->filler.data() + kPrefix, want - kPrefix) == 0;
}

void drain(BenchLink* link, PeerStats* st) {
    Message m;
    while (link->next_message(&m)) {
        while (now_ns() < st->pause_until_ns.load(std::memory_order_relaxed))
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        switch (m.code) {
            case kHeartbeat:
                st->heartbeats.fetch_add(1, std::memory_order_relaxed);
                break;
            case kLogMsg: {
                if (!check_log(st, m))
                    st->bad.fetch_add(1);
                uint64_t n = st->logs.fetch_add(1, std::memory_order_relaxed) + 1;
                if (n == st->log_target.load(std::memory_order_relaxed))
                    st->notify();
                break;
            }
            case kOperateRsp: {
                uint64_t t = now_ns();
                // The request's 20 bytes come back unchanged, then the callback's result (0).
                bool ok = m.len == 24 && memcmp(m.body, "bench-op", 8) == 0 && get_le32(m.body + 16) == 0 &&
                          get_le32(m.body + 20) == 0;
                if (!ok)
                    st->bad.fetch_add(1);
                st->answer_ns.store(t - st->request_ns.load());
                st->answers.fetch_add(1);
                st->notify();
                break;
            }
            case kUploadRsp: {
                uint64_t t = now_ns();
                // N at 0, the name, then the result code and M.
                int64_t result = -2;
                if (m.len >= 4) {
                    uint32_t n = get_le32(m.body);
                    if (m.len >= 12 + n)
                        result = static_cast<int32_t>(get_le32(m.body + 4 + n));
                }
                st->upload_done_ns.store(t);
                st->upload_result.store(result);
                st->notify();
                break;
            }
            default:
                st->bad.fetch_add(1);
                break;
        }
    }
    st->ended.store(true);
    st->notify();
}

// The host side of the login handshake: description exchange, login answer with uid kUid, the resume
// list, then the end of the resume phase.
bool host_handshake(BenchLink* link) {
    Message m;
    if (!link->next_message(&m) || m.code != kServerInfo || m.len != 48)
        return false;
    uint8_t info[48] = {};
    put_le64(info, 1);
    info[8] = 1;
    info[9] = 1;
    info[10] = 18;
    info[11] = 17;
    memcpy(info + 12, "qor-bench-host", 14);
    put_le32(info + 44, 10);  // SERVER_TYPE_HOST
    if (!link->send_message(kServerInfo, 0, info, sizeof(info)))
        return false;
    if (!link->next_message(&m) || m.code != kLoginEx || m.len < 69)
        return false;
    uint8_t answer[258] = {};
    put_le16(answer, kUid);
    memcpy(answer + 2, "welcome", 7);
    if (!link->send_message(kLoginAnswer, 0, answer, sizeof(answer)))
        return false;
    if (!link->next_message(&m) || m.code != kResume || m.len != 4)
        return false;
    return link->send_message(kResumeEnd, 0, nullptr, 0);
}

// A host peer for the library: accepts one guest, answers its login, drains it and sends a heartbeat
// every second.
class HostPeer {
  public:
    bool listen() { return listener_.ok(); }
    uint16_t port() const { return listener_.port(); }
    void start() {
        accept_thread_ = std::thread([this] { run(); });
    }
    // Waits for the login to finish on the peer's side.
    bool wait_ready() {
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, kDeadline, [&] { return state_ != 0; }) && state_ == 1;
    }
    BenchLink* link() { return link_.get(); }
    PeerStats* stats() { return &stats_; }
    void stop() {
        stop_.store(true);
        if (link_)
            link_->shutdown();
        if (accept_thread_.joinable())
            accept_thread_.join();
        if (heartbeat_thread_.joinable())
            heartbeat_thread_.join();
    }

  private:
    void run() {
        // Short accept slices, so that stop() ends a wait for a guest that never came.
        int fd = -1;
        while (fd < 0 && !stop_.load())
            fd = listener_.Accept(100);
        bool ok = false;
        if (fd >= 0) {
            link_.reset(new BenchLink(fd));
            ok = host_handshake(link_.get());
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            state_ = ok ? 1 : 2;
        }
        cv_.notify_all();
        if (!ok)
            return;
        heartbeat_thread_ = std::thread([this] {
            while (!stop_.load()) {
                for (int i = 0; i < 20 && !stop_.load(); ++i)
                    std::this_thread::sleep_for(std::chrono::milliseconds(50));
                if (!stop_.load())
                    link_->send_message(kHeartbeat, 0, nullptr, 0);
            }
        });
        drain(link_.get(), &stats_);
    }

    qor_peer::Listener listener_;
    std::thread accept_thread_;
    std::thread heartbeat_thread_;
    std::unique_ptr<BenchLink> link_;
    PeerStats stats_;
    std::mutex mutex_;
    std::condition_variable cv_;
    int state_ = 0;
    std::atomic<bool> stop_{false};
};

// ---- the guest library, loaded at run time ----

struct GuestApi {
    decltype(&::RegisterStartFunc) RegisterStartFunc = nullptr;
    decltype(&::ConnectToMonitor) ConnectToMonitor = nullptr;
    decltype(&::SendMsg) SendMsg = nullptr;
    decltype(&::GetApiLastError) GetApiLastError = nullptr;
};

int32_t bench_start() {
    return 0;
}

GuestApi load_library() {
    void* handle = dlopen(QOR_BENCH_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr)
        die(dlerror());
    GuestApi api;
    api.RegisterStartFunc =
        reinterpret_cast<decltype(api.RegisterStartFunc)>(dlsym(handle, "RegisterStartFunc"));
    api.ConnectToMonitor =
        reinterpret_cast<decltype(api.ConnectToMonitor)>(dlsym(handle, "ConnectToMonitor"));
    api.SendMsg = reinterpret_cast<decltype(api.SendMsg)>(dlsym(handle, "SendMsg"));
    api.GetApiLastError = reinterpret_cast<decltype(api.GetApiLastError)>(dlsym(handle, "GetApiLastError"));
    if (!api.RegisterStartFunc || !api.ConnectToMonitor || !api.SendMsg || !api.GetApiLastError)
        die("the library lacks an exported function");
    return api;
}

void connect_guest(const GuestApi& api, HostPeer* peer) {
    api.RegisterStartFunc(bench_start);
    if (api.ConnectToMonitor("127.0.0.1", peer->port(), "bench-guest", false) != 0) {
        QORHRI err;
        api.GetApiLastError(&err);
        fprintf(stderr, "ConnectToMonitor failed: %d %s\n", err.error_id, err.error_msg);
        die("login failed");
    }
    if (!peer->wait_ready())
        die("the peer did not see the login");
}

// ---- statistics and the table ----

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n == 0 ? 0.0 : (n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2);
}

double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    if (v.empty())
        return 0.0;
    size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
    return v[std::min(i, v.size() - 1)];
}

void row(const char* figure, const char* unit, double lib, double base, double ratio, const char* target,
         bool met, const char* note) {
    printf("| %s | %.4g %s | %.4g %s | %.3f | %s | %s | %s |\n", figure, lib, unit, base, unit, ratio, target,
           met ? "met" : "MISSED", note);
    fflush(stdout);
}

// With QOR_BENCH_VERBOSE set, every run's figure goes to stderr.
void print_samples(const char* figure, const std::vector<double>& lib, const std::vector<double>& base) {
    if (getenv("QOR_BENCH_VERBOSE") == nullptr)
        return;
    fprintf(stderr, "%s\n  library :", figure);
    for (double v : lib)
        fprintf(stderr, " %.4g", v);
    fprintf(stderr, "\n  baseline:");
    for (double v : base)
        fprintf(stderr, " %.4g", v);
    fprintf(stderr, "\n");
}

// ---- the baseline ends ----

// The raw client of figures 1 to 3: the same message bytes as the library's (frame, header, body), one
// send per message.
class RawLogSender {
  public:
    explicit RawLogSender(int fd) : fd_(fd) {}
    void send(const std::string& text, int thread, uint32_t seq) {
        size_t body = 44 + text.size() + 1;
        size_t total = kMessageStart + body;
        if (buf_.size() != total || text_len_ != text.size()) {
            buf_.assign(total, 0);
            text_len_ = text.size();
            put_message_start(buf_.data(), 0, kLogMsg, kUid, body);
            uint8_t* b = buf_.data() + kMessageStart;
            put_le32(b, kLevel);
            memcpy(b + 4, kTopic, strlen(kTopic));
            put_le32(b + 36, 0);
            put_le32(b + 40, static_cast<uint32_t>(text.size() + 1));
            memcpy(b + 44, text.data(), text.size());
        }
        put_frame_word(buf_.data(), ++seq_, kFlagEnd, static_cast<uint32_t>(total));
        put_prefix(reinterpret_cast<char*>(buf_.data() + kMessageStart + 44), thread, seq);
        if (!write_all(fd_, buf_.data(), total))
            die("baseline send failed");
    }

  private:
    int fd_;
    uint64_t seq_ = 0;
    size_t text_len_ = 0;
    std::vector<uint8_t> buf_;
};

// The raw guest end of figure 4: answers every operate request with its 20 bytes and a result.
void raw_operate_answerer(BenchLink* link) {
    Message m;
    uint8_t rsp[24];
    while (link->next_message(&m)) {
        if (m.code != kOperateReq || m.len != 20)
            continue;
        memcpy(rsp, m.body, 20);
        put_le32(rsp + 20, static_cast<uint32_t>(bench_start()));
        if (!link->send_message(kOperateRsp, kUid, rsp, sizeof(rsp)))
            return;
    }
}

// The raw guest end of figure 5: writes every chunk's text to the named file and answers the closing
// message with result 0.
void raw_upload_receiver(BenchLink* link) {
    Message m;
    int fd = -1;
    while (link->next_message(&m)) {
        if (m.code != kUploadReq || m.len < 12)
            continue;
        const uint8_t* b = m.body;
        uint64_t seq = get_le64(b);
        uint32_t n = get_le32(b + 8);
        std::string name(reinterpret_cast<const char*>(b + 12), n > 0 ? n - 1 : 0);
        uint8_t is_last = b[20 + n];
        if (is_last) {
            if (fd >= 0)
                ::close(fd);
            fd = -1;
            uint8_t rsp[512];
            put_le32(rsp, n);
            memcpy(rsp + 4, b + 12, n);
            put_le32(rsp + 4 + n, 0);
            put_le32(rsp + 8 + n, 0);
            link->send_message(kUploadRsp, kUid, rsp, 12 + n);
            continue;
        }
        if (seq == 1) {
            if (fd >= 0)
                ::close(fd);
            fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        }
        uint32_t d = get_le32(b + 21 + n);
        const uint8_t* text = b + 25 + n;
        size_t len = strnlen(reinterpret_cast<const char*>(text), d);
        if (fd < 0 || ::write(fd, text, len) != static_cast<ssize_t>(len))
            die("baseline upload write failed");
    }
    if (fd >= 0)
        ::close(fd);
}

// ---- the figures ----

struct Context {
    GuestApi api;
    HostPeer lib;  // the library's session
    std::unique_ptr<BenchLink> raw_log_host;
    int raw_log_fd = -1;  // guest end of the raw log connection
    std::unique_ptr<RawLogSender> raw_log;
    PeerStats raw_log_stats;
    std::unique_ptr<BenchLink> raw_op_host, raw_op_guest;
    PeerStats raw_op_stats;
    std::unique_ptr<BenchLink> raw_up_host, raw_up_guest;
    PeerStats raw_up_stats;
    std::vector<std::thread> threads;
    std::string dir;
    uint32_t lib_seq[kThreads] = {};
    uint32_t raw_seq[kThreads] = {};
    std::mutex raw_mutex;  // the raw senders' stand-in for the session's write lock
    int rounds = kRounds;
    bool wait_mode = false;              // SEND_QUEUE_FULL=wait: -1 means the wait's bound passed
    std::atomic<uint64_t> timed_out{0};  // such -1 results (the call is repeated)
};

// Starts `threads` sending threads, each calling send_one(thread, text) for its share of `count` texts
// of `len` bytes, releases them at once and waits until the peer behind `st` has decoded all of them.
// Messages per second from the release to the last decoded message. The library and the baseline are
// driven the same way, on fresh threads.
double log_run(PeerStats* st, size_t len, uint64_t count, int threads,
               const std::function<void(int, std::string*)>& send_one) {
    st->text_len.store(len);
    uint64_t target = st->logs.load() + count;
    st->log_target.store(target);
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> senders;
    uint64_t per = count / static_cast<uint64_t>(threads);
    for (int t = 0; t < threads; ++t) {
        uint64_t mine = per + (t == 0 ? count - per * static_cast<uint64_t>(threads) : 0);
        senders.emplace_back([&, t, mine] {
            std::string text = make_text(len);
            ready.fetch_add(1);
            while (!go.load())
                std::this_thread::yield();
            for (uint64_t i = 0; i < mine; ++i)
                send_one(t, &text);
        });
    }
    while (ready.load() != threads)
        std::this_thread::yield();
    uint64_t t0 = now_ns();
    go.store(true);
    if (!st->wait([&] { return st->logs.load() >= target; }))
        die("the forwarded messages did not all arrive");
    uint64_t t1 = now_ns();
    for (auto& s : senders)
        s.join();
    return static_cast<double>(count) / (static_cast<double>(t1 - t0) / 1e9);
}

// SendMsg from `threads` threads at once.
double lib_log_run(Context* c, size_t len, uint64_t count, int threads) {
    return log_run(c->lib.stats(), len, count, threads, [c](int t, std::string* text) {
        put_prefix(&(*text)[0], t, c->lib_seq[t]++ % 10000000u);
        if (c->api.SendMsg(kLevel, kTopic, text->c_str(), 0) != 0)
            die("SendMsg failed");
    });
}

// The same bytes from raw senders. Several share the socket under one mutex, as the library's senders
// share the session's write lock; a single one takes no lock. The sender persists, so that its frame
// numbering runs on across runs.
double raw_log_run(Context* c, size_t len, uint64_t count, int threads) {
    RawLogSender* sender = c->raw_log.get();
    if (threads == 1) {
        return log_run(&c->raw_log_stats, len, count, 1, [c, sender](int, std::string* text) {
            sender->send(*text, 0, c->raw_seq[0]++ % 10000000u);
        });
    }
    return log_run(&c->raw_log_stats, len, count, threads, [c, sender](int t, std::string* text) {
        std::lock_guard<std::mutex> lock(c->raw_mutex);
        sender->send(*text, t, c->raw_seq[t]++ % 10000000u);
    });
}

// Alternates library and baseline runs, the order swapped every round.
void alternate(int rounds, const std::function<double()>& lib, const std::function<double()>& base,
               std::vector<double>* lib_out, std::vector<double>* base_out) {
    lib();  // warm-up of both paths, not counted
    base();
    for (int r = 0; r < rounds; ++r) {
        if (r % 2 == 0) {
            lib_out->push_back(lib());
            base_out->push_back(base());
        } else {
            base_out->push_back(base());
            lib_out->push_back(lib());
        }
    }
}

void figure_log(Context* c, const char* label, const char* figure, size_t len, uint64_t count, int threads,
                int raw_threads, double target, bool bytes) {
    std::vector<double> lib, base;
    alternate(
        c->rounds, [&] { return lib_log_run(c, len, count, threads); },
        [&] { return raw_log_run(c, len, count, raw_threads); }, &lib, &base);
    double ml = median(lib), mb = median(base);
    print_samples(figure, lib, base);
    uint64_t bad = c->lib.stats()->bad.load() + c->raw_log_stats.bad.load();
    char note[160];
    snprintf(note, sizeof(note),
             "%s; %d sending thread(s), baseline %d; %zu-byte text; %llu msgs/run; %llu bad", label, threads,
             raw_threads, len, static_cast<unsigned long long>(count), static_cast<unsigned long long>(bad));
    char tgt[32];
    snprintf(tgt, sizeof(tgt), target > 0 ? ">= %.2f" : "-", target);
    double scale = bytes ? static_cast<double>(kMessageStart + 45 + len) / 1e6 : 1.0;
    row(figure, bytes ? "MB/s" : "msg/s", ml * scale, mb * scale, ml / mb, tgt,
        (target <= 0 || ml / mb >= target) && bad == 0, note);
}

// `max_ratio` is the target of library/baseline (0: none).
void figure_round_trip(Context* c, const char* label, int per_round, double max_ratio) {
    std::vector<double> lib, base;
    uint8_t req[20] = {};
    memcpy(req, "bench-op", 8);
    put_le32(req + 16, 0);  // start
    auto ping = [&](BenchLink* link, PeerStats* st, std::vector<double>* out) {
        for (int i = 0; i < per_round; ++i) {
            uint64_t before = st->answers.load();
            st->request_ns.store(now_ns());
            if (!link->send_message(kOperateReq, 0, req, sizeof(req)))
                die("request send failed");
            if (!st->wait([&] { return st->answers.load() > before; }))
                die("no answer to an operate request");
            out->push_back(static_cast<double>(st->answer_ns.load()) / 1000.0);
        }
        return 0.0;
    };
    std::vector<double> warm;
    ping(c->lib.link(), c->lib.stats(), &warm);
    ping(c->raw_op_host.get(), &c->raw_op_stats, &warm);
    for (int r = 0; r < c->rounds; ++r) {
        if (r % 2 == 0) {
            ping(c->lib.link(), c->lib.stats(), &lib);
            ping(c->raw_op_host.get(), &c->raw_op_stats, &base);
        } else {
            ping(c->raw_op_host.get(), &c->raw_op_stats, &base);
            ping(c->lib.link(), c->lib.stats(), &lib);
        }
    }
    double ml = median(lib), mb = median(base);
    print_samples("4 round trip (us)", {ml, percentile(lib, 0.9), percentile(lib, 0.99)},
                  {mb, percentile(base, 0.9), percentile(base, 0.99)});
    uint64_t bad = c->lib.stats()->bad.load() + c->raw_op_stats.bad.load();
    char note[200];
    snprintf(note, sizeof(note),
             "%s; 68-byte request, 72-byte answer; p99 %.1f us vs %.1f us; %zu pings each; "
             "%llu bad",
             label, percentile(lib, 0.99), percentile(base, 0.99), lib.size(),
             static_cast<unsigned long long>(bad));
    char tgt[32];
    snprintf(tgt, sizeof(tgt), max_ratio > 0 ? "<= %.2f" : "-", max_ratio);
    row("4 command round trip, median", "us", ml, mb, ml / mb, tgt,
        (max_ratio <= 0 || ml / mb <= max_ratio) && bad == 0, note);
}

// ---- figures 7 to 9: SendMsg with the send queue (this child's config.ini sets SEND_QUEUE_KB) ----

// SendMsg from `threads` threads with the queue on; a call that finds the queue full (-2) is repeated
// after a yield (counted in *full). With `latency`, every call's duration is appended (one thread only).
double queued_log_run(Context* c, size_t len, uint64_t count, int threads, std::vector<double>* latency,
                      std::atomic<uint64_t>* full) {
    if (latency != nullptr)
        latency->reserve(latency->size() + count);
    return log_run(c->lib.stats(), len, count, threads, [c, latency, full](int t, std::string* text) {
        put_prefix(&(*text)[0], t, c->lib_seq[t]++ % 10000000u);
        for (;;) {
            uint64_t t0 = latency != nullptr ? now_ns() : 0;
            int rc = c->api.SendMsg(kLevel, kTopic, text->c_str(), 0);
            if (latency != nullptr)
                latency->push_back(static_cast<double>(now_ns() - t0) / 1000.0);
            if (rc == 0)
                return;
            if (rc != -2 && !(rc == -1 && c->wait_mode))
                die("SendMsg failed");
            (rc == -2 ? full : &c->timed_out)->fetch_add(1, std::memory_order_relaxed);
            std::this_thread::yield();
        }
    });
}

void figure_queued(Context* c, const char* label, const char* figure, int threads, double target,
                   bool latency_rows = true) {
    std::vector<double> lib, base, latency;
    std::atomic<uint64_t> full{0};
    alternate(
        c->rounds,
        [&] { return queued_log_run(c, 64, kLogCount, threads, threads == 1 ? &latency : nullptr, &full); },
        [&] { return raw_log_run(c, 64, kLogCount, threads); }, &lib, &base);
    double ml = median(lib), mb = median(base);
    print_samples(figure, lib, base);
    uint64_t bad = c->lib.stats()->bad.load() + c->raw_log_stats.bad.load();
    char note[220];
    snprintf(
        note, sizeof(note),
        "%s; %d sending thread(s), raw baseline %d (one send per message%s); 64-byte text; %llu msgs/run; "
        "%llu calls found the queue full; %llu bad",
        label, threads, threads, threads > 1 ? ", one mutex" : "", static_cast<unsigned long long>(kLogCount),
        static_cast<unsigned long long>(full.load()), static_cast<unsigned long long>(bad));
    char tgt[32];
    snprintf(tgt, sizeof(tgt), ">= %.2f", target);
    row(figure, "msg/s", ml, mb, ml / mb, tgt, ml / mb >= target && bad == 0, note);
    if (threads == 1 && latency_rows) {
        double p50 = percentile(latency, 0.5), p99 = percentile(latency, 0.99);
        snprintf(note, sizeof(note),
                 "%s; every SendMsg call of figure 7's library runs (%zu calls); p50 %.3f us", label,
                 latency.size(), p50);
        row("7 queued SendMsg: caller latency p99", "us", p99, 2.0, p99 / 2.0, "< 2 us", p99 < 2.0, note);
        row("7 queued SendMsg: caller latency p50", "us", p50, 2.0, p50 / 2.0, "-", true, note);
    }
}

// 60 000-byte texts through the queue from one thread against the raw sender of figure 3. Every -2 (the
// queue was full, the message dropped) and every -1 (SEND_QUEUE_FULL=wait: no room within the bound) is
// counted and the call repeated, so that both sides deliver every message.
void figure_queued_large(Context* c, const char* label, const char* figure, double target) {
    std::vector<double> lib, base;
    std::atomic<uint64_t> full{0};
    c->timed_out.store(0);
    alternate(
        c->rounds, [&] { return queued_log_run(c, 60000, kLargeCount, 1, nullptr, &full); },
        [&] { return raw_log_run(c, 60000, kLargeCount, 1); }, &lib, &base);
    double ml = median(lib), mb = median(base);
    print_samples(figure, lib, base);
    uint64_t bad = c->lib.stats()->bad.load() + c->raw_log_stats.bad.load();
    uint64_t calls = kLargeCount * static_cast<uint64_t>(c->rounds + 1);
    char note[260];
    snprintf(note, sizeof(note),
             "%s; 1 sending thread, raw baseline 1; 60000-byte text; %llu msgs/run; %llu of %llu messages "
             "found the queue full (-2, dropped and repeated), %llu waits passed their bound (-1); %llu bad",
             label, static_cast<unsigned long long>(kLargeCount),
             static_cast<unsigned long long>(full.load()), static_cast<unsigned long long>(calls),
             static_cast<unsigned long long>(c->timed_out.load()), static_cast<unsigned long long>(bad));
    char tgt[32];
    snprintf(tgt, sizeof(tgt), target > 0 ? ">= %.2f" : "-", target);
    double scale = static_cast<double>(kMessageStart + 45 + 60000) / 1e6;
    bool ok = target <= 0 || (ml / mb >= target && full.load() == 0);
    row(figure, "MB/s", ml * scale, mb * scale, ml / mb, tgt, ok && bad == 0, note);
}

// The host stops reading for 5 s while one thread calls SendMsg: the longest call, the drops, and the
// recovery once the host reads again (every accepted message arrives, intact and in order). A message's
// number advances only when a call queued it, so that the peer checks a gapless numbering: a dropped
// call's number is used again by the next call.
//
// The machine's own gaps, side by side and at the same time: the thread alternates, in blocks of about a
// millisecond, between calling SendMsg and timing a step that spins as long as the calls of the block
// before took on average and touches no memory. On a virtual machine the thread is held off its core at
// timer interrupts (and by kernel work placed on its core) for tens to hundreds of microseconds, whatever
// it runs; a long call is told from that by comparing the two kinds of step.
void figure_stall(Context* c, const char* label) {
    PeerStats* st = c->lib.stats();
    st->text_len.store(64);
    const int t = kThreads - 1;  // a numbering of its own
    const bool trace = getenv("QOR_BENCH_STALL_TRACE") != nullptr;
    const uint64_t kBlockNs = 1000000;
    std::string text = make_text(64);
    uint64_t accepted = 0, dropped = 0, calls = 0, spins = 0;
    double longest = 0, spin_longest = 0;
    std::vector<double> lat;
    lat.reserve(1 << 20);
    uint64_t base_logs = st->logs.load();
    uint64_t slow = 0, spin_slow = 0;  // steps of 50 us or more
    uint64_t block_calls = 0, block_ns = 0, step_ns = 100;
    bool spinning = false;
    rusage ru0, ru1;
    getrusage(RUSAGE_THREAD, &ru0);
    uint64_t start = now_ns();
    uint64_t block_end = start + kBlockNs;
    uint64_t block_rng = 0x9e3779b97f4a7c15ull;
    st->pause_until_ns.store(start + 5000000000ull);
    for (uint64_t now = start; now - start < 5000000000ull; now = now_ns()) {
        if (now >= block_end) {
            spinning = !spinning;
            // Blocks of 0.5 to 1.5 ms, drawn afresh each time: blocks of one length would keep step with
            // the machine's periodic interrupts, which then hit one kind of step far more than the other.
            block_rng = block_rng * 6364136223846793005ull + 1442695040888963407ull;
            block_end = now + kBlockNs / 2 + (block_rng >> 33) % kBlockNs;
            if (spinning && block_calls > 0)
                step_ns = block_ns / block_calls;
            block_calls = block_ns = 0;
        }
        if (spinning) {
            uint64_t t0 = now_ns();
            while (now_ns() - t0 < step_ns) {
            }
            double us = static_cast<double>(now_ns() - t0) / 1000.0;
            spin_longest = std::max(spin_longest, us);
            spin_slow += us >= 50.0;
            ++spins;
            if (trace && us >= 50.0)
                fprintf(stderr, "stall: a spin step of %.1f us at %.3f ms\n", us,
                        static_cast<double>(t0 - start) / 1e6);
            continue;
        }
        put_prefix(&text[0], t, c->lib_seq[t] % 10000000u);
        uint64_t t0 = now_ns();
        int rc = c->api.SendMsg(kLevel, kTopic, text.c_str(), 0);
        uint64_t ns = now_ns() - t0;
        double us = static_cast<double>(ns) / 1000.0;
        block_ns += ns;
        ++block_calls;
        longest = std::max(longest, us);
        slow += us >= 50.0;
        if (trace && us >= 50.0)
            fprintf(stderr, "stall: a call of %.1f us at %.3f ms (result %d)\n", us,
                    static_cast<double>(t0 - start) / 1e6, rc);
        if ((calls++ & 63) == 0)
            lat.push_back(us);
        if (rc == 0) {
            ++accepted;
            ++c->lib_seq[t];
        } else if (rc == -2) {
            ++dropped;
        } else {
            die("SendMsg failed during the stall");
        }
    }
    getrusage(RUSAGE_THREAD, &ru1);
    // The host reads again: everything accepted arrives, then 1000 more go through.
    const uint64_t queued_in_stall = accepted;
    uint64_t resumed = now_ns();
    st->log_target.store(base_logs + accepted);
    bool recovered = st->wait([&] { return st->logs.load() >= base_logs + accepted; });
    double catch_up_ms = static_cast<double>(now_ns() - resumed) / 1e6;
    for (int i = 0; i < 1000 && recovered; ++i) {
        put_prefix(&text[0], t, c->lib_seq[t]++ % 10000000u);
        int rc;
        while ((rc = c->api.SendMsg(kLevel, kTopic, text.c_str(), 0)) == -2)
            std::this_thread::yield();
        if (rc != 0)
            die("SendMsg failed after the stall");
        ++accepted;
    }
    st->log_target.store(base_logs + accepted);
    recovered = recovered && st->wait([&] { return st->logs.load() >= base_logs + accepted; });
    uint64_t bad = st->bad.load();
    char note[720];
    snprintf(
        note, sizeof(note),
        "%s; 5 s without reading, calls and spin steps alternating in blocks of 0.5 to 1.5 ms; %llu calls: "
        "%llu "
        "queued, %llu dropped (-2); sampled p50 %.3f us, p99 %.3f us, p99.99 %.3f us; %llu calls of 50 us "
        "or more, %llu of %llu spin steps; the calling thread was preempted %ld times and slept %ld "
        "times; backlog delivered %.0f ms after the host read again; %s; %llu bad",
        label, static_cast<unsigned long long>(calls), static_cast<unsigned long long>(queued_in_stall),
        static_cast<unsigned long long>(dropped), percentile(lat, 0.5), percentile(lat, 0.99),
        percentile(lat, 0.9999), static_cast<unsigned long long>(slow),
        static_cast<unsigned long long>(spin_slow), static_cast<unsigned long long>(spins),
        ru1.ru_nivcsw - ru0.ru_nivcsw, ru1.ru_nvcsw - ru0.ru_nvcsw, catch_up_ms,
        recovered ? "recovered (1000 more sent and received)" : "NOT RECOVERED",
        static_cast<unsigned long long>(bad));
    row("9 stalled host: longest SendMsg call (baseline: the longest spin step as long as a call, meanwhile)",
        "us", longest, spin_longest, longest / spin_longest, "< 50 us",
        longest < 50.0 && recovered && bad == 0, note);
}

// Sends a file of `total` bytes in chunks of `chunk` bytes as upload messages; seconds from the first
// chunk to the result. Fails unless the result is 0 and the file has every byte.
double upload_run(BenchLink* link, PeerStats* st, const std::string& path, size_t total, size_t chunk) {
    std::vector<uint8_t> body(kFrameMax);
    std::string text = make_text(chunk);
    uint32_t n = static_cast<uint32_t>(path.size() + 1);
    st->upload_result.store(-1);
    uint64_t t0 = now_ns();
    uint64_t seq = 0;
    for (size_t off = 0; off < total; off += chunk) {
        size_t d = std::min(chunk, total - off);
        uint8_t* b = body.data();
        put_le64(b, ++seq);
        put_le32(b + 8, n);
        memcpy(b + 12, path.c_str(), n);
        put_le64(b + 12 + n, total);
        b[20 + n] = 0;
        put_le32(b + 21 + n, static_cast<uint32_t>(d + 1));
        memcpy(b + 25 + n, text.data(), d);
        b[25 + n + d] = 0;
        if (!link->send_message(kUploadReq, 0, b, 25 + n + d + 1))
            die("upload send failed");
    }
    uint8_t* b = body.data();
    put_le64(b, ++seq);
    put_le32(b + 8, n);
    memcpy(b + 12, path.c_str(), n);
    put_le64(b + 12 + n, total);
    b[20 + n] = 1;
    if (!link->send_message(kUploadReq, 0, b, 21 + n))
        die("upload send failed");
    if (!st->wait([&] { return st->upload_result.load() != -1; }))
        die("no upload result");
    uint64_t t1 = st->upload_done_ns.load();
    struct stat sb;
    if (st->upload_result.load() != 0 || ::stat(path.c_str(), &sb) != 0 ||
        static_cast<size_t>(sb.st_size) != total)
        die("upload result or file wrong");
    return static_cast<double>(t1 - t0) / 1e9;
}

void figure_upload(Context* c, const char* label) {
    const size_t total = 16u << 20, chunk = 60000;
    std::vector<double> lib, base;
    std::string lib_path = c->dir + "/upload_lib.txt", raw_path = c->dir + "/upload_raw.txt";
    int rounds = std::max(3, c->rounds / 2);
    auto lib_run = [&] {
        return static_cast<double>(total) /
               upload_run(c->lib.link(), c->lib.stats(), lib_path, total, chunk) / 1e6;
    };
    auto raw_run = [&] {
        return static_cast<double>(total) /
               upload_run(c->raw_up_host.get(), &c->raw_up_stats, raw_path, total, chunk) / 1e6;
    };
    alternate(rounds, lib_run, raw_run, &lib, &base);
    double ml = median(lib), mb = median(base);
    char note[160];
    snprintf(note, sizeof(note), "%s; 16 MiB in 60000-byte chunks, first chunk to result", label);
    row("5 file upload", "MB/s", ml, mb, ml / mb, ">= 0.50", ml / mb >= 0.5, note);
    ::unlink(lib_path.c_str());
    ::unlink(raw_path.c_str());
}

// The queue size of figure 10's idle guest.
const int kIdleQueueKb = 16384;

std::string exe_dir() {
    char buf[4096];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
    if (n <= 0)
        die("cannot read /proc/self/exe");
    buf[n] = 0;
    std::string s(buf);
    return s.substr(0, s.rfind('/'));
}

// Child: figures 1 to 5 in this process's configuration (its config.ini sets the log level).
// `log_target` is figure 1's least ratio and `round_trip_target` figure 4's largest (0: none); the other
// figures have their targets when figure 1 has one.
int run_child(const char* label, const std::string& figures, double log_target, double round_trip_target) {
    bool targets = log_target > 0;
    auto want = [&](char f) { return figures.find(f) != std::string::npos; };
    Context c;
    c.dir = exe_dir();
    c.api = load_library();
    if (!c.lib.listen())
        die("listen failed");
    c.lib.start();
    connect_guest(c.api, &c.lib);

    int host_fd, guest_fd;
    if (!loopback_pair(&host_fd, &guest_fd))
        die("loopback pair failed");
    c.raw_log_host.reset(new BenchLink(host_fd));
    c.raw_log_fd = guest_fd;
    c.raw_log.reset(new RawLogSender(guest_fd));
    c.threads.emplace_back([&] { drain(c.raw_log_host.get(), &c.raw_log_stats); });
    if (!loopback_pair(&host_fd, &guest_fd))
        die("loopback pair failed");
    c.raw_op_host.reset(new BenchLink(host_fd));
    c.raw_op_guest.reset(new BenchLink(guest_fd));
    c.threads.emplace_back([&] { drain(c.raw_op_host.get(), &c.raw_op_stats); });
    c.threads.emplace_back([&] { raw_operate_answerer(c.raw_op_guest.get()); });
    if (!loopback_pair(&host_fd, &guest_fd))
        die("loopback pair failed");
    c.raw_up_host.reset(new BenchLink(host_fd));
    c.raw_up_guest.reset(new BenchLink(guest_fd));
    c.threads.emplace_back([&] { drain(c.raw_up_host.get(), &c.raw_up_stats); });
    c.threads.emplace_back([&] { raw_upload_receiver(c.raw_up_guest.get()); });

    if (const char* rounds = getenv("QOR_BENCH_ROUNDS"))
        c.rounds = std::max(1, atoi(rounds));
    if (want('1'))
        figure_log(&c, label, "1 log forwarding", 64, kLogCount, 1, 1, log_target, false);
    if (want('2'))
        figure_log(&c, label, "2 concurrent log forwarding (vs 1's baseline)", 64, kLogCount, kThreads, 1,
                   targets ? 0.8 : 0.0, false);
    if (want('b'))
        figure_log(&c, label, "2b concurrent log forwarding (vs 8 raw threads, one mutex)", 64, kLogCount,
                   kThreads, kThreads, 0.0, false);
    if (want('3'))
        figure_log(&c, label, "3 large messages", 60000, kLargeCount, 1, 1, targets ? 0.8 : 0.0, true);
    if (want('4'))
        figure_round_trip(&c, label, kPingsPerRound, round_trip_target);
    if (want('5'))
        figure_upload(&c, label);
    if (want('7'))
        figure_queued(&c, label, "7 queued log forwarding (vs one send per message)", 1, 3.0);
    if (want('8'))
        figure_queued(&c, label, "8 queued concurrent log forwarding (vs 8 raw threads)", kThreads, 2.0);
    if (want('9'))
        figure_stall(&c, label);
    if (want('q'))
        figure_queued(&c, label, "7d queued log forwarding at the default level (vs one send per message)", 1,
                      5.0, false);
    if (want('w') || want('d')) {
        c.wait_mode = want('w');
        figure_queued_large(&c, label,
                            want('w') ? "11 queued large messages, SEND_QUEUE_FULL=wait"
                                      : "11b queued large messages, SEND_QUEUE_FULL=drop (retried)",
                            want('w') ? 0.9 : 0.0);
    }
    fflush(stdout);
    // The library's threads run on; leave without static destructors racing them.
    _exit(0);
}

// ---- figure 6: a connected, idle guest ----

long rss_kib() {
    FILE* f = fopen("/proc/self/status", "r");
    if (f == nullptr)
        return -1;
    char line[256];
    long kib = -1;
    while (fgets(line, sizeof(line), f) != nullptr) {
        if (strncmp(line, "VmRSS:", 6) == 0)
            kib = strtol(line + 6, nullptr, 10);
    }
    fclose(f);
    return kib;
}

// Private memory of the process (Private_Clean + Private_Dirty of /proc/self/smaps_rollup): what no other
// process shares, file pages it wrote to and anonymous pages it touched.
long private_kib() {
    FILE* f = fopen("/proc/self/smaps_rollup", "r");
    if (f == nullptr)
        return -1;
    char line[256];
    long kib = 0;
    while (fgets(line, sizeof(line), f) != nullptr) {
        if (strncmp(line, "Private_Clean:", 14) == 0)
            kib += strtol(line + 14, nullptr, 10);
        else if (strncmp(line, "Private_Dirty:", 14) == 0)
            kib += strtol(line + 14, nullptr, 10);
    }
    fclose(f);
    return kib;
}

// Times the threads of this process other than the calling one have been switched in since they started
// (voluntary and involuntary context switches from /proc/self/task/*/status): each is one wake-up.
uint64_t other_threads_wakeups() {
    uint64_t sum = 0;
    DIR* dir = opendir("/proc/self/task");
    if (dir == nullptr)
        return 0;
    std::string self = std::to_string(static_cast<long>(syscall(SYS_gettid)));
    while (dirent* e = readdir(dir)) {
        if (e->d_name[0] == '.' || self == e->d_name)
            continue;
        std::string path = std::string("/proc/self/task/") + e->d_name + "/status";
        FILE* f = fopen(path.c_str(), "r");
        if (f == nullptr)
            continue;
        char line[256];
        char name[64] = "";
        uint64_t mine = 0;
        while (fgets(line, sizeof(line), f) != nullptr) {
            if (strncmp(line, "Name:", 5) == 0)
                sscanf(line + 5, " %63[^\n]", name);
            else if (strncmp(line, "voluntary_ctxt_switches:", 24) == 0)
                mine += strtoull(line + 24, nullptr, 10);
            else if (strncmp(line, "nonvoluntary_ctxt_switches:", 27) == 0)
                mine += strtoull(line + 27, nullptr, 10);
        }
        fclose(f);
        sum += mine;
        if (getenv("QOR_BENCH_VERBOSE") != nullptr)
            fprintf(stderr, "  thread %s (%s): %llu switches\n", e->d_name, name,
                    static_cast<unsigned long long>(mine));
    }
    closedir(dir);
    return sum;
}

double cpu_seconds() {
    rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// One mapping of /proc/self/smaps with its resident and private kilobytes (Private_Clean + Private_Dirty).
// A file's page counts as private only while no other process maps it, so the resident figure is the
// steadier one for the library's and libsodium's files on a shared machine.
struct Mapping {
    unsigned long start = 0, end = 0;
    char perms[8] = "";
    char name[160] = "";
    long rss_kib = 0;
    long private_kib = 0;
};
// Fixed room, so that taking a snapshot allocates nothing that the figure would count.
struct MapSnapshot {
    Mapping maps[1024];
    int count = 0;
};

void read_smaps(MapSnapshot* snap) {
    snap->count = 0;
    FILE* f = fopen("/proc/self/smaps", "r");
    if (f == nullptr)
        return;
    char line[512];
    Mapping* cur = nullptr;
    while (fgets(line, sizeof(line), f) != nullptr) {
        unsigned long start = 0, end = 0;
        char perms[8] = "";
        int name_at = 0;
        if (sscanf(line, "%lx-%lx %7s %*s %*s %*s %n", &start, &end, perms, &name_at) == 3 && name_at > 0) {
            if (snap->count == 1024)
                break;
            cur = &snap->maps[snap->count++];
            *cur = Mapping();
            cur->start = start;
            cur->end = end;
            snprintf(cur->perms, sizeof(cur->perms), "%s", perms);
            snprintf(cur->name, sizeof(cur->name), "%s", line + name_at);
            cur->name[strcspn(cur->name, "\n")] = 0;
        } else if (cur != nullptr && strncmp(line, "Rss:", 4) == 0) {
            cur->rss_kib = strtol(line + 4, nullptr, 10);
        } else if (cur != nullptr &&
                   (strncmp(line, "Private_Clean:", 14) == 0 || strncmp(line, "Private_Dirty:", 14) == 0)) {
            cur->private_kib += strtol(line + 14, nullptr, 10);
        }
    }
    fclose(f);
}

// The stack pointer of each other thread (from /proc/self/task/*/syscall: every library thread sleeps in
// a system call while idle), so that the dump can say whose stack a mapping is.
struct ThreadStack {
    unsigned long sp = 0;
    char name[32] = "";
};

int read_thread_stacks(ThreadStack* out, int room) {
    int n = 0;
    DIR* dir = opendir("/proc/self/task");
    if (dir == nullptr)
        return 0;
    while (dirent* e = readdir(dir)) {
        if (e->d_name[0] == '.' || n == room)
            continue;
        char path[320], line[512];
        snprintf(path, sizeof(path), "/proc/self/task/%s/syscall", e->d_name);
        FILE* f = fopen(path, "r");
        if (f == nullptr)
            continue;
        unsigned long v[8] = {};
        if (fgets(line, sizeof(line), f) != nullptr && sscanf(line, "%*s %lx %lx %lx %lx %lx %lx %lx", &v[0],
                                                              &v[1], &v[2], &v[3], &v[4], &v[5], &v[6]) == 7)
            out[n].sp = v[6];
        fclose(f);
        snprintf(path, sizeof(path), "/proc/self/task/%s/comm", e->d_name);
        f = fopen(path, "r");
        if (f != nullptr) {
            if (fgets(out[n].name, sizeof(out[n].name), f) != nullptr)
                out[n].name[strcspn(out[n].name, "\n")] = 0;
            fclose(f);
        }
        ++n;
    }
    closedir(dir);
    return n;
}

// With QOR_BENCH_VERBOSE set, the idle child lists to stderr every mapping whose private memory changed
// between the two snapshots (a mapping is matched by its start address and name), and whose stack each is.
void print_smaps_diff(const MapSnapshot& before, const MapSnapshot& after) {
    ThreadStack stacks[32];
    int nstacks = read_thread_stacks(stacks, 32);
    long total = 0;
    fprintf(stderr, "private memory by mapping (KiB: private before -> after, delta; resident after)\n");
    for (int i = 0; i < after.count; ++i) {
        const Mapping& m = after.maps[i];
        long was = 0, rss_was = 0;
        for (int j = 0; j < before.count; ++j)
            if (before.maps[j].start == m.start && strcmp(before.maps[j].name, m.name) == 0) {
                was = before.maps[j].private_kib;
                rss_was = before.maps[j].rss_kib;
            }
        if (m.private_kib == was && m.rss_kib == rss_was)
            continue;
        char whose[64] = "";
        for (int t = 0; t < nstacks; ++t)
            if (stacks[t].sp >= m.start && stacks[t].sp < m.end)
                snprintf(whose, sizeof(whose), " [stack of %s]", stacks[t].name);
        fprintf(stderr, "  %012lx %8lu KiB %s %5ld -> %5ld %+5ld  rss %5ld  %s%s\n", m.start,
                (m.end - m.start) / 1024, m.perms, was, m.private_kib, m.private_kib - was, m.rss_kib, m.name,
                whose);
        total += m.private_kib - was;
    }
    for (int j = 0; j < before.count; ++j) {
        const Mapping& b = before.maps[j];
        bool kept = false;
        for (int i = 0; i < after.count && !kept; ++i)
            kept = after.maps[i].start == b.start && strcmp(after.maps[i].name, b.name) == 0;
        if (!kept && b.private_kib != 0) {
            fprintf(stderr, "  %012lx %8lu KiB %s %5ld -> gone      %s\n", b.start, (b.end - b.start) / 1024,
                    b.perms, b.private_kib, b.name);
            total -= b.private_kib;
        }
    }
    fprintf(stderr, "  total %+ld KiB\n", total);
}

int run_idle_child(int port, int seconds, int messages) {
    const bool verbose = getenv("QOR_BENCH_VERBOSE") != nullptr;
    static MapSnapshot maps_before, maps_after;
    if (verbose)
        read_smaps(&maps_before);
    long before = rss_kib();
    long private_before = private_kib();
    GuestApi api = load_library();
    api.RegisterStartFunc(bench_start);
    if (api.ConnectToMonitor("127.0.0.1", port, "bench-idle", false) != 0)
        die("idle login failed");
    // Figure 6c: a guest that has been busy before it went quiet (what stays resident of its buffers).
    std::string text = make_text(64);
    for (int i = 0; i < messages; ++i) {
        put_prefix(&text[0], 0, static_cast<uint32_t>(i));
        if (api.SendMsg(kLevel, kTopic, text.c_str(), 0) != 0)
            die("idle child: SendMsg failed");
    }
    std::this_thread::sleep_for(std::chrono::seconds(2));
    long after = rss_kib();
    long private_after = private_kib();
    if (verbose) {
        read_smaps(&maps_after);
        print_smaps_diff(maps_before, maps_after);
    }
    double c0 = cpu_seconds();
    uint64_t k0 = other_threads_wakeups();
    auto w0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    double c1 = cpu_seconds();
    uint64_t k1 = other_threads_wakeups();
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - w0).count();
    double added_mib = static_cast<double>(after - before) / 1024.0;
    double cpu_pct = (c1 - c0) / wall * 100.0;
    double private_mib = static_cast<double>(private_after - private_before) / 1024.0;
    double wakeups = static_cast<double>(k1 - k0) / wall;
    printf("IDLE %ld %ld %.4f %.6f %.3f %.4f %.3f\n", before, after, added_mib, cpu_pct, c1 - c0, private_mib,
           wakeups);
    fflush(stdout);
    _exit(0);
}

// ---- the parent: folders, configurations and children ----

std::string self_path() {
    char buf[4096];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
    if (n <= 0)
        die("cannot read /proc/self/exe");
    buf[n] = 0;
    return buf;
}

bool copy_file(const std::string& from, const std::string& to) {
    int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0700);
    bool ok = in >= 0 && out >= 0;
    char buf[1 << 16];
    while (ok) {
        ssize_t n = ::read(in, buf, sizeof(buf));
        if (n == 0)
            break;
        ok = n > 0 && ::write(out, buf, static_cast<size_t>(n)) == n;
    }
    if (in >= 0)
        ::close(in);
    if (out >= 0)
        ::close(out);
    return ok;
}

struct Secrets {
    std::string password;
    std::string public_key_hex;
};

Secrets make_secrets() {
    if (sodium_init() < 0)
        die("libsodium");
    unsigned char pk[crypto_box_PUBLICKEYBYTES], sk[crypto_box_SECRETKEYBYTES];
    crypto_box_keypair(pk, sk);
    sodium_memzero(sk, sizeof(sk));
    unsigned char pw[8];
    randombytes_buf(pw, sizeof(pw));
    char hex[2 * crypto_box_PUBLICKEYBYTES + 1];
    Secrets s;
    sodium_bin2hex(hex, sizeof(hex), pw, sizeof(pw));
    s.password = hex;
    sodium_bin2hex(hex, sizeof(hex), pk, sizeof(pk));
    s.public_key_hex = hex;
    return s;
}

// Makes <root>/<name> with a copy of this program and a config.ini; returns the copy's path.
std::string prepare(const std::string& root, const char* name, const char* log_level_line,
                    const Secrets& secrets) {
    std::string dir = root + "/" + name;
    if (::mkdir(dir.c_str(), 0700) != 0)
        die("mkdir failed");
    std::string exe = dir + "/qor_bench";
    if (!copy_file(self_path(), exe))
        die("copy of the program failed");
    std::string ini = dir + "/config.ini";
    int fd = ::open(ini.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        die("config.ini");
    std::string text = std::string(log_level_line) +
                       "HEART_BEAT=15\nCLIENT_ID=1\nHOST_PASSWORD=" + secrets.password +
                       "\nHOST_PUBLIC_KEY=" + secrets.public_key_hex + "\n";
    if (::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
        die("config.ini write");
    ::close(fd);
    return exe;
}

int run_process(const std::vector<std::string>& args, std::string* output) {
    int pipefd[2] = {-1, -1};
    if (output != nullptr && pipe(pipefd) != 0)
        die("pipe");
    pid_t pid = fork();
    if (pid < 0)
        die("fork");
    if (pid == 0) {
        if (output != nullptr) {
            dup2(pipefd[1], 1);
            ::close(pipefd[0]);
            ::close(pipefd[1]);
        }
        std::vector<char*> argv;
        for (const auto& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    if (output != nullptr) {
        ::close(pipefd[1]);
        char buf[4096];
        ssize_t n;
        while ((n = ::read(pipefd[0], buf, sizeof(buf))) > 0)
            output->append(buf, static_cast<size_t>(n));
        ::close(pipefd[0]);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

int remove_entry(const char* path, const struct stat*, int, struct FTW*) {
    return ::remove(path);
}

int run_parent(int argc, char** argv) {
    bool keep = false;
    int idle_seconds = 10;
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--keep") == 0)
            keep = true;
        else if (strcmp(argv[i], "--idle-seconds") == 0 && i + 1 < argc)
            idle_seconds = atoi(argv[++i]);
    }
    const char* tmp = getenv("TMPDIR");
    std::string templ = std::string(tmp != nullptr && *tmp ? tmp : "/tmp") + "/qor-bench-XXXXXX";
    std::vector<char> root_buf(templ.begin(), templ.end());
    root_buf.push_back(0);
    if (mkdtemp(root_buf.data()) == nullptr)
        die("mkdtemp failed");
    std::string root = root_buf.data();
    Secrets secrets = make_secrets();

    printf("qor_bench: libqormonitorguestapi against the raw socket limit on loopback\n");
    printf("online cores: %ld; library: %s\n\n", sysconf(_SC_NPROCESSORS_ONLN), QOR_BENCH_LIBRARY);
    printf("| figure | library (median) | baseline (median) | ratio | target | result | notes |\n");
    printf("|---|---|---|---|---|---|---|\n");
    fflush(stdout);

    int failures = 0;
    // QOR_BENCH_ONLY=<name>,<name>... runs only those configurations (level3, default, flushed, queued,
    // queued-default, queued-wait, queued-drop, idle, idle-busy, idle-queued; and info14, figures 1 and 4 at
    // LOG_LEVEL=3, which runs only when named: the ceiling of the default-level rows in the same run).
    const char* only = getenv("QOR_BENCH_ONLY");
    auto wanted = [only](const char* name) {
        if (only == nullptr || *only == '\0')
            return true;
        std::string list = std::string(",") + only + ",";
        return list.find(std::string(",") + name + ",") != std::string::npos;
    };
    if (wanted("level3")) {
        std::string info = prepare(root, "level3", "LOG_LEVEL=3\n", secrets);
        failures += run_process({info, "--child", "LOG_LEVEL=3", "12b345", "0.85", "1.3"}, nullptr) != 0;
    }
    if (only != nullptr && wanted("info14")) {
        std::string info14 = prepare(root, "info14", "LOG_LEVEL=3\n", secrets);
        failures +=
            run_process({info14, "--child", "LOG_LEVEL=3 (no log line per call)", "14"}, nullptr) != 0;
    }
    if (wanted("default")) {
        std::string deflt = prepare(root, "default", "", secrets);
        failures += run_process({deflt, "--child", "default level (4)", "14", "0.7", "0"}, nullptr) != 0;
    }
    if (wanted("flushed")) {
        std::string flushed = prepare(root, "flushed", "LOG_FLUSH_MS=5\n", secrets);
        failures += run_process({flushed, "--child", "default level (4), LOG_FLUSH_MS=5", "14", "0.9", "1.1"},
                                nullptr) != 0;
    }
    if (wanted("queued")) {
        std::string queued = prepare(root, "queued", "LOG_LEVEL=3\nSEND_QUEUE_KB=16384\n", secrets);
        failures += run_process({queued, "--child", "LOG_LEVEL=3, SEND_QUEUE_KB=16384", "789"}, nullptr) != 0;
    }
    auto child = [&](const char* name, const char* config, const char* label, const char* figures) {
        if (!wanted(name))
            return;
        std::string exe = prepare(root, name, config, secrets);
        failures += run_process({exe, "--child", label, figures}, nullptr) != 0;
    };
    child("queued-default", "SEND_QUEUE_KB=16384\nLOG_FLUSH_MS=5\n",
          "default level, SEND_QUEUE_KB=16384, LOG_FLUSH_MS=5", "q");
    child("queued-wait", "LOG_LEVEL=3\nSEND_QUEUE_KB=4096\nSEND_QUEUE_FULL=wait\n",
          "LOG_LEVEL=3, SEND_QUEUE_KB=4096, SEND_QUEUE_FULL=wait", "w");
    child("queued-drop", "LOG_LEVEL=3\nSEND_QUEUE_KB=4096\n", "LOG_LEVEL=3, SEND_QUEUE_KB=4096 (drop)", "d");

    // Figures 6 and 10: the peer lives in this process, so that the guest's process holds only the library.
    auto idle_figure = [&](const char* name, const char* config, bool queue, int traffic = 0) {
        if (!wanted(name))
            return;
        std::string idle = prepare(root, name, config, secrets);
        HostPeer peer;
        if (!peer.listen())
            die("listen failed");
        peer.start();
        std::string out;
        int rc = run_process({idle, "--idle", std::to_string(peer.port()), std::to_string(idle_seconds),
                              std::to_string(traffic)},
                             &out);
        uint64_t received = peer.stats()->logs.load();
        uint64_t heartbeats = peer.stats()->heartbeats.load();
        peer.stop();
        long before = 0, after = 0;
        double added = 0, pct = 0, cpu = 0, private_added = 0, wakeups = 0;
        if (rc != 0 || sscanf(out.c_str(), "IDLE %ld %ld %lf %lf %lf %lf %lf", &before, &after, &added, &pct,
                              &cpu, &private_added, &wakeups) != 7) {
            fprintf(stderr, "idle child failed: %s\n", out.c_str());
            ++failures;
            return;
        }
        if (traffic > 0) {
            // Only the memory that the busy spell left behind: buffers walked end to end stay resident.
            char note[240];
            snprintf(note, sizeof(note),
                     "%s; %d 64-byte messages forwarded (%llu reached the peer) right after the login, then "
                     "2 s quiet; Private_Clean + Private_Dirty of smaps_rollup",
                     "LOG_LEVEL=3", traffic, static_cast<unsigned long long>(received));
            row("6c idle guest after a busy spell: private memory added", "MiB", private_added, 0.4,
                private_added / 0.4, "-", true, note);
            return;
        }
        // The queue's room (twice its size: what waits and what is being sent) is made resident when the
        // link starts, on purpose; the row counts what the library adds beyond it.
        const double queue_mib = queue ? 2.0 * kIdleQueueKb / 1024.0 : 0.0;
        char note[240];
        snprintf(note, sizeof(note), "%s; resident %ld KiB before loading, %ld KiB connected%s", config,
                 before, after, queue ? ", of which the queue's room is 2 x SEND_QUEUE_KB" : "");
        for (char* p = note; *p; ++p)
            if (*p == '\n')
                *p = ' ';
        added -= queue_mib;
        row(queue ? "10 idle guest with the send queue: resident memory added beyond the queue's room"
                  : "6 idle guest: resident memory added",
            "MiB", added, 4.0, added / 4.0, "< 4 MiB", added < 4.0, note);
        snprintf(note, sizeof(note), "%.4f s of CPU over %d idle s; %llu heartbeats reached the peer%s", cpu,
                 idle_seconds, static_cast<unsigned long long>(heartbeats),
                 queue ? "; the sender thread sleeps while its queue is empty" : "");
        row(queue ? "10 idle guest with the send queue: CPU" : "6 idle guest: CPU", "% of a core", pct, 0.2,
            pct / 0.2, "< 0.2 %", pct < 0.2, note);
        // Private memory: what the library adds that no other process shares (the queue's room counted
        // apart, as above). Wake-ups: context switches of the library's threads, per second, against two
        // plus one per heartbeat (HEART_BEAT=15).
        private_added -= queue_mib;
        snprintf(
            note, sizeof(note),
            "%s; Private_Clean + Private_Dirty of smaps_rollup, before loading and "
            "2 s after the login%s",
            queue ? "LOG_LEVEL=3 SEND_QUEUE_KB=16384" : "LOG_LEVEL=3",
            queue ? "; the queue's room (2 x 16 MiB, written once at the link's start) not counted" : "");
        row(queue ? "10 idle guest with the send queue: private memory added beyond the queue's room"
                  : "6 idle guest: private memory added",
            "MiB", private_added, 0.4, private_added / 0.4, "<= 0.4 MiB", private_added <= 0.4, note);
        // The peer sends a heartbeat every second (each wakes the session thread); the guest's own go out in
        // the maintenance round.
        const double wake_target = 2.0 + 1.0;
        snprintf(note, sizeof(note),
                 "voluntary + involuntary context switches of every thread but the idle main thread over %d "
                 "idle s; the peer sends one heartbeat a second; target 2 + 1 per heartbeat",
                 idle_seconds);
        row(queue ? "10 idle guest with the send queue: wake-ups" : "6 idle guest: wake-ups", "/s", wakeups,
            wake_target, wakeups / wake_target, "<= 3 /s", wakeups <= wake_target, note);
    };
    idle_figure("idle", "LOG_LEVEL=3\n", false);
    idle_figure("idle-busy", "LOG_LEVEL=3\n", false, 40000);
    idle_figure("idle-queued", ("LOG_LEVEL=3\nSEND_QUEUE_KB=" + std::to_string(kIdleQueueKb) + "\n").c_str(),
                true);
    printf(
        "\nRatios are library/baseline (for latency and idle cost a smaller ratio is better); the\n"
        "baseline of figure 6 is the target itself. Every library and baseline message was decoded and\n"
        "checked by the peer; 'bad' counts those that were not intact.\n");
    if (!keep)
        nftw(root.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
    else
        printf("folders kept in %s\n", root.c_str());
    return failures == 0 ? 0 : 1;
}

}  // namespace
}  // namespace qor_bench

int main(int argc, char** argv) {
    setvbuf(stdout, nullptr, _IOLBF, 0);
    if (argc >= 4 && strcmp(argv[1], "--child") == 0)
        return qor_bench::run_child(argv[2], argv[3], argc >= 5 ? atof(argv[4]) : 0.0,
                                    argc >= 6 ? atof(argv[5]) : 0.0);
    if (argc >= 4 && strcmp(argv[1], "--idle") == 0)
        return qor_bench::run_idle_child(atoi(argv[2]), atoi(argv[3]), argc >= 5 ? atoi(argv[4]) : 0);
    return qor_bench::run_parent(argc, argv);
}
