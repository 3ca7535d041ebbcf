// The web console's front thread and its pool of request threads (see host_sim_gate.h).
#include "host_sim_gate.h"

#include <arpa/inet.h>
#include <malloc.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace hostsim {

namespace {

int64_t mono_ms() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

std::string lower(std::string s) {
    for (char& c : s)
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return s;
}

std::string json_text(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\')
            out.push_back('\\');
        out.push_back(c);
    }
    return out + "\"";
}

void address_of(int fd, bool peer, std::string& ip, int& port) {
    sockaddr_storage a = {};
    socklen_t len = sizeof a;
    int rc = peer ? getpeername(fd, reinterpret_cast<sockaddr*>(&a), &len)
                  : getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ip.clear();
    port = 0;
    if (rc != 0)
        return;
    char text[INET6_ADDRSTRLEN] = {};
    if (a.ss_family == AF_INET6) {
        const auto& s6 = reinterpret_cast<const sockaddr_in6&>(a);
        inet_ntop(AF_INET6, &s6.sin6_addr, text, sizeof text);
        port = ntohs(s6.sin6_port);
    } else if (a.ss_family == AF_INET) {
        const auto& s4 = reinterpret_cast<const sockaddr_in&>(a);
        inet_ntop(AF_INET, &s4.sin_addr, text, sizeof text);
        port = ntohs(s4.sin_port);
    }
    ip = text;
}

}  // namespace

// One connection. The front thread owns it while it waits for a request (in the epoll set); a pool
// thread owns it while it serves one, and hands it back through `returned_`.
struct HttpGate::Conn {
    int fd = -1;
    enum State { kHeader, kBody, kDrain, kBusy } state = kHeader;
    std::string in;    // bytes read and not yet taken by a request
    size_t pos = 0;    // where the next request starts in `in`
    size_t need = 0;   // kBody: bytes of `in` (from pos) that make the whole request
    size_t drain = 0;  // kDrain: body bytes still to be read and dropped before the close
    int64_t deadline = 0;
    int64_t idle_since = 0;
    int requests = 0;
    bool large = false;  // its body is one of the large ones being received
    bool close = false;  // set by the pool: close it once it is back
};

namespace {

// A request's bytes for cpp-httplib: first what the front thread read, then the socket, each read and
// write bounded by the gate's time.
class ConnStream : public httplib::Stream {
  public:
    ConnStream(HttpGate::Conn* c, int io_ms) : c_(c), io_ms_(io_ms) {}

    bool is_readable() const override { return c_->pos < c_->in.size() || wait(POLLIN); }
    bool is_writable() const override { return wait(POLLOUT); }

    ssize_t read(char* ptr, size_t size) override {
        if (c_->pos < c_->in.size()) {
            size_t n = std::min(size, c_->in.size() - c_->pos);
            memcpy(ptr, c_->in.data() + c_->pos, n);
            c_->pos += n;
            return static_cast<ssize_t>(n);
        }
        for (;;) {
            if (!wait(POLLIN))
                return -1;
            ssize_t n = recv(c_->fd, ptr, size, 0);
            if (n >= 0 || (errno != EAGAIN && errno != EINTR))
                return n;
        }
    }

    ssize_t write(const char* ptr, size_t size) override {
        size_t done = 0;
        while (done < size) {
            ssize_t n = send(c_->fd, ptr + done, size - done, MSG_NOSIGNAL);
            if (n > 0) {
                done += static_cast<size_t>(n);
                continue;
            }
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 && errno == EAGAIN && wait(POLLOUT))
                continue;
            return -1;
        }
        return static_cast<ssize_t>(size);
    }

    void get_remote_ip_and_port(std::string& ip, int& port) const override {
        address_of(c_->fd, true, ip, port);
    }
    void get_local_ip_and_port(std::string& ip, int& port) const override {
        address_of(c_->fd, false, ip, port);
    }
    socket_t socket() const override { return c_->fd; }

  private:
    // Whether the socket is ready for `what` within the time; a peer that has closed or reset is not
    // (so an event stream whose reader has gone ends at its next round).
    bool wait(short what) const {
        pollfd p = {c_->fd, static_cast<short>(what | POLLRDHUP), 0};
        int rc;
        do {
            rc = poll(&p, 1, io_ms_);
        } while (rc < 0 && errno == EINTR);
        if (rc <= 0 || (p.revents & (POLLERR | POLLHUP | POLLNVAL)))
            return false;
        if (what == POLLOUT && (p.revents & POLLRDHUP))
            return false;
        return (p.revents & what) != 0 || (what == POLLIN && (p.revents & POLLRDHUP));
    }

    HttpGate::Conn* c_;
    int io_ms_;
};

}  // namespace

