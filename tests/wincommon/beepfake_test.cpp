// Beep playback through the scripted wave API: which devices open in which order, what waveOutOpen
// gets, what a failure releases, what the callback posts and what the last Shutdown's clean-up
// does with beeps that still play.
#include "win/common/winsdk.h"

#include "support/wavefakes.h"
#include "wincommon/beepfiles.h"

#include "win/common/beepplayback.h"

#include <zunaudiodevice/audiodevicemgr.h>

#include <zuncore/threads/eventloop.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

using namespace zunaudiodevice;
using zadtest::Bytes;
using zadtest::win::FakeWaveScope;
using zadtest::win::WaveCall;
using zunaudiodevice::win::GetPlayingBeepCount;
using zunaudiodevice::win::WaveOutDoneCallback;
using zuncore::threads::EventLoop;

namespace {

using Names = std::vector<std::string>;

class BeepFakeTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        zuncore::threads::AdaptCurrentEventLoopAsExecutor(true);
        mFake->outputs.resize(4); // wave devices 0 to 3
        mSamples = zadtest::StereoRamp16(100);
        mWav = mFiles.Write(u"beep.wav", zadtest::Stereo16Wav(16, mSamples));
    }
    void TearDown() override
    {
        // Nothing of a test stays for the next one.
        AudioDeviceUtils::Terminate();
        EventLoop::RunUntilIdle();
    }

    std::vector<UINT_PTR> OpenedDevices()
    {
        std::vector<UINT_PTR> out;
        for (const WaveCall& call : mFake->Calls("waveOutOpen"))
            out.push_back(call.target);
        return out;
    }

    // WOM_DONE for the beep that this open started, from a thread of its own (a driver's).
    static void DoneFromDriverThread(const WaveCall& call)
    {
        std::thread([call] {
            reinterpret_cast<LPDRVCALLBACK>(call.callback)(nullptr, WOM_DONE, call.instance, call.instance, 0);
        }).join();
    }

    FakeWaveScope mFake;
    zadtest::BeepFiles mFiles;
    Bytes mSamples;
    zuncore::UTF16String mWav;
};

// Devices in list order, each on its own handle; the answer is the last device's.
TEST_F(BeepFakeTest, DeviceListOrderAndAnswer)
{
    const UINT_PTR mapper = WAVE_MAPPER;
    const struct {
        const char16_t* devices;
        std::vector<UINT_PTR> opened;
        bool answer;
    } cases[] = {
        {u"0 3 0", {0, 3, 0}, true},
        {u"2", {2}, true},
        {u" ", {mapper}, true},
        {u"", {mapper}, true},
        {u"x", {0}, true},
        {u"2 ", {2}, true},
        {u"1 99", {1, 99}, false}, // 99 does not exist; 1 plays on
        {u"99 1", {99, 1}, true},
        {u"-1", {0}, true},
    };
    for (const auto& c : cases) {
        const std::string text(c.devices, c.devices + std::char_traits<char16_t>::length(c.devices));
        mFake->ClearCalls();
        EXPECT_EQ(AudioDeviceUtils::PlayBeepSoundFileAsync(mWav, c.devices), c.answer) << '"' << text << '"';
        EXPECT_EQ(OpenedDevices(), c.opened) << '"' << text << '"';
        std::size_t started = 0;
        for (const WaveCall& call : mFake->Calls("waveOutWrite"))
            started += call.header != nullptr;
        // Exactly the beeps that started are listed: nothing was allocated for a level that plays nothing.
        EXPECT_EQ(GetPlayingBeepCount(), started) << '"' << text << '"';
        EXPECT_TRUE(mFake->Calls("waveOutClose").empty()) << '"' << text << '"';
        AudioDeviceUtils::Terminate();
        EXPECT_EQ(GetPlayingBeepCount(), 0u);
    }
}

