"""The power of one frequency in a run of samples (Goertzel), for the Python test peers."""
import math


def power(samples, hz, rate):
    coeff = 2 * math.cos(2 * math.pi * hz / rate)
    s1 = s2 = 0.0
    for x in samples:
        s1, s2 = x + coeff * s1 - s2, s1
    return s1 * s1 + s2 * s2 - coeff * s1 * s2
