// Text utilities of the framework: hexadecimal text and bytes, the version file, string duplication, a
// command-line option parser, a tokenizer, the monitor pack (a text list of name=value items) and a
// GB2312 to UTF-8 converter. Failures are reported by the result only; nothing is logged and no last
// error is recorded. Every function but getopt keeps no state and may run on any thread; getopt uses the
// process-wide globals below and must be driven by one thread at a time.
#ifndef QOR_BASE_QBASE_UTIL_H_
#define QOR_BASE_QBASE_UTIL_H_

#include <cstddef>

namespace QOR {
namespace Base {

// One item of a decoded monitor pack; both pointers point into the decoded buffer.
typedef struct monitor_item_struct {
    char* name;
    char* value;
} monitor_item_t;

// Hexadecimal text to bytes: asc holds asclen characters ("0"-"9", "A"-"F", "a"-"f"), two per byte,
// high nibble first. Returns the number of bytes written into buf (asclen / 2; no NUL is added), 0 for
// an asclen of 0, or -1 for an odd or negative asclen, a result that exceeds buflen, a null pointer or a
// character that is not a hexadecimal digit (bytes converted before it stay in buf).
int asc2hex(const char* asc, int asclen, char* buf, int buflen);

// Bytes to lowercase hexadecimal text: writes 2 * len characters and a NUL into buf. Returns 0, or -1
// (buf untouched) unless buflen is at least 2 * len + 1.
int hex2asc(const char* hex, int len, char* buf, int buflen);

// Copies the whole content of the file "../../VERSION" (relative to the current folder) followed by a
// NUL into buf, which holds size bytes. False, with buf untouched, when the file cannot be opened or
// read, is not a regular file, or its size plus the NUL exceeds size.
bool get_base_version(char* buf, size_t size);

// dest becomes a new copy of src (released by the caller with delete[]), or null for a null src; true.
// False, with dest null, when no memory can be had.
bool alloc_and_copy(char*& dest, const char* src);

// Option parser state: index of the next argument (initially 1), print messages when non-zero
// (initially 1), the option character last examined, and the argument of the last option (or null).
extern int optind;
extern int opterr;
extern int optopt;
extern char* optarg;

// Returns the next option character of argv, '?' (63) for an option that opts does not list or that
// lacks its argument (with a message on standard error while opterr is non-zero), or -1 at the first
// argument that is not an option, at "-" alone, after "--" (which it steps over) and at the end. A
// character of opts followed by ':' takes an argument, from the rest of the same argument or from the
// next one. Options grouped behind one dash are returned one per call. To parse another list, set
// optind back to 1.
int getopt(int argc, char* const* argv, const char* opts);

// Copies the first field of src (up to sep or the end) into substr without leading and trailing
// spaces (only ' ' counts) and terminates it; substr must hold strlen(src) + 1 bytes. Returns the
// position just behind the separator, or null when the end of src was reached (or src is null).
const char* get_first_substr(const char* src, char* substr, char sep);

// Writes count items given as (const char* name, const char* value) argument pairs, each as
// "name=value" followed by the byte 0x01, and a final NUL, into buf of size bytes. An item needs its
// text plus 3 bytes of the room left (its "=", its 0x01 and the final NUL). Returns 0 (nothing written
// for a count of 0 or below), or -1 at the first item that does not fit (the items before it stay).
// Names must not hold "=" or 0x01 and values must not hold 0x01; a null text counts as empty.
int encode_monitor_pack(char* buf, int size, int count, ...);

// Splits the pack in buf in place into at most size items and stores their number in *count; the
// empty text gives 0 items. Returns 0, or -1 (with *count untouched and the items filled so far kept)
// when an item lacks its 0x01 or its "=", when more than size items follow, or for a null pointer.
int decode_monitor_pack(char* buf, monitor_item_t* items, int size, int* count);

// Converts at most the first 1000 bytes of the NUL-terminated GB2312 text into UTF-8 in utf8, using at
// most utf8_buff_len - 1 bytes, and terminates the output behind the last converted character. Returns 0,
// or 1 when the converter cannot be opened (utf8 then holds the empty text) or the conversion stopped
// early at an invalid or incomplete sequence or for lack of room.
int convert_from_gb2312_to_utf8(char* utf8, size_t utf8_buff_len, const char* gb2312);

}  // namespace Base
}  // namespace QOR

#endif  // QOR_BASE_QBASE_UTIL_H_
