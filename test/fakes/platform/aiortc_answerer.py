#!/usr/bin/python3
"""A second, independent answering peer (aiortc) for the platform-link cross-check.

Reads one compressed offer (Base64 of gzip of the JSON session description) as a line on
standard input, writes the compressed answer as one line, sends a 1000 Hz tone on mid "0",
and reports on standard output, one line each: "channel <label>" for every data channel that
opens, "connected" when ICE and DTLS are up, and "tone <hz>" with the strongest of 500 and
1000 Hz in the first second of audio received on mid "1" (with --every-second, in each
second). With --talk-on-channels it sends a text and a binary message on each data channel
as it opens, closes the channel, and says "closed <label>" once it is closed. Each later
input line "pli <mid>" asks the sender of the stream received on that mid for a key frame (an
RTCP PLI for the SSRC the offer gave it) and says "pli <mid>". Loopback only.
"""
import asyncio
import base64
import fractions
import gzip
import json
import math
import sys

import aioice.ice
from aiortc import RTCPeerConnection, RTCSessionDescription
from aiortc.mediastreams import AudioStreamTrack
from av import AudioFrame

from tone_power import power

# Candidates on 127.0.0.1 only: tests never reach beyond the loopback network.
aioice.ice.get_host_addresses = lambda use_ipv4, use_ipv6: ["127.0.0.1"]


def say(line):
    print(line, flush=True)


class Tone(AudioStreamTrack):
    def __init__(self, hz):
        super().__init__()
        self.hz = hz
        self.n = 0

    async def recv(self):
        await asyncio.sleep(0.02)
        samples = 160
        frame = AudioFrame(format="s16", layout="mono", samples=samples)
        data = bytearray()
        for i in range(samples):
            v = int(8000 * math.sin(2 * math.pi * self.hz * (self.n + i) / 8000))
            data += v.to_bytes(2, "little", signed=True)
        frame.planes[0].update(bytes(data))
        frame.sample_rate = 8000
        frame.pts = self.n
        frame.time_base = fractions.Fraction(1, 8000)
        self.n += samples
        return frame


async def listen(track, every_second):
    while True:
        samples = []
        rate = 8000
        while len(samples) < rate:
            frame = await track.recv()
            rate = frame.sample_rate
            pcm = frame.to_ndarray().flatten()
            step = len(frame.layout.channels) if frame.format.is_packed else 1
            samples.extend(int(v) for v in pcm[::step])
        say("tone %d" % (1000 if power(samples, 1000, rate) > power(samples, 500, rate) else 500))
        if not every_second:
            return


def offered_ssrc(sdp, mid):
    """The first a=ssrc of the offer's section of that mid."""
    section_mid, ssrc = None, None
    for line in sdp.splitlines():
        if line.startswith("m="):
            if section_mid == mid and ssrc is not None:
                return ssrc
            section_mid, ssrc = None, None
        elif line.startswith("a=mid:"):
            section_mid = line[6:].strip()
        elif line.startswith("a=ssrc:") and ssrc is None:
            ssrc = int(line[7:].split()[0])
    return ssrc if section_mid == mid else None


async def main():
    line = await asyncio.get_running_loop().run_in_executor(None, sys.stdin.readline)
    offer = json.loads(gzip.decompress(base64.b64decode(line.strip())))
    pc = RTCPeerConnection()

    @pc.on("datachannel")
    def on_channel(channel):
        say("channel " + channel.label)
        if "--talk-on-channels" in sys.argv[1:]:
            channel.on("close", lambda: say("closed " + channel.label))
            channel.send("hello " + channel.label)
            channel.send(b"\x01\x02\x03")
            channel.close()

    @pc.on("connectionstatechange")
    def on_state():
        if pc.connectionState == "connected":
            say("connected")

    @pc.on("track")
    def on_track(track):
        transceiver = next((t for t in pc.getTransceivers() if t.receiver.track is track), None)
        if track.kind == "audio" and transceiver is not None and transceiver.mid == "1":
            asyncio.ensure_future(listen(track, "--every-second" in sys.argv[1:]))

    await pc.setRemoteDescription(RTCSessionDescription(sdp=offer["sdp"], type=offer["type"]))
    for t in pc.getTransceivers():
        if t.mid == "0":
            t.sender.replaceTrack(Tone(1000))
            t.direction = "sendonly"
    answer = await pc.createAnswer()
    await pc.setLocalDescription(answer)
    text = json.dumps({"type": "answer", "sdp": pc.localDescription.sdp}).encode()
    say(base64.b64encode(gzip.compress(text)).decode())
    # Until the test closes standard input.
    while True:
        line = await asyncio.get_running_loop().run_in_executor(None, sys.stdin.readline)
        if not line:
            break
        words = line.split()
        if len(words) == 2 and words[0] == "pli":
            transceiver = next((t for t in pc.getTransceivers() if t.mid == words[1]), None)
            ssrc = offered_ssrc(offer["sdp"], words[1])
            if transceiver is not None and ssrc is not None:
                await transceiver.receiver._send_rtcp_pli(ssrc)
                say("pli " + words[1])
    await pc.close()


asyncio.run(main())
