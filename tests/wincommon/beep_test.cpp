// Beep playback on Wine's wave devices: what "Out: int16" records (its file is read after the
// beep's close), the device lists, the clean-up posted from Wine's thread, and the last Shutdown
// while a beep plays. Every real call is seen through a spy in the wave API table; the spy also
// puts itself between the driver and the library's callback, to see on which thread it comes.
#include "win/common/winsdk.h"

#include "support/endpointtable.h"
#include "support/libraryfixture.h"
#include "support/recordings.h"
#include "wincommon/beepfiles.h"

#include "win/common/beepplayback.h"
#include "win/common/waveapi.h"

#include <zunaudiodevice/audiodevicemgr.h>

#include <zuncore/threads/eventloop.h>

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

using namespace zunaudiodevice;
using zadtest::Bytes;
using zuncore::threads::EventLoop;

namespace {

struct SpiedCall {
    std::string name; // "waveOutOpen", "waveOutClose", "callback", ...
    UINT_PTR target = 0; // the device (open) or the handle
    UINT message = 0;    // callback
    DWORD thread = 0;
};

// The real wave API with every waveOut call of the library logged.
class BeepSpy {
public:
    BeepSpy()
    {
        Log().clear();
        mTable->waveOutOpen = &Open;
        mTable->waveOutPrepareHeader = &Prepare;
        mTable->waveOutUnprepareHeader = &Unprepare;
        mTable->waveOutWrite = &Write;
        mTable->waveOutReset = &Reset;
        mTable->waveOutClose = &Close;
    }

    static std::vector<SpiedCall> Calls()
    {
        std::lock_guard<std::mutex> lock(Mutex());
        return Log();
    }
    static std::vector<SpiedCall> Calls(const std::string& name)
    {
        std::vector<SpiedCall> out;
        for (const SpiedCall& call : Calls())
            if (call.name == name)
                out.push_back(call);
        return out;
    }
    static std::size_t Count(const std::string& name) { return Calls(name).size(); }
    static std::size_t Done() { return Calls("done").size(); }
    // The calls into the wave API.
    static std::size_t WaveCalls()
    {
        std::size_t count = 0;
        for (const SpiedCall& call : Calls())
            count += call.name.rfind("waveOut", 0) == 0;
        return count;
    }

private:
    static std::mutex& Mutex()
    {
        static std::mutex mutex;
        return mutex;
    }
    static std::vector<SpiedCall>& Log()
    {
        static std::vector<SpiedCall> log;
        return log;
    }
    static void Add(const char* name, UINT_PTR target, UINT message = 0)
    {
        std::lock_guard<std::mutex> lock(Mutex());
        Log().push_back({name, target, message, GetCurrentThreadId()});
    }
    static DWORD_PTR& LibraryCallback()
    {
        static DWORD_PTR callback = 0;
        return callback;
    }
    // Between the driver and the library: "callback" before, "done" after the library's callback
    // returned (for WOM_DONE: its post is made).
    static void CALLBACK Trampoline(HWAVEOUT handle, UINT message, DWORD_PTR instance, DWORD_PTR first, DWORD_PTR second)
    {
        Add("callback", UINT_PTR(handle), message);
        reinterpret_cast<LPDRVCALLBACK>(LibraryCallback())(reinterpret_cast<HDRVR>(handle), message, instance, first, second);
        if (message == WOM_DONE)
            Add("done", UINT_PTR(handle), message);
    }
    static MMRESULT Open(LPHWAVEOUT handle, UINT id, LPCWAVEFORMATEX format, DWORD_PTR callback, DWORD_PTR instance,
                         DWORD flags)
    {
        Add("waveOutOpen", id);
        LibraryCallback() = callback;
        return win::SystemWaves().waveOutOpen(handle, id, format, reinterpret_cast<DWORD_PTR>(&Trampoline), instance,
                                              flags);
    }
    static MMRESULT Prepare(HWAVEOUT h, LPWAVEHDR header, UINT size)
    {
        Add("waveOutPrepareHeader", UINT_PTR(h));
        return win::SystemWaves().waveOutPrepareHeader(h, header, size);
    }
    static MMRESULT Unprepare(HWAVEOUT h, LPWAVEHDR header, UINT size)
    {
        Add("waveOutUnprepareHeader", UINT_PTR(h));
        return win::SystemWaves().waveOutUnprepareHeader(h, header, size);
    }
    static MMRESULT Write(HWAVEOUT h, LPWAVEHDR header, UINT size)
    {
        Add("waveOutWrite", UINT_PTR(h));
        return win::SystemWaves().waveOutWrite(h, header, size);
    }
    static MMRESULT Reset(HWAVEOUT h)
    {
        Add("waveOutReset", UINT_PTR(h));
        return win::SystemWaves().waveOutReset(h);
    }
    static MMRESULT Close(HWAVEOUT h)
    {
        Add("waveOutClose", UINT_PTR(h));
        return win::SystemWaves().waveOutClose(h);
    }

