// Terminal identification from the interface list, the interface ioctls, the drive identity ioctl and
// the by-id links of the disks.
#include "qbase_machine_info.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <linux/hdreg.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "qbase_log.h"

namespace QOR {
namespace Base {

namespace {

// The longest dotted IPv4 text is 15 characters plus terminator, so an address fits with room to
// spare.
constexpr int kAddressText = 32;
constexpr int kPathSize = 128;
// The serial field is raw: 20 bytes, padded with spaces and without a terminator.
constexpr int kSerialSize = 20;
// The interface list starts with room for 25 records and grows until the system's whole list fits.
constexpr size_t kFirstConfBytes = 1024;
// Ten doublings of kFirstConfBytes reach exactly this size, where the growth stops.
constexpr size_t kMostConfBytes = 1 << 20;

// strerror is not thread-safe; the GNU strerror_r returns the text it chose.
std::string error_text(int err) {
    char buf[128];
    // The returned pointer may refer to a fixed message instead of buf, so the result is copied
    // from it and buf is never read directly.
    return strerror_r(err, buf, sizeof(buf));
}

// Traces a failed call: fmt names the call and holds two "%s", for what it was given and for the text of
// err, in this order.
__attribute__((format(printf, 1, 0))) void trace_failure(const char* fmt, const char* what, int err) {
    base_write_log(LEVEL_TRACE, __FILE__, __LINE__, 0, fmt, what, error_text(err).c_str());
}

// `dir` and `name` joined by exactly one "/"; false when the path would not fit into kPathSize bytes.
bool join_path(const char* dir, const char* name, char* path) {
    // The n > 0 test keeps an empty dir from reading dir[-1]; such a dir yields "/name".
    const size_t n = std::strlen(dir);
    const char* sep = (n > 0 && dir[n - 1] == '/') ? "" : "/";
    const int written = std::snprintf(path, kPathSize, "%s%s%s", dir, sep, name);
    // snprintf returns the length the whole path needs, without terminator: 127 characters fit,
    // 128 count as cut.
    return written >= 0 && written < kPathSize;
}

// Owns one descriptor and closes it on every way out of a scope. A negative value is held but not
// closed, so callers can wrap a call first and test get() afterwards. Copying is deleted because
// two owners would close the same number twice.
class Fd {
  public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0)
            close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }

  private:
    int fd_;
};

// Owns a directory stream in the same way. Entries returned by readdir belong to the stream, so
// their names must be used before the next readdir or the end of the Dir.
class Dir {
  public:
    explicit Dir(const char* path) : dir_(opendir(path)) {}
    ~Dir() {
        if (dir_ != nullptr)
            closedir(dir_);
    }
    Dir(const Dir&) = delete;
    Dir& operator=(const Dir&) = delete;
    DIR* get() const { return dir_; }

  private:
    DIR* dir_;
};

}  // namespace

bool get_ip(char* ip, int32_t len) {
    if (ip == nullptr || len <= 0)
        return false;
    struct ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) {
        // errno is saved first, since the calls that build the message may change it.
        const int err = errno;
        base_write_log(LEVEL_TRACE, __FILE__, __LINE__, 0, "Failed to get getifaddrs : [%s].",
                       error_text(err).c_str());
        base_write_log(LEVEL_TRACE, __FILE__, __LINE__, 0, "Failed to get ip.");
        return false;
    }
    bool found = false;
    char text[kAddressText];
    for (struct ifaddrs* entry = list; entry != nullptr && !found; entry = entry->ifa_next) {
        // An interface without an address has a null ifa_addr, which must be tested before the
        // family is read.
        if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET)
            continue;
        const auto* in = reinterpret_cast<const struct sockaddr_in*>(entry->ifa_addr);
        if (inet_ntop(AF_INET, &in->sin_addr, text, sizeof(text)) == nullptr)
            continue;
        // Only the first nine characters are compared, so 127.0.0.10 to 127.0.0.199 are passed over too.
        found = std::strncmp(text, "127.0.0.1", 9) != 0;
    }
    // The list can go before the result is checked, because text holds its own copy of the
    // address.
    freeifaddrs(list);
    if (!found || static_cast<int32_t>(std::strlen(text)) >= len) {
        base_write_log(LEVEL_TRACE, __FILE__, __LINE__, 0, "Failed to get ip.");
        return false;
    }
    std::memcpy(ip, text, std::strlen(text) + 1);
    return true;
}

