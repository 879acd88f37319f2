// The command line on POSIX: devices, /proc, pipes, locks and permissions.
#include "support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <optional>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

TEST(command_line, write_failure_is_reported) {
    const run_result run = run_rombake({fixture_path("example.txt"), "/dev/full"});
    EXPECT_EQ(run.status, 255);
    EXPECT_EQ(run.out, "file: /dev/full not written\r\n");
    EXPECT_EQ(run.err, "");
}

TEST(command_line, read_failure_is_reported_and_the_image_so_far_kept) {
    temp_dir dir;
    const run_result run = run_rombake({"/proc/self/mem", dir.path("out.mif")});
    EXPECT_EQ(run.status, 255);
    EXPECT_EQ(run.out, "file: /proc/self/mem not read\r\n");
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(read_file(dir.path("out.mif")), read_file(fixture_path("empty.mif")));
}

TEST(command_line, devices_and_pipes_work) {
    temp_dir dir;
    EXPECT_EQ(run_rombake({fixture_path("example.txt"), "/dev/null"}).status, 0);

    ASSERT_EQ(mkfifo(dir.path("fifo").c_str(), 0600), 0);
    std::thread writer([&] {
        const int fd = open(dir.path("fifo").c_str(), O_WRONLY);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(write(fd, "Hi\r", 3), 3);
        usleep(20000);
        EXPECT_EQ(write(fd, "\n\tA", 3), 3);
        close(fd);
    });
    const run_result piped = run_rombake({dir.path("fifo"), dir.path("fifo.mif")});
    writer.join();
    EXPECT_EQ(piped.status, 0);
    EXPECT_EQ(read_file(dir.path("fifo.mif")), read_file(fixture_path("example.mif")));
}

TEST(command_line, held_files_are_refused_across_processes) {
    temp_dir dir;
    write_file(dir.path("in.txt"), "Hi\r\n");
    write_file(dir.path("busy.mif"), "busy");
    // Held the way another run holds its output while it writes.
    const int holder = open(dir.path("busy.mif").c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_EQ(flock(holder, LOCK_EX | LOCK_NB), 0);
    run_result run = run_rombake({dir.path("in.txt"), dir.path("busy.mif")});
    EXPECT_EQ(run.status, 255);
    EXPECT_EQ(run.out, "file: " + dir.path("busy.mif") + " not opened\r\n");
    EXPECT_EQ(read_file(dir.path("busy.mif")), "busy");
    run = run_rombake({dir.path("busy.mif"), dir.path("out.mif")});
    EXPECT_EQ(run.status, 255);
    EXPECT_EQ(run.out, "file: " + dir.path("busy.mif") + " not found\r\n");
    EXPECT_FALSE(exists(dir.path("out.mif")));
    close(holder);

    // Another reader does not stand in the way.
    const int reader = open(dir.path("in.txt").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_EQ(flock(reader, LOCK_SH | LOCK_NB), 0);
    EXPECT_EQ(run_rombake({dir.path("in.txt"), dir.path("out.mif")}).status, 0);
    close(reader);
}

class unprivileged : public testing::Test {
protected:
    void SetUp() override {
        // Reachable and writable by the unprivileged user.
        ASSERT_EQ(chmod(dir.root().c_str(), 0777), 0);
    }
    run_result run(const std::vector<std::string>& arguments) {
        std::string why_not;
        std::optional<run_result> result = run_rombake_unprivileged(arguments, why_not);
        if (!result.has_value()) {
            skipped = why_not;
            return {-1, "", ""};
        }
        return *result;
    }
    temp_dir dir;
    std::string skipped;
};

TEST_F(unprivileged, unreadable_input_is_not_found) {
    write_file(dir.path("secret.txt"), "Hi\r\n");
    ASSERT_EQ(chmod(dir.path("secret.txt").c_str(), 0200), 0);
    const run_result result = run({dir.path("secret.txt"), dir.path("out.mif")});
    if (!skipped.empty()) {
        GTEST_SKIP() << skipped;
    }
    EXPECT_EQ(result.status, 255);
    EXPECT_EQ(result.out, "file: " + dir.path("secret.txt") + " not found\r\n");
    EXPECT_FALSE(exists(dir.path("out.mif")));
}

TEST_F(unprivileged, read_only_output_is_not_opened_and_kept) {
    write_file(dir.path("in.txt"), "Hi\r\n");
    write_file(dir.path("locked.mif"), "old");
    ASSERT_EQ(chmod(dir.path("locked.mif").c_str(), 0444), 0);
    const run_result result = run({dir.path("in.txt"), dir.path("locked.mif")});
    if (!skipped.empty()) {
        GTEST_SKIP() << skipped;
    }
    EXPECT_EQ(result.status, 255);
    EXPECT_EQ(result.out, "file: " + dir.path("locked.mif") + " not opened\r\n");
    EXPECT_EQ(read_file(dir.path("locked.mif")), "old");

    // The same user converts where it may write.
    EXPECT_EQ(run({dir.path("in.txt"), dir.path("mine.mif")}).status, 0);
    struct stat status;
    ASSERT_EQ(stat(dir.path("mine.mif").c_str(), &status), 0);
    EXPECT_EQ(status.st_uid, geteuid() == 0 ? 65534u : geteuid());
}

} // namespace
