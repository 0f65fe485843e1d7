"""The media figures of bench/call_capacity/run, one line each.

  figures.py fake WHAT BEFORE AFTER
      the packets the fake's peers received on a mid in the window against those sent in it:
      BEFORE and AFTER are its received_counts lines at the window's two edges; per call heard
      at the start, the packets sent are the span of sequence numbers between the last packets
      seen at the edges (the senders number consecutively and the server keeps their steps).
  figures.py endpoint WHAT PCAP PORT ASKED KEY_REQUESTS
      from a capture of SIPp's video port PORT and the RTCP port after it over the window: per
      call (the server's source port) the RTP packets against the span of their sequence
      numbers; then the RTCP PLIs and FIRs that reached the RTCP port, beside the calls whose
      key frame the platform asked (ASKED) and the key-frame requests that reached the
      transcoder outputs (KEY_REQUESTS).
"""
import json
import struct
import sys


def lost(what, got, sent):
    if not sum(sent):
        print(f"  {what}: no packet of any of the {len(got)} calls")
        return
    worst = max((1 - g / s for g, s in zip(got, sent) if s), default=0)
    print(f"  {what}: {sum(got)} packets of {sum(sent)} sent ({100 * (1 - sum(got) / sum(sent)):.3f} % lost),"
          f" the worst call {100 * worst:.3f} % lost, {len(got)} calls")


def fake(what, before_path, after_path):
    before, after = json.load(open(before_path)), json.load(open(after_path))
    got, sent = [], []
    for i, n in enumerate(before["counts"]):
        if n > 0:
            got.append(after["counts"][i] - n)
            sent.append((after["last_sequences"][i] - before["last_sequences"][i]) & 0xFFFF)
    lost(what, got, sent)


def endpoint(what, pcap, port, asked, key_requests):
    data, port = open(pcap, "rb").read(), int(port)
    rtp = {}   # server's port: [packets, first extended sequence number, last]
    rtcp = {}  # server's port: [PLIs, FIRs]
    at = 24  # a classic capture of lo: Ethernet frames
    while at + 16 <= len(data):
        caplen = struct.unpack("<I", data[at + 8:at + 12])[0]
        frame = data[at + 16:at + 16 + caplen]
        at += 16 + caplen
        ip = frame[14:]
        udp = ip[(ip[0] & 15) * 4:]
        if len(udp) < 8 + 8:
            continue
        sport, dport = struct.unpack("!HH", udp[:4])
        body = udp[8:]
        if dport == port + 1:  # walk the compound packet as far as it was captured
            c = rtcp.setdefault(sport, [0, 0])
            while len(body) >= 4:
                if body[1] == 206 and body[0] & 31 in (1, 4):
                    c[0 if body[0] & 31 == 1 else 1] += 1
                body = body[(struct.unpack("!H", body[2:4])[0] + 1) * 4:]
            continue
        seq = struct.unpack("!H", body[2:4])[0]
        c = rtp.setdefault(sport, [0, seq, seq])
        seq = c[2] + ((seq - c[2] + 0x8000) & 0xFFFF) - 0x8000  # extended, beside the last
        c[1], c[2] = min(c[1], seq), max(c[2], seq)
        c[0] += 1
    lost(what, [c[0] for c in rtp.values()], [c[2] - c[1] + 1 for c in rtp.values()])
    plis = [c[0] for c in rtcp.values()]
    print(f"  key frames asked by the platform (a PLI on mid 3 of {asked or 0} calls, halfway): {sum(plis)} RTCP PLIs"
          f" reached SIPp's video RTCP port from {sum(1 for n in plis if n)} calls"
          f" ({sum(c[1] for c in rtcp.values())} FIRs), {key_requests} key-frame requests reached the transcoder outputs")


if __name__ == "__main__":
    {"fake": fake, "endpoint": endpoint}[sys.argv[1]](*sys.argv[2:])
