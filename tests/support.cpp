/*
 * Gives the tests their surroundings: folders that vanish afterwards, byte-exact file access,
 * command lines for the tool and conversions inside the test process. On POSIX a folder's name
 * carries its maker's process id and its descriptor carries a lock, and the sweep run before a
 * process makes its first folder relies on both to tell leftovers from folders in use. Most
 * trouble is reported as a test failure, not returned, so a caller goes on running after a helper
 * has failed.
 */
#include "support.h"

#include "memory_image.h"
#include "text_stream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <random>
#include <system_error>
#include <utility>
#ifndef _WIN32
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <ftw.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace {

#ifndef _WIN32
// Gives 0 even when the removal fails, because any other value would end the nftw walk and leave
// the remaining entries behind.
int remove_entry(const char* path, const struct stat*, int, struct FTW*) {
    remove(path);
    return 0;
}

// Folders of this user whose process is gone and that no process holds
// locked: what a killed test left. Mount points in them are left alone, and
// their folders with them.
void remove_stale_folders(const fs::path& base) {
    // With an error code, a base that cannot be listed gives an empty range instead of an
    // exception, and nothing is swept.
    std::error_code error;
    for (const fs::directory_entry& entry : fs::directory_iterator(base, error)) {
        const std::string name = entry.path().filename().string();
        unsigned long pid = 0;
        unsigned long number = 0;
        int end = 0;
        // %n is not counted in the result, so 2 means that both numbers were read. The end
        // position then rules out trailing text: "rombake-test-12-34x" stops at 18 of 19
        // characters. Signal 0 only asks whether the process exists, and only ESRCH proves it
        // gone; EPERM would mean that it lives under another user.
        if (std::sscanf(name.c_str(), "rombake-test-%lu-%lu%n", &pid, &number, &end) != 2 ||
            static_cast<std::size_t>(end) != name.size() || kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) {
            continue;
        }
        // A symbolic link or a plain file of a matching name fails to open here and is skipped.
        const int fd = open(entry.path().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        struct stat status;
        if (fd < 0) {
            continue;
        }
        // The lock is tried without waiting. It can still be held although the process in the name
        // is gone, since a forked child shares the lock of its parent's open folder.
        if (fstat(fd, &status) == 0 && status.st_uid == geteuid() && flock(fd, LOCK_EX | LOCK_NB) == 0) {
            // FTW_DEPTH hands over the contents before their folder, which can only be removed
            // once empty. FTW_PHYS keeps the walk from following links out of the folder.
            nftw(entry.path().c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS | FTW_MOUNT);
        }
        // Also gives up the lock, so it comes after the removal.
        close(fd);
    }
}
#endif

} // namespace

std::string fixture_path(const std::string& name) { return std::string(ROMBAKE_FIXTURES) + "/" + name; }

// Nothing is returned only when the file cannot be opened; an empty file gives an empty string.
// Binary mode keeps CR LF visible on Windows, where text mode would fold it.
std::optional<std::string> read_file(const std::string& path) {
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        return std::nullopt;
    }
    std::string bytes;
    char buffer[65536];
    std::size_t count;
    while ((count = std::fread(buffer, 1, sizeof buffer, file)) > 0) {
        bytes.append(buffer, count);
    }
    std::fclose(file);
    return bytes;
}

// The assertion leaves only this function, so the calling test continues without the file. The
// close is checked too, because buffered bytes may fail to reach the disk only then.
void write_file(const std::string& path, const std::string& bytes) {
    std::FILE* file = std::fopen(path.c_str(), "wb");
    ASSERT_NE(file, nullptr) << path;
    EXPECT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), file), bytes.size()) << path;
    EXPECT_EQ(std::fclose(file), 0) << path;
}

bool exists(const std::string& path) {
    std::error_code error;
    return fs::exists(fs::symlink_status(path, error));
}

std::string repeat(const std::string& part, std::size_t times) {
    std::string all;
    for (std::size_t i = 0; i < times; ++i) {
        all += part;
    }
    return all;
}

temp_dir::temp_dir() {
    std::error_code error;
    const fs::path base = fs::temp_directory_path(error);
    std::string prefix = "rombake-test-";
#ifndef _WIN32
    // A static local is initialised once in a process, so the sweep runs for the first folder
    // only, before that folder is made.
    static const bool cleared = (remove_stale_folders(base), true);
    static_cast<void>(cleared);
    prefix += std::to_string(getpid()) + "-";
#endif
    std::random_device seed;
    // create_directory gives false for a folder that already exists, so a name already taken is
    // never adopted and another number is tried.
    for (int attempt = 0; attempt < 100 && root_.empty(); ++attempt) {
        const fs::path candidate = base / (prefix + std::to_string(seed()));
        if (fs::create_directory(candidate, error)) {
            root_ = candidate.string();
        }
    }
    if (root_.empty()) {
        ADD_FAILURE() << "cannot make a folder in " << base.string();
        return;
    }
#ifndef _WIN32
    // Until the lock is held, the process id in the name protects the folder: a sweep elsewhere
    // finds this process alive.
    lock_ = open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (lock_ < 0 || flock(lock_, LOCK_EX) != 0) {
        ADD_FAILURE() << "cannot lock " << root_;
    }
#endif
}