// The fmt chunk's bytes as the format (18 of a 16-byte chunk with cbSize 0, all 40 of an extensible
// one), CALLBACK_FUNCTION, and the header as the instance; the header plays the data chunk.
TEST_F(BeepFakeTest, OpenGetsTheFileFormatAndTheHeader)
{
    for (const std::uint32_t fmtBytes : {16u, 18u, 40u}) {
        mFake->ClearCalls();
        const Bytes file = zadtest::Stereo16Wav(fmtBytes, mSamples);
        const zuncore::UTF16String wav = mFiles.Write(u"format.wav", file);
        ASSERT_TRUE(AudioDeviceUtils::PlayBeepSoundFileAsync(wav, u"1")) << fmtBytes;
        ASSERT_EQ(mFake->Names(), (Names{"waveOutOpen", "waveOutPrepareHeader", "waveOutWrite"})) << fmtBytes;
        const WaveCall open = mFake->Calls("waveOutOpen")[0];
        Bytes expected(file.begin() + 20, file.begin() + 20 + std::max<std::ptrdiff_t>(fmtBytes, 18));
        if (fmtBytes == 16)
            expected[16] = expected[17] = 0; // the 16-byte chunk has no cbSize
        const auto* passed = reinterpret_cast<const std::uint8_t*>(&open.format);
        EXPECT_EQ(Bytes(passed, passed + expected.size()), expected) << fmtBytes;
        EXPECT_EQ(open.flags, DWORD(CALLBACK_FUNCTION));
        EXPECT_EQ(open.callback, reinterpret_cast<DWORD_PTR>(&WaveOutDoneCallback));
        const WAVEHDR* header = mFake->Calls("waveOutWrite")[0].header;
        EXPECT_EQ(open.instance, reinterpret_cast<DWORD_PTR>(header));
        EXPECT_EQ(mFake->Calls("waveOutPrepareHeader")[0].header, header);
        ASSERT_EQ(header->dwBufferLength, mSamples.size());
        EXPECT_EQ(Bytes(header->lpData, header->lpData + header->dwBufferLength), mSamples);
        EXPECT_NE(header->dwUser, 0u);
        AudioDeviceUtils::Terminate();
    }
}

// The first failing call releases at once: what was opened is unprepared, reset and closed, in that
// order, on its own handle; nothing stays listed.
TEST_F(BeepFakeTest, FirstFailureReleasesAtOnce)
{
    const struct {
        const char* failing;
        Names calls;
    } cases[] = {
        {"waveOutOpen", {"waveOutOpen"}},
        {"waveOutPrepareHeader",
         {"waveOutOpen", "waveOutPrepareHeader", "waveOutUnprepareHeader", "waveOutReset", "waveOutClose"}},
        {"waveOutWrite",
         {"waveOutOpen", "waveOutPrepareHeader", "waveOutWrite", "waveOutUnprepareHeader", "waveOutReset",
          "waveOutClose"}},
    };
    for (const auto& c : cases) {
        mFake->ClearCalls();
        mFake->Script(c.failing, {MMSYSERR_NOMEM});
        EXPECT_FALSE(AudioDeviceUtils::PlayBeepSoundFileAsync(mWav, u"2")) << c.failing;
        EXPECT_EQ(mFake->Names(), c.calls) << c.failing;
        const std::vector<WaveCall> calls = mFake->Calls();
        for (std::size_t k = 1; k < calls.size(); ++k)
            EXPECT_EQ(calls[k].target, calls[1].target) << c.failing << ": " << calls[k].name << " on another handle";
        EXPECT_EQ(GetPlayingBeepCount(), 0u) << c.failing;
    }
}

// A file that cannot be played opens nothing on any device of the list.
TEST_F(BeepFakeTest, UnplayableFileOpensNothing)
{
    const Bytes withList = zadtest::RiffWave({zadtest::Chunk("fmt ", zadtest::FormatRecord(2, 48000, 16)),
                                              zadtest::Chunk("LIST", Bytes(12)), zadtest::Chunk("data", mSamples)});
    EXPECT_FALSE(AudioDeviceUtils::PlayBeepSoundFileAsync(mFiles.Write(u"list.wav", withList), u"0 1"));
    EXPECT_FALSE(AudioDeviceUtils::PlayBeepSoundFileAsync(mFiles.Path(u"none.wav"), u"0"));
    EXPECT_FALSE(AudioDeviceUtils::PlayBeepSoundFileAsync(u"", u""));
    EXPECT_TRUE(mFake->Calls().empty());
    EXPECT_EQ(GetPlayingBeepCount(), 0u);
}