    win::WaveApiOverride mTable;
};

// Waits, without pumping the main loop, until done() holds (bounded rounds of 10 ms).
template <class Done>
bool WaitWithoutPumping(Done done)
{
    for (int round = 0; round < 3000 && !done(); ++round)
        Sleep(10);
    return done();
}

// Pumps the main loop until every beep was released.
bool PumpUntilReleased() { return EventLoop::RunUntil([] { return win::GetPlayingBeepCount() == 0; }, 30000); }

class BeepTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        zuncore::threads::AdaptCurrentEventLoopAsExecutor(true);
        mTable = zadtest::LoadEndpointTable();
        ASSERT_TRUE(mTable.error.empty()) << mTable.error;
        const zadtest::EndpointRow* int16 = mTable.Find("Out: int16");
        ASSERT_NE(int16, nullptr) << "no \"Out: int16\" in the endpoint table (run scripts/setup.sh)";
        mInt16 = int16->waveId;
        mInt16File = zadtest::RecordingFile("ZAD_INT16_FILE");
        ASSERT_FALSE(mInt16File.empty()) << "ZAD_INT16_FILE is not set (run through scripts/wine-run)";
        mSamples = zadtest::StereoRamp16(4800); // 100 ms
    }

    std::u16string Int16() const
    {
        const std::string id = std::to_string(mInt16);
        return std::u16string(id.begin(), id.end());
    }

    zadtest::EndpointTable mTable;
    int mInt16 = -1;
    std::string mInt16File;
    Bytes mSamples;
    zadtest::BeepFiles mFiles;
};

// The int16 endpoint records the beep's 2-byte samples as they are, whatever the size of the fmt
// chunk: the data is found after 16 and 18 bytes, and the extensible record reaches the driver
// whole.
TEST_F(BeepTest, Int16RecordsTheDataChunk)
{
    for (const std::uint32_t fmtBytes : {16u, 18u, 40u}) {
        const zuncore::UTF16String wav = mFiles.Write(u"beep.wav", zadtest::Stereo16Wav(fmtBytes, mSamples));
        BeepSpy spy;
        ASSERT_TRUE(AudioDeviceUtils::PlayBeepSoundFileAsync(wav, Int16().c_str())) << fmtBytes;
        ASSERT_TRUE(PumpUntilReleased()) << fmtBytes;
        EXPECT_EQ(spy.Count("waveOutClose"), 1u);
        EXPECT_TRUE(zadtest::RecordedAsPlayed(zadtest::ReadFileBytes(mInt16File), mSamples, 4)) << fmtBytes;
    }
}

TEST_F(BeepTest, DeviceLists)
{
    const zuncore::UTF16String wav = mFiles.Write(u"beep.wav", zadtest::Stereo16Wav(16, mSamples));
    const struct {
        std::u16string devices;
        std::vector<UINT_PTR> opened;
        bool answer;
    } cases[] = {
        {u"", {UINT_PTR(WAVE_MAPPER)}, true},
        {u"x", {0}, true},
        {Int16() + u" 99", {UINT_PTR(mInt16), 99}, false}, // there is no device 99
    };
    for (const auto& c : cases) {
        const std::string text(c.devices.begin(), c.devices.end());
        BeepSpy spy;
        EXPECT_EQ(AudioDeviceUtils::PlayBeepSoundFileAsync(wav, zuncore::UTF16String(c.devices.begin(), c.devices.end())),
                  c.answer)
            << '"' << text << '"';
        std::vector<UINT_PTR> opened;
        for (const SpiedCall& call : spy.Calls("waveOutOpen"))
            opened.push_back(call.target);
        EXPECT_EQ(opened, c.opened) << '"' << text << '"';
        ASSERT_TRUE(PumpUntilReleased()) << '"' << text << '"';
    }
    // int16 played on while 99 failed.
    EXPECT_TRUE(zadtest::RecordedAsPlayed(zadtest::ReadFileBytes(mInt16File), mSamples, 4));

    // A chunk between "fmt " and "data": nothing opens.
    BeepSpy spy;
    const Bytes withList = zadtest::RiffWave({zadtest::Chunk("fmt ", zadtest::FormatRecord(2, 48000, 16)),
                                              zadtest::Chunk("LIST", Bytes(26)), zadtest::Chunk("data", mSamples)});
    EXPECT_FALSE(AudioDeviceUtils::PlayBeepSoundFileAsync(mFiles.Write(u"list.wav", withList), Int16().c_str()));
    EXPECT_TRUE(spy.Calls().empty());
}

