# Sourced by the other scripts: the Python environment quorvel is built,
# tested and installed in.
#  - A virtual environment that is active ($VIRTUAL_ENV) is used as it is.
#  - Otherwise the project's own .venv (scripts/bootstrap creates it), so that
#    an externally managed system Python is never written to.
# Its bin/ goes first on PATH, so python3, pip, cmake, ninja and pytest all
# come from it rather than from whatever else is on PATH.
# Sets quorvel_root, quorvel_venv and quorvel_python.

quorvel_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
if [ -n "${VIRTUAL_ENV:-}" ] && [ -x "$VIRTUAL_ENV/bin/python" ]; then
  quorvel_venv=$VIRTUAL_ENV
else
  quorvel_venv=$quorvel_root/.venv
fi
quorvel_python=$quorvel_venv/bin/python
export VIRTUAL_ENV=$quorvel_venv
export PATH="$quorvel_venv/bin:$PATH"
# The test build and pip's build of the package share their compiler results
# (ccache, with paths taken relative to the checkout) when they name the
# compiler alike: pip's would otherwise take Python's own name for it.
export CCACHE_BASEDIR=$quorvel_root
export CXX=${CXX:-c++}
# pip inside a virtual environment is fine as root.
[ "$(id -u)" -ne 0 ] || export PIP_ROOT_USER_ACTION=ignore

# Stops with a hint when scripts/bootstrap has not set the environment up:
# Python, CMake, Ninja and the tools named as arguments.
quorvel_require_tools() {
  local tool
  for tool in python cmake ninja "$@"; do
    if [ ! -x "$quorvel_venv/bin/$tool" ]; then
      echo "$(basename "$0"): $quorvel_venv/bin/$tool is missing; run scripts/bootstrap first" >&2
      exit 1
    fi
  done
}
