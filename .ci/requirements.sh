# What the test suite needs, as .ci/needs lists it, and whether this machine
# has it, as apt's own resolution tells (apt-get satisfy --simulate), for
# .ci/install and .ci/run to source from the top of the tree.

llvm=$(cat cmake/llvm-version)

# A part's field of .ci/needs: 1 what building needs, 2 what its tests
# need besides; {llvm} replaced.
field_of() {
    local line value
    while IFS= read -r line; do
        [ "${line%%:*}" = "$1" ] || continue
        value=${line#*:}
        [ "$2" = 1 ] && value=${value%%;*}
        [ "$2" = 2 ] && { [[ $value == *";"* ]] && value=${value#*;} || value=""; }
        value=${value//\{llvm\}/$llvm}
        value=${value#"${value%%[! ]*}"}
        echo "${value%"${value##*[! ]}"}"
        return
    done <.ci/needs
}

# The names of the parts, one a line.
parts() { sed -n 's/^\([a-z][^:#]*\):.*$/\1/p' .ci/needs; }

# The items of a dependency list, one a line.
items() { tr ',' '\n' <<<"$1" | sed 's/^ *//; s/ *$//; /^$/d'; }

# What a part needs, as dependency lists, one a line: its own, the tools
# each alone, and for the package check what building every target needs.
needs_of() {
    local own part
    own=$(field_of "$1" 1)
    [ -n "$(field_of "$1" 2)" ] && own="${own:+$own, }$(field_of "$1" 2)"
    case $1 in
    tools) items "$own" ;;
    packages)
        [ -z "$own" ] || echo "$own"
        { echo windows; parts | grep '^arch '; } | while read -r part; do
            field_of "$part" 1
        done | sed '/^$/d'
        ;;
    *) [ -z "$own" ] || echo "$own" ;;
    esac
}

# Every dependency list of the suite, one a line.
all_needs() {
    local part
    parts | while read -r part; do needs_of "$part"; done | sort -u
}

# The packages that installing the dependency lists given would add, one a
# line; fails where apt cannot satisfy them from this release.
to_install() {
    local out
    out=$(apt-get satisfy --simulate -qq --no-install-recommends "$@" 2>/dev/null) || return 1
    sed -n 's/^Inst \([^ ]*\) .*$/\1/p' <<<"$out"
}

# The first item of a dependency list that this release cannot install.
not_in_release() {
    local item
    while read -r item; do
        if ! to_install "$item" >/dev/null; then
            echo "$item"
            return
        fi
    done < <(items "$1")
}

# One dependency list of every item of the lists given.
joined() { printf '%s,' "$@" | tr ',' '\n' | sed 's/^ *//; s/ *$//; /^$/d' | sort -u | paste -s -d , | sed 's/,/, /g'; }

# Why a part cannot run: what this release or this machine lacks of it;
# nothing where it can. Where there is no apt, nothing can be told, and
# nothing is said.
everything_here=false
lacking() {
    local needs missing list item
    $everything_here && return
    command -v apt-get >/dev/null || return 0
    mapfile -t needs < <(needs_of "$1")
    [ ${#needs[@]} -gt 0 ] || return 0
    if missing=$(to_install "${needs[@]}"); then
        [ -z "$missing" ] || echo "this machine lacks $(paste -s -d ' ' <<<"$missing") (.ci/install installs them)"
        return
    fi
    for list in "${needs[@]}"; do
        item=$(not_in_release "$list")
        if [ -n "$item" ]; then
            case $item in
            *"-$llvm"*) echo "$item is not in this release, and only LLVM $llvm, which cmake/llvm-version names, is used" ;;
            *) echo "$item is not in this release" ;;
            esac
            return
        fi
    done
    echo "apt cannot install ${needs[*]} together here"
}

# Whether the machine has everything, so that no part need be asked about.
check_everything() {
    local missing needs
    mapfile -t needs < <(all_needs)
    if ! command -v apt-get >/dev/null || { missing=$(to_install "${needs[@]}") && [ -z "$missing" ]; }; then
        everything_here=true
    fi
}
