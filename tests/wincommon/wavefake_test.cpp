// The wave streams and helpers through the scripted wave API (tests/support/wavefakes.h), for what
// Wine's drivers never answer: WAVERR_STILLPLAYING on close, devices that refuse formats, buffers
// that do or do not come back, mono caps, odd interface paths; and the capture thread's message
// loop driven message by message.
#include "win/common/winsdk.h"

#include "support/wavefakes.h"
#include "support/wincomfakes.h"

#include "win/common/wave.h"

#include "device/devicesamples.h"

#include <gtest/gtest.h>

#include <boost/function.hpp>

#include <atomic>
#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

using namespace zunaudiodevice;
using zadtest::win::FakeWaveDevice;
using zadtest::win::FakeWaveScope;
using zadtest::win::WaveCall;
using zuncore::UTF16String;
using Names = std::vector<std::string>;

namespace {

std::string Narrow(const UTF16String& s) { return std::string(zuncore::utility::UTF16to8(s).c_str()); }

// A device that opens only 16-bit stereo PCM (WAVERR_BADFORMAT otherwise).
FakeWaveDevice StereoSixteenOnly()
{
    FakeWaveDevice device;
    device.accepts = [](const WAVEFORMATEX& f) {
        return f.nChannels == 2 && f.wBitsPerSample == 16 ? MMRESULT(MMSYSERR_NOERROR) : MMRESULT(WAVERR_BADFORMAT);
    };
    return device;
}

// Channels, bits, tag and float subformat of an open attempt.
std::tuple<int, int, int, bool> Shape(const WaveCall& call)
{
    // The record keeps the larger struct for both kinds of open, so the subformat counts only
    // after the tag says extensible. A plain PCM attempt answers false whatever its SubFormat
    // holds.
    const WAVEFORMATEXTENSIBLE& f = call.format;
    return {f.Format.nChannels, f.Format.wBitsPerSample, f.Format.wFormatTag,
            f.Format.wFormatTag == WAVE_FORMAT_EXTENSIBLE && IsEqualGUID(f.SubFormat, KSDATAFORMAT_SUBTYPE_IEEE_FLOAT)};
}

// The buffer length is frames over 48000 Hz and the stream asks for 100 ms in total, so 480 frames
// make 10 buffers. Tests that count buffers pass 480 themselves; the default of 256 serves those
// that don't.
WaveInPtr MakeIn(std::uint32_t channels = 2, std::uint32_t frames = 256, WaveIn::DataCallback data = {})
{
    return WaveInPtr(new WaveIn(0, channels, 48000, frames, 100.0, data));
}

// A render stream whose fill answers 7 (or what fillAnswer says) and whose reports are kept.
struct Renderer {
    // The callbacks capture this, so a Renderer must stay where it was built: a copy or move would
    // leave the stream reporting into the old object. 480 frames at 48000 Hz are 10 ms, which
    // makes the default 40 ms latency four buffers.
    explicit Renderer(std::uint32_t channels = 2, double latency = 40.0)
    {
        stream = new WaveOut(
            0, channels, 48000, 480, latency, [] {}, [this] { ++preServices; },
            [this](WAVEHDR* header, bool& stop) {
                // The header is recorded before the stop test, so the count includes the fill in
                // progress. With stopAtFill 1 the first fill passes (1 > 1 is false) and the
                // second sets stop (2 > 1).
                filled.push_back(header);
                stop = stopAtFill >= 0 && int(filled.size()) > stopAtFill;
                return fillAnswer;
            },
            [this](int result, bool written, int done) { reports.emplace_back(result, written, done); });
    }
    // Headers are matched by address, and one that does not belong to the stream gives -1.
    // Expected results can then be written as buffer numbers.
    int Index(const WAVEHDR* header) const
    {
        for (int i = 0; i < stream->GetNumBuffers(); ++i)
            if (stream->GetHeader(i) == header)
                return i;
        return -1;
    }
    std::vector<int> FilledIndexes() const
    {
        std::vector<int> out;
        for (const WAVEHDR* h : filled)
            out.push_back(Index(h));
        return out;
    }