// WOM_DONE comes on a Wine thread and posts one task; nothing is closed before the main loop runs
// it, and after it ran no beep is left open.
TEST_F(BeepTest, DoneIsReleasedByTheMainLoop)
{
    const zuncore::UTF16String wav = mFiles.Write(u"beep.wav", zadtest::Stereo16Wav(16, mSamples));
    BeepSpy spy;
    ASSERT_TRUE(AudioDeviceUtils::PlayBeepSoundFileAsync(wav, Int16().c_str()));
    ASSERT_TRUE(WaitWithoutPumping([] { return BeepSpy::Done() == 1; }));
    const SpiedCall done = spy.Calls("done")[0];
    EXPECT_NE(done.thread, GetCurrentThreadId());
    EXPECT_EQ(spy.Count("waveOutClose"), 0u);
    EXPECT_EQ(win::GetPlayingBeepCount(), 1u);

    EXPECT_EQ(EventLoop::RunUntilIdle(), 1u);
    EXPECT_EQ(win::GetPlayingBeepCount(), 0u);
    const std::vector<SpiedCall> closes = spy.Calls("waveOutClose");
    ASSERT_EQ(closes.size(), 1u);
    EXPECT_EQ(closes[0].thread, GetCurrentThreadId());
    EXPECT_EQ(closes[0].target, done.target);
    EXPECT_EQ(spy.Done(), 1u);
}

// The last Shutdown while a beep plays stops and closes it on the main thread; whatever Wine
// reports afterwards finds nothing to release, and after the next Initialize beeps play again.
TEST_F(BeepTest, ShutdownWhileABeepPlays)
{
    const zuncore::UTF16String longWav = mFiles.Write(u"long.wav", zadtest::Stereo16Wav(16, zadtest::StereoRamp16(96000)));
    const zuncore::UTF16String wav = mFiles.Write(u"beep.wav", zadtest::Stereo16Wav(16, mSamples));
    BeepSpy spy;
    zadtest::InitializeLibrary();
    ASSERT_TRUE(AudioDeviceUtils::PlayBeepSoundFileAsync(longWav, Int16().c_str()));
    zunaudiodevice::Shutdown();
    EXPECT_EQ(win::GetPlayingBeepCount(), 0u);
    const std::vector<SpiedCall> closes = spy.Calls("waveOutClose");
    ASSERT_EQ(closes.size(), 1u);
    EXPECT_EQ(closes[0].thread, GetCurrentThreadId());

    // Wine reports the reset buffer with WOM_DONE; it posts nothing: no task is left that would
    // run the library's code after it let go.
    const std::size_t callsAtShutdown = spy.WaveCalls();
    Sleep(100);
    EXPECT_EQ(spy.Done(), 1u);
    EXPECT_EQ(EventLoop::RunUntilIdle(), 0u);
    EXPECT_EQ(spy.WaveCalls(), callsAtShutdown);

    zadtest::InitializeLibrary();
    ASSERT_TRUE(AudioDeviceUtils::PlayBeepSoundFileAsync(wav, Int16().c_str()));
    ASSERT_TRUE(PumpUntilReleased());
    EXPECT_TRUE(zadtest::RecordedAsPlayed(zadtest::ReadFileBytes(mInt16File), mSamples, 4));
    zunaudiodevice::Shutdown();
}

} // namespace
