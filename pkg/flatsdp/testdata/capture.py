#!/usr/bin/env python3
"""Captures the SDP offers that real SIP peers put in their first INVITE.

Each peer runs with a throw-away config folder, a time limit, and talks only to a UDP
socket on 127.0.0.1 that this script opened on a free port. The offer body is written
to corpus/<peer>.sdp beside this script. Run it by hand after a peer upgrade and commit
what changed; the tests only read the committed files.
"""
import os
import shutil
import socket
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "corpus")
LIMIT = 15  # seconds a peer may take to send its INVITE


def free_udp_port():
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def wait_invite(sock):
    """Returns the body of the first INVITE that arrives, or None."""
    sock.settimeout(LIMIT)
    try:
        while True:
            data, _ = sock.recvfrom(65535)
            if not data.startswith(b"INVITE "):
                continue
            head, _, body = data.partition(b"\r\n\r\n")
            if body:
                return body
    except socket.timeout:
        return None


def run_peer(name, make_cmd):
    listener = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    listener.bind(("127.0.0.1", 0))
    target = listener.getsockname()[1]
    work = tempfile.mkdtemp(prefix="sdp-capture-")
    env = dict(os.environ, HOME=work)
    try:
        cmd = make_cmd(work, target)
        proc = subprocess.Popen(cmd, cwd=work, env=env, stdin=subprocess.PIPE,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        body = wait_invite(listener)
        proc.kill()
        proc.wait(timeout=LIMIT)
    finally:
        listener.close()
        shutil.rmtree(work, ignore_errors=True)
    if body is None:
        print(f"{name}: no INVITE within {LIMIT} s", file=sys.stderr)
        return False
    with open(os.path.join(OUT, name + ".sdp"), "wb") as f:
        f.write(body)
    print(f"{name}: {len(body)} bytes")
    return True


def sipp(scenario):
    def cmd(work, target):
        # uac_pcap names its media file relative to the working folder.
        os.symlink("/usr/share/sip-tester", os.path.join(work, "pcap"))
        return ["timeout", str(LIMIT), "sipp", "-sn", scenario, f"127.0.0.1:{target}",
                "-i", "127.0.0.1", "-p", str(free_udp_port()), "-mp", str(free_udp_port()),
                "-m", "1", "-nostdin", "-timeout", f"{LIMIT}s", "-trace_err"]
    return cmd


BARESIP_CONFIG = """\
poll_method epoll
sip_listen 127.0.0.1:{port}
module_path /usr/lib/baresip/modules
module g711.so
module g722.so
module opus.so
module ausine.so
module aufile.so
{extra_modules}
module_app account.so
module_app menu.so
audio_source ausine,440
audio_player aufile,/dev/null
{video}
rtp_ports {rtp}-{rtp_end}
"""


def baresip(video, encryption):
    def cmd(work, target):
        port = free_udp_port()
        rtp = free_udp_port() & ~1
        extra = []
        video_lines = ""
        if video:
            extra += ["module fakevideo.so", "module vp8.so", "module vp9.so"]
            video_lines = "video_source fakevideo,nil\nvideo_display fakevideo,nil"
        if encryption:
            extra.append("module srtp.so")
        with open(os.path.join(work, "config"), "w") as f:
            f.write(BARESIP_CONFIG.format(port=port, extra_modules="\n".join(extra),
                                          video=video_lines, rtp=rtp, rtp_end=rtp + 9))
        account = "<sip:capture@127.0.0.1>;regint=0"
        if encryption:
            account += ";mediaenc=srtp-mand"
        with open(os.path.join(work, "accounts"), "w") as f:
            f.write(account + "\n")
        return ["baresip", "-4", "-f", work, "-t", str(LIMIT),
                "-e", f"/dial sip:room@127.0.0.1:{target}"]
    return cmd


LINPHONERC = """\
[sip]
sip_port={port}
sip_tcp_port=-1
sip_tls_port=-1
contact="capture" <sip:capture@127.0.0.1>
[rtp]
audio_rtp_port={rtp}
video_rtp_port={video_rtp}
[net]
ipv6=0
[sound]
capture_dev_id=
playback_dev_id=
[video]
capture=0
display=0
automatically_initiate=1
automatically_accept=1
"""


def linphonec(video):
    def cmd(work, target):
        rc = os.path.join(work, "linphonerc")
        with open(rc, "w") as f:
            f.write(LINPHONERC.format(port=free_udp_port(), rtp=free_udp_port() & ~1,
                                      video_rtp=free_udp_port() & ~1))
        args = ["timeout", str(LIMIT), "linphonec", "-c", rc, "-d", "0",
                "-s", f"sip:room@127.0.0.1:{target}"]
        if video:
            args.append("-V")
        return args
    return cmd


PEERS = {
    "sipp_uac": sipp("uac"),
    "sipp_uac_pcap": sipp("uac_pcap"),
    "baresip_audio": baresip(video=False, encryption=False),
    "baresip_video": baresip(video=True, encryption=False),
    "baresip_srtp": baresip(video=False, encryption=True),
    # liblinphone 5.1 opens no SIP transport on machines where it finds no usable network
    # (its "ports" command prints "sip port = 0"); these two then time out.
    "linphonec_audio": linphonec(video=False),
    "linphonec_video": linphonec(video=True),
}


def main():
    os.makedirs(OUT, exist_ok=True)
    wanted = sys.argv[1:] or list(PEERS)
    ok = all([run_peer(name, PEERS[name]) for name in wanted])
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
