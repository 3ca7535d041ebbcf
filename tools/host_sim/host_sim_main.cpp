// qor-host-sim: a host server (or name server) peer for guests of libqormonitorguestapi. It listens on
// 127.0.0.1, answers the login handshake, checks the login, keeps the link alive, relays operator
// commands read from a script or standard input, and prints every message the guest sends. This file
// holds the help text and the command line; host_sim_server.cpp the event loop.
#include <arpa/inet.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "host_sim.h"
#include "host_sim_http.h"

namespace hostsim {

// Turns the command line into one Options record, checks it and hands it to a Sim, whose run()
// supplies the exit status. The arguments are read once, left to right; checks that depend on
// several options wait until the loop has ended, so the order of the options does not matter to
// them. Any refusal prints one line to stderr and ends the program before a Sim exists. The help
// text repeats by hand limits that main() enforces, such as 1 to 65535 for --uid, so the two have
// to be changed together.
const char* const kUsage =
    "Usage: qor-host-sim [options]\n"
    "\n"
    "A host server peer for guests of libqormonitorguestapi. It listens on 127.0.0.1 (see --listen),\n"
    "answers the description exchange and the login, takes the resume list, sends SC_RESUME_END (9) and a\n"
    "heartbeat (5) every second, relays operator commands to the guest and prints every message the guest\n"
    "sends, one line each (one JSON object per line with --json).\n"
    "\n"
    "Listening and mode:\n"
    "  --listen ADDR          dotted IPv4 or IPv6 address (::1 or [::1]) to listen on (default\n"
    "                         127.0.0.1; 0.0.0.0 or :: listens on every interface, so guests of other\n"
    "                         machines can log in; :: takes IPv6 only)\n"
    "  --port N               port to listen on (default 0: any free port; the chosen one is printed)\n"
    "  --name-server          describe itself as a name server (type 1) and answer the query (7)\n"
    "  --redirect IP:PORT     name server: the host server address handed out (default 127.0.0.1:1)\n"
    "  --redirect-socket N    name server: socket type handed out (default 1, TCP)\n"
    "  --refuse-query         name server: refuse the query (answer status 1, no body)\n"
    "  --server-type N        type sent in the description (default 10 host, 1 with --name-server)\n"
    "  --server-id N          id sent in the description (default 1)\n"
    "  --server-name TEXT     name sent in the description (default qor-host-sim)\n"
    "\n"
    "Key pair (Curve25519; the public key is printed as the 64 hex digits of HOST_PUBLIC_KEY):\n"
    "  --key FILE             load the 32-byte secret key from FILE; if FILE does not exist, generate a\n"
    "                         pair and write it (mode 0600) with the public key as hex in FILE.pub\n"
    "  --keygen FILE          write a new pair to FILE and FILE.pub (replacing them), print the public\n"
    "                         key and exit\n"
    "  (neither)              a fresh pair held in memory only\n"
    "\n"
    "Login check (the expected password is the guest's HOST_PASSWORD; it is never printed):\n"
    "  --password TEXT        expected password (visible to other local users in the process list)\n"
    "  --password-file FILE   expected password: the first line of FILE\n"
    "  --password-env VAR     expected password: the value of the environment variable VAR\n"
    "  --no-password-check    accept any password (the digest and the sealed password are still shown)\n"
    "  --user NAME            expected user name (default: any)\n"
    "  --refuse-user NAME     refuse this user with \"unknown user\" (repeatable; also in a multi-user\n"
    "                         login, whose other users are accepted)\n"
    "  --uid N                uid given to an accepted login, 1 to 65535 (default 1; a multi-user login\n"
    "                         gives user i the uid N + i)\n"
    "  --refuse TEXT          refuse every login with TEXT (uid 0; 256 characters or more fill msg whole)\n"
    "  --show-secrets         also print the password digest and the raw body of the login request\n"
    "\n"
    "Link behaviour:\n"
    "  --no-resume-end        never send SC_RESUME_END\n"
    "  --resume-end-delay MS  send SC_RESUME_END MS milliseconds after the resume list (default 0)\n"
    "  --heartbeat-ms MS      interval of the heartbeats sent after a login (default 1000)\n"
    "  --silent               send no heartbeats\n"
    "  --guest-timeout MS     close a link on which nothing arrived for MS milliseconds (default: never)\n"
    "  --stall STAGE          accept but never answer: 'info' (the description) or 'login' (the request)\n"
    "  --info-code N          answer the description with code N instead of 6\n"
    "  --login-code N         answer the login request with code N instead of 1\n"
    "  --send-piece N         write at most N bytes per send, so frames reach the guest in pieces\n"
    "  --send-pause-ms MS     trickle mode: pause between pieces (default 1; 0 sends them back to back)\n"
    "\n"
    "Commands and output:\n"
    "  --script FILE          run the commands of FILE first, then those of standard input\n"
    "  --no-stdin             do not read commands from standard input (otherwise the end of standard\n"
    "                         input quits the simulator once the commands before it are done; with\n"
    "                         --http it keeps serving until quit, SIGINT or SIGTERM)\n"
    "  --json                 one JSON object per line instead of readable lines\n"
    "\n"
    "Web console (off unless --http is given; see docs/host-sim-http.md):\n"
    "  --http [ADDR:]PORT     serve the console page, the JSON API and the event stream over HTTP on\n"
    "                         ADDR (default 127.0.0.1) and PORT (0: any free port; printed as the event\n"
    "                         'http'); an address other than a loopback one needs a token\n"
    "  --http-token TOKEN     every HTTP request must carry TOKEN (header \"Authorization: Bearer TOKEN\"\n"
    "                         or the cookie set by the login form at /login); otherwise 401\n"
    "  --http-token-env VAR   the token is the value of the environment variable VAR; without either\n"
    "                         option the variable QOR_HOST_SIM_HTTP_TOKEN is used when it is set\n"
    "  --quiet-heartbeats     do not print one line per heartbeat received (they are still counted)\n"
    "  --progress-ms MS       interval of upload progress lines (default 1000); on a terminal the progress\n"
    "                         is one line that updates in place\n"
    "  --version              print the version and exit\n"
    "  --help                 this text\n"
    "\n"
    "Operator commands (one per line; '#' starts a comment; texts with spaces go in double quotes with\n"
    "\\\" \\\\ \\n \\t \\xHH escapes; @null, unquoted, stands for an absent text, sent as length 0):\n"
    "  start|stop|pause|resume [USER]     operate request 8022 (operate 0, 1, 2, 3; USER default operator)\n"
    "  operate N [USER]                   operate request with any operate value\n"
    "  set KEY [VALUE]                    set-parameter request 8034 (no VALUE: value length 0)\n"
    "  login-check USER PASSWORD [IP [MAC]]  monitor login check 8024 (112-byte record)\n"
    "  upload LOCAL REMOTE [CHUNK]        send the local file LOCAL as upload 8032 to the path REMOTE on\n"
    "                                     the guest: chunks of CHUNK bytes (default 4096, at most 65499)\n"
    "                                     numbered from 1, then the closing message\n"
    "  upload-chunk SEQ REMOTE TEXT [LEN] one upload chunk with sequence SEQ (LEN: announced file length)\n"
    "  upload-end SEQ REMOTE [LEN]        the closing message of an upload with sequence SEQ\n"
    "  upload-abort REMOTE                an upload message with sequence 0 (sender's upload error)\n"
    "  raw CODE [HEX...]                  a message with CODE; each HEX argument is one write unit\n"
    "  resume-end                         send SC_RESUME_END (9) now\n"
    "  heartbeat on|off|once              resume, stop, or send one heartbeat\n"
    "  login accept [UID] | refuse TEXT | check   change how later logins are answered\n"
    "  close [reset]                      close the link once the queued messages are sent, or at once\n"
    "                                     with a TCP reset\n"
    "  link [N]                           select the link later commands go to (default: the newest)\n"
    "  wait [TYPE] [MS]                   wait up to MS (default 5000) for the next message of TYPE not yet\n"
    "                                     waited for (default 'answer': any of the four results); TYPE is\n"
    "                                     a message type below, 'any', 'answer', 'connect', 'close',\n"
    "                                     'online' (the resume list taken and SC_RESUME_END sent) or\n"
    "                                     'ready' (the first message of the guest after that; requests\n"
    "                                     may be sent as soon as the link is online)\n"
    "  sleep MS                           pause the commands (the links keep running)\n"
    "  echo TEXT                          print TEXT (to mark a place in the output)\n"
    "  expect TEXT...                     each TEXT must appear in the decoded fields of the message that\n"
    "                                     the last wait took, exactly as printed on its line, quotes and\n"
    "                                     \\xHH escapes included (expect error_id=0 user_name=\"alice\");\n"
    "                                     otherwise an error line and exit status 1\n"
    "  status                             list the open links: peer, user, client id, login time, uid,\n"
    "                                     heartbeats and messages received (one 'status' event)\n"
    "  links                              list the open links (one 'link' event each)\n"
    "  help                               print this text\n"
    "  quit                               close everything and exit\n"
    "  Commands that need a link go to the selected one; without a link they fail with an error line.\n"
    "  While an upload is being sent, the next command that sends on a link (and every command after\n"
    "  it) waits until the upload's last message is queued, so messages keep the order of their\n"
    "  commands. An upload reports its progress (bytes, chunks, rate) and ends with one line when its\n"
    "  last message has left (JSON event upload_progress, done true).\n"
    "\n"
    "Message types printed (JSON field \"type\" of \"event\":\"recv\" lines): info (6), query (7),\n"
    "login (19), login_old and login_multi (1), resume (12), heartbeat (5), logout (2), log (8025),\n"
    "operate_result (8021), login_check_result (8023), param_result (8033), upload_result (8031),\n"
    "unknown. Every recv line has link, code, status, acc_id, magic, sequence, frames, frame_sizes and\n"
    "body (hex; cut at 1 MiB with body_cut), plus the decoded fields. Other events: listening (first\n"
    "line: port, public_key), connect, close, sent, answer (what the simulator answered to the\n"
    "handshake), online, ready, wait, expect, echo, link, status, upload_progress, warning, error,\n"
    "stdin_closed (with --http: standard input ended, the console keeps serving), exit (with the exit\n"
    "status). Every JSON line carries time, the UTC time it was printed (2026-12-24T18:40:01.234Z).\n"
    "The login and query lines carry no body (it holds the password\n"
    "digest) unless --show-secrets is given. Heartbeat lines count the guest's heartbeats (count) and\n"
    "give the time since the previous one (gap_ms); close and link lines give the longest such gap\n"
    "(heartbeat_gap_max_ms).\n"
    "\n"
    "Exit status:\n"
    "  0  the commands ran through: every command was carried out, every wait and expect was met\n"
    "  1  a wait timed out, an expect failed, or a command could not be carried out (no link, a file\n"
    "     that cannot be read); the simulator goes on with the next command and exits with 1 at the end\n"
    "  2  bad usage: an unknown option or a bad value on the command line (two of --password,\n"
    "     --password-file, --password-env and --no-password-check among them), or a script line that is\n"
    "     no valid command (2 outranks 1)\n"
    "  3  it could not start: cannot listen, cannot read or write the key file, cannot read the script\n"
    "     or the password file\n";

// The macro has to expand to a string literal or another C string, because it initialises a char
// pointer that --version prints with %s.
const char* const kVersion = QOR_HOST_SIM_VERSION;

}  // namespace hostsim

