// The mount table's reader: what each line of /proc/self/mountinfo gives,
// as the kernel writes it, escapes and all.
#include "mount_table.h"

#include <gtest/gtest.h>

#include <string>
#include <sys/sysmacros.h>
#include <vector>

namespace {

std::vector<std::string> layers_of(const char* options) {
    std::vector<std::string> layers;
    each_overlay_layer(options, &layers, [](void* context, const char* path) {
        static_cast<std::vector<std::string>*>(context)->push_back(path);
    });
    return layers;
}

TEST(mount_table, each_line_gives_its_source_layers_and_place) {
    // The longest layer kept, and one character more.
    const std::string kept = "/" + std::string(4094, 'k');
    const std::string skipped = "/" + std::string(4095, 's');
    const std::string long_list = "rw,lowerdir=/a:" + kept + ":" + skipped + ":/b,upperdir=" + skipped;
    // The bound counts a layer unescaped: a space, written as 4 characters,
    // is one character of the path.
    const std::string spaced = "/" + std::string(4091, 'e') + " ";
    const std::string spaced_longest = "/" + std::string(4092, 'f') + " f";
    const std::string spaced_skipped = "/" + std::string(4093, 'g') + " g";
    const auto escaped = [](std::string layer) { return layer.replace(layer.find(' '), 1, "\\040"); };
    const std::string spaced_list =
        "rw,lowerdir=" + escaped(spaced) + ":" + escaped(spaced_skipped) + ",upperdir=" + escaped(spaced_longest);
    const struct {
        std::string line;
        // What read_mount_line gives ("" for the point of no such line), and
        // the layers of its options.
        std::uint64_t id;
        dev_t device;
        std::string type, source;
        std::vector<std::string> layers;
        std::string point;
        bool nodes, served;
    } cases[] = {
        // clang-format off
        {"31 1 0:77 / /mnt/fuse rw - fuse.fuse2fs /images/fuse.img rw,user_id=0",
         31, makedev(0, 77), "fuse.fuse2fs", "/images/fuse.img", {},
         "/mnt/fuse", true, true},
        {"20 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw",
         20, makedev(8, 1), "ext4", "/dev/sda1", {},
         "/", true, false},
        // A space, a tab and a backslash in a name.
        {"32 20 254:3 / /mnt/by\\040num\\011ber rw,nodev - ext4 /dev/a\\040b\\134c rw",
         32, makedev(254, 3), "ext4", "/dev/a b\\c", {},
         "/mnt/by num\tber", false, false},
        // lowerdir's ':' separates; "\072", and an escaped backslash before ':'
        // (an older kernel's "\:"), are a ':' of a name; "\054" a ','.
        {"40 1 0:60 / /merged rw,nosuid,nodev - overlay over\\040lay "
         "rw,lowerdir=/l/a\\040b:/l/c\\072d:/l/g\\134:h,upperdir=/u/w\\054x,workdir=/w:k,redirect_dir=on",
         40, makedev(0, 60), "overlay", "over lay", {"/l/a b", "/l/c:d", "/l/g:h", "/u/w,x", "/w:k"},
         "/merged", false, false},
        // As the kernel reads them: a '\\' escapes the character after it,
        // a ':' too, and is dropped; an escaped '\\' before a ':' leaves
        // that ':' to part two layers.
        {"46 1 0:66 / /r rw - overlay overlay ro,lowerdir=/e\\134\\134:/x:/e\\134\\134\\134:y:/e\\134a,upperdir=/u\\134b",
         46, makedev(0, 66), "overlay", "overlay", {"/e\\", "/x", "/e\\:y", "/ea", "/ub"},
         "/r", true, false},
        // Added layers take one path each, ':' and "\:" as written.
        {"41 1 0:61 / /m rw - overlay overlay rw,lowerdir+=/a:b,lowerdir+=/c\\:d,datadir+=/d\\072e",
         41, makedev(0, 61), "overlay", "overlay", {"/a:b", "/c\\:d", "/d:e"},
         "/m", true, false},
        // Empty layers: in lowerdir's list, where data-only layers start,
        // none; a layer of a page or more, none the kernel takes, is empty.
        {"42 1 0:62 / /n rw - overlay overlay rw,lowerdir=:/a,upperdir=",
         42, makedev(0, 62), "overlay", "overlay", {"/a", ""},
         "/n", true, false},
        {"43 1 0:63 / /o rw - overlay overlay " + long_list,
         43, makedev(0, 63), "overlay", "overlay", {"/a", kept, "", "/b", ""},
         "/o", true, false},
        {"45 1 0:65 / /q rw - overlay overlay " + spaced_list,
         45, makedev(0, 65), "overlay", "overlay", {spaced, "", spaced_longest},
         "/q", true, false},
        // No options shown; sources that name no path; served file systems.
        {"44 1 0:64 / /p rw - overlay overlay",
         44, makedev(0, 64), "overlay", "overlay", {},
         "/p", true, false},
        {"33 1 0:42 / /mnt/remote rw - fuse.sshfs host:folder rw",
         33, makedev(0, 42), "fuse.sshfs", "host:folder", {},
         "/mnt/remote", true, true},
        {"34 1 0:43 / /nfs rw - nfs4 server:/x rw",
         34, makedev(0, 43), "nfs4", "server:/x", {},
         "/nfs", true, true},
        {"35 1 0:44 / /v rw - virtiofs tag rw",
         35, makedev(0, 44), "virtiofs", "tag", {},
         "/v", true, true},
        // The largest device number the table can hold.
        {"36 1 4095:1048575 / /big rw - ext4 /dev/big rw",
         36, makedev(4095, 1048575), "ext4", "/dev/big", {},
         "/big", true, false},
        // A type but no source; a major number past 12 bits.
        {"53 1 0:53 / /d rw - ext4",
         0, 0, "", "", {},
         "", false, false},
        {"37 1 4096:0 / /x rw - ext4 /dev/x rw",
         0, 0, "", "", {},
         "", false, false},
        // Not lines the kernel writes.
        {"garbage",
         0, 0, "", "", {},
         "", false, false},
        {"35 1 0:44 / /mnt/cut",
         0, 0, "", "", {},
         "", false, false},
        {"x1 1 0:44 / /y rw - ext4 /dev/y rw",
         0, 0, "", "", {},
         "", false, false},
        {"1 1 0:1048576 / /y rw - ext4 /dev/y rw",
         0, 0, "", "", {},
         "", false, false},
        {"1 1 0:44 / - ext4 /dev/y rw",
         0, 0, "", "", {},
         "", false, false},
        {"1 1 0-44 / /y rw - ext4 /dev/y rw",
         0, 0, "", "", {},
         "", false, false},
        // clang-format on
    };
    for (const auto& c : cases) {
        std::string line = c.line;
        mount_record mount{};
        const bool read = read_mount_line(line.data(), mount);
        EXPECT_EQ(read, !c.point.empty()) << c.line;
        if (read) {
            EXPECT_EQ(mount.id, c.id) << c.line;
            EXPECT_EQ(mount.device, c.device) << c.line;
            EXPECT_EQ(mount.type, c.type) << c.line;
            EXPECT_EQ(mount.source, c.source) << c.line;
            EXPECT_EQ(mount.options != nullptr ? layers_of(mount.options) : std::vector<std::string>{}, c.layers)
                << c.line;
            EXPECT_EQ(mount.point, c.point) << c.line;
            EXPECT_EQ(mount.nodes, c.nodes) << c.line;
            EXPECT_EQ(mount.served, c.served) << c.line;
        }
    }
}

} // namespace
