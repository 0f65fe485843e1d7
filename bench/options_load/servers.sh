# The servers of the benchmarks' scripts, sourced by them: Kamailio answering OPTIONS statelessly
# or through a transaction, the server on its default configuration with free ports, the wait
# until one answers; for the call benchmarks fake_platform and the server joined to it.

# A port free for UDP and TCP both (the server listens on both).
free_port() {
  python3 - <<'PY'
import socket
while True:
    u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); u.bind(("127.0.0.1", 0))
    port = u.getsockname()[1]
    t = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    try:
        t.bind(("127.0.0.1", port))
        break
    except OSError:
        pass
print(port)
PY
}

# All processes of a server (Kamailio forks its workers).
tree() { echo "$1"; pgrep -P "$1" || true; }

# kamailio_config FILE PORT stateless|stateful CHILDREN: a 200 to everything but ACK, by
# sl_send_reply, or by t_newtran and t_reply (a server transaction per request, kept for its
# timer like ours).
kamailio_config() {
  local file=$1 port=$2 mode=$3 children=$4 mods route tm=""
  mods=$(dirname "$(dpkg -L kamailio | grep '/modules/sl.so$' | head -1)")
  if [ "$mode" = stateful ]; then
    tm='loadmodule "tm.so"'
    route='  if (!t_newtran()) { sl_reply_error(); exit; }
  t_reply("200", "OK");'
  else
    route='  sl_send_reply("200", "OK");'
  fi
  cat >"$file" <<CFG
#!KAMAILIO
debug=1
log_stderror=yes
children=$children
listen=udp:127.0.0.1:$port
mpath="$mods/"
loadmodule "sl.so"
$tm
request_route {
  if (method == "ACK") exit;
$route
  exit;
}
CFG
}

# Kamailio's own allocator (tlsf, for private and shared memory): its Debian default is several
# times slower here, and the faster peer is the stricter comparison.
kamailio_args=(-DD -E -x tlsf -X tlsf)
# The stateful one keeps each transaction for its wait timer (5 s) in shared memory: 64 MB, the
# default, runs out from about 2 000/s.
kamailio_tm_args=(-m 4096)

# server_config SRC_DIR WORK SIP_PORT: the default configuration with free ports and the
# storage in WORK, service log at error level, written to WORK/server.yml.
server_config() {
  python3 - "$1/config/default/config.yml" "$2/server.yml" "$3" "$(free_port)" "$(free_port)" \
    "$(free_port)" "$2" <<'PY'
import re, sys
src, dst, sip, public, local, grpc, work = sys.argv[1:]
values = {("SIP", "SipPort"): sip, ("HTTP", "PublicPort"): public, ("HTTP", "LocalPort"): local,
          ("GRPC", "Port"): grpc, ("Log", "Level"): "2"}
section, out = None, []
for line in open(src):
    top = re.match(r"^(\w+):", line)
    if top:
        section = top.group(1)
    key = re.match(r"^  (\w+):", line)
    if key and (section, key.group(1)) in values:
        line = f"  {key.group(1)}: {values[(section, key.group(1))]}\n"
    elif key and section == "Database":
        line = f"  {key.group(1)}: {work}/db-{key.group(1)}.yml\n"
    out.append(line)
open(dst, "w").write("".join(out))
PY
}

# wait_up SECONDS PORT...: returns once each server answers one OPTIONS (or SECONDS passed).
wait_up() {
  python3 - "$@" <<'PY'
import socket, sys, time
limit = time.monotonic() + float(sys.argv[1])
for port in map(int, sys.argv[2:]):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.settimeout(0.2)
    s.bind(("127.0.0.1", 0))
    here = s.getsockname()[1]
    msg = (f"OPTIONS sip:x@127.0.0.1:{port} SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:{here};branch=z9hG4bK-up{port}\r\n"
           f"From: <sip:a@b>;tag=1\r\nTo: <sip:x@y>\r\nCall-ID: up{port}\r\nCSeq: 1 OPTIONS\r\nContent-Length: 0\r\n\r\n").encode()
    while time.monotonic() < limit:
        s.sendto(msg, ("127.0.0.1", port))
        try:
            s.recv(4096); break
        except socket.timeout:
            pass
PY
}

