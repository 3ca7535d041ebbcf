// Stress: 16 guest threads forward 10 000 log lines each while the host fires operate requests at the
// guest. The host's side decodes every frame itself, at explicit offsets: frame numbers without gaps,
// messages never interleaved, every log line byte for byte as its thread wrote it and in its thread's
// order, every request answered in order. Meant to run under ThreadSanitizer too.
#include <poll.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "fault_host.h"
#include "login_peer.h"
#include "qor_monitor_guest_api.h"
#include "runtime_peer.h"

namespace {

using login_peer::Bytes;

const int kThreads = 16;
const int kLines = 10000;
const int kCommands = 2000;

std::string line_text(int t, int i) {
    return "thread " + std::to_string(t) + " line " + std::to_string(i) + " " +
           std::string(static_cast<size_t>(i % 200), static_cast<char>('a' + t));
}

// The body that SendMsg(t % 6, "thread-<t>", line_text(t, i), t) must produce.
Bytes expected_log_body(int t, int i) {
    Bytes b;
    login_peer::put_le32(b, static_cast<uint32_t>(t % 6));
    login_peer::put_field(b, "thread-" + std::to_string(t), 32);
    login_peer::put_le32(b, static_cast<uint32_t>(t));
    std::string text = line_text(t, i);
    login_peer::put_le32(b, static_cast<uint32_t>(text.size() + 1));
    login_peer::put_raw(b, text.c_str(), text.size() + 1);
    return b;
}

Bytes operate_request(int32_t operate) {
    Bytes body;
    login_peer::put_field(body, "operator", 16);
    login_peer::put_le32(body, static_cast<uint32_t>(operate));
    return body;
}

int32_t start_cb() {
    return 11;
}
int32_t stop_cb() {
    return 12;
}

// Reads the guest's byte stream and checks it as it comes. Runs on its own thread.
class StreamChecker {
  public:
    explicit StreamChecker(int fd) : fd_(fd) {}

    // Until every expected message has arrived, the stream breaks, or the deadline passes.
    void Run(int timeout_ms) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        next_line_.assign(kThreads, 0);
        std::vector<uint8_t> buf(1 << 20);
        while (!Done() && error_.empty()) {
            if (std::chrono::steady_clock::now() > deadline) {
                error_ = "deadline passed";
                return;
            }
            pollfd pfd{fd_, POLLIN, 0};
            if (poll(&pfd, 1, 100) <= 0)
                continue;
            ssize_t n = recv(fd_, buf.data(), buf.size(), 0);
            if (n <= 0) {
                error_ = "the guest closed the link";
                return;
            }
            reader_.Feed(buf.data(), static_cast<size_t>(n));
            Parse();
        }
    }
    bool Done() const { return logs_ == kThreads * kLines && answers_ == kCommands; }
    const std::string& error() const { return error_; }
    int logs() const { return logs_; }
    int answers() const { return answers_; }
    int heartbeats() const { return heartbeats_; }

  private:
    // Takes every whole message off the reader, which checks the framing itself.
    void Parse() {
        login_peer::Message m;
        while (error_.empty()) {
            qor_peer::WireReader::Status status = reader_.Next(&m);
            if (status == qor_peer::WireReader::kNeedMore)
                return;
            if (status == qor_peer::WireReader::kBroken) {
                error_ = reader_.error();
                return;
            }
            OnMessage(m);
        }
    }

    void OnMessage(const login_peer::Message& m) {
        uint16_t code = m.code;
        const uint8_t* body = m.body.data();
        size_t len = m.body.size();
        if (code == 5) {
            ++heartbeats_;
        } else if (code == 8025) {
            // Which thread and line: the sound index is the thread, its own counter the line.
            if (len < 40) {
                error_ = "short log message";
                return;
            }
            int t = static_cast<int>(login_peer::get_le32(body + 36));
            if (t < 0 || t >= kThreads || next_line_[t] >= kLines) {
                error_ = "log line of an unknown thread or beyond its count";
                return;
            }
            Bytes want = expected_log_body(t, next_line_[t]);
            if (want.size() != len || memcmp(want.data(), body, len) != 0) {
                error_ = "log line " + std::to_string(next_line_[t]) + " of thread " + std::to_string(t) +
                         " differs or is out of order";
                return;
            }
            ++next_line_[t];
            ++logs_;
        } else if (code == 8021) {
            int32_t op = answers_ % 2;
            Bytes req = operate_request(op);
            if (len != 24 || memcmp(body, req.data(), 20) != 0 ||
                login_peer::get_le32(body + 20) != static_cast<uint32_t>(op == 0 ? 11 : 12)) {
                error_ = "answer " + std::to_string(answers_) + " wrong or out of order";
                return;
            }
            ++answers_;
        } else {
            error_ = "unexpected message code " + std::to_string(code);
        }
    }

    int fd_;
    qor_peer::WireReader reader_{4};  // the handshake took frames 1 to 3 (description, login, resume list)
    std::vector<int> next_line_;
    int logs_ = 0;
    int answers_ = 0;
    int heartbeats_ = 0;
    std::string error_;
};

TEST(Stress, SixteenThreadsOfLogLinesWhileTheHostFiresCommands) {
    fault_host::prepare_guest();
    RegisterStartFunc(start_cb);
    RegisterStopFunc(stop_cb);
    fault_host::Host host;
    std::unique_ptr<login_peer::Conn> conn = fault_host::connect_guest(&host);
    ASSERT_TRUE(conn != nullptr);

    StreamChecker checker(conn->fd());
    std::thread reader([&] { checker.Run(240000); });

    std::atomic<int> loggers_done{0};
    std::atomic<int> failed_sends{0};
    std::vector<std::thread> loggers;
    for (int t = 0; t < kThreads; ++t) {
        loggers.emplace_back([t, &loggers_done, &failed_sends] {
            std::string topic = "thread-" + std::to_string(t);
            for (int i = 0; i < kLines; ++i) {
                if (SendMsg(t % 6, topic.c_str(), line_text(t, i).c_str(), t) != 0)
                    failed_sends.fetch_add(1);
            }
            loggers_done.fetch_add(1);
        });
    }
    // The host's commands, spread over the logging; then heartbeats until the loggers are through, so
    // that the guest never sees a silent host.
    std::thread commander([&] {
        int sent = 0;
        while (loggers_done.load() < kThreads || sent < kCommands) {
            if (sent < kCommands) {
                if (!conn->Send(8022, operate_request(sent % 2)))
                    return;
                ++sent;
                std::this_thread::sleep_for(std::chrono::microseconds(500));  // pacing, not a wait
            } else {
                conn->Send(5, Bytes());
                std::this_thread::sleep_for(std::chrono::milliseconds(200));  // pacing, not a wait
            }
        }
    });
    for (std::thread& t : loggers)
        t.join();
    commander.join();
    reader.join();
    EXPECT_EQ(0, failed_sends.load());
    EXPECT_EQ("", checker.error());
    EXPECT_EQ(kThreads * kLines, checker.logs());
    EXPECT_EQ(kCommands, checker.answers());
    EXPECT_EQ(0, fault_host::g_disconnects.load());
    printf("%d log lines and %d answers checked, %d heartbeats among them\n", checker.logs(),
           checker.answers(), checker.heartbeats());
}

}  // namespace
