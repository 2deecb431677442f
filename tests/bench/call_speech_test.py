# SPDX-License-Identifier: GPL-3.0-or-later
"""The reading of call_bench.sh's speech recordings (bench/call_speech.py), on recordings made
here: the speech-like signal through the codec (GSM 6.10, by sox) with known faults, delays
and drifts, and what the reading must find in each.

  call_speech_test.py        (python3 with numpy, and sox)
"""

import os
import subprocess
import sys
import tempfile
import unittest

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "bench"))
import call_speech as speech  # noqa: E402

RATE = speech.RATE
SECONDS = 24
FAULTS_END_S = speech.FAULTS_FROM_S + speech.FAULT_COUNT * speech.FAULT_SPACING_S


def through_gsm(samples):
    """`samples` coded and decoded by GSM 6.10, as long as they were."""
    with tempfile.TemporaryDirectory() as folder:
        raw, coded, decoded = (os.path.join(folder, name) for name in ("in.raw", "in.gsm", "out.raw"))
        speech.to_s16(samples).tofile(raw)
        sample = ["-r", str(RATE), "-e", "signed", "-b", "16", "-c", "1"]
        subprocess.run(["sox", "-t", "raw", *sample, raw, "-t", "gsm", coded], check=True)
        subprocess.run(["sox", "-t", "gsm", coded, "-t", "raw", *sample[2:], decoded], check=True)
        out = np.fromfile(decoded, dtype="<i2").astype(np.float64) / 32768.0
    return np.concatenate((out, np.zeros(max(0, len(samples) - len(out)))))[: len(samples)]


def delayed(samples, seconds):
    lag = int(round(seconds * RATE))
    return np.concatenate((np.zeros(lag), samples))[: len(samples)]


def figures(reference, target, start_s, end_s):
    return {key: float(value) if key != "step_sizes_ms" else value for key, value in speech.reading(reference, target, start_s, end_s)}


class Signal(unittest.TestCase):
    def test_a_talker_speaks_in_spurts_and_another_seed_is_another_talker(self):
        one, again, other = speech.signal(30, 1), speech.signal(30, 1), speech.signal(30, 2)
        np.testing.assert_array_equal(one, again)
        self.assertAlmostEqual(np.max(np.abs(one)), speech.PEAK)
        talk = speech.frame_rms(one, 80) >= speech.talk_level(one)
        self.assertTrue(0.45 < np.mean(talk) < 0.75, np.mean(talk))
        # Spurts and pauses: the talk starts and stops again and again.
        self.assertGreater(np.count_nonzero(np.diff(talk.astype(int)) == 1), 40)
        self.assertLess(abs(speech.correlation(one, other)), 0.05)
        # The band of speech: next to nothing below 300 Hz or above 3400 Hz.
        power = np.abs(np.fft.rfft(one)) ** 2
        hz = np.fft.rfftfreq(len(one), 1.0 / RATE)
        self.assertLess(power[(hz < 250) | (hz > 3500)].sum() / power.sum(), 0.01)


