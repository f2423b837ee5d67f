/*
 * Holds the shell text that removes the paths passed as its arguments, starting again from the
 * workspace root for each one.
 */
#include "app/session/removal_script.hpp"

namespace quorvel::session {

// For a/b/c the walk enters a, then b, and leaves c as the leaf to remove there. A leading slash
// yields an empty first component, which is refused. Under set -e a failed cd or rm ends the whole
// run, leaving later paths unprocessed.
const std::string_view kRemovalScript = R"SH(set -eu
PATH=/usr/sbin:/usr/bin:/sbin:/bin
export PATH
unset ENV BASH_ENV CDPATH
root=$(cd -P -- /workspace && pwd -P)
for p in "$@"; do
  cd -P -- "$root"
  rest=$p
  verdict=remove
  while :; do
    case $rest in
      */*)
        part=${rest%%/*}
        rest=${rest#*/}
        ;;
      *) break ;;
    esac
    case $part in
      '' | . | ..) verdict=refused; break ;;
    esac
    if [ -L "$part" ]; then
      verdict=refused
      break
    fi
    if [ ! -d "$part" ]; then
      verdict=gone
      break
    fi
    cd -P -- "$part"
  done
  if [ "$verdict" = remove ]; then
    case $rest in
      '' | . | ..) verdict=refused ;;
    esac
    case $(pwd -P) in
      "$root" | "$root"/*) ;;
      *) verdict=refused ;;
    esac
  fi
  case $verdict in
    refused) echo refused ;;
    remove)
      if [ -e "$rest" ] || [ -L "$rest" ]; then
        rm -rf -- "$rest"
      fi
      ;;
  esac
done
)SH";

}  // namespace quorvel::session
