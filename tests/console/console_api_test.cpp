// The web console's JSON API over real HTTP: qor-host-sim with --http on 127.0.0.1, the C++ example guest
// (with the library) logged in to it, and cpp-httplib's client. Every call, the event stream, the token
// rule, bad requests, two guests at once, and a guest that disconnects and reconnects.
#include <gtest/gtest.h>
#include <httplib.h>
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "guest_process.h"
#include "host_sim_process.h"

using nlohmann::json;
using qor_test::GuestProcess;
using qor_test::HostSimProcess;
using qor_test::JsonValue;
using qor_test::ScratchDir;

namespace {

// SetUpTestSuite exports this pair before a guest is started; the login-check cases expect result
// 0 for it and 1 for the same user with another password.
const char* const kMonitorUser = "admin";
const char* const kMonitorPassword = "secret-1";

// One C++ example guest in a folder of its own, logged in to `sim` as `user`.
struct Guest {
    // Declared before process, so it is destroyed after it: the process object goes first, then
    // the folder the guest runs in.
    ScratchDir dir;
    std::unique_ptr<GuestProcess> process;

    // The simulator must be running already, because its port and public key are read here and
    // handed to the guest.
    Guest(const HostSimProcess& sim, const std::string& user) {
        std::string program = QOR_CPP_GUEST_PROGRAM;
        // Written before the process is created, so the settings are in place when the guest
        // starts.
        dir.write_file("config.ini", "HOST_PASSWORD=" + std::string(HostSimProcess::kTestPassword) +
                                         "\nHOST_PUBLIC_KEY=" + sim.public_key_hex() +
                                         "\nHEART_BEAT=5\nLOG_LEVEL=3\n");
        // The library keeps its log beside the executable, so a private copy of the program gives
        // each of two guests a log folder of its own.
        std::string copy = dir.file("qor_cpp_guest");
        std::string cmd = "cp '" + program + "' '" + copy + "'";
        // EXPECT and not ASSERT: the ASSERT macros return from the function in a way a constructor
        // does not allow.
        EXPECT_EQ(system(cmd.c_str()), 0);
        process = std::make_unique<GuestProcess>(
            copy, std::vector<std::string>{"127.0.0.1", std::to_string(sim.port()), user}, dir.path());
    }
};

// Waits until every thread of `pid` is stopped (a stop signal takes effect as each thread is next
// scheduled, not when kill returns).
bool AllThreadsStopped(pid_t pid) {
    // Reads the state of each thread from /proc again and again until one pass finds them all
    // stopped. Returns false when the process is gone or ten seconds have passed.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    while (std::chrono::steady_clock::now() < deadline) {
        // Starts true on each pass; one thread in another state clears it and costs another round.
        bool all = true;
        DIR* d = opendir(tasks.c_str());
        if (d == nullptr)
            return false;
        while (dirent* e = readdir(d)) {
            // Skips "." and ".."; the other entries are named by thread id.
            if (e->d_name[0] == '.')
                continue;
            std::ifstream in(tasks + "/" + e->d_name + "/stat");
            // Empty when the thread ended between the listing and the open; the state then becomes
            // '?', which counts as not stopped, and the next pass decides.
            std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            // The thread name stands in parentheses and may itself hold spaces or a ')', so the
            // search runs from the end. In "12 (a) b) T 1" the last ')' is at index 8 and the
            // state letter at index 10.
            size_t paren = stat.rfind(')');
            char state = paren != std::string::npos && paren + 2 < stat.size() ? stat[paren + 2] : '?';
            // 'T' is a thread stopped by a signal, 't' one stopped by a tracer.
            all = all && (state == 'T' || state == 't');
        }
        closedir(d);
        if (all)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

// Turns a response into JSON without throwing. A request that got no response gives null, and a
// body that is not JSON gives nlohmann's discarded value, so callers can test with is_object().
json parse(const httplib::Result& r) {
    if (!r)
        return json();
    return json::parse(r->body, nullptr, false);
}

// Each test gets a fixture object, and with it a simulator, of its own. StartSim must come first:
// it fills http_port_ and client_, which the other helpers and the tests use.
class ConsoleApi : public ::testing::Test {
  protected:
    // Child processes inherit the environment as it is when they start, so it is set once before
    // the first test. The token variable is removed because a value from the caller's shell could
    // make the console refuse the tests that send no token.
    static void SetUpTestSuite() {
        setenv("QOR_EXAMPLE_MONITOR_USER", kMonitorUser, 1);
        setenv("QOR_EXAMPLE_MONITOR_PASSWORD", kMonitorPassword, 1);
        unsetenv("QOR_HOST_SIM_HTTP_TOKEN");
    }

    // Starts the simulator with its console on a free port of 127.0.0.1.
    void StartSim(std::vector<std::string> extra = {}) {
        // Port 0 lets the system pick a free port, so test runs side by side do not collide; the
        // number chosen is read from the simulator's "http" event below.
        std::vector<std::string> args = {"--http", "127.0.0.1:0", "--quiet-heartbeats"};
        args.insert(args.end(), extra.begin(), extra.end());
        std::string error;
        // The ASSERT macros leave the function with a plain return, which is why StartSim returns
        // void.
        ASSERT_TRUE(sim_.Start(args, &error)) << error;
        JsonValue h = sim_.WaitForEvent("http", "", 10000);
        ASSERT_FALSE(h.is_null());
        http_port_ = static_cast<int>(h["port"].num());
        client_ = std::make_unique<httplib::Client>("127.0.0.1", http_port_);
        // Longer than the longest timeout_ms a test sends (20000), so the console's own answer
        // arrives before the client gives up.
        client_->set_read_timeout(30, 0);
    }

    // Waits until the links listing has `count` online links; returns the listing.
    json WaitForLinks(size_t count, int timeout_ms = 20000) {
        // Polls the listing until exactly `count` links are online, then returns the whole
        // listing, which may hold links that are offline as well.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        json last;
        while (std::chrono::steady_clock::now() < deadline) {
            last = parse(client_->Get("/api/links"));
            size_t online = 0;
            // A failed request or an answer that is not an object counts as no link online and is
            // simply tried again.
            if (last.is_object())
                for (const auto& l : last["links"])
                    online += l["online"].get<bool>() ? 1 : 0;
            if (online == count)
                return last["links"];
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        // ASSERT cannot be used in a function that returns a value, so the failure is recorded
        // here, with the last listing seen, and an empty array is returned.
        ADD_FAILURE() << "links never reached " << count << " online: " << last.dump();
        return json::array();
    }

    // Labels the body as JSON; the console answers 415 to a call whose body is labelled as a form.
    httplib::Result Post(const std::string& path, const std::string& body) {
        return client_->Post(path.c_str(), body, "application/json");
    }

    HostSimProcess sim_;
    int http_port_ = 0;
    std::unique_ptr<httplib::Client> client_;
};

// Reads the event stream on a thread of its own and keeps every data line as parsed JSON.
class EventReader {
  public:
    // The request runs on a thread because the stream stays open while the test goes on. The
    // thread is started in the body and not in the initialiser list, since its callback uses
    // members declared after thread_, which are initialised later.
    EventReader(int port, const std::string& path) : client_("127.0.0.1", port) {
        // The stream may stay silent for up to 60 seconds before the client ends it.
        client_.set_read_timeout(60, 0);
        thread_ = std::thread([this, path] {
            client_.Get(path.c_str(), [this](const char* data, size_t n) {
                // Guards buffer_ and events_, which this thread fills while the test thread reads
                // events_ through WaitFor and All.
                std::lock_guard<std::mutex> lock(mu_);
                buffer_.append(data, n);
                size_t end;
                // Data arrives cut at arbitrary places, and an event ends at an empty line. From
                // "id: 1\ndata: {}\n\nid: 2" the loop takes the first 14 characters as a block,
                // erases 16 with the separator, and leaves "id: 2" for the next call.
                while ((end = buffer_.find("\n\n")) != std::string::npos) {
                    std::string block = buffer_.substr(0, end);
                    buffer_.erase(0, end + 2);
                    Event e;
                    size_t pos = 0;
                    while (pos < block.size()) {
                        // The last line of a block has no newline left, so npos means "up to the
                        // end" both here and when pos moves on.
                        size_t nl = block.find('\n', pos);
                        std::string line =
                            block.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
                        // rfind with position 0 matches at the start or not at all, which makes it
                        // a prefix test.
                        if (line.rfind("id: ", 0) == 0)
                            e.id = std::stoull(line.substr(4));
                        if (line.rfind("data: ", 0) == 0)
                            e.text = line.substr(6);
                        pos = nl == std::string::npos ? block.size() : nl + 1;
                    }
                    // A block without a data line carries no event for the tests and is dropped.
                    if (!e.text.empty()) {
                        // The raw text is kept beside the parsed value because one test compares
                        // it byte for byte with the simulator's output.
                        e.value = json::parse(e.text, nullptr, false);
                        events_.push_back(e);
                    }
                }
                // Returning false makes httplib abandon the request, so the flag takes effect when
                // the next piece of data arrives.
                return !stop_;
            });
        });
    }
    ~EventReader() {
        // The order matters: the flag ends a stream that still delivers data, stop() wakes a read
        // that is waiting for some, and only then can join() return. Without the join, destroying
        // a running std::thread would terminate the program.
        stop_ = true;
        client_.stop();
        thread_.join();
    }
    // An empty text marks "no event": WaitFor returns such a value when its time runs out, and
    // callers test for it.
    struct Event {
        uint64_t id = 0;
        std::string text;
        json value;
    };
    // Waits for an event for which `pred` holds.
    Event WaitFor(const std::function<bool(const json&)>& pred, int timeout_ms = 15000) {
        // Searches from the oldest event on each round, so it also finds one that arrived before
        // the call, and returns the first match rather than the newest.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (std::chrono::steady_clock::now() < deadline) {
            {
                // Held for the search alone and released before the sleep, so that the reader
                // thread can add events in between.
                std::lock_guard<std::mutex> lock(mu_);
                for (const auto& e : events_)
                    if (pred(e.value))
                        return e;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return Event();
    }
    // Returns a copy, so a test can walk through the events while the reader thread goes on adding
    // more.
    std::vector<Event> All() {
        std::lock_guard<std::mutex> lock(mu_);
        return events_;
    }

  private:
    httplib::Client client_;
    std::thread thread_;
    // Atomic because the destructor sets it without taking mu_ while the callback may be reading
    // it.
    std::atomic<bool> stop_{false};
    std::mutex mu_;
    // Bytes received after the last complete block, waiting for their empty line.
    std::string buffer_;
    std::vector<Event> events_;
};

// Builds a predicate for WaitFor. An empty type or a link of 0 matches any, and a field missing
// from the event counts as that same default. The arguments are captured by copy, so the predicate
// can outlive them.
std::function<bool(const json&)> Is(const std::string& event, const std::string& type = "", int link = 0) {
    return [=](const json& j) {
        return j.value("event", "") == event && (type.empty() || j.value("type", "") == type) &&
               (link == 0 || j.value("link", 0) == link);
    };
}

// The cases run in order against one guest and build on each other: "start" comes before the
// parameters and the uploads, and the closing "stop" is why the strategy reads "stopped" again at
// the end.
TEST_F(ConsoleApi, EveryCallAnswersWithTheGuestsResult) {
    StartSim();
    Guest guest(sim_, "guest1");
    json links = WaitForLinks(1);
    ASSERT_EQ(links.size(), 1u);
    int id = links[0]["link"].get<int>();
    EXPECT_EQ(links[0]["user"], "guest1");
    EXPECT_EQ(links[0]["client_id"], 1);
    EXPECT_EQ(links[0]["strategy"], "stopped");
    EXPECT_TRUE(links[0]["login_time"].is_string());
    // Only the start is compared, because the guest's own port differs from run to run.
    EXPECT_EQ(links[0]["peer"].get<std::string>().rfind("127.0.0.1:", 0), 0u);

    std::string upload_target = guest.dir.file("uploaded.txt");
    std::string binary_target = guest.dir.file("uploaded.bin");
    // With chunks of 999 bytes these 10000 bytes need 11 chunks: ten full ones make 9990, and the
    // last carries 10. The upload thus covers a short final chunk.
    std::string text(10000, 'x');
    for (size_t i = 0; i < text.size(); i += 100)
        text[i] = '\n';
    // `result` is the guest's own verdict. A refusal by the guest, such as 1 or 2, still comes
    // with HTTP status 200, since the call itself was answered.
    struct Case {
        std::string request;
        json body;
        std::string answer_type;
        int result;
    } cases[] = {
        {"login-check",
         {{"user", kMonitorUser}, {"password", kMonitorPassword}, {"ip", "10.0.0.7"}},
         "login_check_result",
         0},
        {"login-check", {{"user", kMonitorUser}, {"password", "wrong"}}, "login_check_result", 1},
        {"start", json::object(), "operate_result", 0},
        {"param", {{"key", "interval_ms"}, {"value", "50"}}, "param_result", 0},
        {"param", {{"key", "interval_ms"}, {"value", "fast"}}, "param_result", 2},
        {"param", {{"key", "no_such_key"}, {"value", "1"}}, "param_result", 1},
        {"param", {{"key", "label"}}, "param_result", 2},                     // no value: a null text
        {"param", {{"key", "cl\u00e9"}, {"value", "1"}}, "param_result", 1},  // unknown key, sent as UTF-8
        {"upload", {{"name", upload_target}, {"content", text}, {"chunk", 999}}, "upload_result", 0},
        {"upload", {{"name", binary_target}, {"content_base64", "aGVsbG8gYmluYXJ5IMOp"}}, "upload_result", 0},
        {"stop", {{"user", "night shift"}}, "operate_result", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request + " " + c.body.dump());
        auto r = Post("/api/links/" + std::to_string(id) + "/" + c.request, c.body.dump());
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 200) << r->body;
        EXPECT_EQ(r->get_header_value("Content-Type"), "application/json");
        json b = parse(r);
        EXPECT_EQ(b["link"], id);
        EXPECT_EQ(b["request"], c.request);
        EXPECT_EQ(b["result"], c.result);
        EXPECT_EQ(b["answer"]["event"], "recv");
        EXPECT_EQ(b["answer"]["type"], c.answer_type);
        // The answer is the very object the simulator printed (the test reads its output on a thread of
        // its own, so the line may come in a moment after the answer).
        EXPECT_FALSE(sim_.WaitFor([&](const JsonValue& v) {
                             return json::parse(v.text(), nullptr, false) == b["answer"];
                         })
                         .is_null());
    }
    // The upload names are full paths inside the guest's folder, so the files can be read back
    // there and compared whole.
    EXPECT_EQ(guest.dir.read_file("uploaded.txt"), text);
    EXPECT_EQ(guest.dir.read_file("uploaded.bin"), "hello binary \xc3\xa9");
    // Texts go out as their UTF-8 bytes (and the answer's echo is matched to them).
    EXPECT_EQ(sim_.Matching([](const JsonValue& v) {
                      return v["event"].str() == "recv" && v["fields"]["key"].str() == "cl\xc3\xa9";
                  })
                  .size(),
              1u);
    // The operate user goes out as given.
    EXPECT_EQ(sim_.Matching([](const JsonValue& v) {
                      return v["event"].str() == "recv" && v["fields"]["user_name"].str() == "night shift";
                  })
                  .size(),
              1u);
    links = WaitForLinks(1);
    EXPECT_EQ(links[0]["strategy"], "stopped");
    // Eleven calls were answered above, so the link must have counted more than ten messages.
    EXPECT_GT(links[0]["messages"].get<int>(), 10);

    auto r = Post("/api/links/" + std::to_string(id) + "/close", "{}");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200) << r->body;
    EXPECT_EQ(parse(r)["reason"], "closed by the simulator");
    // The link is gone; calls to it are refused.
    r = Post("/api/links/" + std::to_string(id) + "/start", "{}");
    ASSERT_TRUE(r);
    // A link that existed and ended is reported as closed; a number that was never given out gets
    // "no link" instead, as BadRequestsGetAJsonError checks.
    EXPECT_EQ(r->status, 404);
    EXPECT_EQ(parse(r)["error"], "link " + std::to_string(id) + " is closed");
}

TEST_F(ConsoleApi, EventStreamCarriesTheSimulatorsJsonLines) {
    StartSim();
    Guest guest(sim_, "guest1");
    json links = WaitForLinks(1);
    int id = links[0]["link"].get<int>();
    EventReader events(http_port_, "/api/events");
    // The stream starts with what the simulator saw so far.
    EventReader::Event first = events.WaitFor(Is("listening"));
    EXPECT_EQ(first.id, 1u);
    EXPECT_FALSE(events.WaitFor(Is("recv", "login", id)).text.empty());

    auto r = Post("/api/links/" + std::to_string(id) + "/start", "{}");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200);
    EventReader::Event answer = events.WaitFor(Is("recv", "operate_result", id));
    ASSERT_FALSE(answer.text.empty());
    // Started, the guest's workers log.
    EventReader::Event log = events.WaitFor(Is("recv", "log", id));
    ASSERT_FALSE(log.text.empty());
    EXPECT_EQ(log.value["fields"]["level_name"], "INFO");

    std::string content;
    for (int i = 0; i < 200; ++i)
        content += "line " + std::to_string(i) + " of the file\n";
    r = Post("/api/links/" + std::to_string(id) + "/upload",
             json{{"name", guest.dir.file("up.txt")}, {"content", content}, {"chunk", 100}}.dump());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200) << r->body;
    EXPECT_EQ(parse(r)["chunks"], (content.size() + 99) / 100);
    EventReader::Event done = events.WaitFor(
        [](const json& j) { return j.value("event", "") == "upload_progress" && j.value("done", false); });
    ASSERT_FALSE(done.text.empty());
    EXPECT_EQ(done.value["bytes_sent"], content.size());
    EXPECT_EQ(done.value["bytes_total"], content.size());
    EXPECT_EQ(done.value["chunks_sent"], done.value["chunks_total"]);
    EXPECT_EQ(done.value["remote"], guest.dir.file("up.txt"));
    EXPECT_EQ(done.value["percent"], 100);
    EXPECT_EQ(done.value["end"], "complete");
    // The upload command reports its progress with the very same fields.
    std::string local = guest.dir.file("local.txt");
    std::ofstream(local) << content;
    ASSERT_TRUE(sim_.Send("upload " + local + " " + guest.dir.file("up2.txt") + " 100"));
    EventReader::Event command_done = events.WaitFor([](const json& j) {
        return j.value("event", "") == "upload_progress" && j.value("done", false) &&
               j.value("remote", "").find("up2.txt") != std::string::npos;
    });
    ASSERT_FALSE(command_done.text.empty());
    std::vector<std::string> api_keys, command_keys;
    for (auto& kv : done.value.items())
        api_keys.push_back(kv.key());
    for (auto& kv : command_done.value.items())
        command_keys.push_back(kv.key());
    EXPECT_EQ(api_keys, command_keys) << done.text << "\n" << command_done.text;
    EXPECT_EQ(command_done.value["bytes_sent"], content.size());
    EXPECT_EQ(command_done.value["chunks_total"], done.value["chunks_total"]);
    EXPECT_FALSE(events.WaitFor(Is("api")).text.empty());