// Finds the interface that carries ip and writes its hardware address as 12 uppercase hex digits
// without separators, so len 13 holds it whole. A null ip stands for the address get_ip selects.
bool get_mac_by_ip(const char* ip, char* mac, int32_t len) {
    if (mac == nullptr || len <= 0)
        return false;
    char address[kAddressText] = {};
    if (ip != nullptr) {
        if (std::strlen(ip) >= sizeof(address)) {
            trace_failure("inet_aton ip[%.31s] error[%s] \n", ip, EINVAL);
            return false;
        }
        std::strcpy(address, ip);
    } else if (!get_ip(address, sizeof(address))) {
        return false;
    }

    struct in_addr wanted;
    // inet_aton reports bad text by returning 0 and does not set errno, hence the explicit EINVAL.
    if (inet_aton(address, &wanted) == 0) {
        trace_failure("inet_aton ip[%s] error[%s] \n", address, EINVAL);
        return false;
    }
    // The socket is only a handle for the two interface ioctls; no data passes through it.
    Fd sock(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (sock.get() < 0) {
        const int err = errno;
        base_write_log(LEVEL_TRACE, __FILE__, __LINE__, 0, "Socket failed [%s] \n", error_text(err).c_str());
        return false;
    }

    // The kernel fills at most the buffer it is given; a list that leaves less than one record free may
    // have been cut, so the buffer doubles and the query repeats.
    std::vector<char> buffer(kFirstConfBytes);
    struct ifconf conf;
    for (;;) {
        // Rebuilt on each pass: the kernel overwrites ifc_len with the bytes used, and resize may
        // have moved the buffer.
        std::memset(&conf, 0, sizeof(conf));
        conf.ifc_len = static_cast<int>(buffer.size());
        conf.ifc_buf = buffer.data();
        if (ioctl(sock.get(), SIOCGIFCONF, &conf) < 0) {
            const int err = errno;
            base_write_log(LEVEL_TRACE, __FILE__, __LINE__, 0, "ioctl failed [%s] \n",
                           error_text(err).c_str());
            return false;
        }
        // With 40-byte records, 24 of them use 960 bytes and 960 + 40 fits into 1024, so the list
        // is complete. 25 use 1000, and 1040 does not fit, so the query repeats with 2048. At the
        // upper limit the list is taken as it is.
        if (static_cast<size_t>(conf.ifc_len) + sizeof(struct ifreq) <= buffer.size() ||
            buffer.size() >= kMostConfBytes) {
            break;
        }
        buffer.resize(buffer.size() * 2);
    }

    const size_t count = static_cast<size_t>(conf.ifc_len) / sizeof(struct ifreq);
    // Points into buffer, which must not be resized from here on.
    const struct ifreq* match = nullptr;
    for (size_t i = 0; i < count && match == nullptr; ++i) {
        const struct ifreq& record = conf.ifc_req[i];
        if (record.ifr_addr.sa_family != AF_INET)
            continue;
        struct sockaddr_in in;
        std::memcpy(&in, &record.ifr_addr, sizeof(in));
        // Both sides are binary in network byte order, so no conversion is needed.
        if (in.sin_addr.s_addr == wanted.s_addr)
            match = &record;
    }
    if (match == nullptr)
        return false;

    // A separate request, since the ioctl writes its answer over the union that holds the address
    // in the listed record. Only the interface name goes in.
    struct ifreq query;
    std::memset(&query, 0, sizeof(query));
    std::memcpy(query.ifr_name, match->ifr_name, IFNAMSIZ);
    query.ifr_name[IFNAMSIZ - 1] = '\0';
    if (ioctl(sock.get(), SIOCGIFHWADDR, &query) < 0) {
        trace_failure("ioctl SIOCGIFHWADDR [%s] error[%s] \n", query.ifr_name, errno);
        return false;
    }
    // Read as unsigned, because a signed byte such as 0xAB would be widened and printed as
    // FFFFFFAB.
    const auto* hw = reinterpret_cast<const unsigned char*>(query.ifr_hwaddr.sa_data);
    std::snprintf(mac, static_cast<size_t>(len), "%.2X%.2X%.2X%.2X%.2X%.2X", hw[0], hw[1], hw[2], hw[3],
                  hw[4], hw[5]);
    return true;
}

bool get_mac(char* mac, int32_t len) {
    return get_mac_by_ip(nullptr, mac, len);
}

// A name that does not fit with its terminator is refused, not cut, and hostname stays unchanged.
bool get_hostname(char* hostname, int32_t len) {
    if (hostname == nullptr || len <= 0)
        return false;
    // The last byte is withheld from gethostname and stays zero, so the name is terminated even if
    // it fills the rest.
    char name[256] = {};
    if (gethostname(name, sizeof(name) - 1) != 0)
        return false;
    const size_t n = std::strlen(name);
    if (n >= static_cast<size_t>(len))
        return false;
    std::memcpy(hostname, name, n + 1);
    return true;
}

// The identify callback that get_disk_sn passes on. It hands over the serial with its padding;
// trimming is left to get_disk_sn_in.
bool disk_identify_ata(int fd, char serial[20]) {
    struct hd_driveid id;
    std::memset(&id, 0, sizeof(id));
    if (ioctl(fd, HDIO_GET_IDENTITY, &id) != 0)
        return false;
    static_assert(sizeof(id.serial_no) == kSerialSize, "ATA serial field");
    std::memcpy(serial, id.serial_no, kSerialSize);
    return true;
}

// Tries the devices in readdir order, which is not sorted, and takes the first serial that is not
// blank. A device that cannot be opened or identified is skipped, so one failure does not end the
// scan. sn is written only on success.
bool get_disk_sn_in(const char* dev_dir, disk_identify_t identify, char* sn, int32_t len) {
    if (dev_dir == nullptr || identify == nullptr || sn == nullptr || len <= 0)
        return false;
    Dir dir(dev_dir);
    if (dir.get() == nullptr) {
        trace_failure("opendir[%s] error[%s] \n", dev_dir, errno);
        return false;
    }
    while (struct dirent* entry = readdir(dir.get())) {
        const char* name = entry->d_name;
        // Whole disks and their partitions: sda, sda1, hdb ...
        if (std::strlen(name) < 3 || (std::strncmp(name, "sd", 2) != 0 && std::strncmp(name, "hd", 2) != 0))
            continue;
        char path[kPathSize];
        if (!join_path(dev_dir, name, path))
            continue;
        // Non-blocking, so that a device without medium or a FIFO cannot stall the scan.
        Fd device(open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC));
        if (device.get() < 0) {
            trace_failure("open [%s] error[%s] \n", path, errno);
            continue;
        }
        char serial[kSerialSize];
        // Cleared so that a callback failing without setting errno does not log an error left by
        // an earlier call.
        errno = 0;
        if (!identify(device.get(), serial)) {
            trace_failure("ioctl [%s] error[%s] \n", path, errno);
            continue;
        }
        // Only leading spaces are dropped: with 8 of them, first is 8 and 12 characters remain,
        // trailing spaces included. A wholly blank serial moves on to the next device.
        int first = 0;
        while (first < kSerialSize && serial[first] == ' ')
            ++first;
        if (first == kSerialSize)
            continue;
        int n = kSerialSize - first;
        if (n > len)
            n = len;
        std::memcpy(sn, serial + first, static_cast<size_t>(n));
        // The terminator is written only if a byte is left; an unpadded serial takes 20 bytes, so
        // len 21 holds it as a string.
        if (n < len)
            sn[n] = '\0';
        return true;
    }
    return false;
}

