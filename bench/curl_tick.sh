#!/bin/bash
# What users run instead of a daemon: a loop that calls the curl command line,
# so every tick pays for a fresh process and a fresh TLS handshake. It does the
# daemon's work: a lookup every tick and, on a change, a listing and an update
# per record, with the same log lines. Nothing but curl is started: the JSON is
# scanned with bash's own patterns and the pacing waits in a builtin.
#
#   curl_tick.sh PERIOD_S CYCLES ECHO_URL API_BASE LOGIN_TOKEN DOMAIN PREFIX [DOMAIN PREFIX]...
#
# Proxies and SSL_CERT_FILE come from the environment, as curl reads them. With
# CURL_TICK_TIMES set it prints bash's `times` (its own and its children's
# CPU so far) on standard output after every tick, for the measuring script.
set -u
if [ $# -lt 7 ] || [ $((($# - 5) % 2)) -ne 0 ]; then
  echo "usage: $0 PERIOD_S CYCLES ECHO_URL API_BASE LOGIN_TOKEN DOMAIN PREFIX [DOMAIN PREFIX]..." >&2
  exit 2
fi
period=$1 cycles=$2 echo_url=$3 api_base=$4 token=$5
shift 5
records=("$@")
last=

log() {
  local stamp
  printf -v stamp '%(%Y/%m/%d %H:%M:%S)T' -1
  printf '%s %s\n' "$stamp" "$1" >&2
}

# The value of "key" in the flat JSON object $2, into $field; 1 when absent.
field_of() {
  local re="\"$1\"[ ]*:[ ]*\"([^\"]*)\""
  [[ $2 =~ $re ]] || return 1
  field=${BASH_REMATCH[1]}
}

set_record() {  # domain prefix address
  local list rest item id line value
  list=$(curl -sS -m 10 --compressed --data-urlencode "domain=$1" --data-urlencode format=json \
    --data-urlencode "login_token=$token" "${api_base}Record.List") || return 1
  field_of code "$list" && [ "$field" = 1 ] || return 1
  rest=${list#*\"records\"}
  while [[ $rest == *\{* ]]; do
    rest=${rest#*\{}
    item=${rest%%\}*}
    rest=${rest#*\}}
    field_of name "$item" && [ "$field" = "$2" ] || continue
    field_of type "$item" && [ "$field" = A ] || continue
    field_of id "$item" && [ -n "$field" ] || return 1
    id=$field
    field_of line "$item" && line=$field || return 1
    field_of value "$item" && value=$field || return 1
    [ "$value" = "$3" ] && return 0
    list=$(curl -sS -m 10 --compressed --data-urlencode "domain=$1" \
      --data-urlencode format=json --data-urlencode "login_token=$token" \
      --data-urlencode "record_id=$id" --data-urlencode "record_line=$line" \
      --data-urlencode "sub_domain=$2" --data-urlencode "value=$3" \
      "${api_base}Record.Ddns") || return 1
    field_of code "$list" && [ "$field" = 1 ]
    return
  done
  return 1
}

tick() {
  local ip i
  ip=$(curl -sS -m 10 "$echo_url") || return
  ip=${ip//[$' \t\r\n']/}
  [[ $ip =~ ^[0-9.]+$|^[0-9A-Fa-f:.]+$ ]] || return
  if [ "$ip" = "$last" ]; then
    log "公网IP：${ip}，没有变化"
    return
  fi
  for ((i = 0; i < ${#records[@]}; i += 2)); do
    if set_record "${records[i]}" "${records[i + 1]}" "$ip"; then
      log "公网IP：${ip}，域名记录：${records[i + 1]}.${records[i]}，刷新成功"
      last=$ip
    else
      log "公网IP：${ip}，域名记录：${records[i + 1]}.${records[i]}，刷新失败"
    fi
  done
}

# Microseconds of the wall clock, into $now, without starting a process.
micros() {
  local t=${EPOCHREALTIME/[.,]/}
  now=$((10#$t))
}

# A descriptor that never becomes readable: `read -t` on it is a builtin sleep.
exec {never}<> <(:)
micros
next=$now
for ((n = 1; n <= cycles; n++)); do
  tick
  if [ -n "${CURL_TICK_TIMES:-}" ]; then
    echo "tick $n"
    times
  fi
  [ "$n" -eq "$cycles" ] && break
  next=$((next + period * 1000000))
  for ((wait = 0; wait < 1000; wait++)); do
    micros
    left=$((next - now))
    [ "$left" -gt 0 ] || break
    printf -v fraction '%06d' $((left % 1000000))
    read -r -t "$((left / 1000000)).$fraction" -u "$never" && break
  done
done
