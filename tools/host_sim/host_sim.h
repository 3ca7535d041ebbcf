// The host server simulator's event loop: options, links and the Sim class that owns the listening
// socket, every link, the operator command queue and the output. Single-threaded: one poll loop runs
// everything, so nothing here takes a lock. Built only into the qor-host-sim program.
#ifndef QOR_TOOLS_HOST_SIM_H_
#define QOR_TOOLS_HOST_SIM_H_

#include <sodium.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "host_sim_json.h"
#include "host_sim_wire.h"

namespace hostsim {

class ApiHub;
class ApiCall;
class HttpConsole;

// The --help text (also printed by the help command).
extern const char* const kUsage;

// Exit statuses of the program, listed in kUsage.
enum ExitStatus {
    kExitOk = 0,       // every command ran, every wait and expect was met
    kExitFailed = 1,   // a wait timed out, an expect failed or a command could not be carried out
    kExitUsage = 2,    // bad command line, or a script line that is no valid command
    kExitNoStart = 3,  // could not start: cannot listen, read the key or the script file
};

// Monotonic milliseconds.
int64_t now_ms();
// Wall-clock milliseconds since the epoch.
int64_t wall_ms();
// UTC time as 2026-12-24T18:40:01.234Z.
std::string iso_time(int64_t wall);
// One upload_progress event, the same for an upload command and a console upload: the guest path, what
// the socket has taken of the file and of its chunks against the totals, the percent of the bytes, the
// time and the rate since the start, and once done, how it ended.
Json upload_progress(int link, const std::string& remote, uint64_t bytes_sent, uint64_t bytes_total,
                     uint64_t chunks_sent, uint64_t chunks_total, int64_t elapsed_ms, bool done,
                     const std::string& end);
// Whether an operator command sends on a link; and whether a command line holds one.
bool is_link_command(const std::string& cmd);
bool needs_link(const std::string& line);
// A text in double quotes, printable ASCII kept and every other byte as \xHH: readable in the output's
// lines, and a command-line token that the tokenizer reads back as exactly these bytes.
std::string shown(const std::string& s);
// Parses a whole decimal (or 0x-prefixed) number within [lo, hi].
bool parse_int(const std::string& s, int64_t lo, int64_t hi, int64_t* out);

// The command line, parsed (see kUsage for each option).
struct Options {
    std::string listen = "127.0.0.1";
    int port = 0;
    bool name_server = false;
    std::string redirect_ip = "127.0.0.1";
    int redirect_port = 1;
    int redirect_socket = 1;
    bool refuse_query = false;
    int server_type = -1;
    uint64_t server_id = 1;
    std::string server_name = "qor-host-sim";
    std::string key_file;
    std::string keygen_file;
    bool have_password = false;
    std::string password;
    bool no_password_check = false;
    bool have_user = false;
    std::string user;
    std::vector<std::string> refused_users;
    int uid = 1;
    bool refuse = false;
    std::string refuse_text;
    bool show_secrets = false;
    bool resume_end = true;
    int resume_end_delay = 0;
    int heartbeat_ms = 1000;
    bool silent = false;
    std::string stall;
    int info_code = kCodeServerInfo;
    int login_code = kCodeLogin;
    std::string script;
    bool read_stdin = true;
    bool json = false;
    bool quiet_heartbeats = false;
    int send_piece = 0;
    int send_pause_ms = 1;
    int guest_timeout_ms = 0;
    // web console (host_sim_http.h): off while http_port is -1
    std::string http_host = "127.0.0.1";
    int http_port = -1;
    std::string http_token;
    int progress_ms = 1000;
};

// A file upload in progress on a link: its chunks are framed a few at a time, as the link's output
// queue drains, so a large file never sits in memory as frames, and progress follows what the socket
// has taken.
struct Upload {
    std::string local;
    std::string remote;
    FILE* file = nullptr;
    uint64_t file_len = 0;
    uint64_t chunk = 4096;
    uint64_t chunks_total = 0;
    int64_t next_seq = 1;
    uint64_t queued = 0;  // file bytes framed so far
    bool all_queued = false;
    bool warned_nul = false;
    // Where each framed message ends in the link's sent-byte count, and its file bytes (the closing
    // message carries none).
    struct End {
        uint64_t at;
        uint64_t bytes;
        bool closing;
    };
    std::deque<End> ends;
    uint64_t bytes_sent = 0;  // file bytes of the chunks whose frames the socket has taken
    uint64_t chunks_sent = 0;
    int64_t started = 0;
    int64_t next_report = 0;
    ~Upload() {
        if (file)
            fclose(file);
    }
};

// One accepted connection: its frame reassembler, its own outgoing frame counter and output queue, and
// where it stands in the login and the resume phase.
struct Link {
    int id = 0;
    int fd = -1;
    std::string peer;
    FrameReader reader;
    uint64_t send_seq = 1;
    Bytes out;
    size_t out_pos = 0;
    bool closing = false;
    bool logged_in = false;
    uint16_t uid = 0;
    bool heartbeat_on = false;
    int64_t next_heartbeat = 0;
    int64_t resume_end_at = -1;
    int64_t next_piece = 0;  // trickle mode: when the next piece may go
    bool online = false;     // resume list taken, SC_RESUME_END sent (or withheld)
    int64_t online_at = 0;
    bool ready = false;  // and a message of the guest arrived after that
    uint64_t heartbeats_received = 0;
    int64_t last_recv = 0;          // when bytes last arrived
    int64_t last_heartbeat = 0;     // when the guest's last heartbeat arrived, 0 before the first
    int64_t heartbeat_gap_max = 0;  // longest time between two of its heartbeats
    uint64_t messages_received = 0;
    // What the status command lists: the login's user name(s), the client id of the guest's
    // description, when the login was accepted (wall clock, milliseconds since the epoch).
    std::string user;
    bool have_client_id = false;
    uint64_t client_id = 0;
    int64_t login_wall_ms = 0;
    uint64_t bytes_sent = 0;  // bytes the socket has taken, over the link's life
    std::unique_ptr<Upload> upload;
};

// Writes one upload message (8032): buff_seq, the counted name, file_len, is_last and, for chunks, the
// counted text.
void frame_upload(FrameWriter& w, int64_t seq, const std::string& name, int64_t file_len, bool last,
                  const char* text, size_t text_len, bool with_text);

// One link as the status command lists it (one JSON object, and its readable line).
Json link_status(const Link& l, int64_t wall_now_ms, std::string* readable);

// A message or event a 'wait' command can match; the type is cleared once a wait has taken it.
struct Seen {
    std::string type;
    int link = 0;
    std::string summary;  // the decoded fields of the readable line, which expect looks into
};

// The simulator: owns the listening socket, the links and the command queue; run() is the whole program.
class Sim {
  public:
    explicit Sim(const Options& o);
    ~Sim();
    int run();