    // Every streamed event is a line the simulator printed, byte for byte, in the same order (once the
    // test has read the simulator's output as far as the last streamed event).
    auto all = events.All();
    ASSERT_FALSE(all.empty());
    const std::string last_text = all.back().text;
    ASSERT_FALSE(sim_.WaitFor([&](const JsonValue& v) { return v.text() == last_text; }).is_null());
    std::vector<std::string> printed;
    for (const auto& l : sim_.Lines())
        printed.push_back(l.text());
    size_t at = 0;
    uint64_t last_id = 0;
    for (const auto& e : all) {
        while (at < printed.size() && printed[at] != e.text)
            ++at;
        ASSERT_LT(at, printed.size()) << "not printed, or out of order: " << e.text;
        EXPECT_GT(e.id, last_id);
        last_id = e.id;
    }

    // A stream that resumes after an event number gets only what followed.
    EventReader resumed(http_port_, "/api/events?since=" + std::to_string(answer.id));
    EventReader::Event next = resumed.WaitFor([](const json&) { return true; });
    EXPECT_EQ(next.id, answer.id + 1);
}

TEST_F(ConsoleApi, TwoGuestsAtOnceAndAGuestThatReconnects) {
    StartSim();
    Guest one(sim_, "guest-one");
    Guest two(sim_, "guest-two");
    json links = WaitForLinks(2);
    ASSERT_EQ(links.size(), 2u);
    // The two guests may log in in either order, so the link numbers are looked up by user name
    // and not by position in the listing.
    std::map<std::string, int> id;
    for (const auto& l : links)
        id[l["user"].get<std::string>()] = l["link"].get<int>();
    // Two entries mean that each link carried a different user name.
    ASSERT_EQ(id.size(), 2u);

    // A request goes to the link it names and to no other.
    auto r = Post("/api/links/" + std::to_string(id["guest-two"]) + "/start", "{}");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(parse(r)["answer"]["link"], id["guest-two"]);
    // Covers both sides: the guest that was asked has started, the other is still stopped.
    for (const auto& l : WaitForLinks(2))
        EXPECT_EQ(l["strategy"], l["user"] == "guest-two" ? "started" : "stopped") << l.dump();

    // Closed by the console, the example guest logs in again on a new link.
    r = Post("/api/links/" + std::to_string(id["guest-one"]) + "/close", "{}");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    // Stays null until guest-one shows up with an online link. Testing for online keeps an entry
    // of the closed link from being taken for the new one.
    json again;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        json listing = parse(client_->Get("/api/links"));
        for (const auto& l : listing["links"])
            if (l["user"] == "guest-one" && l["online"].get<bool>())
                again = l;
        if (!again.is_null())
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_FALSE(again.is_null());
    // A later login gets a later link number, so a page still holding the old number cannot reach
    // the new link by mistake.
    EXPECT_GT(again["link"].get<int>(), id["guest-two"]);
    // Shows that the new link serves calls and is not merely listed.
    r = Post("/api/links/" + std::to_string(again["link"].get<int>()) + "/param",
             json{{"key", "label"}, {"value", "again"}}.dump());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(parse(r)["result"], 0);
}

