// Text utilities: hexadecimal conversions, the version file, the option parser, the tokenizer, the
// monitor pack and the GB2312 converter.
#include "qbase_util.h"

#include <errno.h>
#include <fcntl.h>
#include <iconv.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>

#include "qbase_aes.h"

namespace QOR {
namespace Base {

namespace {

// Relative to the working directory of the process, not to the executable.
const char kVersionFile[] = "../../VERSION";
const size_t kGbInputLimit = 1000;  // bytes of GB2312 text converted at most

}  // namespace

// Packs two digits into each byte, so "4f" becomes 0x4f, and returns the number of bytes without
// adding a NUL. Empty input gives 0 whatever the pointers are. A bad digit gives -1 only when the
// loop reaches it, so buf may already hold the bytes before it.
int asc2hex(const char* asc, int asclen, char* buf, int buflen) {
    if (asclen == 0)
        return 0;
    if (asclen < 0 || asclen % 2 != 0 || asclen / 2 > buflen)
        return -1;
    if (asc == nullptr || buf == nullptr)
        return -1;
    for (int i = 0; i < asclen; i += 2) {
        int high = hex_to_bin(asc[i]);
        int low = hex_to_bin(asc[i + 1]);
        if (high < 0 || low < 0)
            return -1;
        buf[i / 2] = static_cast<char>((high << 4) | low);
    }
    return asclen / 2;
}

// Writes two lower-case digits per byte and a NUL, so 3 bytes need a buflen of 7. Success is 0,
// not a length as in asc2hex.
int hex2asc(const char* hex, int len, char* buf, int buflen) {
    static const char kDigits[] = "0123456789abcdef";
    // 64-bit arithmetic: 2 * len + 1 must not wrap for a large len.
    if (len < 0 || buf == nullptr || static_cast<int64_t>(buflen) < 2 * static_cast<int64_t>(len) + 1)
        return -1;
    if (hex == nullptr && len > 0)
        return -1;
    for (int i = 0; i < len; ++i) {
        // Where char is signed, 0xff would be -1 and its shifted value would index before kDigits.
        unsigned char byte = static_cast<unsigned char>(hex[i]);
        buf[2 * i] = kDigits[byte >> 4];
        buf[2 * i + 1] = kDigits[byte & 0x0f];
    }
    buf[2 * len] = '\0';
    return 0;
}

// Delivers the whole file or nothing. Its size must be strictly below size, which leaves room for
// the NUL: 15 bytes of text need a size of 16.
bool get_base_version(char* buf, size_t size) {
    if (buf == nullptr)
        return false;
    int fd = ::open(kVersionFile, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    bool ok = false;
    struct stat st;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= 0 &&
        static_cast<uint64_t>(st.st_size) < size) {
        // Read into a buffer of its own first, so that buf stays untouched when the read fails.
        size_t length = static_cast<size_t>(st.st_size);
        char* content = new (std::nothrow) char[length + 1];
        if (content != nullptr) {
            size_t done = 0;
            while (done < length) {
                ssize_t n = ::read(fd, content + done, length - done);
                if (n < 0 && errno == EINTR)
                    continue;
                // A zero means that the file ended before the length fstat gave; done then stays
                // short and the call fails.
                if (n <= 0)
                    break;
                done += static_cast<size_t>(n);
            }
            if (done == length) {
                memcpy(buf, content, length);
                buf[length] = '\0';
                ok = true;
            }
            delete[] content;
        }
    }
    ::close(fd);
    return ok;
}

// A null src succeeds with a null dest, so false means only that memory ran out. The old value of
// dest is overwritten, not freed, and the caller owns the copy and releases it with delete[].
bool alloc_and_copy(char*& dest, const char* src) {
    dest = nullptr;
    if (src == nullptr)
        return true;
    size_t length = strlen(src) + 1;
    char* copy = new (std::nothrow) char[length];
    if (copy == nullptr)
        return false;
    memcpy(copy, src, length);
    dest = copy;
    return true;
}

// This state lives between calls and is shared by the whole process: set optind back to 1 before
// parsing another list, and parse in one thread at a time.
int optind = 1;
int opterr = 1;
int optopt = 0;
char* optarg = nullptr;

namespace {
int opt_position = 1;                // next character within argv[optind]; 1 follows the dash
const char* opt_argument = nullptr;  // the argument that opt_position belongs to

// Steps to the next argument and back to the character behind its dash.
void next_argument() {
    ++optind;
    opt_position = 1;
}
}  // namespace

// Returns one option per call: "-ab" gives 'a', then 'b', and optind moves on only after the last
// character. The result is -1 at the end of the list, at the first argument that is no option (a
// lone dash included) and after "--", which is stepped over. An unknown option or a missing
// argument gives '?', with the character in optopt.
int getopt(int argc, char* const* argv, const char* opts) {
    if (opts == nullptr)
        opts = "";
    if (argv == nullptr || optind < 1 || optind >= argc || argv[optind] == nullptr) {
        opt_position = 1;
        return -1;
    }
    const char* argument = argv[optind];
    // A caller that moved optind (or changed the list) in the middle of a group starts afresh, so the
    // position never points past the end of a shorter argument.
    if (argument != opt_argument)
        opt_position = 1;
    opt_argument = argument;
    if (opt_position == 1) {
        if (argument[0] != '-' || argument[1] == '\0')
            return -1;
        if (strcmp(argument, "--") == 0) {
            ++optind;
            return -1;
        }
    }
    int c = static_cast<unsigned char>(argument[opt_position]);
    optopt = c;
    // A colon in opts only marks the option before it as taking an argument, so it cannot be an
    // option itself.
    const char* option_entry = (c == ':') ? nullptr : strchr(opts, c);
    if (option_entry == nullptr) {
        if (opterr != 0)
            fprintf(stderr, "%s%c\n", ": illegal option -- ", c);
        ++opt_position;
        if (argument[opt_position] == '\0')
            next_argument();
        return '?';
    }
    if (option_entry[1] == ':') {
        // With "o:" in opts, "-ofile" and "-o file" both give "file". The separate form takes the
        // next argument even if it starts with a dash.
        if (argument[opt_position + 1] != '\0') {
            optarg = const_cast<char*>(argument + opt_position + 1);
            next_argument();
        } else {
            next_argument();
            if (optind >= argc || argv[optind] == nullptr) {
                if (opterr != 0)
                    fprintf(stderr, "%s%c\n", ": option requires an argument -- ", c);
                return '?';
            }
            optarg = argv[optind];
            next_argument();
        }
        return c;
    }
    ++opt_position;
    if (argument[opt_position] == '\0')
        next_argument();
    optarg = nullptr;
    return c;
}

// Copies the token before sep without its outer spaces and returns the start of the rest: " a b
// ,c" with a comma gives "a b" and returns "c". Null means that no separator followed. Trailing
// spaces are copied before they are trimmed, so substr needs room for them and the NUL.
const char* get_first_substr(const char* src, char* substr, char sep) {
    if (substr == nullptr)
        return nullptr;
    substr[0] = '\0';
    if (src == nullptr)
        return nullptr;
    while (*src == ' ')
        ++src;
    size_t length = 0;
    while (src[length] != '\0' && src[length] != sep) {
        substr[length] = src[length];
        ++length;
    }
    // If sep is NUL, the end of the text matches it too, and stepping over that would leave the
    // string.
    const char* rest = (src[length] == sep && sep != '\0') ? src + length + 1 : nullptr;
    while (length > 0 && substr[length - 1] == ' ')
        --length;
    substr[length] = '\0';
    return rest;
}

// Expects count pairs of C strings after count. The pair "a", "1" takes 4 bytes plus a NUL, which
// the next pair overwrites. Nothing is escaped, so a name must hold neither '=' nor 0x01 and a
// value no 0x01. On -1 the pairs that did fit remain in buf.
int encode_monitor_pack(char* buf, int size, int count, ...) {
    if (count <= 0)
        return 0;
    if (buf == nullptr)
        return -1;
    va_list args;
    va_start(args, count);
    int result = 0;
    for (int i = 0; i < count; ++i) {
        const char* name = va_arg(args, const char*);
        const char* value = va_arg(args, const char*);
        if (name == nullptr)
            name = "";
        if (value == nullptr)
            value = "";
        size_t item = strlen(name) + strlen(value) + 2;  // "=" and 0x01
        if (size < 0 || static_cast<size_t>(size) < item + 1) {
            result = -1;
            break;
        }
        snprintf(buf, static_cast<size_t>(size), "%s=%s\x01", name, value);
        buf += item;
        size -= static_cast<int>(item);
    }
    va_end(args);
    return result;
}

// Splits buf in place and points the items into it, so buf must outlive them and cannot be decoded
// twice. A failure may come after some separators are already replaced, and it leaves count unset.
int decode_monitor_pack(char* buf, monitor_item_t* items, int size, int* count) {
    if (buf == nullptr || count == nullptr)
        return -1;
    if (buf[0] == '\0') {
        *count = 0;
        return 0;
    }
    int filled = 0;
    char* item = buf;
    for (;;) {
        char* end = strchr(item, '\x01');
        if (end == nullptr)
            return -1;
        *end = '\0';
        // The closing 0x01 is a NUL by now, so the search stays within this item. The first '='
        // splits it: "a=b=c" gives "a" and "b=c".
        char* equals = strchr(item, '=');
        if (equals == nullptr)
            return -1;
        *equals = '\0';
        if (filled >= size || items == nullptr)
            return -1;
        items[filled].name = item;
        items[filled].value = equals + 1;
        ++filled;
        if (end[1] == '\0') {
            *count = filled;
            return 0;
        }
        item = end + 1;
    }
}

// Returns 0 when iconv converted all the bytes it was given, otherwise 1, possibly with the part
// converted so far in utf8. Input is cut at kGbInputLimit; a two-byte character halved there makes
// the call fail.
int convert_from_gb2312_to_utf8(char* utf8, size_t utf8_buff_len, const char* gb2312) {
    if (utf8 == nullptr || utf8_buff_len == 0)
        return 1;
    utf8[0] = '\0';
    if (gb2312 == nullptr)
        return 1;
    iconv_t converter = iconv_open("utf-8", "gb2312");
    if (converter == reinterpret_cast<iconv_t>(-1))
        return 1;
    size_t in_left = strnlen(gb2312, kGbInputLimit);
    char* in = const_cast<char*>(gb2312);  // iconv does not write through its input pointer
    // One byte is held back so that the NUL fits even when iconv fills the rest.
    size_t out_left = utf8_buff_len - 1;
    char* out = utf8;
    size_t converted = iconv(converter, &in, &in_left, &out, &out_left);
    *out = '\0';
    iconv_close(converter);
    return converted == static_cast<size_t>(-1) ? 1 : 0;
}

}  // namespace Base
}  // namespace QOR
