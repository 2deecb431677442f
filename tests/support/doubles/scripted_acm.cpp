// SPDX-License-Identifier: GPL-3.0-or-later
#include "doubles/scripted_acm.h"

#include <algorithm>
#include <cstring>

namespace vorela::acm {

namespace {

// Sends all six stream calls through Run, which asks Injected for a chosen failure and otherwise
// calls the lambda that forwards to passTo_. The finished record, with its result, then goes to
// calls_, which Sequence and Count read. Open and Size also add what the real driver answered, so
// their lambdas write to the record before it is stored.
std::vector<std::uint8_t> RecordBytes(const WAVEFORMATEX* format) {
    if (!format) return {};
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(format);
    return {bytes, bytes + sizeof(WAVEFORMATEX)};
}

} // namespace

std::vector<AcmCall> ScriptedAcmDriver::Sequence() const {
    std::vector<AcmCall> sequence;
    for (const auto& r : calls_)
        sequence.push_back(r.call);
    return sequence;
}

int ScriptedAcmDriver::Count(AcmCall call) const {
    return static_cast<int>(std::count_if(calls_.begin(), calls_.end(),
                                          [&](const Record& r) { return r.call == call; }));
}

// A positive times is used up call by call: with 2, the first call leaves 1, the second erases the
// entry and the third is passed on. Zero or a negative number is never counted down, so that
// failure stays until it is replaced or cleared.
MMRESULT ScriptedAcmDriver::Injected(AcmCall call) {
    auto it = failures_.find(call);
    if (it == failures_.end()) return MMSYSERR_NOERROR;
    // Copied first, because erasing the entry destroys the code it holds.
    const MMRESULT code = it->second.code;
    if (it->second.times > 0 && --it->second.times == 0) failures_.erase(it);
    return code;
}

template <class F> MMRESULT ScriptedAcmDriver::Run(Record record, F&& passOn) {
    // The snapshot must come before the call, since a conversion writes its results into the same
    // header.
    if (record.header) record.headerSeen = *record.header;
    const MMRESULT injected = Injected(record.call);
    // A chosen code of MMSYSERR_NOERROR looks the same as no failure here, so the call is passed
    // on.
    record.result = injected != MMSYSERR_NOERROR ? injected : passOn(record);
    // Stored last, so that the copy holds the result and whatever the lambda filled in; failed
    // calls are stored too.
    calls_.push_back(record);
    return record.result;
}

MMRESULT ScriptedAcmDriver::StreamOpen(HACMSTREAM* stream, const WAVEFORMATEX* source,
                                       const WAVEFORMATEX* dest, std::uint32_t flags) {
    return Run({.call = AcmCall::Open,
                .flags = flags,
                .source = RecordBytes(source),
                .dest = RecordBytes(dest)},
               [&](Record& r) {
                   const MMRESULT result = passTo_.StreamOpen(stream, source, dest, flags);
                   // The handle is read only after success; after a failure the record keeps its
                   // null stream.
                   if (result == MMSYSERR_NOERROR) r.stream = *stream;
                   return result;
               });
}

MMRESULT ScriptedAcmDriver::StreamSize(HACMSTREAM stream, std::uint32_t cbInput,
                                       std::uint32_t* cbOutput, std::uint32_t flags) {
    return Run({.call = AcmCall::Size, .stream = stream, .flags = flags, .input = cbInput},
               [&](Record& r) {
                   const MMRESULT result = passTo_.StreamSize(stream, cbInput, cbOutput, flags);
                   if (result == MMSYSERR_NOERROR) r.output = *cbOutput;
                   return result;
               });
}

MMRESULT ScriptedAcmDriver::StreamPrepareHeader(HACMSTREAM stream, ACMSTREAMHEADER* header,
                                                std::uint32_t flags) {
    return Run({.call = AcmCall::PrepareHeader, .stream = stream, .flags = flags, .header = header},
               [&](Record&) { return passTo_.StreamPrepareHeader(stream, header, flags); });
}

MMRESULT ScriptedAcmDriver::StreamUnprepareHeader(HACMSTREAM stream, ACMSTREAMHEADER* header,
                                                  std::uint32_t flags) {
    return Run(
        {.call = AcmCall::UnprepareHeader, .stream = stream, .flags = flags, .header = header},
        [&](Record&) { return passTo_.StreamUnprepareHeader(stream, header, flags); });
}

MMRESULT ScriptedAcmDriver::StreamConvert(HACMSTREAM stream, ACMSTREAMHEADER* header,
                                          std::uint32_t flags) {
    return Run({.call = AcmCall::Convert, .stream = stream, .flags = flags, .header = header},
               [&](Record&) { return passTo_.StreamConvert(stream, header, flags); });
}

MMRESULT ScriptedAcmDriver::StreamClose(HACMSTREAM stream, std::uint32_t flags) {
    return Run({.call = AcmCall::Close, .stream = stream, .flags = flags},
               [&](Record&) { return passTo_.StreamClose(stream, flags); });
}

} // namespace vorela::acm
