// Terminal identification: the machine's IPv4 address, the hardware address of the interface holding an
// address, the host name and a disk identifier. The functions keep no state and may run on any thread.
// On failure they return false and leave their output untouched; all but get_hostname write the reason
// to the framework log at LEVEL_TRACE.
#ifndef QOR_BASE_QBASE_MACHINE_INFO_H_
#define QOR_BASE_QBASE_MACHINE_INFO_H_

#include <cstdint>

namespace QOR {
namespace Base {

// The first IPv4 address of the interface list whose text does not begin with "127.0.0.1", as dotted
// text into `ip` (`len` bytes, 16 are enough).
bool get_ip(char* ip, int32_t len);
// The hardware address of the interface that holds IPv4 address `ip` (dotted text), as 12 uppercase
// hexadecimal digits and a NUL, cut to `len` - 1 digits. A null `ip` takes get_ip's address. False when
// no interface holds the address (not logged) or a query fails.
bool get_mac_by_ip(const char* ip, char* mac, int32_t len);
// get_mac_by_ip with a null `ip`.
bool get_mac(char* mac, int32_t len);
// The system host name, NUL-terminated, into `hostname` (`len` bytes); false when it does not fit.
bool get_hostname(char* hostname, int32_t len);
// The serial number of the first device "/dev/sd*" or "/dev/hd*" that answers the drive identity query,
// without its leading spaces (trailing ones stay): at most 20 bytes, cut to `len`, a NUL behind when
// there is room. Callers pass a cleared buffer of at least 21 bytes.
bool get_disk_sn(char* sn, int32_t len);
// The name of the first entry of "/dev/disk/by-id/" beginning with "ata", "scsi" or "lvm" that is a
// link to sda or one of its partitions, copied like strncpy: NUL-padded to `uuid_len` bytes when shorter,
// cut to exactly `uuid_len` bytes without a NUL when not.
bool get_sda_uuid(char* uuid, int32_t uuid_len);

// The scans behind get_disk_sn and get_sda_uuid over a folder of the caller's choice, with the identity
// query replaceable: `identify` receives a device opened read-only and fills the 20-byte ATA serial field,
// false when the device does not answer. For tests and tools.
typedef bool (*disk_identify_t)(int fd, char serial[20]);
bool disk_identify_ata(int fd, char serial[20]);
bool get_disk_sn_in(const char* dev_dir, disk_identify_t identify, char* sn, int32_t len);
bool get_sda_uuid_in(const char* by_id_dir, char* uuid, int32_t uuid_len);

}  // namespace Base
}  // namespace QOR

#endif  // QOR_BASE_QBASE_MACHINE_INFO_H_
