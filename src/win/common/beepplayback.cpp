// Beep playback: AudioDeviceUtils::PlayBeepSoundFileAsync over the wave API table, the beeps'
// list, their callback and their release on the main thread.
#include "win/common/winsdk.h"

#include "win/common/beepplayback.h"
#include "win/common/waveapi.h"

#include "device/beepsound.h"

#include <zunaudiodevice/audiodevicemgr.h>

#include <zuncore/threads/eventloop.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace zunaudiodevice::win {

namespace {

static_assert(sizeof(WAVEHDR) == 48, "the header the wave API takes on x64");

// One beep on one device: its header and what the header points to.
struct Beep {
    WAVEHDR header{}; // dwUser: the id while a WOM_DONE may post its release, else 0
    HWAVEOUT handle = nullptr;
    std::uint64_t id = 0;
    std::vector<std::uint8_t> format;
    std::vector<std::uint8_t> samples;
};

// The id a WOM_DONE of this header posts (0: none). The callback reads it on the driver's thread.
std::atomic_ref<DWORD_PTR> PostedId(WAVEHDR& header) { return std::atomic_ref<DWORD_PTR>(header.dwUser); }

struct BeepList {
    std::mutex mutex;
    std::vector<std::unique_ptr<Beep>> beeps;
    std::uint64_t lastId = 0;
};

// Never destroyed: a static destructor would free beeps the driver may still play from.
BeepList& Beeps()
{
    static BeepList* const list = new BeepList;
    return *list;
}

// When the handle exists: unprepare, reset and close it. Then the beep is freed, unless the handle
// did not close: then the beep is handed back, to be kept. A WOM_DONE that comes from here on
// (the reset's) posts nothing.
std::unique_ptr<Beep> ReleaseWaveOut(HWAVEOUT handle, std::unique_ptr<Beep> beep)
{
    if (beep)
        PostedId(beep->header).store(0);
    if (handle) {
        const WaveApi& api = Waves();
        if (beep)
            api.waveOutUnprepareHeader(handle, &beep->header, sizeof(WAVEHDR));
        api.waveOutReset(handle);
        if (api.waveOutClose(handle) != MMSYSERR_NOERROR)
            return beep;
    }
    return nullptr;
}

void Keep(std::unique_ptr<Beep> beep)
{
    if (!beep)
        return;
    BeepList& list = Beeps();
    std::lock_guard<std::mutex> lock(list.mutex);
    list.beeps.push_back(std::move(beep)); // room was reserved when it started
}

std::unique_ptr<Beep> Take(std::uint64_t id)
{
    BeepList& list = Beeps();
    std::lock_guard<std::mutex> lock(list.mutex);
    const auto found =
        std::find_if(list.beeps.begin(), list.beeps.end(), [id](const std::unique_ptr<Beep>& b) { return b->id == id; });
    if (found == list.beeps.end())
        return nullptr;
    std::unique_ptr<Beep> beep = std::move(*found);
    list.beeps.erase(found);
    return beep;
}

// The task a WOM_DONE posts, on the main thread.
void ReleaseBeep(std::uint64_t id)
{
    std::unique_ptr<Beep> beep = Take(id);
    if (!beep)
        return;
    const HWAVEOUT handle = beep->handle;
    Keep(ReleaseWaveOut(handle, std::move(beep)));
}

// Opens device with the file's format, prepares and writes the header; the first failure releases
// at once. The list's lock is held throughout, so a release of this beep (posted by a WOM_DONE that
// comes before this returns, or the last Shutdown on the main thread) waits until it is listed.
bool PlayOnDevice(UINT device, const WaveFileData& file)
{
    auto beep = std::make_unique<Beep>();
    beep->format = file.format;
    beep->samples = file.samples;
    beep->header.lpData = reinterpret_cast<LPSTR>(beep->samples.data());
    beep->header.dwBufferLength = static_cast<DWORD>(beep->samples.size());

    BeepList& list = Beeps();
    std::lock_guard<std::mutex> lock(list.mutex);
    // Listing the beep after it started must not fail.
    list.beeps.reserve(list.beeps.size() + 1);
    beep->id = ++list.lastId;
    beep->header.dwUser = static_cast<DWORD_PTR>(beep->id);

    const WaveApi& api = Waves();
    HWAVEOUT handle = nullptr;
    MMRESULT result = api.waveOutOpen(&handle, device, reinterpret_cast<LPCWAVEFORMATEX>(beep->format.data()),
                                      reinterpret_cast<DWORD_PTR>(&WaveOutDoneCallback),
                                      reinterpret_cast<DWORD_PTR>(&beep->header), CALLBACK_FUNCTION);
    if (result == MMSYSERR_NOERROR) {
        beep->handle = handle;
        result = api.waveOutPrepareHeader(handle, &beep->header, sizeof(WAVEHDR));
        if (result == MMSYSERR_NOERROR)
            result = api.waveOutWrite(handle, &beep->header, sizeof(WAVEHDR));
    } else {
        handle = nullptr;
    }
    if (result == MMSYSERR_NOERROR) {
        list.beeps.push_back(std::move(beep));
        return true;
    }
    if (std::unique_ptr<Beep> kept = ReleaseWaveOut(handle, std::move(beep)))
        list.beeps.push_back(std::move(kept));
    return false;
}

} // namespace

