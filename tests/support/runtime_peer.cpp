#include "runtime_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>

#include "qbase_socket.h"

namespace QOR {
namespace Test {

bool make_tcp_pair(int* a, int* b) {
    *a = -1;
    *b = -1;
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    if (listener < 0) {
        return false;
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    socklen_t len = sizeof(addr);
    if (bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || listen(listener, 1) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        close(listener);
        return false;
    }
    int client = socket(AF_INET, SOCK_STREAM, 0);
    if (client < 0 || connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        if (client >= 0) {
            close(client);
        }
        close(listener);
        return false;
    }
    int server = accept(listener, nullptr, nullptr);
    close(listener);
    if (server < 0) {
        close(client);
        return false;
    }
    int one = 1;
    setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    *a = client;
    *b = server;
    return true;
}

namespace {

ProbeSessionTCP* session_over(int fd) {
    Base::QOSocket* socket = new Base::QOSocket(Base::QOR_PROTOCOL_TCP, true);
    if (!socket->socket_attach(fd)) {
        delete socket;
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

}  // namespace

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
