// qor-host-sim's HTTP server: the console page, the JSON API and the event stream (see host_sim_http.h
// and docs/host-sim-http.md). Every handler runs on a thread of the server's pool and reaches the
// simulator only through the ApiHub.
#include "host_sim_http.h"

#include <httplib.h>
#include <sodium.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include "host_sim.h"
#include "host_sim_gate.h"

namespace hostsim {

// The console page, embedded at build time from console.html.
extern const unsigned char kConsolePage[];
// The length is passed along with the page when it is served, so the array does not need a closing
// NUL.
extern const size_t kConsolePageSize;

// ---------------------------------------------------------------- ApiCall

void ApiCall::finish(int status, JsonTree body) {
    {
        // The first answer wins. A call can be finished from more than one side, for example by
        // the simulator and by a shutdown, and a later answer must not change what a handler may
        // already be reading.
        std::lock_guard<std::mutex> lock(mu_);
        if (done_)
            return;
        done_ = true;
        status_ = status;
        body_ = std::move(body);
    }
    // Notified after the lock is released, so a woken handler does not run straight into a mutex
    // that is still held.
    cv_.notify_all();
}

// Returns true once an answer is there and false when ms have passed without one. The condition is
// tested before sleeping, so an answer given before the call is not missed, and a spurious wake-up
// goes back to waiting.
bool ApiCall::wait(int ms) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return done_; });
}

// ---------------------------------------------------------------- ApiHub

namespace {

// The one form in which errors leave the API: an object with a single "error" text.
JsonTree error_body(const std::string& text) {
    JsonTree j = JsonTree::object();
    j["error"] = text;
    return j;
}

}  // namespace

// The two limits bound the ring of past events, by count and by total text size.
ApiHub::ApiHub(size_t max_events, size_t max_bytes) : max_events_(max_events), max_bytes_(max_bytes) {
    // Non-blocking, so the read in take_calls returns at once when no call has been posted.
    // Close-on-exec keeps the descriptor out of programs started by this process.
    wake_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
}

ApiHub::~ApiHub() {
    if (wake_fd_ >= 0)
        close(wake_fd_);
}

// Numbers an event, keeps it for readers that come later and wakes those now waiting. Number and
// insertion share one lock, so the ring stays in rising order without gaps, which read_events
// depends on.
void ApiHub::publish(const std::string& event_line) {
    {
        std::lock_guard<std::mutex> lock(mu_);
        ring_.emplace_back(next_seq_++, event_line);
        ring_bytes_ += event_line.size();
        // Drops the oldest events while either limit is exceeded, but keeps the newest even if it
        // alone is over max_bytes_. With a limit of 3 events, adding a fourth drops the first.
        while (ring_.size() > 1 && (ring_.size() > max_events_ || ring_bytes_ > max_bytes_)) {
            ring_bytes_ -= ring_.front().second.size();
            ring_.pop_front();
        }
    }
    cv_.notify_all();
}

// Hands over the posted calls in order and leaves the queue empty. The caller now has to finish
// them, since shut_down reaches just those still queued.
std::vector<std::shared_ptr<ApiCall>> ApiHub::take_calls() {
    uint64_t n = 0;
    // Resets the wake-up counter before the queue is taken. A call posted in between sets it again
    // and causes at worst one empty round; in the reverse order its wake-up could be erased while
    // the call stayed queued.
    ssize_t r = read(wake_fd_, &n, sizeof n);
    (void)r;
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<std::shared_ptr<ApiCall>> out;
    out.swap(calls_);
    return out;
}

// Ends the hub's service: waiting event readers are released and calls still queued get a 503.
void ApiHub::shut_down() {
    std::vector<std::shared_ptr<ApiCall>> left;
    {
        std::lock_guard<std::mutex> lock(mu_);
        // The flag and the swap share one lock with post, so a call is either queued in time to be
        // taken here or refused there, and no handler is left with a call that nobody will answer.
        shut_ = true;
        left.swap(calls_);
    }
    cv_.notify_all();
    for (auto& c : left)
        c->finish(503, error_body("the simulator is shutting down"));
}