TEST_F(ConsoleApi, AStreamThatIsNeverReadStallsNothing) {
    StartSim();
    Guest guest(sim_, "guest1");
    int id = WaitForLinks(1)[0]["link"].get<int>();
    std::string path = "/api/links/" + std::to_string(id);
    // An event stream whose reader takes nothing: its socket buffers fill and its writer waits.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    int small = 4096;
    // Set before connect, since TCP settles its receive window while connecting; a small buffer
    // makes the sender block sooner.
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(http_port_));
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // A complete request by hand, ended by an empty line. No recv follows for the rest of the
    // test.
    std::string get = "GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    ASSERT_EQ(send(fd, get.data(), get.size(), 0), static_cast<ssize_t>(get.size()));
    // The guest logs fast (about 300 lines a second, far more than the stream's buffers hold), and calls
    // meanwhile still get their answers from the link.
    auto r = Post(path + "/param", json{{"key", "interval_ms"}, {"value", "10"}}.dump());
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200);
    r = Post(path + "/start", "{}");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    int calls = 0, messages = 0;
    // Keeps making calls until 400 messages have passed over the link, long enough for the unread
    // stream to fill. If the blocked writer held up the link, a call would miss its 5000 ms and
    // fail the status check.
    while (messages < 400 && std::chrono::steady_clock::now() < deadline) {
        // The counter gives each round a different value: "round0", "round1" and so on.
        r = Post(path + "/param",
                 json{{"key", "label"}, {"value", "round" + std::to_string(calls++)}, {"timeout_ms", 5000}}
                     .dump());
        ASSERT_TRUE(r);
        ASSERT_EQ(r->status, 200) << r->body;
        EXPECT_EQ(parse(r)["result"], 0);
        messages = WaitForLinks(1)[0]["messages"].get<int>();
    }
    // Fails when the 30 seconds ran out first, that is, when messages came in too slowly.
    EXPECT_GE(messages, 400);
    close(fd);
}

