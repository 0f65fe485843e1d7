#!/usr/bin/env python3
"""Checks of the media a relay run carried, for test/sipp/relay_run.

  tone RECEIVED CODEC PT HZ   the packets (of payload type PT; -1: the most common one) the fake platform's peer received on a mid (the
                              JSON line of its "received" command) decode, through GStreamer's
                              depayloader and decoder of CODEC (pcmu, opus), to a tone of HZ:
                              its power above 100 times that of 2/3 HZ.
  line FIELDS STEP RATE       the stream to the endpoint as tshark read it from lo (fields:
                              time, SSRC, sequence, timestamp): one sequence line with nothing
                              lost and no step back; within one source the timestamps STEP
                              apart; across a change of source (an IVR prompt and back) RATE
                              ticks per millisecond passed, within 10 ms.
"""
import json
import os
import struct
import subprocess
import sys
import tempfile
import wave

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fakes", "platform"))
from tone_power import power  # noqa: E402


def write_pcap(path, packets, spacing_us=20000, times_us=None):
    """The RTP packets as UDP datagrams 127.0.0.1:5000 -> :5002, 20 ms (spacing_us) apart, or
    each at its time in times_us (microseconds from the first)."""
    with open(path, "wb") as f:
        f.write(struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 65535, 1))
        for i, rtp in enumerate(packets):
            udp = struct.pack("!HHHH", 5000, 5002, 8 + len(rtp), 0) + rtp
            ip = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(udp), 0, 0, 64, 17, 0,
                             bytes([127, 0, 0, 1]), bytes([127, 0, 0, 1]))
            frame = b"\x00" * 12 + b"\x08\x00" + ip + udp
            usec = times_us[i] if times_us else i * spacing_us
            f.write(struct.pack("<IIII", usec // 1000000, usec % 1000000, len(frame), len(frame)))
            f.write(frame)


def tone(received, codec, pt, hz):
    packets = [bytes.fromhex(p) for p in json.loads(open(received).read())["packets"]]
    packets = [p for p in packets if len(p) > 12]
    if pt < 0:  # the payload type most packets carry
        kinds = [p[1] & 0x7F for p in packets]
        pt = max(set(kinds), key=kinds.count) if kinds else 0
    packets = [p for p in packets if p[1] & 0x7F == pt]
    if len(packets) < 50:
        print(f"only {len(packets)} packets of payload type {pt}", file=sys.stderr)
        return False
    caps = {"pcmu": f"media=audio,clock-rate=8000,encoding-name=PCMU,payload={pt}",
            "opus": f"media=audio,clock-rate=48000,encoding-name=OPUS,payload={pt}"}[codec]
    chain = {"pcmu": "rtppcmudepay ! mulawdec", "opus": "rtpopusdepay ! opusdec"}[codec]
    with tempfile.TemporaryDirectory() as scratch:
        pcap, wav = os.path.join(scratch, "in.pcap"), os.path.join(scratch, "out.wav")
        write_pcap(pcap, packets)
        run = subprocess.run(["gst-launch-1.0", "-q", "filesrc", f"location={pcap}", "!", "pcapparse", "!",
                              f"application/x-rtp,{caps}", "!", *chain.split(), "!", "audioconvert", "!",
                              "audio/x-raw,format=S16LE,channels=1", "!", "wavenc", "!", "filesink",
                              f"location={wav}"], capture_output=True, text=True, timeout=60)
        if run.returncode != 0:
            print(run.stdout + run.stderr, file=sys.stderr)
            return False
        with wave.open(wav) as w:
            rate = w.getframerate()
            raw = w.readframes(w.getnframes())
    samples = struct.unpack(f"<{len(raw) // 2}h", raw)[rate // 2:]  # past a decoder's start
    want, other = power(samples, hz, rate), power(samples, hz * 2 / 3, rate)
    print(f"{codec}: {len(packets)} packets, {len(samples)} samples at {rate} Hz, "
          f"power at {hz} Hz {want:.3g}, at {hz * 2 / 3:.0f} Hz {other:.3g}", file=sys.stderr)
    return want > 100 * other


def line(fields, step, rate):
    rows = []
    for text in open(fields):
        parts = text.split()
        if len(parts) == 4:
            rows.append((float(parts[0]), parts[1], int(parts[2]), int(parts[3])))
    if len(rows) < 100:
        print(f"only {len(rows)} packets to the endpoint", file=sys.stderr)
        return False
    lost = steps_back = 0
    wrong_step, wrong_switch = [], []
    switches = 0
    for i in range(1, len(rows)):
        (t0, s0, q0, ts0), (t1, s1, q1, ts1) = rows[i - 1], rows[i]
        d = (q1 - q0) % 65536
        if d == 0 or d > 32768:
            steps_back += 1
        elif d > 1:
            lost += d - 1
        dt = (ts1 - ts0) % (1 << 32)
        if s1 == s0:
            # The first packets of a peer's encoder may be shorter (Opus look-ahead).
            if dt != step and i > 2:
                wrong_step.append((q1, dt))
        else:
            switches += 1
            want = rate * (t1 - t0) * 1000
            if abs(dt - want) > rate * 10:
                wrong_switch.append((q1, dt, round(want)))
    print(f"line: {len(rows)} packets, {switches} source changes, {lost} lost, {steps_back} steps back, "
          f"other steps {wrong_step[:5]}, switches off the clock {wrong_switch[:5]}", file=sys.stderr)
    return lost == 0 and steps_back == 0 and not wrong_step and not wrong_switch and switches >= 2


def main():
    mode, args = sys.argv[1], sys.argv[2:]
    if mode == "tone":
        ok = tone(args[0], args[1], int(args[2]), float(args[3]))
    else:
        ok = line(args[0], int(args[1]), float(args[2]))
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
