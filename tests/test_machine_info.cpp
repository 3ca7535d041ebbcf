// Terminal identification: the loopback interface's hardware address, addresses on no interface, and
// the disk scans over fixture folders whose devices answer a stand-in identity query.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "qbase_log.h"
#include "qbase_machine_info.h"

namespace {

using namespace QOR::Base;

// Collects the framework log's lines at every level while a test runs.
class MachineInfo : public ::testing::Test {
  protected:
    // The log and its capture hook are set up before the folder is made, so whatever the tested
    // calls log lands in lines_.
    void SetUp() override {
        get_base_log()->Initialize(nullptr, LEVEL_TRACE, LEVEL_FATAL);
        get_base_log()->set_capture(&MachineInfo::capture, this);
        // mkdtemp replaces the six X characters in place, so the template must be a writable array
        // and not a string literal.
        char dir[] = "/tmp/qor_machine_XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        root_ = dir;
    }
    void TearDown() override {
        // The hook is removed first because its context is this fixture, which is destroyed after
        // the test; a later log line would otherwise be written into a dead object.
        get_base_log()->set_capture(nullptr, nullptr);
        get_base_log()->Initialize(nullptr, LEVEL_INFO, LEVEL_FATAL);
        // The error_code overload does not throw, so a failed cleanup cannot fail the test.
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }
    // The hook is a plain function pointer, so the fixture travels through ctx as given in SetUp.
    // The mutex shared with logged() and line_count() allows lines to arrive from another thread.
    static void capture(void* ctx, const char* line) {
        auto* self = static_cast<MachineInfo*>(ctx);
        std::lock_guard<std::mutex> hold(self->mutex_);
        self->lines_.push_back(line);
    }
    // Matches a substring, so callers need not spell out the error number at the end of a line.
    // lines_ is not cleared during a test, so a match may stem from an earlier call in the same
    // test.
    bool logged(const std::string& text) {
        std::lock_guard<std::mutex> hold(mutex_);
        for (const auto& line : lines_) {
            if (line.find(text) != std::string::npos)
                return true;
        }
        return false;
    }
    size_t line_count() {
        std::lock_guard<std::mutex> hold(mutex_);
        return lines_.size();
    }
    // A fresh fixture folder below the test's root.
    std::string folder(const std::string& name) {
        const std::string path = root_ + "/" + name;
        std::filesystem::create_directories(path);
        return path;
    }
    // The ASSERT macros need a function returning void, and a failure here leaves only this
    // helper; the calling test goes on.
    static void write_file(const std::string& path, const std::string& bytes) {
        FILE* f = std::fopen(path.c_str(), "wb");
        ASSERT_NE(f, nullptr) << path;
        std::fwrite(bytes.data(), 1, bytes.size(), f);
        std::fclose(f);
    }
    // A symlink stores its target as plain text, so the target need not exist. The tests rely on
    // this to build links to devices the machine may not have.
    static void link_to(const std::string& target, const std::string& path) {
        ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0) << path;
    }

