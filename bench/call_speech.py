# SPDX-License-Identifier: GPL-3.0-or-later
"""The speech-like signal of call_bench.sh's calls through impaired links, and the reading of
their recordings: the delay tracked every 20 ms, how often it steps, and the share of the
speech lost to gaps.

  signal SECONDS SEED OUT stereo s16le at 8 kHz, both channels alike: noise with the long-term
                          spectrum of speech (300-3400 Hz, falling above 800 Hz), spoken in
                          syllables of 120-300 ms at loudness varied over 6 dB, two to six to
                          a phrase, with pauses of 0.2-0.7 s between phrases (about 60 % of
                          the time is speech); another SEED is another talker. Noise, not
                          voice: a voiced sound repeats every pitch period, and a delay read by
                          correlation could slip by a period.
  edit SIGNAL CODED OUT   the method check's known faults: OUT is stereo, its right channel
                          SIGNAL's (the reference), its left CODED (SIGNAL through the codec,
                          mono, as long) with FAULT_COUNT faults cut in, one every
                          FAULT_SPACING_S from FAULTS_FROM_S on, in turn a silent gap and a
                          garbled stretch of 40 ms, a pause of 30 ms put in (the delay steps up)
                          and 40 ms taken out (it steps down); prints what a reading of OUT
                          (left against right) must find: faults, lost and unheard frames, steps
  read REC CHANNELS RATE REF TARGET FROM TO
                          reads the TARGET channel of the recording against its REF channel,
                          over FROM to TO seconds of REF (TARGET needs a second more)

REC is raw s16le with CHANNELS interleaved channels at RATE Hz (8000). Output is KEY=VALUE lines.

How a recording is read. REF is a digital copy of what went into a microphone; TARGET is what
came out of the far speaker.

- Talk: REF's 10 ms frames whose RMS is at least a tenth (-20 dB) of its loud frames' (the
  95th percentile of the frames that are not silent).
- The delay, tracked: every 20 ms a window of 40 ms of REF that is talk throughout is looked
  for in TARGET by normalised cross-correlation over lags of 0 to 1 s; where the best lag
  matches by TRACK_MATCH or more, it is the delay at that moment (to the sample, 0.125 ms).
  Median, 95th percentile and range are taken over these.
- Steps: the tracked delays in order, each the median of itself and its two neighbours (one
  window misread is not a step), counted where one differs from the one before by more than
  STEP_MS; also per minute of the span. A fixed delay gives none, nor does a slow drift; a
  change that lasts gives one, a change and back two.
- Lost to gaps: TARGET's 10 ms frames whose REF frame, aligned by the delay tracked nearest in
  TARGET's time, is talk. Such a frame is lost when it is near silent (its RMS below SILENT of
  what the REF frame carries at the path's gain) or does not match: its normalised correlation
  with REF stays below MATCH at every lag tracked within NEAR_S of it and at the nearest lags
  on either side (each +-LAG_SLACK samples). Fill-in for missing sound, sound from elsewhere in
  the call and silence all fail that.
- Unheard: REF's talk frames that TARGET carries at none of the lags tracked around them (the
  same test from the sending side). Sound taken out without a gap (a buffer dropped while the
  playback queue had more in hand) is unheard but not lost; a pause put in is lost but not
  unheard; a gap or fill-in in place of sound is both.
"""

import sys

import numpy as np

RATE = 8000
PEAK = 0.3
BAND_HZ = (300.0, 3400.0)
TILT_FROM_HZ = 800.0
TILT = 0.7  # above 800 Hz the spectrum falls as (f / 800 Hz)^-0.7, as speech's does
SYLLABLE_S = (0.12, 0.30)
SYLLABLE_GAIN_DB = (-6.0, 0.0)
SYLLABLE_EDGE_S = 0.015
SYLLABLE_GAP_S = (0.02, 0.08)
SYLLABLES_PER_PHRASE = (2, 6)
PHRASE_PAUSE_S = (0.2, 0.7)

FRAME_S = 0.010
TALK_LEVEL = 0.1
TRACK_WINDOW_S = 0.040
TRACK_HOP_S = 0.020
MAX_LAG_S = 1.0
# Calibrated on this signal through GSM 6.10 (libgsm, by sox) with nothing else on the way, three
# talkers of 120 s each. A 40 ms window: with its coded self 0.6-0.95 (99 % above 0.7); with the
# best of a second of unrelated lags, none of 1191 above 0.45. A 10 ms frame: with its coded self
# 1 % below 0.62 and 0.06-0.09 % below 0.5 (a clean path reads that much lost); unrelated sound
# at 21 lags reaches 0.5 in 0.3 % of frames (a lost frame so rarely passes for heard).
TRACK_MATCH = 0.5
MATCH = 0.5
STEP_MS = 2.0
NEAR_S = 0.060
LAG_SLACK = 3
SILENT = 0.1