// Queues a call and wakes the simulator's side. A refused call is finished before false is
// returned, so a caller may ignore the result and simply wait: the 503 is already in the call.
bool ApiHub::post(const std::shared_ptr<ApiCall>& call) {
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (!shut_) {
            calls_.push_back(call);
            // The call is in the queue before the wake-up is written, so whoever wakes will find
            // it. Several posts add up in the counter and are cleared by one read.
            uint64_t one = 1;
            ssize_t r = write(wake_fd_, &one, sizeof one);
            (void)r;
            return true;
        }
    }
    call->finish(503, error_body("the simulator is shutting down"));
    return false;
}

// Collects events numbered above after, waiting up to wait_ms for the first. False means that the
// hub is shut down; a time-out returns true with nothing added, which the caller can use for a
// keep-alive. *dropped is set on a true return.
bool ApiHub::read_events(uint64_t after, int wait_ms, std::vector<std::pair<uint64_t, std::string>>* out,
                         uint64_t* dropped) {
    std::unique_lock<std::mutex> lock(mu_);
    // next_seq_ is the number the next event will get. With after = 7 and next_seq_ = 8 the reader
    // has everything and waits; once it is 9, event 8 is there.
    cv_.wait_for(lock, std::chrono::milliseconds(wait_ms), [&] { return shut_ || next_seq_ > after + 1; });
    if (shut_)
        return false;
    *dropped = 0;
    // The gap between the reader's place and the oldest event still held. If after is 10 and the
    // ring starts at 15, events 11 to 14 are gone and the count is 15 - 10 - 1 = 4.
    if (!ring_.empty() && ring_.front().first > after + 1)
        *dropped = ring_.front().first - after - 1;
    // At most a few hundred events per write, so a reader far behind still gets keep-alive chances.
    for (const auto& e : ring_) {
        if (e.first > after) {
            out->push_back(e);
            if (out->size() >= 500)
                break;
        }
    }
    return true;
}

// The number of the newest event published. A reader that starts from it gets just what comes
// later.
uint64_t ApiHub::last_seq() {
    std::lock_guard<std::mutex> lock(mu_);
    return next_seq_ - 1;
}

// ---------------------------------------------------------------- helpers

namespace {

struct BodyTooDeep {};

}  // namespace

bool parse_body(const std::string& text, JsonTree* out, std::string* error) {
    size_t values = 0;
    // The callback sees every value as it is parsed and stops the parse before a deep or long body has
    // built its tree.
    auto bound = [&values](int depth, JsonTree::parse_event_t event, JsonTree&) {
        if (depth > kBodyMaxDepth ||
            ((event == JsonTree::parse_event_t::value || event == JsonTree::parse_event_t::object_start ||
              event == JsonTree::parse_event_t::array_start) &&
             ++values > kBodyMaxValues))
            throw BodyTooDeep();
        return true;
    };
    try {
        *out = JsonTree::parse(text, bound, false);
    } catch (const BodyTooDeep&) {
        *error = "the body is nested deeper than " + std::to_string(kBodyMaxDepth) +
                 " levels or holds more than " + std::to_string(kBodyMaxValues) + " values";
        return false;
    }
    if (out->is_discarded()) {
        *error = "the body is not valid JSON";
        return false;
    }
    if (!out->is_object()) {
        *error = "the body must be a JSON object";
        return false;
    }
    return true;
}

bool is_loopback_host(const std::string& host) {
    if (host == "localhost" || host == "::1" || host == "[::1]")
        return true;
    unsigned a = 0, b = 0, c = 0, d = 0;
    char tail = 0;
    return sscanf(host.c_str(), "%u.%u.%u.%u%c", &a, &b, &c, &d, &tail) == 4 && a == 127 && b < 256 &&
           c < 256 && d < 256;
}

