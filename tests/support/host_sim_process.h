// Test-side driver of the qor-host-sim program: starts it on 127.0.0.1 with a free port and --json,
// reads its port and public key, sends it operator commands on its standard input and waits, with a
// deadline, for output lines that match a predicate. A reader thread collects the lines; every public
// method may be called from any thread. The destructor stops the process; the program also quits by
// itself when the test process ends, since its standard input closes. It inherits no descriptor but
// standard input, output and error. Start ignores SIGPIPE in the calling process, so a write to a program
// that has ended fails instead of killing the test.
#ifndef QOR_TESTS_SUPPORT_HOST_SIM_PROCESS_H_
#define QOR_TESTS_SUPPORT_HOST_SIM_PROCESS_H_

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qor_test {

// A parsed JSON value. Lookups of a missing key or a wrong kind give a null value, so chains such as
// line["fields"]["terminal"]["local_ip"].str() never fail; check has() where absence matters.
class JsonValue {
  public:
    enum Kind { NUL, BOOL, NUMBER, STRING, ARRAY, OBJECT };
    Kind kind() const { return kind_; }
    bool is_null() const { return kind_ == NUL; }
    bool boolean() const { return kind_ == BOOL && bool_; }
    int64_t num() const { return kind_ == NUMBER ? int_ : 0; }
    const std::string& str() const { return kind_ == STRING ? str_ : empty_str(); }
    size_t size() const { return kind_ == ARRAY ? items_.size() : kind_ == OBJECT ? keys_.size() : 0; }
    const JsonValue& operator[](size_t i) const;
    // Keeps v[0] from being ambiguous between an index and a null key.
    const JsonValue& operator[](int i) const { return (*this)[static_cast<size_t>(i < 0 ? SIZE_MAX : i)]; }
    const JsonValue& operator[](const std::string& key) const;
    const JsonValue& operator[](const char* key) const { return (*this)[std::string(key)]; }
    bool has(const std::string& key) const;
    const std::vector<JsonValue>& items() const { return items_; }
    // The line this value was parsed from (top-level values only).
    const std::string& text() const { return text_; }

    // Parses one JSON text; false on malformed input.
    static bool parse(const std::string& text, JsonValue* out);
    // A string value (whose text() is the string too).
    static JsonValue String(const std::string& s);

  private:
    friend class JsonParser;
    static const std::string& empty_str();
    Kind kind_ = NUL;
    bool bool_ = false;
    int64_t int_ = 0;
    std::string str_;
    std::vector<JsonValue> items_;
    std::vector<std::string> keys_;  // object keys, parallel to items_
    std::string text_;
};

typedef std::function<bool(const JsonValue&)> LinePredicate;

// Matches lines with the given "event" and, when `type` is not empty, the given "type".
LinePredicate Event(const std::string& event, const std::string& type = "");

class HostSimProcess {
  public:
    // Used when the arguments name none of the password options.
    static constexpr const char* kTestPassword = "pw1";

    HostSimProcess() = default;
    ~HostSimProcess();
    HostSimProcess(const HostSimProcess&) = delete;
    HostSimProcess& operator=(const HostSimProcess&) = delete;

    // Starts the program with `args` plus --json, --port 0 (unless `args` has --port) and --password
    // kTestPassword (unless `args` has a password option), and waits up to 10 s for its "listening" line.
    // False with `error` filled when it does not start; the process is then already gone.
    bool Start(const std::vector<std::string>& args = {}, std::string* error = nullptr);

    uint16_t port() const { return port_; }
    const std::string& public_key_hex() const { return public_key_; }
    pid_t pid() const { return pid_; }

    // Writes one command line (a newline is added). False when the process no longer reads.
    bool Send(const std::string& command);

    // Waits up to `timeout_ms` for the first line that matches `pred` and that no earlier WaitFor
    // returned; that line is then marked as returned. Null value on time-out (or when the program ended
    // without such a line).
    JsonValue WaitFor(const LinePredicate& pred, int timeout_ms = 5000);
    // Like WaitFor for lines with this event and type.
    JsonValue WaitForEvent(const std::string& event, const std::string& type = "", int timeout_ms = 5000) {
        return WaitFor(Event(event, type), timeout_ms);
    }
    // Sends "echo <marker>" and waits for it: every command sent before has then been carried out
    // (unless a sleep or wait is still pending).
    bool Sync(int timeout_ms = 5000);

    // Every line so far, in order; and those matching `pred` (returned or not).
    std::vector<JsonValue> Lines() const;
    std::vector<JsonValue> Matching(const LinePredicate& pred) const;

    // Sends quit, waits up to `timeout_ms`, then SIGTERM and SIGKILL if needed. Returns the wait status
    // (as waitpid gives it), -1 if there was no process. Safe to call twice.
    int Stop(int timeout_ms = 5000);
    // Whether the process still runs.
    bool Running();

    // Path of the program: $QOR_HOST_SIM if set, else the one the build made.
    static std::string ProgramPath();
    // Ends the program's standard input, as a shell's < /dev/null or a parent that exits would.
    void CloseStdin();

  private:
    void ReadLoop();

    pid_t pid_ = -1;
    int stdin_fd_ = -1;
    int stdout_fd_ = -1;
    uint16_t port_ = 0;
    std::string public_key_;
    std::thread reader_;
    std::mutex in_mu_;  // guards stdin_fd_ and writes to it, apart from mu_ so a full pipe blocks no reader
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::vector<JsonValue> lines_;
    std::vector<bool> taken_;
    bool eof_ = false;
    int marker_ = 0;
    bool reaped_ = false;
    int status_ = -1;
};

}  // namespace qor_test

#endif  // QOR_TESTS_SUPPORT_HOST_SIM_PROCESS_H_