using namespace hostsim;

namespace {

// Puts the first line of the file, without its line ending, in `out`. The result only tells
// whether the file could be opened: an empty file or an empty first line gives true and an empty
// text. Lines after the first are ignored.
bool read_password_file(const std::string& file, std::string* out) {
    std::ifstream in(file, std::ios::binary);
    if (!in)
        return false;
    std::getline(in, *out);
    // getline has already taken the '\n' away, so this removes the '\r' that a file with CRLF
    // endings leaves: "secret\r\n" is read as "secret\r" and ends as "secret". Spaces and tabs at
    // the end stay, as they may belong to the password. The empty() test comes first because
    // back() on an empty string is undefined.
    while (!out->empty() && (out->back() == '\r' || out->back() == '\n'))
        out->pop_back();
    return true;
}

}  // namespace

// Returns a status for errors found in its own body, while the two lambdas below call exit(),
// since a lambda cannot return from main. The statuses follow the list at the end of the help
// text: bad usage and a failed start are kept apart.
int main(int argc, char** argv) {
    Options o;
    // Returns the argument after the option at `i` and moves `i` onto it, so the loop's own ++i
    // then lands on the next option. With the arguments "--port 7000" the option is at 1, the
    // value is taken from 2 and the loop goes on at 3. The value is taken whatever it looks like,
    // so it may begin with '-'. The pointer refers to argv and stays valid while the program runs.
    auto need = [&](int& i) -> const char* {
        // Tested before `i` moves, so the message names the option that lacks its value and not
        // the place behind the last argument.
        if (i + 1 >= argc) {
            fprintf(stderr, "qor-host-sim: %s needs a value (see --help)\n", argv[i]);
            exit(kExitUsage);
        }
        return argv[++i];
    };
    // Reads the value of the option at `i` as a number within the given bounds, or ends the
    // program with the usage status. Many callers cast the result to int, so the bounds they pass
    // must themselves fit an int.
    auto number = [&](int& i, int64_t lo, int64_t hi) -> int64_t {
        // Taken before need() moves `i` onto the value; read afterwards, argv[i] would make the
        // message name the bad value instead of the option.
        const char* name = argv[i];
        int64_t v = 0;
        if (!parse_int(need(i), lo, hi, &v)) {
            fprintf(stderr, "qor-host-sim: %s takes a number from %lld to %lld\n", name,
                    static_cast<long long>(lo), static_cast<long long>(hi));
            exit(kExitUsage);
        }
        return v;
    };
    // Set when an option supplied the token, whatever its text. It is kept apart from the token
    // because an explicit empty --http-token "" must also keep the environment variable from being
    // consulted after the loop.
    bool http_token_given = false;
    std::string password_option;  // the option that decided the expected password
    // The index also moves inside need() and number(), so a branch must call one of them exactly
    // once per value it takes. A repeated option overwrites its earlier value, except that
    // --refuse-user collects its values and a second password option is refused.
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // Answers at once, so what follows on the command line is not looked at: "--help --bogus"
        // prints the help and succeeds, while "--bogus --help" stops at the unknown option. No
        // password option is needed either, as that check comes after the loop.
        if (a == "--help" || a == "-h") {
            fputs(kUsage, stdout);
            return kExitOk;
        } else if (a == "--version") {
            printf("qor-host-sim %s\n", kVersion);
            return kExitOk;
        } else if (a == "--listen") {
            o.listen = need(i);
            // inet_pton knows no brackets, so "[::1]" (5 characters) is cut to the 3 characters
            // from index 1, "::1". The size test leaves a bare "[]" as it is, which then fails the
            // address check below.
            if (o.listen.size() > 2 && o.listen.front() == '[' && o.listen.back() == ']')
                o.listen = o.listen.substr(1, o.listen.size() - 2);
            // The two structures only serve the check; the address goes on as text in o.listen.
            // inet_pton returns 1 only for a well-formed address, and the text is refused when
            // neither family accepts it. Host names are not resolved, so "localhost" is refused
            // here.
            struct in_addr addr;
            struct in6_addr addr6;
            if (inet_pton(AF_INET, o.listen.c_str(), &addr) != 1 &&
                inet_pton(AF_INET6, o.listen.c_str(), &addr6) != 1) {
                fprintf(stderr,
                        "qor-host-sim: --listen takes a dotted IPv4 address such as 127.0.0.1 or an IPv6 "
                        "address such as ::1\n");
                return kExitUsage;
            }
        } else if (a == "--port") {
            o.port = static_cast<int>(number(i, 0, 65535));
        } else if (a == "--name-server") {
            o.name_server = true;
        } else if (a == "--redirect") {
            std::string v = need(i);
            size_t colon = v.rfind(':');
            int64_t port = 0;
            if (colon == std::string::npos || colon >= 16 ||
                !parse_int(v.substr(colon + 1), 0, 65535, &port)) {
                fprintf(stderr, "qor-host-sim: --redirect takes IP:PORT\n");
                return kExitUsage;
            }
            o.redirect_ip = v.substr(0, colon);
            o.redirect_port = static_cast<int>(port);
        } else if (a == "--redirect-socket") {
            // Takes the whole signed 32-bit range and not just the usual socket types, so a guest
            // can be given an unusual one.
            o.redirect_socket = static_cast<int>(number(i, INT32_MIN, INT32_MAX));
        } else if (a == "--refuse-query") {
            o.refuse_query = true;
        } else if (a == "--server-type") {
            o.server_type = static_cast<int>(number(i, 0, INT32_MAX));
        } else if (a == "--server-id") {
            // The field is unsigned, but number() works in int64_t, so ids above INT64_MAX cannot
            // be entered.
            o.server_id = static_cast<uint64_t>(number(i, 0, INT64_MAX));
        } else if (a == "--server-name") {
            o.server_name = need(i);
        } else if (a == "--key") {
            o.key_file = need(i);
        } else if (a == "--keygen") {
            o.keygen_file = need(i);
        } else if (a == "--password" || a == "--password-file" || a == "--password-env" ||
                   a == "--no-password-check") {
            // One decision about the password: a second one would silently override the first.
            if (!password_option.empty()) {
                fprintf(stderr,
                        "qor-host-sim: %s and %s both decide the expected password: give only one of them\n",
                        password_option.c_str(), a.c_str());
                return kExitUsage;
            }
            // Recorded before the value is read, and for each of the four options, so repeating
            // the same one is refused as well: "--password a --password b" stops at the second.
            password_option = a;
            if (a == "--password") {
                o.password = need(i);
                // Kept apart from the text so that an empty password, as in --password "", still
                // counts as given in the check after the loop.
                o.have_password = true;
            } else if (a == "--password-file") {
                const char* f = need(i);
                if (!read_password_file(f, &o.password)) {
                    fprintf(stderr, "qor-host-sim: cannot read %s (--password-file)\n", f);
                    // A file that cannot be read is a failed start (3 in the help text), whereas a
                    // missing environment variable counts as bad usage (2).
                    return kExitNoStart;
                }
                o.have_password = true;
            } else if (a == "--password-env") {
                const char* var = need(i);
                const char* v = getenv(var);
                // Only an unset variable is refused. One that is set but empty gives an empty
                // expected password, unlike --http-token-env, which refuses both.
                if (!v) {
                    fprintf(stderr, "qor-host-sim: the environment variable %s is not set\n", var);
                    return kExitUsage;
                }
                // Copied into the string at once, because the text getenv points to may change
                // with a later change of the environment.
                o.password = v;
                o.have_password = true;
            } else {
                o.no_password_check = true;
            }
        } else if (a == "--user") {
            o.user = need(i);
            o.have_user = true;
        } else if (a == "--refuse-user") {
            o.refused_users.push_back(need(i));
        } else if (a == "--uid") {
            o.uid = static_cast<int>(number(i, 1, 65535));
        } else if (a == "--refuse") {
            o.refuse_text = need(i);
            // The flag and not the text tells that logins are refused, so an empty text can be
            // given too.
            o.refuse = true;
        } else if (a == "--show-secrets") {
            o.show_secrets = true;
        } else if (a == "--no-resume-end") {
            o.resume_end = false;
        } else if (a == "--resume-end-delay") {
            o.resume_end_delay = static_cast<int>(number(i, 0, 3600000));
        } else if (a == "--heartbeat-ms") {
            // The lower bound is 10 ms, so 0 is no way to turn heartbeats off; --silent does that.
            o.heartbeat_ms = static_cast<int>(number(i, 10, 3600000));
        } else if (a == "--silent") {
            o.silent = true;
        } else if (a == "--stall") {
            o.stall = need(i);
            // Checked here so that a misspelt stage ends with a message instead of running with a
            // stage that matches nothing.
            if (o.stall != "info" && o.stall != "login") {
                fprintf(stderr, "qor-host-sim: --stall takes info or login\n");
                return kExitUsage;
            }
        } else if (a == "--info-code") {
            o.info_code = static_cast<int>(number(i, 0, 65535));
        } else if (a == "--login-code") {
            o.login_code = static_cast<int>(number(i, 0, 65535));
        } else if (a == "--guest-timeout") {
            // Starts at 1, so a limit of 0 cannot be asked for; having no limit is expressed by
            // leaving the option out.
            o.guest_timeout_ms = static_cast<int>(number(i, 1, 3600000));
        } else if (a == "--send-piece") {
            // At least 1, since a piece of no bytes would never bring a frame forward.
            o.send_piece = static_cast<int>(number(i, 1, 65536));
        } else if (a == "--send-pause-ms") {
            o.send_pause_ms = static_cast<int>(number(i, 0, 10000));
        } else if (a == "--script") {
            o.script = need(i);
        } else if (a == "--no-stdin") {
            o.read_stdin = false;
        } else if (a == "--json") {
            o.json = true;
        } else if (a == "--http") {
            std::string v = need(i);
            // The last colon separates the port, so an IPv6 address keeps its own colons:
            // "[::1]:8080" splits at index 5 into "[::1]" and "8080", and the brackets are then
            // removed. Without a colon, as in "8080", the whole text is the port and the host is
            // 127.0.0.1.
            size_t colon = v.rfind(':');
            std::string host = colon == std::string::npos ? "127.0.0.1" : v.substr(0, colon);
            if (host.size() > 2 && host.front() == '[' && host.back() == ']')
                host = host.substr(1, host.size() - 2);
            int64_t port = 0;
            // An empty host, as in ":8080", is refused rather than read as every interface.
            // Otherwise the host text is not examined here; whether it is a loopback address is
            // looked at after the loop, once the token is known.
            if (host.empty() ||
                !parse_int(colon == std::string::npos ? v : v.substr(colon + 1), 0, 65535, &port)) {
                fprintf(stderr, "qor-host-sim: --http takes [ADDR:]PORT\n");
                return 2;
            }
            o.http_host = host;
            // Port 0 means any free port and so does ask for the console; that is why the check
            // after the loop tests for >= 0 and not for > 0.
            o.http_port = static_cast<int>(port);
        } else if (a == "--http-token") {
            o.http_token = need(i);
            http_token_given = true;
        } else if (a == "--http-token-env") {
            const char* var = need(i);
            const char* v = getenv(var);
            // An empty variable is refused like an unset one, because an empty token means that no
            // token is asked: whoever names a variable here is told, instead of getting a console
            // without one.
            if (!v || !*v) {
                fprintf(stderr, "qor-host-sim: the environment variable %s is not set\n", var);
                return 2;
            }
            o.http_token = v;
            // Unlike the password options, --http-token and --http-token-env may both be given;
            // the later one on the command line decides.
            http_token_given = true;
        } else if (a == "--quiet-heartbeats") {
            o.quiet_heartbeats = true;
        } else if (a == "--progress-ms") {
            o.progress_ms = static_cast<int>(number(i, 10, 3600000));
        } else {
            // Arguments without dashes end up here too, as the program takes no positional ones.
            fprintf(stderr, "qor-host-sim: unknown option %s (see --help)\n", argv[i]);
            return kExitUsage;
        }
    }
    // Whether logins are checked must be stated outright, so "--port 7000" alone is refused.
    // --keygen is exempt because it writes a key pair and exits without taking a login. Tested
    // after the loop so that the password option may stand anywhere.
    if (o.keygen_file.empty() && !o.have_password && !o.no_password_check) {
        fprintf(stderr,
                "qor-host-sim: give the expected password (--password-file, --password-env or --password) or "
                "--no-password-check\n");
        return kExitUsage;
    }
    // The variable is only a fallback, used when neither token option was given. An empty value is
    // passed over in silence, as nobody named the variable on the command line.
    if (!http_token_given) {
        const char* v = getenv("QOR_HOST_SIM_HTTP_TOKEN");
        if (v && *v)
            o.http_token = v;
    }
    if (o.http_port >= 0 && o.http_token.empty() && !is_loopback_host(o.http_host)) {
        fprintf(stderr,
                "qor-host-sim: the web console listens on %s only with a token (--http-token-env VAR, "
                "--http-token or QOR_HOST_SIM_HTTP_TOKEN): without one it stays on a loopback address\n",
                o.http_host.c_str());
        return 2;
    }
    // libsodium must be initialised before its other functions are used, hence before the Sim is
    // built. It returns 1 when it was initialised already, which is no error, so only a negative
    // result counts.
    if (sodium_init() < 0) {
        fprintf(stderr, "qor-host-sim: libsodium does not initialise\n");
        return kExitNoStart;
    }
    // `o` is complete by now and is declared before `sim`, so it is destroyed after it and
    // outlives any reference the Sim may hold.
    Sim sim(o);
    // The result becomes the exit status of the process; `sim` is destroyed after run() has
    // returned and before the program ends.
    return sim.run();
}
