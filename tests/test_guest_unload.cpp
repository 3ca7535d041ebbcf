// A plug-in host that unloads the library (dlclose) while the library's threads run, as a process of its
// own against qor-host-sim: it lives on for 3 s and exits 0, and a logged-in session goes on sending
// heartbeats after the unload.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <string>

#include "guest_scenario.h"

using namespace qor_test;

namespace {

TEST(GuestUnload, DlcloseWhileTheRuntimeRunsLeavesTheProcessAlive) {
    struct Case {
        const char* name;
        bool log_in;
    };
    const Case cases[] = {{"logged in", true}, {"runtime started, no session", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GuestScenario s;
        ASSERT_TRUE(s.StartSim());
        s.dir.write_file("config.ini", s.DefaultConfig() + "HEART_BEAT=1\n");
        std::string program = s.dir.file("qor-unload-guest");
        {
            std::ifstream in(QOR_UNLOAD_GUEST_PROGRAM, std::ios::binary);
            std::ofstream out(program, std::ios::binary | std::ios::trunc);
            out << in.rdbuf();
        }
        chmod(program.c_str(), 0755);
        GuestProcess guest(program, {QOR_GUEST_LIBRARY, c.log_in ? std::to_string(s.sim.port()) : "0"}, "/");
        ASSERT_FALSE(guest.wait_for("loaded").empty());
        if (c.log_in) {
            EXPECT_EQ(guest.wait_for("connect ", std::chrono::seconds(15)), "connect 0");
            ASSERT_FALSE(s.sim.WaitForEvent("online", "", 10000).is_null());
        }
        ASSERT_FALSE(guest.wait_for("unloaded").empty());
        if (c.log_in) {
            // The library's maintenance thread keeps the session alive after the unload.
            int64_t before = static_cast<int64_t>(s.sim.Matching(Event("recv", "heartbeat")).size());
            JsonValue after = s.sim.WaitFor(
                [before](const JsonValue& v) {
                    return Event("recv", "heartbeat")(v) && v["fields"]["count"].num() > before;
                },
                2500);
            EXPECT_FALSE(after.is_null()) << "no heartbeat after the unload";
        }
        EXPECT_FALSE(guest.wait_for("alive", std::chrono::seconds(10)).empty());
        int status = guest.finish(std::chrono::seconds(10));
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << "wait status " << status << "; output:\n"
            << [&] {
                   std::string all;
                   for (const auto& l : guest.lines())
                       all += "  " + l + "\n";
                   return all;
               }();
    }
}

}  // namespace