TEST_F(ConsoleApi, TimeOutsAndLinksThatEndBeforeTheAnswer) {
    StartSim();
    Guest guest(sim_, "guest1");
    int id = WaitForLinks(1)[0]["link"].get<int>();
    std::string path = "/api/links/" + std::to_string(id);
    // A guest that is stopped answers nothing: the call ends with a time-out of its own length.
    ASSERT_EQ(kill(guest.process->pid(), SIGSTOP), 0);
    // A thread that was still running could answer the call and spoil the expected time-out.
    ASSERT_TRUE(AllThreadsStopped(guest.process->pid()));
    auto r = Post(path + "/start", R"({"timeout_ms": 300})");
    ASSERT_TRUE(r);
    // 504 stands for a guest that stayed silent; the case below, where the link itself ends, gives
    // 502.
    EXPECT_EQ(r->status, 504);
    EXPECT_EQ(parse(r)["error"], "no answer from the guest within 300 ms");
    // One that dies ends the calls that wait for it.
    std::thread killer([&] {
        // The pause lets the call below go out and start waiting before the guest dies. SIGKILL
        // also ends a stopped process, so the guest need not be resumed first.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        kill(guest.process->pid(), SIGKILL);
    });
    // The time-out is far longer than the 300 ms pause, so an early answer can come only from the
    // link closing.
    r = Post(path + "/stop", R"({"timeout_ms": 20000})");
    // Joined before the next ASSERT: that macro may return from the test, and destroying a thread
    // that is not joined terminates the program.
    killer.join();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 502);
    EXPECT_EQ(parse(r)["error"], "the link closed before the guest answered");
}

