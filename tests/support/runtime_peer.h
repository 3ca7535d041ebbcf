// Test helpers of the runtime tests: connected loopback session pairs, messages written by hand through a
// session, a capture of log lines that can be waited on, and process memory readings.
#ifndef QOR_TESTS_SUPPORT_RUNTIME_PEER_H_
#define QOR_TESTS_SUPPORT_RUNTIME_PEER_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "qbase_log.h"
#include "qbase_session_tcp.h"

namespace QOR {
namespace Test {

// Two connected TCP descriptors on 127.0.0.1; false (with both -1) when the system refuses.
bool make_tcp_pair(int* a, int* b);

// A TCP session that can tell whether its read lock is free.
class ProbeSessionTCP : public Base::SessionTCP {
  public:
    // True when no thread holds the read lock (tries it without blocking).
    bool read_lock_free();
};

// A session over the connected descriptor fd, initialised like alloc_session_tcp's sessions and owning its
// socket; nullptr (fd closed) when that fails.
ProbeSessionTCP* session_over(int fd);

// A TCP session over one end of a fresh loopback pair, and the other end as a session too; both are
// initialised like alloc_session_tcp's sessions and own their sockets.
struct SessionPair {
    ProbeSessionTCP* guest = nullptr;  // the side under test
    ProbeSessionTCP* peer = nullptr;   // the test's own side
};
// Creates both sessions (each owns its socket); false when anything fails.
bool make_session_pair(SessionPair* pair);

// One message with `code` and `body` written through `session` (PrepareSend ... EndSend).
void send_message(Base::Session* session, uint16_t code, const std::string& body = std::string());

// Collects the lines that a Log writes (with their newline) until destroyed.
class LogCapture {
  public:
    explicit LogCapture(Base::Log* log);
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<std::string> lines();
    // Number of captured lines containing `text`.
    int count(const std::string& text);
    // Waits until at least `times` lines contain `text`; false after `timeout_ms`.
    bool wait_for(const std::string& text, int timeout_ms, int times = 1);

  private:
    static void on_line(void* ctx, const char* line);

    Base::Log* log_;
    std::mutex mutex_;
    std::condition_variable cond_;
    std::vector<std::string> lines_;
};

// Virtual and resident size of this process in bytes (from /proc/self/statm); 0 when unreadable.
uint64_t process_virtual_bytes();
uint64_t process_resident_bytes();

// Waits until `done()` holds, polling every millisecond; false after `timeout_ms`.
template <typename Pred>
bool wait_until(Pred done, int timeout_ms);

// Milliseconds on the steady clock since `start`.
inline int64_t ms_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
        .count();
}

}  // namespace Test
}  // namespace QOR

#include <thread>

template <typename Pred>
bool QOR::Test::wait_until(Pred done, int timeout_ms) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return done();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

#endif  // QOR_TESTS_SUPPORT_RUNTIME_PEER_H_