    WaveOutPtr stream;
    // Counts services, not writes: the pre-service callback also runs when no buffer is free.
    int preServices = 0;
    int fillAnswer = 7;
    int stopAtFill = -1; // the fill after this many sets stop
    std::vector<WAVEHDR*> filled;
    // Each report is the last fill's answer, whether something was written, and how many headers
    // carried WHDR_DONE. With no write the result is 0, not fillAnswer.
    std::vector<std::tuple<int, bool, int>> reports;
};

// --- closing ----------------------------------------------------------------------------------------

TEST(WaveSeam, CloseResetsFirstRetriesWhileStillPlayingAndReturnsTheLastAnswer)
{
    // answers are what the driver's close returns in turn, result is what Close must hand back,
    // and closes is how many times the driver's close is called.
    struct Case {
        std::vector<MMRESULT> answers;
        MMRESULT result;
        int closes;
    };
    // Only WAVERR_STILLPLAYING is retried, and six answers of it end the attempts. An invalid
    // handle fails at once, after a single close.
    const Case cases[] = {
        {{}, 0, 1},
        {{WAVERR_STILLPLAYING, WAVERR_STILLPLAYING, 0}, 0, 3},
        {std::vector<MMRESULT>(6, WAVERR_STILLPLAYING), WAVERR_STILLPLAYING, 6},
        {{MMSYSERR_INVALHANDLE}, MMSYSERR_INVALHANDLE, 1},
    };
    for (const bool input : {true, false}) {
        const std::string prefix = input ? "waveIn" : "waveOut";
        for (const Case& c : cases) {
            FakeWaveScope fake;
            fake->inputs.resize(1);
            fake->outputs.resize(1);
            // The render stream gets empty callbacks, which is enough here because this test never
            // services it.
            WavePtr stream = input ? WavePtr(MakeIn()) : WavePtr(new WaveOut(0, 2, 48000, 480, 40.0, {}, {}, {}, {}));
            ASSERT_EQ(stream->Open(), 0u);
            const int buffers = stream->GetNumBuffers();
            WAVEHDR* first = stream->GetHeader(0);
            fake->Script(prefix + "Close", c.answers);
            // Cleared after the open, so the recorded names start with the close under test.
            fake->ClearCalls();
            EXPECT_EQ(stream->Close(), c.result) << prefix << " " << c.closes;
            // The first round has no pause; each retry resets again and waits before closing.
            // Three closes give Reset, Close, Reset, Pause, Close, Reset, Pause, Close.
            Names expected = {prefix + "Reset", prefix + "Close"};
            for (int i = 1; i < c.closes; ++i)
                expected.insert(expected.end(), {prefix + "Reset", "Pause", prefix + "Close"});
            EXPECT_EQ(fake->Names(), expected);
            // A pause keeps its length in the flags field: 50 ms between close attempts.
            for (const WaveCall& pause : fake->Calls("Pause"))
                EXPECT_EQ(pause.flags, 50u);
            const bool closed = c.result == 0;
            // IsOpen is asked of the concrete class, so the cast has to follow the same input flag
            // that chose the stream's type.
            const bool open = input ? static_cast<WaveIn*>(stream.get())->IsOpen() : static_cast<WaveOut*>(stream.get())->IsOpen();
            EXPECT_EQ(open, !closed) << "a failed close keeps the handle";
            EXPECT_EQ(stream->GetNumBuffers(), buffers) << "and the buffers";
            EXPECT_EQ(stream->GetHeader(0), first);
            if (!closed) {
                // An open over the kept handle closes it first and gives up when that fails.
                fake->Script(prefix + "Close", {MMSYSERR_ERROR});
                fake->ClearCalls();
                // One scripted error is enough, since an answer other than WAVERR_STILLPLAYING is
                // not retried. Open returns the close's error and never reaches the driver's open.
                EXPECT_EQ(stream->Open(), MMRESULT(MMSYSERR_ERROR));
                EXPECT_TRUE(fake->Calls(prefix + "Open").empty());
                // Released with the handle still failing: the buffers are left to the driver.
                EXPECT_TRUE(stream->StopCallbackThread());
                // Six answers use up the whole retry, and the calls are cleared next, so the six
                // closes counted below belong to the destructor alone.
                fake->Script(prefix + "Close", std::vector<MMRESULT>(6, WAVERR_STILLPLAYING));
                fake->ClearCalls();
                stream.reset();
                EXPECT_EQ(fake->Calls(prefix + "Close").size(), 6u) << "the destructor tried once more";
            } else {
                EXPECT_TRUE(stream->StopCallbackThread());
            }
        }
    }
}

// --- the format fallback ----------------------------------------------------------------------------

TEST(WaveSeam, SixChannelRenderOnAStereoSixteenBitDeviceOpensAtTheSeventhAttempt)
{
    FakeWaveScope fake;
    fake->outputs = {StereoSixteenOnly()};
    Renderer renderer(6);
    ASSERT_EQ(renderer.stream->Open(), 0u);
    const auto opens = fake->Calls("waveOutOpen");
    // The asked channel count is tried from the widest format down, float 32, 24, 16, 8 bits, and
    // then stereo starts again from the top. The first accepted format ends the search, so stereo
    // 8 bits is not tried here.
    const std::vector<std::tuple<int, int, int, bool>> expected = {
        {6, 32, WAVE_FORMAT_EXTENSIBLE, true}, {6, 24, WAVE_FORMAT_EXTENSIBLE, false}, {6, 16, WAVE_FORMAT_PCM, false},
        {6, 8, WAVE_FORMAT_PCM, false},        {2, 32, WAVE_FORMAT_EXTENSIBLE, true}, {2, 24, WAVE_FORMAT_EXTENSIBLE, false},
        {2, 16, WAVE_FORMAT_PCM, false},
    };
    // The counts must agree before the loop, which indexes the expected list by attempt.
    ASSERT_EQ(opens.size(), expected.size());
    for (std::size_t i = 0; i < opens.size(); ++i) {
        EXPECT_EQ(Shape(opens[i]), expected[i]) << "attempt " << i;
        EXPECT_EQ(opens[i].flags, DWORD(CALLBACK_EVENT));
        // The same event goes with every attempt, so the one that succeeds signals the event the
        // stream already holds.
        EXPECT_EQ(opens[i].callback, DWORD_PTR(renderer.stream->GetEvent()));
    }
    EXPECT_EQ(opens.back().format.Format.cbSize, 0) << "a plain WAVEFORMATEX last";
    // Two channels of two bytes each make a 4-byte frame.
    EXPECT_EQ(opens.back().format.Format.nBlockAlign, 4);
    std::uint32_t channels = 0, bytes = 0, frames = 0, bufferBytes = 0;
    int index = -1;
    // After the open this reports the format the device took, not the six channels asked for. The
    // buffer size follows from it: 480 frames of 4 bytes are 1920 bytes.
    renderer.stream->GetFormatInfo(&channels, &bytes, &frames, &bufferBytes, &index);
    EXPECT_EQ(channels, 2u);
    EXPECT_EQ(bytes, 2u);
    EXPECT_EQ(frames, 480u);
    EXPECT_EQ(bufferBytes, 1920u);
    EXPECT_EQ(index, kSampleFormatInt16);
}

TEST(WaveSeam, CaptureFallbackStartsAtTwentyFourBitsAndReturnsTheLastAnswer)
{
    FakeWaveScope fake;
    FakeWaveDevice nothing;
    // The 8-bit attempt fails with an error of its own. Open's result then shows which attempt it
    // came from: the last one, not the first.
    nothing.accepts = [](const WAVEFORMATEX& f) {
        return f.wBitsPerSample == 8 ? MMRESULT(MMSYSERR_ALLOCATED) : MMRESULT(WAVERR_BADFORMAT);
    };
    fake->inputs = {nothing, StereoSixteenOnly()};
    {
        // A mono stream has no stereo round, so it gives up after 24, 16 and 8 bits. The inner
        // block destroys it before the calls are cleared for the next stream.
        WaveInPtr mono = MakeIn(1);
        EXPECT_EQ(mono->Open(), MMRESULT(MMSYSERR_ALLOCATED));
        const auto opens = fake->Calls("waveInOpen");
        ASSERT_EQ(opens.size(), 3u);
        EXPECT_EQ(Shape(opens[0]), std::make_tuple(1, 24, int(WAVE_FORMAT_EXTENSIBLE), false));
        EXPECT_EQ(Shape(opens[1]), std::make_tuple(1, 16, int(WAVE_FORMAT_PCM), false));
        EXPECT_EQ(Shape(opens[2]), std::make_tuple(1, 8, int(WAVE_FORMAT_PCM), false));
        EXPECT_EQ(opens[0].flags, DWORD(CALLBACK_THREAD));
        // The thread's id is passed with the first attempt, so the thread has to run before the
        // driver is asked. It is still there after the failed open and is stopped explicitly.
        EXPECT_EQ(opens[0].callback, DWORD_PTR(mono->GetThreadId())) << "the thread is the callback";
        EXPECT_FALSE(mono->IsOpen());
        EXPECT_TRUE(mono->StopCallbackThread());
    }
    fake->ClearCalls();
    WaveInPtr six(new WaveIn(1, 6, 44100, 256, 100.0, {}));
    EXPECT_EQ(six->Open(), 0u);
    std::vector<std::pair<int, int>> shapes;
    for (const WaveCall& call : fake->Calls("waveInOpen"))
        shapes.emplace_back(call.format.Format.nChannels, call.format.Format.wBitsPerSample);
    // Capture has no float attempt. Six channels fail at three widths, and the second stereo
    // attempt fits the device: five opens in all.
    EXPECT_EQ(shapes, (std::vector<std::pair<int, int>>{{6, 24}, {6, 16}, {6, 8}, {2, 24}, {2, 16}}));
    std::uint32_t channels = 0;
    // Outputs the caller does not want may be null.
    six->GetFormatInfo(&channels, nullptr, nullptr, nullptr, nullptr);
    EXPECT_EQ(channels, 2u);
    EXPECT_TRUE(six->StopCallbackThread());
}

TEST(WaveSeam, CaptureWithoutFramesOpensNothingAndStartsNoThread)
{
    FakeWaveScope fake;
    fake->inputs.resize(1);
    // Zero frames leave no buffer to record into.
    WaveInPtr stream = MakeIn(2, 0);
    fake->ClearCalls();
    // Open answers success although nothing was opened, so a caller has to ask IsOpen to tell the
    // two apart.
    EXPECT_EQ(stream->Open(), 0u);
    EXPECT_FALSE(stream->IsOpen());
    EXPECT_FALSE(stream->HasCallbackThread());
    EXPECT_TRUE(fake->Calls("waveInOpen").empty());
    // Without a handle every call but the open does nothing and answers 0.
    EXPECT_EQ(stream->Start(), 0u);
    EXPECT_EQ(stream->Reset(), 0u);
    EXPECT_EQ(stream->Pause(), 0u);
    EXPECT_EQ(stream->PrepareBuffers(), 0u);
    EXPECT_EQ(stream->UnprepareBuffers(), 0u);
    EXPECT_EQ(stream->Close(), 0u);
    EXPECT_EQ(fake->Names(), Names{});
    // The base stop on a stream without a thread signals the event; the streams' own do not.
    ::ResetEvent(stream->GetEvent());
    EXPECT_TRUE(stream->StopCallbackThread());
    EXPECT_EQ(::WaitForSingleObject(stream->GetEvent(), 0), DWORD(WAIT_TIMEOUT));
    // The qualified call picks the base version over WaveIn's own. The zero-length waits before
    // and after it only poll the event.
    EXPECT_TRUE(stream->Wave::StopCallbackThread());
    EXPECT_EQ(::WaitForSingleObject(stream->GetEvent(), 0), DWORD(WAIT_OBJECT_0));
}

TEST(WaveSeam, ABufferBlockBeyondWhatIsSensibleIsRefusedLikeNoMemory)
{
    FakeWaveScope fake;
    fake->outputs.resize(1);
    // 8192 frames at 192000 Hz last about 42.7 ms, so 1e9 ms would need some 23 million buffers.
    // Even at one byte a sample that is about 1.5 TB.
    WaveOutPtr stream(new WaveOut(0, 8, 192000, 8192, 1e9, {}, {}, {}, {}));
    EXPECT_EQ(stream->Open(), std::uint32_t(kDeviceFailedToOpen));
    // A refused block leaves the stream with no buffers, and asking for a header then gives null.
    EXPECT_EQ(stream->GetNumBuffers(), 0);
    EXPECT_EQ(stream->GetHeader(0), nullptr);
}

// --- buffers, service and reset ------------------------------------------------------------------

TEST(WaveSeam, CaptureBuffersArePreparedAndQueuedUntilTheFirstFailure)
{
    FakeWaveScope fake;
    fake->inputs.resize(1);
    WaveInPtr stream = MakeIn(2, 480); // 100 ms: 10 buffers
    ASSERT_EQ(stream->Open(), 0u);
    ASSERT_EQ(stream->GetNumBuffers(), 10);
    // Three buffers are queued and the fourth add fails. Its header is already prepared by then.
    fake->Script("waveInAddBuffer", {0, 0, 0, MMSYSERR_NOMEM});
    fake->ClearCalls();
    EXPECT_EQ(stream->PrepareBuffers(), MMRESULT(MMSYSERR_NOMEM));
    // Prepare and add go in pairs and stop at the first error, with nothing undone: the six later
    // buffers are not touched. The caller has to unprepare, and four headers need it, one more
    // than were queued.
    EXPECT_EQ(fake->Names(), (Names{"waveInPrepareHeader", "waveInAddBuffer", "waveInPrepareHeader", "waveInAddBuffer",
                                    "waveInPrepareHeader", "waveInAddBuffer", "waveInPrepareHeader",
                                    "waveInAddBuffer"}));
    fake->ClearCalls();
    EXPECT_EQ(stream->UnprepareBuffers(), 0u);
    EXPECT_EQ(fake->Calls("waveInUnprepareHeader").size(), 4u) << "only the prepared ones";
    EXPECT_TRUE(stream->StopCallbackThread());
}

TEST(WaveSeam, ServiceRefillsTheFreeBuffersInOrderAndReports)
{
    FakeWaveScope fake;
    fake->outputs.resize(1);
    Renderer r; // 40 ms of 10 ms buffers: 4
    ASSERT_EQ(r.stream->Open(), 0u);
    ASSERT_EQ(r.stream->GetNumBuffers(), 4);
    r.stream->PrepareBuffers();

    // Without a service thread nothing is written.
    r.stream->ServiceBuffers();
    EXPECT_TRUE(r.filled.empty());
    // The report callback runs even when nothing could be written, with result 0.
    EXPECT_EQ(r.reports.back(), std::make_tuple(0, false, 0));

    ASSERT_TRUE(r.stream->StartServiceThread(THREAD_PRIORITY_NORMAL));
    struct Step {
        const char* what;
        std::vector<int> done; // headers the driver gave back before the service
        int stopAtFill;
        std::vector<int> filled;
        std::tuple<int, bool, int> report;
    };
    // The steps share one stream, so each starts from what the one before left and their order
    // matters. At first the headers are free without WHDR_DONE, so all four are filled but none
    // counts as done. In the fourth step three are done: 0 is written, 2 stops the refill, and 2
    // and 3 remain for the fifth.
    const Step steps[] = {
        {"all free at first", {}, -1, {0, 1, 2, 3}, {7, true, 0}},
        {"all queued", {}, -1, {}, {0, false, 0}},
        {"two back", {1, 3}, -1, {1, 3}, {7, true, 2}},
        {"three back, the second fill stops", {0, 2, 3}, 1, {0, 2}, {7, true, 3}},
        // 2 was offered and not written, 3 not offered: both still carry WHDR_DONE.
        {"the rest of the stopped refill", {}, -1, {2, 3}, {7, true, 2}},
    };
    for (const Step& step : steps) {
        // The test plays the driver here: WHDR_DONE on a queued header makes it free for the next
        // service.
        for (int i : step.done)
            r.stream->GetHeader(i)->dwFlags |= WHDR_DONE;
        // stopAtFill is compared with the length of this list, so it has to start empty in each
        // step.
        r.filled.clear();
        r.stopAtFill = step.stopAtFill;
        fake->ClearCalls();
        ::SetEvent(r.stream->GetEvent());
        r.stream->ServiceIfOpen();
        EXPECT_EQ(r.FilledIndexes(), step.filled) << step.what;
        EXPECT_EQ(r.reports.back(), step.report) << step.what;
        const auto writes = fake->Calls("waveOutWrite");
        // The fill that sets stop is offered a buffer that is not written, so such a step has one
        // write fewer than fills.
        const std::size_t expectedWrites = step.filled.size() - (step.stopAtFill >= 0 ? 1 : 0);
        ASSERT_EQ(writes.size(), expectedWrites) << step.what;
        for (std::size_t i = 0; i < writes.size(); ++i) {
            // Writes must keep the order of the fills, or the sound would play out of sequence.
            EXPECT_EQ(r.Index(writes[i].header), step.filled[i]) << step.what;
            EXPECT_EQ(Wave::LoadUser(writes[i].header), 1u) << "marked queued";
        }
        // The event is looked at only when something was written; a step without writes makes no
        // claim about it.
        if (!writes.empty()) {
            EXPECT_EQ(::WaitForSingleObject(r.stream->GetEvent(), 0), DWORD(WAIT_TIMEOUT)) << "reset before the write";
        }
    }
    // One direct ServiceBuffers call and five steps make six, including the services that wrote
    // nothing.
    EXPECT_EQ(r.preServices, 1 + int(std::size(steps)));

    // A set stop flag ends the refill before the first fill; done buffers are still counted.
    r.stream->GetHeader(0)->dwFlags |= WHDR_DONE;
    r.filled.clear();
    r.stream->SetStopFlag(true);
    r.stream->ServiceBuffers();
    EXPECT_TRUE(r.filled.empty());
    EXPECT_EQ(r.reports.back(), std::make_tuple(0, false, 1));
    EXPECT_TRUE(r.stream->StopCallbackThread());

    // Not open: no service at all.
    r.stream->Reset();
    r.stream->UnprepareBuffers();
    ASSERT_EQ(r.stream->Close(), 0u);
    // Taken after the close, so a single further report would show.
    const std::size_t reports = r.reports.size();
    r.stream->ServiceIfOpen();
    EXPECT_EQ(r.reports.size(), reports);
}

TEST(WaveSeam, ServiceWithoutItsCallbacksThrows)
{
    FakeWaveScope fake;
    fake->outputs.resize(1);
    WaveOutPtr stream(new WaveOut(0, 2, 48000, 480, 40.0, {}, {}, {}, {}));
    ASSERT_EQ(stream->Open(), 0u);
    // Calling an empty boost::function throws. This happens without a service thread too, because
    // the callbacks around the refill do not depend on one.
    EXPECT_THROW(stream->ServiceBuffers(), boost::bad_function_call);
}

TEST(WaveSeam, ResetWaitsInRoundsForTheBuffersToComeBack)
{
    struct Case {
        const char* what;
        double latency;
        int queued; // headers marked queued (dwUser 1) before the reset
        bool back;  // the driver gives them back (WHDR_DONE) on the reset
        int pauses;
    };
    // The rounds match the latency divided by 10 ms, rounded down, with at least one: 45 gives 4
    // and 5 gives 1. Returned buffers still cost one pause, as the first round marks them free and
    // the second finds none queued. With nothing queued there is no pause.
    const Case cases[] = {
        {"none return, 45 ms: 4 rounds", 45.0, 4, false, 4},
        {"none return, 5 ms: one round", 5.0, 1, false, 1},
        {"none return, 200 ms: 20 rounds", 200.0, 2, false, 20},
        {"all return: counted free in the second round", 45.0, 4, true, 1},
        {"all free already", 45.0, 0, false, 0},
    };
    for (const Case& c : cases) {
        FakeWaveScope fake;
        fake->outputs.resize(1);
        Renderer r(2, c.latency);
        ASSERT_EQ(r.stream->Open(), 0u);
        // Bounded by the real count as well, since a short latency may give fewer buffers than the
        // case asks for.
        for (int i = 0; i < c.queued && i < r.stream->GetNumBuffers(); ++i) {
            // The queued mark is set by hand, so the wait is tested without preparing or writing a
            // buffer.
            Wave::StoreUser(r.stream->GetHeader(i), 1);
            if (c.back)
                r.stream->GetHeader(i)->dwFlags |= WHDR_DONE;
        }
        // A failing driver reset does not cut the wait short: the pauses still happen and the
        // error is returned after them.
        fake->Script("waveOutReset", {MMSYSERR_NOMEM});
        fake->ClearCalls();
        EXPECT_EQ(r.stream->Reset(), MMRESULT(MMSYSERR_NOMEM)) << c.what << ": waveOutReset's answer";
        Names expected = {"waveOutReset"};
        expected.insert(expected.end(), std::size_t(c.pauses), "Pause");
        EXPECT_EQ(fake->Names(), expected) << c.what;
        for (const WaveCall& pause : fake->Calls("Pause"))
            EXPECT_EQ(pause.flags, 10u);
        // Buffers that came back are marked free. Those that did not stay queued after the wait
        // runs out, so they are not refilled while the driver may hold them.
        for (int i = 0; i < r.stream->GetNumBuffers(); ++i)
            EXPECT_EQ(Wave::LoadUser(r.stream->GetHeader(i)), c.back || i >= c.queued ? 0u : 1u) << c.what;
    }
}

TEST(WaveSeam, ServiceTimeoutIsAtLeastOneMillisecond)
{
    EXPECT_EQ(WaveOut::GetServiceTimeout(480, 48000), 10u);
    // 1024 frames at 44100 Hz are 23.2 ms, and the fraction is dropped.
    EXPECT_EQ(WaveOut::GetServiceTimeout(1024, 44100), 23u);
    // A third of a millisecond would round down to 0, so it is raised to 1. A zero rate also gives
    // 1 rather than a division by zero.
    EXPECT_EQ(WaveOut::GetServiceTimeout(16, 48000), 1u);
    EXPECT_EQ(WaveOut::GetServiceTimeout(0, 48000), 1u);
    EXPECT_EQ(WaveOut::GetServiceTimeout(480, 0), 1u);
}

// --- the capture thread's loop --------------------------------------------------------------------

TEST(WaveSeam, CaptureThreadHandsDoneBuffersOverAndQueuesThemAgain)
{
    FakeWaveScope fake;
    fake->inputs.resize(1);
    // Atomic because the capture thread counts while the test thread reads.
    std::atomic<int> handed{0};
    // An auto-reset event: the wait that sees it also clears it.
    HANDLE got = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
    std::vector<WAVEHDR*> seen;
    WaveInPtr stream = MakeIn(2, 480, [&](WAVEHDR* header) {
        // Recorded before the event is set, so the test thread finds the entry once its wait
        // returns. The list is read only then, before another buffer that would be handed over is
        // posted.
        seen.push_back(header);
        ++handed;
        ::SetEvent(got);
    });
    ASSERT_EQ(stream->Open(), 0u);
    ASSERT_EQ(stream->PrepareBuffers(), 0u);
    const DWORD thread = stream->GetThreadId();
    const WPARAM handle = WPARAM(stream->GetHandle());
    WAVEHDR* header = stream->GetHeader(2);
    // A copy with the same contents at another address: the stream must know its headers by
    // address, not by what they hold.
    WAVEHDR foreign = *header;
    fake->ClearCalls();
    // The second re-queue fails.
    fake->Script("waveInAddBuffer", {MMSYSERR_NOERROR, MMSYSERR_NOMEM});

    // Ignored: a buffer still queued, another handle's message, a header that is not the stream's.
    ::PostThreadMessageW(thread, MM_WIM_DATA, handle, LPARAM(stream->GetHeader(1)));
    // Marked done before the message with the wrong handle, so that only the handle can be the
    // reason it is ignored.
    header->dwFlags |= WHDR_DONE;
    ::PostThreadMessageW(thread, MM_WIM_DATA, handle + 1, LPARAM(header));
    foreign.dwFlags = WHDR_DONE | WHDR_PREPARED;
    ::PostThreadMessageW(thread, MM_WIM_DATA, handle, LPARAM(&foreign));
    // Handed over and queued again.
    ::PostThreadMessageW(thread, MM_WIM_DATA, handle, LPARAM(header));
    // Ten seconds bound the wait, so a buffer that is not handed over fails the test instead of
    // hanging it.
    ASSERT_EQ(::WaitForSingleObject(got, 10000), WAIT_OBJECT_0);
    // A thread's posted messages arrive in order, so by now the three earlier ones have been
    // handled. One entry in the list proves they were ignored.
    ASSERT_EQ(seen, std::vector<WAVEHDR*>{header});
    // A failing re-queue stops the thread.
    stream->GetHeader(3)->dwFlags |= WHDR_DONE;
    ::PostThreadMessageW(thread, MM_WIM_DATA, handle, LPARAM(stream->GetHeader(3)));
    const HANDLE threadHandle = ::OpenThread(SYNCHRONIZE, FALSE, thread);
    ASSERT_NE(threadHandle, nullptr);
    // The wait comes before StopCallbackThread, so it shows the thread ending by itself after the
    // failed re-queue.
    EXPECT_EQ(::WaitForSingleObject(threadHandle, INFINITE), WAIT_OBJECT_0);
    ::CloseHandle(threadHandle);
    EXPECT_TRUE(stream->IsStopping());
    // The second buffer reached the callback too: data is handed over first, and only then is the
    // buffer queued again.
    EXPECT_EQ(handed.load(), 2);
    const auto adds = fake->Calls("waveInAddBuffer");
    ASSERT_EQ(adds.size(), 2u);
    EXPECT_EQ(adds[0].header, header);
    EXPECT_EQ(adds[1].header, stream->GetHeader(3));
    EXPECT_TRUE(stream->StopCallbackThread());
    ::CloseHandle(got);
}

TEST(WaveSeam, ADoneBufferThatIsNoLongerPreparedStopsTheCaptureThread)
{
    FakeWaveScope fake;
    fake->inputs.resize(1);
    int handed = 0;
    // A plain counter is enough here, as it is read only after the capture thread has ended.
    WaveInPtr stream = MakeIn(2, 480, [&](WAVEHDR*) { ++handed; });
    ASSERT_EQ(stream->Open(), 0u);
    WAVEHDR* header = stream->GetHeader(0);
    // Assigned, not or-ed, so WHDR_PREPARED is absent and WHDR_DONE is the only flag.
    header->dwFlags = WHDR_DONE;
    ::PostThreadMessageW(stream->GetThreadId(), MM_WIM_DATA, WPARAM(stream->GetHandle()), LPARAM(header));
    const HANDLE thread = ::OpenThread(SYNCHRONIZE, FALSE, stream->GetThreadId());
    ASSERT_NE(thread, nullptr);
    EXPECT_EQ(::WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
    ::CloseHandle(thread);
    // The prepared flag is checked before the callback, so the data is not handed over and the
    // buffer is not queued again.
    EXPECT_EQ(handed, 0);
    EXPECT_TRUE(fake->Calls("waveInAddBuffer").empty());
    EXPECT_TRUE(stream->StopCallbackThread());
    // The next open starts a new thread.
    ASSERT_EQ(stream->Close(), 0u);
    ASSERT_EQ(stream->Open(), 0u);
    EXPECT_TRUE(stream->HasCallbackThread());
    // The stop flag left by the thread that ended is cleared by the open; otherwise the new thread
    // would count as stopping at once.
    EXPECT_FALSE(stream->IsStopping());
    EXPECT_TRUE(stream->StopCallbackThread());
}

// --- wave helpers ---------------------------------------------------------------------------------

TEST(WaveSeam, RateRangeFromMonoAndStereoCaps)
{
    zadtest::win::FakeDirectSoundScope noDirectSound; // DirectSound knows no device
    FakeWaveScope fake;
    struct Case {
        WORD channels;
        DWORD formats;
        std::uint32_t minimum, maximum;
    };
    // Only the flags matching the device's channel count are read. On the mono device 0x10 and
    // 0x1000 give 22050 and 48000; on the stereo one 0x2 and 0x80000 give 11025 and 96000. When no
    // flag matches, the call still succeeds.
    const Case cases[] = {
        {1, 0x10 | 0x1000, 22050, 48000}, // mono flags on a mono device
        {1, 0x2 | 0x80000, 7, 8},         // stereo flags on a mono device: untouched
        {2, 0x2 | 0x80000, 11025, 96000},
        {2, 0x100 | 0x10000, 7, 8},       // mono flags on a stereo device
    };
    for (const bool input : {false, true}) {
        for (const Case& c : cases) {
            FakeWaveDevice device;
            device.channels = c.channels;
            device.formats = c.formats;
            (input ? fake->inputs : fake->outputs) = {device};
            // 7 and 8 are no real rates, so finding them afterwards proves the outputs were not
            // written.
            std::uint32_t minimum = 7, maximum = 8;
            EXPECT_EQ(GetWaveDeviceSampleRateRange(0, input, minimum, maximum), 0u);
            EXPECT_EQ(minimum, c.minimum) << c.channels << " ch, 0x" << std::hex << c.formats;
            EXPECT_EQ(maximum, c.maximum);
        }
        // When the caps cannot be read, the driver's error is returned and the range is left as it
        // was.
        fake->Script(input ? "waveInGetDevCapsW" : "waveOutGetDevCapsW", {MMSYSERR_NODRIVER});
        std::uint32_t minimum = 7, maximum = 8;
        EXPECT_EQ(GetWaveDeviceSampleRateRange(0, input, minimum, maximum), MMRESULT(MMSYSERR_NODRIVER));
        EXPECT_EQ(minimum, 7u);
        EXPECT_EQ(maximum, 8u);
    }
}

TEST(WaveSeam, InterfaceNameFromTheDriversAnswer)
{
    FakeWaveScope fake;
    struct Case {
        const wchar_t* path;
        ULONG reported;
        bool unterminated;
        bool found;
        std::string name;
    };
    // In the second case 12 reported bytes are 6 wide characters, one is kept for the terminator,
    // and ABCDE remains. An empty path counts as found and clears the name, while the absurd size
    // is refused and leaves it.
    const Case cases[] = {
        {L"\\\\?\\hdaudio#func_01", 0, false, true, "\\\\?\\hdaudio#func_01"},
        // The driver fills the whole buffer without a terminator: at most size / 2 - 1 characters.
        {L"ABCDEFGH", 12, true, true, "ABCDE"},
        {L"", 0, false, true, ""},
        {L"X", 1u << 20, false, false, "kept"}, // an answer no path can have
    };
    for (const bool input : {false, true}) {
        for (const Case& c : cases) {
            FakeWaveDevice device;
            device.interfacePath = c.path;
            device.reportedInterfaceBytes = c.reported;
            device.interfaceUnterminated = c.unterminated;
            (input ? fake->inputs : fake->outputs) = {device};
            UTF16String name = u"kept";
            EXPECT_EQ(GetWaveDeviceInterfaceName(0, input, name), c.found) << Narrow(name);
            EXPECT_EQ(Narrow(name), c.name);
        }
        UTF16String name = u"kept";
        EXPECT_FALSE(GetWaveDeviceInterfaceName(5, input, name)) << "no such device";
        EXPECT_EQ(Narrow(name), "kept");
    }
    const auto messages = fake->Calls("waveOutMessage");
    // The size is asked for before the path, because the buffer is made from that answer. Render
    // runs first in the loop, so these two belong to its first case.
    ASSERT_GE(messages.size(), 2u);
    EXPECT_EQ(messages[0].message, UINT(DRV_QUERYDEVICEINTERFACESIZE));
    EXPECT_EQ(messages[1].message, UINT(DRV_QUERYDEVICEINTERFACE));
}

TEST(WaveSeam, GUIDFromTheEndpointElseFromDirectSound)
{
    zadtest::win::FakeDirectSoundScope directSound;
    // The plain digits make the text form easy to compare: groups of 8, 4, 4, 4 and 12, without
    // braces.
    const GUID dsGuid = {0x11112222, 0x3333, 0x4444, {0x55, 0x55, 0x66, 0x66, 0x77, 0x77, 0x88, 0x88}};
    zadtest::win::FakeDirectSound().render = {{dsGuid, 1, L"Speakers", L"path"}};
    FakeWaveScope fake;
    fake->outputs.resize(2);
    // Only the second braced part is the GUID. It comes back in upper case and without its braces.
    // The second output has no such id and has to take the other route.
    fake->outputs[0].functionInstanceId = L"{0.0.0.00000000}.{aabbccdd-0000-4000-8000-000000000001}";
    UTF16String guid;
    ASSERT_TRUE(GetWaveDeviceGUIDString(0, false, guid));
    EXPECT_EQ(Narrow(guid), "AABBCCDD-0000-4000-8000-000000000001");
    ASSERT_TRUE(GetWaveDeviceGUIDString(1, false, guid)) << "no endpoint: DirectSound's device of wave number 1";
    EXPECT_EQ(Narrow(guid), "11112222-3333-4444-5555-666677778888");
    guid = u"kept";
    // The test gives neither fake a capture device, so both routes fail and the string is not
    // changed.
    EXPECT_FALSE(GetWaveDeviceGUIDString(0, true, guid));
    EXPECT_EQ(Narrow(guid), "kept");
}

TEST(WaveSeam, PreferredDeviceProbesCapsAndCounts)
{
    FakeWaveScope fake;
    fake->inputs.resize(2);
    fake->outputs.resize(3);
    fake->inputs[1].name = L"Line In";
    fake->preferredInput = 1;
    fake->preferredOutput = 2;
    // 9 is no device number here, so a changed value shows that the call wrote it.
    std::uint32_t id = 9;
    EXPECT_EQ(WaveIn::GetPreferredWaveDevice(id), 0u);
    EXPECT_EQ(id, 1u);
    EXPECT_EQ(WaveOut::GetPreferredWaveDevice(id), 0u);
    EXPECT_EQ(id, 2u);
    fake->preferredResult = MMSYSERR_NODRIVER;
    id = 9;
    EXPECT_EQ(WaveOut::GetPreferredWaveDevice(id), MMRESULT(MMSYSERR_NODRIVER));
    EXPECT_EQ(id, 9u) << "written only on success";
    // The preference belongs to no single device, so the question goes to the wave mapper.
    EXPECT_EQ(fake->Calls("waveOutMessage").back().target, UINT_PTR(WAVE_MAPPER));

    EXPECT_EQ(WaveIn::GetNumDevices(), 2u);
    EXPECT_EQ(WaveOut::GetNumDevices(), 3u);
    WAVEINCAPSW caps;
    ASSERT_EQ(WaveIn::GetDeviceCaps(1, caps), 0u);
    EXPECT_EQ(std::wstring(caps.szPname), L"Line In");
    WAVEINCAPSW untouched;
    // Only this field is set, as a marker: a refused device number must leave the caller's struct
    // alone.
    untouched.wChannels = 77;
    EXPECT_EQ(WaveIn::GetDeviceCaps(5, untouched), MMRESULT(MMSYSERR_BADDEVICEID));
    EXPECT_EQ(untouched.wChannels, 77);

    fake->ClearCalls();
    EXPECT_TRUE(ProbeWaveOutOpen(1));
    // The probe closes what it opened at once, so the device stays free for a real stream.
    EXPECT_EQ(fake->Names(), (Names{"waveOutOpen", "waveOutClose"}));
    const WaveCall open = fake->Calls("waveOutOpen")[0];
    EXPECT_EQ(open.flags, 0u);
    EXPECT_EQ(open.format.Format.wFormatTag, WAVE_FORMAT_PCM);
    EXPECT_EQ(open.format.Format.nChannels, 2);
    EXPECT_EQ(open.format.Format.nSamplesPerSec, 44100u);
    // 44100 frames of 4 bytes each make 176400 bytes a second.
    EXPECT_EQ(open.format.Format.nAvgBytesPerSec, 176400u);
    EXPECT_EQ(open.format.Format.nBlockAlign, 4);
    EXPECT_EQ(open.format.Format.wBitsPerSample, 16);
    fake->Script("waveInOpen", {MMSYSERR_ALLOCATED});
    fake->ClearCalls();
    EXPECT_FALSE(ProbeWaveInOpen(0));
    EXPECT_EQ(fake->Names(), Names{"waveInOpen"}) << "nothing to close";

    WaveOutPtr out(new WaveOut(0, 2, 48000, 480, 40.0, {}, {}, {}, {}));
    fake->ClearCalls();
    // The stream is never opened, yet it already has a format to ask about. The device is the
    // argument 2, not the stream's own 0.
    EXPECT_EQ(out->QueryFormat(2, out->GetFormat()), 0u);
    // With this flag the driver only says whether it would take the format and opens nothing, so
    // there is no handle to close.
    EXPECT_EQ(fake->Calls("waveOutOpen")[0].flags, DWORD(WAVE_FORMAT_QUERY));
    EXPECT_EQ(fake->Calls("waveOutOpen")[0].target, 2u);
}

} // namespace
