#!/usr/bin/env bash
# Builds the Debian package (scripts/package.sh), installs it on this machine with dpkg -i
# (apt-get -f fetches a dependency dpkg found missing), checks the installed binary, its manual,
# its documents and its version, sends a health request to it on loopback ports the kernel
# picks, stops it with SIGTERM (status 0), and removes the package again, also when a step fails.
#   scripts/test-package.sh
# Needs root, through sudo when not root. Refuses to run while a tarnwick package is already
# installed, so that it never replaces or removes one it did not install itself.
set -euo pipefail
cd "$(dirname "$0")/.."

sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)
# No record, or one of a package removed earlier (only its conffiles left), is the clean state;
# any other, a half-installed or unpacked one included, is a package this script did not bring.
status=$(dpkg-query -W -f='${db:Status-Status}' tarnwick 2>/dev/null || true)
case $status in
  "" | not-installed | config-files) ;;
  *)
    echo "test-package.sh: a tarnwick package is installed already ($status); remove it" \
      "first (dpkg -r tarnwick)" >&2
    exit 1
    ;;
esac

# Appending: standard error may be a log file, which tee would otherwise truncate on opening it.
out=$(bash scripts/package.sh | tee -a /dev/stderr | tail -1)
deb=${out#package: }
[ -f "$deb" ] || { echo "test-package.sh: package.sh named no package" >&2; exit 1; }

tmp=$(mktemp -d)
pid=""
cleanup() {
  [ -z "$pid" ] || kill -KILL "$pid" 2>/dev/null || true
  "${sudo[@]}" dpkg -r tarnwick >/dev/null 2>&1 || true
  rm -rf "$tmp"
}
trap cleanup EXIT
fail() {
  echo "test-package.sh: $*" >&2
  [ ! -s "$tmp/log" ] || cat "$tmp/log" >&2
  exit 1
}

if ! "${sudo[@]}" dpkg -i "$deb"; then
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -f -y -q --no-install-recommends
fi
[ -x /usr/bin/tarnwick ] || fail "no /usr/bin/tarnwick after dpkg -i"
# The manual and the documents in Debian's layout, each with the content of the file of this tree
# it was made from: the copyright file stands for LICENSE, and the Debian changelog is added.
doc=/usr/share/doc/tarnwick
for f in /usr/share/man/man1/tarnwick.1.gz:docs/tarnwick.1 "$doc/copyright:packaging/copyright" \
  "$doc/changelog.gz:packaging/changelog" "$doc/README.md.gz:README.md" \
  "$doc/CHANGELOG.md.gz:CHANGELOG.md"; do
  installed=${f%%:*} source=${f#*:}
  [ -f "$installed" ] || fail "the package installed no $installed"
  if [[ $installed == *.gz ]]; then
    zcat "$installed" | cmp -s - "$source" || fail "$installed is not $source"
  else
    cmp -s "$installed" "$source" || fail "$installed is not $source"
  fi
done
[ ! -e "$doc/LICENSE" ] || fail "$doc/LICENSE is installed beside the copyright file"

want="tarnwick $(dpkg-query -W -f='${Version}' tarnwick)"
got=$(/usr/bin/tarnwick --version)
[[ $got == "$want" || $got =~ ^"$want"\ \([0-9a-f]+\)$ ]] || fail "--version says '$got', want '$want'"
echo "installed: $got"

/usr/bin/tarnwick --https-addr 127.0.0.1:0 --http-addr 127.0.0.1:0 \
  --ready-file "$tmp/ready.json" 2>"$tmp/log" &
pid=$!
for _ in $(seq 100); do
  [ -s "$tmp/ready.json" ] && break
  kill -0 "$pid" 2>/dev/null || fail "the installed tarnwick exited"
  sleep 0.1
done
[ -s "$tmp/ready.json" ] || fail "no ready file in 10 s"
port() { sed -n "s/.*\"$1\":\"127.0.0.1:\([0-9]*\)\".*/\1/p" "$tmp/ready.json"; }
[ "$(curl -fsS "http://127.0.0.1:$(port http)/healthz")" = ok ] || fail "no health reply on HTTP"
[ "$(curl -fsSk "https://127.0.0.1:$(port https)/healthz")" = ok ] || fail "no health reply on HTTPS"

kill -TERM "$pid"
status=0
wait "$pid" || status=$?
pid=""
[ "$status" -eq 0 ] || fail "exit status $status after SIGTERM, want 0"

"${sudo[@]}" dpkg -r tarnwick >/dev/null
[ ! -e /usr/bin/tarnwick ] || fail "/usr/bin/tarnwick is still there after dpkg -r"
echo "package test: 1 passed, 0 failed"
