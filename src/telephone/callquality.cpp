// SPDX-License-Identifier: GPL-3.0-or-later
#include "telephone/callquality.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace vorela {

namespace {

// Where a call stops sounding good or fair to most people: a one-way delay past which talk
// starts to collide, and a share of lost sound past which words go missing.
constexpr int GoodDelayMs = 150;
constexpr int FairDelayMs = 300;
constexpr double GoodLostPercent = 5;
constexpr double FairLostPercent = 12;

// A negative figure, the mark of one the device does not know, becomes 0; so does a NaN, since its
// comparison is false.
double Known(double figure) {
    return figure > 0 ? figure : 0;
}

} // namespace

std::string QualityText(const CallQuality& quality) {
    char text[80];
    // The lost share is rounded only for display: 5.4 reads "5 % lost", though Now has already
    // judged it above the 5 percent limit and chosen "fair".
    std::snprintf(text, sizeof text, "%s \u00b7 %d ms \u00b7 %.0f %% lost", quality.word,
                  quality.delayMs, quality.lostPercent);
    return text;
}

void CallQualityMeter::Start(double captureBufferMs) {
    *this = {};
    // Set after the reset, which would otherwise put it back to 0.
    captureBufferMs_ = captureBufferMs;
}

void CallQualityMeter::Sample(const wave::CaptureFigures& capture,
                              const wave::PlaybackFigures& playback) {
    const Stages stages{Known(capture.serverMs), Known(capture.processingMs),
                        Known(playback.playoutMs), Known(playback.serverMs),
                        Known(playback.targetMs)};
    recent_.push_back(stages);
    if (recent_.size() > Span) recent_.pop_front();
    counts_.push_back({playback.played, playback.concealed, playback.discarded});
    // One more entry than recent_, because these are running totals: five one-second differences
    // need six readings.
    if (counts_.size() > Span + 1) counts_.pop_front();
    total_.captureServer += stages.captureServer;
    total_.processing += stages.processing;
    total_.playout += stages.playout;
    total_.playbackServer += stages.playbackServer;
    total_.target += stages.target;
    ++samples_;
    // The device's counts already run over the whole call, so the newest one is kept where the
    // stage delays above are summed.
    last_ = counts_.back();
    serverRanDry_ = playback.serverRanDry;
}

std::optional<CallQuality> CallQualityMeter::Now() const {
    // Past this check at least one Sample has run, so recent_ is not empty and the average below
    // never divides by zero.
    if (counts_.empty() || counts_.back().played == 0) return std::nullopt;
    const Counts& from = counts_.front();
    const Counts& to = counts_.back();
    // Over the span, or since the device opened while the call is younger than that.
    const bool whole = counts_.size() == 1;
    // With a single sample, front and back are the same entry and would differ by 0, so its count
    // is taken as it stands.
    const auto played = static_cast<double>(to.played - (whole ? 0 : from.played));
    const auto concealed = static_cast<double>(to.concealed - (whole ? 0 : from.concealed));
    double delay = 0;
    for (const Stages& s : recent_)
        delay += s.Sum();
    // The buffer length is fixed for the call and added once, outside the average: 40 ms with
    // stage sums of 50 and 70 gives 100.
    delay = captureBufferMs_ + delay / static_cast<double>(recent_.size());
    CallQuality q;
    q.delayMs = static_cast<int>(std::lround(delay));
    q.lostPercent = played + concealed > 0 ? 100.0 * concealed / (played + concealed) : 0.0;
    // Both figures must pass, so the worse one decides: 120 ms with 8 % lost is "fair", 400 ms
    // with none lost is "poor".
    q.word = q.delayMs <= GoodDelayMs && q.lostPercent <= GoodLostPercent   ? "good"
             : q.delayMs <= FairDelayMs && q.lostPercent <= FairLostPercent ? "fair"
                                                                            : "poor";
    return q;
}

std::string CallQualityMeter::Summary() const {
    // Before any sample this divides by 1, and the delay comes out as the capture buffer alone.
    const double n = std::max<double>(1, static_cast<double>(samples_));
    const auto played = static_cast<double>(last_.played);
    const auto concealed = static_cast<double>(last_.concealed);
    const double all = std::max(1.0, played + concealed);
    char text[400];
    // The two shares have different bases: 300 played, 100 concealed and 200 discarded give
    // 100/400 = 25.0 % lost but 200/500 = 40.0 % left out.
    std::snprintf(text, sizeof text,
                  "delay %.0f ms (capture buffer %.0f, capture server %.1f, processing %.1f, "
                  "playout %.1f (target %.1f), playback server %.1f; network not counted); lost "
                  "%.1f %%, left out %.1f %% of the sound received; the speaker's server ran "
                  "dry %llu times; %zu samples",
                  captureBufferMs_ + total_.Sum() / n, captureBufferMs_, total_.captureServer / n,
                  total_.processing / n, total_.playout / n, total_.target / n,
                  total_.playbackServer / n, 100.0 * concealed / all,
                  100.0 * static_cast<double>(last_.discarded) /
                      std::max(1.0, played + static_cast<double>(last_.discarded)),
                  static_cast<unsigned long long>(serverRanDry_), samples_);
    return text;
}

} // namespace vorela
