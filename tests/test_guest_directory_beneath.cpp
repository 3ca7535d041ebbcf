// open_beneath of the guest API's directory helpers: a name opened below a folder's descriptor never
// leaves the folder, with the same result (descriptor or errno) whether the kernel's openat2 or the
// library's own walk resolves it; and where a seccomp filter or an old kernel denies openat2, the walk
// takes over by itself.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "peer_temp_dir.h"
#include "qapi_directory_helper.h"

using namespace QOR::API;

namespace {

const int kCreate = O_WRONLY | O_CREAT | O_APPEND | O_NONBLOCK;

// A folder with a sub-folder, a file, links that stay inside and links that lead out; `fd` is the
// folder's descriptor.
struct Beneath {
    qor_peer::TempDir root{"qor_beneath_"};
    std::string base = root.file("in");
    int fd = -1;
    bool ok = false;
    Beneath() {
        ok = mkdir(base.c_str(), 0700) == 0 && mkdir((base + "/sub").c_str(), 0700) == 0 &&
             mkdir(root.file("out").c_str(), 0700) == 0 &&
             symlink("sub", (base + "/rel_link").c_str()) == 0 &&
             symlink((base + "/sub").c_str(), (base + "/abs_link").c_str()) == 0 &&
             symlink("../out", (base + "/out_link").c_str()) == 0 &&
             symlink("sub/../..", (base + "/climb").c_str()) == 0 &&
             symlink("loop", (base + "/loop").c_str()) == 0 &&
             symlink("sub/made_by_link", (base + "/to_new").c_str()) == 0;
        root.write_file("in/file", "f");
        fd = open(base.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        ok = ok && fd >= 0;
    }
    ~Beneath() {
        if (fd >= 0)
            close(fd);
    }
};

struct Row {
    const char* name;
    int flags;
    int error;            // 0: opens
    const char* created;  // the file that exists afterwards, relative to the folder (null: none checked)
};

const Row kRows[] = {
    {"a.txt", kCreate, 0, "a.txt"},
    {"sub/b.txt", kCreate, 0, "sub/b.txt"},
    {"./sub//c.txt", kCreate, 0, "sub/c.txt"},
    {"sub/../d.txt", kCreate, 0, "d.txt"},
    {"rel_link/e.txt", kCreate, 0, "sub/e.txt"},
    {"to_new", kCreate, 0, "sub/made_by_link"},
    {"file", O_RDONLY, 0, "file"},
    {"../x.txt", kCreate, EXDEV, nullptr},
    {"sub/../../x.txt", kCreate, EXDEV, nullptr},
    {"/tmp/x.txt", kCreate, EXDEV, nullptr},
    {"abs_link/x.txt", kCreate, EXDEV, nullptr},
    {"out_link/x.txt", kCreate, EXDEV, nullptr},
    {"climb/x.txt", kCreate, EXDEV, nullptr},
    {"loop/x.txt", kCreate, ELOOP, nullptr},
    {"loop", kCreate, ELOOP, nullptr},
    {"missing/x.txt", kCreate, ENOENT, nullptr},
    {"file/x.txt", kCreate, ENOTDIR, nullptr},
    {"sub/", kCreate, EISDIR, nullptr},
    {"sub", kCreate, EISDIR, nullptr},
};

// Runs every row in `mode` on a fresh folder; failures name the row.
void expect_rows(QOR_BENEATH_MODE mode) {
    set_open_beneath_mode(mode);
    Beneath b;
    ASSERT_TRUE(b.ok);
    for (const Row& row : kRows) {
        SCOPED_TRACE(row.name);
        errno = 0;
        int fd = open_beneath(b.fd, row.name, row.flags, 0600);
        int err = errno;
        if (row.error == 0) {
            EXPECT_GE(fd, 0) << strerror(err);
            if (row.created != nullptr) {
                EXPECT_TRUE(b.root.exists(std::string("in/") + row.created));
            }
            EXPECT_TRUE(fd < 0 || (fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0) << "close-on-exec";
        } else {
            EXPECT_EQ(-1, fd);
            EXPECT_EQ(row.error, err) << strerror(err);
        }
        if (fd >= 0)
            close(fd);
    }
    const std::string long_part(300, 'n');
    errno = 0;
    EXPECT_EQ(-1, open_beneath(b.fd, long_part.c_str(), kCreate, 0600));
    EXPECT_EQ(ENAMETOOLONG, errno);
    // Nothing appeared outside the folder.
    EXPECT_TRUE(b.root.list("out").empty());
    EXPECT_FALSE(b.root.exists("x.txt"));
    set_open_beneath_mode(QOR_BENEATH_KERNEL);
}

TEST(OpenBeneath, TheKernelConfinesTheName) {
    expect_rows(QOR_BENEATH_KERNEL);
}

TEST(OpenBeneath, TheWalkConfinesTheNameAlike) {
    expect_rows(QOR_BENEATH_WALK);
}

// In a child whose seccomp filter answers openat2 with `error`: open_beneath still opens inside and
// refuses what leaves. Exit 0 when so, 77 when the filter cannot be installed.
int with_openat2_denied(int error) {
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_openat2, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<unsigned>(error) & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program = {static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
    Beneath b;
    if (!b.ok)
        return 2;
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0)
        return 77;
    int inside = open_beneath(b.fd, "sub/denied.txt", kCreate, 0600);
    int leaves = open_beneath(b.fd, "out_link/x.txt", kCreate, 0600);
    int leave_error = errno;
    bool ok = inside >= 0 && b.root.exists("in/sub/denied.txt") && leaves == -1 && leave_error == EXDEV &&
              b.root.list("out").empty();
    return ok ? 0 : 1;
}

TEST(OpenBeneath, WithoutOpenat2TheWalkTakesOver) {
    for (int error : {EPERM, ENOSYS}) {
        SCOPED_TRACE(strerror(error));
        pid_t pid = fork();
        if (pid == 0)
            _exit(with_openat2_denied(error));
        int status = 0;
        ASSERT_EQ(pid, waitpid(pid, &status, 0));
        ASSERT_TRUE(WIFEXITED(status));
        if (WEXITSTATUS(status) == 77)
            GTEST_SKIP() << "no seccomp filter here";
        EXPECT_EQ(0, WEXITSTATUS(status));
    }
}

}  // namespace
