// The storage rules' calls to the running kernel (storage_calls.h): what
// any user can try, as plain tests; loop devices, exclusive opens and btrfs
// as root, in the tests' own room. Every call leaves the process with the
// descriptors it had.
#include "mount_table.h"
#include "root_room.h"
#include "storage_calls.h"
#include "storage_devices.h"
#include "support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <grp.h>
#include <iterator>
#include <linux/btrfs.h>
#include <linux/filter.h>
#include <linux/loop.h>
#include <linux/magic.h>
#include <linux/seccomp.h>
#include <new>
#include <poll.h>
#include <random>
#include <set>
#include <string>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace fs = std::filesystem;

namespace {

const storage_calls& kernel = kernel_storage_calls;

std::size_t open_descriptors() {
    std::size_t count = 0;
    for (auto entry = fs::directory_iterator("/proc/self/fd"); entry != fs::directory_iterator(); ++entry) {
        ++count;
    }
    return count;
}

void keep_line(void* context, char* text) { static_cast<std::vector<std::string>*>(context)->push_back(text); }

// A mount as "ID MAJOR:MINOR TYPE SOURCE".
void keep_mount(void* context, const mount_record& mount) {
    static_cast<std::vector<std::string>*>(context)->push_back(
        std::to_string(mount.id) + " " + std::to_string(major(mount.device)) + ":" +
        std::to_string(minor(mount.device)) + " " + mount.type + " " + mount.source);
}
void keep_name(void* context, const char* name) { static_cast<std::set<std::string>*>(context)->insert(name); }

// fd as descriptor 0 while it lives, as where standard input was closed
// and the input opened in its place.
class as_descriptor_0 {
public:
    explicit as_descriptor_0(int fd) : saved_(fcntl(0, F_DUPFD_CLOEXEC, 3)) { EXPECT_EQ(dup2(fd, 0), 0); }
    ~as_descriptor_0() {
        if (saved_ >= 0) {
            dup2(saved_, 0);
            close(saved_);
        } else {
            close(0);
        }
    }
    as_descriptor_0(const as_descriptor_0&) = delete;
    as_descriptor_0& operator=(const as_descriptor_0&) = delete;

private:
    int saved_;
};

// One question and whether its answer is the one expected; errno, where
// not 0, is what a failed call must leave.
struct question {
    std::string what;
    std::function<bool()> answered_as_expected;
    int error;
};

void expect_answers(const std::vector<question>& questions) {
    for (const question& q : questions) {
        const std::size_t before = open_descriptors();
        errno = 0;
        const bool expected = q.answered_as_expected();
        const int error = errno;
        EXPECT_TRUE(expected) << q.what;
        if (q.error != 0) {
            EXPECT_EQ(error, q.error) << q.what << ": " << std::strerror(error);
        }
        EXPECT_EQ(open_descriptors(), before) << q.what << " left a descriptor open";
    }
}

// What /proc/self/fdinfo says of the mount that fd is open in.
std::uint64_t fdinfo_mount_id(int fd) {
    const std::string info = read_file("/proc/self/fdinfo/" + std::to_string(fd)).value_or("");
    const std::size_t at = info.find("mnt_id:");
    return at == std::string::npos ? 0 : std::stoull(info.substr(at + 7));
}

// An emulator (qemu-user) hands on only the calls and fields that it knows,
// and the rules then get no answer, as from a kernel without the call; the
// kernel itself, asked natively, must answer. Whether the emulator carries
// btrfs's ioctl for fd.
bool carried_btrfs_id(int fd) {
    struct btrfs_ioctl_fs_info_args info{};
    return !under_emulator() || ioctl(fd, BTRFS_IOC_FS_INFO, &info) == 0;
}

TEST(kernel_storage_calls, a_missing_name_or_one_of_another_kind_answers_nothing) {
    temp_dir dir;
    write_file(dir.path("file"), "x");
    fs::create_directory(dir.path("folder"));
    const std::string missing = dir.path("missing");
    const std::string file = dir.path("file");
    const std::string folder = dir.path("folder");
    const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    char text[16];
    std::vector<std::string> lines;
    std::set<std::string> names;
    struct stat status{};
    struct loop_info64 info{};
    char id[btrfs_id_size];
    struct statfs file_system{};
    ASSERT_EQ(statfs(file.c_str(), &file_system), 0);
    const bool on_btrfs = static_cast<std::uint32_t>(file_system.f_type) == BTRFS_SUPER_MAGIC;
    const std::vector<question> questions = {
        {"read_small of a missing file", [&] { return kernel.read_small(missing.c_str(), text, sizeof text) == -1; },
         ENOENT},
        {"read_small of a folder", [&] { return kernel.read_small(folder.c_str(), text, sizeof text) == -1; }, EISDIR},
        {"each_line of a missing file",
         [&] { return !kernel.each_line(missing.c_str(), &lines, keep_line) && lines.empty(); }, ENOENT},
        {"each_line of a folder", [&] { return !kernel.each_line(folder.c_str(), &lines, keep_line) && lines.empty(); },
         EISDIR},
        {"each_name of a missing folder",
         [&] { return !kernel.each_name(missing.c_str(), &names, keep_name) && names.empty(); }, ENOENT},
        {"each_name of a file", [&] { return !kernel.each_name(file.c_str(), &names, keep_name) && names.empty(); },
         ENOTDIR},
        {"status of a missing file", [&] { return kernel.status(missing.c_str(), &status) == -1; }, ENOENT},
        {"loop_status of a missing node",
         [&] { return kernel.loop_status(-1, missing.c_str(), makedev(7, 0), &info) == loop_answer::unaskable; },
         ENOENT},
        {"loop_status of a file's name",
         [&] { return kernel.loop_status(-1, file.c_str(), makedev(7, 0), &info) == loop_answer::unaskable; }, 0},
        {"loop_status of a file's descriptor",
         [&] { return kernel.loop_status(fd, nullptr, makedev(7, 0), &info) == loop_answer::unaskable; }, 0},
        {"mount_id of a missing file", [&] { return kernel.mount_id(-1, missing.c_str()) == 0; }, 0},
        {"file_system_type of a missing file", [&] { return kernel.file_system_type(-1, missing.c_str()) == 0; }, 0},
        {"btrfs_id of a missing file", [&] { return !kernel.btrfs_id(-1, missing.c_str(), id); }, 0},
        {"btrfs_id of a file on no btrfs", [&] { return on_btrfs || !kernel.btrfs_id(fd, nullptr, id); }, 0},
        {"own_mount of a missing file",
         [&] { return !kernel.own_mount(-1, missing.c_str(), &lines, keep_mount) && lines.empty(); }, 0},
        {"open_exclusively of a missing node", [&] { return kernel.open_exclusively(missing.c_str(), 0) == -1; },
         ENOENT},
        {"open_exclusively of a file", [&] { return kernel.open_exclusively(file.c_str(), 0) == -1; }, EBUSY},
        {"open_exclusively of a character device", [&] { return kernel.open_exclusively("/dev/null", 0) == -1; },
         EBUSY},
        {"loop_status of a character device",
         [&] { return kernel.loop_status(-1, "/dev/null", makedev(7, 0), &info) == loop_answer::unaskable; }, 0},
        {"claimed of a character device", [&] { return kernel.claimed("/dev/null", 0) == claim::unaskable; }, ENODEV},
        {"claimed of a missing node", [&] { return kernel.claimed(missing.c_str(), 0) == claim::unaskable; }, ENOENT},
        {"claimed of a file", [&] { return kernel.claimed(file.c_str(), 0) == claim::unaskable; }, ENODEV},
        {"refuses_writes of a file", [&] { return !kernel.refuses_writes(fd); }, 0},
    };
    expect_answers(questions);
    close(fd);
}

TEST(kernel_storage_calls, give_what_is_there_in_full) {
    temp_dir dir;
    const std::string long_line(20000, 'l');
    write_file(dir.path("file"), "line one\n\nline three\r\n" + long_line + "\nlast, with no line end");
    fs::create_directory(dir.path("folder"));
    // More entries than one read of the folder gives.
    std::set<std::string> made;
    for (int i = 0; i < 500; ++i) {
        made.insert("entry-" + std::to_string(i));
        write_file(dir.path("folder/entry-" + std::to_string(i)), "");
    }
    fs::create_symlink("file", dir.path("link"));
    const std::string file = dir.path("file");
    char text[64] = {};
    std::vector<std::string> lines;
    std::set<std::string> names;
    struct stat status{};
    struct stat own{};
    ASSERT_EQ(stat(file.c_str(), &own), 0);
    const std::vector<question> questions = {
        {"read_small",
         [&] { return kernel.read_small(file.c_str(), text, 9) == 9 && std::string(text) == "line one\n"; }, 0},
        {"each_line",
         [&] {
             return kernel.each_line(file.c_str(), &lines, keep_line) &&
                    lines ==
                        std::vector<std::string>{"line one", "", "line three\r", long_line, "last, with no line end"};
         },
         0},
        {"each_name", [&] { return kernel.each_name(dir.path("folder").c_str(), &names, keep_name) && names == made; },
         0},
        {"status, through a link",
         [&] {
             return kernel.status(dir.path("link").c_str(), &status) == 0 && status.st_ino == own.st_ino &&
                    S_ISREG(status.st_mode);
         },
         0},
    };
    expect_answers(questions);
}

// A child with many descriptors open and many mappings, more than one
// read of its fd/ folder or its maps gives, until it is ended: then they
// fail when read on.
class child {
public:
    child() {
        int ready[2];
        if (pipe2(ready, O_CLOEXEC) != 0) {
            return;
        }
        pid = fork();
        if (pid == 0) {
            // Not left behind by a test that is killed.
            bool made = prctl(PR_SET_PDEATHSIG, SIGKILL) == 0;
            for (int i = 0; i < 400; ++i) {
                made = made && dup(ready[1]) >= 0;
            }
            const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
            auto* pages = static_cast<char*>(mmap(nullptr, 2000 * page, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
            made = made && pages != MAP_FAILED;
            for (std::size_t i = 0; made && i < 2000; i += 2) {
                made = mprotect(pages + i * page, page, PROT_NONE) == 0;
            }
            const char byte = 1;
            if (!made || write(ready[1], &byte, 1) != 1) {
                _exit(1);
            }
            for (;;) {
                pause();
            }
        }
        close(ready[1]);
        char byte = 0;
        if (pid > 0 && read(ready[0], &byte, 1) != 1) {
            end();
        }
        close(ready[0]);
    }
    ~child() { end(); }
    child(const child&) = delete;
    child& operator=(const child&) = delete;
    void end() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
            pid = -1;
        }
    }
    std::string folder() const { return "/proc/" + std::to_string(pid); }
    pid_t pid = -1;
    std::size_t seen = 0; // what a listing handed on
};

// Ends the child as the first part of a listing is handed on.
void end_child(void* context) {
    auto& listed = *static_cast<child*>(context);
    listed.end();
    ++listed.seen;
}

// What ends before its end is no whole answer: a folder listing, and a
// file read a line at a time, whose next read fails.
TEST(kernel_storage_calls, a_listing_that_fails_part_way_is_no_whole_one) {
    const std::size_t before = open_descriptors();
    child listed;
    ASSERT_GT(listed.pid, 0) << "cannot start a child of 400 descriptors and 2000 mappings";
    EXPECT_FALSE(kernel.each_name((listed.folder() + "/fd").c_str(), &listed,
                                  [](void* context, const char*) { end_child(context); }));
    EXPECT_GT(listed.seen, 0u);
    EXPECT_LT(listed.seen, 400u);
    child mapped;
    ASSERT_GT(mapped.pid, 0) << "cannot start a child of 400 descriptors and 2000 mappings";
    EXPECT_FALSE(kernel.each_line((mapped.folder() + "/maps").c_str(), &mapped,
                                  [](void* context, char*) { end_child(context); }));
    EXPECT_GT(mapped.seen, 0u);
    EXPECT_LT(mapped.seen, 1000u);
    EXPECT_EQ(open_descriptors(), before);
}

void tick(int) {}

// An interrupted call hands EINTR back: reads of a FIFO that nothing
// writes, and an open of one that nothing reads, while a timer rings
// without SA_RESTART until the call returns.
TEST(kernel_storage_calls, an_interrupted_call_hands_eintr_back) {
    temp_dir dir;
    const std::string fifo = dir.path("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    struct sigaction action{};
    struct sigaction before{};
    action.sa_handler = tick;
    sigemptyset(&action.sa_mask);
    ASSERT_EQ(sigaction(SIGALRM, &action, &before), 0);
    char text[16];
    std::vector<std::string> lines;
    const struct {
        const char* what;
        bool writer; // held open here, so that a read waits for bytes
        std::function<bool()> interrupted;
    } calls[] = {
        {"read_small", true, [&] { return kernel.read_small(fifo.c_str(), text, sizeof text) == -1; }},
        {"each_line", true, [&] { return !kernel.each_line(fifo.c_str(), &lines, keep_line) && lines.empty(); }},
        {"open_exclusively", false, [&] { return kernel.open_exclusively(fifo.c_str(), 0) == -1; }},
    };
    for (const auto& call : calls) {
        const int writer = call.writer ? open(fifo.c_str(), O_RDWR | O_CLOEXEC) : -1;
        const std::size_t open_before = open_descriptors();
        // Again and again, so that one that rings before the call waits is
        // followed by one that rings while it does.
        const struct itimerval ringing{{0, 20000}, {0, 20000}};
        const struct itimerval stopped{};
        ASSERT_EQ(setitimer(ITIMER_REAL, &ringing, nullptr), 0);
        const bool interrupted = call.interrupted();
        const int error = errno;
        setitimer(ITIMER_REAL, &stopped, nullptr);
        EXPECT_TRUE(interrupted) << call.what;
        EXPECT_EQ(error, EINTR) << call.what << ": " << std::strerror(error);
        EXPECT_EQ(open_descriptors(), open_before) << call.what;
        if (writer >= 0) {
            close(writer);
        }
    }
    sigaction(SIGALRM, &before, nullptr);
}

// The mount id and the file system's type by descriptor, 0 too, and by
// path, as the kernel gives them elsewhere: /proc's fdinfo and statfs;
// the kernel's account of one mount the same whichever way it is asked.
TEST(kernel_storage_calls, a_file_s_mount_is_the_same_by_descriptor_and_by_path) {
    temp_dir dir;
    const std::string file = dir.path("file");
    write_file(file, "x");
    const int fd = open(file.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const std::uint64_t mount = fdinfo_mount_id(fd);
    ASSERT_NE(mount, 0u) << "/proc gives no mount id";
    struct statfs file_system{};
    ASSERT_EQ(fstatfs(fd, &file_system), 0);
    const auto type = static_cast<std::uint32_t>(file_system.f_type);
    std::vector<std::string> by_fd;
    const bool own_line = kernel.own_mount(fd, nullptr, &by_fd, keep_mount);
    const std::size_t before = open_descriptors();
    for (const int asked : {fd, 0, -1}) {
        const std::string way = asked == -1 ? "by path" : "by descriptor " + std::to_string(asked);
        const char* path = asked == -1 ? file.c_str() : nullptr;
        const as_descriptor_0 input(fd);
        EXPECT_EQ(kernel.mount_id(asked, path), mount) << way;
        EXPECT_EQ(kernel.file_system_type(asked, path), type) << way;
        std::vector<std::string> line;
        EXPECT_EQ(kernel.own_mount(asked, path, &line, keep_mount), own_line) << way;
        EXPECT_EQ(line, by_fd) << way;
    }
    EXPECT_EQ(open_descriptors(), before);
    if (own_line) {
        ASSERT_EQ(by_fd.size(), 1u);
        EXPECT_EQ(by_fd[0].substr(0, by_fd[0].find(' ')), std::to_string(mount));
    }
    close(fd);
}

// Whether the temporary folder's file system takes leases; else why not.
std::string why_no_leases(const std::string& folder) {
    const std::string probe = folder + "/lease-probe";
    write_file(probe, "");
    const int fd = open(probe.c_str(), O_RDONLY | O_CLOEXEC);
    const bool taken = fd >= 0 && fcntl(fd, F_SETLEASE, F_RDLCK) == 0;
    const int error = errno;
    if (fd >= 0) {
        close(fd);
    }
    return taken ? "" : "the temporary folder's file system takes no lease: " + std::string(std::strerror(error));
}

TEST(kernel_storage_calls, a_file_is_open_elsewhere_while_another_opening_holds_it) {
    temp_dir dir;
    const std::string why = why_no_leases(dir.root());
    if (!why.empty()) {
        GTEST_SKIP() << why;
    }
    const std::string file = dir.path("file");
    write_file(file, "x");
    const int fd = open(file.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const std::size_t before = open_descriptors();
    EXPECT_FALSE(kernel.open_elsewhere(fd));
    // Let go at once: a lease left would make another opening wait.
    EXPECT_EQ(fcntl(fd, F_GETLEASE), F_UNLCK);
    const int again = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(again, 0);
    EXPECT_TRUE(kernel.open_elsewhere(fd));
    close(again);
    EXPECT_FALSE(kernel.open_elsewhere(fd));
    {
        const as_descriptor_0 input(fd);
        EXPECT_FALSE(kernel.open_elsewhere(0));
    }
    EXPECT_EQ(open_descriptors(), before);
    close(fd);
}

// What a bounded job did, and what it is to do: ask a question that may
// wait (a look-up by name), then wait where no question is asked (for a
// byte on a pipe), or keep asking questions that answer for a while.
struct bounded_probe {
    int runs = 0;
    pid_t thread = 0;
    bool looks_up = false;
    int wait_on = -1;
    int went_on = -1; // told of the end of the wait
    double keep_asking = 0;
    bool looked_up = false;
};

void probe(void* context) {
    auto& job = *static_cast<bounded_probe*>(context);
    ++job.runs;
    job.thread = gettid();
    struct stat status{};
    job.looked_up = job.looks_up && kernel.status("/", &status) == 0;
    char byte = 0;
    if (job.looked_up && job.wait_on >= 0 && read(job.wait_on, &byte, 1) == 1) {
        EXPECT_EQ(write(job.went_on, "y", 1), 1);
    }
    char text[64];
    for (const auto start = std::chrono::steady_clock::now();
         job.looked_up &&
         std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() < job.keep_asking;) {
        kernel.read_small("/proc/self/stat", text, sizeof text);
        usleep(10000);
    }
}

// A job that asks nothing that may wait runs once, in place. One that does
// is asked again in full on a thread of its own, whose answer is kept; it
// is given up after about a second in which no question began, however
// long it takes while questions go on.
TEST(kernel_storage_calls, a_bounded_job_is_given_up_only_where_it_stops_asking) {
    bounded_probe in_place;
    EXPECT_TRUE(kernel.bounded(probe, &in_place));
    EXPECT_EQ(in_place.runs, 1);
    EXPECT_EQ(in_place.thread, gettid());

    bounded_probe looking{};
    looking.looks_up = true;
    looking.keep_asking = 2;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(kernel.bounded(probe, &looking));
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(looking.runs, 2);
    EXPECT_NE(looking.thread, gettid());
    EXPECT_TRUE(looking.looked_up);
    EXPECT_GE(took, 2.0);

    // The job's own once given up: it runs on, and frees it.
    auto* waiting = static_cast<bounded_probe*>(std::malloc(sizeof(bounded_probe)));
    ASSERT_NE(waiting, nullptr);
    new (waiting) bounded_probe{};
    int pipe_ends[2];
    int told[2];
    ASSERT_EQ(pipe2(pipe_ends, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(told, O_CLOEXEC), 0);
    waiting->looks_up = true;
    waiting->wait_on = pipe_ends[0];
    waiting->went_on = told[1];
    const auto asked = std::chrono::steady_clock::now();
    EXPECT_FALSE(kernel.bounded(probe, waiting));
    const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count();
    EXPECT_GE(waited, 0.9);
    EXPECT_LT(waited, 10.0);
    // Let go, it goes on after it was given up.
    ASSERT_EQ(write(pipe_ends[1], "x", 1), 1);
    struct pollfd end{told[0], POLLIN, 0};
    EXPECT_EQ(poll(&end, 1, 10000), 1);
    for (const int fd : {pipe_ends[0], told[0], told[1]}) {
        close(fd);
    }
    close(pipe_ends[1]);
}

#ifdef ROMBAKE_TIGHT_LIMITS_TESTED
// A job whose thread cannot start, as where no address space is left for
// its stack, is given up at once, its state freed: nothing waits, and the
// run cannot tell.
struct counted_job {
    int* runs;
};

void count_and_look_up(void* context) {
    ++*static_cast<counted_job*>(context)->runs;
    struct stat status{};
    kernel.status("/", &status);
}

TEST(kernel_storage_calls, a_job_whose_thread_cannot_start_is_given_up) {
    std::fflush(nullptr);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const std::string status = read_file("/proc/self/status").value_or("");
        const std::size_t at = status.find("VmSize:");
        if (at == std::string::npos) {
            std::exit(3);
        }
        // What the process has now and 256 KiB more: no room for a stack of
        // 1 MiB.
        const rlim_t room = (std::stoull(status.substr(at + 7)) + 256) * 1024;
        const struct rlimit limit{room, room};
        int runs = 0;
        auto* job = static_cast<counted_job*>(std::malloc(sizeof(counted_job)));
        if (job == nullptr || setrlimit(RLIMIT_AS, &limit) != 0) {
            std::exit(4);
        }
        job->runs = &runs;
        const bool kept = kernel.bounded(count_and_look_up, job);
        std::exit(kept ? 1 : runs != 1 ? 2 : 0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    // 1: kept all the same; 2: not run in place first; 3, 4: no limit set.
    EXPECT_EQ(WEXITSTATUS(status), 0);
}
#endif

// Each question that may wait on a program that serves a file system, a
// look-up by name or the loop driver's look at its file, is refused in a
// job's first pass, which then runs again where it can be abandoned, and
// there gets the answer it gets anywhere; the others through a descriptor
// are asked in place.
struct asked_in_a_job {
    std::function<bool()> ask; // whether it answered as it does outside a job
    int runs;
    bool answered;
    int first_error;
};

void ask_in_a_job(void* context) {
    auto& job = *static_cast<asked_in_a_job*>(context);
    errno = 0;
    job.answered = job.ask();
    if (job.runs++ == 0) {
        job.first_error = errno;
    }
}

TEST(kernel_storage_calls, a_question_that_may_wait_is_asked_where_it_can_be_abandoned) {
    temp_dir dir;
    const std::string file = dir.path("file");
    write_file(file, "x");
    const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const char* name = file.c_str();
    struct stat status{};
    ASSERT_EQ(stat(name, &status), 0);
    const std::uint64_t mount = kernel.mount_id(fd, nullptr);
    const std::uint32_t type = kernel.file_system_type(fd, nullptr);
    char id[btrfs_id_size];
    const bool on_btrfs = kernel.btrfs_id(fd, nullptr, id);
    std::vector<std::string> line;
    const bool own_line = kernel.own_mount(fd, nullptr, &line, keep_mount);
    struct stat found{};
    struct loop_info64 info{};
    const struct {
        const char* what;
        bool may_wait;
        std::function<bool()> ask;
    } questions[] = {
        {"status", true, [&] { return kernel.status(name, &found) == 0 && found.st_ino == status.st_ino; }},
        {"loop_status by node", true,
         [&] { return kernel.loop_status(-1, "/dev/null", makedev(7, 0), &info) == loop_answer::unaskable; }},
        {"mount_id by name", true, [&] { return kernel.mount_id(-1, name) == mount; }},
        {"file_system_type by name", true, [&] { return kernel.file_system_type(-1, name) == type; }},
        {"btrfs_id by name", true, [&] { return kernel.btrfs_id(-1, name, id) == on_btrfs; }},
        {"own_mount by name", true,
         [&] {
             std::vector<std::string> got;
             return kernel.own_mount(-1, name, &got, keep_mount) == own_line && got == line;
         }},
        {"loop_status by descriptor", true,
         [&] { return kernel.loop_status(fd, nullptr, makedev(7, 0), &info) == loop_answer::unaskable; }},
        {"mount_id by descriptor", false, [&] { return kernel.mount_id(fd, nullptr) == mount; }},
        {"file_system_type by descriptor", false, [&] { return kernel.file_system_type(fd, nullptr) == type; }},
        {"btrfs_id by descriptor", false, [&] { return kernel.btrfs_id(fd, nullptr, id) == on_btrfs; }},
        {"own_mount by descriptor", false,
         [&] {
             std::vector<std::string> got;
             return kernel.own_mount(fd, nullptr, &got, keep_mount) == own_line && got == line;
         }},
    };
    for (const auto& q : questions) {
        asked_in_a_job job{q.ask, 0, false, 0};
        EXPECT_TRUE(kernel.bounded(ask_in_a_job, &job)) << q.what;
        EXPECT_EQ(job.runs, q.may_wait ? 2 : 1) << q.what;
        EXPECT_TRUE(job.answered) << q.what;
        if (q.may_wait) {
            EXPECT_EQ(job.first_error, EAGAIN) << q.what;
        }
    }
    close(fd);
}

// Where the kernel has neither statx's mount id (before Linux 5.8) nor
// statmount (before 6.8), as a seccomp filter also makes it, the mount id
// comes from /proc, and the one mount's account is not had. An emulator
// (qemu-user) hands on neither, so that there the kernel's own answers the
// same without a filter.
TEST(kernel_storage_calls, without_statx_s_mount_id_or_statmount_proc_tells_the_mount) {
    temp_dir dir;
    const std::string file = dir.path("file");
    write_file(file, "x");
    const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const std::uint64_t mount = fdinfo_mount_id(fd);
    ASSERT_NE(mount, 0u);
    // Nothing buffered twice: the child ends by exit, so that what it ran is
    // counted where the tests are measured.
    std::fflush(nullptr);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        int failed = 0;
        if (!under_emulator()) {
            struct sock_filter filter[] = {
                BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
                BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_statx, 2, 0),
                BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 457, 1, 0), // statmount
                BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
                BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
            };
            struct sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
            failed |=
                prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0
                    ? 1
                    : 0;
        }
        std::vector<std::string> line;
        failed |= kernel.mount_id(fd, nullptr) != mount ? 2 : 0;
        failed |= kernel.mount_id(-1, file.c_str()) != mount ? 4 : 0;
        failed |= kernel.own_mount(fd, nullptr, &line, keep_mount) || !line.empty() ? 8 : 0;
        failed |= kernel.own_mount(-1, file.c_str(), &line, keep_mount) || !line.empty() ? 16 : 0;
        std::exit(failed);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    // 1: no filter; 2, 4: a wrong mount id by descriptor, by name; 8, 16: an
    // account had all the same.
    EXPECT_EQ(WEXITSTATUS(status), 0);
    close(fd);
}

// Root's: loop devices over files of the test's own, through nodes made in
// its room, detached with their last descriptor.
class kernel_storage_calls_as_root : public testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0) {
            GTEST_SKIP() << "needs root (loop devices and their nodes): run the suite as root";
        }
        if (access("/dev/loop-control", F_OK) != 0) {
            GTEST_SKIP() << "this kernel has no loop devices (no /dev/loop-control)";
        }
        const std::string why = enter_room(dir.root());
        if (!why.empty()) {
            GTEST_SKIP() << why;
        }
        in_room = true;
    }
    void TearDown() override {
        for (auto point = mounted.rbegin(); point != mounted.rend(); ++point) {
            umount2(point->c_str(), MNT_DETACH);
        }
        for (const int fd : loops) {
            close(fd);
        }
        if (in_room) {
            leave_room(dir.root());
        }
    }
    // A loop device over a new file of 64 KiB (or of size bytes) named
    // name: its node, held open as loop.fd.
    held_loop attach(const std::string& name, bool read_only = false, off_t size = 65536) {
        write_file(dir.path(name), "");
        EXPECT_EQ(truncate(dir.path(name).c_str(), size), 0);
        const held_loop loop = attach_loop(dir.root(), dir.path(name), read_only);
        EXPECT_GE(loop.fd, 0) << loop.error;
        if (loop.fd >= 0) {
            loops.push_back(loop.fd);
        }
        return loop;
    }
    dev_t number(const std::string& node) {
        struct stat status{};
        EXPECT_EQ(stat(node.c_str(), &status), 0) << node;
        return status.st_rdev;
    }
    identity file(const std::string& name) {
        struct stat status{};
        EXPECT_EQ(stat(dir.path(name).c_str(), &status), 0) << name;
        return file_identity(status.st_dev, status.st_ino);
    }
    temp_dir dir;
    bool in_room = false;
    std::vector<int> loops;
    std::vector<std::string> mounted;
};

// A bound loop device tells what it lies on, through its node or its
// descriptor, 0 too; a node that is another device's, or no block
// device's, tells nothing.
TEST_F(kernel_storage_calls_as_root, the_loop_driver_answers_for_its_own_device) {
    const held_loop loop = attach("a.img");
    const held_loop other = attach("b.img");
    ASSERT_TRUE(loop.fd >= 0 && other.fd >= 0);
    const dev_t device = number(loop.node);
    const identity backing = file("a.img");
    struct loop_info64 info{};
    const auto bound_over_a = [&](loop_answer answer) {
        const bool bound = answer == loop_answer::bound && backing_of(info) == backing;
        info = {};
        return bound;
    };
    const std::vector<question> questions = {
        {"through its node", [&] { return bound_over_a(kernel.loop_status(-1, loop.node.c_str(), device, &info)); }, 0},
        {"through its descriptor", [&] { return bound_over_a(kernel.loop_status(loop.fd, nullptr, device, &info)); },
         0},
        {"through descriptor 0",
         [&] {
             const as_descriptor_0 input(loop.fd);
             return bound_over_a(kernel.loop_status(0, nullptr, device, &info));
         },
         0},
        {"through another device's node",
         [&] { return kernel.loop_status(-1, other.node.c_str(), device, &info) == loop_answer::unaskable; }, 0},
        {"through a character device's node",
         [&] { return kernel.loop_status(-1, "/dev/null", makedev(1, 3), &info) == loop_answer::unaskable; }, 0},
    };
    expect_answers(questions);
}

// A free loop device, as the driver answers for it: unbound. Another run
// may bind the same one first; then the next free one is asked.
TEST_F(kernel_storage_calls_as_root, an_unbound_loop_device_lies_on_nothing) {
    const int control = open("/dev/loop-control", O_RDWR | O_CLOEXEC);
    ASSERT_GE(control, 0) << std::strerror(errno);
    loop_answer answer = loop_answer::bound;
    for (int attempt = 0; attempt < 20 && answer == loop_answer::bound; ++attempt) {
        const int free_number = ioctl(control, LOOP_CTL_GET_FREE);
        ASSERT_GE(free_number, 0) << std::strerror(errno);
        const std::string name = "loop" + std::to_string(free_number);
        ASSERT_EQ(make_block_node(dir.root(), name), "");
        const std::size_t before = open_descriptors();
        struct loop_info64 info{};
        answer = kernel.loop_status(-1, dir.path(name).c_str(), number(dir.path(name)), &info);
        EXPECT_EQ(open_descriptors(), before);
        // Bound meanwhile by another: the driver's account names its file.
        if (answer == loop_answer::bound) {
            EXPECT_NE(info.lo_inode, 0u) << name << " taken for bound to nothing";
        }
    }
    close(control);
    EXPECT_EQ(answer, loop_answer::unbound);
}

// An exclusive open finds a device free or held; a node whose number is
// another device's finds neither, and its descriptor is closed.
TEST_F(kernel_storage_calls_as_root, an_exclusive_open_tells_free_from_held) {
    const held_loop loop = attach("a.img");
    const held_loop other = attach("b.img");
    const held_loop read_only = attach("c.img", true);
    ASSERT_TRUE(loop.fd >= 0 && other.fd >= 0 && read_only.fd >= 0);
    const dev_t device = number(loop.node);
    int claim_fd = -1;
    const std::vector<question> questions = {
        {"claimed, free", [&] { return kernel.claimed(loop.node.c_str(), device) == claim::free; }, 0},
        {"claimed, through another device's node",
         [&] { return kernel.claimed(other.node.c_str(), device) == claim::unaskable; }, ENODEV},
        {"open_exclusively, through another device's node",
         [&] { return kernel.open_exclusively(other.node.c_str(), device) == -1; }, EBUSY},
        {"claimed, held by another exclusive open",
         [&] {
             claim_fd = kernel.open_exclusively(loop.node.c_str(), device);
             return claim_fd >= 0 && kernel.claimed(loop.node.c_str(), device) == claim::held &&
                    kernel.open_exclusively(loop.node.c_str(), device) == -1 && errno == EBUSY &&
                    close(claim_fd) == 0 && kernel.claimed(loop.node.c_str(), device) == claim::free;
         },
         0},
        {"refuses_writes, read-only", [&] { return kernel.refuses_writes(read_only.fd); }, 0},
        {"refuses_writes, writable", [&] { return !kernel.refuses_writes(loop.fd); }, 0},
    };
    expect_answers(questions);
}

// A file that a loop device lies on is open elsewhere; one beside it is
// not. The room's tmpfs takes leases.
TEST_F(kernel_storage_calls_as_root, a_loop_device_s_file_is_open_elsewhere) {
    const held_loop loop = attach("a.img");
    ASSERT_GE(loop.fd, 0);
    write_file(dir.path("beside.img"), "");
    const int under = open(dir.path("a.img").c_str(), O_RDWR | O_CLOEXEC);
    const int beside = open(dir.path("beside.img").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_TRUE(under >= 0 && beside >= 0);
    expect_answers({
        {"a loop device's file", [&] { return kernel.open_elsewhere(under); }, 0},
        {"a file beside it", [&] { return !kernel.open_elsewhere(beside); }, 0},
    });
    close(under);
    close(beside);
}

// What user 65534 may not open tells nothing: a device is neither held nor
// bound, and a file that the user does not own, whose lease only its owner
// may take, may be open elsewhere for all the user can tell.
TEST_F(kernel_storage_calls_as_root, what_a_user_may_not_open_tells_nothing) {
    const held_loop loop = attach("a.img");
    ASSERT_GE(loop.fd, 0);
    ASSERT_EQ(chmod(dir.root().c_str(), 0755), 0);
    write_file(dir.path("beside.img"), "");
    ASSERT_EQ(chmod(dir.path("beside.img").c_str(), 0644), 0);
    const int beside = open(dir.path("beside.img").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(beside, 0);
    const dev_t device = number(loop.node);
    ASSERT_FALSE(kernel.open_elsewhere(beside)) << "root takes the lease";
    const std::vector<std::pair<const char*, std::function<bool()>>> questions = {
        {"claimed", [&] { return kernel.claimed(loop.node.c_str(), device) == claim::unaskable && errno == EACCES; }},
        {"loop_status",
         [&] {
             struct loop_info64 info{};
             return kernel.loop_status(-1, loop.node.c_str(), device, &info) == loop_answer::unaskable &&
                    errno == EACCES;
         }},
        {"open_elsewhere", [&] { return kernel.open_elsewhere(beside); }},
    };
    const pid_t pid = fork();
    if (pid == 0) {
        int wrong = 0;
        if (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) {
            _exit(255);
        }
        for (std::size_t i = 0; i < questions.size(); ++i) {
            wrong |= questions[i].second() ? 0 : 1 << i;
        }
        _exit(wrong);
    }
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_NE(WEXITSTATUS(status), 255) << "cannot become user 65534";
    for (std::size_t i = 0; i < questions.size(); ++i) {
        EXPECT_EQ(WEXITSTATUS(status) & (1 << i), 0) << questions[i].first << " as user 65534";
    }
    close(beside);
}

// The btrfs id by descriptor, 0 too, and by path is the uuid that btrfs's
// own tool shows, as sysfs names it.
TEST_F(kernel_storage_calls_as_root, the_btrfs_id_is_the_one_btrfs_shows) {
    const std::string listed = read_file("/proc/filesystems").value_or("");
    if (listed.find("\tbtrfs\n") == std::string::npos || access("/sbin/mkfs.btrfs", X_OK) != 0 ||
        access("/bin/btrfs", X_OK) != 0 || access("/bin/mount", X_OK) != 0) {
        GTEST_SKIP() << "needs btrfs in the kernel, mkfs.btrfs and btrfs (apt-get install btrfs-progs) and mount";
    }
    write_file(dir.path("btrfs.img"), "");
    ASSERT_EQ(truncate(dir.path("btrfs.img").c_str(), 128 << 20), 0);
    // Sixteen bytes, each another pair of the letters a to f, in an order
    // of this run's own: the case and order of every byte show.
    std::vector<std::string> pairs;
    for (const char first : std::string("abcdef")) {
        for (const char second : std::string("abcdef")) {
            pairs.push_back({first, second});
        }
    }
    std::shuffle(pairs.begin(), pairs.end(), std::mt19937(std::random_device()()));
    std::string uuid;
    for (std::size_t i = 0; i < 16; ++i) {
        uuid += (i == 4 || i == 6 || i == 8 || i == 10 ? "-" : "") + pairs[i];
    }
    const run_result made = run_command({"/sbin/mkfs.btrfs", "-q", "-U", uuid, dir.path("btrfs.img")});
    ASSERT_EQ(made.status, 0) << made.err;
    const held_loop loop = attach_loop(dir.root(), dir.path("btrfs.img"), false);
    ASSERT_GE(loop.fd, 0) << loop.error;
    loops.push_back(loop.fd);
    fs::create_directory(dir.path("mounted"));
    const run_result mount = run_command({"/bin/mount", loop.node, dir.path("mounted")});
    ASSERT_EQ(mount.status, 0) << mount.err;
    mounted.push_back(dir.path("mounted"));
    const run_result shown = run_command({"/bin/btrfs", "filesystem", "show", dir.path("mounted")});
    ASSERT_EQ(shown.status, 0) << shown.err;
    ASSERT_NE(shown.out.find("uuid: " + uuid), std::string::npos) << shown.out;
    EXPECT_TRUE(fs::is_directory("/sys/fs/btrfs/" + uuid)) << "sysfs names it otherwise";
    const std::string file = dir.path("mounted/file");
    write_file(file, "x");
    const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    char id[btrfs_id_size] = {};
    const bool carried = carried_btrfs_id(fd);
    const auto is_shown = [&](bool answered) {
        const bool same = carried ? answered && uuid == id : !answered;
        std::memset(id, 0, sizeof id);
        return same;
    };
    expect_answers({
        {"by descriptor", [&] { return is_shown(kernel.btrfs_id(fd, nullptr, id)); }, 0},
        {"by path", [&] { return is_shown(kernel.btrfs_id(-1, file.c_str(), id)); }, 0},
        {"by descriptor 0",
         [&] {
             const as_descriptor_0 input(fd);
             return is_shown(kernel.btrfs_id(0, nullptr, id)) &&
                    kernel.file_system_type(0, nullptr) == BTRFS_SUPER_MAGIC;
         },
         0},
        {"of a file on no btrfs", [&] { return !kernel.btrfs_id(-1, dir.path("btrfs.img").c_str(), id); }, 0},
    });
    close(fd);
}

} // namespace