  private:
    // output
    void emit(const Json& j, const std::string& readable);
    void warn(const std::string& text, int link = 0);
    // An error line for a command; `status` is what it means for the exit status.
    void fail(const std::string& command, const std::string& text, int status = kExitUsage);

    // keys
    bool setup_keys();
    bool write_key_pair(const std::string& file, bool replace);

    // sockets
    bool listen_on();
    void accept_links();
    void read_link(Link& l);
    void flush_link(Link& l);
    void close_link(Link& l, const std::string& reason);
    void send(Link& l, FrameWriter& w, const std::string& type, bool quiet = false);
    Link* current_link();

    // messages from the guest
    void on_message(Link& l, Message& m);
    void on_info(Link& l, const Message& m, Json& j, std::string& r);
    void on_query(Link& l, const Message& m, Json& j, std::string& r);
    void on_login_ex(Link& l, const Message& m, Json& j, std::string& r);
    void on_login_code1(Link& l, const Message& m, Json& j, std::string& r, std::string* type);
    void on_resume(Link& l, const Message& m, Json& j, std::string& r);
    void answer_login(Link& l, bool accept, const std::string& text, Json& j, std::string& r);
    std::string check_password_digest(const uint8_t* pwd_field, Json& j, std::string& r);
    void decode_answer(const Message& m, Json& j, std::string& r);
    void decode_log(const Message& m, Json& j, std::string& r);
    void record(const std::string& type, int link, const std::string& summary = std::string());
    bool user_refused(const std::string& name) const;
    void mark_online(int link);

    // timers and commands
    void run_timers();
    void run_commands();
    bool run_command(const std::string& line);
    bool wait_done();
    bool expect(const std::vector<std::string>& texts, std::string* missing) const;
    void set_status(int status);

    // uploads
    bool start_upload(Link& l, const std::string& local, const std::string& remote, uint64_t chunk,
                      std::string* err);
    void service_upload(Link& l);
    void report_upload(Link& l, bool final, const std::string& end);
    bool uploads_pending() const;

    // the web console's calls (host_sim_api.cpp)
    struct ApiWait;
    struct ApiUpload;
    struct ApiLinkInfo;
    bool api_start(const Json& listening);
    void api_stop();
    void api_observe(const Json& event);
    void api_tick();
    int64_t api_next_ms(int64_t now) const;
    int api_wake_fd() const;
    void api_begin(const std::shared_ptr<ApiCall>& call);
    void api_done(const std::shared_ptr<ApiCall>& call, int status, JsonTree body);
    bool api_command(Link& l, const std::string& line);
    void api_send_upload(Link& l, ApiUpload& u);
    void api_upload_progress(int link, const ApiUpload& u, bool done, const std::string& end);

    Options opt_;
    unsigned char pk_[crypto_box_PUBLICKEYBYTES] = {};
    unsigned char sk_[crypto_box_SECRETKEYBYTES] = {};
    int listen_fd_ = -1;
    int port_ = 0;
    std::map<int, std::unique_ptr<Link>> links_;
    int next_link_id_ = 1;
    int selected_link_ = 0;
    std::deque<std::string> commands_;
    bool stdin_open_ = false;
    std::string stdin_buf_;
    bool quit_ = false;
    int64_t sleep_until_ = -1;
    bool waiting_ = false;
    std::string wait_type_;
    int64_t wait_deadline_ = 0;
    std::vector<Seen> seen_;
    size_t wait_cursor_ = 0;
    bool have_taken_ = false;  // whether a wait has taken a message, whose summary expect checks
    std::string taken_summary_;
    std::string taken_type_;
    int status_ = kExitOk;
    bool terminal_ = false;       // standard output is a terminal: progress is one updating line
    bool progress_open_ = false;  // that line is on screen without its newline
    // login answer mode, changed by the 'login' command
    enum { LOGIN_CHECK, LOGIN_ACCEPT, LOGIN_REFUSE } login_mode_ = LOGIN_CHECK;
    std::string refuse_text_;
    int uid_ = 1;
    std::vector<std::function<void()>> deferred_;
    std::vector<std::string> dirty_;  // fields of the message being decoded with bytes after their text
    std::unique_ptr<ApiHub> hub_;     // with --http only
    std::unique_ptr<HttpConsole> http_;
    std::vector<std::unique_ptr<ApiWait>> api_waits_;
    std::map<int, std::deque<std::unique_ptr<ApiUpload>>> api_uploads_;
    std::map<int, std::unique_ptr<ApiLinkInfo>> api_links_;
};

}  // namespace hostsim

#endif  // QOR_TOOLS_HOST_SIM_H_