TEST_F(ConsoleApi, BadRequestsGetAJsonError) {
    StartSim();
    Guest guest(sim_, "guest1");
    int id = WaitForLinks(1)[0]["link"].get<int>();
    std::string link = "/api/links/" + std::to_string(id);
    // One request per case, with the status and a fragment of the error text it must get.
    // `headers` lets a case send an Origin or Host of its own; body and content_type are ignored
    // for GET.
    struct Case {
        const char* name;
        std::string method, path, body, content_type;
        httplib::Headers headers;
        int status;
        std::string error_part;
    } cases[] = {
        {"not JSON", "POST", link + "/param", "{key:", "application/json", {}, 400, "not valid JSON"},
        {"not an object", "POST", link + "/param", "[1]", "application/json", {}, 400, "JSON object"},
        {"missing key", "POST", link + "/param", "{}", "application/json", {}, 400, "\"key\" is missing"},
        {"wrong kind",
         "POST",
         link + "/param",
         R"({"key": 5})",
         "application/json",
         {},
         400,
         "\"key\" must be a text"},
        {"login check without password",
         "POST",
         link + "/login-check",
         R"({"user": "a"})",
         "application/json",
         {},
         400,
         "\"password\" is missing"},
        {"empty upload",
         "POST",
         link + "/upload",
         R"({"name": "/tmp/x", "content": ""})",
         "application/json",
         {},
         400,
         "empty"},
        {"upload both ways",
         "POST",
         link + "/upload",
         R"({"name": "/tmp/x", "content": "a", "content_base64": "YQ=="})",
         "application/json",
         {},
         400,
         "one of the two"},
        {"bad base64",
         "POST",
         link + "/upload",
         R"({"name": "/tmp/x", "content_base64": "!!"})",
         "application/json",
         {},
         400,
         "not base64"},
        {"chunk too large",
         "POST",
         link + "/upload",
         R"({"name": "/tmp/x", "content": "a", "chunk": 70000})",
         "application/json",
         {},
         400,
         "\"chunk\""},
        {"time-out out of range",
         "POST",
         link + "/start",
         R"({"timeout_ms": 0})",
         "application/json",
         {},
         400,
         "timeout_ms"},
        {"unknown link", "POST", "/api/links/99/start", "{}", "application/json", {}, 404, "no link 99"},
        {"unknown call", "POST", link + "/explode", "{}", "application/json", {}, 404, "no such"},
        {"unknown page", "GET", "/nothing", "", "", {}, 404, "no such"},
        {"form body",
         "POST",
         link + "/start",
         "a=1",
         "application/x-www-form-urlencoded",
         {},
         415,
         "must be JSON"},
        {"another site's page",
         "POST",
         link + "/start",
         "{}",
         "application/json",
         {{"Origin", "http://example.com"}},
         403,
         "another site"},
        {"a name that is not loopback",
         "GET",
         "/api/links",
         "",
         "",
         {{"Host", "evil.example:80"}},
         403,
         "loopback"},
        {"too large",
         "POST",
         link + "/upload",
         std::string(17u << 20, ' '),
         "application/json",
         {},
         413,
         "too large"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // GET and POST are the two methods in the table; anything other than "GET" is posted.
        httplib::Result r = c.method == "GET"
                                ? client_->Get(c.path.c_str(), c.headers)
                                : client_->Post(c.path.c_str(), c.headers, c.body, c.content_type.c_str());
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, c.status) << r->body;
        json b = parse(r);
        // Errors must be JSON objects as well, including those for unknown pages and for the 17
        // MiB body.
        ASSERT_TRUE(b.is_object()) << r->body;
        // Looks for a fragment, so the wording around it may change without breaking the test.
        EXPECT_NE(b.value("error", "").find(c.error_part), std::string::npos) << r->body;
    }
    // None of them reached the guest.
    EXPECT_TRUE(sim_.Matching(qor_test::Event("sent", "operate")).empty());
    // The refused uploads must fail before their first chunk is sent, not partway through.
    EXPECT_TRUE(sim_.Matching(qor_test::Event("sent", "upload_chunk")).empty());
}

