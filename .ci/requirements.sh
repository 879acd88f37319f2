# What the test suite needs, for .ci/install and .ci/run to source from the
# top of the tree. A requirement is package=what shows it: a command on
# PATH, a file (a full path), or libfuzzer; packages joined by "," where one
# thing needs them all. The workflows and the targets come from
# CMakePresets.json and the toolchain files, and LLVM's release from
# cmake/llvm-version, so that each is written in one place.

llvm=$(cat cmake/llvm-version)
base="cmake=cmake make=make g++=g++ git=git"
gtest="libgtest-dev=/usr/include/gtest/gtest.h"
benchmark="libbenchmark-dev=/usr/include/benchmark/benchmark.h"
gtest_sources="googletest=/usr/src/googletest/CMakeLists.txt"
# What single tests use where they run; each test without its tool skips
# itself, saying so.
checks="strace=strace util-linux=setpriv mount=losetup e2fsprogs=mkfs.ext2 btrfs-progs=/sbin/mkfs.btrfs
        fuse2fs=fuse2fs fdisk=sfdisk bsdutils=script groff-base=groff mandoc=mandoc
        clang-format-$llvm=clang-format-$llvm clang-tidy-$llvm=clang-tidy-$llvm"

# Whether one requirement is met.
met() {
    case $1 in
    libfuzzer)
        command -v "clang++-$llvm" >/dev/null &&
            echo 'extern "C" int LLVMFuzzerTestOneInput(const char*, unsigned long) { return 0; }' |
            "clang++-$llvm" -x c++ -fsanitize=fuzzer,address,undefined - -o /dev/null 2>/dev/null
        ;;
    /*) [ -e "$1" ] ;;
    *) command -v "$1" >/dev/null ;;
    esac
}

# The toolchain file of a workflow that builds for another target, as its
# "NAME-target" configure preset names it; empty for a native one.
toolchain_of() {
    sed -n "s|^ *{\"name\": \"$1-target\".*\"toolchainFile\": \"\${sourceDir}/\([^\"]*\)\".*|\1|p" CMakePresets.json
}

# What a toolchain file sets a variable to: set(NAME VALUE).
setting_of() { sed -n "s/^set($2 \\(.*\\))\$/\\1/p" "$1"; }

# The cross compiler that a toolchain file names, and the emulator that runs
# what it builds.
compiler_of() {
    local triple
    triple=$(setting_of "$1" rombake_triple)
    if [ -n "$triple" ]; then
        echo "g++-$triple=$triple-g++"
    elif grep -q mingw32 "$1"; then
        echo "g++-mingw-w64-x86-64-posix=x86_64-w64-mingw32-g++-posix"
    fi
}
emulator_of() {
    local qemu
    qemu=$(setting_of "$1" rombake_qemu)
    if [ -n "$qemu" ]; then
        echo "qemu-user=$qemu"
    elif grep -q ROMBAKE_WINE "$1"; then
        echo "wine,wine64=wine"
    fi
}

# What one workflow needs beyond the base, or "packages" for the package
# check, which builds for every target.
needs_of() {
    local toolchain workflow
    case $1 in
    bare) ;;
    sanitize) echo "$gtest" ;;
    fuzz) echo "$gtest $benchmark clang-$llvm=clang++-$llvm libclang-rt-$llvm-dev=libfuzzer" ;;
    packages)
        echo "file=file dpkg-dev=dpkg-shlibdeps lintian=lintian"
        for workflow in $(.ci/workflows); do
            toolchain=$(toolchain_of "$workflow")
            if [ -n "$toolchain" ]; then compiler_of "$toolchain"; fi
        done
        ;;
    *)
        toolchain=$(toolchain_of "$1")
        if [ -z "$toolchain" ]; then
            echo "$gtest $benchmark"
        else
            echo "$gtest_sources"
            compiler_of "$toolchain"
            emulator_of "$toolchain"
        fi
        ;;
    esac
}

# Every requirement of the whole suite, one a line.
all_requirements() {
    local workflow
    printf '%s\n' $base $checks
    for workflow in $(.ci/workflows) packages; do
        printf '%s\n' $(needs_of "$workflow")
    done
}

# The packages of the requirements that are not met, one a line.
missing_packages() {
    local requirement
    for requirement in $(all_requirements); do
        met "${requirement#*=}" || echo "${requirement%%=*}"
    done | tr , '\n' | sort -u
}
