// qor-host-sim's web console: an HTTP server (cpp-httplib's request handling behind the front thread of
// host_sim_gate.h) on threads of its own that serves the console
// page, a JSON API and a stream of the simulator's events. It never touches the simulator's links: the
// ApiHub is the only meeting point. The simulator's loop publishes every event into the hub's bounded
// ring and takes the API calls queued there; HTTP threads read the ring and wait for their call's answer.
// The loop never waits for an HTTP thread, so a slow or stuck browser cannot stall a guest's link.
#ifndef QOR_TOOLS_HOST_SIM_HTTP_H_
#define QOR_TOOLS_HOST_SIM_HTTP_H_

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "host_sim_json.h"

namespace hostsim {

class GatedServer;
class HttpGate;

// One API request on its way to the simulator's loop, and its answer (an HTTP status and a JSON body).
// The HTTP thread that made it waits in wait(); the loop calls finish() once.
class ApiCall {
  public:
    ApiCall(std::string request, int link, JsonTree args, int timeout_ms)
        : request_(std::move(request)), link_(link), args_(std::move(args)), timeout_ms_(timeout_ms) {}
    const std::string& request() const { return request_; }
    int link() const { return link_; }
    const JsonTree& args() const { return args_; }
    int timeout_ms() const { return timeout_ms_; }

    // The first call wins; later ones are ignored.
    void finish(int status, JsonTree body);
    // Waits up to `ms` for finish(); false on time-out. Then status() and body() hold the answer.
    bool wait(int ms);
    int status() const { return status_; }
    const JsonTree& body() const { return body_; }

  private:
    const std::string request_;
    const int link_;
    const JsonTree args_;
    const int timeout_ms_;
    std::mutex mu_;
    std::condition_variable cv_;
    bool done_ = false;
    int status_ = 0;
    JsonTree body_;
};

// Thread-safe: events from the loop to the event streams, calls from HTTP threads to the loop.
class ApiHub {
  public:
    // The ring keeps at most `max_events` events and `max_bytes` of their text, dropping the oldest.
    ApiHub(size_t max_events = 10000, size_t max_bytes = 32u << 20);
    ~ApiHub();
    ApiHub(const ApiHub&) = delete;
    ApiHub& operator=(const ApiHub&) = delete;

    // Readable whenever calls are queued; the loop polls it. -1 if the hub could not be set up.
    int wake_fd() const { return wake_fd_; }

    // Loop side.
    void publish(const std::string& event_line);
    std::vector<std::shared_ptr<ApiCall>> take_calls();
    // Ends every stream and refuses later calls (answered 503); queued calls are answered 503 too.
    void shut_down();

    // HTTP side. False (and the call answered 503) once the hub is shut down.
    bool post(const std::shared_ptr<ApiCall>& call);
    // Events after sequence number `after`, waiting up to `wait_ms` for the first one. `dropped` counts
    // the events after `after` that left the ring before this reader took them. False once shut down.
    bool read_events(uint64_t after, int wait_ms, std::vector<std::pair<uint64_t, std::string>>* out,
                     uint64_t* dropped);
    uint64_t last_seq();

  private:
    const size_t max_events_;
    const size_t max_bytes_;
    int wake_fd_ = -1;
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::pair<uint64_t, std::string>> ring_;
    size_t ring_bytes_ = 0;
    uint64_t next_seq_ = 1;
    std::vector<std::shared_ptr<ApiCall>> calls_;
    bool shut_ = false;
};

struct HttpOptions {
    std::string host = "127.0.0.1";
    int port = 0;
    std::string token;            // empty: no token asked (only allowed on a loopback address)
    size_t max_body = 16u << 20;  // an upload's body; every other request takes kCommandBodyMax
};

// The largest body of a request other than an upload: a command's few fields.
constexpr size_t kCommandBodyMax = 8u << 10;
// Bodies are JSON objects of a few fields: deeper nesting or more values are refused before they cost
// memory.
constexpr int kBodyMaxDepth = 4;
constexpr size_t kBodyMaxValues = 64;

// Parses a request body: a JSON object within the bounds above. False with `error` set.
bool parse_body(const std::string& text, JsonTree* out, std::string* error);

// Whether `host` names a loopback address (127.0.0.0/8, ::1 or localhost).
bool is_loopback_host(const std::string& host);

class HttpConsole {
  public:
    HttpConsole(const HttpOptions& o, ApiHub* hub);
    ~HttpConsole();
    HttpConsole(const HttpConsole&) = delete;
    HttpConsole& operator=(const HttpConsole&) = delete;

    // Binds and starts serving on a thread of its own. False with `error` set when it cannot bind.
    bool start(std::string* error);
    int port() const { return port_; }
    // Stops serving and joins every HTTP thread; shut the hub down first so event streams end.
    void stop();

  private:
    void routes();
    // Keyed digest of a token or cookie value, for comparisons in constant time.
    std::string digest(const std::string& text) const;
    bool authorised(const std::string& authorization, const std::string& cookie) const;

    HttpOptions opt_;
    ApiHub* hub_;
    std::unique_ptr<GatedServer> server_;
    std::unique_ptr<HttpGate> gate_;
    int port_ = 0;
    unsigned char key_[32] = {};
    std::string token_digest_;
    std::string cookie_value_;
    std::mutex streams_mu_;
    int streams_ = 0;
};

}  // namespace hostsim

#endif  // QOR_TOOLS_HOST_SIM_HTTP_H_
