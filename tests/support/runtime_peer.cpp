/*
 * Supplies the runtime tests with sessions over a loopback connection, captured log lines and
 * memory figures. A session pair starts as two connected descriptors, each wrapped in a socket
 * that passes to its session; send_message can then write through either end. LogCapture registers
 * a callback with a Log; the callback and the query methods share the stored lines under one
 * mutex, and a condition variable wakes waiters.
 */
#include "runtime_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>

#include "peer_net.h"
#include "qbase_socket.h"

namespace QOR {
namespace Test {

bool make_tcp_pair(int* a, int* b) {
    return qor_peer::loopback_pair(a, b);
}

ProbeSessionTCP* session_over(int fd) {
    Base::QOSocket* socket = new Base::QOSocket(Base::QOR_PROTOCOL_TCP, true);
    if (!socket->socket_attach(fd)) {
        delete socket;
        // The socket did not take over fd, so it is closed by hand; once set_socket has run,
        // deleting the session is enough.
        close(fd);
        return nullptr;
    }
    ProbeSessionTCP* session = new ProbeSessionTCP();
    session->set_socket(socket);
    if (!session->Initialize(524288)) {
        delete session;
        return nullptr;
    }
    return session;
}

// The answer is a snapshot: the lock is released at once, and another thread may take it before
// the caller acts.
bool ProbeSessionTCP::read_lock_free() {
    if (!Base::os_mutex_trylock(&read_mutex_)) {
        return false;
    }
    Base::os_mutex_unlock(&read_mutex_);
    return true;
}

bool make_session_pair(SessionPair* pair) {
    int a, b;
    if (!make_tcp_pair(&a, &b)) {
        return false;
    }
    pair->guest = session_over(a);
    pair->peer = session_over(b);
    // Both calls have run by now, so neither descriptor is left without an owner, and deleting a
    // null session does nothing.
    if (pair->guest == nullptr || pair->peer == nullptr) {
        delete pair->guest;
        delete pair->peer;
        pair->guest = nullptr;
        pair->peer = nullptr;
        return false;
    }
    return true;
}

void send_message(Base::Session* session, uint16_t code, const std::string& body) {
    Base::sc_hdr_t hdr = Base::make_sc_hdr(code);
    session->PrepareSend(&hdr);
    if (!body.empty()) {
        session->write(body.data(), static_cast<int>(body.size()));
    }
    session->EndSend();
}

LogCapture::LogCapture(Base::Log* log) : log_(log) {
    log_->set_capture(&LogCapture::on_line, this);
}

// Detaches before the members go away, since the callback reaches them through ctx; the Log must
// outlive this object.
LogCapture::~LogCapture() {
    log_->set_capture(nullptr, nullptr);
}

void LogCapture::on_line(void* ctx, const char* line) {
    LogCapture* self = static_cast<LogCapture*>(ctx);
    std::lock_guard<std::mutex> hold(self->mutex_);
    self->lines_.emplace_back(line);
    self->cond_.notify_all();
}

std::vector<std::string> LogCapture::lines() {
    std::lock_guard<std::mutex> hold(mutex_);
    return lines_;
}

int LogCapture::count(const std::string& text) {
    std::lock_guard<std::mutex> hold(mutex_);
    int n = 0;
    for (const std::string& line : lines_) {
        if (line.find(text) != std::string::npos) {
            ++n;
        }
    }
    return n;
}

bool LogCapture::wait_for(const std::string& text, int timeout_ms, int times) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    std::unique_lock<std::mutex> hold(mutex_);
    for (;;) {
        // Recounts from the first line on every pass, so lines logged before the call count too
        // and a spurious wake-up does no harm.
        int n = 0;
        for (const std::string& line : lines_) {
            if (line.find(text) != std::string::npos) {
                ++n;
            }
        }
        if (n >= times) {
            return true;
        }
        if (cond_.wait_until(hold, deadline) == std::cv_status::timeout) {
            return false;
        }
    }
}

namespace {

bool read_statm(uint64_t* virt, uint64_t* resident) {
    FILE* f = fopen("/proc/self/statm", "r");
    if (f == nullptr) {
        return false;
    }
    unsigned long long v = 0, r = 0;
    bool ok = fscanf(f, "%llu %llu", &v, &r) == 2;
    fclose(f);
    // statm counts in pages: 2560 pages of 4096 bytes give 10485760 bytes.
    long page = sysconf(_SC_PAGESIZE);
    *virt = v * static_cast<uint64_t>(page);
    *resident = r * static_cast<uint64_t>(page);
    return ok;
}

}  // namespace

uint64_t process_virtual_bytes() {
    uint64_t v = 0, r = 0;
    return read_statm(&v, &r) ? v : 0;
}

uint64_t process_resident_bytes() {
    uint64_t v = 0, r = 0;
    return read_statm(&v, &r) ? r : 0;
}

}  // namespace Test
}  // namespace QOR
