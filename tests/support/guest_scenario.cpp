/*
 * Builds a scratch folder with a program copy and its configuration, starts the simulator and the
 * guest, and steers both with text lines over their pipes. The simulator has to run first, because
 * its port and public key go into the connect command and the default configuration. The functions
 * at the end write integers and text as hex.
 */
#include "guest_scenario.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>

namespace qor_test {

GuestScenario::~GuestScenario() {
    // finish() sets the pid to -1, so a guest that the test ended itself is neither told to quit
    // nor checked again.
    if (guest && guest->pid() > 0) {
        guest->send("quit");
        int status = guest->finish();
        EXPECT_EQ(status, 0) << "the test guest did not exit cleanly (wait status " << status << ")";
    }
    if (::testing::Test::HasFailure() && guest) {
        // What the guest printed and the end of its log, to tell what happened.
        fprintf(stderr, "---- test guest output (%s)\n", dir.path().c_str());
        for (const auto& line : guest->lines())
            fprintf(stderr, "  %s\n", line.c_str());
        std::string log = GuestLog();
        // Starts after the first line break within the last 6000 bytes, so no cut line is printed.
        // Without a line break there, npos + 1 wraps to 0 and the whole log is shown.
        size_t from = log.size() > 6000 ? log.find('\n', log.size() - 6000) + 1 : 0;
        fprintf(stderr, "---- end of the guest's log\n%s", log.c_str() + from);
    }
}

bool GuestScenario::StartSim(const std::vector<std::string>& sim_args) {
    std::string error;
    bool ok = sim.Start(sim_args, &error);
    EXPECT_TRUE(ok) << "qor-host-sim did not start: " << error;
    return ok;
}

std::string GuestScenario::DefaultConfig() const {
    return std::string("HOST_PASSWORD=") + HostSimProcess::kTestPassword +
           "\nHOST_PUBLIC_KEY=" + sim.public_key_hex() + "\n";
}

bool GuestScenario::StartGuest(const std::string& config) {
    PrepareGuest(config);
    return LaunchGuest();
}

void GuestScenario::PrepareGuest(const std::string& config, const std::string& sub) {
    std::string folder = sub.empty() ? std::string() : sub + "/";
    dir.write_file(folder + "config.ini", config);
    std::string target = dir.file(folder + "qor-test-guest");
    {
        // The inner block closes both streams before the copy is started: Linux refuses to execute
        // a file that is still open for writing.
        std::ifstream in(QOR_TEST_GUEST_PROGRAM, std::ios::binary);
        std::ofstream out(target, std::ios::binary | std::ios::trunc);
        out << in.rdbuf();
    }
    chmod(target.c_str(), 0755);
}

bool GuestScenario::LaunchGuest(const std::vector<std::string>& args, const std::string& sub,
                                const std::string& cwd) {
    std::string target = dir.file((sub.empty() ? std::string() : sub + "/") + "qor-test-guest");
    // Run from another folder: the guest must find config.ini beside itself, not in its working folder.
    guest.reset(new GuestProcess(target, args, cwd));
    bool ready = !guest->wait_for("ready").empty();
    EXPECT_TRUE(ready) << "the test guest did not start";
    return ready;
}

std::string GuestScenario::Connect(bool start, const std::string& user) {
    guest->send("connect 127.0.0.1 " + std::to_string(sim.port()) + " " + user + (start ? " 1" : " 0"));
    return guest->wait_for("connect ", std::chrono::seconds(15));
}

std::string GuestScenario::GuestLog() const {
    std::string all;
    for (const auto& name : dir.list("log"))
        all += dir.read_file("log/" + name);
    return all;
}

// Each round reads the whole log again, so a text written in two parts is found once it is
// complete. With a timeout of 0 the log is not read at all.
bool GuestScenario::WaitForLog(const std::string& text, int timeout_ms) const {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < deadline) {
        if (GuestLog().find(text) != std::string::npos)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

std::string daily_log_name(time_t when) {
    struct tm tm_day;
    localtime_r(&when, &tm_day);
    char buf[64];
    // tm_year counts from 1900 and tm_mon from 0: 124 and 0 print as 202401.
    snprintf(buf, sizeof(buf), "monitor.guest.log.%04d%02d%02d", tm_day.tm_year + 1900, tm_day.tm_mon + 1,
             tm_day.tm_mday);
    return buf;
}

// Lowest byte first: 0x01020304 gives "04030201".
std::string hex_u32(uint32_t v) {
    char buf[16];
    snprintf(buf, sizeof(buf), "%02x%02x%02x%02x", v & 0xff, (v >> 8) & 0xff, (v >> 16) & 0xff,
             (v >> 24) & 0xff);
    return buf;
}

// The low half comes first, so 1 gives "01" followed by fourteen zeros.
std::string hex_u64(uint64_t v) {
    return hex_u32(static_cast<uint32_t>(v)) + hex_u32(static_cast<uint32_t>(v >> 32));
}

std::string hex_text(const std::string& s, bool with_nul) {
    std::string out;
    char buf[4];
    // As a signed char, a byte such as 0xff would be widened and print as more than two digits.
    for (unsigned char c : s) {
        snprintf(buf, sizeof(buf), "%02x", c);
        out += buf;
    }
    if (with_nul)
        out += "00";
    return out;
}

std::string hex_zeros(size_t n) {
    return std::string(2 * n, '0');
}

}  // namespace qor_test