# platform_start FAKE_PLATFORM CORES WORK: fake_platform on CORES with the script
# WORK/script.json, its commands read from the pipe WORK/platform.in (held open on the
# descriptor $platform_fd: the fake runs until platform_stop), its lines in WORK/platform.out;
# sets platform_pid, platform_grpc and platform_signalling.
platform_start() {
  local binary=$1 cores=$2 work=$3
  rm -f "$work/platform.in"
  mkfifo "$work/platform.in"
  taskset -c "$cores" "$binary" "$work/script.json" <"$work/platform.in" >"$work/platform.out" 2>&1 &
  platform_pid=$!
  exec {platform_fd}>"$work/platform.in"
  for _ in $(seq 100); do grep -q '"ready":true' "$work/platform.out" 2>/dev/null && break; sleep 0.1; done
  platform_grpc=$(python3 -c 'import json,sys; print(json.loads(open(sys.argv[1]).readline())["grpc_port"])' "$work/platform.out")
  platform_signalling=$(python3 -c 'import json,sys; print(json.loads(open(sys.argv[1]).readline())["signalling_url"])' \
    "$work/platform.out")
}

# platform_stop: the end of the fake's commands, which ends it.
platform_stop() {
  exec {platform_fd}>&-
  wait "$platform_pid" 2>/dev/null
}

# platform_server_start SERVER SRC_DIR CORES WORK LEVEL [KEY=VALUE...]: the server on CORES, on
# its default configuration with free ports, fake_platform (platform_start) as its platform and
# signalling service, log level LEVEL, the keys given set (the first of each name; a key the file
# lacks given as SECTION.KEY=VALUE goes at the top of that section), its storage
# files in WORK and its log in WORK/server.log; sets server_pid, sip_port and public_port
# (/metrics) and returns once its SIP port is bound.
platform_server_start() {
  local binary=$1 src=$2 cores=$3 work=$4 level=$5
  shift 5
  sip_port=$(free_port)
  public_port=$(free_port)
  python3 - "$src/config/default/config.yml" "$work" "$sip_port" "$platform_grpc" "$(free_port)" "$public_port" \
    "$(free_port)" "$platform_signalling" "$level" "$@" >"$work/config.yml" <<'PY'
import sys
src, work, sip, grpc, local, public, grpc_serve, signalling, level = sys.argv[1:10]
values = {"SipPort": sip, "MinSipUdpPort": "20000", "MaxSipUdpPort": "29999", "MinLocalUdpPort": "30000",
          "MaxLocalUdpPort": "34999", "LocalPort": local, "PublicPort": public, "Port": grpc_serve,
          "GwAddress": f'["127.0.0.1:{grpc}"]', "MKAdresses": f'["127.0.0.1:{grpc}"]', "Level": level,
          "Settings": f"{work}/settings.yml", "Users": f"{work}/users.yml",
          "CallProfiles": f"{work}/call_profiles.yml", "Trunks": f"{work}/trunks.yml", "URL": signalling}
added = {}  # section: [(key, value)]
for arg in sys.argv[10:]:
    key, value = arg.split("=", 1)
    if "." in key:
        section, key = key.split(".", 1)
        added.setdefault(section, []).append((key, value))
    else:
        values[key] = value
done = set()
for line in open(src):
    key = line.strip().split(":")[0]
    if key in values and key not in done:
        indent = line[: len(line) - len(line.lstrip())]
        line = f"{indent}{key}: {values[key]}\n"
        done.add(key)
    sys.stdout.write(line)
    if line == line.lstrip() and key in added:
        for k, v in added.pop(key):
            sys.stdout.write(f"  {k}: {v}\n")
PY
  taskset -c "$cores" "$binary" -config "$work/config.yml" -cf "$src/config/default" >"$work/server.log" 2>&1 &
  server_pid=$!
  for _ in $(seq 200); do [ -n "$(ss -Hlun "sport = :$sip_port")" ] && break; sleep 0.1; done
}
