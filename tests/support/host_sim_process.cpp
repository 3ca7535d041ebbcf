/*
 * Runs the simulator as a child process and turns each line it prints into a JsonValue. Start
 * spawns the child and a reader thread; ReadLoop appends the lines to lines_, with one flag per
 * line in taken_, and WaitFor sleeps on cv_ until a line that nobody has claimed fits. Commands
 * travel the other way through Send under in_mu_, a lock apart from mu_, so a write that blocks on
 * a full pipe does not hold up the reader. Stop ends the child first, then joins the reader, and
 * only then closes the output pipe.
 */
#include "host_sim_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "fd_write.h"

extern char** environ;

namespace qor_test {

// ---------------------------------------------------------------- JSON

const std::string& JsonValue::empty_str() {
    static const std::string s;
    return s;
}

// Failed lookups return this shared null, so a chain such as v["a"]["b"] ends in null when "a" is
// absent.
static const JsonValue& null_value() {
    static const JsonValue v;
    return v;
}

const JsonValue& JsonValue::operator[](size_t i) const {
    return kind_ == ARRAY && i < items_.size() ? items_[i] : null_value();
}

const JsonValue& JsonValue::operator[](const std::string& key) const {
    if (kind_ != OBJECT)
        return null_value();
    // keys_[i] belongs to items_[i]. When a key occurs twice, the first one wins.
    for (size_t i = 0; i < keys_.size(); ++i) {
        if (keys_[i] == key)
            return items_[i];
    }
    return null_value();
}

bool JsonValue::has(const std::string& key) const {
    if (kind_ != OBJECT)
        return false;
    for (const auto& k : keys_) {
        if (k == key)
            return true;
    }
    return false;
}

// Recursive descent over the text, with p_ at the next unread character. A failed step does not
// move p_ back, so the whole parse has to be dropped. The text is held by reference and must
// outlive the parser.
class JsonParser {
  public:
    explicit JsonParser(const std::string& s) : s_(s) {}

    // Fills *v in place and expects it to be freshly made, since null sets no field at all. The
    // outermost value has depth 0 and 64 is still accepted, which bounds the recursion at 65
    // nested values.
    bool value(JsonValue* v, int depth) {
        if (depth > 64)
            return false;
        ws();
        if (p_ >= s_.size())
            return false;
        char c = s_[p_];
        if (c == '{') {
            ++p_;
            v->kind_ = JsonValue::OBJECT;
            ws();
            // The empty object is handled here because the loop insists on a key; that is also why
            // a comma before the closing brace is refused.
            if (peek('}'))
                return true;
            for (;;) {
                ws();
                std::string key;
                if (!string(&key))
                    return false;
                ws();
                if (!peek(':'))
                    return false;
                JsonValue item;
                if (!value(&item, depth + 1))
                    return false;
                // Key and item are added together, and only once the item has parsed, so both
                // vectors keep the same length.
                v->keys_.push_back(key);
                v->items_.push_back(std::move(item));
                ws();
                if (peek(','))
                    continue;
                return peek('}');
            }
        }
        if (c == '[') {
            ++p_;
            v->kind_ = JsonValue::ARRAY;
            ws();
            if (peek(']'))
                return true;
            for (;;) {
                JsonValue item;
                if (!value(&item, depth + 1))
                    return false;
                v->items_.push_back(std::move(item));
                ws();
                if (peek(','))
                    continue;
                return peek(']');
            }
        }
        if (c == '"') {
            v->kind_ = JsonValue::STRING;
            return string(&v->str_);
        }
        // Only the leading letters are compared; stray ones after the word fail later, where a
        // comma, a bracket or the end is expected.
        if (word("true")) {
            v->kind_ = JsonValue::BOOL;
            v->bool_ = true;
            return true;
        }
        if (word("false")) {
            v->kind_ = JsonValue::BOOL;
            return true;
        }
        if (word("null"))
            return true;
        size_t start = p_;
        if (p_ < s_.size() && s_[p_] == '-')
            ++p_;
        while (p_ < s_.size() && (isdigit(static_cast<unsigned char>(s_[p_])) || s_[p_] == '.' ||
                                  s_[p_] == 'e' || s_[p_] == 'E' || s_[p_] == '+' || s_[p_] == '-')) {
            ++p_;
        }
        if (p_ == start)
            return false;
        v->kind_ = JsonValue::NUMBER;
        // Only the whole part is kept: 2.75 is stored as 2.
        v->int_ = strtoll(s_.substr(start, p_ - start).c_str(), nullptr, 10);
        return true;
    }

