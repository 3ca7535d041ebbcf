/*
 * Wraps TCP and UDP sockets in OSSocket and bounds name lookups, connects and transfers with
 * time-outs. Connect turns an address literal or a looked-up name into a list of addresses and
 * tries them in turn under one deadline, while Accept passes its new descriptor to another
 * OSSocket through socket_attach. The descriptor sits in an atomic that holds -1 when there is
 * none. The connect time-out, the send stall time and the resolver are process-wide atomics, read
 * at the time of use. Failing system calls are mostly recorded with set_last_error, and the return
 * value tells the caller how to go on.
 */
#include "qbase_os_socket.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "qbase_error.h"
#include "qbase_time.h"
#include "qbase_types.h"

namespace QOR {
namespace Base {

namespace {

// Second bound on a pending connect besides the deadline: at most 49 rounds, each ending in a
// pause when the connection is still in progress.
const int kConnectRounds = 49;
const int kListenBacklog = 128;

// Relaxed access is enough for these two settings, because no other data is published through
// them.
std::atomic<int> g_connect_timeout_ms{SOCKET_CONNECT_TIMEOUT_MS};
std::atomic<int> g_send_stall_ms{SEND_STALL_MS_DEFAULT};

// The message goes through "%s", so a percent sign in it is not taken as a format.
void record(const char* file, int line, const char* msg) {
    set_last_error(file, line, BASE_ERROR_SOCKET, "%s", msg);
}
// A macro, so that the recorded file and line are those of the failing call and not of record
// itself.
#define SOCK_FAIL(msg) record(__FILE__, __LINE__, msg)

bool set_nonblocking(int fd, int on) {
    return ioctl(fd, FIONBIO, &on) == 0;
}

// Splits milliseconds into the two timeval fields: 2500 becomes 2 s and 500000 us. The limit
// applies to blocking sends on this descriptor.
void set_send_timeout(int fd) {
    int ms = socket_send_timeout_ms();
    timeval tv;
    tv.tv_sec = ms / 1000;
    tv.tv_usec = (ms % 1000) * 1000;
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
}

// Accepts dotted IPv4 text only and returns false for null. The structure is overwritten even when
// parsing fails.
bool parse_addr(const char* ip, uint16_t port, sockaddr_in* addr) {
    memset(addr, 0, sizeof(*addr));
    addr->sin_family = AF_INET;
    addr->sin_port = htons(port);
    return ip != nullptr && inet_pton(AF_INET, ip, &addr->sin_addr) == 1;
}

// Returns a buffer owned by the calling thread. It stays valid until the next call on that thread,
// so a caller that needs the text longer must copy it.
const char* addr_text(const sockaddr_storage& addr) {
    thread_local char text[INET6_ADDRSTRLEN];
    std::string out;
    if (!sockaddr_text(addr, &out) || out.size() >= sizeof(text))
        return nullptr;
    // The size check above leaves room for the terminating zero, which the extra byte copies.
    memcpy(text, out.c_str(), out.size() + 1);
    return text;
}

// The address of the connection's peer (peer) or of its local end; false when the system cannot tell or
// the address is neither IPv4 nor IPv6.
bool socket_name(int fd, bool peer, sockaddr_storage* addr) {
    // Passed in as the room available; sockaddr_storage is large enough for either family. A
    // descriptor of -1 makes both calls fail, so the callers need no check of their own.
    socklen_t len = sizeof(*addr);
    sockaddr* name = reinterpret_cast<sockaddr*>(addr);
    int rc = peer ? getpeername(fd, name, &len) : getsockname(fd, name, &len);
    return rc == 0 && (addr->ss_family == AF_INET || addr->ss_family == AF_INET6);
}

// The port in host byte order, or 0 for a family that is neither IPv4 nor IPv6.
uint16_t sockaddr_port(const sockaddr_storage& addr) {
    if (addr.ss_family == AF_INET)
        return ntohs(reinterpret_cast<const sockaddr_in&>(addr).sin_port);
    if (addr.ss_family == AF_INET6)
        return ntohs(reinterpret_cast<const sockaddr_in6&>(addr).sin6_port);
    return 0;
}

// connect is given the length of the family's own structure, not that of the larger
// sockaddr_storage.
socklen_t sockaddr_len(const sockaddr_storage& addr) {
    return addr.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
}

// getaddrinfo over both families in the system's order, for the socket type of the connection.
int system_resolver(const char* name, uint16_t port, int sock_type, std::vector<sockaddr_storage>* addrs,
                    std::string* error) {
    addrinfo hints;
    memset(&hints, 0, sizeof(hints));
    hints.ai_family = AF_UNSPEC;
    // Without a socket type getaddrinfo would list the same address once for each type.
    hints.ai_socktype = sock_type == QOR_PROTOCOL_UDP ? SOCK_DGRAM : SOCK_STREAM;
    addrinfo* list = nullptr;
    // No service is passed, so the entries come back without a port; the loop below fills it in.
    int rc = ::getaddrinfo(name, nullptr, &hints, &list);
    // For EAI_SYSTEM the real cause is in errno; the other codes have a text of their own.
    if (rc != 0) {
        *error = rc == EAI_SYSTEM ? strerror(errno) : gai_strerror(rc);
        return rc;
    }
    for (addrinfo* a = list; a != nullptr; a = a->ai_next) {
        // Leaves out families the rest of the code cannot connect to and keeps the copy below
        // within sockaddr_storage.
        if ((a->ai_family != AF_INET && a->ai_family != AF_INET6) || a->ai_addrlen > sizeof(sockaddr_storage))
            continue;
        sockaddr_storage one;
        memset(&one, 0, sizeof(one));
        memcpy(&one, a->ai_addr, a->ai_addrlen);
        if (one.ss_family == AF_INET)
            reinterpret_cast<sockaddr_in&>(one).sin_port = htons(port);
        else
            reinterpret_cast<sockaddr_in6&>(one).sin6_port = htons(port);
        addrs->push_back(one);
    }
    freeaddrinfo(list);
    // A list with no usable family counts as an unknown name, so a result of 0 comes with at least
    // one address.
    if (addrs->empty()) {
        *error = gai_strerror(EAI_NONAME);
        return EAI_NONAME;
    }
    return 0;
}

std::atomic<os_resolver_t> g_resolver{system_resolver};

// What a resolution thread and its waiter share; whoever leaves last frees it.
struct Resolution {
    // Guards the fields below. The lookup thread fills them under it, and the waiter reads the
    // results only once done is true.
    std::mutex mutex;
    std::condition_variable done_cv;
    bool done = false;
    int rc = 0;
    std::vector<sockaddr_storage> addrs;
    std::string error;
};

// Before a send (type 2) or receive (type 1) with a time-out: waits for readiness. 1 when the transfer may
// go ahead, 0 on time-out and -1 when the wait failed, both recorded as "<op> function timeouted." and
// "<op> function failed.". A wait that returned without the descriptor ready lets the transfer try.
int wait_for_transfer(OSSocket* sock, int type, int timeout, const char* op) {
    // Without a time-out there is no poll; the transfer call itself then waits or not, as the
    // descriptor's mode says.
    if (timeout <= 0)
        return 1;
    int ready = sock->socket_select(type, timeout);
    if (ready == 0) {
        set_last_error(__FILE__, __LINE__, BASE_ERROR_SOCKET, "%s function timeouted.", op);
        return 0;
    }
    if (ready == -1) {
        set_last_error(__FILE__, __LINE__, BASE_ERROR_SOCKET, "%s function failed.", op);
        return -1;
    }
    return 1;
}

// Result of a send or peek: the bytes moved, or 0 when none were and -1 on failure, both recorded as
// "<op> function failed.".
// One sendmsg of count ranges, repeated when a signal interrupts it; what sendmsg returns.
ssize_t send_gathered(int fd, const struct iovec* iov, int count, int flags) {
    msghdr msg;
    memset(&msg, 0, sizeof(msg));
    // The msghdr field is not const, but sendmsg only reads the ranges.
    msg.msg_iov = const_cast<struct iovec*>(iov);
    msg.msg_iovlen = static_cast<size_t>(count);
    ssize_t n;
    do {
        // A call that fails with EINTR has sent nothing, so repeating it cannot send bytes twice.
        n = ::sendmsg(fd, &msg, flags);
    } while (n < 0 && errno == EINTR);
    return n;
}

// Turns a raw count into the caller's int: 512 stays 512, while 0 and negative results are
// recorded first and come back as 0 and -1.
int transfer_result(ssize_t n, const char* op) {
    if (n <= 0) {
        set_last_error(__FILE__, __LINE__, BASE_ERROR_SOCKET, "%s function failed.", op);
        return n < 0 ? -1 : 0;
    }
    return static_cast<int>(n);
}

// Waits are measured on the monotonic clock (never the time-out clock of tests: these are the kernel's
// own waits), so that a change of the system time cannot stretch them.
int64_t now_ms() {
    return static_cast<int64_t>(get_mono_msec());
}

}  // namespace

void set_connect_timeout_ms(int ms) {
    // Values below 1 become 1. A Connect already running keeps the deadline it computed at its
    // start.
    g_connect_timeout_ms.store(ms < 1 ? 1 : ms, std::memory_order_relaxed);
}
int connect_timeout_ms() {
    return g_connect_timeout_ms.load(std::memory_order_relaxed);
}
void set_send_stall_ms(int ms) {
    // The floor of 2 keeps the halved value of socket_send_timeout_ms at 1 or more; a zero
    // SO_SNDTIMEO would mean waiting without limit.
    g_send_stall_ms.store(ms < 2 ? 2 : ms, std::memory_order_relaxed);
}
int send_stall_ms() {
    return g_send_stall_ms.load(std::memory_order_relaxed);
}
int socket_send_timeout_ms() {
    // Half the stall time, so 5000 gives 2500. A socket takes the value once, in Connect or
    // Accept; later changes do not reach sockets already open.
    return send_stall_ms() / 2;
}

void set_os_resolver(os_resolver_t resolver) {
    // Null brings the system resolver back. A lookup that has already loaded the old pointer
    // finishes with it.
    g_resolver.store(resolver != nullptr ? resolver : system_resolver);
}

// Writes to out only on success.
bool sockaddr_text(const sockaddr_storage& addr, std::string* out) {
    char text[INET6_ADDRSTRLEN] = {0};
    if (addr.ss_family == AF_INET) {
        const sockaddr_in& v4 = reinterpret_cast<const sockaddr_in&>(addr);
        if (inet_ntop(AF_INET, &v4.sin_addr, text, sizeof(text)) == nullptr)
            return false;
    } else if (addr.ss_family == AF_INET6) {
        const sockaddr_in6& v6 = reinterpret_cast<const sockaddr_in6&>(addr);
        // An IPv4 peer on an IPv6 socket shows up as a mapped address. It is printed in plain
        // dotted form, taken from the last four of the 16 bytes, so that the same host has one
        // spelling.
        if (IN6_IS_ADDR_V4MAPPED(&v6.sin6_addr)) {
            in_addr v4;
            memcpy(&v4, v6.sin6_addr.s6_addr + 12, sizeof(v4));
            if (inet_ntop(AF_INET, &v4, text, sizeof(text)) == nullptr)
                return false;
        } else if (inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof(text)) == nullptr) {
            return false;
        }
    } else {
        return false;
    }
    *out = text;
    return true;
}

int resolve_host_name(const char* name, uint16_t port, int sock_type, int timeout_ms,
                      std::vector<sockaddr_storage>* addrs, std::string* error) {
    // getaddrinfo has no time-out of its own (a resolver that does not answer holds it for its own
    // retries, 30 s and more): it runs on a thread of its own, and the caller stops waiting at the bound.
    std::shared_ptr<Resolution> r = std::make_shared<Resolution>();
    // Copied because the thread can outlive the caller and its name buffer.
    std::string host(name);
    os_resolver_t resolver = g_resolver.load();
    try {
        // Everything is captured by value, including the shared_ptr, and the thread is detached:
        // the caller may return while the lookup is still running.
        std::thread([r, host, port, sock_type, resolver] {
            std::vector<sockaddr_storage> found;
            std::string text;
            // Runs on local variables and without the lock. wait_for must take the mutex again
            // before it can return, so a lock held here would keep the caller past its time-out.
            int rc = resolver(host.c_str(), port, sock_type, &found, &text);
            std::lock_guard<std::mutex> lock(r->mutex);
            r->rc = rc;
            r->addrs.swap(found);
            r->error = text;
            r->done = true;
            r->done_cv.notify_all();
        }).detach();
    } catch (const std::system_error&) {
        *error = "no thread for the name lookup";
        // The std::thread constructor throws when no thread can be started; the caller gets an
        // error code instead of the exception.
        return EAI_SYSTEM;
    }
    std::unique_lock<std::mutex> lock(r->mutex);
    // The predicate covers an answer that came before the wait began as well as spurious wake-ups.
    // A time-out of zero or less only checks whether the answer is already there.
    if (!r->done_cv.wait_for(lock, std::chrono::milliseconds(timeout_ms > 0 ? timeout_ms : 0),
                             [&] { return r->done; })) {
        *error = "no answer within " + std::to_string(timeout_ms) + " ms";
        // On time-out addrs stays untouched. A late answer goes into the shared Resolution, which
        // is freed when the thread drops the last reference.
        return 1;
    }
    *error = r->error;
    addrs->swap(r->addrs);
    return r->rc;
}

// recv_timeout_ms_ mirrors the descriptor's SO_RCVTIMEO: 0 for none, a positive number for the
// value Recv set, and -1 for unknown after socket_attach.
OSSocket::OSSocket(int sock_type, bool auto_delete)
    : sock_type_(sock_type), auto_delete_(auto_delete), os_socket_(-1), recv_timeout_ms_(0) {}

OSSocket::~OSSocket() {
    Close();
}

void OSSocket::Close() {
    // The exchange hands the descriptor to exactly one caller, so repeated or concurrent calls
    // close it once.
    int fd = os_socket_.exchange(-1, std::memory_order_acq_rel);
    if (fd >= 0)
        ::close(fd);
}

// Ends both directions, which wakes calls blocked on a connected socket, but keeps the descriptor.
// Close is still needed to release it.
void OSSocket::Shutdown() {
    int fd = os_socket_.load(std::memory_order_acquire);
    if (fd >= 0)
        ::shutdown(fd, SHUT_RDWR);
}

bool OSSocket::socket_create() {
    return socket_create(AF_INET);
}

// A descriptor that is already open is kept and counts as success, whatever its family. Connect
// therefore closes after each failed attempt, so that the next address gets a socket of its own
// family.
bool OSSocket::socket_create(int family) {
    if (os_socket() >= 0)
        return true;
    int fd;
    if (sock_type_ == QOR_PROTOCOL_TCP) {
        // SOCK_CLOEXEC keeps the descriptor from being inherited by programs started with exec.
        fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    } else if (sock_type_ == QOR_PROTOCOL_UDP) {
        fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    } else {
        set_last_error(__FILE__, __LINE__, BASE_ERROR_SOCKET, "socket type(%d) is not supported.",
                       sock_type_);
        return false;
    }
    if (fd < 0) {
        SOCK_FAIL("socket function failed.");
        return false;
    }
    // A new descriptor has no receive time-out. A value left from the previous one would make Recv
    // skip setting it and block without a bound.
    recv_timeout_ms_ = 0;
    os_socket_.store(fd, std::memory_order_release);
    return true;
}

// IPv4 only. Port 0 lets the system choose a port, which is how Connect uses it.
bool OSSocket::socket_bind(const char* ip, uint16_t port) {
    sockaddr_in addr;
    if (!parse_addr(ip, port, &addr) ||
        ::bind(os_socket(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        set_last_error(__FILE__, __LINE__, BASE_ERROR_SOCKET, "bind function failed(%s:%d).",
                       ip ? ip : "(null)", port);
        return false;
    }
    return true;
}

bool OSSocket::socket_listen() {
    if (::listen(os_socket(), kListenBacklog) != 0) {
        SOCK_FAIL("listen function failed.");
        return false;
    }
    return true;
}

// Takes ownership of s only when it returns true; on refusal the descriptor is still the caller's
// to close.
bool OSSocket::socket_attach(int s) {
    if (os_socket() >= 0)
        return false;
    int type = 0;
    socklen_t len = sizeof(type);
    // The type comes from the descriptor itself. If it cannot be read, the type given to the
    // constructor stays.
    if (getsockopt(s, SOL_SOCKET, SO_TYPE, &type, &len) == 0) {
        sock_type_ = type == SOCK_DGRAM ? QOR_PROTOCOL_UDP : (type == SOCK_STREAM ? QOR_PROTOCOL_TCP : type);
    }
    // Matches no positive time-out, so the first timed Recv sets its own.
    recv_timeout_ms_ = -1;
    os_socket_.store(s, std::memory_order_release);
    return true;
}

// Type 1 waits for readable, other values for writable. Returns a positive count when ready, 0 on
// time-out, which includes a time-out of zero or less, and -1 on failure.
int OSSocket::socket_select(int type, int timeout) {
    int64_t remain = timeout;
    int64_t noted = now_ms();
    for (;;) {
        int64_t now = now_ms();
        // After a signal only the rest is waited for: with a time-out of 1000 interrupted after
        // 300 ms, the next poll gets 700.
        remain -= now - noted;
        noted = now;
        if (remain <= 0)
            return 0;
        pollfd pfd;
        // Read again in each round, so that a Close between two polls is noticed.
        pfd.fd = os_socket();
        pfd.events = type == 1 ? POLLIN : POLLOUT;
        pfd.revents = 0;
        if (pfd.fd < 0) {
            // No descriptor (closed meanwhile): the wait fails as it would on a closed descriptor.
            errno = EBADF;
            SOCK_FAIL("select function fail.");
            return -1;
        }
        int n = ::poll(&pfd, 1, static_cast<int>(remain));
        if (n == 0) {
            set_last_error(__FILE__, __LINE__, BASE_ERROR_SOCKET, "select timeout(%d).", timeout);
            return 0;
        }
        if (n < 0) {
            if (errno == EINTR)
                continue;
            SOCK_FAIL("select function fail.");
            return n;
        }
        // poll reports a bad descriptor as a ready one, with a positive count; here it becomes an
        // ordinary failure.
        if (pfd.revents & POLLNVAL) {
            errno = EBADF;
            SOCK_FAIL("select function fail.");
            return -1;
        }
        // Like select, an error or hang-up counts as ready: the next call on the descriptor reports it.
        if (pfd.revents & (pfd.events | POLLERR | POLLHUP))
            return n;
        return SOCKET_SELECT_NOT_READY;
    }
}

bool OSSocket::socket_connect(const char* ip, uint16_t port) {
    sockaddr_in addr;
    if (!parse_addr(ip, port, &addr)) {
        errno = EINVAL;
        SOCK_FAIL("connect function fail");
        return false;
    }
    return socket_connect(reinterpret_cast<sockaddr*>(&addr), sizeof(addr), now_ms() + connect_timeout_ms());
}

// The deadline is a point on the now_ms clock, not a duration. It can bound the attempt only on a
// non-blocking descriptor, as Connect sets up; on a blocking one the first connect does the
// waiting itself.
bool OSSocket::socket_connect(const sockaddr* addr, socklen_t len, int64_t deadline_ms) {
    int fd = os_socket();
    if (::connect(fd, addr, len) == 0)
        return true;
    if (errno != EINPROGRESS && errno != EALREADY && errno != EINTR && errno != EAGAIN) {
        // Refused or unreachable at once; a second connect would only start a new attempt.
        SOCK_FAIL("connect function fail");
        return false;
    }
    for (int round = 0; round < kConnectRounds; ++round) {
        // With a deadline of 9000 and the clock at 8200, this round may wait 800 ms.
        int64_t remain = deadline_ms - now_ms();
        if (remain <= 0 || socket_select(2, static_cast<int>(remain)) <= 0)
            return false;
        int pending = 0;
        socklen_t plen = sizeof(pending);
        // Writable only means that the attempt has ended or moved on; SO_ERROR tells whether it
        // failed, and reading it clears it.
        if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &pending, &plen) == 0 && pending != 0) {
            errno = pending;
            SOCK_FAIL("connect function fail");
            return false;
        }
        // Asking again confirms the result: success or EISCONN means the connection stands.
        if (::connect(fd, addr, len) == 0 || errno == EISCONN)
            return true;
        if (errno != EINPROGRESS && errno != EALREADY) {
            SOCK_FAIL("connect function fail");
            return false;
        }
        // Without the pause, a descriptor that polls ready while still connecting would use up the
        // rounds at once.
        msleep(100);
    }
    SOCK_FAIL("connect timeout.");
    return false;
}

namespace {

// An IPv6 literal ("::1", "fd00::5"), with port: false for anything else.
bool parse_addr6(const char* ip, uint16_t port, sockaddr_in6* addr) {
    memset(addr, 0, sizeof(*addr));
    addr->sin6_family = AF_INET6;
    addr->sin6_port = htons(port);
    return ip != nullptr && inet_pton(AF_INET6, ip, &addr->sin6_addr) == 1;
}

}  // namespace

bool OSSocket::Connect(const char* ip, uint16_t port, const char* bind) {
    if (ip == nullptr || port == 0)
        return false;
    // Non-empty after a call only if the name lookup was what failed.
    resolve_error_.clear();
    // One deadline for the lookup and all addresses: with 5000 ms and a lookup of 1200 ms, 3800 ms
    // remain for the attempts together.
    const int64_t deadline = now_ms() + connect_timeout_ms();
    std::vector<sockaddr_storage> addrs;
    // An address literal (a dotted IPv4 address, connected as it always was, or an IPv6 one) is its own
    // only address, without the resolver.
    sockaddr_storage one{};
    // A failed IPv4 parse has already written into one. parse_addr6 clears the larger IPv6
    // structure first, so nothing of it is left over.
    if (parse_addr(ip, port, reinterpret_cast<sockaddr_in*>(&one)) ||
        parse_addr6(ip, port, reinterpret_cast<sockaddr_in6*>(&one))) {
        addrs.push_back(one);
    } else {
        std::string error;
        int rc =
            resolve_host_name(ip, port, sock_type_, static_cast<int>(deadline - now_ms()), &addrs, &error);
        if (rc != 0) {
            resolve_error_ = error.empty() ? "no address" : error;
            // The lookup's failure is in its text; an errno from some earlier call would be
            // misleading.
            errno = 0;
            set_last_error(__FILE__, __LINE__, BASE_ERROR_SOCKET, "host name %s does not resolve: %s.", ip,
                           resolve_error_.c_str());
            return false;
        }
    }
    for (size_t i = 0; i < addrs.size(); ++i) {
        const sockaddr_storage& addr = addrs[i];
        // The first address is tried even when the lookup used up the time, since an immediate
        // connect can still succeed.
        if (i > 0 && now_ms() >= deadline)
            break;
        if (!socket_create(addr.ss_family))
            continue;
        int fd = os_socket();
        // Non-blocking during the attempt, so that connect returns at once and the deadline
        // governs the wait.
        if (!set_nonblocking(fd, 1)) {
            SOCK_FAIL("ioctl function fail.");
            Close();
            continue;
        }
        // The local address can only be IPv4, so with one given the IPv6 addresses are passed
        // over.
        if (bind != nullptr && (addr.ss_family != AF_INET || !socket_bind(bind, 0))) {
            Close();
            continue;
        }
        if (!socket_connect(reinterpret_cast<const sockaddr*>(&addr), sockaddr_len(addr), deadline)) {
            Close();
            continue;
        }
        // Back to blocking mode: the send and receive time-outs set on the descriptor have an
        // effect only there.
        if (!set_nonblocking(fd, 0)) {
            SOCK_FAIL("ioctl function fail.");
            Close();
            return false;
        }
        set_send_timeout(fd);
        int on = 1;
        // Lets small writes go out without waiting for earlier data to be acknowledged. On a UDP
        // socket the call fails, which is ignored.
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
        return true;
    }
    return false;
}

bool OSSocket::Listen(const char* ip, uint16_t port) {
    if (port == 0)
        return false;
    if (!socket_create())
        return false;
    // Has to come before the bind, which is where the option is looked at.
    _set_socket_reuseaddr(os_socket());
    if (!socket_bind(ip, port) || !socket_listen()) {
        Close();
        return false;
    }
    return true;
}

// Returns true with new_sock untouched when the time-out passes, so the caller must check whether
// new_sock got a descriptor. A time-out of 0 goes straight to accept, which blocks on a blocking
// listener.
bool OSSocket::Accept(OSSocket* new_sock, int timeout) {
    if (sock_type_ != QOR_PROTOCOL_TCP || new_sock == nullptr)
        return false;
    if (timeout != 0) {
        int ready = socket_select(1, timeout);
        if (ready == 0)
            return true;
        if (ready < 0)
            return false;
    }
    // The flag is given again because an accepted descriptor does not inherit it from the
    // listener.
    int fd = ::accept4(os_socket(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
        SOCK_FAIL("accept function failed.");
        return false;
    }
    set_send_timeout(fd);
    // Refused when new_sock already holds a descriptor; fd then belongs to nobody else and is
    // closed here.
    if (!new_sock->socket_attach(fd)) {
        ::close(fd);
        return false;
    }
    return true;
}

// May send fewer bytes than asked; the caller goes on from the returned count.
int OSSocket::Send(const char* data, int bytes, int timeout) {
    if (os_socket() < 0)
        return -1;
    int ready = wait_for_transfer(this, 2, timeout, "send");
    if (ready <= 0)
        return ready;
    ssize_t n;
    do {
        // With MSG_NOSIGNAL a connection closed by the peer gives an error instead of a SIGPIPE,
        // which would end the process by default.
        n = ::send(os_socket(), data, static_cast<size_t>(bytes), MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    return transfer_result(n, "send");
}

// Sends several ranges in one call. A short count can end in the middle of a range, and the caller
// must resume from there.
int OSSocket::SendV(const struct iovec* iov, int count, int timeout) {
    if (os_socket() < 0)
        return -1;
    int ready = wait_for_transfer(this, 2, timeout, "send");
    if (ready <= 0)
        return ready;
    return transfer_result(send_gathered(os_socket(), iov, count, MSG_NOSIGNAL), "send");
}

// MSG_DONTWAIT keeps this call from blocking even though the descriptor is in blocking mode.
int OSSocket::SendVNow(const struct iovec* iov, int count) {
    if (os_socket() < 0)
        return -1;
    ssize_t n = send_gathered(os_socket(), iov, count, MSG_NOSIGNAL | MSG_DONTWAIT);
    // A full send buffer is no failure: it gives 0 without recording an error, and the caller can
    // try again later.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
        return 0;
    return transfer_result(n, "send");
}

namespace {

// A time-out of 0 removes the limit, which Recv and Peek use to wait without one.
bool set_recv_timeout(int fd, int timeout_ms) {
    timeval tv;
    tv.tv_sec = timeout_ms / 1000;
    tv.tv_usec = (timeout_ms % 1000) * 1000;
    return setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv)) == 0;
}

}  // namespace

// Returns the bytes read, 0 on time-out and -1 on failure. A connection closed by the peer also
// gives -1, unlike in Peek.
int OSSocket::Recv(char* buf, int bytes, int timeout) {
    int fd = os_socket();
    if (fd < 0)
        return -1;
    if (timeout > 0) {
        // The wait and the receive in one call: a blocking recv bounded by the descriptor's receive
        // time-out, which is set once and kept while the callers pass the same time-out (the session's
        // receive slice), instead of a poll before every recv. A descriptor in non-blocking mode, or a
        // signal, returns early; the rest of the time is then waited for with poll as before.
        if (recv_timeout_ms_ == timeout || set_recv_timeout(fd, timeout)) {
            recv_timeout_ms_ = timeout;
            int64_t start = now_ms();
            ssize_t n = ::recv(fd, buf, static_cast<size_t>(bytes), 0);
            if (n > 0)
                return static_cast<int>(n);
            // Saved at once, because later calls such as now_ms may change errno; it is put back
            // before the time-out is recorded.
            int err = errno;
            if (n == 0 || (err != EAGAIN && err != EWOULDBLOCK && err != EINTR)) {
                SOCK_FAIL("recv function failed.");
                return -1;
            }
            int64_t waited = now_ms() - start;
            errno = err;
            // One millisecond of tolerance for clock rounding: with a time-out of 100, a wait
            // measured as 99 counts as complete.
            if (err != EINTR && waited >= timeout - 1) {
                SOCK_FAIL("recv function timeouted.");
                return 0;
            }
            // Leaves at least 1 ms, since 0 would make wait_for_transfer skip its poll. Of 100 ms,
            // a wait of 30 leaves 70, and an interrupted wait of 120 leaves 1.
            timeout -= static_cast<int>(waited < timeout ? waited : timeout - 1);
        }
    } else if (recv_timeout_ms_ > 0 && set_recv_timeout(fd, 0)) {
        recv_timeout_ms_ = 0;  // a receive without time-out waits as long as it takes
    }
    int ready = wait_for_transfer(this, 1, timeout, "recv");
    if (ready <= 0)
        return ready;
    ssize_t n = ::recv(os_socket(), buf, static_cast<size_t>(bytes), 0);
    if (n <= 0) {
        SOCK_FAIL("recv function failed.");
        return -1;
    }
    return static_cast<int>(n);
}

// Copies the bytes but leaves them queued, so the next Recv gets them again.
int OSSocket::Peek(char* buf, int bytes, int timeout) {
    if (os_socket() < 0) {
        errno = EBADF;
        SOCK_FAIL("recv function failed.");
        return -1;
    }
    int ready = wait_for_transfer(this, 1, timeout, "recv");
    if (ready <= 0)
        return ready;
    if (recv_timeout_ms_ > 0 && set_recv_timeout(os_socket(), 0))
        recv_timeout_ms_ = 0;  // Recv's time-out must not cut the wait for all bytes
    ssize_t n = ::recv(os_socket(), buf, static_cast<size_t>(bytes), MSG_PEEK | MSG_WAITALL);
    // 0 can mean a time-out above or, here, a connection closed by the peer.
    return transfer_result(n, "recv");
}

const char* OSSocket::get_peer_addr() const {
    sockaddr_storage addr;
    if (!socket_name(os_socket(), true, &addr))
        return nullptr;
    return addr_text(addr);
}

// Uses the same per-thread buffer as get_peer_addr, so each call overwrites the text returned by
// the other.
const char* OSSocket::get_local_addr() const {
    sockaddr_storage addr;
    if (!socket_name(os_socket(), false, &addr))
        return nullptr;
    return addr_text(addr);
}

uint16_t OSSocket::get_peer_port() const {
    sockaddr_storage addr;
    if (!socket_name(os_socket(), true, &addr))
        return 0;
    return sockaddr_port(addr);
}

// Also tells which port the system chose when the socket was bound to port 0.
uint16_t OSSocket::get_local_port() const {
    sockaddr_storage addr;
    if (!socket_name(os_socket(), false, &addr))
        return 0;
    return sockaddr_port(addr);
}

// POSIX sockets need no process-wide set-up, so this has nothing to do and cannot fail.
bool os_socket_startup() {
    return true;
}

void os_socket_cleanup() {}

// Lets a listener bind its port again while old connections on it are still in TIME_WAIT. Returns
// 0 on success and -1 on failure.
int _set_socket_reuseaddr(int sock) {
    int on = 1;
    return setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
}

}  // namespace Base
}  // namespace QOR