HttpGate::HttpGate(GatedServer* server, const GateLimits& limits) : server_(server), lim_(limits) {}

HttpGate::~HttpGate() {
    stop();
}

bool HttpGate::start(const std::string& host, int port, std::string* error) {
    addrinfo hints = {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    addrinfo* list = nullptr;
    std::string service = std::to_string(port);
    int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
    if (rc != 0) {
        *error = "cannot listen on " + host + " (HTTP): " + gai_strerror(rc);
        return false;
    }
    std::string why = "no address";
    for (addrinfo* a = list; a && listen_fd_ < 0; a = a->ai_next) {
        int fd = socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) {
            why = strerror(errno);
            continue;
        }
        int one = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (a->ai_family == AF_INET6)
            setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
        if (bind(fd, a->ai_addr, a->ai_addrlen) != 0 || listen(fd, 128) != 0) {
            why = strerror(errno);
            close(fd);
            continue;
        }
        listen_fd_ = fd;
    }
    freeaddrinfo(list);
    if (listen_fd_ < 0) {
        *error = "cannot listen on " + host + ":" + service + " (HTTP): " + why;
        return false;
    }
    std::string ip;
    address_of(listen_fd_, false, ip, port_);
    epoll_fd_ = epoll_create1(EPOLL_CLOEXEC);
    wake_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (epoll_fd_ < 0 || wake_fd_ < 0) {
        *error = std::string("cannot set up the HTTP server: ") + strerror(errno);
        return false;
    }
    epoll_event ev = {};
    ev.events = EPOLLIN;
    ev.data.fd = listen_fd_;
    epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, listen_fd_, &ev);
    ev.data.fd = wake_fd_;
    epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, wake_fd_, &ev);
    server_->set_serving(listen_fd_);
    thread_ = std::thread([this] { run(); });
    return true;
}

void HttpGate::stop() {
    if (!thread_.joinable())
        return;
    stopping_ = true;
    server_->set_serving(-1);
    uint64_t one = 1;
    ssize_t w = write(wake_fd_, &one, sizeof one);
    (void)w;
    thread_.join();
    {
        std::lock_guard<std::mutex> lock(mu_);
        workers_stop_ = true;
    }
    cv_.notify_all();
    for (auto& t : workers_)
        t.join();
    workers_.clear();
    for (auto& kv : conns_)
        close(kv.first);
    conns_.clear();
    close(listen_fd_);
    close(epoll_fd_);
    close(wake_fd_);
    listen_fd_ = epoll_fd_ = wake_fd_ = -1;
}

void HttpGate::run() {
    epoll_event events[64];
    int64_t next_scan = 0;
    while (!stopping_) {
        int n = epoll_wait(epoll_fd_, events, 64, 200);
        for (int i = 0; i < n && !stopping_; ++i) {
            int fd = events[i].data.fd;
            if (fd == listen_fd_) {
                accept_all();
            } else if (fd == wake_fd_) {
                uint64_t v;
                ssize_t r = read(wake_fd_, &v, sizeof v);
                (void)r;
                take_returned();
            } else {
                auto it = conns_.find(fd);
                if (it != conns_.end() && it->second->state != Conn::kBusy)
                    read_conn(it->second.get());
            }
        }
        int64_t now = mono_ms();
        if (now < next_scan)
            continue;
        next_scan = now + 100;
        std::vector<Conn*> late;
        for (auto& kv : conns_)
            if (kv.second->state != Conn::kBusy && now >= kv.second->deadline)
                late.push_back(kv.second.get());
        for (Conn* c : late)
            close_conn(c);
    }
    // Requests being served finish on their threads; what waits for one is closed by stop().
}

void HttpGate::accept_all() {
    for (;;) {
        int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EMFILE || errno == ENFILE) {
                // Out of descriptors: make room rather than let the backlog stall every client.
                if (waiting_ == 0)
                    return;
                evict_one();
                continue;
            }
            return;
        }
        while (waiting_ >= lim_.max_waiting)
            evict_one();
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        auto c = std::make_unique<Conn>();
        c->fd = fd;
        Conn* p = c.get();
        conns_[fd] = std::move(c);
        epoll_event ev = {};
        ev.events = EPOLLIN | EPOLLRDHUP;
        ev.data.fd = fd;
        epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ev);
        ++waiting_;
        p->state = Conn::kHeader;
        p->idle_since = mono_ms();
        p->deadline = p->idle_since + lim_.header_ms;
    }
}

