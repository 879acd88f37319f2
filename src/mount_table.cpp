#include "mount_table.h"

#include <cstdio>
#include <cstring>
#include <iterator>
#include <sys/sysmacros.h>

namespace {

// The kernel gives paths of up to a page.
constexpr std::size_t longest_path = 4096;

// Each name ends in its '=', so lowerdir= and lowerdir+= cannot both match one option.
constexpr const char* single_paths[] = {"lowerdir=", "upperdir=", "workdir=", "lowerdir+=", "datadir+="};

} // namespace

// FUSE's types, and those of network file systems.
bool is_served(const char* type) {
    constexpr const char* served[] = {"fuse", "fuseblk", "virtiofs", "nfs",  "nfs4",
                                      "cifs", "smb3",    "9p",       "ceph", "afs"};
    if (std::strncmp(type, "fuse.", 5) == 0) {
        return true;
    }
    for (const char* one : served) {
        if (std::strcmp(type, one) == 0) {
            return true;
        }
    }
    return false;
}

namespace {

// Whether the comma-separated list of length characters holds this word.
bool has_word(const char* list, std::size_t length, const char* word) {
    const std::size_t size = std::strlen(word);
    for (std::size_t at = 0; at < length;) {
        std::size_t end = at;
        while (end < length && list[end] != ',') {
            ++end;
        }
        // Length and text must both agree, so that nodev is not found in a longer word such as
        // nodevx.
        if (end - at == size && std::strncmp(list + at, word, size) == 0) {
            return true;
        }
        at = end + 1;
    }
    return false;
}

// A number, then the character that must follow it; the text after both.
char* number_then(char* text, char end, unsigned long long& value) {
    // At least one digit is required, and no sign or space is skipped, as strtoull would do.
    if (*text < '0' || *text > '9') {
        return nullptr;
    }
    value = 0;
    for (; *text >= '0' && *text <= '9'; ++text) {
        value = value * 10 + static_cast<unsigned>(*text - '0');
    }
    return *text == end ? text + 1 : nullptr;
}

// Whether an octal escape of the kernel's starts at in.
bool is_escape(const char* in, const char* stop) {
    // All four characters must lie before stop. A first digit of at most 3 keeps the value within
    // a byte: \377 is 255.
    return in + 3 < stop && in[0] == '\\' && in[1] >= '0' && in[1] <= '3' && in[2] >= '0' && in[2] <= '7' &&
           in[3] >= '0' && in[3] <= '7';
}

} // namespace

void unescape_mount_field(const char* in, const char* stop, char* out) {
    while (in < stop && *in != '\0') {
        // \040 becomes 0 * 64 + 4 * 8 + 0 = 32, a space. The result is not scanned again: \134040
        // gives the four characters \040.
        if (is_escape(in, stop)) {
            *out++ = static_cast<char>((in[1] - '0') * 64 + (in[2] - '0') * 8 + (in[3] - '0'));
            in += 4;
        } else {
            *out++ = *in++;
        }
    }
    *out = '\0';
}

void each_overlay_layer(const char* options, void* context, void (*layer)(void* context, const char* path)) {
    for (const char* option = options; *option != '\0';) {
        const char* const end = option + std::strcspn(option, ",");
        const char* in = nullptr;
        std::size_t kind = 0;
        for (std::size_t k = 0; k < std::size(single_paths); ++k) {
            const std::size_t length = std::strlen(single_paths[k]);
            if (static_cast<std::size_t>(end - option) >= length &&
                std::strncmp(option, single_paths[k], length) == 0) {
                in = option + length;
                kind = k;
            }
        }
        // lowerdir's list is split at each ':' as written ("\\072" is one of
        // a name) that no '\\' escapes; the kernel drops such a '\\' before
        // any character, as in upperdir and workdir ("e\\a" is "ea");
        // lowerdir+= and datadir+= take a path as it is.
        const bool list = kind == 0;
        const bool escapes = kind < 3;
        char path[longest_path];
        std::size_t length = 0;
        bool escaped = false;
        while (in != nullptr && in <= end) {
            const bool at_end = in == end;
            const bool octal = !at_end && is_escape(in, end);
            const char c = octal ? static_cast<char>((in[1] - '0') * 64 + (in[2] - '0') * 8 + (in[3] - '0')) : *in;
            in += octal ? 4 : 1;
            if (!at_end && escapes && !escaped && c == '\\') {
                escaped = true;
            } else if (at_end || (list && !escaped && !octal && c == ':')) {
                // An empty one in the list parts data-only layers. One of a
                // page or longer is none that the kernel takes.
                if (length > 0 || !list) {
                    path[length < sizeof path ? length : 0] = '\0';
                    layer(context, path);
                }
                length = 0;
                escaped = false;
            } else {
                if (length < sizeof path) {
                    path[length++] = c;
                }
                escaped = false;
            }
        }
        option = *end == '\0' ? end : end + 1;
    }
}

namespace {

// The next field of a line, ended in place; nullptr where there is none.
char* field(char*& at) {
    if (at == nullptr || *at == '\0') {
        return nullptr;
    }
    char* const start = at;
    at += std::strcspn(at, " ");
    if (*at == ' ') {
        *at++ = '\0';
    }
    return start;
}

} // namespace

// Parsed by hand, since a run may read a thousand lines.
bool read_mount_line(char* line, mount_record& mount) {
    unsigned long long id = 0;
    unsigned long long parent = 0;
    unsigned long long major_number = 0;
    unsigned long long minor_number = 0;
    char* at = number_then(line, ' ', id);
    at = at != nullptr ? number_then(at, ' ', parent) : nullptr;
    at = at != nullptr ? number_then(at, ':', major_number) : nullptr;
    at = at != nullptr ? number_then(at, ' ', minor_number) : nullptr;
    char* const fields_end = at != nullptr ? std::strstr(at, " - ") : nullptr;
    if (fields_end == nullptr || major_number > 0xfff || minor_number > 0xfffff) {
        return false;
    }
    *fields_end = '\0';
    char* rest = fields_end + 3;
    field(at); // the root within the file system
    char* const point = field(at);
    const char* const mount_options = field(at);
    const char* const type = field(rest);
    char* const source = field(rest);
    if (point == nullptr || source == nullptr) {
        return false;
    }
    unescape_mount_field(point, point + std::strlen(point), point);
    unescape_mount_field(source, source + std::strlen(source), source);
    const char* const options = field(rest);
    mount = {id,
             makedev(static_cast<unsigned>(major_number), static_cast<unsigned>(minor_number)),
             point,
             type,
             source,
             options,
             mount_options == nullptr || !has_word(mount_options, std::strlen(mount_options), "nodev"),
             is_served(type)};
    return true;
}