def shaped_noise(total, rng):
    """Noise with the long-term spectrum of speech."""
    hz = np.fft.rfftfreq(total, 1.0 / RATE)
    shape = ((hz >= BAND_HZ[0]) & (hz <= BAND_HZ[1])).astype(float)
    shape *= np.where(hz > TILT_FROM_HZ, (TILT_FROM_HZ / np.maximum(hz, 1.0)) ** TILT, 1.0)
    return np.fft.irfft(np.fft.rfft(rng.standard_normal(total)) * shape, total)


def signal(seconds, seed):
    """The mono speech-like signal, in -PEAK..PEAK."""
    rng = np.random.default_rng(seed)
    total = int(seconds * RATE)
    noise = shaped_noise(total, rng)
    envelope = np.zeros(total)
    edge = int(SYLLABLE_EDGE_S * RATE)
    rise = np.hanning(2 * edge)[:edge]
    at = int(rng.uniform(*PHRASE_PAUSE_S) * RATE)
    while at < total:
        for _ in range(rng.integers(SYLLABLES_PER_PHRASE[0], SYLLABLES_PER_PHRASE[1] + 1)):
            length = int(rng.uniform(*SYLLABLE_S) * RATE)
            if at + length > total:
                break
            syllable = np.ones(length)
            syllable[:edge] = rise
            syllable[-edge:] = rise[::-1]
            envelope[at : at + length] = syllable * 10 ** (rng.uniform(*SYLLABLE_GAIN_DB) / 20)
            at += length + int(rng.uniform(*SYLLABLE_GAP_S) * RATE)
        at += int(rng.uniform(*PHRASE_PAUSE_S) * RATE)
    speech = noise * envelope
    return speech * PEAK / np.max(np.abs(speech))


def to_s16(samples):
    return np.round(np.clip(samples, -1.0, 32767 / 32768) * 32768).astype("<i2")


