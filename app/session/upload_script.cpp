/*
 * Holds the program that takes an upload from a private stage to its destination, one operation
 * per run. prepare prints the path of a new stage; the upload is then expected at `payload` inside
 * it; handoff changes its owner; and an install operation moves or copies it into place and
 * deletes the stage. The shell keeps no state between runs, so each operation checks its arguments
 * again.
 */
#include "app/session/upload_script.hpp"

namespace quorvel::session {

// Some orders matter here. In a case pattern * also matches a slash, so check_stage rejects
// /tmp/.quorvel-upload-a/b in its first arm before the general one accepts /tmp/.quorvel-upload-a.
// handoff changes the payload's owner before the stage's, so the tree stays behind root's mode 700
// while it is walked. refuse_links runs again after mkdir because directories on the path may have
// just been made; for /srv/a it tests /srv/a, /srv and /. With umask 000 the copied modes are not
// narrowed, and mv -T never moves the payload inside an existing directory.
const std::string_view kUploadScript = R"SH(set -eu
PATH=/usr/sbin:/usr/bin:/sbin:/bin
export PATH
unset ENV BASH_ENV CDPATH

fail() {
  printf '%s\n' "$1" >&2
  exit 1
}

# The path and each of its ancestors, up to / (or . for a relative path),
# must not be a symbolic link.
refuse_links() {
  p=$1
  while :; do
    if [ -L "$p" ]; then
      fail "refusing upload through a symbolic link: $p"
    fi
    case $p in
      / | .) break ;;
    esac
    p=$(dirname -- "$p")
  done
}

check_stage() {
  case $1 in
    /tmp/.quorvel-upload-*/* | /tmp/.quorvel-upload-) fail "not an upload stage: $1" ;;
    /tmp/.quorvel-upload-*) ;;
    *) fail "not an upload stage: $1" ;;
  esac
}

check_id() {
  case $1 in
    '' | *[!0-9]*) fail "not a numeric id: $1" ;;
  esac
}

op=${1-}
[ $# -gt 0 ] && shift
case $op in
  prepare)
    [ $# -eq 3 ] || fail "prepare needs a destination, a uid and a gid"
    dest=$1
    check_id "$2"
    check_id "$3"
    refuse_links "$dest"
    refuse_links /tmp
    [ "$(stat -c %u /tmp)" = 0 ] || fail "/tmp is not owned by root"
    if [ -n "$(find /tmp -maxdepth 0 -perm /022)" ] && [ -z "$(find /tmp -maxdepth 0 -perm -1000)" ]; then
      fail "/tmp is writable by others and not sticky"
    fi
    case $dest in
      /workspace | /workspace/*)
        [ -e /workspace ] || [ -L /workspace ] || mkdir /workspace
        refuse_links /workspace
        [ -d /workspace ] || fail "/workspace is not a directory"
        chown -h "$2:$3" /workspace
        ;;
    esac
    umask 077
    mktemp -d /tmp/.quorvel-upload-XXXXXXXXXX
    ;;
  handoff)
    [ $# -eq 3 ] || fail "handoff needs a stage, a uid and a gid"
    check_stage "$1"
    check_id "$2"
    check_id "$3"
    chown -R -h -P "$2:$3" "$1/payload"
    chown -h "$2:$3" "$1"
    ;;
  install-file)
    [ $# -eq 2 ] || fail "install-file needs a stage and a destination"
    check_stage "$1"
    dest=$2
    refuse_links "$dest"
    mkdir -p -- "$(dirname -- "$dest")"
    refuse_links "$dest"
    mv -fT -- "$1/payload" "$dest"
    rm -rf -- "$1"
    ;;
  install-tar)
    [ $# -eq 2 ] || fail "install-tar needs a stage and a destination"
    check_stage "$1"
    dest=$2
    refuse_links "$dest"
    # Every directory or file the copy would write must not meet a link at
    # its name; links in the staged tree replace their names and are not walked.
    (cd -P -- "$1/payload" && find . -mindepth 1 \( -type d -o -type f \) -exec sh -c '
      dest=$1
      shift
      for r; do
        if [ -L "$dest/${r#./}" ]; then
          printf "refusing upload through a symbolic link: %s\n" "$dest/${r#./}" >&2
          exit 1
        fi
      done' quorvel-upload "$dest" {} +)
    mkdir -p -- "$dest"
    refuse_links "$dest"
    umask 000
    cp -dR --remove-destination -- "$1/payload/." "$dest"
    rm -rf -- "$1"
    ;;
  cleanup)
    [ $# -eq 1 ] || fail "cleanup needs a stage"
    check_stage "$1"
    rm -rf -- "$1"
    ;;
  cleanup-private)
    [ $# -eq 1 ] || fail "cleanup-private needs a stage"
    check_stage "$1"
    if [ ! -L "$1" ] && [ -d "$1" ] && [ "$(stat -c %u:%a -- "$1")" = 0:700 ]; then
      rm -rf -- "$1"
    fi
    ;;
  *) fail "unknown upload operation" ;;
esac
)SH";

}  // namespace quorvel::session