// Closes the connection that has waited longest for its request (it has sent the least of one).
void HttpGate::evict_one() {
    Conn* oldest = nullptr;
    for (auto& kv : conns_) {
        Conn* c = kv.second.get();
        if (c->state == Conn::kHeader && (!oldest || c->idle_since < oldest->idle_since))
            oldest = c;
    }
    if (!oldest) {
        for (auto& kv : conns_) {
            Conn* c = kv.second.get();
            if (c->state != Conn::kBusy && (!oldest || c->idle_since < oldest->idle_since))
                oldest = c;
        }
    }
    if (oldest)
        close_conn(oldest);
}

void HttpGate::close_conn(Conn* c) {
    if (c->state != Conn::kBusy) {
        epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, c->fd, nullptr);
        --waiting_;
    }
    if (c->large)
        --large_;
    int fd = c->fd;
    close(fd);
    conns_.erase(fd);
}

void HttpGate::read_conn(Conn* c) {
    char buf[16384];
    for (;;) {
        ssize_t n = recv(c->fd, buf, sizeof buf, 0);
        if (n > 0) {
            if (c->state == Conn::kDrain) {
                size_t k = static_cast<size_t>(n);
                c->drain = k >= c->drain ? 0 : c->drain - k;
                if (c->drain == 0)
                    return close_conn(c);
                continue;
            }
            c->in.append(buf, static_cast<size_t>(n));
            // Never more than one request's worth: the rest waits in the socket.
            size_t held = c->in.size() - c->pos;
            if (held > lim_.max_header + lim_.small_body)
                break;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno == EAGAIN)
            break;
        // The peer closed (or failed). A whole request that came before its end is still served.
        if (n == 0 && c->state != Conn::kDrain && c->in.size() > c->pos) {
            int fd = c->fd;
            examine(c);  // may close it
            auto it = conns_.find(fd);
            if (it == conns_.end() || it->second->state == Conn::kBusy)
                return;
        }
        return close_conn(c);
    }
    if (c->state != Conn::kDrain)
        examine(c);
}

// Decides what a connection's bytes make: nothing yet, a request for the pool, or a refusal.
void HttpGate::examine(Conn* c) {
    const char* base = c->in.data() + c->pos;
    size_t held = c->in.size() - c->pos;
    if (c->state == Conn::kBody) {
        if (held >= c->need)
            dispatch(c);
        return;
    }
    // Blank lines before a request are allowed; skip them.
    while (held > 0 && (*base == '\r' || *base == '\n')) {
        ++c->pos;
        ++base;
        --held;
    }
    std::string head(base, std::min(held, lim_.max_header + 4));
    size_t end = head.find("\r\n\r\n");
    size_t end_len = 4;
    size_t lf = head.find("\n\n");
    if (lf != std::string::npos && (end == std::string::npos || lf < end)) {
        end = lf;
        end_len = 2;
    }
    if (end == std::string::npos) {
        if (held > lim_.max_header)
            refuse(c, 431, "Request Header Fields Too Large",
                   "the request's header is larger than " + std::to_string(lim_.max_header) + " bytes",
                   1 << 20);
        return;
    }
    if (end > lim_.max_header)
        return refuse(c, 431, "Request Header Fields Too Large",
                      "the request's header is larger than " + std::to_string(lim_.max_header) + " bytes",
                      1 << 20);
    size_t header_len = end + end_len;
    // The request line: METHOD PATH VERSION.
    size_t eol = head.find('\n');
    std::string line = head.substr(0, eol);
    size_t sp1 = line.find(' ');
    size_t sp2 = sp1 == std::string::npos ? std::string::npos : line.find(' ', sp1 + 1);
    std::string method = sp1 == std::string::npos ? line : line.substr(0, sp1);
    std::string path = sp2 == std::string::npos ? "" : line.substr(sp1 + 1, sp2 - sp1 - 1);
    path = path.substr(0, path.find('?'));
    // The headers that decide the body's size.
    uint64_t length = 0;
    bool have_length = false, bad_length = false, coded = false;
    size_t at = eol == std::string::npos ? header_len : eol + 1;
    while (at < end) {
        size_t next = head.find('\n', at);
        if (next == std::string::npos || next > end)
            next = end;
        std::string h = head.substr(at, next - at);
        at = next + 1;
        size_t colon = h.find(':');
        if (colon == std::string::npos)
            continue;
        std::string name = lower(h.substr(0, colon));
        std::string value = h.substr(colon + 1);
        value.erase(0, value.find_first_not_of(" \t"));
        while (!value.empty() && (value.back() == '\r' || value.back() == ' ' || value.back() == '\t'))
            value.pop_back();
        if (name == "content-length") {
            char* e = nullptr;
            errno = 0;
            unsigned long long v = strtoull(value.c_str(), &e, 10);
            if (value.empty() || *e != '\0' || errno != 0 || value[0] == '-' || (have_length && v != length))
                bad_length = true;
            length = v;
            have_length = true;
        } else if (name == "transfer-encoding") {
            coded = true;
        }
    }
    if (coded)
        return refuse(c, 411, "Length Required",
                      "send the request's body with a Content-Length, not in chunks", 1 << 20);
    if (bad_length)
        return refuse(c, 400, "Bad Request", "the Content-Length is not a number", 0);
    size_t limit = lim_.body_limit ? lim_.body_limit(method, path) : 0;
    if (length > limit)
        return refuse(c, 413, "Payload Too Large",
                      "the request is too large: this call takes at most " + std::to_string(limit) + " bytes",
                      static_cast<size_t>(std::min<uint64_t>(length, 64u << 20)));
    if (length <= lim_.small_body) {
        c->need = header_len + static_cast<size_t>(length);
        if (held >= c->need)
            return dispatch(c);
        c->state = Conn::kBody;
        c->deadline = mono_ms() + lim_.body_ms;
        return;
    }
    if (large_ >= lim_.max_large_bodies)
        return refuse(c, 503, "Service Unavailable",
                      "the console is receiving " + std::to_string(large_) +
                          " large bodies already; send this one when they are in",
                      static_cast<size_t>(length));
    ++large_;
    c->large = true;
    dispatch(c);
}