def read(path, channels):
    data = np.fromfile(path, dtype="<i2")
    data = data[: len(data) // channels * channels]
    return data.reshape(-1, channels).astype(np.float64) / 32768.0


def rms(samples):
    return float(np.sqrt(np.mean(samples * samples))) if len(samples) else 0.0


def frame_rms(samples, frame):
    count = len(samples) // frame
    pieces = samples[: count * frame].reshape(count, frame)
    return np.sqrt(np.mean(pieces * pieces, axis=1))


def talk_level(reference):
    """The RMS from which a frame of `reference` is talk."""
    each = frame_rms(reference, int(FRAME_S * RATE))
    sounding = each[each > 1e-4]
    return TALK_LEVEL * np.percentile(sounding, 95) if len(sounding) else np.inf


def correlation(a, b):
    norm = np.sqrt(np.dot(a, a) * np.dot(b, b))
    return float(np.dot(a, b) / norm) if norm > 0 else 0.0


def track(reference, target, start, end, level):
    """(REF sample, lag in samples) of each window of talk from `start` to `end` that TARGET
    was found to carry, in order."""
    window = int(TRACK_WINDOW_S * RATE)
    frame = int(FRAME_S * RATE)
    max_lag = int(MAX_LAG_S * RATE)
    size = 1 << int(np.ceil(np.log2(window + max_lag)))
    energy = np.concatenate(([0.0], np.cumsum(target * target)))
    starts = [
        at
        for at in range(start, min(end, len(target) - max_lag) - window + 1, int(TRACK_HOP_S * RATE))
        if np.all(frame_rms(reference[at : at + window], frame) >= level)
    ]
    found = []
    for first in range(0, len(starts), 128):  # a batch of FFTs at a time
        batch = starts[first : first + 128]
        refs = np.array([reference[at : at + window] for at in batch])
        spans = np.array([target[at : at + window + max_lag] for at in batch])
        sliding = np.fft.irfft(np.fft.rfft(spans, size) * np.conj(np.fft.rfft(refs, size)), size)
        for row, at in enumerate(batch):
            heard = energy[at + window : at + window + max_lag + 1] - energy[at : at + max_lag + 1]
            norm = np.sqrt(np.maximum(heard, 1e-12) * np.dot(refs[row], refs[row]))
            score = sliding[row, : max_lag + 1] / norm
            lag = int(np.argmax(score))
            if score[lag] >= TRACK_MATCH:
                found.append((at, lag))
    return found


def steps(lags_ms):
    """The changes of more than STEP_MS in the delays (each the median of itself and its two
    neighbours), in ms, in order."""
    if len(lags_ms) < 2:
        return []
    padded = np.concatenate(([lags_ms[0]], lags_ms, [lags_ms[-1]]))
    smooth = np.median(np.stack([padded[:-2], padded[1:-1], padded[2:]]), axis=0)
    return [float(change) for change in np.diff(smooth) if abs(change) > STEP_MS]


def near(times, lags, at):
    """The lag tracked nearest to `at` (in the time of `times`, which is sorted), then the others
    tracked within NEAR_S of it and the nearest on either side: a frame at the edge of a spurt
    may have no window of its own delay close by."""
    distance = np.abs(times - at)
    nearest = int(np.argmin(distance))
    close = set(np.flatnonzero(distance <= int(NEAR_S * RATE)).tolist())
    after = int(np.searchsorted(times, at))
    close.update(i for i in (after - 1, after) if 0 <= i < len(times))
    others = {int(lags[i]) for i in close} - {int(lags[nearest])}
    return [int(lags[nearest])] + sorted(others)


def carried(piece, loud_enough, other, at, lags, sign):
    """`other` carries `piece` at `at` moved by one of `lags` (forward with sign 1, back with -1),
    give or take LAG_SLACK: loud enough there, and alike."""
    size = len(piece)
    for lag in lags:
        for slack in range(-LAG_SLACK, LAG_SLACK + 1):
            begin = at + sign * lag + slack
            if begin < 0 or begin + size > len(other):
                continue
            there = other[begin : begin + size]
            if rms(there) >= loud_enough and correlation(piece, there) >= MATCH:
                return True
    return False


def gaps(reference, target, start, end, level, found):
    """TARGET's frames during talk (counted, silent, unmatched) and REF's talk frames (counted,
    unheard)."""
    frame = int(FRAME_S * RATE)
    centre = (int(TRACK_WINDOW_S * RATE) - frame) // 2  # a window's middle frame
    lags = np.array([lag for _, lag in found], dtype=np.int64)
    ref_times = np.array([at for at, _ in found], dtype=np.int64) + centre
    target_times = ref_times + lags
    window = int(TRACK_WINDOW_S * RATE)
    gain = float(
        np.median([rms(target[at + lag : at + lag + window]) / rms(reference[at : at + window]) for at, lag in found])
    )
    count = {"frames": 0, "silent": 0, "unmatched": 0, "talk": 0, "unheard": 0}

    for at in range(start + int(lags.min()), end + int(lags.max()) - frame + 1, frame):
        candidates = near(target_times, lags, at)
        aligned = at - candidates[0]
        if aligned < start or aligned + frame > end:
            continue
        sent = rms(reference[aligned : aligned + frame])
        if sent < level:
            continue
        count["frames"] += 1
        piece = target[at : at + frame]
        if rms(piece) < SILENT * gain * sent:
            count["silent"] += 1
        elif not carried(piece, 0.0, reference, at, candidates, -1):
            count["unmatched"] += 1

    for at in range(start, end - frame + 1, frame):
        piece = reference[at : at + frame]
        if rms(piece) < level:
            continue
        count["talk"] += 1
        if not carried(piece, SILENT * gain * rms(piece), target, at, near(ref_times, lags, at), 1):
            count["unheard"] += 1
    return count


def reading(reference, target, start_s, end_s):
    """Every figure of one direction over `start_s` to `end_s` of REF, as (key, value)."""
    start, end = max(0, int(start_s * RATE)), min(int(end_s * RATE), len(reference))
    level = talk_level(reference[start:end])
    found = track(reference, target, start, end, level)
    out = [("tracked", len(found))]
    if not found:
        return out
    lags_ms = np.array([lag for _, lag in found]) * 1000.0 / RATE
    changes = steps(lags_ms)
    count = gaps(reference, target, start, end, level, found)
    lost = count["silent"] + count["unmatched"]

    def share(part, whole):
        return f"{100.0 * part / max(whole, 1):.2f}"

    return out + [
        ("median_ms", f"{np.median(lags_ms):.1f}"),
        ("p95_ms", f"{np.percentile(lags_ms, 95):.1f}"),
        ("min_ms", f"{np.min(lags_ms):.1f}"),
        ("max_ms", f"{np.max(lags_ms):.1f}"),
        ("steps", len(changes)),
        ("steps_per_min", f"{len(changes) / ((end - start) / RATE / 60.0):.1f}"),
        ("step_sizes_ms", ",".join(f"{change:+.0f}" for change in changes) or "-"),
        ("frames", count["frames"]),
        ("lost", lost),
        ("lost_pct", share(lost, count["frames"])),
        ("silent_pct", share(count["silent"], count["frames"])),
        ("unmatched_pct", share(count["unmatched"], count["frames"])),
        ("talk_frames", count["talk"]),
        ("unheard", count["unheard"]),
        ("unheard_pct", share(count["unheard"], count["talk"])),
    ]


# The method check's faults. Each is cut into the middle of FAULT_ROOM_S of talk, so that
# windows of the delay before and after it are found. What a fault costs, in 10 ms frames:
# (lost, unheard, step in ms).
FAULTS = ("gap", "garbled", "pause", "skip")
FAULT_COST = {"gap": (4, 4, 0.0), "garbled": (4, 4, 0.0), "pause": (3, 0, 30.0), "skip": (0, 4, -40.0)}
FAULTS_FROM_S = 5.0
FAULT_SPACING_S = 1.2
FAULT_COUNT = 8
FAULT_S = 0.040
PAUSE_S = 0.030
FAULT_ROOM_S = 0.160


def fault_places(reference):
    """(kind, sample) of each fault: the first room of talk in its stretch of FAULT_SPACING_S."""
    frame = int(FRAME_S * RATE)
    loud = frame_rms(reference, frame) >= talk_level(reference)
    room = int(round(FAULT_ROOM_S / FRAME_S))
    inset = (room - int(round(FAULT_S / FRAME_S))) // 2
    places = []
    for n in range(FAULT_COUNT):
        first = int(round((FAULTS_FROM_S + n * FAULT_SPACING_S) / FRAME_S))
        for f in range(first, first + int(round(FAULT_SPACING_S / FRAME_S)) - room):
            if np.all(loud[f : f + room]):
                places.append((FAULTS[n % len(FAULTS)], (f + inset) * frame))
                break
        else:
            raise ValueError(f"no room of talk for a fault after {FAULTS_FROM_S + n * FAULT_SPACING_S:g} s")
    return places


def cut(samples, kind, at, other):
    """`samples` with one fault of `kind` at sample `at`; garbled sound comes from `other`."""
    fault = int(FAULT_S * RATE)
    out = np.array(samples, dtype=np.float64)
    if kind == "gap":
        out[at : at + fault] = 0.0
    elif kind == "garbled":
        out[at : at + fault] = other[at : at + fault] * rms(out[at : at + fault]) / rms(other[at : at + fault])
    elif kind == "pause":
        out = np.concatenate((out[:at], np.zeros(int(PAUSE_S * RATE)), out[at:]))
    else:
        out = np.concatenate((out[:at], out[at + fault :]))
    return out


def edit(reference, coded, seed=99):
    """`coded` with the faults cut in, as long as `reference`, and their kinds in order."""
    places = fault_places(reference)
    edited = np.array(coded[: len(reference)], dtype=np.float64)
    other = shaped_noise(len(reference), np.random.default_rng(seed))
    for kind, at in reversed(places):  # from the last, so the earlier places stay where they are
        edited = cut(edited, kind, at, other)
    edited = np.concatenate((edited, np.zeros(max(0, len(reference) - len(edited)))))
    return edited[: len(reference)], [kind for kind, _ in places]


def cost(kinds):
    """What a reading must find of these faults, as (key, value)."""
    return [
        ("faults", len(kinds)),
        ("lost", sum(FAULT_COST[k][0] for k in kinds)),
        ("unheard", sum(FAULT_COST[k][1] for k in kinds)),
        ("steps", sum(1 for k in kinds if FAULT_COST[k][2] != 0.0)),
    ]


def main(argv):
    command = argv[1] if len(argv) > 1 else ""
    if command == "signal" and len(argv) == 5:
        np.repeat(to_s16(signal(float(argv[2]), int(argv[3]))), 2).tofile(argv[4])
        return 0
    if command == "edit" and len(argv) == 5:
        reference = read(argv[2], 2)[:, 1]
        edited, kinds = edit(reference, read(argv[3], 1)[:, 0])
        np.stack([to_s16(edited), to_s16(reference)], axis=1).tofile(argv[4])
        for key, value in cost(kinds):
            print(f"{key}={value}")
        return 0
    if command == "read" and len(argv) == 9 and int(argv[4]) == RATE:
        data = read(argv[2], int(argv[3]))
        figures = reading(data[:, int(argv[5])], data[:, int(argv[6])], float(argv[7]), float(argv[8]))
        for key, value in figures:
            print(f"{key}={value}")
        return 0
    sys.stderr.write(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
