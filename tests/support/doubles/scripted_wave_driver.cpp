// SPDX-License-Identifier: GPL-3.0-or-later
#include "doubles/scripted_wave_driver.h"

#include <algorithm>
#include <cstring>

#include "platform/wave/coder.h"
#include "platform/wave/figures.h"

namespace vorela::wave {

namespace {

// Plays the part of a wave device in memory: calls are logged, may be made to fail by a rule, and
// otherwise work on Device entries and the flags of the caller's headers. The public In and Out
// functions start a record with Begin or BeginOpen and mostly pass it to a shared helper such as
// Open, Queue or Reset, with a flag for capture or playback. Finish stores the result in the
// record. Buffers come back when a test fills, finishes or pulls them, or on a reset, and Return
// posts the notice for each.
constexpr int CallCount = static_cast<int>(WaveCall::OutSetVolume) + 1;

// The open arguments every driver refuses, in the order they are looked at.
MMRESULT CheckOpen(void** handle, int deviceId, NotifyWindow* callback, std::uint32_t flags) {
    // The order decides which code is reported when several arguments are bad: a null handle wins
    // over wrong flags, and wrong flags win over a missing notify object.
    if (!handle) return MMSYSERR_INVALPARAM;
    // Notices reach the components only through their notify object; a device opened without
    // one could never give a buffer back.
    if ((flags & ~(CALLBACK_WINDOW | WAVE_MAPPED)) != 0 || !(flags & CALLBACK_WINDOW))
        return MMSYSERR_INVALFLAG;
    if (!callback) return MMSYSERR_INVALPARAM;
    // Besides the mapper there is one device, number 0.
    if (deviceId != WAVE_MAPPER && deviceId != 0) return MMSYSERR_BADDEVICEID;
    return MMSYSERR_NOERROR;
}

// The size must match exactly, and a header without a data block is refused even if its length is
// zero.
bool IsHeader(const WAVEHDR* header, std::uint32_t size) {
    return header && size == WaveHeaderSize && header->lpData;
}

} // namespace

const char* WaveCallName(WaveCall call) {
    switch (call) {
    case WaveCall::InOpen:
        return "waveInOpen";
    case WaveCall::InPrepareHeader:
        return "waveInPrepareHeader";
    case WaveCall::InAddBuffer:
        return "waveInAddBuffer";
    case WaveCall::InStart:
        return "waveInStart";
    case WaveCall::InUnprepareHeader:
        return "waveInUnprepareHeader";
    case WaveCall::InReset:
        return "waveInReset";
    case WaveCall::InClose:
        return "waveInClose";
    case WaveCall::OutOpen:
        return "waveOutOpen";
    case WaveCall::OutPrepareHeader:
        return "waveOutPrepareHeader";
    case WaveCall::OutWrite:
        return "waveOutWrite";
    case WaveCall::OutUnprepareHeader:
        return "waveOutUnprepareHeader";
    case WaveCall::OutReset:
        return "waveOutReset";
    case WaveCall::OutClose:
        return "waveOutClose";
    case WaveCall::OutGetVolume:
        return "waveOutGetVolume";
    case WaveCall::OutSetVolume:
        return "waveOutSetVolume";
    }
    // Reached only by a value outside the enumeration.
    return "?";
}

// The address of a Device is the handle given to the caller. Entries are held by pointer, so that
// address stays the same as the list grows, and closing only marks an entry, so an old handle is
// not reused for a new device.
struct ScriptedWaveDriver::Device {
    bool capture = true;
    NotifyWindow* window = nullptr;
    bool open = true;
    bool started = false;
    // These are the caller's own headers, oldest first; they must stay alive until they are
    // returned.
    std::deque<WAVEHDR*> queue;
    std::vector<std::vector<std::uint8_t>> written; // playback: every buffer written, in order
    // Pulling playback: the buffers' sound goes through these; ends[i] is the count of frames
    // pushed up to the end of queue[i].
    std::unique_ptr<Coder> coder;
    std::unique_ptr<voice::Playout> playout;
    // Kept in step with the queue: with two queued buffers of 320 frames each on a fresh playout,
    // this holds 320 and 640. Empty for capture and for playback that is not pulled.
    std::deque<std::uint64_t> ends;
};

// One empty slot for each call, indexed by the enumeration's value. CallCount is taken from
// OutSetVolume, so that must stay the last enumerator.
ScriptedWaveDriver::ScriptedWaveDriver() : rules_(CallCount) {}
// Defined here because destroying the device list needs the full Device type.
ScriptedWaveDriver::~ScriptedWaveDriver() = default;

// Replaces an earlier rule for the same call, including whatever was left of its counts.
void ScriptedWaveDriver::Fail(WaveCall call, MMRESULT code, int times, int skip) {
    rules_[static_cast<int>(call)] = Rule{code, times, skip};
}

void ScriptedWaveDriver::ClearFailures() {
    for (auto& rule : rules_)
        rule.reset();
}

std::vector<ScriptedWaveDriver::Record> ScriptedWaveDriver::CallsOf(WaveCall call) const {
    std::vector<Record> out;
    std::copy_if(calls_.begin(), calls_.end(), std::back_inserter(out),
                 [call](const Record& r) { return r.call == call; });
    return out;
}

int ScriptedWaveDriver::Count(WaveCall call) const {
    return static_cast<int>(std::count_if(calls_.begin(), calls_.end(),
                                          [call](const Record& r) { return r.call == call; }));
}

std::vector<WaveCall> ScriptedWaveDriver::Sequence() const {
    std::vector<WaveCall> out;
    for (const auto& r : calls_)
        out.push_back(r.call);
    return out;
}

// Closed devices stay in the list, so the open mark has to be checked as well as the kind.
int ScriptedWaveDriver::OpenCaptureDevices() const {
    return static_cast<int>(std::count_if(devices_.begin(), devices_.end(),
                                          [](const auto& d) { return d->open && d->capture; }));
}

int ScriptedWaveDriver::OpenPlaybackDevices() const {
    return static_cast<int>(std::count_if(devices_.begin(), devices_.end(),
                                          [](const auto& d) { return d->open && !d->capture; }));
}

// Logs the call before it is judged, so refused calls appear too. The reference points into
// calls_, and the helpers complete that entry while they run; clearing the records ends its life.
ScriptedWaveDriver::Record& ScriptedWaveDriver::Begin(WaveCall call, const void* device,
                                                      WAVEHDR* header, std::uint32_t size) {
    Record r;
    r.call = call;
    r.device = device;
    r.header = header;
    r.size = size;
    calls_.push_back(std::move(r));
    return calls_.back();
}

ScriptedWaveDriver::Record& ScriptedWaveDriver::BeginOpen(WaveCall call, int deviceId,
                                                          const WAVEFORMATEX* format,
                                                          NotifyWindow* callback,
                                                          std::uintptr_t instance,
                                                          std::uint32_t flags) {
    // The device stays null in the record unless Open succeeds and fills it in.
    Record& r = Begin(call, nullptr);
    r.deviceId = deviceId;
    r.flags = flags;
    r.callback = callback;
    r.instance = instance;
    r.formatAddress = format;
    return r;
}

// An empty optional means the call goes ahead. A rule whose code is MMSYSERR_NOERROR still counts
// as a value, so the call then reports success without doing its work. Example: times 2 and skip 1
// let the first call through, fail the second and third, and let the fourth through.
std::optional<MMRESULT> ScriptedWaveDriver::Injected(WaveCall call) {
    auto& rule = rules_[static_cast<int>(call)];
    if (!rule) return std::nullopt;
    if (rule->skip > 0) {
        --rule->skip;
        return std::nullopt;
    }
    MMRESULT code = rule->code;
    // Only positive counts run down; zero or less keeps the rule until it is replaced or cleared.
    if (rule->times > 0 && --rule->times == 0) rule.reset();
    return code;
}

// Sets the logged result and the returned one together, so the two cannot differ.
MMRESULT ScriptedWaveDriver::Finish(Record& record, MMRESULT result) {
    record.result = result;
    return result;
}

// Compares addresses and never looks behind the handle, so a null or unknown one simply finds
// nothing. A closed device, or one of the other kind, also gives null, which callers report as a
// bad handle.
ScriptedWaveDriver::Device* ScriptedWaveDriver::Find(const void* handle, bool capture) const {
    for (const auto& d : devices_)
        if (d.get() == handle) return d->open && d->capture == capture ? d.get() : nullptr;
    return nullptr;
}

// Searches from the back and skips closed devices: if the latest one has been closed, an older one
// that is still open is found.
ScriptedWaveDriver::Device* ScriptedWaveDriver::Newest(bool capture) const {
    const auto newest =
        std::find_if(devices_.rbegin(), devices_.rend(), [capture](const auto& device) {
            return device->open && device->capture == capture;
        });
    return newest == devices_.rend() ? nullptr : newest->get();
}

MMRESULT ScriptedWaveDriver::Open(Record& r, void** handle, bool capture,
                                  const WAVEFORMATEX* format, NotifyWindow* callback,
                                  std::uint32_t flags) {
    // Copied before the checks, so that a refused open also shows its format. For a tag other than
    // PCM the extra bytes follow the 18-byte record: a cbSize of 2 gives 20 bytes. For PCM, cbSize
    // is ignored.
    if (format) {
        std::size_t length = sizeof(WAVEFORMATEX);
        if (format->wFormatTag != WAVE_FORMAT_PCM) length += format->cbSize;
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(format);
        r.format.assign(bytes, bytes + length);
    }
    // A chosen failure comes before the argument checks, and so wins over a bad argument.
    if (auto code = Injected(r.call)) return Finish(r, *code);
    if (MMRESULT code = CheckOpen(handle, r.deviceId, callback, flags)) return Finish(r, code);
    if (!format) return Finish(r, WAVERR_BADFORMAT);
    auto device = std::make_unique<Device>();
    device->capture = capture;
    device->window = callback;
    // Decided once, at open; changing pullPlayback later does not alter a device that is already
    // open.
    if (!capture && pullPlayback) {
        device->coder = MakeCoder(format);
        // Only pulled playback needs a coder, so only there can a format that is not null be
        // refused.
        if (!device->coder) return Finish(r, WAVERR_BADFORMAT);
        const DevicePcm& pcm = device->coder->Pcm();
        device->playout = std::make_unique<voice::Playout>(pcm.sampleRate, pcm.channels);
    }
    // Added last, so a failed open leaves neither a device nor a changed handle behind.
    devices_.push_back(std::move(device));
    *handle = devices_.back().get();
    r.device = *handle;
    return Finish(r, MMSYSERR_NOERROR);
}

MMRESULT ScriptedWaveDriver::Prepare(Record& r, bool capture, WAVEHDR* header) {
    if (auto code = Injected(r.call)) return Finish(r, *code);
    if (!Find(r.device, capture)) return Finish(r, MMSYSERR_INVALHANDLE);
    if (!IsHeader(header, r.size)) return Finish(r, MMSYSERR_INVALPARAM);
    // Only adds the flag, so preparing a header twice succeeds.
    header->dwFlags |= WHDR_PREPARED;
    return Finish(r, MMSYSERR_NOERROR);
}

MMRESULT ScriptedWaveDriver::Queue(Record& r, bool capture, WAVEHDR* header) {
    if (auto code = Injected(r.call)) return Finish(r, *code);
    Device* device = Find(r.device, capture);
    if (!device) return Finish(r, MMSYSERR_INVALHANDLE);
    if (!IsHeader(header, r.size)) return Finish(r, MMSYSERR_INVALPARAM);
    // A header must be prepared and must not be waiting in a queue already. Without the second
    // check the same header could be queued twice and returned twice.
    if (!(header->dwFlags & WHDR_PREPARED)) return Finish(r, WAVERR_UNPREPARED);
    if (header->dwFlags & WHDR_INQUEUE) return Finish(r, WAVERR_STILLPLAYING);
    // Clears the done mark left from an earlier round, so a returned header can be queued again
    // without being prepared anew.
    header->dwFlags = (header->dwFlags & ~WHDR_DONE) | WHDR_INQUEUE;
    if (capture) {
        // Removes the count of an earlier fill, so a reset returns this buffer as empty.
        header->dwBytesRecorded = 0;
    } else {
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(header->lpData);
        // The bytes are copied at the time of writing, once for the whole driver and once for this
        // device, so later changes to the caller's buffer do not show.
        written_.emplace_back(bytes, bytes + header->dwBufferLength);
        device->written.push_back(written_.back());
    }
    device->queue.push_back(header);
    if (device->playout) {
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(header->lpData);
        const std::vector<std::uint8_t> pcm =
            DecodeBuffer(*device->coder, bytes, header->dwBufferLength);
        const std::vector<std::int16_t> samples =
            voice::ToSamples(device->coder->Pcm(), pcm.data(), pcm.size());
        const std::uint16_t channels = device->coder->Pcm().channels;
        // Push takes frames, not samples: 800 interleaved samples in two channels are 400 frames.
        device->playout->Push(samples.data(), samples.size() / channels, clock);
        // Read after the push, so the total includes this buffer and marks where it ends.
        device->ends.push_back(device->playout->Pushed());
        // Some buffers are due at once: one that decodes to no frames ends where the previous one
        // did, and if that point is already consumed, no later pull is needed.
        FinishConsumed(*device);
    }
    return Finish(r, MMSYSERR_NOERROR);
}

MMRESULT ScriptedWaveDriver::Unprepare(Record& r, bool capture, WAVEHDR* header) {
    if (auto code = Injected(r.call)) return Finish(r, *code);
    if (!Find(r.device, capture)) return Finish(r, MMSYSERR_INVALHANDLE);
    if (!IsHeader(header, r.size)) return Finish(r, MMSYSERR_INVALPARAM);
    // Checked before the prepared flag: a queued header still belongs to the device and must come
    // back first.
    if (header->dwFlags & WHDR_INQUEUE) return Finish(r, WAVERR_STILLPLAYING);
    // With strictUnprepare off, unpreparing a header that is not prepared counts as success and
    // changes nothing.
    if (!(header->dwFlags & WHDR_PREPARED))
        return Finish(r, strictUnprepare ? WAVERR_UNPREPARED : MMSYSERR_NOERROR);
    header->dwFlags &= ~WHDR_PREPARED;
    return Finish(r, MMSYSERR_NOERROR);
}

// Takes the oldest buffer, so the queue must not be empty. The prepared flag is left set.
void ScriptedWaveDriver::Return(Device& device, unsigned message) {
    WAVEHDR* header = device.queue.front();
    device.queue.pop_front();
    // Removed along with its header, even when the buffer is returned unplayed; otherwise later
    // ends would belong to the wrong buffers.
    if (!device.ends.empty()) device.ends.pop_front();
    // The flags change before the notice is posted, so its receiver finds the header done and free
    // to queue again.
    header->dwFlags = (header->dwFlags & ~WHDR_INQUEUE) | WHDR_DONE;
    if (!device.capture) {
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(header->lpData);
        // Copied on return, while written_ holds the bytes as they were written; a difference
        // shows that the buffer was changed while queued.
        played_.emplace_back(bytes, bytes + header->dwBufferLength);
    }
    device.window->Post(message, reinterpret_cast<std::uintptr_t>(&device),
                        reinterpret_cast<std::uintptr_t>(header));
}

MMRESULT ScriptedWaveDriver::Reset(Record& r, bool capture) {
    if (auto code = Injected(r.call)) return Finish(r, *code);
    Device* device = Find(r.device, capture);
    if (!device) return Finish(r, MMSYSERR_INVALHANDLE);
    if (device->playout) device->playout->Reset();
    // Gives back all waiting buffers, oldest first, with the same message as a normal return.
    // Capture buffers carry zero recorded bytes, as set when they were queued.
    while (!device->queue.empty())
        Return(*device, capture ? MM_WIM_DATA : MM_WOM_DONE);
    // After a reset, capture takes no more fills until InStart is called again.
    device->started = false;
    return Finish(r, MMSYSERR_NOERROR);
}

MMRESULT ScriptedWaveDriver::Close(Record& r, bool capture) {
    if (auto code = Injected(r.call)) return Finish(r, *code);
    Device* device = Find(r.device, capture);
    if (!device) return Finish(r, MMSYSERR_INVALHANDLE);
    // The caller must get its buffers back first, by a reset for example, because a closed device
    // can no longer return them.
    if (!device->queue.empty()) return Finish(r, WAVERR_STILLPLAYING);
    // The entry remains with its written buffers, so WrittenTo still answers for a closed device.
    device->open = false;
    device->playout.reset();
    device->coder.reset();
    return Finish(r, MMSYSERR_NOERROR);
}

std::vector<WAVEHDR*> ScriptedWaveDriver::CaptureQueue() const {
    Device* device = Newest(true);
    return device ? std::vector<WAVEHDR*>(device->queue.begin(), device->queue.end())
                  : std::vector<WAVEHDR*>{};
}

std::vector<WAVEHDR*> ScriptedWaveDriver::PlaybackQueue() const {
    Device* device = Newest(false);
    return device ? std::vector<WAVEHDR*>(device->queue.begin(), device->queue.end())
                  : std::vector<WAVEHDR*>{};
}

bool ScriptedWaveDriver::FillCapture(const std::vector<std::uint8_t>& bytes) {
    // With no open capture device the handle is null, which the other overload answers with false.
    return FillCapture(static_cast<HWAVEIN>(static_cast<void*>(Newest(true))), bytes);
}

// Clears the logs only: devices, their queues and the failure rules stay as they are.
void ScriptedWaveDriver::ClearRecords() {
    calls_.clear();
    written_.clear();
    played_.clear();
    for (auto& d : devices_)
        d->written.clear();
}

std::vector<std::vector<std::uint8_t>> ScriptedWaveDriver::WrittenTo(HWAVEOUT handle) const {
    for (const auto& d : devices_)
        if (d.get() == static_cast<const void*>(handle) && !d->capture) return d->written;
    return {};
}

bool ScriptedWaveDriver::FillCapture(HWAVEIN handle, const std::vector<std::uint8_t>& bytes) {
    Device* device = Find(handle, true);
    // Nothing is delivered before InStart or without a queued buffer; the bytes are then dropped,
    // not kept for later.
    if (!device || !device->started || device->queue.empty()) return false;
    WAVEHDR* header = device->queue.front();
    // One call fills one buffer: 100 bytes for a buffer of 81 store 81, and the other 19 are not
    // carried into the next.
    auto n =
        static_cast<std::uint32_t>(std::min<std::size_t>(bytes.size(), header->dwBufferLength));
    // An empty vector may have a null data pointer, which memcpy must not be given. The buffer
    // still goes back, with zero bytes recorded.
    if (n) std::memcpy(header->lpData, bytes.data(), n);
    header->dwBytesRecorded = n;
    Return(*device, MM_WIM_DATA);
    return true;
}

bool ScriptedWaveDriver::FillCaptureCount(std::uint32_t count) {
    std::vector<std::uint8_t> bytes(count);
    for (std::uint32_t i = 0; i < count; ++i)
        bytes[i] = PatternByte(i);
    return FillCapture(bytes);
}

void ScriptedWaveDriver::FinishConsumed(Device& device) {
    // A buffer is due once its last frame is consumed. With ends at 320 and 640, 400 consumed
    // frames return the first buffer, and 640 return both. Return removes the front end, which
    // moves the loop on.
    while (!device.ends.empty() && device.ends.front() <= device.playout->Consumed())
        Return(device, MM_WOM_DONE);
}

std::vector<std::int16_t> ScriptedWaveDriver::Pull(std::size_t frames) {
    Device* device = Newest(false);
    if (!device || !device->playout) return {};
    // Room for whole frames: 160 frames in two channels give 320 interleaved values.
    std::vector<std::int16_t> out(frames * device->coder->Pcm().channels);
    device->playout->Pull(out.data(), frames, clock);
    // Must follow the pull, which is what moves the consumed count forward.
    FinishConsumed(*device);
    return out;
}

// Neither logged nor subject to failure rules, so asking for figures leaves the call sequence
// unchanged. Playback opened without pulling has no playout to report on.
MMRESULT ScriptedWaveDriver::OutFigures(HWAVEOUT handle, PlaybackFigures* figures) {
    const Device* device = Find(handle, false);
    if (!device) return MMSYSERR_INVALHANDLE;
    if (!device->playout) return MMSYSERR_NOTSUPPORTED;
    *figures = PlayoutFigures(*device->playout, device->coder->Pcm().sampleRate);
    return MMSYSERR_NOERROR;
}

// The device keeps ownership, and closing it destroys the playout, so the pointer must not be used
// after that.
voice::Playout* ScriptedWaveDriver::PlaybackPlayout() const {
    Device* device = Newest(false);
    return device ? device->playout.get() : nullptr;
}

// Returns up to n buffers whether or not their sound was consumed, and gives the number really
// returned: 2 when 5 are asked for and 2 are queued.
int ScriptedWaveDriver::FinishPlayback(int n) {
    Device* device = Newest(false);
    int done = 0;
    while (device && done < n && !device->queue.empty()) {
        Return(*device, MM_WOM_DONE);
        ++done;
    }
    return done;
}

MMRESULT ScriptedWaveDriver::InOpen(HWAVEIN* device, int deviceId, const WAVEFORMATEX* format,
                                    NotifyWindow* callback, std::uintptr_t instance,
                                    std::uint32_t flags) {
    // The record is made while the arguments are evaluated, so it exists before Open makes its
    // first check.
    return Open(BeginOpen(WaveCall::InOpen, deviceId, format, callback, instance, flags),
                reinterpret_cast<void**>(device), true, format, callback, flags);
}
MMRESULT ScriptedWaveDriver::InPrepareHeader(HWAVEIN d, WAVEHDR* h, std::uint32_t s) {
    return Prepare(Begin(WaveCall::InPrepareHeader, d, h, s), true, h);
}
MMRESULT ScriptedWaveDriver::InAddBuffer(HWAVEIN d, WAVEHDR* h, std::uint32_t s) {
    return Queue(Begin(WaveCall::InAddBuffer, d, h, s), true, h);
}
MMRESULT ScriptedWaveDriver::InStart(HWAVEIN device) {
    Record& r = Begin(WaveCall::InStart, device);
    if (auto code = Injected(r.call)) return Finish(r, *code);
    Device* d = Find(device, true);
    if (!d) return Finish(r, MMSYSERR_INVALHANDLE);
    // Needs no queued buffer, and starting a started device again succeeds.
    d->started = true;
    return Finish(r, MMSYSERR_NOERROR);
}
MMRESULT ScriptedWaveDriver::InUnprepareHeader(HWAVEIN d, WAVEHDR* h, std::uint32_t s) {
    return Unprepare(Begin(WaveCall::InUnprepareHeader, d, h, s), true, h);
}
MMRESULT ScriptedWaveDriver::InReset(HWAVEIN d) {
    return Reset(Begin(WaveCall::InReset, d), true);
}
MMRESULT ScriptedWaveDriver::InClose(HWAVEIN d) {
    return Close(Begin(WaveCall::InClose, d), true);
}

MMRESULT ScriptedWaveDriver::OutOpen(HWAVEOUT* device, int deviceId, const WAVEFORMATEX* format,
                                     NotifyWindow* callback, std::uintptr_t instance,
                                     std::uint32_t flags) {
    return Open(BeginOpen(WaveCall::OutOpen, deviceId, format, callback, instance, flags),
                reinterpret_cast<void**>(device), false, format, callback, flags);
}
MMRESULT ScriptedWaveDriver::OutPrepareHeader(HWAVEOUT d, WAVEHDR* h, std::uint32_t s) {
    return Prepare(Begin(WaveCall::OutPrepareHeader, d, h, s), false, h);
}
MMRESULT ScriptedWaveDriver::OutWrite(HWAVEOUT d, WAVEHDR* h, std::uint32_t s) {
    return Queue(Begin(WaveCall::OutWrite, d, h, s), false, h);
}
MMRESULT ScriptedWaveDriver::OutUnprepareHeader(HWAVEOUT d, WAVEHDR* h, std::uint32_t s) {
    return Unprepare(Begin(WaveCall::OutUnprepareHeader, d, h, s), false, h);
}
MMRESULT ScriptedWaveDriver::OutReset(HWAVEOUT d) {
    return Reset(Begin(WaveCall::OutReset, d), false);
}
MMRESULT ScriptedWaveDriver::OutClose(HWAVEOUT d) {
    return Close(Begin(WaveCall::OutClose, d), false);
}

// The volume is one value for the whole driver, not one per device, so it outlasts a close and is
// seen by the next device opened.
MMRESULT ScriptedWaveDriver::OutGetVolume(HWAVEOUT device, std::uint32_t* volumeWord) {
    Record& r = Begin(WaveCall::OutGetVolume, device);
    if (auto code = Injected(r.call)) return Finish(r, *code);
    if (!Find(device, false)) return Finish(r, MMSYSERR_INVALHANDLE);
    if (!volumeWord) return Finish(r, MMSYSERR_INVALPARAM);
    *volumeWord = volume;
    return Finish(r, MMSYSERR_NOERROR);
}

MMRESULT ScriptedWaveDriver::OutSetVolume(HWAVEOUT device, std::uint32_t volumeWord) {
    Record& r = Begin(WaveCall::OutSetVolume, device);
    // Noted before the checks, so a refused call still shows the volume it asked for, while the
    // driver's own value stays unchanged.
    r.volume = volumeWord;
    if (auto code = Injected(r.call)) return Finish(r, *code);
    if (!Find(device, false)) return Finish(r, MMSYSERR_INVALHANDLE);
    volume = volumeWord;
    return Finish(r, MMSYSERR_NOERROR);
}

} // namespace vorela::wave
