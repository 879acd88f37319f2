# What the test suite needs, for .ci/install and .ci/run to source from the
# top of the tree. A requirement is package=what shows it: a command on
# PATH, a file (a full path, which a tool in /sbin or /usr/sbin needs, since
# an ordinary user's PATH has neither), or libfuzzer; packages joined by ","
# where one thing needs them all. It is met where the package manager has
# its packages installed, or else where what shows it is there. The
# workflows and the targets come from CMakePresets.json (.ci/workflows) and
# the toolchain files, and LLVM's release from cmake/llvm-version, so that
# each is written in one place.

llvm=$(cat cmake/llvm-version)
base="cmake=cmake make=make g++=g++ git=git"
gtest="libgtest-dev=/usr/include/gtest/gtest.h"
benchmark="libbenchmark-dev=/usr/include/benchmark/benchmark.h"
gtest_sources="googletest=/usr/src/googletest/CMakeLists.txt"
# What single tests use where they run; each test without its tool skips
# itself, saying so.
checks="strace=strace util-linux=setpriv mount=/sbin/losetup e2fsprogs=/sbin/mkfs.ext2
        btrfs-progs=/sbin/mkfs.btrfs fuse2fs=fuse2fs fdisk=/sbin/sfdisk bsdutils=script groff-base=groff
        mandoc=mandoc clang-format-$llvm=clang-format-$llvm clang-tidy-$llvm=clang-tidy-$llvm"

# Whether dpkg has every one of the packages, joined by ",", installed.
installed() {
    local package
    command -v dpkg-query >/dev/null || return 1
    for package in ${1//,/ }; do
        dpkg-query --show --showformat='${Status}\n' "$package" 2>/dev/null | grep -qx 'install ok installed' ||
            return 1
    done
}

# Whether what shows a requirement is there.
shown() {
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

# Whether one requirement, package=what, is met.
met() { installed "${1%%=*}" || shown "${1#*=}"; }

# Whether this release has a package to install: apt knows a version of it.
# Where apt has no package lists at all, nothing can be told, and it is
# taken to be there.
in_release() {
    command -v apt-cache >/dev/null || return 0
    [ -n "$(apt-cache madison "$1" 2>/dev/null)" ] && return 0
    [ -z "$(apt-cache madison apt 2>/dev/null)" ]
}

# The LLVM releases that this release packages, by their clang-format.
release_llvm() {
    local version
    command -v apt-cache >/dev/null || return 0
    for version in $(apt-cache pkgnames clang-format- 2>/dev/null | sed -n 's/^clang-format-\([0-9][0-9]*\)$/\1/p' |
        sort -n); do
        [ -z "$(apt-cache madison "clang-format-$version" 2>/dev/null)" ] || echo "$version"
    done | paste -s -d , | sed 's/,/, /g'
}

# Why a package is not here: "X is not in this release, ..." where the
# release has none of it, or "this machine lacks X" where it could be
# installed.
why_lacking() {
    local package others
    for package in ${1//,/ }; do
        if ! in_release "$package"; then
            case $package in
            *-"$llvm" | *-"$llvm"-*)
                others=$(release_llvm)
                echo "$package is not in this release${others:+ (it has LLVM $others)}, and only LLVM $llvm, which cmake/llvm-version names, is used"
                ;;
            *) echo "$package is not in this release" ;;
            esac
            return
        fi
    done
    echo "this machine lacks ${1//,/ and } (apt-get install ${1//,/ })"
}

# The workflow presets, read once by read_presets, which fails, saying why,
# where they cannot be read or there is no workflow of either kind.
preset_table=""
workflows_tests=""
workflows_packages=""
read_presets() {
    preset_table=$(.ci/workflows table) && workflows_tests=$(.ci/workflows tests) &&
        workflows_packages=$(.ci/workflows packages)
}

# The workflows of a kind, tests or packages.
workflows_of() {
    case $1 in
    tests) echo "$workflows_tests" ;;
    packages) echo "$workflows_packages" ;;
    esac
}

# A field of a workflow's configure preset: 3 the build folder, 4 the
# toolchain file; empty where the presets set none.
preset_field() {
    awk -F '\t' -v name="$1" -v field="$2" '$2 == name && $field != "-" { print $field }' <<<"$preset_table"
}

# The toolchain file of a workflow, empty for one that builds with the
# machine's own compiler.
toolchain_of() { preset_field "$1" 4; }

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
        for workflow in $(workflows_of packages); do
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
    for workflow in $(workflows_of tests) packages; do
        printf '%s\n' $(needs_of "$workflow")
    done
}

# The packages of the requirements that are not met, one a line.
missing_packages() {
    local requirement
    for requirement in $(all_requirements); do
        met "$requirement" || echo "${requirement%%=*}"
    done | tr , '\n' | sort -u
}
