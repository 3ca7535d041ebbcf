#include "guest_process.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "fd_write.h"

namespace qor_test {

GuestProcess::GuestProcess(const std::string& program, const std::vector<std::string>& args,
                           const std::string& cwd) {
    int in_pipe[2], out_pipe[2];
    if (pipe2(in_pipe, O_CLOEXEC) != 0)
        return;
    if (pipe2(out_pipe, O_CLOEXEC) != 0) {
        close(in_pipe[0]);
        close(in_pipe[1]);
        return;
    }
    std::vector<std::string> argv_storage;
    argv_storage.push_back(program);
    argv_storage.insert(argv_storage.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_storage)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    // The environment is built before fork: the child may only call async-signal-safe functions.
    // ThreadSanitizer's thread-leak report is turned off in the child: a session thread that ended just
    // before the guest exits is reaped by the runtime's next maintenance round, which an exiting guest
    // does not wait for. Data races are still reported.
    std::vector<std::string> env_storage;
    bool have_tsan = false;
    for (char** e = environ; *e != nullptr; ++e) {
        std::string entry(*e);
        if (entry.rfind("TSAN_OPTIONS=", 0) == 0) {
            entry += ":report_thread_leaks=0";
            have_tsan = true;
        }
        env_storage.push_back(entry);
    }
    if (!have_tsan)
        env_storage.push_back("TSAN_OPTIONS=report_thread_leaks=0");
    std::vector<char*> envp;
    for (auto& e : env_storage)
        envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);

    pid_ = fork();
    if (pid_ == 0) {
        // A process group of its own, so that the end of the test also ends what the guest forked: a
        // stray grandchild would keep the test runner's output open and the run waiting for it.
        setpgid(0, 0);
        dup2(in_pipe[0], STDIN_FILENO);
        dup2(out_pipe[1], STDOUT_FILENO);
        if (!cwd.empty() && chdir(cwd.c_str()) != 0)
            _exit(126);
        execve(program.c_str(), argv.data(), envp.data());
        _exit(127);
    }
    if (pid_ > 0) {
        setpgid(pid_, pid_);  // also here, so that the group exists whichever side runs first
        group_ = pid_;
    }
    close(in_pipe[0]);
    close(out_pipe[1]);
    in_fd_ = in_pipe[1];
    out_fd_ = out_pipe[0];
    // A child that died must not kill the test with SIGPIPE when it is written to.
    signal(SIGPIPE, SIG_IGN);
}

GuestProcess::~GuestProcess() {
    if (in_fd_ >= 0)
        close(in_fd_);
    if (group_ > 0)
        kill(-group_, SIGKILL);
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    if (out_fd_ >= 0)
        close(out_fd_);
}

bool GuestProcess::send(const std::string& line) {
    return write_all(in_fd_, line + "\n");
}

bool GuestProcess::next_line(std::string* line, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        size_t nl = buffer_.find('\n');
        if (nl != std::string::npos) {
            *line = buffer_.substr(0, nl);
            buffer_.erase(0, nl + 1);
            lines_.push_back(*line);
            return true;
        }
        if (ended_ || out_fd_ < 0)
            return false;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                          std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return false;
        pollfd pfd{out_fd_, POLLIN, 0};
        int r = poll(&pfd, 1, static_cast<int>(left.count()));
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return false;
        char chunk[4096];
        ssize_t n = read(out_fd_, chunk, sizeof(chunk));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            ended_ = true;
            continue;
        }
        buffer_.append(chunk, static_cast<size_t>(n));
    }
}

std::string GuestProcess::wait_for(const std::string& prefix, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string line;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                          std::chrono::steady_clock::now());
        if (left.count() <= 0 || !next_line(&line, left))
            return std::string();
        if (line.compare(0, prefix.size(), prefix) == 0)
            return line;
    }
}

int GuestProcess::finish(std::chrono::milliseconds timeout) {
    if (in_fd_ >= 0) {
        close(in_fd_);
        in_fd_ = -1;
    }
    if (pid_ <= 0)
        return -1;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    int status = 0;
    for (;;) {
        pid_t r = waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            pid_ = -1;
            std::string line;
            while (next_line(&line, std::chrono::milliseconds(0))) {
            }
            return status;
        }
        if (std::chrono::steady_clock::now() >= deadline)
            break;
        // Drain the output so that a chatty child never blocks on a full pipe while exiting.
        std::string line;
        next_line(&line, std::chrono::milliseconds(20));
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
    return -1;
}

std::vector<std::string> split_words(const std::string& line) {
    std::vector<std::string> words;
    std::istringstream in(line);
    std::string w;
    while (in >> w)
        words.push_back(w);
    return words;
}

}  // namespace qor_test
