# Shared by the scripts: install missing Debian packages, build the program.

# Installs the named Debian packages that are not installed yet. A package
# whose command is already on PATH counts as there: Node.js may come from
# another source whose nodejs package carries npm and conflicts with Debian's.
need_packages() {
  local missing=()
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' && continue
    case "$p" in
      nodejs) command -v node >/dev/null && continue ;;
      npm) command -v npm >/dev/null && continue ;;
    esac
    missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  local sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  apt_update $sudo
  DEBIAN_FRONTEND=noninteractive $sudo apt-get -o DPkg::Lock::Timeout="$APT_LOCK_WAIT" \
    install -y -qq --no-install-recommends "${missing[@]}"
}

# How long an apt-get waits for another one (a second script, the system's
# own updates) to let go of the package lock, in seconds.
APT_LOCK_WAIT=900

# apt_update [sudo]: apt-get update, once another update has let go of the
# package lists' lock. apt-get install waits for the dpkg lock by itself
# (DPkg::Lock::Timeout), but update does not wait for the lists' lock: it
# fails at once with "Could not get lock", so that one failure is waited out
# here, for as long as an install would wait; any other failure stands.
apt_update() {
  local deadline=$((SECONDS + APT_LOCK_WAIT)) out
  until out=$("$@" apt-get -o DPkg::Lock::Timeout="$APT_LOCK_WAIT" update -qq 2>&1); do
    case "$out" in
      *"Could not get lock"*) [ "$SECONDS" -lt "$deadline" ] && { sleep 5; continue; } ;;
    esac
    printf '%s\n' "$out" >&2
    return 1
  done
  [ -z "$out" ] || printf '%s\n' "$out" >&2
}

# configure_and_build DIR [cmake options...]: a Release build unless the
# options name another CMAKE_BUILD_TYPE (a later -D wins); CC and CXX, when
# set, choose the compilers as for any cmake.
configure_and_build() {
  local dir=$1; shift
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Release "$@" >/dev/null
  cmake --build "$dir" -j"$(nproc)"
}

# The CGI tests' own npm modules (ajv, which holds every JSON answer to its
# schema in docs/schema), as their lock file pins them. Needs npm. Installed
# once for a run of scripts/test and the scripts it runs, which inherit the
# mark; a script run alone installs them itself.
cgi_test_modules() {
  [ -n "${VG_CGI_MODULES_READY:-}" ] && return 0
  (cd tests/lib && npm ci --no-audit --no-fund --loglevel=error)
  export VG_CGI_MODULES_READY=1
}

# usage_from_header SCRIPT: the comment block at the top of SCRIPT, up to
# the first line that is not a comment, without its "# ": its usage text.
usage_from_header() {
  sed -n '2,/^[^#]/p' "$1" | sed '$d' | sed 's/^# \{0,1\}//'
}

# answer_help NAME ARGS...: where ARGS hold -h or --help, prints the usage
# of scripts/NAME and exits 0 before anything runs. Called by every script
# right after it reads this file, from the top of the source tree.
answer_help() {
  local name=$1 a
  shift
  for a in "$@"; do
    case "$a" in
      -h|--help) usage_from_header "scripts/$name"; exit 0 ;;
    esac
  done
}

# usage_error NAME MESSAGE: MESSAGE and the usage of scripts/NAME on
# standard error; exit code 2.
usage_error() {
  { echo "$1: $2"; echo; usage_from_header "scripts/$1"; } >&2
  exit 2
}

# wine_env PREFIX: the environment every Wine run of the scripts shares: its
# own prefix, no debug output, and no prompt to install Mono or Gecko.
wine_env() {
  export WINEPREFIX="$1" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
}
