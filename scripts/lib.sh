# Shared by the README's commands: installs what a step needs when missing.

# ensure_packages FILE...: apt-get install every package named in the lists
# (one a line, # comments) that is not installed yet.
ensure_packages() {
    local missing=() pkg
    while read -r pkg; do
        [ -n "$pkg" ] || continue
        dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "ok installed" || missing+=("$pkg")
    done < <(sed -e 's/#.*//' -e 's/[[:space:]]//g' "$@" | sort -u)
    if [ ${#missing[@]} -gt 0 ]; then
        echo "installing: ${missing[*]}"
        export DEBIAN_FRONTEND=noninteractive
        # Another install may be running (a second build, a desktop updater):
        # wait for its lock instead of failing at once.
        local wait=(-o DPkg::Lock::Timeout=900)
        if [ "$(id -u)" -eq 0 ]; then
            apt-get "${wait[@]}" update -qq && apt-get "${wait[@]}" install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
        else
            sudo apt-get "${wait[@]}" update -qq && sudo DEBIAN_FRONTEND=noninteractive apt-get "${wait[@]}" install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
        fi
    fi
}

# build_preset NAME: configure and build one CMake preset.
build_preset() {
    cmake --preset "$1" >/dev/null && cmake --build --preset "$1"
}

# check_start NAME: for a check of scripts/test.d: a scratch directory
# $work, removed on exit, and fail=0; bad MESSAGE reports a failure under
# NAME and sets fail=1.
# shellcheck disable=SC2034  # work and fail are the calling check's
check_start() {
    check_name=$1
    work=$(mktemp -d)
    trap 'rm -rf "$work"' EXIT
    fail=0
}
# shellcheck disable=SC2034
bad() { echo "$check_name: FAIL: $*"; fail=1; }
