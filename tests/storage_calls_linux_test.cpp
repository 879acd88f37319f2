// The kernel's storage calls against the running kernel.
#include "storage_calls.h"
#include "support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <set>
#include <string>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace {

// The lowest free descriptor: the same before and after calls that leak none.
int next_descriptor() {
    const int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    close(fd);
    return fd;
}

// Any user may look in the sysfs folder of the disk that holds the root,
// and read its files from there as from their whole paths.
TEST(kernel_sys_folder, reads_a_device_s_files_from_its_folder) {
    struct stat root{};
    ASSERT_EQ(stat("/", &root), 0);
    const std::string number = std::to_string(major(root.st_dev)) + ":" + std::to_string(minor(root.st_dev));
    const std::string path = "/sys/dev/block/" + number;
    if (major(root.st_dev) == 0 || access(path.c_str(), F_OK) != 0) {
        GTEST_SKIP() << "the root lies on no block device that sysfs shows (" << number << ")";
    }
    const storage_calls& calls = kernel_storage_calls;
    const int before = next_descriptor();
    const int folder = calls.open_folder(path.c_str());
    ASSERT_GE(folder, 0);

    char text[64];
    const long length = calls.read_small_in(folder, "dev", text, sizeof text);
    ASSERT_GT(length, 0);
    EXPECT_EQ(std::string(text, static_cast<std::size_t>(length)), number + "\n");
    EXPECT_EQ(calls.read_small_in(folder, "no-such-file", text, sizeof text), -1);
    // A partition's "../dev" is its disk's number, which is no partition.
    if (calls.read_small_in(folder, "partition", text, sizeof text) > 0) {
        const long disk = calls.read_small_in(folder, "../dev", text, sizeof text);
        ASSERT_GT(disk, 0);
        EXPECT_NE(std::string(text, static_cast<std::size_t>(disk)), number + "\n");
    }
    // Each listed entry's name is what the whole path lists.
    const auto keep = [](void* context, const char* name) {
        static_cast<std::set<std::string>*>(context)->insert(name);
    };
    std::set<std::string> in_folder;
    std::set<std::string> by_path;
    EXPECT_TRUE(calls.each_name_in(folder, ".", &in_folder, keep));
    EXPECT_TRUE(calls.each_name(path.c_str(), &by_path, keep));
    EXPECT_EQ(in_folder, by_path);
    EXPECT_EQ(in_folder.count("dev"), 1u);
    EXPECT_EQ(in_folder.count("."), 0u);
    EXPECT_FALSE(calls.each_name_in(folder, "dev", &in_folder, keep));
    EXPECT_FALSE(calls.each_name_in(folder, "no-such-folder", &in_folder, keep));
    calls.close_folder(folder);

    EXPECT_EQ(calls.open_folder("/sys/dev/block/0:0/no-such-folder"), -1);
    EXPECT_EQ(calls.open_folder((path + "/dev").c_str()), -1); // a file is no folder
    EXPECT_EQ(next_descriptor(), before);
}

} // namespace