temp_dir::~temp_dir() {
    std::error_code error;
    fs::remove_all(root_, error);
#ifndef _WIN32
    // Only now, so that no other process takes the folder for a stale one
    // while it is being removed.
    if (lock_ >= 0) {
        close(lock_);
    }
#endif
}

std::vector<std::string> names_of_one_file(const temp_dir& dir, const std::string& name) {
    // These forms throw on failure: the file must exist already, and a second call for the same
    // name would find the links taken.
    fs::create_hard_link(dir.path(name), dir.path("hard-" + name));
    std::vector<std::string> names{dir.path(name), dir.root() + "/./" + name, dir.path("hard-" + name)};
#ifndef _WIN32
    // Windows lets only some users make symbolic links.
    fs::create_symlink(name, dir.path("soft-" + name));
    // The link holds the bare name, which is resolved from the link's own folder. It comes last in
    // the list, so back() is the symbolic link here and the hard link on Windows.
    names.push_back(dir.path("soft-" + name));
#endif
    return names;
}

std::vector<std::string> rombake_command(const std::vector<std::string>& arguments, std::vector<std::string> starter) {
    // The emulator's words are kept apart by '|'.
    std::vector<std::string> command = std::move(starter);
    const std::string emulator = ROMBAKE_EMULATOR;
    // For "a|b" the ends are 1 and 3, giving "a" and "b", and start becomes 4, which stops the
    // loop. Without min, the last word's npos plus 1 would wrap to 0 and start over.
    for (std::size_t start = 0; start < emulator.size();) {
        const std::size_t end = std::min(emulator.find('|', start), emulator.size());
        command.push_back(emulator.substr(start, end - start));
        start = end + 1;
    }
    command.push_back(ROMBAKE_EXECUTABLE);
    command.insert(command.end(), arguments.begin(), arguments.end());
    return command;
}

run_result run_rombake(const std::vector<std::string>& arguments) { return run_command(rombake_command(arguments)); }

// Output is compared as a whole, so an extra line fails too. The CR is expected on every platform,
// as the text streams store LF as CR LF.
testing::AssertionResult refused(const run_result& run, const std::string& name, const std::string& reason) {
    const std::string message = "file: " + name + " " + reason + "\r\n";
    if (run.status == 255 && run.out == message && run.err.empty()) {
        return testing::AssertionSuccess();
    }
    return testing::AssertionFailure() << "expected status 255 and \"" << message << "\", got status " << run.status
                                       << ", output \"" << run.out << "\" and errors \"" << run.err << "\"";
}

bool under_emulator() { return std::string(ROMBAKE_EMULATOR).size() > 0; }

// A NUL byte is 0 and does not end the loop; only a negative value does. For the text "ok" the
// result is 'o', 'k', -1, -1, -1.
std::vector<int> read_all(text_input_stream* stream) {
    std::vector<int> characters;
    int c;
    while ((c = read_byte(stream)) >= 0) {
        characters.push_back(c);
    }
    characters.push_back(c);
    characters.push_back(read_byte(stream));
    characters.push_back(read_byte(stream));
    return characters;
}

std::string convert(const std::string& text) {
    temp_dir dir;
    write_file(dir.path("in.txt"), text);
    text_input_stream* input = nullptr;
    text_output_stream* output = nullptr;
    EXPECT_EQ(open_text_input(&input, dir.path("in.txt").c_str()), 0);
#ifdef _WIN32
    const std::string output_path = dir.path("out.mif");
#else
    // Into a pipe that only this process holds. A file in the temporary
    // folder that any program on the machine opens for a moment (a grep
    // over /tmp) is open elsewhere, and the output's checks then ask every
    // loop device bound on the machine, of which one in another suite's room
    // answers "cannot tell": the image would depend on the machine. The
    // whole image fits in the pipe.
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe failed";
        return "";
    }
    // Opening this name gives the stream a descriptor of its own on the pipe, so ends[1] stays
    // this function's to close.
    const std::string output_path = "/proc/self/fd/" + std::to_string(ends[1]);
#endif
    EXPECT_EQ(open_text_output(&output, output_path.c_str()), 0);
    std::string written;
    if (input != nullptr && output != nullptr) {
        const memory_image_result result = write_memory_image(input, output);
        EXPECT_FALSE(result.input_failed);
        EXPECT_FALSE(result.output_failed);
#ifdef _WIN32
        written = read_file(output_path).value_or("");
#endif
    }
#ifndef _WIN32
    // A read reports the end only when no write end is open, so this one must be closed before the
    // loop or the loop would wait for good.
    close(ends[1]);
    char buffer[4096];
    ssize_t count;
    // A read interrupted by a signal gives -1 with EINTR and is repeated without appending
    // anything.
    while ((count = read(ends[0], buffer, sizeof buffer)) > 0 || (count < 0 && errno == EINTR)) {
        if (count > 0) {
            written.append(buffer, static_cast<std::size_t>(count));
        }
    }
    close(ends[0]);
#endif
    return written;
}
