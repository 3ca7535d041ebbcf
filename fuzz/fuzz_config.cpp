// The configuration reader on arbitrary file content: read through the file reader (from a memory file)
// and line by line through the line parser with buffers of exactly their documented size; both ways must
// give the same settings, and the settings must be consistent with their states.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "fuzz_common.h"
#include "qor_host_guest_config.h"

namespace {

using QOR::API::HostGuestConfig;
using QOR::API::QOR_CONFIG_LINE_SIZE;

void check_same(const HostGuestConfig& a, const HostGuestConfig& b) {
    FUZZ_CHECK(a.log_level == b.log_level, "log_level");
    FUZZ_CHECK(a.heart_beat == b.heart_beat, "heart_beat");
    FUZZ_CHECK(a.client_id == b.client_id, "client_id");
    FUZZ_CHECK(a.password_state == b.password_state, "password_state");
    FUZZ_CHECK(memcmp(a.password, b.password, sizeof(a.password)) == 0, "password");
    FUZZ_CHECK(a.public_key_state == b.public_key_state, "public_key_state");
    FUZZ_CHECK(memcmp(a.public_key, b.public_key, sizeof(a.public_key)) == 0, "public_key");
}

void check_states(const HostGuestConfig& c) {
    FUZZ_CHECK(memchr(c.password, '\0', sizeof(c.password)) != nullptr, "password not terminated");
    if (c.password_state == QOR::API::QOR_SETTING_VALID)
        FUZZ_CHECK(strlen(c.password) <= QOR::API::QOR_HOST_PASSWORD_MAX, "valid password too long");
}

// Splits as fgets does with a line buffer of QOR_CONFIG_LINE_SIZE bytes.
void apply_lines(const uint8_t* data, size_t size, HostGuestConfig* config) {
    size_t pos = 0;
    while (pos < size) {
        size_t n = 0;
        while (pos + n < size && n < QOR_CONFIG_LINE_SIZE - 1) {
            ++n;
            if (data[pos + n - 1] == '\n')
                break;
        }
        std::unique_ptr<char[]> line(new char[n + 1]);
        memcpy(line.get(), data + pos, n);
        line[n] = '\0';
        QOR::API::apply_config_line(line.get(), config);

        // The helpers on the same line, with an output of exactly the size they may fill.
        std::unique_ptr<char[]> value(new char[QOR_CONFIG_LINE_SIZE]);
        QOR::API::get_config_value(line.get(), "LOG_LEVEL", value.get());
        std::unique_ptr<char[]> trimmed(new char[strlen(line.get()) + 1]);
        QOR::API::trim_space(line.get(), trimmed.get());
        unsigned char key[32];
        QOR::API::parse_hex_key(trimmed.get(), key);
        pos += n;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    HostGuestConfig by_lines;
    apply_lines(data, size, &by_lines);
    check_states(by_lines);

    int fd = memfd_create("qor_fuzz_config", MFD_CLOEXEC);
    if (fd < 0)
        qor_fuzz::fuzz_fail("memfd_create failed");
    size_t done = 0;
    while (done < size) {
        ssize_t n = write(fd, data + done, size - done);
        if (n <= 0)
            qor_fuzz::fuzz_fail("memfd write failed");
        done += static_cast<size_t>(n);
    }
    std::string path = "/proc/self/fd/" + std::to_string(fd);
    HostGuestConfig by_file;
    FUZZ_CHECK(QOR::API::read_config_file(path.c_str(), &by_file), "read_config_file");
    close(fd);
    check_states(by_file);
    check_same(by_lines, by_file);
    return 0;
}
