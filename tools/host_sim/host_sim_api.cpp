// The simulator's side of the web console: it takes the calls that HTTP threads queue in the ApiHub,
// sends their requests on the link as the operator commands do, and answers each call when the guest's
// answer arrives, when the link closes or when its time runs out. Everything here runs on the
// simulator's one loop thread; the hub is the only part shared with HTTP threads.

#include <algorithm>
#include <cstdio>

#include "host_sim.h"
#include "host_sim_http.h"

namespace hostsim {

// A call waiting for a message of the guest (or for its link to close).
struct Sim::ApiWait {
    std::shared_ptr<ApiCall> call;
    int link = 0;
    std::string type;   // recv type awaited, or "close"
    std::string field;  // field of the answer that must equal `value` ("" for none)
    JsonTree value;
    // Both times come from now_ms(), so moving the wall clock neither expires a wait nor prolongs
    // it.
    int64_t deadline = 0;
    int64_t started = 0;
    JsonTree extra = JsonTree::object();  // copied into the answer body
};

// An upload being sent in chunks, one link's queue at a time.
struct Sim::ApiUpload {
    std::shared_ptr<ApiCall> call;
    std::string name;
    std::string data;
    size_t chunk = 4096;
    // Counts file bytes handed to upload-chunk commands. When it equals data.size(), only the
    // closing message is left to send.
    size_t sent = 0;
    int64_t seq = 1;
    // Starts below 0 so that the first chunk of a large file is reported even when it rounds down
    // to 0 %.
    int last_percent = -1;
    int64_t started = 0;
};

// What the console shows of a link beyond its status record: the strategy's state as the answers tell.
struct Sim::ApiLinkInfo {
    std::string strategy = "unknown";
};

Sim::Sim(const Options& o) : opt_(o) {}
// Defined here, not in the header, because destroying the unique_ptr members needs the complete
// nested types and hub classes, which the header only declares.
Sim::~Sim() = default;

namespace {

// A text as a fixed-width field of `width` bytes reads it back: up to its first NUL, cut to the width.
std::string as_fixed(const std::string& s, size_t width) {
    // find gives npos when there is no NUL, so min then picks the width. With width 16, a 20-byte
    // name keeps its first 16 bytes, and "ab", NUL, "cd" becomes "ab".
    std::string t = s.substr(0, std::min(s.find('\0'), width));
    return byte_text(t);
}

JsonTree error_json(const std::string& text, int link, const std::string& request) {
    JsonTree j = JsonTree::object();
    j["error"] = text;
    if (link)
        j["link"] = link;
    if (!request.empty())
        j["request"] = request;
    return j;
}

// Maps the operate code of a successful answer to the state shown for the link. Codes 0 and 3 both
// mean started; a null result tells the caller to leave the known state as it is.
const char* operate_state(int64_t op) {
    switch (op) {
        case 0:
        case 3:
            return "started";
        case 1:
            return "stopped";
        case 2:
            return "paused";
        default:
            return nullptr;
    }
}

}  // namespace

bool Sim::api_start(const Json& listening) {
    // With the console off hub_ stays null, which api_stop, api_tick and api_wake_fd test for.
    // api_observe does not test it, so it may be called only once the hub exists.
    if (opt_.http_port < 0)
        return true;
    hub_ = std::make_unique<ApiHub>();
    if (hub_->wake_fd() < 0) {
        fprintf(stderr, "qor-host-sim: cannot set up the web console\n");
        return false;
    }
    HttpOptions h;
    h.host = opt_.http_host;
    h.port = opt_.http_port;
    h.token = opt_.http_token;
    // The stream starts with the line that came before the console was up.
    hub_->publish(listening.text());
    http_ = std::make_unique<HttpConsole>(h, hub_.get());
    std::string error;
    if (!http_->start(&error)) {
        fprintf(stderr, "qor-host-sim: %s\n", error.c_str());
        return false;
    }
    // An IPv6 address has to be bracketed in a URL, or its colons would run into the port: "::1"
    // becomes "[::1]".
    std::string host =
        opt_.http_host.find(':') != std::string::npos ? "[" + opt_.http_host + "]" : opt_.http_host;
    std::string url = "http://" + host + ":" + std::to_string(http_->port()) + "/";
    Json j;
    j.str("event", "http").str("host", opt_.http_host).num("port", http_->port()).str("url", url);
    j.flag("token", !opt_.http_token.empty());
    emit(j, "web console on " + url + (opt_.http_token.empty() ? "" : " (token required)"));
    return true;
}

// Answers the pending waits and queued uploads with 503 before the hub and the HTTP server stop.
// It calls finish directly instead of api_done, so no output line is written for these calls.
void Sim::api_stop() {
    if (!hub_)
        return;
    for (auto& w : api_waits_)
        w->call->finish(503, error_json("the simulator exits", w->link, w->call->request()));
    api_waits_.clear();
    for (auto& kv : api_uploads_) {
        for (auto& u : kv.second)
            u->call->finish(503, error_json("the simulator exits", kv.first, "upload"));
    }
    api_uploads_.clear();
    hub_->shut_down();
    http_->stop();
}

// Finishes a call and writes its event line. The result and error are copied out of the body
// first, because finish takes the body by move. A "result" must be a number and an "error" a
// string, or get throws.
void Sim::api_done(const std::shared_ptr<ApiCall>& call, int status, JsonTree body) {
    Json j;
    j.str("event", "api").str("request", call->request());
    if (call->link())
        j.num("link", call->link());
    j.num("status", status);
    std::string readable = "web console: " + call->request() +
                           (call->link() ? " on link " + std::to_string(call->link()) : std::string()) +
                           ": " + std::to_string(status);
    if (body.contains("result")) {
        j.num("result", body["result"].get<int64_t>());
        readable += ", result " + std::to_string(body["result"].get<int64_t>());
    }
    if (body.contains("error")) {
        j.str("error", body["error"].get<std::string>());
        readable += ", " + body["error"].get<std::string>();
    }
    call->finish(status, std::move(body));
    // The links listing is asked for every second by open pages; it is not worth a line each time.
    if (call->request() != "links")
        emit(j, readable);
}

// Runs one operator command on `l`, whichever link is selected for the command line.
bool Sim::api_command(Link& l, const std::string& line) {
    // run_command works on the selected link, so the operator's selection is put aside for this
    // one command and restored afterwards.
    int saved = selected_link_;
    selected_link_ = l.id;
    bool ok = run_command(line);
    selected_link_ = saved;
    return ok;
}

// Dispatches one console call. Each path either answers through api_done at once or leaves a wait
// or an upload behind that answers it later; a new request must do one of the two, or its caller
// gets no answer until the simulator stops.
void Sim::api_begin(const std::shared_ptr<ApiCall>& call) {
    const std::string& req = call->request();
    const JsonTree& a = call->args();
    int64_t now = now_ms();
    if (req == "links") {
        int64_t wall = wall_ms();
        JsonTree list = JsonTree::array();
        for (auto& kv : links_) {
            const Link& l = *kv.second;
            if (l.fd < 0)
                continue;
            // The status command's record of the link, and what the answers told of its strategy.
            std::string readable;
            JsonTree e = link_status(l, wall, &readable).tree();
            auto info = api_links_.find(l.id);
            e["strategy"] = info != api_links_.end() ? info->second->strategy : "unknown";
            e["closing"] = l.closing;
            list.push_back(std::move(e));
        }
        JsonTree body = JsonTree::object();
        body["links"] = std::move(list);
        body["last_event"] = hub_->last_seq();
        return api_done(call, 200, std::move(body));
    }
    auto it = links_.find(call->link());
    if (it == links_.end() || it->second->fd < 0) {
        // Ids are handed out from 1 up to next_link_id_ - 1, so the two messages tell a link that
        // has gone from one that never was: with next_link_id_ at 5, link 3 is closed and link 7
        // does not exist.
        std::string text = call->link() > 0 && call->link() < next_link_id_
                               ? "link " + std::to_string(call->link()) + " is closed"
                               : "no link " + std::to_string(call->link());
        return api_done(call, 404, error_json(text, call->link(), req));
    }
    Link& l = *it->second;
    if (l.closing)
        return api_done(call, 409, error_json("the link is closing", l.id, req));
    auto wait = std::make_unique<ApiWait>();
    wait->call = call;
    wait->link = l.id;
    wait->started = now;
    wait->deadline = now + call->timeout_ms();
    if (req == "close") {
        wait->type = "close";
        // The wait is queued before the command runs, so that a close event raised while the
        // command is still running finds it. The requests below keep the same order. Close comes
        // before the online check because a link may be closed during login too.
        api_waits_.push_back(std::move(wait));
        api_command(l, "close");
        return;
    }
    // The guest answers no request before the resume phase is over.
    if (!l.online)
        return api_done(call, 409, error_json("the link is not online yet", l.id, req));
    if (req == "start" || req == "stop") {
        std::string user = a["user"].get<std::string>();
        wait->type = "operate_result";
        wait->field = "user_name";
        // The answer is matched by user name, and the guest returns it as a 16-byte field holds
        // it. Comparing with the uncut name would never match a longer one, and the call would
        // time out.
        wait->value = as_fixed(user, 16);
        api_waits_.push_back(std::move(wait));
        api_command(l, req + " " + shown(user));
        return;
    }
    if (req == "login-check") {
        std::string user = a["user"].get<std::string>();
        wait->type = "login_check_result";
        wait->field = "user_name";
        wait->value = as_fixed(user, 16);
        api_waits_.push_back(std::move(wait));
        api_command(l, "login-check " + shown(user) + " " + shown(a["password"].get<std::string>()) + " " +
                           shown(a["ip"].get<std::string>()) + " " + shown(a["mac"].get<std::string>()));
        return;
    }
    if (req == "param") {
        std::string key = a["key"].get<std::string>();
        wait->type = "param_result";
        wait->field = "key";
        // The key is not cut to a width here: passing its own size means that only a NUL can
        // shorten it.
        wait->value = as_fixed(key, key.size());
        api_waits_.push_back(std::move(wait));
        api_command(
            l, "set " + shown(key) + (a.contains("value") ? " " + shown(a["value"].get<std::string>()) : ""));
        return;
    }
    if (req == "upload") {
        auto u = std::make_unique<ApiUpload>();
        u->call = call;
        u->name = a["name"].get<std::string>();
        u->data = a["data"].get<std::string>();
        u->chunk = a["chunk"].get<size_t>();
        u->started = now;
        // Nothing is sent yet; api_tick takes the queue from here, one upload at a time for each
        // link. The wait built above is dropped, since the time-out of an upload starts only after
        // its closing message.
        api_uploads_[l.id].push_back(std::move(u));
        return;
    }
    api_done(call, 404, error_json("unknown request", l.id, req));
}

// Sends the next chunk of `u` (or its closing message) and reports the progress: at each step of whole
// percents, and once when the closing message is queued.
void Sim::api_send_upload(Link& l, ApiUpload& u) {
    size_t total = u.data.size();
    std::string len = std::to_string(total);
    bool closing = u.sent >= total;
    if (!closing) {
        size_t n = std::min(u.chunk, total - u.sent);
        api_command(l, "upload-chunk " + std::to_string(u.seq) + " " + shown(u.name) + " " +
                           shown(u.data.substr(u.sent, n)) + " " + len);
        u.sent += n;
    } else {
        api_command(l, "upload-end " + std::to_string(u.seq) + " " + shown(u.name) + " " + len);
    }
    ++u.seq;
    int percent = static_cast<int>(u.sent * 100 / total);
    if (percent == u.last_percent && !closing)
        return;
    u.last_percent = percent;
    api_upload_progress(l.id, u, closing, "complete");
}

void Sim::api_upload_progress(int link, const ApiUpload& u, bool done, const std::string& end) {
    size_t total = u.data.size();
    size_t chunks = (total + u.chunk - 1) / u.chunk;
    size_t sent_chunks = (u.sent + u.chunk - 1) / u.chunk;
    Json p =
        upload_progress(link, u.name, u.sent, total, sent_chunks, chunks, now_ms() - u.started, done, end);
    emit(p, "link " + std::to_string(link) + " upload " + shown(u.name) + ": " + std::to_string(sent_chunks) +
                "/" + std::to_string(chunks) + " chunks, " + std::to_string(u.sent) + "/" +
                std::to_string(total) + " bytes (" + std::to_string(total ? u.sent * 100 / total : 100) +
                " %)" + (done ? (end == "complete" ? ", closing message sent" : ", stopped: " + end) : ""));
}

void Sim::api_tick() {
    if (!hub_)
        return;
    for (auto& call : hub_->take_calls())
        api_begin(call);
    int64_t now = now_ms();
    // Uploads: the next chunk leaves once the link's queue has drained, so progress follows the bytes.
    for (auto it = api_uploads_.begin(); it != api_uploads_.end();) {
        auto lk = links_.find(it->first);
        if (lk == links_.end() || lk->second->fd < 0 || lk->second->closing) {
            for (auto& u : it->second)
                api_done(u->call, 502, error_json("the link closed during the upload", it->first, "upload"));
            it = api_uploads_.erase(it);
            continue;
        }
        Link& l = *lk->second;
        for (int n = 0; n < 16 && !it->second.empty() && l.fd >= 0 && l.out_pos == l.out.size(); ++n) {
            ApiUpload& u = *it->second.front();
            bool last = u.sent == u.data.size();
            api_send_upload(l, u);
            if (last) {
                auto wait = std::make_unique<ApiWait>();
                wait->call = u.call;
                wait->link = l.id;
                wait->type = "upload_result";
                wait->field = "filename";
                wait->value = as_fixed(u.name, u.name.size());
                wait->started = u.started;
                wait->deadline = now_ms() + u.call->timeout_ms();
                wait->extra["chunks"] = static_cast<uint64_t>(u.seq - 2);
                wait->extra["bytes"] = static_cast<uint64_t>(u.data.size());
                wait->extra["complete"] = true;
                api_waits_.push_back(std::move(wait));
                it->second.pop_front();
            }
        }
        if (it->second.empty())
            it = api_uploads_.erase(it);
        else
            ++it;
    }
    // Time-outs.
    std::vector<std::unique_ptr<ApiWait>> expired;
    for (auto it = api_waits_.begin(); it != api_waits_.end();) {
        if (now >= (*it)->deadline) {
            expired.push_back(std::move(*it));
            it = api_waits_.erase(it);
        } else {
            ++it;
        }
    }
    for (auto& w : expired) {
        int ms = static_cast<int>(w->deadline - w->started);
        std::string what = w->type == "close" ? "the link did not close" : "no answer from the guest";
        api_done(w->call, 504,
                 error_json(what + " within " + std::to_string(ms) + " ms", w->link, w->call->request()));
    }
}

int Sim::api_wake_fd() const {
    return hub_ ? hub_->wake_fd() : -1;
}

// Tells the loop when api_tick is next due: the earliest deadline, but no later than a second from
// now. An upload whose link still has output queued does not bring the time forward.
int64_t Sim::api_next_ms(int64_t now) const {
    int64_t next = now + 1000;
    for (const auto& w : api_waits_)
        next = std::min(next, w->deadline);
    for (const auto& kv : api_uploads_) {
        auto lk = links_.find(kv.first);
        if (lk == links_.end() || lk->second->out_pos == lk->second->out.size())
            return now;  // a chunk can go (or the upload must be ended) at once
    }
    return next;
}

void Sim::api_observe(const Json& event) {
    const JsonTree& t = event.tree();
    hub_->publish(event.text());
    std::string ev = t.value("event", "");
    if (!t.contains("link") || !t["link"].is_number_integer())
        return;
    int link = t["link"].get<int>();
    if (ev == "connect") {
        api_links_[link] = std::make_unique<ApiLinkInfo>();
        return;
    }
    auto info_it = api_links_.find(link);
    if (info_it == api_links_.end())
        return;
    ApiLinkInfo& info = *info_it->second;
    struct Answer {
        std::shared_ptr<ApiCall> call;
        int status;
        JsonTree body;
    };
    std::vector<Answer> answered;
    if (ev == "close") {
        for (auto it = api_waits_.begin(); it != api_waits_.end();) {
            if ((*it)->link != link) {
                ++it;
                continue;
            }
            if ((*it)->type == "close") {
                JsonTree body = JsonTree::object();
                body["link"] = link;
                body["request"] = "close";
                body["reason"] = t.value("reason", "");
                body["ms"] = now_ms() - (*it)->started;
                answered.push_back({(*it)->call, 200, std::move(body)});
            } else {
                answered.push_back(
                    {(*it)->call, 502,
                     error_json("the link closed before the guest answered", link, (*it)->call->request())});
            }
            it = api_waits_.erase(it);
        }
        api_links_.erase(info_it);
    } else if (ev == "recv") {
        std::string type = t.value("type", "");
        static const JsonTree none = JsonTree::object();
        const JsonTree& f = t.contains("fields") ? t["fields"] : none;
        if (type == "login" && f.contains("terminal") && f["terminal"].contains("is_start")) {
            info.strategy = f["terminal"]["is_start"].get<int>() ? "started" : "stopped";
        } else if (type == "operate_result" && f.value("error_id", -1) == 0) {
            const char* s = operate_state(f.value("operate", -1));
            if (s)
                info.strategy = s;
        }
        // A result while the upload is still being sent is the guest's refusal (it could not open the
        // file, say): the upload ends here with that result, and nothing more of it goes out.
        auto up = api_uploads_.find(link);
        if (type == "upload_result" && up != api_uploads_.end() && !up->second.empty() &&
            up->second.front()->seq > 1 && f.contains("filename") &&
            f["filename"] == as_fixed(up->second.front()->name, up->second.front()->name.size())) {
            ApiUpload& u = *up->second.front();
            int64_t result = f.value("result", static_cast<int64_t>(-1));
            api_upload_progress(link, u, true, "refused by the guest: result " + std::to_string(result));
            JsonTree body = JsonTree::object();
            body["link"] = link;
            body["request"] = "upload";
            body["result"] = result;
            body["chunks"] = static_cast<uint64_t>(u.seq - 1);
            body["bytes"] = static_cast<uint64_t>(u.sent);
            body["complete"] = false;
            body["ms"] = now_ms() - u.started;
            body["answer"] = t;
            answered.push_back({u.call, 200, std::move(body)});
            up->second.pop_front();
            if (up->second.empty())
                api_uploads_.erase(up);
        }
        for (auto it = api_waits_.begin(); it != api_waits_.end() && answered.empty(); ++it) {
            ApiWait& w = **it;
            if (w.link != link || w.type != type ||
                (!w.field.empty() && (!f.contains(w.field) || f[w.field] != w.value)))
                continue;
            JsonTree body = JsonTree::object();
            body["link"] = link;
            body["request"] = w.call->request();
            body["result"] =
                f.value(type == "upload_result" ? "result" : "error_id", static_cast<int64_t>(-1));
            for (auto& x : w.extra.items())
                body[x.key()] = x.value();
            body["ms"] = now_ms() - w.started;
            body["answer"] = t;
            answered.push_back({w.call, 200, std::move(body)});
            api_waits_.erase(it);
            break;
        }
    }
    for (auto& a : answered)
        api_done(a.call, a.status, std::move(a.body));
}

}  // namespace hostsim