TEST_F(ConsoleApi, WithATokenEveryRequestMustCarryIt) {
    // The command line names the variable and not the token, so it must be set before StartSim
    // launches the simulator.
    setenv("QOR_TEST_CONSOLE_TOKEN", "tok-3f9a", 1);
    StartSim({"--http-token-env", "QOR_TEST_CONSOLE_TOKEN"});
    Guest guest(sim_, "guest1");
    httplib::Headers good = {{"Authorization", "Bearer tok-3f9a"}};
    struct Case {
        const char* name;
        httplib::Headers headers;
        int status;
    } cases[] = {
        {"no token", {}, 401},
        {"wrong token", {{"Authorization", "Bearer tok-3f9b"}}, 401},
        {"token as a prefix", {{"Authorization", "Bearer tok-3f9a-more"}}, 401},
        {"wrong cookie", {{"Cookie", "qor_session=00"}}, 401},
        {"right token", good, 200},
    };
    // Tries each set of headers on a read and on a call that would act. The longer token in the
    // table shows that a matching beginning is not enough.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = client_->Get("/api/links", c.headers);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, c.status);
        EXPECT_TRUE(parse(r).is_object());
        r = client_->Post("/api/links/1/start", c.headers, "{}", "application/json");
        ASSERT_TRUE(r);
        // The start with the right token is not checked for its status: the test does not wait for
        // the guest to log in, so link 1 may not exist yet. For the same reason the count below
        // allows one start or none.
        if (c.status == 401) {
            EXPECT_EQ(r->status, 401);
        }
    }
    // Refused requests did nothing: the only start that went out is the authorised one.
    EXPECT_LE(sim_.Matching(qor_test::Event("sent", "operate")).size(), 1u);
    // The page without a token is the login form; the right token sets a cookie that opens everything.
    auto r = client_->Get("/");
    ASSERT_TRUE(r);
    // The status says refused although the body is a usable page, the login form.
    EXPECT_EQ(r->status, 401);
    EXPECT_NE(r->body.find("action=\"/login\""), std::string::npos);
    // The login takes a form body, as a browser sends it, while the calls under /api/links insist
    // on JSON.
    r = client_->Post("/login", "token=nope", "application/x-www-form-urlencoded");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 401);
    // A failed login must not leave the browser with a session.
    EXPECT_FALSE(r->has_header("Set-Cookie"));
    r = client_->Post("/login", "token=tok-3f9a", "application/x-www-form-urlencoded");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 303);
    std::string cookie = r->get_header_value("Set-Cookie");
    // HttpOnly keeps page scripts from reading the cookie; SameSite=Strict keeps browsers from
    // sending it with requests that another site starts.
    EXPECT_NE(cookie.find("HttpOnly"), std::string::npos);
    EXPECT_NE(cookie.find("SameSite=Strict"), std::string::npos);
    // Keeps the name=value pair before the first ';'; the attributes after it are meant for the
    // browser and are not sent back.
    cookie = cookie.substr(0, cookie.find(';'));
    // An unrelated cookie stands in front, so the server has to find its own among several.
    r = client_->Get("/", {{"Cookie", "other=1; " + cookie}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_NE(r->body.find("<!DOCTYPE html>"), std::string::npos);
    // The token never appears in what the simulator prints.
    for (const auto& l : sim_.Lines())
        EXPECT_EQ(l.text().find("tok-3f9a"), std::string::npos) << l.text();
}

// The guest answers an upload it cannot open at the first chunk: the call ends at once with that result
// (no time-out), the rest of the file is not sent, and the progress says how it ended.
TEST_F(ConsoleApi, AnUploadTheGuestRefusesEndsAtOnceWithItsResult) {
    StartSim();
    Guest guest(sim_, "guest1");
    int id = WaitForLinks(1)[0]["link"].get<int>();
    const std::string target = guest.dir.file("no/such/folder/up.txt");
    const std::string content(200000, 'r');
    auto t0 = std::chrono::steady_clock::now();
    auto r = Post("/api/links/" + std::to_string(id) + "/upload",
                  json{{"name", target}, {"content", content}, {"chunk", 100}, {"timeout_ms", 20000}}.dump());
    long ms = static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200) << r->body;
    json b = parse(r);
    EXPECT_EQ(b["result"], 1) << r->body;
    EXPECT_EQ(b["complete"], false);
    EXPECT_EQ(b["answer"]["type"], "upload_result");
    EXPECT_LT(b["chunks"].get<int>(), 2000) << "the whole file was sent";
    EXPECT_LT(ms, 15000);
    JsonValue end = sim_.WaitFor(
        [](const JsonValue& v) { return v["event"].str() == "upload_progress" && v["done"].boolean(); });
    ASSERT_FALSE(end.is_null());
    EXPECT_EQ(end["end"].str(), "refused by the guest: result 1");
    EXPECT_LT(end["chunks_sent"].num(), end["chunks_total"].num());
    // Nothing more of it goes out afterwards: the link's next request is answered in turn.
    size_t chunks_sent = sim_.Matching(qor_test::Event("sent", "upload_chunk")).size();
    r = Post("/api/links/" + std::to_string(id) + "/start", "{}");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200) << r->body;
    EXPECT_EQ(sim_.Matching(qor_test::Event("sent", "upload_chunk")).size(), chunks_sent);
}

// The UTC time now as the simulator writes it: 2026-12-24T18:40:01.234Z.
std::string IsoNow() {
    auto now = std::chrono::system_clock::now();
    long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
    time_t sec = static_cast<time_t>(ms / 1000);
    struct tm tm;
    gmtime_r(&sec, &tm);
    char buf[64];
    snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1,
             tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms % 1000));
    return buf;
}

