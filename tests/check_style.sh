#!/bin/sh
# The sources are laid out as .clang-format says, and clang-tidy finds
# nothing in what a build compiles. Both are pinned to the LLVM release that
# cmake/llvm-version names, whose rules the tree follows and which Debian 12
# and 13 both package: another version formats and checks a little otherwise.
# Where the tool is missing the check skips, saying how to install it, or,
# where the release does not package that LLVM, that a build there turns
# the checks off.
# Usage: check_style.sh format source_dir build_dir
#        check_style.sh tidy source_dir build_dir [c++_compiler_for_the_target]
mode=$1
source=$2
build=$3
compiler=$4
llvm=$(cat "$source/cmake/llvm-version")

tool() {
    for name in "$1-$llvm" "$1"; do
        if command -v "$name" >/dev/null && "$name" --version | grep -q "version $llvm\\."; then
            echo "$name"
            return
        fi
    done
}

# Why a tool is missing, and what is not checked without it. apt-cache
# tells whether the release has the package; where it has no package lists
# at all, nothing can be told.
missing() {
    package=$1-$llvm
    if command -v apt-cache >/dev/null && [ -z "$(apt-cache madison "$package" 2>/dev/null)" ] &&
        [ -n "$(apt-cache madison apt 2>/dev/null)" ]; then
        # The LLVM releases that the release has it for.
        others=$(apt-cache pkgnames "$1-" 2>/dev/null | sed -n "s/^$1-\([0-9][0-9]*\)\$/\1/p" | sort -n |
            while read -r version; do
                [ -z "$(apt-cache madison "$1-$version" 2>/dev/null)" ] || echo "$version"
            done | paste -s -d , - | sed 's/,/, /g')
        echo "$package is not in this release${others:+ (it has LLVM $others)}, and the style checks use only LLVM $llvm: $2; a build here configures with -DROMBAKE_STYLE_CHECKS=OFF"
    else
        echo "$1 $llvm is not installed (apt-get install $package): $2"
    fi
}

jobs=$(nproc 2>/dev/null || echo 2)
case $mode in
format)
    format=$(tool clang-format)
    if [ -z "$format" ]; then
        missing clang-format "the layout is not checked"
        exit 77
    fi
    cd "$source" || exit 1
    find src tests bench -name '*.cpp' -o -name '*.h' -o -name '*.c' | sort >"$build/format-files" || exit 1
    xargs "$format" --dry-run --Werror <"$build/format-files" || exit 1
    echo "$(wc -l <"$build/format-files") files laid out as .clang-format says"
    ;;
tidy)
    tidy=$(tool clang-tidy)
    if [ -z "$tidy" ]; then
        missing clang-tidy "the code is not checked"
        exit 77
    fi
    # The project's own files only: a cross build also compiles GoogleTest.
    sed -n 's/^ *"file": "\(.*\)",*$/\1/p' "$build/compile_commands.json" | grep "^$source/" | sort -u \
        >"$build/tidy-files"
    if [ ! -s "$build/tidy-files" ]; then
        echo "no sources found in $build/compile_commands.json"
        exit 1
    fi
    # A cross compiler's C++ and system headers, which clang cannot find by
    # itself; clang brings its own compiler headers.
    : >"$build/tidy-arguments"
    if [ -n "$compiler" ]; then
        echo "--extra-arg=--target=$("$compiler" -dumpmachine)" >>"$build/tidy-arguments"
        echo | "$compiler" -xc++ -E -v - 2>&1 | sed -n '/^#include <...>/,/^End of search/s/^ //p' |
            grep -v -E '/lib/gcc/[^/]+/[^/]+/include(-fixed)?$' | sed 's/^/--extra-arg=-isystem/' \
            >>"$build/tidy-arguments"
    fi
    # shellcheck disable=SC2046
    xargs -P "$jobs" -n 1 "$tidy" -p "$build" --quiet $(cat "$build/tidy-arguments") <"$build/tidy-files" \
        >"$build/tidy-report" 2>&1
    status=$?
    grep -E 'warning:|error:' -A3 "$build/tidy-report"
    if [ $status -ne 0 ] || grep -qE 'warning:|error:' "$build/tidy-report"; then
        echo "clang-tidy finds fault with the files above"
        exit 1
    fi
    echo "$(wc -l <"$build/tidy-files") files clean under clang-tidy"
    ;;
*)
    echo "usage: check_style.sh format|tidy source_dir [build_dir [compiler]]"
    exit 2
    ;;
esac