bool get_disk_sn(char* sn, int32_t len) {
    return get_disk_sn_in("/dev/", disk_identify_ata, sn, len);
}

// Searches for a link that leads to sda and returns the link's own name, not its target. The first
// match in readdir order wins.
bool get_sda_uuid_in(const char* by_id_dir, char* uuid, int32_t uuid_len) {
    if (by_id_dir == nullptr || uuid == nullptr || uuid_len <= 0)
        return false;
    Dir dir(by_id_dir);
    if (dir.get() == nullptr) {
        trace_failure("opendir[%s] error[%s] \n", by_id_dir, errno);
        return false;
    }
    while (struct dirent* entry = readdir(dir.get())) {
        const char* name = entry->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0)
            continue;
        if (std::strncmp(name, "ata", 3) != 0 && std::strncmp(name, "scsi", 4) != 0 &&
            std::strncmp(name, "lvm", 3) != 0) {
            continue;
        }
        char path[kPathSize];
        if (!join_path(by_id_dir, name, path)) {
            // join_path sets no errno and leaves a cut path, so the bare name and a fixed error
            // code are logged.
            trace_failure("lstat[%s] error[%s] \n", name, ENAMETOOLONG);
            continue;
        }
        struct stat st;
        // lstat describes the link itself; stat would follow it and the link test below would
        // never hold.
        if (lstat(path, &st) != 0) {
            trace_failure("lstat[%s] error[%s] \n", path, errno);
            continue;
        }
        if (!S_ISLNK(st.st_mode))
            continue;
        // readlink adds no terminator, so one byte beyond its limit is kept for it.
        char target[kPathSize + 1];
        const ssize_t n = readlink(path, target, kPathSize);
        if (n < 0) {
            trace_failure("readlink[%s] error[%s]\n", path, errno);
            continue;
        }
        target[n] = '\0';
        // The device is the part after the last "/", looked for from the third character on.
        const char* device = target;
        // For "../../sda" n is 9, the slash is found at i = 5 and device becomes "sda". Without a
        // slash in that range the whole target is compared.
        for (ssize_t i = n - 1; i >= 2; --i) {
            if (target[i] == '/') {
                device = target + i + 1;
                break;
            }
        }
        // A prefix test, so a link to a partition such as sda1 matches too.
        if (std::strncmp(device, "sda", 3) != 0)
            continue;
        std::strncpy(uuid, name, static_cast<size_t>(uuid_len));
        return true;
    }
    return false;
}

bool get_sda_uuid(char* uuid, int32_t uuid_len) {
    return get_sda_uuid_in("/dev/disk/by-id/", uuid, uuid_len);
}

}  // namespace Base
}  // namespace QOR
