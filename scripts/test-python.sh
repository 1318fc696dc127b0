#!/usr/bin/env bash
# Installs the Python package (clients/python) offline into a throw-away venv, as a user's
# `pip install ./clients/python` would, and runs its tests and its example against a binary:
#   scripts/test-python.sh [BINARY] [--image IMAGE]    BINARY defaults to build/tarnwick
# With --image (e.g. tarnwick:0.3.0, from scripts/build-image.sh) the tests of the container
# path run too, with podman as scripts/test-image.sh runs it (runc, no resource limits; an
# engine given in $TARNWICK_ENGINE is used as it is); without it they are skipped.
# Debian's own python3 with its pytest and requests (the `test` purpose of install-deps.sh);
# the venv sees them through --system-site-packages. Bounded: the run is ended after 10 minutes
# (timeout signals its whole process group, so the servers of a run it ends stop too).
# Exits with pytest's status; "no tests ran" (pytest's 5) counts as a failure. When all passed,
# the last line is pytest's summary.
set -euo pipefail
cd "$(dirname "$0")/.."
bin=build/tarnwick
image=""
while (($#)); do
  case $1 in
    --image) image=${2:?--image takes an image name} && shift 2 ;;
    *) bin=$1 && shift ;;
  esac
done
bin=$(realpath "$bin")
[ -x "$bin" ] || { echo "test-python.sh: $bin is not an executable; build it first" >&2; exit 1; }
python=/usr/bin/python3  # not a pyenv or other python that may be first on PATH
if ! "$python" -c 'import ensurepip, pytest, requests, setuptools, wheel' 2>/dev/null; then
  echo "test-python.sh: $python lacks pytest, requests, setuptools, wheel or venv: install" \
    "python3-pytest python3-requests python3-setuptools python3-wheel python3-venv" \
    "(scripts/install-deps.sh test)" >&2
  exit 1
fi

# The README shows the example as a user's test file; it must be the file that runs here.
example=clients/python/examples/test_deploy.py
pasted=$(awk -v mark="<!-- python example: $example" '
  index($0, mark) == 1 { f = 1; next }
  f == 1 && /^```python$/ { f = 2; next }
  f == 2 && /^```$/ { exit }
  f == 2' README.md)
if [ "$pasted" != "$(cat "$example")" ]; then
  echo "test-python.sh: README.md does not show $example as it is (marked '<!-- python" \
    "example: $example'); the difference:" >&2
  diff <(printf '%s\n' "$pasted") "$example" >&2 || true
  exit 1
fi

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
# pip builds in the folder it is given: a copy keeps build/ and *.egg-info out of the tree.
cp -r clients/python "$tmp/src"
rm -rf "$tmp/src/build" "$tmp/src/src/"*.egg-info
"$python" -m venv --system-site-packages "$tmp/venv"
# Offline from nothing but Debian's packages: no index, and no wheel folder from a pip setting.
env -u PIP_FIND_LINKS PIP_CONFIG_FILE=/dev/null \
  "$tmp/venv/bin/python" -m pip install -q --no-index --no-build-isolation "$tmp/src"

if [ -n "$image" ]; then
  export TARNWICK_TEST_IMAGE=$image
  if [ -z "${TARNWICK_ENGINE:-}" ]; then
    printf '[containers]\ndefault_ulimits = []\n' >"$tmp/containers.conf"
    export CONTAINERS_CONF=$tmp/containers.conf TARNWICK_ENGINE="podman --runtime runc"
  fi
fi

# The tests import the installed package, never the source beside them; the plugin is loaded
# by its entry point. Nothing is written into the tree: no cache, no bytecode.
root=$PWD
rc=0
(
  cd "$tmp"
  TARNWICK_BIN=$bin PYTHONDONTWRITEBYTECODE=1 timeout -k 10 600 "$tmp/venv/bin/python" -m pytest \
    -p no:cacheprovider -q -rfEs "$root/clients/python/tests" "$root/clients/python/examples"
) || rc=$?
case $rc in
  0) ;;
  5) echo "test-python.sh: pytest collected no tests" >&2 ;;
  124 | 137) echo "test-python.sh: pytest did not finish within 10 minutes" >&2 ;;
  *) echo "test-python.sh: pytest exited $rc" >&2 ;;
esac
exit "$rc"