    // Text left over after the value makes the parse fail, so a line holds exactly one value.
    bool done() {
        ws();
        return p_ == s_.size();
    }

  private:
    void ws() {
        while (p_ < s_.size() && (s_[p_] == ' ' || s_[p_] == '\t' || s_[p_] == '\n' || s_[p_] == '\r'))
            ++p_;
    }
    bool peek(char c) {
        if (p_ < s_.size() && s_[p_] == c) {
            ++p_;
            return true;
        }
        return false;
    }
    bool word(const char* w) {
        size_t n = strlen(w);
        if (s_.compare(p_, n, w) == 0) {
            p_ += n;
            return true;
        }
        return false;
    }
    // \u00XX escapes stand for the single byte XX (that is how the simulator writes wire bytes); larger
    // code points are encoded as UTF-8.
    bool string(std::string* out) {
        if (!peek('"'))
            return false;
        while (p_ < s_.size()) {
            char c = s_[p_++];
            if (c == '"')
                return true;
            if (c != '\\') {
                out->push_back(c);
                continue;
            }
            if (p_ >= s_.size())
                return false;
            char e = s_[p_++];
            switch (e) {
                case 'n':
                    out->push_back('\n');
                    break;
                case 'r':
                    out->push_back('\r');
                    break;
                case 't':
                    out->push_back('\t');
                    break;
                case 'b':
                    out->push_back('\b');
                    break;
                case 'f':
                    out->push_back('\f');
                    break;
                case 'u': {
                    if (p_ + 4 > s_.size())
                        return false;
                    unsigned cp = static_cast<unsigned>(strtoul(s_.substr(p_, 4).c_str(), nullptr, 16));
                    p_ += 4;
                    if (cp < 0x100) {
                        out->push_back(static_cast<char>(cp));
                    } else if (cp < 0x800) {
                        // Two bytes: 0x3a9 becomes ce a9.
                        out->push_back(static_cast<char>(0xc0 | (cp >> 6)));
                        out->push_back(static_cast<char>(0x80 | (cp & 0x3f)));
                    } else {
                        // Three bytes: 0x20ac becomes e2 82 ac.
                        out->push_back(static_cast<char>(0xe0 | (cp >> 12)));
                        out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
                        out->push_back(static_cast<char>(0x80 | (cp & 0x3f)));
                    }
                    break;
                }
                // Quote, backslash and slash stand for themselves after a backslash, and so does
                // any other character not listed above.
                default:
                    out->push_back(e);
                    break;
            }
        }
        return false;
    }

