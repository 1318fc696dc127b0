#!/usr/bin/env bash
# Scans a tarnwick binary's HTTPS port with testssl (Debian's testssl.sh) and fails on any
# finding it rates LOW or worse, or as a scan warning, or whose text says vulnerable or
# NOT ok, except the findings below that follow from the self-signed test certificate.
#
#   scripts/testssl.sh [BINARY]   BINARY defaults to the Release build (built here first)
#
# Bounded: each connection and each openssl call gives up after 5 s, a scan after 5 minutes
# (it takes about one). A scan whose only findings are checks testssl could not finish (WARN)
# is run once more. The CSV report is kept as $TESTSSL_REPORT when that is set.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/start-binary.sh

command -v testssl >/dev/null || { echo "testssl.sh: no testssl (scripts/install-deps.sh test)" >&2; exit 1; }
binary=${1:-$(release_binary)}

# Findings that say only that the certificate is a self-signed one for a test server, by
# testssl's id. The certificate is made at every start and stays as it is.
declare -A expected=(
  [cert_chain_of_trust]="self-signed: it chains to no trusted root, by design"
  [cert_trust]="scanned by IP address; the certificate names tarnwick and localhost only"
  [cert_revocation]="no CRL or OCSP address: a self-signed certificate has no issuer to revoke it"
  [cert_serialNumberLen]="serial 1: serial entropy guards a CA's issuance, and no CA issues this one"
  [certificate_transparency]="no SCTs: only certificates that CAs issue are logged"
  [DNS_CAArecord]="CAA names the CAs that may issue for a domain; none issues this one"
  [HSTS]="no HSTS: it would pin a host name to HTTPS in browsers; clients of a test server are not"
  [engine_problem]="the scanner's own openssl lacks the GOST engine: says nothing about the server"
)

work=$(mktemp -d)
trap 'stop_tarnwick; rm -rf "$work"' EXIT
start_tarnwick "$binary"

# One scan and its verdict: sets bad (findings past the list) and warned (of those, how many
# are WARN: testssl could not finish a check, which says nothing about the server).
scan() {
  local status=0
  rm -f "$work/testssl.csv"
  timeout 300 testssl --quiet --color 0 --warnings off --nodns none --connect-timeout 5 \
    --openssl-timeout 5 --csvfile "$work/testssl.csv" "127.0.0.1:$https_port" \
    >"$work/out.txt" 2>&1 || status=$?
  [ -n "${TESTSSL_REPORT:-}" ] && [ -f "$work/testssl.csv" ] && cp "$work/testssl.csv" "$TESTSSL_REPORT"
  # testssl's exit status counts findings, so only a time-out or a missing report is a failed
  # run.
  if ((status == 124)) || ! [ -s "$work/testssl.csv" ]; then
    tail -20 "$work/out.txt" >&2
    echo "testssl.sh: the scan did not complete (exit $status)" >&2
    exit 1
  fi
  bad=0 warned=0 allowed=0
  local id severity finding flagged
  # CSV: "id","host/ip","port","severity","finding","cve","cwe"
  while IFS=$'\t' read -r id severity finding; do
    flagged=0
    case $severity in LOW | MEDIUM | HIGH | CRITICAL | WARN) flagged=1 ;; esac
    shopt -s nocasematch
    [[ $finding == *vulnerable* && $finding != *"not vulnerable"* ]] && flagged=1
    shopt -u nocasematch
    [[ $finding == *"NOT ok"* ]] && flagged=1
    ((flagged)) || continue
    if [ -n "${expected[$id]:-}" ]; then
      allowed=$((allowed + 1))
      echo "  expected: $id ($severity): $finding -- ${expected[$id]}"
    else
      bad=$((bad + 1))
      [ "$severity" = WARN ] && warned=$((warned + 1))
      echo "  FINDING:  $id ($severity): $finding" >&2
    fi
  done < <(awk -F'","' 'NR > 1 { sub(/^"/, "", $1); print $1 "\t" $4 "\t" $5 }' "$work/testssl.csv")
}

scan
# A check that could not connect (a loaded CI host) gets one more scan; a real finding fails
# at once.
if ((bad && bad == warned)); then
  echo "testssl.sh: $warned check(s) could not finish; scanning once more" >&2
  scan
fi
if ((bad)); then
  echo "testssl.sh: $bad finding(s) rated LOW or worse, vulnerable or NOT ok" >&2
  exit 1
fi
echo "testssl: no findings beyond the $allowed that follow from the self-signed test certificate"
