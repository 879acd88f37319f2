#!/bin/sh
# The style checks, pinned to the LLVM release that cmake/llvm-version
# names, whose rules the tree follows: another release formats and checks a
# little otherwise. clang-tidy itself runs in the build; this script checks
# the layout, and says what is not checked where a tool is missing.
# Usage: check_style.sh format source_dir build_dir
#        check_style.sh tidy source_dir    (only where clang-tidy is missing)
mode=$1
source=$2
build=$3
llvm=$(cat "$source/cmake/llvm-version")

# The advice names a package only where apt says the release has it.
missing() {
    if apt-cache show --no-all-versions "$1-$llvm" >/dev/null 2>&1; then
        echo "$1-$llvm is not installed (apt-get install $1-$llvm): $2"
    elif command -v apt-cache >/dev/null; then
        echo "this release has no $1-$llvm (LLVM $llvm, as cmake/llvm-version names): $2"
    else
        echo "$1-$llvm is not installed: $2"
    fi
    exit 77
}

case $mode in
format)
    command -v "clang-format-$llvm" >/dev/null || missing clang-format "the layout is not checked"
    cd "$source" || exit 1
    find src tests bench -name '*.cpp' -o -name '*.h' -o -name '*.c' | sort >"$build/format-files" || exit 1
    xargs "clang-format-$llvm" --dry-run --Werror <"$build/format-files" || exit 1
    echo "$(wc -l <"$build/format-files") files laid out as .clang-format says"
    ;;
tidy) missing clang-tidy "the code is not checked" ;;
*)
    echo "usage: check_style.sh format source_dir build_dir | tidy source_dir"
    exit 2
    ;;
esac