class Reading(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.reference = speech.signal(SECONDS, 7)
        cls.coded = through_gsm(cls.reference)
        cls.edited, cls.kinds = speech.edit(cls.reference, cls.coded)
        cls.cost = dict(speech.cost(cls.kinds))

    def test_a_fixed_delay_reads_as_itself_without_steps_or_loss(self):
        for delay_s in (0.0, 0.0803, 0.35, 0.9):
            with self.subTest(delay_s=delay_s):
                got = figures(self.reference, delayed(self.coded, delay_s), 2, SECONDS - 1.5)
                want_ms = round(delay_s * RATE) * 1000.0 / RATE
                self.assertGreater(got["tracked"], 400)
                self.assertAlmostEqual(got["median_ms"], want_ms, delta=0.1)
                self.assertAlmostEqual(got["min_ms"], want_ms, delta=0.2)
                self.assertAlmostEqual(got["max_ms"], want_ms, delta=0.2)
                self.assertEqual(got["steps"], 0)
                self.assertLess(got["lost_pct"], 0.5)
                self.assertLess(got["unheard_pct"], 0.5)

    def test_known_faults_read_as_what_they_cost(self):
        self.assertEqual(self.kinds, list(speech.FAULTS) * (speech.FAULT_COUNT // len(speech.FAULTS)))
        faults = self.cost["faults"]
        # At any delay, whatever 10 ms grid the faults fall on: a fault touches at most one
        # frame more than it fills.
        for delay_s in (0.1, 0.25, 0.4006):
            with self.subTest(delay_s=delay_s):
                got = figures(self.reference, delayed(self.edited, delay_s), 4, FAULTS_END_S + 0.5)
                self.assertEqual(got["step_sizes_ms"], "+30,-40,+30,-40")
                self.assertEqual(got["steps"], self.cost["steps"])
                self.assertGreaterEqual(got["lost"], self.cost["lost"])
                self.assertLessEqual(got["lost"], self.cost["lost"] + faults)
                self.assertGreaterEqual(got["unheard"], self.cost["unheard"])
                self.assertLessEqual(got["unheard"], self.cost["unheard"] + faults)
                # A gap reads as silence; the garbled stretch as sound that does not match.
                self.assertGreater(got["silent_pct"], 0)
                self.assertGreater(got["unmatched_pct"], 0)

    def test_a_fault_alone_costs_what_it_should(self):
        # (kind, lost, unheard, steps), each alone in the middle of 1.8 s read.
        cases = [("gap", 4, 4, 0), ("garbled", 4, 4, 0), ("pause", 3, 0, 1), ("skip", 0, 4, 1)]
        other = speech.shaped_noise(len(self.coded), np.random.default_rng(5))
        places = dict(reversed(speech.fault_places(self.reference)))  # the first of each kind
        for kind, lost, unheard, steps in cases:
            with self.subTest(kind=kind):
                at = places[kind]
                one = speech.cut(self.coded, kind, at, other)[: len(self.coded)]
                got = figures(self.reference, delayed(one, 0.1), at / RATE - 0.9, at / RATE + 0.9)
                self.assertEqual(got["steps"], steps)
                self.assertIn(got["lost"], (lost, lost + 1))
                self.assertIn(got["unheard"], (unheard, unheard + 1))

    def test_a_slow_drift_is_no_step(self):
        # The far side's clock 0.1 % slow: the delay grows by 1 ms a second, smoothly.
        at = np.arange(len(self.coded)) * (1 - 0.001)
        drifting = np.interp(at, np.arange(len(self.coded)), self.coded)
        got = figures(self.reference, delayed(drifting, 0.1), 2, SECONDS - 1.5)
        self.assertGreater(got["max_ms"] - got["min_ms"], 15)
        self.assertEqual(got["steps"], 0)
        self.assertLess(got["lost_pct"], 0.5)

    def test_fill_in_for_a_lost_buffer_is_lost_speech(self):
        # 40 ms replaced by the 5 ms before it over and over, as a concealer repeats a period.
        at = dict(reversed(speech.fault_places(self.reference)))["gap"]
        filled = self.coded.copy()
        period = int(0.005 * RATE)
        filled[at : at + 320] = np.tile(filled[at - period : at], 320 // period)
        got = figures(self.reference, delayed(filled, 0.1), at / RATE - 0.9, at / RATE + 0.9)
        self.assertEqual(got["silent_pct"], 0)
        self.assertIn(got["lost"], (4, 5))
        self.assertIn(got["unheard"], (4, 5))
        self.assertEqual(got["steps"], 0)

    def test_another_talker_is_not_found(self):
        got = figures(self.reference, delayed(through_gsm(speech.signal(SECONDS, 8)), 0.1), 2, SECONDS - 1.5)
        self.assertEqual(got["tracked"], 0)


class Edit(unittest.TestCase):
    def test_faults_fall_into_talk_one_a_stretch(self):
        reference = speech.signal(SECONDS, 3)
        places = speech.fault_places(reference)
        level = speech.talk_level(reference)
        for n, (kind, at) in enumerate(places):
            self.assertEqual(kind, speech.FAULTS[n % len(speech.FAULTS)])
            stretch = speech.FAULTS_FROM_S + n * speech.FAULT_SPACING_S
            self.assertTrue(stretch * RATE <= at < (stretch + speech.FAULT_SPACING_S) * RATE)
            around = reference[at - 480 : at + 800]
            self.assertTrue(np.all(speech.frame_rms(around, 80) >= level), kind)

    def test_no_room_of_talk_is_said_plainly(self):
        silence = np.zeros(SECONDS * RATE)
        with self.assertRaisesRegex(ValueError, "no room of talk"):
            speech.fault_places(silence)


if __name__ == "__main__":
    unittest.main()