// "2026-12-24T18:40:01.234Z": UTC with milliseconds, digit for digit.
bool IsIsoUtcMillis(const std::string& t) {
    const std::string shape = "dddd-dd-ddTdd:dd:dd.dddZ";
    if (t.size() != shape.size())
        return false;
    for (size_t i = 0; i < t.size(); ++i) {
        if (shape[i] == 'd' ? (t[i] < '0' || t[i] > '9') : t[i] != shape[i])
            return false;
    }
    return true;
}

// Every event carries the time it happened: on the stream, in the printed --json lines (the same text),
// and so on a stream opened later, which replays the older events with their own times.
TEST_F(ConsoleApi, EveryEventCarriesItsOwnTime) {
    StartSim();
    Guest guest(sim_, "guest1");
    WaitForLinks(1);
    std::string opened = IsoNow();
    EventReader late(http_port_, "/api/events");
    EventReader::Event listening = late.WaitFor(Is("listening"));
    ASSERT_FALSE(listening.text.empty());
    EventReader::Event login = late.WaitFor(Is("recv", "login"));
    ASSERT_FALSE(login.text.empty());
    for (const auto& e : {listening, login}) {
        std::string t = e.value.value("time", "");
        EXPECT_TRUE(IsIsoUtcMillis(t)) << e.text;
        // Replayed: it happened before this stream was opened (ISO times compare as texts).
        EXPECT_LE(t, opened) << e.text;
    }
    EXPECT_LE(listening.value["time"].get<std::string>(), login.value["time"].get<std::string>());
    for (const auto& l : sim_.Lines())
        EXPECT_TRUE(IsIsoUtcMillis(l["time"].str())) << l.text();
}

// A TCP connection to 127.0.0.1:`port` that the test holds open; -1 when it cannot connect.
int OpenIdle(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        fd = -1;
    }
    return fd;
}

// What arrives on `fd` within `ms` (up to the first pause once something came).
std::string ReadSome(int fd, int ms) {
    std::string out;
    pollfd p = {fd, POLLIN, 0};
    while (poll(&p, 1, out.empty() ? ms : 200) > 0) {
        char buf[4096];
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0)
            break;
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

// Threads of a process, from /proc.
int ThreadCount(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("Threads:", 0) == 0)
            return std::stoi(line.substr(8));
    return -1;
}

// A field of /proc/PID/status in KiB (VmHWM: the peak of resident memory).
long StatusKib(pid_t pid, const std::string& field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(field + ":", 0) == 0)
            return std::stol(line.substr(field.size() + 1));
    return -1;
}

// Connections that send nothing, or a request byte by byte, hold no thread of the console: with 600 of
// them open, the links listing answers at once and the simulator has no more threads than before.
TEST_F(ConsoleApi, IdleAndSlowConnectionsLeaveTheApiAnswering) {
    StartSim();
    Guest guest(sim_, "guest1");
    WaitForLinks(1);
    int threads_before = ThreadCount(sim_.pid());
    std::vector<int> idle;
    for (int i = 0; i < 600; ++i) {
        int fd = OpenIdle(http_port_);
        ASSERT_GE(fd, 0) << "connection " << i;
        idle.push_back(fd);
    }
    // A few that trickle a request: one byte of it, nothing more.
    for (int i = 0; i < 40; ++i) {
        int fd = OpenIdle(http_port_);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(send(fd, "G", 1, 0), 1);
        idle.push_back(fd);
    }
    httplib::Client fresh("127.0.0.1", http_port_);
    fresh.set_connection_timeout(5, 0);
    fresh.set_read_timeout(5, 0);
    long worst_ms = 0;
    for (int round = 0; round < 5; ++round) {
        auto t0 = std::chrono::steady_clock::now();
        auto r = fresh.Get("/api/links");
        long ms = static_cast<long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0)
                .count());
        worst_ms = std::max(worst_ms, ms);
        ASSERT_TRUE(r) << "round " << round;
        EXPECT_EQ(r->status, 200);
        EXPECT_EQ(parse(r)["links"].size(), 1u);
    }
    // A generous bound: every connection waiting on a thread of its own made this take seconds.
    EXPECT_LT(worst_ms, 2000);
    printf("links listing beside %zu idle connections: worst of 5 took %ld ms\n", idle.size(), worst_ms);
    // The structural part: waiting connections cost the simulator no thread.
    int threads_during = ThreadCount(sim_.pid());
    EXPECT_LE(threads_during, threads_before + 4) << "before " << threads_before;
    // The guest's link and a call to it are unaffected.
    auto call = Post("/api/links/" + std::to_string(WaitForLinks(1)[0]["link"].get<int>()) + "/start", "{}");
    ASSERT_TRUE(call);
    EXPECT_EQ(call->status, 200) << call->body;
    for (int fd : idle)
        close(fd);
}