    const std::string& s_;
    size_t p_ = 0;
};

bool JsonValue::parse(const std::string& text, JsonValue* out) {
    JsonParser p(text);
    // Parsing goes into a local value, so *out keeps its old content on failure. Only the
    // outermost value gets the source text.
    JsonValue v;
    if (!p.value(&v, 0) || !p.done())
        return false;
    v.text_ = text;
    *out = std::move(v);
    return true;
}

JsonValue JsonValue::String(const std::string& s) {
    JsonValue v;
    v.kind_ = STRING;
    v.str_ = s;
    v.text_ = s;
    return v;
}

LinePredicate Event(const std::string& event, const std::string& type) {
    // Both strings are captured by copy, because the predicate may be used after the caller's
    // arguments are gone. An empty type accepts every type.
    return [event, type](const JsonValue& v) {
        return v["event"].str() == event && (type.empty() || v["type"].str() == type);
    };
}

// ---------------------------------------------------------------- process

std::string HostSimProcess::ProgramPath() {
    // A non-empty environment variable comes before the path set at build time, and the bare name
    // is the last resort.
    const char* env = getenv("QOR_HOST_SIM");
    if (env && *env)
        return env;
#ifdef QOR_HOST_SIM_PATH
    return QOR_HOST_SIM_PATH;
#else
    return "qor-host-sim";
#endif
}

HostSimProcess::~HostSimProcess() {
    Stop();
}

bool HostSimProcess::Start(const std::vector<std::string>& args, std::string* error) {
    // Stop copes with any stage reached so far, since it skips a child, reader or descriptor that
    // does not exist yet.
    auto fail = [&](const std::string& text) {
        if (error)
            *error = text;
        Stop(1000);
        return false;
    };
    // This does not go through fail, which would stop the simulator that is already running.
    if (pid_ > 0) {
        if (error)
            *error = "already started";
        return false;
    }
    // Applies to the whole process: writing to a child that has died then fails with EPIPE instead
    // of ending the test.
    signal(SIGPIPE, SIG_IGN);
    std::vector<std::string> argv_s = {ProgramPath(), "--json"};
    bool has_port = false, has_password = false;
    for (const auto& a : args) {
        // Only whole arguments are compared, so an option joined to its value with an equals sign
        // is not recognised and the default is added too.
        has_port = has_port || a == "--port";
        has_password = has_password || a == "--password" || a == "--password-file" || a == "--password-env" ||
                       a == "--no-password-check";
    }
    // Port 0 lets the system choose a free port; the real number is read from the listening line
    // below.
    if (!has_port)
        argv_s.insert(argv_s.end(), {"--port", "0"});
    if (!has_password)
        argv_s.insert(argv_s.end(), {"--password", kTestPassword});
    argv_s.insert(argv_s.end(), args.begin(), args.end());

    int in_pipe[2], out_pipe[2];
    if (pipe2(in_pipe, O_CLOEXEC) != 0)
        return fail("pipe failed");
    if (pipe2(out_pipe, O_CLOEXEC) != 0) {
        close(in_pipe[0]);
        close(in_pipe[1]);
        return fail("pipe failed");
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The copies made by dup2 do not carry the close-on-exec flag, so they survive into the
    // program while the original pipe ends do not.
    posix_spawn_file_actions_adddup2(&fa, in_pipe[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
    // Only standard input, output and error go to the program: a copy of a socket the test holds (the
    // library's link to another simulator, say) would keep that connection open after the test closed it.
    posix_spawn_file_actions_addclosefrom_np(&fa, 3);
    std::vector<char*> argv;
    for (auto& a : argv_s)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    // posix_spawn returns the error number itself, hence strerror(rc) below and not errno.
    int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    // The child's ends must be closed here: while this process held a write end of the output
    // pipe, the reader would never see its end.
    close(in_pipe[0]);
    close(out_pipe[1]);
    if (rc != 0) {
        close(in_pipe[1]);
        close(out_pipe[0]);
        return fail("cannot start " + argv_s[0] + ": " + strerror(rc));
    }
    pid_ = pid;
    {
        std::lock_guard<std::mutex> lock(in_mu_);
        stdin_fd_ = in_pipe[1];
    }
    stdout_fd_ = out_pipe[0];
    // Cleared before the reader starts, because an earlier run leaves it true and WaitFor would
    // then give up at once.
    eof_ = false;
    reader_ = std::thread([this] { ReadLoop(); });

    // A child that exits early closes its output, which ends this wait long before the ten seconds
    // are up.
    JsonValue first = WaitForEvent("listening", "", 10000);
    if (first.is_null())
        return fail("no listening line from " + argv_s[0]);
    port_ = static_cast<uint16_t>(first["port"].num());
    public_key_ = first["public_key"].str();
    return true;
}

void HostSimProcess::ReadLoop() {
    std::string buf;
    char chunk[65536];
    for (;;) {
        ssize_t n = read(stdout_fd_, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        buf.append(chunk, static_cast<size_t>(n));
        size_t start = 0, nl;
        // Lines are parsed without the lock and handed over in one batch, so waiting threads are
        // held up only briefly.
        std::vector<JsonValue> parsed;
        while ((nl = buf.find('\n', start)) != std::string::npos) {
            JsonValue v;
            // Lines that are not JSON (the help text, for instance) are kept as strings.
            std::string line = buf.substr(start, nl - start);
            if (!JsonValue::parse(line, &v))
                v = JsonValue::String(line);
            parsed.push_back(std::move(v));
            start = nl + 1;
        }
        // An incomplete last line stays in buf until the next read brings the rest.
        buf.erase(0, start);
        if (!parsed.empty()) {
            std::lock_guard<std::mutex> lock(mu_);
            for (auto& v : parsed) {
                lines_.push_back(std::move(v));
                taken_.push_back(false);
            }
            cv_.notify_all();
        }
    }
    // Setting the flag under mu_ means a waiter cannot check it, miss this wake-up and then sleep.
    std::lock_guard<std::mutex> lock(mu_);
    eof_ = true;
    cv_.notify_all();
}

bool HostSimProcess::Send(const std::string& command) {
    // Held for the whole write, so commands from two threads do not mix. After CloseStdin the
    // descriptor is -1 and the result is false.
    std::lock_guard<std::mutex> lock(in_mu_);
    return write_all(stdin_fd_, command + "\n");
}

// Starts with the oldest line, so one that arrived before the call also counts. pred runs with mu_
// held and must not call back into Lines, Matching or WaitFor.
JsonValue HostSimProcess::WaitFor(const LinePredicate& pred, int timeout_ms) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    std::unique_lock<std::mutex> lock(mu_);
    size_t checked = 0;
    for (;;) {
        for (size_t i = checked; i < lines_.size(); ++i) {
            if (!taken_[i] && pred(lines_[i])) {
                taken_[i] = true;
                return lines_[i];
            }
        }
        // Lines up to here were refused or already taken; the next round looks only at newer ones.
        checked = lines_.size();
        // Tested after the scan, so the last lines of a child that has ended can still match.
        if (eof_)
            return JsonValue();
        // If lines came in just as the time ran out, they get one more scan before the wait gives
        // up.
        if (cv_.wait_until(lock, deadline) == std::cv_status::timeout && lines_.size() == checked) {
            return JsonValue();
        }
    }
}

bool HostSimProcess::Sync(int timeout_ms) {
    std::string marker;
    {
        // The lock ends with this block because WaitFor takes mu_ itself. A new number per call
        // keeps an old echo from answering a later Sync.
        std::lock_guard<std::mutex> lock(mu_);
        marker = "sync-" + std::to_string(++marker_);
    }
    if (!Send("echo " + marker))
        return false;
    return !WaitFor(
                [marker](const JsonValue& v) {
                    return v["event"].str() == "echo" && v["text"].str() == marker;
                },
                timeout_ms)
                .is_null();
}

std::vector<JsonValue> HostSimProcess::Lines() const {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
}

// Ignores taken_, so lines already claimed by WaitFor are included.
std::vector<JsonValue> HostSimProcess::Matching(const LinePredicate& pred) const {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<JsonValue> out;
    for (const auto& v : lines_) {
        if (pred(v))
            out.push_back(v);
    }
    return out;
}

bool HostSimProcess::Running() {
    if (pid_ <= 0 || reaped_)
        return false;
    // waitpid hands out an exit status only once, so it is kept in status_ for a later Stop.
    pid_t r = waitpid(pid_, &status_, WNOHANG);
    if (r == pid_)
        reaped_ = true;
    return r == 0;
}

void HostSimProcess::CloseStdin() {
    std::lock_guard<std::mutex> lock(in_mu_);
    if (stdin_fd_ >= 0)
        close(stdin_fd_);
    // The -1 makes a second call harmless and keeps Send from writing to a reused descriptor
    // number.
    stdin_fd_ = -1;
}

int HostSimProcess::Stop(int timeout_ms) {
    int status = -1;
    // Running has already collected this child, so its stored status is returned and no signal is
    // sent.
    if (pid_ > 0 && reaped_)
        status = status_;
    if (pid_ > 0 && !reaped_) {
        Send("quit");
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        int sig_step = 0;
        for (;;) {
            pid_t r = waitpid(pid_, &status, WNOHANG);
            if (r == pid_ || (r < 0 && errno != EINTR))
                break;
            // Each expired deadline goes one step further: with timeout_ms 1000, "quit" is sent at
            // once, SIGTERM after about one second and SIGKILL after about two.
            if (std::chrono::steady_clock::now() >= deadline) {
                kill(pid_, sig_step == 0 ? SIGTERM : SIGKILL);
                ++sig_step;
                deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(1000);
            }
            usleep(5000);
        }
    }
    pid_ = -1;
    reaped_ = false;
    // From here the order matters: the reader leaves its loop when the output pipe ends, and
    // stdout_fd_ may be closed only after the join, as the reader still uses it.
    CloseStdin();
    if (reader_.joinable())
        reader_.join();
    if (stdout_fd_ >= 0)
        close(stdout_fd_);
    stdout_fd_ = -1;
    return status;
}

}  // namespace qor_test
