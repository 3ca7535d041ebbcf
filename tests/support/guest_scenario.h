// Test helper: one guest scenario against qor-host-sim (see GuestScenario). One thread drives it.
#ifndef QOR_TESTS_SUPPORT_GUEST_SCENARIO_H_
#define QOR_TESTS_SUPPORT_GUEST_SCENARIO_H_

#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "guest_process.h"
#include "host_sim_process.h"

namespace qor_test {

// One scenario: a fresh folder with a copy of the test guest and its config.ini, a qor-host-sim to talk to,
// and the guest process. The test drives both and reads what each printed.
class GuestScenario {
  public:
    GuestScenario() = default;
    // Ends a guest that is still running with "quit" and expects a clean exit (status 0): a sanitizer
    // report in the guest process fails the test this way.
    ~GuestScenario();
    GuestScenario(const GuestScenario&) = delete;
    GuestScenario& operator=(const GuestScenario&) = delete;

    // Starts qor-host-sim with `sim_args` (its password is HostSimProcess::kTestPassword unless the
    // arguments name one). False (with a gtest failure) when it does not start.
    bool StartSim(const std::vector<std::string>& sim_args = {});
    // The default configuration: HOST_PASSWORD and HOST_PUBLIC_KEY of the running simulator.
    std::string DefaultConfig() const;
    // Writes config.ini (`config` as given), copies the test guest beside it and starts it; waits for
    // "ready". The same as PrepareGuest followed by LaunchGuest.
    bool StartGuest(const std::string& config);
    // Writes config.ini and copies the test guest beside it (at `dir`/`sub`, the folder itself when empty;
    // the folder must exist).
    void PrepareGuest(const std::string& config, const std::string& sub = "");
    // Starts the prepared guest with `args` in the working folder `cwd` and waits for "ready".
    bool LaunchGuest(const std::vector<std::string>& args = {}, const std::string& sub = "",
                     const std::string& cwd = "/");
    // Sends "connect 127.0.0.1 <sim port> guest1 <start>" and returns the "connect ..." line.
    std::string Connect(bool start = false, const std::string& user = "guest1");
    // Everything the guest's log files hold, in file-name order.
    std::string GuestLog() const;
    // Waits until the guest's log holds `text`.
    bool WaitForLog(const std::string& text, int timeout_ms = 10000) const;

    ScratchDir dir;
    HostSimProcess sim;
    std::unique_ptr<GuestProcess> guest;
};

// The name of the guest's daily log file of the local day of `when`: "monitor.guest.log.YYYYMMDD".
std::string daily_log_name(time_t when);

// Hex of a little-endian 32-bit or 64-bit integer, of a text with its NUL, and of raw bytes.
std::string hex_u32(uint32_t v);
std::string hex_u64(uint64_t v);
std::string hex_text(const std::string& s, bool with_nul = true);
// A run of `n` zero bytes, as hex.
std::string hex_zeros(size_t n);

}  // namespace qor_test

#endif  // QOR_TESTS_SUPPORT_GUEST_SCENARIO_H_