// Answers a request itself and closes its connection once the body that is on its way has been read
// (so that the client, still sending, gets to read the answer instead of a reset).
void HttpGate::refuse(Conn* c, int status, const char* reason, const std::string& text, size_t drain) {
    std::string body = "{\"error\":" + json_text(text) + "}\n";
    std::string out = "HTTP/1.1 " + std::to_string(status) + " " + reason +
                      "\r\nContent-Type: application/json\r\nCache-Control: no-store\r\nContent-Length: " +
                      std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    ssize_t n = send(c->fd, out.data(), out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    (void)n;
    shutdown(c->fd, SHUT_WR);
    size_t held = c->in.size() - c->pos;
    c->in.clear();
    c->pos = 0;
    c->drain = drain > held ? drain - held : 0;
    if (c->drain == 0)
        return close_conn(c);
    c->state = Conn::kDrain;
    c->deadline = mono_ms() + lim_.body_ms;
}

void HttpGate::dispatch(Conn* c) {
    epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, c->fd, nullptr);
    --waiting_;
    c->state = Conn::kBusy;
    bool spawn = false;
    {
        std::lock_guard<std::mutex> lock(mu_);
        ready_.push_back(c);
        if (idle_workers_ < ready_.size() && workers_.size() < lim_.max_threads) {
            spawn = true;
            ++idle_workers_;  // counted as idle until it takes its first request
        }
    }
    if (spawn)
        workers_.emplace_back([this] { work(); });
    cv_.notify_one();
}

// A connection back from the pool: closed, or waiting for its next request.
void HttpGate::wait_for_request(Conn* c) {
    if (c->large) {
        c->large = false;
        --large_;
    }
    if (c->close || stopping_)
        return close_conn(c);  // still kBusy: in no epoll set
    // What the request left unread starts the next one.
    c->in.erase(0, c->pos);
    c->pos = 0;
    c->state = Conn::kHeader;
    c->idle_since = mono_ms();
    c->deadline = c->idle_since + lim_.header_ms;
    while (waiting_ >= lim_.max_waiting)
        evict_one();
    epoll_event ev = {};
    ev.events = EPOLLIN | EPOLLRDHUP;
    ev.data.fd = c->fd;
    epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, c->fd, &ev);
    ++waiting_;
    if (!c->in.empty())
        examine(c);
}

void HttpGate::take_returned() {
    std::vector<Conn*> back;
    {
        std::lock_guard<std::mutex> lock(mu_);
        back.swap(returned_);
    }
    for (Conn* c : back)
        wait_for_request(c);
}

void HttpGate::work() {
    for (;;) {
        Conn* c = nullptr;
        {
            std::unique_lock<std::mutex> lock(mu_);
            cv_.wait(lock, [this] { return workers_stop_ || !ready_.empty(); });
            if (ready_.empty())
                return;
            c = ready_.front();
            ready_.pop_front();
            --idle_workers_;
        }
        ConnStream stream(c, lim_.io_ms);
        bool client_closes = false;
        ++c->requests;
        bool last = stopping_ || c->requests >= lim_.max_requests;
        bool ok = server_->serve(stream, last, &client_closes);
        c->close = !ok || client_closes || last;
        if (c->large)
            malloc_trim(0);  // what parsing a large body took goes back to the system
        {
            std::lock_guard<std::mutex> lock(mu_);
            returned_.push_back(c);
            ++idle_workers_;
        }
        uint64_t one = 1;
        ssize_t w = write(wake_fd_, &one, sizeof one);
        (void)w;
    }
}

}  // namespace hostsim