// What one request may send is bounded before it costs memory: a few KiB for a command, the upload's
// size for an upload, whose JSON is parsed with a bound on its depth and its number of values.
TEST_F(ConsoleApi, RequestBodiesAreBoundedPerRoute) {
    StartSim();
    Guest guest(sim_, "guest1");
    std::string link = "/api/links/" + std::to_string(WaitForLinks(1)[0]["link"].get<int>());
    std::string deep =
        R"({"name":"/tmp/x","content":"a","x":)" + std::string(5000, '[') + std::string(5000, ']') + "}";
    std::string many = R"({"name":"/tmp/x","content":"a","x":[)";
    while (many.size() < (15u << 20))
        many += "1,";
    many += "1]}";
    struct Case {
        const char* name;
        std::string path, body;
        int status;
        std::string error_part;
    } cases[] = {
        {"a command over its bound", link + "/param",
         R"({"key":"label","value":")" + std::string(9000, 'v') + R"("})", 413, "at most 8192 bytes"},
        {"a command within it", link + "/param",
         R"({"key":"label","value":")" + std::string(4000, 'v') + R"("})", 200, ""},
        {"deeply nested", link + "/upload", deep, 400, "nested deeper than 4 levels"},
        {"too many values", link + "/upload", many, 400, "more than 64 values"},
        {"an upload over its bound", link + "/upload", std::string(17u << 20, ' '), 413, "at most 16777216"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = Post(c.path, c.body);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, c.status) << r->body.substr(0, 300);
        EXPECT_NE(parse(r).value("error", "").find(c.error_part), std::string::npos)
            << r->body.substr(0, 300);
    }
    // Eight large bodies of many values at once: at most two are received at a time (the others are
    // answered 503 at once) and none is parsed into a tree, so the peak memory stays small.
    std::vector<std::thread> senders;
    std::atomic<int> refused{0}, bounded{0};
    for (int i = 0; i < 8; ++i) {
        senders.emplace_back([&] {
            httplib::Client c("127.0.0.1", http_port_);
            c.set_read_timeout(30, 0);
            c.set_write_timeout(30, 0);
            auto r = c.Post((link + "/upload").c_str(), many, "application/json");
            if (r && r->status == 503)
                ++refused;
            if (r && r->status == 400)
                ++bounded;
        });
    }
    for (auto& t : senders)
        t.join();
    EXPECT_EQ(refused + bounded, 8);
    EXPECT_GE(bounded, 2);
    long peak = StatusKib(sim_.pid(), "VmHWM");
    printf("peak resident memory of the simulator after the large bodies: %ld KiB\n", peak);
    EXPECT_LT(peak, 256 * 1024) << "KiB";
    // A body sent in chunks has no length to bound it in advance: it is refused.
    auto r = client_->Post((link + "/param").c_str(),
                           [](size_t offset, httplib::DataSink& sink) {
                               if (offset == 0)
                                   sink.write("{}", 2);
                               sink.done();
                               return true;
                           },
                           "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 411);
}

// A page of another site may make requests that carry no Origin (an image's GET, a no-cors fetch); the
// browser names their source in Sec-Fetch-Site, and such requests reach no call and take no event slot.
TEST_F(ConsoleApi, RequestsFromAnotherSiteAreRefusedBySecFetchSite) {
    StartSim();
    Guest guest(sim_, "guest1");
    std::string link = "/api/links/" + std::to_string(WaitForLinks(1)[0]["link"].get<int>());
    for (const char* site : {"cross-site", "same-site"}) {
        SCOPED_TRACE(site);
        // More than the eight event streams that may be open at once, each held open by its reader.
        std::vector<int> held;
        for (int i = 0; i < 10; ++i) {
            int fd = OpenIdle(http_port_);
            ASSERT_GE(fd, 0);
            held.push_back(fd);
            std::string get =
                "GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\nSec-Fetch-Site: " + std::string(site) +
                "\r\nSec-Fetch-Mode: no-cors\r\nConnection: close\r\n\r\n";
            ASSERT_EQ(send(fd, get.data(), get.size(), 0), static_cast<ssize_t>(get.size()));
            std::string answer = ReadSome(fd, 3000);
            EXPECT_EQ(answer.rfind("HTTP/1.1 403", 0), 0u) << answer.substr(0, 200);
            EXPECT_NE(answer.find("Sec-Fetch-Site: " + std::string(site)), std::string::npos) << answer;
        }
        auto r =
            client_->Post((link + "/start").c_str(), {{"Sec-Fetch-Site", site}}, "{}", "application/json");
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 403);
        for (int fd : held)
            close(fd);
    }
    EXPECT_TRUE(sim_.Matching(qor_test::Event("sent", "operate")).empty());
    // The console's own page, and an address typed by the operator, are served; the stream slots are free.
    for (const char* site : {"same-origin", "none"}) {
        auto r = client_->Get("/api/links", {{"Sec-Fetch-Site", site}});
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 200) << site;
    }
    std::vector<std::unique_ptr<EventReader>> streams;
    for (int i = 0; i < 8; ++i)
        streams.push_back(std::make_unique<EventReader>(http_port_, "/api/events"));
    for (auto& s : streams)
        EXPECT_FALSE(s->WaitFor(Is("listening")).text.empty());
}

// In the background with no input (< /dev/null, or a parent that went away), a simulator with a web
// console keeps serving: the console is its operator's input.
TEST_F(ConsoleApi, TheConsoleKeepsServingWhenStandardInputEnds) {
    StartSim();
    sim_.CloseStdin();
    JsonValue closed = sim_.WaitForEvent("stdin_closed");
    ASSERT_FALSE(closed.is_null());
    EXPECT_TRUE(closed["serving"].boolean());
    Guest guest(sim_, "guest1");
    json links = WaitForLinks(1);
    ASSERT_EQ(links.size(), 1u);
    EXPECT_TRUE(sim_.Running());
    EXPECT_TRUE(sim_.Matching(qor_test::Event("exit")).empty());
    // A signal still ends it, with its status.
    int st = sim_.Stop(200);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
}

// Needs no fixture, since each case runs the program itself and looks at its exit code. Besides
// addresses beyond loopback it covers a port above 65535, an address without a host, and a token
// variable that is not set.
TEST(ConsoleApiOptions, AnAddressBeyondLoopbackNeedsAToken) {
    // A token in the environment could make the first addresses acceptable, so it is removed here
    // too; the fixture's set-up does not run for this test.
    unsetenv("QOR_HOST_SIM_HTTP_TOKEN");
    // The program exits before it listens anywhere; `timeout` ends one that would not.
    const char* cases[] = {
        "--http 0.0.0.0:0", "--http 192.0.2.1:8080",
        "--http [::]:0",    "--http 127.0.0.1:70000",
        "--http :80",       "--http-token-env QOR_TEST_UNSET_VARIABLE --http 127.0.0.1:0",
    };
    for (const char* args : cases) {
        SCOPED_TRACE(args);
        // `timeout` exits with 124 when it has to end the program, which the check for 2 below
        // tells apart from a refusal.
        std::string cmd = "timeout 20 '" + HostSimProcess::ProgramPath() + "' --password x --no-stdin " +
                          args + " >/dev/null 2>&1";
        int status = system(cmd.c_str());
        // system() returns a wait status, so the exit code may be taken from it only after a
        // normal exit.
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 2);
    }
}

}  // namespace
