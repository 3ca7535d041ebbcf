// Keeping the link to the host server (setting AUTO_RECONNECT=1): after the link that a successful
// ConnectToMonitor made has ended, one thread of the library ("api relogin") logs in again with that call's
// arguments, waiting a growing, jittered delay before each attempt, until a login succeeds; the next end
// starts the same again. Any thread may call the members. The state lives on the heap and is never freed,
// so that process exit, which only raises the stop flag and does not wait for the thread, frees nothing
// the thread may still read; in a forked child the thread does not exist and nothing is kept.
#ifndef QOR_API_HOST_GUEST_QOR_HOST_GUEST_LINK_KEEPER_H_
#define QOR_API_HOST_GUEST_QOR_HOST_GUEST_LINK_KEEPER_H_

#include <cstdint>
#include <functional>
#include <string>

namespace QOR {
namespace API {

// RECONNECT_MIN_MS and RECONNECT_MAX_MS: defaults and the range either is clamped to (the longest delay is
// at least the first).
const int64_t QOR_RECONNECT_MIN_MS_DEFAULT = 500;
const int64_t QOR_RECONNECT_MAX_MS_DEFAULT = 30000;
const int64_t QOR_RECONNECT_MS_LOWEST = 10;
const int64_t QOR_RECONNECT_MS_HIGHEST = 3600000;
// The same failure reason is logged at WARNING at most this often; the attempts between go to DEBUG.
const int64_t QOR_RECONNECT_WARN_MS = 60000;

// The base delay after `base` failed: doubled up to max_ms, or max_ms at once when the host server refused
// the login (an operator has to fix something there, so knocking faster helps nobody).
int64_t next_backoff_base(int64_t base, int64_t max_ms, bool refused);
// The delay actually waited for a base delay: uniform in [base / 2, base], from `random`, a
// uniform draw in [0, 2^32).
int64_t jittered_delay(int64_t base, uint32_t random);

// What a re-login uses: the arguments of the last successful ConnectToMonitor.
struct LinkTarget {
    std::string ip;
    int port = 0;
    std::string user;
    bool is_start = false;
};

class LinkKeeper {
  public:
    // One attempt: 0 when logged in; otherwise *reason says why and *refused whether the host server
    // refused the login. Runs on the keeper's thread.
    typedef std::function<int(const LinkTarget& target, std::string* reason, bool* refused)> Attempt;

    LinkKeeper();
    LinkKeeper(const LinkKeeper&) = delete;
    LinkKeeper& operator=(const LinkKeeper&) = delete;

    // Set once at start-up (before any login): whether links are kept, and the delays (already clamped).
    void Configure(bool enabled, int64_t min_ms, int64_t max_ms, Attempt attempt);
    bool enabled() const;
    // Whether the library keeps the link: after a successful ConnectToMonitor, until Forget (logged in or
    // between attempts).
    bool keeping() const;
    // A ConnectToMonitor succeeded: keep its target from now on.
    void Keep(const LinkTarget& target);
    // The kept link has ended: the attempts begin (the first after a jittered RECONNECT_MIN_MS). Never
    // blocks beyond a short lock; ignored when nothing is kept.
    void LinkEnded();
    // Nothing is kept any more (logout): a pending attempt is not made.
    void Forget();
    // Process exit: no attempt starts from now on, a wait ends at once; does not wait for the thread.
    void StopAtExit();
    // In a forked child: the thread is the parent's; nothing is kept, and the locks are made anew.
    void ResetInChild();

  private:
    struct State;
    static void* thread_main(void* arg);
    static void run(State* state);
    State* state_;  // never freed (see above)
};

}  // namespace API
}  // namespace QOR

#endif  // QOR_API_HOST_GUEST_QOR_HOST_GUEST_LINK_KEEPER_H_