    std::string root_;
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

// isxdigit accepts both cases, and islower then rejects a to f. An empty text passes, so callers
// check the length separately. The casts matter because the ctype functions are undefined for
// negative char values.
bool is_hex_upper(const std::string& text) {
    for (char c : text) {
        if (!std::isxdigit(static_cast<unsigned char>(c)) || std::islower(static_cast<unsigned char>(c)))
            return false;
    }
    return true;
}

TEST_F(MachineInfo, LoopbackInterfaceHasAllZeroHardwareAddress) {
    char mac[16];
    // The twelve digits take indices 0 to 11 and the NUL index 12, so index 13 must still hold the
    // filler.
    std::memset(mac, '#', sizeof(mac));
    ASSERT_TRUE(get_mac_by_ip("127.0.0.1", mac, sizeof(mac)));
    EXPECT_STREQ(mac, "000000000000");
    EXPECT_EQ(mac[13], '#') << "wrote past the NUL";

    // A short buffer gets as many whole address bytes as fit: five chars hold two bytes as four
    // digits, plus the NUL.
    char small[5];
    ASSERT_TRUE(get_mac_by_ip("127.0.0.1", small, sizeof(small)));
    EXPECT_STREQ(small, "0000");
}

TEST_F(MachineInfo, AddressOnNoInterfaceFailsQuietlyAndUntouched) {
    char mac[16];
    std::memset(mac, '#', sizeof(mac));
    // This address belongs to a range reserved for documentation, so no interface is expected to
    // carry it.
    EXPECT_FALSE(get_mac_by_ip("203.0.113.254", mac, sizeof(mac)));
    EXPECT_EQ(std::string(mac, sizeof(mac)), std::string(sizeof(mac), '#'));
    // Checked before the malformed addresses below, since those do log. A well-formed address that
    // is merely not found must leave the log empty.
    EXPECT_EQ(line_count(), 0u);

    const struct {
        const char* ip;
        const char* log;
    } bad[] = {{"not an address", "inet_aton ip[not an address] error["},
               {"", "inet_aton ip[] error["},
               {"1234567890123456789012345678901234567890", "inet_aton ip["}};
    for (const auto& row : bad) {
        EXPECT_FALSE(get_mac_by_ip(row.ip, mac, sizeof(mac))) << row.ip;
        EXPECT_TRUE(logged(row.log)) << row.ip;
    }
    EXPECT_EQ(std::string(mac, sizeof(mac)), std::string(sizeof(mac), '#'));
    EXPECT_FALSE(get_mac_by_ip("127.0.0.1", nullptr, 16));
    EXPECT_FALSE(get_mac_by_ip("127.0.0.1", mac, 0));
}

TEST_F(MachineInfo, FirstNonLoopbackAddressAndItsHardwareAddress) {
    char ip[32] = {};
    // Both outcomes are valid and depend on the machine, so each branch checks that the log and
    // get_mac agree with what get_ip answered.
    if (!get_ip(ip, sizeof(ip))) {
        // A machine with loopback addresses only.
        EXPECT_TRUE(logged("Failed to get ip."));
        char mac[16];
        EXPECT_FALSE(get_mac(mac, sizeof(mac)));
        return;
    }
    EXPECT_NE(std::strncmp(ip, "127.0.0.1", 9), 0) << ip;
    struct in_addr addr;
    EXPECT_NE(inet_aton(ip, &addr), 0) << ip;

    char by_ip[16] = {}, mac[16] = {};
    // get_mac must give the same result as looking up the address from get_ip by hand, which ties
    // the three functions together.
    ASSERT_TRUE(get_mac_by_ip(ip, by_ip, sizeof(by_ip))) << ip;
    ASSERT_TRUE(get_mac(mac, sizeof(mac)));
    EXPECT_STREQ(mac, by_ip);
    // The length is checked as well because is_hex_upper accepts an empty text.
    EXPECT_EQ(std::strlen(mac), 12u);
    EXPECT_TRUE(is_hex_upper(mac)) << mac;

    char tiny[4];
    EXPECT_FALSE(get_ip(tiny, sizeof(tiny))) << "no dotted address fits into 4 bytes";
}

TEST_F(MachineInfo, HostNameFitsOrFails) {
    char expected[256] = {};
    // One byte is held back from gethostname, which need not terminate a cut name; the zeroed last
    // byte then ends the text.
    ASSERT_EQ(gethostname(expected, sizeof(expected) - 1), 0);
    char name[256];
    ASSERT_TRUE(get_hostname(name, sizeof(name)));
    EXPECT_STREQ(name, expected);
    const size_t n = std::strlen(expected);
    std::vector<char> exact(n + 1);
    EXPECT_TRUE(get_hostname(exact.data(), static_cast<int32_t>(exact.size())));
    // With n bytes there is room for the name but not for its NUL, and the call must fail instead
    // of cutting the name.
    std::vector<char> short_buf(n, '#');
    EXPECT_FALSE(get_hostname(short_buf.data(), static_cast<int32_t>(n)));
    EXPECT_FALSE(get_hostname(nullptr, 16));
}

// Stands in for the drive identity query: a fixture device holds its 20-byte serial field as content;
// anything shorter does not answer.
int identify_calls = 0;
// The callback has no context argument, so calls are counted in a global. pread returns a short
// count for a file under 20 bytes, which becomes "no answer". The 20 bytes carry no NUL.
bool identify_from_file(int fd, char serial[20]) {
    ++identify_calls;
    return pread(fd, serial, 20, 0) == 20;
}

TEST_F(MachineInfo, DiskSerialScanTakesFirstAnsweringDiskWithoutLeadingSpaces) {
    // In the first row the 20-byte field has 3 leading spaces, 12 characters and 5 trailing
    // spaces; dropping the leading ones leaves 17 bytes plus the NUL, hence 18. Expected texts are
    // built with an explicit length so that this NUL is compared too.
    const struct {
        const char* name;
        std::vector<std::pair<std::string, std::string>> devices;  // name, content
        int32_t len;
        bool found;
        std::string sn;  // what the output holds, up to `len` bytes
    } rows[] = {
        {"leading spaces dropped, trailing kept",
         {{"sda", "   WD-123456789     "}},
         24,
         true,
         std::string("WD-123456789     \0", 18)},
        {"blank serial passed over",
         {{"sdb", std::string(20, ' ')}, {"sdc", "S3R1AL00000000000001"}},
         24,
         true,
         std::string("S3R1AL00000000000001\0", 21)},
        {"partitions and hd count",
         {{"hda1", "HD0000000000000000AB"}},
         24,
         true,
         std::string("HD0000000000000000AB\0", 21)},
        {"silent device passed over",
         {{"sdd", "short"}, {"sde", "ANSWER              "}},
         24,
         true,
         std::string("ANSWER              \0", 21)},
        {"cut to len without NUL", {{"sda", "ABCDEFGHIJKLMNOPQRST"}}, 5, true, "ABCDE"},
        {"only blank serials", {{"sda", std::string(20, ' ')}}, 24, false, ""},
        {"no disk names",
         {{"nvme0n1", "NVME0000000000000000"}, {"sd", "SHORT000000000000000"}, {"loop0", "L"}},
         24,
         false,
         ""},
    };
    int index = 0;
    for (const auto& row : rows) {
        // Each row gets its own folder, so devices of earlier rows cannot answer. Where a row has
        // two devices only one gives a usable serial, so the order of the directory listing does
        // not matter.
        const std::string dev = folder("dev" + std::to_string(index++));
        for (const auto& device : row.devices)
            write_file(dev + "/" + device.first, device.second);
        char sn[24];
        std::memset(sn, '#', sizeof(sn));
        // Reset for every row, so after the loop the counter belongs to the last row alone. Its
        // nvme0n1 and sd files do hold 20 bytes, so only their names keep them from being queried.
        identify_calls = 0;
        EXPECT_EQ(get_disk_sn_in(dev.c_str(), identify_from_file, sn, row.len), row.found) << row.name;
        if (row.found) {
            EXPECT_EQ(std::string(sn, row.sn.size()), row.sn) << row.name;
            EXPECT_EQ(sn[row.sn.size()], '#') << row.name << ": wrote past the serial";
        } else {
            // A failed scan must leave the caller's buffer as it was, even when blank serials were
            // read on the way.
            EXPECT_EQ(std::string(sn, sizeof(sn)), std::string(sizeof(sn), '#')) << row.name;
        }
    }
    EXPECT_EQ(identify_calls, 0) << "names that are no disks are never opened";
}

TEST_F(MachineInfo, DiskSerialScanLogsAndGoesOnAfterFailures) {
    const std::string dev = folder("dev");
    // The dangling link is listed in the folder but cannot be opened, while sdy opens and then
    // gives too few bytes. Finding both log lines proves that neither failure ended the scan,
    // whichever entry came first.
    link_to(root_ + "/nowhere", dev + "/sdz");
    write_file(dev + "/sdy", "short");
    char sn[24] = {};
    EXPECT_FALSE(get_disk_sn_in(dev.c_str(), identify_from_file, sn, sizeof(sn)));
    EXPECT_TRUE(logged("open [" + dev + "/sdz] error[")) << "open failure";
    EXPECT_TRUE(logged("ioctl [" + dev + "/sdy] error[")) << "identity failure";

    const std::string missing = root_ + "/missing/";
    EXPECT_FALSE(get_disk_sn_in(missing.c_str(), identify_from_file, sn, sizeof(sn)));
    EXPECT_TRUE(logged("opendir[" + missing + "] error["));

    // The real query on something that is no drive fails rather than returning garbage.
    const int fd = open((dev + "/sdy").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    char serial[20];
    EXPECT_FALSE(disk_identify_ata(fd, serial));
    close(fd);

    // On this machine: whatever the answer, a found serial is text.
    char real[24] = {};
    // Success depends on the hardware and on access rights, so only a positive answer is checked.
    // A serial has at most 20 bytes, so the zeroed 24-byte buffer stays terminated.
    if (get_disk_sn(real, sizeof(real))) {
        EXPECT_GT(std::strlen(real), 0u);
    }
}

TEST_F(MachineInfo, ByIdScanTakesFirstLinkToSda) {
    // The rows fix the rule: the last path component of the link's target must begin with sda. So
    // sda2 and a bare sda match, while xsda and sda/sdb do not. In the first row two links match,
    // and ata-DISK_A is expected although it is created last.
    const struct {
        const char* name;
        std::vector<std::pair<std::string, std::string>> links;  // name, target
        std::vector<std::string> files;
        int32_t len;
        bool found;
        // The link's name is copied up to len and the rest filled with NULs: ata-DISK_A has 10
        // characters, so 12 bytes end in two NULs. The 16 characters of scsi-0QEMU-part2 fill len
        // 16 and leave no terminator.
        std::string uuid;  // the whole output of `len` bytes
    } rows[] = {
        {"link to sda among others",
         {{"ata-DISK_B", "../../sdb"}, {"wwn-0x5000", "../../sda"}, {"ata-DISK_A", "../../sda"}},
         {"ata-PLAIN_FILE"},
         12,
         true,
         std::string("ata-DISK_A\0\0", 12)},
        {"partition of sda", {{"scsi-0QEMU-part2", "../../sda2"}}, {}, 16, true, "scsi-0QEMU-part2"},
        {"lvm and no slash", {{"lvm-pv-uuid-1", "sda"}}, {}, 14, true, std::string("lvm-pv-uuid-1\0", 14)},
        {"long name cut without NUL",
         {{"ata-A_VERY_LONG_NAME_OF_A_DISK_0123456789", "../../sda"}},
         {},
         24,
         true,
         "ata-A_VERY_LONG_NAME_OF_"},
        {"sdb only", {{"ata-DISK_B", "../../sdb"}}, {}, 24, false, ""},
        {"slash only in the first two", {{"ata-X", "/sdb"}}, {}, 24, false, ""},
        {"sda is no part of the device name",
         {{"ata-Y", "../../xsda"}, {"ata-Z", "../sda/sdb"}},
         {},
         24,
         false,
         ""},
    };
    int index = 0;
    for (const auto& row : rows) {
        const std::string by_id = folder("by-id" + std::to_string(index++));
        for (const auto& link : row.links)
            link_to(link.second, by_id + "/" + link.first);
        for (const auto& file : row.files)
            write_file(by_id + "/" + file, "x");
        // Larger than the biggest len of 24, so uuid[row.len] is a valid byte that shows any
        // overrun.
        char uuid[48];
        std::memset(uuid, '#', sizeof(uuid));
        EXPECT_EQ(get_sda_uuid_in(by_id.c_str(), uuid, row.len), row.found) << row.name;
        if (row.found) {
            // Compared by length and not as a C string, since a name that fills len has no
            // terminator.
            EXPECT_EQ(std::string(uuid, static_cast<size_t>(row.len)), row.uuid) << row.name;
        } else {
            EXPECT_EQ(std::string(uuid, static_cast<size_t>(row.len)),
                      std::string(static_cast<size_t>(row.len), '#'))
                << row.name;
        }
        EXPECT_EQ(uuid[row.len], '#') << row.name << ": wrote past uuid_len";
    }

    const std::string missing = root_ + "/no-by-id/";
    char uuid[24];
    EXPECT_FALSE(get_sda_uuid_in(missing.c_str(), uuid, sizeof(uuid)));
    EXPECT_TRUE(logged("opendir[" + missing + "] error["));
    char real[24] = {};
    get_sda_uuid(real, sizeof(real));  // whatever this machine has; must not fail badly
}

}  // namespace

namespace {

// Runs only inside a private network namespace (see tests/cmake/crypto.cmake), where changing the
// loopback interface's addresses touches nothing outside this process.
class MachineInfoNetns : public MachineInfo {
  protected:
    // The skip returns before the base SetUp, yet TearDown still runs; root_ is then empty and
    // remove_all finds nothing to delete.
    void SetUp() override {
        if (std::getenv("QOR_TEST_NETNS") == nullptr)
            GTEST_SKIP() << "needs a private network namespace";
        MachineInfo::SetUp();
    }
    // Runs the ip tool through the shell and succeeds only on exit status 0. The arguments are
    // pasted into the command unquoted, so pass only fixed text and numbers.
    static bool ip(const std::string& args) {
        return std::system(("ip " + args + " 2>/dev/null").c_str()) == 0;
    }
    static int ipv4_count() {
        struct ifaddrs* list = nullptr;
        if (getifaddrs(&list) != 0)
            return -1;
        int n = 0;
        // ifa_addr may be null for an interface without an address, so it is tested before the
        // family is read. Each IPv4 entry adds 1, and an interface with several addresses counts
        // several times.
        for (auto* e = list; e != nullptr; e = e->ifa_next)
            n += e->ifa_addr && e->ifa_addr->sa_family == AF_INET;
        freeifaddrs(list);
        return n;
    }
};

TEST_F(MachineInfoNetns, LoopbackOnlyAddressesAndManyInterfaces) {
    // 127.0.0.1 and 127.0.0.15 both begin with "127.0.0.1": no address to pick.
    ASSERT_TRUE(ip("addr add 127.0.0.15/8 dev lo"));
    char address[32] = {};
    char mac[16];
    EXPECT_FALSE(get_ip(address, sizeof(address)));
    EXPECT_FALSE(get_mac(mac, sizeof(mac)));
    EXPECT_TRUE(logged("Failed to get ip."));

    // Another loopback address is taken.
    ASSERT_TRUE(ip("addr add 127.0.0.2/8 dev lo"));
    ASSERT_TRUE(get_ip(address, sizeof(address)));
    EXPECT_STREQ(address, "127.0.0.2");
    ASSERT_TRUE(get_mac(mac, sizeof(mac)));
    EXPECT_STREQ(mac, "000000000000");

    // Forty labelled addresses make forty interface records: the last lies far beyond the 25 records
    // of a 1024-byte list.
    for (int i = 1; i <= 40; ++i) {
        // On 64-bit Linux an interface record takes 40 bytes, so forty of them need 1600 bytes
        // even before the loopback entries are counted.
        ASSERT_TRUE(ip("addr add 10.9.0." + std::to_string(i) + "/32 dev lo label lo:" + std::to_string(i)));
    }
    ASSERT_GT(ipv4_count(), 40);
    std::memset(mac, '#', sizeof(mac));
    ASSERT_TRUE(get_mac_by_ip("10.9.0.40", mac, sizeof(mac)));
    EXPECT_STREQ(mac, "000000000000");
    // One past the last address added, so the lookup has to go through the whole long list and
    // still fail.
    EXPECT_FALSE(get_mac_by_ip("10.9.0.41", mac, sizeof(mac)));
}

}  // namespace
