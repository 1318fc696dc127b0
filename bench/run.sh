#!/usr/bin/env bash
# bench/run.sh [--quick]: tarnwick side by side with nginx on loopback, reported as ratios.
#
# Builds the Release binary, starts tarnwick and nginx (Debian's, unprivileged, in the
# foreground with a private prefix in a temp dir) pinned to the same cores, drives them from
# other cores with wrk, h2load and a small C client that this script compiles, and writes
# bench/RESULTS.md (also printed). Every load run is bounded in time or count; every server
# started is ended by its pid. --quick: fewer rounds and shorter runs, under two minutes.
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
MODE=full FLAG=
for arg in "$@"; do
  case "$arg" in
    --quick) MODE=quick FLAG=" --quick" ;;
    -h | --help)
      sed -n '2,8p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//'
      exit 0
      ;;
    *)
      echo "bench/run.sh: unknown argument: $arg (try --help)" >&2
      exit 2
      ;;
  esac
done

if [ "$MODE" = quick ]; then
  ROUNDS=2 DUR=2 STARTS=7 WARM=1
else
  ROUNDS=5 DUR=5 STARTS=20 WARM=2
fi
HOLD=5000          # idle connections held open for B7
WRK_CONNS=64       # B1, B2
H2_CONNS=16        # B3, B4
H2_STREAMS=32
CHURN_THREADS=64   # B5: concurrent clients, each one connection at a time
TOKEN=bench-token-4f1c2a9e7d
export TARNWICK_TOKEN=$TOKEN  # tarnwick reads it; nginx ignores it
T_START=$(date +%s)

log() { printf '== [%3ds] %s\n' $(($(date +%s) - T_START)) "$*" >&2; }
die() {
  printf 'bench/run.sh: %s\n' "$*" >&2
  exit 1
}

# ---- dependencies and the build -------------------------------------------------------------

log "dependencies and the Release build"
bash "$ROOT/scripts/install-deps.sh" bench >&2
BUILD_LOG=$(mktemp "${TMPDIR:-/tmp}/tarnwick-bench-build.XXXXXX")
if ! (cd "$ROOT" && cmake --preset release && cmake --build build-release -j) >"$BUILD_LOG" 2>&1; then
  tail -30 "$BUILD_LOG" >&2
  rm -f "$BUILD_LOG"
  die "the Release build failed (cmake --preset release && cmake --build build-release -j)"
fi
rm -f "$BUILD_LOG"
BIN="$ROOT/build-release/tarnwick"
# What was measured: the commit, and whether the sources differed from it (read-only git).
TREE=$(cd "$ROOT" && git rev-parse --short HEAD 2>/dev/null) || TREE="not a git checkout"
if dirty=$(cd "$ROOT" && git status --porcelain -- src CMakeLists.txt 2>/dev/null) && [ -n "$dirty" ]; then
  TREE="$TREE, with $(printf '%s\n' "$dirty" | wc -l) uncommitted change(s) under src/ and CMakeLists.txt"
fi
[ -x "$BIN" ] || die "no $BIN after the build"
NGINX=$(command -v nginx || echo /usr/sbin/nginx)
[ -x "$NGINX" ] || die "no nginx (Debian package nginx-light)"
for tool in wrk h2load openssl curl taskset cc; do
  command -v "$tool" >/dev/null || die "missing $tool"
done

