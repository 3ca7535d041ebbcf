// Test helper: a child process with its standard input and output on pipes, read line by line with
// deadlines, and a scratch folder per scenario holding a copy of the test guest and its config.ini.
// One thread drives a GuestProcess; it is not shared between threads. The destructor kills the child
// (if still running) and reaps it.
#ifndef QOR_TESTS_SUPPORT_GUEST_PROCESS_H_
#define QOR_TESTS_SUPPORT_GUEST_PROCESS_H_

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "peer_temp_dir.h"

namespace qor_test {

// A fresh folder below the system's temporary folder, removed with everything in it on destruction.
class ScratchDir : public qor_peer::TempDir {
  public:
    ScratchDir() : qor_peer::TempDir("qor_guest_") {}
};

class GuestProcess {
  public:
    // Starts `program` with `args` in the folder `cwd`. Standard error goes to the test's standard error.
    GuestProcess(const std::string& program, const std::vector<std::string>& args, const std::string& cwd);
    ~GuestProcess();
    GuestProcess(const GuestProcess&) = delete;
    GuestProcess& operator=(const GuestProcess&) = delete;

    // Writes one line (a newline is added). False when the child has closed its input.
    bool send(const std::string& line);
    // The next output line, or false when none arrives before the deadline or the output has ended.
    bool next_line(std::string* line, std::chrono::milliseconds timeout);
    // Reads lines until one starts with `prefix`, which is returned (the lines before it are kept in
    // skipped()). Empty when none arrives in time; the failure names what was seen.
    std::string wait_for(const std::string& prefix,
                         std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Every line read so far, in order.
    const std::vector<std::string>& lines() const { return lines_; }
    // Closes the child's input and waits for its exit; the exit status (as waitpid reports it), or -1 when
    // it did not end in time (it is then killed).
    int finish(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    pid_t pid() const { return pid_; }

  private:
    pid_t pid_ = -1;
    pid_t group_ = -1;  // the guest's process group: the guest and whatever it forked
    int in_fd_ = -1;
    int out_fd_ = -1;
    std::string buffer_;
    std::vector<std::string> lines_;
    bool ended_ = false;
};

// Splits a line at single spaces.
std::vector<std::string> split_words(const std::string& line);

}  // namespace qor_test

#endif  // QOR_TESTS_SUPPORT_GUEST_PROCESS_H_
