// The front of qor-host-sim's web console: one thread that accepts the HTTP connections and holds every
// one that has no whole request yet in one epoll set, and a pool of threads that serve whole requests
// with cpp-httplib's request handling. An idle or slow connection therefore costs a file descriptor and
// a few bytes, never a thread: however many of them a client opens, a request that arrives whole is
// served at once. Bodies are bounded per route before a thread reads them, and small ones are read whole
// by the front thread, so that a body sent byte by byte ties up no thread either.
#ifndef QOR_TOOLS_HOST_SIM_GATE_H_
#define QOR_TOOLS_HOST_SIM_GATE_H_

#include <httplib.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace hostsim {

// cpp-httplib's server with its request handling opened to the gate: the routes, the pre-routing and
// error handlers are set on it as usual, and serve() runs one request on a stream of the gate's.
class GatedServer : public httplib::Server {
  public:
    bool serve(httplib::Stream& stream, bool close_after, bool* client_closes) {
        return process_request(stream, close_after, *client_closes, nullptr);
    }
    // Event streams run while this holds a socket; kInvalid ends them at their next round.
    void set_serving(int fd) { svr_sock_ = fd; }
};

struct GateLimits {
    int header_ms = 5000;          // from the accept (or the last answer) to the whole request header
    int body_ms = 10000;           // for a small body to arrive whole after its header
    int io_ms = 5000;              // one read or write of a request that a thread serves
    size_t max_header = 16384;     // request line and headers
    size_t small_body = 64 << 10;  // bodies up to this size are read whole before a thread takes them
    size_t max_waiting = 512;      // connections held without a thread; beyond, the longest idle is closed
    size_t max_threads = 64;       // threads serving requests (event streams included)
    int max_large_bodies = 2;      // larger bodies being received at once; beyond, 503
    int max_requests = 100;        // requests on one connection before it is closed
    // The largest body that a request line may carry (method, path without the query).
    std::function<size_t(const std::string&, const std::string&)> body_limit;
};

class HttpGate {
  public:
    HttpGate(GatedServer* server, const GateLimits& limits);
    ~HttpGate();
    HttpGate(const HttpGate&) = delete;
    HttpGate& operator=(const HttpGate&) = delete;

    // Binds to host:port (port 0: any free port) and starts the front thread. False with `error` set.
    bool start(const std::string& host, int port, std::string* error);
    int port() const { return port_; }
    // Ends event streams, closes every connection and joins every thread. Requests being served finish
    // first (each bounded by io_ms and by its own call's time).
    void stop();

    struct Conn;

  private:
    void run();
    void accept_all();
    void read_conn(Conn* c);
    void examine(Conn* c);
    void dispatch(Conn* c);
    void refuse(Conn* c, int status, const char* reason, const std::string& text, size_t drain);
    void wait_for_request(Conn* c);
    void close_conn(Conn* c);
    void evict_one();
    void take_returned();
    void work();

    GatedServer* server_;
    const GateLimits lim_;
    int listen_fd_ = -1;
    int epoll_fd_ = -1;
    int wake_fd_ = -1;
    int port_ = 0;
    std::thread thread_;
    std::atomic<bool> stopping_{false};
    std::map<int, std::unique_ptr<Conn>> conns_;  // by descriptor; only the front thread changes it
    size_t waiting_ = 0;                          // connections in the epoll set
    int large_ = 0;                               // large bodies being received (front thread)

    // Between the front thread and the pool.
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<Conn*> ready_;
    std::vector<Conn*> returned_;
    std::vector<std::thread> workers_;
    size_t idle_workers_ = 0;
    bool workers_stop_ = false;
};

}  // namespace hostsim

#endif  // QOR_TOOLS_HOST_SIM_GATE_H_