namespace {

const char* const kCookie = "qor_session";

// Each JSON answer ends with a line break, so answers read with a command-line client stay on
// separate lines.
void send_json(httplib::Response& res, int status, const JsonTree& body) {
    res.status = status;
    res.set_content(json_line(body) + "\n", "application/json");
}

void send_error(httplib::Response& res, int status, const std::string& text) {
    send_json(res, status, error_body(text));
}

// The host part of a Host header: "[::1]:80" -> "::1", "127.0.0.1:8080" -> "127.0.0.1".
std::string host_name(const std::string& header) {
    if (!header.empty() && header[0] == '[') {
        size_t end = header.find(']');
        return end == std::string::npos ? header : header.substr(1, end - 1);
    }
    size_t colon = header.rfind(':');
    return colon == std::string::npos ? header : header.substr(0, colon);
}

// Finds one cookie in a Cookie header, or returns an empty text. In "a=1; qor_session=ab" the
// second part loses its leading blank, its first 12 characters equal "qor_session=" and the rest,
// "ab", is returned.
std::string cookie_value(const std::string& header, const std::string& name) {
    size_t pos = 0;
    while (pos < header.size()) {
        size_t end = header.find(';', pos);
        if (end == std::string::npos)
            end = header.size();
        std::string part = header.substr(pos, end - pos);
        size_t start = part.find_first_not_of(' ');
        // The '=' is part of the comparison, so a cookie whose name merely begins with the wanted
        // one does not match.
        if (start != std::string::npos && part.compare(start, name.size() + 1, name + "=") == 0)
            return part.substr(start + name.size() + 1);
        pos = end + 1;
    }
    return "";
}

// The bytes are compared in a time that does not depend on where they differ. The length test
// comes first because sodium_memcmp reads the same number of bytes from both sides; an empty
// cookie fails there.
bool same_text(const std::string& a, const std::string& b) {
    return a.size() == b.size() && sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Makes a text fit to stand in HTML. It reads s and appends to a separate string, so the '&' of an
// inserted entity is not escaped again.
std::string html_escape(const std::string& s) {
    std::string out;
    for (char c : s) {
        if (c == '<')
            out += "&lt;";
        else if (c == '>')
            out += "&gt;";
        else if (c == '&')
            out += "&amp;";
        else if (c == '"')
            out += "&quot;";
        else
            out.push_back(c);
    }
    return out;
}

// Builds the token form, which posts a field named "token" to /login. An empty note leaves out the
// message paragraph.
std::string login_page(const std::string& note) {
    return "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>qor-host-sim console: token</title>"
           "<style>body{font:15px system-ui,sans-serif;margin:4em auto;max-width:28em;color:#222}"
           "input{font:inherit;padding:.3em;width:100%;box-sizing:border-box;margin:.5em 0}"
           "button{font:inherit;padding:.3em 1.2em}.note{color:#b00}</style></head><body>"
           "<h1>qor-host-sim console</h1><p>This console asks for the token given to the simulator "
           "(--http-token).</p>" +
           (note.empty() ? std::string() : "<p class=\"note\">" + html_escape(note) + "</p>") +
           "<form method=\"post\" action=\"/login\"><label>Token <input type=\"password\" name=\"token\" "
           "autofocus autocomplete=\"current-password\"></label><button type=\"submit\">Open the "
           "console</button></form></body></html>";
}

// Reads an optional whole number field within [lo, hi]; false with `error` set when it is of the wrong
// kind or out of range.
bool int_field(const JsonTree& body, const char* key, int64_t lo, int64_t hi, int64_t* out,
               std::string* error) {
    // Absent and null are treated alike: *out is left untouched, so the caller puts its default
    // there first.
    auto it = body.find(key);
    if (it == body.end() || it->is_null())
        return true;
    // The kind is tested before the value is read as an integer, so a text such as "5" or a
    // fraction gets the error message instead of a conversion.
    if (!it->is_number_integer() || it->get<int64_t>() < lo || it->get<int64_t>() > hi) {
        *error = std::string("\"") + key + "\" must be a whole number from " + std::to_string(lo) + " to " +
                 std::to_string(hi);
        return false;
    }
    *out = it->get<int64_t>();
    return true;
}

// Reads a text field; `required` ones must be present. Null or absent optional ones keep *out.
bool text_field(const JsonTree& body, const char* key, bool required, std::string* out, std::string* error,
                bool* present = nullptr) {
    auto it = body.find(key);
    // present tells an empty text from a field not given, a difference that *out alone cannot
    // show.
    if (present)
        *present = false;
    if (it == body.end() || it->is_null()) {
        if (required)
            *error = std::string("\"") + key + "\" is missing";
        return !required;
    }
    if (!it->is_string()) {
        *error = std::string("\"") + key + "\" must be a text";
        return false;
    }
    *out = it->get<std::string>();
    if (present)
        *present = true;
    return true;
}

// 8 MiB, or 8388608 bytes, applied to the file after base64 has been decoded. The server's own
// limit on the request body is a separate one.
const size_t kUploadMax = 8u << 20;

// Checks an API request's body and turns it into the arguments the simulator's loop expects: texts go
// out as their UTF-8 bytes. False with an HTTP status and text for a bad request.
bool build_args(const std::string& request, const JsonTree& body, JsonTree* args, int* status,
                std::string* error) {
    *status = 400;
    *args = JsonTree::object();
    // The default user for start and stop. login-check reads into the same variable but requires
    // the field, so the default does not get through there.
    std::string user = "operator";
    if (request == "start" || request == "stop") {
        if (!text_field(body, "user", false, &user, error))
            return false;
        (*args)["user"] = user;
        return true;
    }
    if (request == "login-check") {
        std::string password, ip = "127.0.0.1", mac = "000000000000";
        if (!text_field(body, "user", true, &user, error) ||
            !text_field(body, "password", true, &password, error) ||
            !text_field(body, "ip", false, &ip, error) || !text_field(body, "mac", false, &mac, error))
            return false;
        (*args)["user"] = user;
        (*args)["password"] = password;
        (*args)["ip"] = ip;
        (*args)["mac"] = mac;
        return true;
    }
    if (request == "param") {
        std::string key, value;
        bool have_value = false;
        if (!text_field(body, "key", true, &key, error) ||
            !text_field(body, "value", false, &value, error, &have_value))
            return false;
        (*args)["key"] = key;
        // "value" is passed on just when it was given, so the absence of the key stands for a null
        // and "" for an empty text, as with the set command.
        if (have_value)
            (*args)["value"] = value;
        return true;
    }
    if (request == "upload") {
        std::string name, content, b64;
        bool have_text = false, have_b64 = false;
        int64_t chunk = 4096;
        if (!text_field(body, "name", true, &name, error) ||
            !text_field(body, "content", false, &content, error, &have_text) ||
            !text_field(body, "content_base64", false, &b64, error, &have_b64) ||
            !int_field(body, "chunk", 1, 65499, &chunk, error))
            return false;
        // Equal flags mean that both fields were given or neither was. An empty "content" counts
        // as given and is caught by the test for an empty file.
        if (have_text == have_b64) {
            *error = "give the file as \"content\" (text) or as \"content_base64\", one of the two";
            return false;
        }
        if (name.empty()) {
            *error = "\"name\" is empty";
            return false;
        }
        std::string data;
        if (have_b64) {
            // Decoding yields 3 bytes for 4 characters, so a buffer as long as the base64 text is
            // large enough. It is cut to the real length afterwards.
            data.resize(b64.size());
            size_t len = 0;
            // Blanks and line breaks are skipped, so wrapped base64 is accepted. With no end
            // pointer to report to, libsodium fails on trailing characters it cannot decode
            // instead of stopping there quietly.
            if (sodium_base642bin(reinterpret_cast<unsigned char*>(&data[0]), data.size(), b64.data(),
                                  b64.size(), " \r\n", &len, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0) {
                *error = "\"content_base64\" is not base64";
                return false;
            }
            data.resize(len);
        } else {
            data = content;
        }
        // Tested after decoding, so base64 made of nothing but blanks and line breaks is also
        // found to be empty.
        if (data.empty()) {
            *error = "the file is empty: the guest answers no upload without content";
            return false;
        }
        if (data.size() > kUploadMax) {
            *status = 413;
            *error = "the file is larger than " + std::to_string(kUploadMax) + " bytes";
            return false;
        }
        (*args)["name"] = name;
        (*args)["data"] = data;
        (*args)["chunk"] = chunk;
        return true;
    }
    // close
    return true;
}

}  // namespace

// ---------------------------------------------------------------- HttpConsole

HttpConsole::HttpConsole(const HttpOptions& o, ApiHub* hub) : opt_(o), hub_(hub) {
    // The key must be filled before the first digest is made. It is random for each object, so
    // digests can be compared just within the life of one HttpConsole.
    randombytes_buf(key_, sizeof key_);
    if (!opt_.token.empty())
        token_digest_ = digest(opt_.token);
    // The cookie holds this random value rather than the token. 32 bytes become 64 hex digits, the
    // high half of each byte first: 0xa7 gives "a7". A new HttpConsole makes a new value, so
    // earlier logins end with the old one.
    unsigned char session[32];
    randombytes_buf(session, sizeof session);
    static const char hex[] = "0123456789abcdef";
    for (unsigned char c : session) {
        cookie_value_.push_back(hex[c >> 4]);
        cookie_value_.push_back(hex[c & 15]);
    }
}

HttpConsole::~HttpConsole() {
    // The server thread has to end before the key is wiped, because requests still being handled
    // use it through digest.
    stop();
    sodium_memzero(key_, sizeof key_);
}

// A keyed 32-byte hash. Tokens are compared through it because the results have one length, so the
// length test in same_text tells nothing about the token's length.
std::string HttpConsole::digest(const std::string& text) const {
    unsigned char out[32];
    crypto_generichash(out, sizeof out, reinterpret_cast<const unsigned char*>(text.data()), text.size(),
                       key_, sizeof key_);
    return std::string(reinterpret_cast<const char*>(out), sizeof out);
}

// Decides whether a request may go on: no token is configured, or the Bearer token matches, or the
// cookie set by the login form does. A wrong Bearer header does not end the check, since the
// cookie is still tried.
bool HttpConsole::authorised(const std::string& authorization, const std::string& cookie) const {
    if (opt_.token.empty())
        return true;
    const std::string bearer = "Bearer ";
    if (authorization.compare(0, bearer.size(), bearer) == 0 &&
        same_text(digest(authorization.substr(bearer.size())), token_digest_))
        return true;
    return same_text(cookie_value(cookie, kCookie), cookie_value_);
}

namespace {

// "/api/links/<1 to 9 digits>/upload", the one route whose body may be large.
bool is_upload_path(const std::string& path) {
    const std::string head = "/api/links/", tail = "/upload";
    if (path.size() < head.size() + 1 + tail.size() || path.compare(0, head.size(), head) != 0 ||
        path.compare(path.size() - tail.size(), tail.size(), tail) != 0)
        return false;
    size_t digits = path.size() - head.size() - tail.size();
    if (digits > 9)
        return false;
    for (size_t i = head.size(); i < head.size() + digits; ++i) {
        if (path[i] < '0' || path[i] > '9')
            return false;
    }
    return true;
}

}  // namespace

bool HttpConsole::start(std::string* error) {
    server_ = std::make_unique<GatedServer>();
    server_->set_payload_max_length(opt_.max_body);
    server_->set_keep_alive_timeout(5);
    server_->set_keep_alive_max_count(100);
    routes();
    GateLimits lim;
    const size_t upload_max = opt_.max_body;
    lim.body_limit = [upload_max](const std::string& method, const std::string& path) {
        return method == "POST" && is_upload_path(path) ? upload_max : kCommandBodyMax;
    };
    gate_ = std::make_unique<HttpGate>(server_.get(), lim);
    if (!gate_->start(opt_.host, opt_.port, error))
        return false;
    port_ = gate_->port();
    return true;
}

void HttpConsole::stop() {
    if (gate_)
        gate_->stop();
}

void HttpConsole::routes() {
    using httplib::Request;
    using httplib::Response;
    using httplib::Server;

    server_->set_pre_routing_handler([this](const Request& req, Response& res) {
        res.set_header("Cache-Control", "no-store");
        std::string host = req.get_header_value("Host");
        // Without a token only a loopback name may be asked for, so a page elsewhere whose name resolves
        // to 127.0.0.1 reaches nothing here.
        if (opt_.token.empty() && !is_loopback_host(host_name(host))) {
            send_error(res, 403,
                       "this console answers only requests for a loopback address (Host: " + host + ")");
            return Server::HandlerResponse::Handled;
        }
        // Browsers name the page that makes a request; only this console's own page may make them.
        std::string origin = req.get_header_value("Origin");
        if (!origin.empty() && origin != "http://" + host) {
            send_error(res, 403, "requests from another site's page are refused (Origin: " + origin + ")");
            return Server::HandlerResponse::Handled;
        }
        // A page of another site may still make a request that carries no Origin (an image's GET, a
        // no-cors fetch); browsers name where it comes from in Sec-Fetch-Site. Only this console's own
        // page (same-origin) and an address typed by the operator (none) reach the API.
        std::string fetch_site = req.get_header_value("Sec-Fetch-Site");
        if (req.path.compare(0, 5, "/api/") == 0 && !fetch_site.empty() && fetch_site != "same-origin" &&
            fetch_site != "none") {
            send_error(res, 403,
                       "requests from another site's page are refused (Sec-Fetch-Site: " + fetch_site + ")");
            return Server::HandlerResponse::Handled;
        }
        if (req.path == "/login")
            return Server::HandlerResponse::Unhandled;
        if (!authorised(req.get_header_value("Authorization"), req.get_header_value("Cookie"))) {
            if (req.method == "GET" && req.path == "/") {
                res.status = 401;
                res.set_content(login_page(""), "text/html; charset=utf-8");
            } else {
                send_error(res, 401,
                           "this console needs its token: an \"Authorization: Bearer TOKEN\" header or the "
                           "cookie that the login form at /login sets");
            }
            return Server::HandlerResponse::Handled;
        }
        // A page of another site can post form or text bodies without asking first; JSON it cannot.
        if (req.method == "POST" && req.path.compare(0, 5, "/api/") == 0 &&
            req.get_header_value("Content-Type").compare(0, 16, "application/json") != 0) {
            send_error(res, 415, "the body must be JSON (Content-Type: application/json)");
            return Server::HandlerResponse::Handled;
        }
        return Server::HandlerResponse::Unhandled;
    });

    server_->set_error_handler(Server::HandlerWithResponse([](const Request&, Response& res) {
        if (res.body.empty()) {
            std::string text = res.status == 404   ? "no such page or call"
                               : res.status == 413 ? "the request is too large"
                               : res.status == 400
                                   ? "bad request (a POST needs a body: {} when there is nothing to say)"
                                   : "HTTP error " + std::to_string(res.status);
            send_error(res, res.status, text);
        }
        return Server::HandlerResponse::Handled;
    }));
    server_->set_exception_handler([](const Request&, Response& res, std::exception_ptr ep) {
        std::string what = "internal error";
        try {
            std::rethrow_exception(ep);
        } catch (const std::exception& e) {
            what += std::string(": ") + e.what();
        } catch (...) {
        }
        send_error(res, 500, what);
    });

    server_->Get("/", [](const Request&, Response& res) {
        res.set_header("Content-Security-Policy",
                       "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; "
                       "connect-src 'self'; img-src data:; form-action 'self'; base-uri 'none'");
        res.set_content(reinterpret_cast<const char*>(kConsolePage), kConsolePageSize,
                        "text/html; charset=utf-8");
    });

    server_->Get("/login", [](const Request&, Response& res) {
        res.set_content(login_page(""), "text/html; charset=utf-8");
    });
    server_->Post("/login", [this](const Request& req, Response& res) {
        if (opt_.token.empty()) {
            res.set_redirect("/", 303);
            return;
        }
        if (!req.has_param("token") || !same_text(digest(req.get_param_value("token")), token_digest_)) {
            res.status = 401;
            res.set_content(login_page("That is not the token."), "text/html; charset=utf-8");
            return;
        }
        res.set_header("Set-Cookie",
                       std::string(kCookie) + "=" + cookie_value_ + "; Path=/; HttpOnly; SameSite=Strict");
        res.set_redirect("/", 303);
    });

    server_->Get("/api/links", [this](const Request&, Response& res) {
        auto call = std::make_shared<ApiCall>("links", 0, JsonTree::object(), 5000);
        hub_->post(call);
        if (!call->wait(5000))
            return send_error(res, 503, "the simulator did not take the request");
        send_json(res, call->status(), call->body());
    });

    server_->Get("/api/events", [this](const Request& req, Response& res) {
        uint64_t after = 0;
        std::string since =
            req.has_param("since") ? req.get_param_value("since") : req.get_header_value("Last-Event-ID");
        if (!since.empty()) {
            char* end = nullptr;
            unsigned long long v = strtoull(since.c_str(), &end, 10);
            if (since == "now") {
                after = hub_->last_seq();
            } else if (*end != '\0' || since[0] == '-') {
                return send_error(res, 400, "since must be an event number or \"now\"");
            } else {
                after = v;
            }
        }
        {
            std::lock_guard<std::mutex> lock(streams_mu_);
            if (streams_ >= 8)
                return send_error(res, 503, "too many event streams are open (8)");
            ++streams_;
        }
        auto cursor = std::make_shared<uint64_t>(after);
        res.set_header("X-Accel-Buffering", "no");
        res.set_chunked_content_provider(
            "text/event-stream",
            [this, cursor](size_t, httplib::DataSink& sink) {
                std::vector<std::pair<uint64_t, std::string>> events;
                uint64_t dropped = 0;
                if (!hub_->read_events(*cursor, 5000, &events, &dropped)) {
                    sink.done();
                    return true;
                }
                std::string out;
                if (dropped > 0)
                    out += "data: {\"event\":\"events_dropped\",\"count\":" + std::to_string(dropped) +
                           ",\"time\":\"" + iso_time(wall_ms()) + "\"}\n\n";
                for (const auto& e : events) {
                    out += "id: " + std::to_string(e.first) + "\ndata: " + e.second + "\n\n";
                    *cursor = e.first;
                }
                if (out.empty())
                    out = ": keep-alive\n\n";
                return sink.write(out.data(), out.size());
            },
            [this](bool) {
                std::lock_guard<std::mutex> lock(streams_mu_);
                --streams_;
            });
    });

    server_->Post(R"(/api/links/(\d{1,9})/(login-check|start|stop|param|upload|close))",
                  [this](const Request& req, Response& res) {
                      int link = std::stoi(req.matches[1].str());
                      std::string request = req.matches[2].str();
                      JsonTree body = JsonTree::object();
                      std::string error;
                      if (!req.body.empty() && !parse_body(req.body, &body, &error))
                          return send_error(res, 400, error);
                      int64_t timeout = 10000;
                      if (!int_field(body, "timeout_ms", 1, 600000, &timeout, &error))
                          return send_error(res, 400, error);
                      JsonTree args;
                      int status = 400;
                      if (!build_args(request, body, &args, &status, &error))
                          return send_error(res, status, error);
                      auto call = std::make_shared<ApiCall>(request, link, std::move(args),
                                                            static_cast<int>(timeout));
                      hub_->post(call);
                      // The loop answers a time-out itself; this bound only covers a loop that has stopped.
                      if (!call->wait(static_cast<int>(timeout) + 5000))
                          return send_error(res, 503, "the simulator did not take the request");
                      send_json(res, call->status(), call->body());
                  });
}

}  // namespace hostsim
