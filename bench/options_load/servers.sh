# The servers that answer OPTIONS in bench/options_load and bench/options_cost, sourced by their
# scripts: Kamailio answering statelessly or through a transaction, the server on its default
# configuration with free ports, and the wait until one answers.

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
