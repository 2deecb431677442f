# SPDX-License-Identifier: GPL-3.0-or-later
"""The test signal of call_bench.sh and the reading of its recordings.

  bursts SECONDS OUT      stereo s16le at 8 kHz, both channels alike: a 100 ms burst of noise
                          band-limited to 300-3000 Hz every 500 ms, each burst a different
                          noise (so a burst can only match itself, never its neighbours)
  delay REC CHANNELS RATE REF TARGET FROM TO
                          for every burst that starts in the REF channel of the recording
                          between FROM and TO seconds, the lag at which it best matches the
                          TARGET channel (normalised cross-correlation over 0 to 1 s); prints
                          the median, 95th percentile, range and how many bursts matched
  series REC CHANNELS RATE REF TARGET FROM TO STEP
                          the same lags, as the median of each STEP seconds
  tones REC CHANNELS RATE CHANNEL FROM TO WINDOW
                          the dominant frequency and RMS of CHANNEL in windows of WINDOW
                          seconds between FROM and TO

REC is raw s16le with CHANNELS interleaved channels at RATE Hz. Output is KEY=VALUE lines.
"""

import sys

import numpy as np

SIGNAL_RATE = 8000
BURST_SECONDS = 0.1
PERIOD_SECONDS = 0.5
BAND_HZ = (300.0, 3000.0)
PEAK = 0.3
# A burst that came through matches its reference far better than noise matches noise: over
# 800 samples two unrelated noises correlate around 0.04, and the best of 8000 lags stays
# below 0.2. Coded speech keeps the waveform of the band well enough to pass this.
MIN_MATCH = 0.3
MAX_LAG_SECONDS = 1.0
# The reference is a digital copy: silence between bursts is exact, so a low threshold finds
# each burst's first sample.
ONSET_LEVEL = 0.01
QUIET_BEFORE_SECONDS = 0.2


def bursts(seconds, out):
    rng = np.random.default_rng(1)
    total = int(seconds * SIGNAL_RATE)
    signal = np.zeros(total)
    length = int(BURST_SECONDS * SIGNAL_RATE)
    spectrum_hz = np.fft.rfftfreq(length, 1.0 / SIGNAL_RATE)
    band = (spectrum_hz >= BAND_HZ[0]) & (spectrum_hz <= BAND_HZ[1])
    edge = int(0.005 * SIGNAL_RATE)
    taper = np.ones(length)
    taper[:edge] = np.hanning(2 * edge)[:edge]
    taper[-edge:] = np.hanning(2 * edge)[edge:]
    period = int(PERIOD_SECONDS * SIGNAL_RATE)
    for start in range(0, total - length, period):
        spectrum = np.fft.rfft(rng.standard_normal(length))
        spectrum[~band] = 0
        burst = np.fft.irfft(spectrum, length) * taper
        signal[start : start + length] = burst * PEAK / np.max(np.abs(burst))
    samples = np.round(signal * 32767).astype("<i2")
    np.repeat(samples, 2).tofile(out)


def read(path, channels):
    data = np.fromfile(path, dtype="<i2")
    data = data[: len(data) // channels * channels]
    return data.reshape(-1, channels).astype(np.float64) / 32768.0


def onsets(reference, rate, start, end):
    loud = np.abs(reference) > ONSET_LEVEL
    quiet = int(QUIET_BEFORE_SECONDS * rate)
    found = []
    last_loud = -quiet - 1
    for i in np.flatnonzero(loud):
        if i - last_loud > quiet and start <= i < end:
            found.append(i)
        last_loud = i
    return found


def best_lag(reference, target, rate):
    """The lag in samples at which `reference` best matches `target`, and how well (0 to 1)."""
    n = len(reference)
    sliding = np.correlate(target, reference, mode="valid")
    energy = np.cumsum(np.concatenate(([0.0], target * target)))
    window = energy[n:] - energy[:-n]
    norm = np.sqrt(np.maximum(window, 1e-12) * np.sum(reference * reference))
    score = sliding / norm
    lag = int(np.argmax(score))
    return lag, float(score[lag])


def lags(path, channels, rate, ref, target, start_s, end_s):
    """The bursts found in the reference, and (time in s, lag in ms) of each that matched."""
    data = read(path, channels)
    length = int(BURST_SECONDS * rate)
    max_lag = int(MAX_LAG_SECONDS * rate)
    # A burst is read only when the whole search window was recorded.
    end = min(int(end_s * rate), len(data) - length - max_lag)
    starts = onsets(data[:, ref], rate, int(start_s * rate), end)
    found = []
    for at in starts:
        lag, score = best_lag(data[at : at + length, ref], data[at : at + length + max_lag, target], rate)
        if score >= MIN_MATCH:
            found.append((at / rate, lag * 1000.0 / rate))
    return starts, found


def delay(path, channels, rate, ref, target, start_s, end_s):
    starts, found = lags(path, channels, rate, ref, target, start_s, end_s)
    lags_ms = [lag for _, lag in found]
    print(f"bursts={len(starts)}")
    print(f"matched={len(lags_ms)}")
    if lags_ms:
        print(f"median_ms={np.median(lags_ms):.1f}")
        print(f"p95_ms={np.percentile(lags_ms, 95):.1f}")
        print(f"min_ms={np.min(lags_ms):.1f}")
        print(f"max_ms={np.max(lags_ms):.1f}")


def series(path, channels, rate, ref, target, start_s, end_s, step_s):
    _, found = lags(path, channels, rate, ref, target, start_s, end_s)
    out = []
    at = start_s
    while at < end_s:
        inside = [lag for t, lag in found if at <= t < at + step_s]
        out.append(f"{at:g}s:{np.median(inside):.0f}" if inside else f"{at:g}s:-")
        at += step_s
    print("series=" + " ".join(out))


def tones(path, channels, rate, channel, start_s, end_s, window_s):
    data = read(path, channels)[:, channel]
    size = int(window_s * rate)
    out = []
    for at in range(int(start_s * rate), min(int(end_s * rate), len(data)) - size + 1, size):
        piece = data[at : at + size]
        spectrum = np.abs(np.fft.rfft(piece * np.hanning(size)))
        spectrum[0] = 0
        hz = np.argmax(spectrum) * rate / size
        rms = float(np.sqrt(np.mean(piece * piece)))
        out.append(f"{hz:.0f}/{rms:.3f}")
    print("windows=" + " ".join(out))


def main(argv):
    command = argv[1] if len(argv) > 1 else ""
    if command == "bursts" and len(argv) == 4:
        bursts(float(argv[2]), argv[3])
    elif command == "delay" and len(argv) == 9:
        delay(argv[2], int(argv[3]), int(argv[4]), int(argv[5]), int(argv[6]), float(argv[7]), float(argv[8]))
    elif command == "series" and len(argv) == 10:
        series(argv[2], int(argv[3]), int(argv[4]), int(argv[5]), int(argv[6]), float(argv[7]), float(argv[8]), float(argv[9]))
    elif command == "tones" and len(argv) == 9:
        tones(argv[2], int(argv[3]), int(argv[4]), int(argv[5]), float(argv[6]), float(argv[7]), float(argv[8]))
    else:
        sys.stderr.write(__doc__)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