WORK=$(mktemp -d "${TMPDIR:-/tmp}/tarnwick-bench.XXXXXX")
chmod 755 "$WORK"
SERVER_PIDS=()
HOLD_PID=
cleanup() {
  local pid
  if [ -n "$HOLD_PID" ]; then kill "$HOLD_PID" 2>/dev/null || true; fi
  for pid in "${SERVER_PIDS[@]}"; do
    kill "$pid" 2>/dev/null || true
  done
  for pid in "${SERVER_PIDS[@]}"; do
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# 5,000 held connections on the client side and as many on the server side, plus margin.
if [ "$(id -u)" -eq 0 ]; then ulimit -Hn 65536 2>/dev/null || true; fi
hard=$(ulimit -Hn)
if [ "$hard" = unlimited ] || [ "$hard" -ge 65536 ]; then ulimit -n 65536; else ulimit -n "$hard"; fi
NOFILE=$(ulimit -n)
[ "$NOFILE" -ge $((HOLD * 2 + 200)) ] || die "ulimit -n is $NOFILE; B7 needs $((HOLD * 2 + 200))"

# ---- cores: servers on the first S allowed, load generators on the rest ---------------------

cpus=()
IFS=, read -ra parts <<<"$(awk '/^Cpus_allowed_list:/{print $2}' /proc/self/status)"
for part in "${parts[@]}"; do
  if [[ $part == *-* ]]; then
    for ((c = ${part%-*}; c <= ${part#*-}; c++)); do cpus+=("$c"); done
  else
    cpus+=("$part")
  fi
done
NCPU=${#cpus[@]}
S=$((NCPU / 2))
((S > 4)) && S=4
((S < 1)) && S=1
SERVER_CPUS=$(IFS=,; echo "${cpus[*]:0:S}")
if ((NCPU > S)); then
  LOAD_CPUS=$(IFS=,; echo "${cpus[*]:S}")
  L=$((NCPU - S))
  SPLIT_NOTE="servers on CPUs $SERVER_CPUS ($S), load generators on CPUs $LOAD_CPUS ($L)"
else
  LOAD_CPUS=$SERVER_CPUS
  L=1
  SPLIT_NOTE="one CPU: servers and load generators share CPU $SERVER_CPUS"
fi
WORKERS=$S
WRK_THREADS=$L
H2_THREADS=$((L < H2_CONNS ? L : H2_CONNS))
# B7 measures memory, not speed: its client opens connections from every CPU, many at a time.
HOLD_THREADS=$((NCPU < 4 ? 4 : NCPU > 16 ? 16 : NCPU))
SRV=(taskset -c "$SERVER_CPUS")
GEN=(taskset -c "$LOAD_CPUS")
log "$SPLIT_NOTE; nginx worker_processes $WORKERS; tarnwick sizes its pool from its CPU set"
LOAD_START=$(cut -d' ' -f1-3 /proc/loadavg)
if awk -v l="${LOAD_START%% *}" 'BEGIN { exit !(l > 1.0) }'; then
  log "warning: load average $LOAD_START before the runs: other work shares these CPUs, figures will be noisy"
fi

# ---- ports: free ones below the ephemeral range ---------------------------------------------

used_ports() {  # every local TCP port in use here, listening or not
  local f _ local_addr _rest
  for f in /proc/net/tcp /proc/net/tcp6; do
    [ -r "$f" ] || continue
    while read -r _ local_addr _rest; do
      [[ $local_addr == *:* ]] && echo $((16#${local_addr##*:}))
    done < <(tail -n +2 "$f")
  done
  return 0
}
pick_ports() {  # prints N distinct ports in 20000..32000 that no socket here uses
  local n=$1 used p got=()
  used=" $(used_ports | tr '\n' ' ') "
  while ((${#got[@]} < n)); do
    p=$((20000 + RANDOM % 12000))
    [[ $used == *" $p "* || " ${got[*]} " == *" $p "* ]] && continue
    got+=("$p")
  done
  echo "${got[@]}"
}
read -r TW_HTTP TW_HTTPS NG_HTTP NG_HTTPS <<<"$(pick_ports 4)"

# ---- inputs: the request body, the wrk script, the nginx certificate -----------------------

BODY="$WORK/body.json"
printf '%s' '{"name":"bench-cert-2027","command":"install","from-local-file":"/var/config/rest/downloads/bench-cert-2027.crt","description":"benchmark certificate","owner":"bench","options":[{"overwrite":true},{"checksum":null}]}' >"$BODY"
BODY_BYTES=$(wc -c <"$BODY")
cat >"$WORK/post.lua" <<EOF
wrk.method = "POST"
wrk.body = [[$(cat "$BODY")]]
wrk.headers["Content-Type"] = "application/json"
wrk.headers["X-Tarn-Auth-Token"] = "$TOKEN"
EOF

NGX="$WORK/nginx"
mkdir -p "$NGX"
chmod 755 "$NGX"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 30 \
  -subj /CN=localhost -addext subjectAltName=DNS:localhost,DNS:tarnwick \
  -keyout "$NGX/key.pem" -out "$NGX/cert.pem" 2>/dev/null || die "openssl could not make the nginx certificate"

# ---- the C client (B5 full handshakes, B6 start-up poller, B7 idle connections) ------------
# Its source is bench/probe.c, compiled afresh on every run.

PROBE="$WORK/probe"
cc -O2 -Wall -o "$PROBE" "$ROOT/bench/probe.c" -lssl -lcrypto -lpthread || die "could not compile the probe client"

# ---- the servers ----------------------------------------------------------------------------

shown() {  # ARGS...: a command as one line for the report, quoted, the temp dir as $WORK
  local out= arg q="'"
  for arg in "$@"; do
    arg=${arg//"$WORK"/\$WORK}
    arg=${arg//"$ROOT"\//}
    if [[ $arg =~ ^[][A-Za-z0-9_./:,=@%+\$|-]+$ ]]; then
      out+=" $arg"
    else
      out+=" $q${arg//$q/$q\\$q$q}$q"
    fi
  done
  printf '%s' "${out# }"
}

TW_CMD=("$BIN" --https-addr "127.0.0.1:$TW_HTTPS" --http-addr "127.0.0.1:$TW_HTTP")
NG_CMD=("$NGINX" -p "$NGX/" -c "$NGX/nginx.conf" -g 'daemon off;')

wait_ready() {  # PID PLAIN_PORT TLS_PORT: until both answer /healthz, at most 10 s
  local pid=$1 i
  for ((i = 0; i < 200; i++)); do
    kill -0 "$pid" 2>/dev/null || return 1
    if curl -sf -o /dev/null "http://127.0.0.1:$2/healthz" &&
      curl -sfk -o /dev/null "https://127.0.0.1:$3/healthz"; then
      kill -0 "$pid" 2>/dev/null && return 0
    fi
    sleep 0.05
  done
  return 1
}

children_of() {  # PID: the pids whose parent it is (nginx's workers)
  local f pid key value _
  for f in /proc/[0-9]*/status; do
    pid=${f#/proc/}
    pid=${pid%/status}
    while read -r key value _; do
      if [ "$key" = PPid: ]; then
        [ "$value" = "$1" ] && echo "$pid"
        break
      fi
    done 2>/dev/null <"$f" || true
  done
}
CLK_TCK=$(getconf CLK_TCK)
cpu_ticks() {  # PIDS...: user + system CPU of these processes (all their threads), in ticks
  local p total=0 rest f
  for p in "$@"; do
    rest=$(cat "/proc/$p/stat" 2>/dev/null) || continue
    rest=${rest##*) }  # past the command name
    read -r -a f <<<"$rest"
    total=$((total + f[11] + f[12]))  # fields 14 and 15 of stat: utime, stime
  done
  echo "$total"
}

PID=
start_server() {  # tarnwick|nginx: starts it pinned, sets PID, waits until it answers
  if [ "$1" = tarnwick ]; then
    "${SRV[@]}" "${TW_CMD[@]}" >>"$WORK/tarnwick.log" 2>&1 &
    PID=$!
    SERVER_PIDS+=("$PID")
    wait_ready "$PID" "$TW_HTTP" "$TW_HTTPS" || die "tarnwick did not come up: $(tail -3 "$WORK/tarnwick.log")"
  else
    "${SRV[@]}" "${NG_CMD[@]}" >>"$WORK/nginx.log" 2>&1 &
    PID=$!
    SERVER_PIDS+=("$PID")
    wait_ready "$PID" "$NG_HTTP" "$NG_HTTPS" || die "nginx did not come up: $(tail -3 "$WORK/nginx.log" "$NGX/error.log" 2>/dev/null)"
  fi
}

stop_server() {  # PID: ends it (nginx's master ends its workers) and reaps it
  kill "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
  local keep=() p
  for p in "${SERVER_PIDS[@]}"; do [ "$p" = "$1" ] || keep+=("$p"); done
  SERVER_PIDS=("${keep[@]}")
}

# The fixed reply nginx gives for the install POST: the very bytes tarnwick answers.
start_server tarnwick
TW_PID=$PID
code=$(curl -s -o "$WORK/cert-reply.txt" -w '%{http_code}' -X POST -H "X-Tarn-Auth-Token: $TOKEN" \
  -H 'Content-Type: application/json' --data-binary "@$BODY" "http://127.0.0.1:$TW_HTTP/mgmt/tm/sys/crypto/cert")
[ "$code" = 200 ] || die "tarnwick answered the install POST with $code"
grep -q '\$' "$WORK/cert-reply.txt" && die "the install reply holds a \$, which nginx would expand"
CERT_REPLY=$(sed -e 's/\\/\\\\/g' -e 's/"/\\"/g' "$WORK/cert-reply.txt" | awk 'BEGIN { ORS = "\\n" } { print }')
REPLY_BYTES=$(wc -c <"$WORK/cert-reply.txt")

if [ "$(id -u)" -eq 0 ]; then
  group=nogroup
  getent group nogroup >/dev/null || group=nobody
  USER_LINE="user nobody $group;"
else
  USER_LINE="# not root: the workers run as the invoking user"
fi
conf=$(<"$ROOT/bench/nginx.conf.template")
conf=${conf//@USER_LINE@/"$USER_LINE"}
conf=${conf//@WORKERS@/"$WORKERS"}
conf=${conf//@NOFILE@/"$NOFILE"}
conf=${conf//@DIR@/"$NGX"}
conf=${conf//@HTTP_PORT@/"$NG_HTTP"}
conf=${conf//@HTTPS_PORT@/"$NG_HTTPS"}
conf=${conf//@CERT_REPLY@/"$CERT_REPLY"}
printf '%s\n' "$conf" >"$NGX/nginx.conf"
"$NGINX" -t -q -p "$NGX/" -c "$NGX/nginx.conf" -g 'daemon off;' 2>"$WORK/nginx-t.log" ||
  die "nginx rejects the generated config: $(cat "$WORK/nginx-t.log")"
start_server nginx
NG_PID=$PID
TW_PROCS=("$TW_PID")
TW_THREADS=$(ls "/proc/$TW_PID/task" | wc -l)
mapfile -t NG_PROCS < <(echo "$NG_PID"; children_of "$NG_PID")
((${#NG_PROCS[@]} == WORKERS + 1)) || die "nginx runs ${#NG_PROCS[@]} processes, not master + $WORKERS workers"

# Both give the same bytes on both paths, over HTTP/1.1 and over HTTP/2.
fetch() {  # URL [curl args]: content type and body as bytes
  local url=$1
  shift
  curl -sk -D - -o "$WORK/fetch.body" "$@" "$url" | tr -d '\r' | awk -F': ' 'tolower($1) == "content-type" { print $2 }'
  od -An -c "$WORK/fetch.body"
}
for path in healthz cert; do
  for proto in h1 h2; do
    args=()
    [ "$path" = cert ] && args=(-X POST -H "X-Tarn-Auth-Token: $TOKEN" -H 'Content-Type: application/json' --data-binary "@$BODY")
    if [ "$proto" = h1 ]; then
      a=$(fetch "http://127.0.0.1:$TW_HTTP/${path/cert/mgmt/tm/sys/crypto/cert}" "${args[@]}")
      b=$(fetch "http://127.0.0.1:$NG_HTTP/${path/cert/mgmt/tm/sys/crypto/cert}" "${args[@]}")
    else
      a=$(fetch "https://127.0.0.1:$TW_HTTPS/${path/cert/mgmt/tm/sys/crypto/cert}" --http2 "${args[@]}")
      b=$(fetch "https://127.0.0.1:$NG_HTTPS/${path/cert/mgmt/tm/sys/crypto/cert}" --http2 "${args[@]}")
    fi
    [ "$a" = "$b" ] || die "replies differ on $path over $proto: tarnwick [$a] nginx [$b]"
  done
done
log "both servers answer /healthz (2 bytes) and the install POST ($REPLY_BYTES bytes) alike"

# ---- B1-B5: interleaved rounds --------------------------------------------------------------

declare -A SAMPLES CMDS
add_sample() { SAMPLES[$1]="${SAMPLES[$1]:-} $2"; }

wrk_rate() {  # OUTPUT FILE: Requests/sec, or nothing when any reply was not 2xx
  grep -q 'Non-2xx' "$1" && return 0
  awk '/^Requests\/sec:/ { print $2 }' "$1"
}
h2load_rate() {  # OUTPUT FILE: req/s of the run, or nothing unless every request succeeded
  awk '/^finished in/ { gsub(",", "", $4); rate = $4 }
       /^requests:/ { total = $2; ok = $8; failed = $10; errored = $12 }
       /^status codes:/ { bad = $5 + $7 + $9 }
       END { if (rate != "" && ok > 0 && failed == 0 && errored == 0 && bad == 0) print rate }' "$1"
}

# run_figure FIGURE SERVER: one measured run; prints nothing, records the sample
run_figure() {
  local fig=$1 who=$2 http https out="$WORK/run.out" rate cmd
  if [ "$who" = tarnwick ]; then http=$TW_HTTP https=$TW_HTTPS; else http=$NG_HTTP https=$NG_HTTPS; fi
  case $fig in
    B1) cmd=(wrk -t "$WRK_THREADS" -c "$WRK_CONNS" -d "${DUR}s" "http://127.0.0.1:$http/healthz") ;;
    B2) cmd=(wrk -t "$WRK_THREADS" -c "$WRK_CONNS" -d "${DUR}s" -s "$WORK/post.lua" "http://127.0.0.1:$http/mgmt/tm/sys/crypto/cert") ;;
    B3) cmd=(h2load -t "$H2_THREADS" -c "$H2_CONNS" -m "$H2_STREAMS" -D "$DUR" "https://127.0.0.1:$https/healthz") ;;
    B4) cmd=(h2load -t "$H2_THREADS" -c "$H2_CONNS" -m "$H2_STREAMS" -D "$DUR" -d "$BODY"
      -H "x-tarn-auth-token: $TOKEN" -H 'content-type: application/json' "https://127.0.0.1:$https/mgmt/tm/sys/crypto/cert") ;;
    B5) cmd=("$PROBE" churn "$https" "$CHURN_THREADS" "$DUR") ;;
    B5r) cmd=(wrk -t "$WRK_THREADS" -c "$WRK_CONNS" -d "${DUR}s" -H 'Connection: close' "https://127.0.0.1:$https/healthz") ;;
  esac
  CMDS[$fig]=$(shown "${GEN[@]}" "${cmd[@]}")
  local procs=("${TW_PROCS[@]}") t0 t1 n w0 w1
  [ "$who" = nginx ] && procs=("${NG_PROCS[@]}")
  t0=$(cpu_ticks "${procs[@]}")
  w0=$(date +%s%N)
  timeout $((DUR + 30)) "${GEN[@]}" "${cmd[@]}" >"$out" 2>&1 || true
  w1=$(date +%s%N)
  t1=$(cpu_ticks "${procs[@]}")
  case $fig in
    B1 | B2 | B5r) rate=$(wrk_rate "$out") n=$(awk '/ requests in / { print $1 }' "$out") ;;
    B3 | B4) rate=$(h2load_rate "$out") n=$(awk '/^requests:/ { print $8 }' "$out") ;;
    B5) rate=$(awk '$1 == "connections" && $4 * 1000 <= $2 { print $8 }' "$out") n=$(awk '$1 == "connections" { print $2 }' "$out") ;;
  esac
  if [ -z "$rate" ]; then
    log "$fig $who: no valid figure; the run said:"
    grep -E '^(finished|requests:|status codes|Requests/sec|Non-2xx|  Socket errors|connections)' "$out" >&2 || tail -5 "$out" >&2
    return 0
  fi
  add_sample "$fig/$who" "$rate"
  local us busy
  us=$(awk -v a="$t0" -v b="$t1" -v n="${n:-0}" -v hz="$CLK_TCK" 'BEGIN { if (n > 0) printf "%.2f", (b - a) * 1e6 / hz / n }')
  # How busy the server's cores were: below ~90%, something else (the load generator, other
  # work on the machine) set the pace.
  busy=$(awk -v a="$t0" -v b="$t1" -v w0="$w0" -v w1="$w1" -v hz="$CLK_TCK" -v s="$S" 'BEGIN { printf "%.0f", 100 * (b - a) / hz / ((w1 - w0) / 1e9) / s }')
  [ -n "$us" ] && add_sample "cpu$fig/$who" "$us"
  add_sample "busy$fig/$who" "$busy"
  printf '   %-4s %-8s %12.0f /s   server CPU %8s us per request, cores %3s%% busy\n' "$fig" "$who" "$rate" "${us:-?}" "$busy" >&2
}

FIGS=(B1 B2 B3 B4 B5 B5r)
[ "$MODE" = quick ] && FIGS=(B1 B2 B3 B4 B5)
log "warm-up, ${WARM}s per server and protocol (not recorded)"
for who in tarnwick nginx; do
  if [ "$who" = tarnwick ]; then http=$TW_HTTP https=$TW_HTTPS; else http=$NG_HTTP https=$NG_HTTPS; fi
  "${GEN[@]}" wrk -t "$WRK_THREADS" -c "$WRK_CONNS" -d "${WARM}s" "http://127.0.0.1:$http/healthz" >/dev/null 2>&1 || true
  "${GEN[@]}" h2load -t "$H2_THREADS" -c "$H2_CONNS" -m "$H2_STREAMS" -D "$WARM" "https://127.0.0.1:$https/healthz" >/dev/null 2>&1 || true
done
h2load -n 1 -c 1 "https://127.0.0.1:$TW_HTTPS/healthz" >"$WORK/tls-tw.txt" 2>&1 || true
h2load -n 1 -c 1 "https://127.0.0.1:$NG_HTTPS/healthz" >"$WORK/tls-ng.txt" 2>&1 || true
tls_of() { awk -F': ' '/^TLS Protocol|^Cipher|^Server Temp Key|^Application protocol/ { printf "%s%s", sep, $2; sep = ", " }' "$1"; }
TLS_TW=$(tls_of "$WORK/tls-tw.txt")
TLS_NG=$(tls_of "$WORK/tls-ng.txt")

for ((r = 1; r <= ROUNDS; r++)); do
  log "round $r of $ROUNDS"
  for fig in "${FIGS[@]}"; do
    # Odd rounds tarnwick first, even rounds nginx first: neither always runs warmer.
    if ((r % 2)); then order=(tarnwick nginx); else order=(nginx tarnwick); fi
    for who in "${order[@]}"; do run_figure "$fig" "$who"; done
  done
done
stop_server "$TW_PID"
stop_server "$NG_PID"

# ---- B6: from start to the first /healthz answered on both ports ----------------------------

log "B6: $STARTS starts of each server, interleaved"
CMDS[B6]="$(shown "${GEN[@]}" "$PROBE" start PLAIN_PORT TLS_PORT "$SERVER_CPUS" 10000 --) SERVER_COMMAND  # the server's command as above, without taskset"
for ((i = 1; i <= STARTS; i++)); do
  for who in tarnwick nginx; do
    if [ "$who" = tarnwick ]; then
      out=$("${GEN[@]}" "$PROBE" start "$TW_HTTP" "$TW_HTTPS" "$SERVER_CPUS" 10000 -- "${TW_CMD[@]}" 2>>"$WORK/tarnwick.log") || out=
    else
      out=$("${GEN[@]}" "$PROBE" start "$NG_HTTP" "$NG_HTTPS" "$SERVER_CPUS" 10000 -- "${NG_CMD[@]}" 2>>"$WORK/nginx.log") || out=
    fi
    if [ -z "$out" ]; then
      log "B6 $who: start $i gave no figure"
      continue
    fi
    read -r plain tls <<<"$out"
    both=$((plain > tls ? plain : tls))
    add_sample "B6/$who" "$(awk -v u="$both" 'BEGIN { printf "%.2f", u / 1000 }')"
    add_sample "B6p/$who" "$(awk -v u="$plain" 'BEGIN { printf "%.2f", u / 1000 }')"
    add_sample "B6t/$who" "$(awk -v u="$tls" 'BEGIN { printf "%.2f", u / 1000 }')"
  done
done

# ---- B7: resident memory, idle and with 5,000 idle connections ------------------------------

rss_kib() {  # PID: VmRSS of it and of every child it has (nginx's workers), in KiB
  local root=$1 total=0 f pid ppid rss key value _
  for f in /proc/[0-9]*/status; do
    pid=${f#/proc/}
    pid=${pid%/status}
    ppid= rss=0
    while read -r key value _; do
      case $key in
        PPid:) ppid=$value ;;
        VmRSS:) rss=$value ;;
      esac
    done 2>/dev/null <"$f" || continue
    if [ "$pid" = "$root" ] || [ "$ppid" = "$root" ]; then total=$((total + rss)); fi
  done
  echo "$total"
}

hold_conns() {  # MODE PORT COUNT: holds COUNT connections open; sets HOLD_PID once all are ready
  local out="$WORK/hold.out" i
  : >"$out"
  "$PROBE" hold "$1" "$2" "$3" "$HOLD_THREADS" 300 >"$out" 2>&1 &
  HOLD_PID=$!
  for ((i = 0; i < 1200; i++)); do
    grep -q '^ready' "$out" && break
    sleep 0.1
  done
  grep -q "^ready $3 failed 0" "$out" || {
    log "holding $3 $1 connections failed: $(cat "$out")"
    return 1
  }
}
release_conns() {
  kill "$HOLD_PID" 2>/dev/null || true
  wait "$HOLD_PID" 2>/dev/null || true
  HOLD_PID=
}

log "B7: resident memory, idle and with $HOLD idle connections"
CMDS[B7]="$(shown "$PROBE") hold plain|tls|h2 PORT $HOLD $HOLD_THREADS 300  # not pinned: it measures no speed"
for who in tarnwick nginx; do
  for mode in plain tls h2; do
    start_server "$who"
    pid=$PID
    if [ "$who" = tarnwick ]; then port=$TW_HTTP; [ "$mode" = plain ] || port=$TW_HTTPS
    else port=$NG_HTTP; [ "$mode" = plain ] || port=$NG_HTTPS; fi
    # Warm: a few hundred connections of the same kind, opened and closed, before the baseline.
    if hold_conns "$mode" "$port" 200; then release_conns; fi
    sleep 0.5
    base=$(rss_kib "$pid")
    [ "$mode" = plain ] && add_sample "B7idle/$who" "$base"
    if hold_conns "$mode" "$port" "$HOLD"; then
      sleep 0.5
      held=$(rss_kib "$pid")
      add_sample "B7$mode/$who" "$(awk -v a="$base" -v b="$held" -v n="$HOLD" 'BEGIN { printf "%.2f", (b - a) / n }')"
      printf '   B7 %-8s %-5s baseline %7d KiB, with %d held %8d KiB\n' "$who" "$mode" "$base" "$HOLD" "$held" >&2
    fi
    release_conns
    stop_server "$pid"
  done
done

# ---- the report -----------------------------------------------------------------------------

median() {  # numbers on stdin, one per line or space separated
  tr ' ' '\n' | awk 'NF' | sort -g | awk '{ v[NR] = $1 } END {
    if (NR == 0) exit
    if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}
med() { median <<<"${SAMPLES[$1]:-}"; }

TABLE="$WORK/table.md"
{
  echo "| figure | tarnwick | nginx | ratio | target | met |"
  echo "|---|---:|---:|---:|---|---|"
} >"$TABLE"
# row FIGURE LABEL UNIT KIND TARGET: KIND "higher" (ratio >= TARGET), "lower" (ratio <= TARGET),
# or "cap" (tarnwick's own figure <= TARGET, the unit's)
row() {
  local key=$1 label=$2 unit=$3 kind=$4 target=$5 a b ratio met tgt
  a=$(med "$key/tarnwick")
  b=$(med "$key/nginx")
  [ -z "$a$b" ] && [ "$kind" = info ] && return 0  # not measured in this mode
  ratio=$(awk -v a="$a" -v b="$b" 'BEGIN { if (a == "" || b == "" || b + 0 == 0) print "n/a"; else printf "%.2fx", a / b }')
  case $kind in
    higher) tgt=">= ${target}x nginx"; met=$(awk -v r="${ratio%x}" -v t="$target" 'BEGIN { print (r != "n/a" && r + 0 >= t) ? "yes" : "**no**" }') ;;
    lower) tgt="<= ${target}x nginx"; met=$(awk -v r="${ratio%x}" -v t="$target" 'BEGIN { print (r != "n/a" && r + 0 <= t) ? "yes" : "**no**" }') ;;
    cap) tgt="<= $target $unit"; met=$(awk -v a="$a" -v t="$target" 'BEGIN { print (a != "" && a + 0 <= t) ? "yes" : "**no**" }') ;;
    info) tgt="(no target)"; met="-" ;;
  esac
  fmt() { awk -v v="$1" -v u="$unit" 'BEGIN { if (v == "") print "n/a"; else if (u == "req/s" || u == "conn/s" || u == "KiB") printf "%.0f %s", v, u; else printf "%.2f %s", v, u }'; }
  echo "| $label | $(fmt "$a") | $(fmt "$b") | $ratio | $tgt | $met |" >>"$TABLE"
}
row B1 "B1 GET /healthz, HTTP/1.1 keep-alive" req/s higher 0.9
row B2 "B2 install POST, HTTP/1.1 keep-alive" req/s higher 0.6
row B3 "B3 GET /healthz, HTTP/2 over TLS" req/s higher 0.7
row B4 "B4 install POST, HTTP/2 over TLS" req/s higher 0.5
row B5 "B5 new TLS connections, full handshake, one request each" conn/s higher 1.0
row B5r "B5r new TLS connections, session resumed (wrk), one request each" conn/s info -
row B6 "B6 start to /healthz answered on both ports" ms lower 0.6
row B6p "B6 plain port alone" ms info -
row B6t "B6 TLS port alone" ms info -
row B7idle "B7 resident memory, idle (after a short warm-up)" KiB info -
row B7plain "B7 per idle HTTP/1.1 connection, plain" KiB/conn cap 8
row B7tls "B7 per idle HTTP/1.1 connection over TLS" KiB/conn cap 24
row B7h2 "B7 per idle HTTP/2 connection over TLS" KiB/conn cap 24

CPU_TABLE="$WORK/cpu-table.md"
{
  echo "| figure | tarnwick | nginx | ratio | server cores busy, tarnwick / nginx |"
  echo "|---|---:|---:|---:|---:|"
} >"$CPU_TABLE"
cpu_row() {  # FIGURE LABEL: median server CPU time per request, from /proc/PID/stat
  local a b ratio
  a=$(med "cpu$1/tarnwick")
  b=$(med "cpu$1/nginx")
  [ -z "$a$b" ] && return 0
  ratio=$(awk -v a="$a" -v b="$b" 'BEGIN { if (a == "" || b == "" || b + 0 == 0) print "n/a"; else printf "%.2fx", a / b }')
  fmt1() { awk -v v="$1" 'BEGIN { if (v == "") print "n/a"; else printf "%.1f us", v }'; }
  echo "| $2 | $(fmt1 "$a") | $(fmt1 "$b") | $ratio | $(med "busy$1/tarnwick")% / $(med "busy$1/nginx")% |" >>"$CPU_TABLE"
}
cpu_row B1 "B1 GET /healthz, HTTP/1.1"
cpu_row B2 "B2 install POST, HTTP/1.1"
cpu_row B3 "B3 GET /healthz, HTTP/2 over TLS"
cpu_row B4 "B4 install POST, HTTP/2 over TLS"
cpu_row B5 "B5 new TLS connection, full handshake"
cpu_row B5r "B5r new TLS connection, resumed"

CPU_MODEL=$(awk -F': *' '/^model name/ { print $2; exit }' /proc/cpuinfo)
T_END=$(date +%s)
REPORT="$ROOT/bench/RESULTS.md"
{
  echo "# tarnwick benchmark results"
  echo
  echo "Written by \`bash bench/run.sh$FLAG\` ($MODE run: $ROUNDS interleaved rounds of ${DUR}s runs, $STARTS starts for B6, $HOLD held connections for B7) on $(date -u '+%Y-%m-%d %H:%M UTC'), in $((T_END - T_START)) s."
  echo "Each figure is the median over the rounds; the ratio is tarnwick's median over nginx's: for"
  echo "B1-B5 higher is better, for B6 and B7 lower is. nginx answers the same two paths with fixed"
  echo "replies of the same bytes, from the same cores, as the ceiling for a tiny reply on this machine."
  echo
  cat "$TABLE"
  echo
  echo "Server CPU time per request (user + system, all threads; nginx: master + workers), the"
  echo "median over the same runs. Throughput on a shared machine moves with whatever else runs;"
  echo "this moves much less, and shows where a ratio comes from. The last column is the share of"
  echo "the $S server cores the server used during the run: well below 100%, the load generator or"
  echo "other work on the machine set the pace, and the throughput ratio says less."
  echo
  cat "$CPU_TABLE"
  echo
  echo "## Machine"
  echo
  echo "- tarnwick built from: $TREE (Release, \`cmake --preset release\`)"
  echo "- CPUs: $NCPU usable (\`nproc\`: $(nproc)), $CPU_MODEL; kernel $(uname -r); load average $LOAD_START at the start, $(cut -d' ' -f1-3 /proc/loadavg) at the end (above 1, other work shared the CPUs and the figures are noisier)"
  echo "- core split: $SPLIT_NOTE; nginx \`worker_processes $WORKERS\`; tarnwick sizes its thread pool from its CPU set: it ran $TW_THREADS threads (a pool of $S, the start-up thread, the plain listener's)"
  echo "- $("$NGINX" -v 2>&1), $(wrk -v 2>&1 | head -1 | cut -d' ' -f1-2), $(h2load --version 2>&1 | head -1), $(openssl version | cut -d' ' -f1-2)"
  echo "- TLS as negotiated by h2load: tarnwick $TLS_TW; nginx $TLS_NG"
  echo "- request body for B2/B4: $BODY_BYTES bytes of JSON; reply: $REPLY_BYTES bytes, the same from both servers (checked before the runs)"
  echo
  echo "## Commands"
  echo
  echo "Ports are picked free at each run; here as they were. \`probe\` is the small C client that"
  echo "bench/run.sh compiles into its temp dir (B5's full handshakes, B6's start-up poller, B7's held connections)."
  echo
  echo '```'
  echo "tarnwick: $(shown "${SRV[@]}" "${TW_CMD[@]}")"
  echo "nginx:    $(shown "${SRV[@]}" "${NG_CMD[@]}")"
  for fig in B1 B2 B3 B4 B5 B5r B6 B7; do
    if [ -n "${CMDS[$fig]:-}" ]; then echo "$fig: ${CMDS[$fig]}"; fi
  done
  echo '```'
  echo
  echo "\$WORK is the script's temp dir. \$WORK/post.lua, B2's wrk script:"
  echo
  echo '```lua'
  cat "$WORK/post.lua"
  echo '```'
  echo
  echo "\$WORK/nginx/nginx.conf is bench/nginx.conf.template with its @NAMES@ filled in: the ports,"
  echo "\`worker_processes $WORKERS\`, \`${USER_LINE#\# }\`, and for the install POST a \`return 200\`"
  echo "of the $REPLY_BYTES bytes tarnwick answered."
  echo
  echo "B2 and B4 send the same $BODY_BYTES-byte body with the token header. B5 is each of $CHURN_THREADS client threads in turn: connect, a full TLS"
  echo "handshake (the client keeps no sessions), GET /healthz with \`Connection: close\`, the reply read to"
  echo "the server's close; each client thread has an OpenSSL library context of its own, so that the"
  echo "client's own locks do not set the rate. B5r is wrk with \`Connection: close\`: wrk reconnects after each reply and resumes"
  echo "the TLS session. B6 is the time from fork to the first 200 \"ok\" on each port, one poller thread per"
  echo "port retrying every 50 us; the figure is the later of the two. B7 counts VmRSS (nginx: master plus"
  echo "workers) after 200 connections of the same kind were opened and closed, then with $HOLD held open"
  echo "after one request each; KiB per connection is the difference over $HOLD."
  echo
  echo "## Samples"
  echo
  for key in $(printf '%s\n' "${!SAMPLES[@]}" | sort); do echo "- $key:${SAMPLES[$key]}"; done
} >"$REPORT"

echo
cat "$TABLE"
echo
echo "server CPU per request:"
cat "$CPU_TABLE"
echo
echo "$SPLIT_NOTE; $MODE run in $((T_END - T_START)) s; written to bench/RESULTS.md"
