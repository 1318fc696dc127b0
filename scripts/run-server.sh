#!/usr/bin/env bash
# Installs what building and running need, builds the release binary and runs it in the
# foreground. Any arguments go to tarnwick (see --help).
#
# A port below the unprivileged start (1024 unless the sysctl says otherwise) opens only for
# root or a binary given cap_net_bind_service. Without either, this script says so in one
# line, naming the flag that picks another port, and exits 1, rather than letting tarnwick
# build and start only to fail its listen.
#
#   scripts/run-server.sh --check-ports [ARGS...]   only that check, for these arguments: exit 0
#                                                   when every port opens for this user
set -euo pipefail
cd "$(dirname "$0")/.."
bin=build-release/tarnwick

# The address each listener will get: the last flag wins over the environment, as in tarnwick.
address() {  # flag environment-variable default args...
  local flag=$1 value=${!2:-$3}
  shift 3
  while (($#)); do
    case $1 in
      "$flag" | "${flag#-}") (($# > 1)) && value=$2 && shift ;;
      "$flag="* | "${flag#-}="*) value=${1#*=} ;;
    esac
    shift
  done
  printf '%s' "$value"
}

has_bit() {  # capability-mask-name bit: whether this shell's mask holds the bit
  local mask
  mask=$(awk -v k="$1:" '$1 == k {print $2}' /proc/self/status 2>/dev/null)
  [ -n "$mask" ] && (((16#$mask >> $2) & 1))
}

may_bind_low() {
  local bind=10 # CAP_NET_BIND_SERVICE
  if [ "$(id -u)" -eq 0 ]; then has_bit CapEff $bind && return 0; fi
  has_bit CapAmb $bind && return 0
  # setcap and getcap come in one package: without getcap no file capability was set. It lies
  # in /usr/sbin, which an ordinary user's PATH leaves out.
  local getcap
  getcap=$(PATH=$PATH:/usr/sbin:/sbin command -v getcap) || return 1
  [ -e "$bin" ] && "$getcap" "$bin" | grep -Eq 'cap_net_bind_service[^ =]*[=+][a-z]*e' &&
    return 0
  return 1
}

check_ports() {  # args...: exits when a listener wants a port this user cannot open
  local start flag var def addr port suggest
  start=$(cat /proc/sys/net/ipv4/ip_unprivileged_port_start 2>/dev/null || echo 1024)
  for spec in --https-addr:TARNWICK_HTTPS_ADDR::443 --http-addr:TARNWICK_HTTP_ADDR::8080 \
    --admin-addr:TARNWICK_ADMIN_ADDR:; do
    IFS=: read -r flag var def <<<"$spec"
    addr=$(address "$flag" "$var" "$def" "$@")
    port=${addr##*:}
    [[ $port =~ ^[0-9]+$ ]] || continue # no listener, or a malformed address tarnwick reports
    ((port > 0 && port < start)) || continue
    may_bind_low && return 0
    suggest=$((port + 8000 < start ? start : port + 8000))
    echo "run-server.sh: $flag $addr needs root or cap_net_bind_service to open port $port;" \
      "pick a port from $start up, e.g. $flag 127.0.0.1:$suggest" >&2
    exit 1
  done
}

if [ "${1:-}" = --check-ports ]; then
  shift
  check_ports "$@"
  exit 0
fi

for a in "$@"; do
  case $a in --help | -h | -help | --version) exec_only=1 ;; esac
done
# A fresh checkout has no binary and so no capability: say so before the build, not after.
[ -n "${exec_only:-}" ] || check_ports "$@"

bash scripts/install-deps.sh run
cmake --preset release >/dev/null
cmake --build --preset release -j"$(nproc)" --target tarnwick
# A rebuild writes a new binary, which drops a capability that setcap gave the old one.
[ -n "${exec_only:-}" ] || check_ports "$@"
exec "./$bin" "$@"