void CALLBACK WaveOutDoneCallback(HWAVEOUT, UINT message, DWORD_PTR instance, DWORD_PTR, DWORD_PTR)
{
    if (message != WOM_DONE || !instance)
        return;
    const std::uint64_t id = PostedId(*reinterpret_cast<WAVEHDR*>(instance)).load();
    if (id == 0)
        return;
    try {
        zuncore::threads::AsyncCallFromMainThread([id] { ReleaseBeep(id); }, 0);
    } catch (...) {
        // Nothing may leave a system callback; the last Shutdown releases the beep then.
    }
}

std::size_t GetPlayingBeepCount()
{
    BeepList& list = Beeps();
    std::lock_guard<std::mutex> lock(list.mutex);
    return list.beeps.size();
}

std::size_t ReleaseAllBeeps()
{
    BeepList& list = Beeps();
    std::size_t count = 0;
    {
        std::lock_guard<std::mutex> lock(list.mutex);
        count = list.beeps.size();
    }
    // One at a time from the front: a beep that is kept goes to the back (into the room it left),
    // so each of the count is tried once.
    const WaveApi& api = Waves();
    for (std::size_t k = 0; k < count; ++k) {
        std::unique_ptr<Beep> beep;
        {
            std::lock_guard<std::mutex> lock(list.mutex);
            if (list.beeps.empty())
                break;
            beep = std::move(list.beeps.front());
            list.beeps.erase(list.beeps.begin());
        }
        const HWAVEOUT handle = beep->handle;
        // The buffer is stopped first, so that it can be unprepared; the WOM_DONE of the reset
        // posts nothing.
        PostedId(beep->header).store(0);
        api.waveOutReset(handle);
        Keep(ReleaseWaveOut(handle, std::move(beep)));
    }
    return count;
}

} // namespace zunaudiodevice::win

namespace zunaudiodevice {

bool AudioDeviceUtils::PlayBeepSoundFileAsync(zuncore::UTF16String const& wavFile, zuncore::UTF16String const& devices)
{
    try {
        const std::vector<std::uint32_t> list = SplitBeepDeviceList(devices);
        const std::optional<WaveFileData> file = LoadWaveFile(wavFile);
        if (!file)
            return false;
        bool started = false;
        for (const std::uint32_t device : list)
            started = win::PlayOnDevice(device, *file);
        return started;
    } catch (const std::exception&) {
        // Out of memory for a copy of the file: that device and the rest do not play.
        return false;
    }
}

} // namespace zunaudiodevice