// WOM_DONE from a driver's thread posts one task and closes nothing itself; the task releases the
// beep on the main thread. WOM_OPEN and WOM_CLOSE post nothing.
TEST_F(BeepFakeTest, DonePostsTheReleaseToTheMainThread)
{
    ASSERT_TRUE(AudioDeviceUtils::PlayBeepSoundFileAsync(mWav, u"0 1"));
    const std::vector<WaveCall> opens = mFake->Calls("waveOutOpen");
    const UINT_PTR firstHandle = mFake->Calls("waveOutWrite")[0].target;
    for (const UINT message : {UINT(WOM_OPEN), UINT(WOM_CLOSE)})
        reinterpret_cast<LPDRVCALLBACK>(opens[0].callback)(nullptr, message, opens[0].instance, 0, 0);
    EXPECT_EQ(EventLoop::RunUntilIdle(), 0u);

    mFake->ClearCalls();
    DoneFromDriverThread(opens[0]);
    EXPECT_TRUE(mFake->Calls().empty());
    EXPECT_EQ(GetPlayingBeepCount(), 2u);
    EXPECT_EQ(EventLoop::RunUntilIdle(), 1u);
    EXPECT_EQ(mFake->Names(), (Names{"waveOutUnprepareHeader", "waveOutReset", "waveOutClose"}));
    for (const WaveCall& call : mFake->Calls())
        EXPECT_EQ(call.target, firstHandle) << call.name;
    EXPECT_EQ(GetPlayingBeepCount(), 1u);
}

// The last Shutdown's clean-up stops, unprepares and closes every beep still playing; a WOM_DONE
// posted before it finds nothing when its task runs, and beeps play again afterwards.
TEST_F(BeepFakeTest, TerminateReleasesPlayingBeepsAndLatePostsFindNothing)
{
    ASSERT_TRUE(AudioDeviceUtils::PlayBeepSoundFileAsync(mWav, u"0 1"));
    std::vector<UINT_PTR> handles;
    for (const WaveCall& call : mFake->Calls("waveOutWrite"))
        handles.push_back(call.target);
    DoneFromDriverThread(mFake->Calls("waveOutOpen").at(0)); // posted, not run yet

    mFake->ClearCalls();
    EXPECT_TRUE(AudioDeviceUtils::Terminate());
    EXPECT_EQ(GetPlayingBeepCount(), 0u);
    const Names releaseOne = {"waveOutReset", "waveOutUnprepareHeader", "waveOutReset", "waveOutClose"};
    Names both = releaseOne;
    both.insert(both.end(), releaseOne.begin(), releaseOne.end());
    EXPECT_EQ(mFake->Names(), both);
    const std::vector<WaveCall> calls = mFake->Calls();
    for (std::size_t k = 0; k < calls.size(); ++k)
        EXPECT_EQ(calls[k].target, handles[k / 4]) << k;

    mFake->ClearCalls();
    EXPECT_EQ(EventLoop::RunUntilIdle(), 1u); // the late post ran and found nothing
    EXPECT_TRUE(mFake->Calls().empty());

    ASSERT_TRUE(AudioDeviceUtils::PlayBeepSoundFileAsync(mWav, u"3"));
    DoneFromDriverThread(mFake->Calls("waveOutOpen").at(0));
    EXPECT_EQ(EventLoop::RunUntilIdle(), 1u);
    EXPECT_EQ(GetPlayingBeepCount(), 0u);
    EXPECT_EQ(mFake->Calls("waveOutClose").size(), 1u);
}

// A handle that does not close keeps its beep (the driver may still read it): the next release, the
// last Shutdown's here, tries again.
TEST_F(BeepFakeTest, BeepWhoseHandleDoesNotCloseIsKept)
{
    mFake->Script("waveOutWrite", {MMSYSERR_NOMEM});
    mFake->Script("waveOutClose", {MMSYSERR_NOMEM});
    EXPECT_FALSE(AudioDeviceUtils::PlayBeepSoundFileAsync(mWav, u"1"));
    EXPECT_EQ(GetPlayingBeepCount(), 1u);
    const UINT_PTR handle = mFake->Calls("waveOutWrite")[0].target;
    // Its release began: a WOM_DONE the driver still sends posts nothing.
    DoneFromDriverThread(mFake->Calls("waveOutOpen").at(0));
    EXPECT_EQ(EventLoop::RunUntilIdle(), 0u);

    mFake->ClearCalls();
    AudioDeviceUtils::Terminate();
    EXPECT_EQ(mFake->Names(), (Names{"waveOutReset", "waveOutUnprepareHeader", "waveOutReset", "waveOutClose"}));
    EXPECT_EQ(mFake->Calls("waveOutClose")[0].target, handle);
    EXPECT_EQ(GetPlayingBeepCount(), 0u);
}

} // namespace
