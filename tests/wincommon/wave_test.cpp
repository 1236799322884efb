// The wave streams against Wine's wave devices (the table scripts/setup.sh listed): the format
// records, the format fallback on a device that refuses float, what reaches the recording files
// (read only after the device is closed), the feed captured through WaveIn, the buffer trace, the
// stop protocol, the wave helpers and the live tables.
#include "win/common/winsdk.h"

#include "support/endpointtable.h"
#include "support/recordings.h"

#include "win/common/wave.h"
#include "win/common/waveapi.h"

#include "device/devicesamples.h"

#include <zunaudiodevice/audiodevicephysicalstream.h>

#include <zuncore/debug/trace.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

using namespace zunaudiodevice;
using zuncore::UTF16String;
using zadtest::MedianToneLevel;
using zadtest::RecordedAsPlayed;
using zadtest::RecordingFile;

namespace {

std::string Narrow(const UTF16String& s) { return std::string(zuncore::utility::UTF16to8(s).c_str()); }

// The answers of every real waveOutOpen while it lives.
class OpenSpy {
public:
    // A copy of what was asked for and the answer to it. The format is copied because the caller's
    // record need not outlive the call.
    struct Attempt {
        WAVEFORMATEXTENSIBLE format;
        MMRESULT result;
    };
    OpenSpy()
    {
        // The list is static and still holds the attempts of an earlier spy, such as the one of
        // the previous sample rate.
        Attempts().clear();
        mTable->waveOutOpen = &Open;
    }
    // Static because the table takes a plain function pointer, which can't carry a pointer to the
    // spy.
    static std::vector<Attempt>& Attempts()
    {
        static std::vector<Attempt> attempts;
        return attempts;
    }

private:
    static MMRESULT Open(LPHWAVEOUT handle, UINT id, LPCWAVEFORMATEX format, DWORD_PTR callback, DWORD_PTR instance,
                         DWORD flags)
    {
        // Goes to the system's own table. A call through the overridden one would come straight
        // back into this function.
        const MMRESULT result = win::SystemWaves().waveOutOpen(handle, id, format, callback, instance, flags);
        Attempt attempt{};
        // Only the extensible tag promises the full 40 bytes; a plain WAVEFORMATEX has 18, and
        // copying more would read past it. The rest of the attempt stays zero from its
        // initialization.
        std::memcpy(&attempt.format, format,
                    format->wFormatTag == WAVE_FORMAT_EXTENSIBLE ? sizeof(WAVEFORMATEXTENSIBLE) : sizeof(WAVEFORMATEX));
        attempt.result = result;
        // Refused opens are recorded as well, in the order they were tried, which is how a test
        // sees the fallback from one format to the next.
        Attempts().push_back(attempt);
        return result;
    }
    win::WaveApiOverride mTable;
};

// The conversions' view of a device that runs with a fixed block.
struct RenderHost final : DeviceBufferHost {
    // To be set to the frames of one device buffer before rendering; Player does so in its
    // constructor.
    std::uint32_t block = 0;
    std::uint32_t GetIOBlockSize() const override { return block; }
    bool IsRunning() const override { return true; }
    bool IsPreloading() const override { return false; }
    zuncore::UTF8String GetDeviceName() const override { return "wave test"; }
    void ReportDropout() override {}
    void AddTestTone(std::uint32_t, float*, int, int) override {}
};

// A render stream that plays a float source (one vector per channel, a whole number of buffers)
// through the device format conversion, stops refilling when the source is used up and tells when
// every written buffer has come back.
class Player {
public:
    Player(std::uint32_t deviceId, std::uint32_t channels, std::uint32_t rate, std::uint32_t frames, double latency,
           std::vector<std::vector<float>> source)
        : mSource(std::move(source))
    {
        mHost.block = frames;
        for (std::uint32_t c = 0; c < channels; ++c) {
            mRings.push_back(new AudioDevicePhysicalStream());
            // A ring has to hold one block at a time, since Fill writes a block and renders it in
            // the same call.
            mRings.back()->Init(false, int(frames) + 1, 0);
        }
        mScratch.Reserve(channels, frames);
        // The callbacks reach the stream through the member, which is set only once this
        // constructor call has returned. That works because the stream is opened and started
        // later, by the test and by Play.
        stream = new WaveOut(
            deviceId, channels, rate, frames, latency, [this] { stream->ServiceBuffers(); }, [] {},
            [this](WAVEHDR* header, bool& stop) { return Fill(header, stop); },
            [this](int, bool written, int) {
                if (written)
                    ++reports;
            });
    }
    ~Player()
    {
        // The order matters. The thread goes first so that nothing refills a buffer, Reset then
        // hands back what is still queued, and only returned buffers can be unprepared and the
        // device closed. It also runs when an assertion leaves the test early.
        stream->StopCallbackThread();
        stream->Reset();
        stream->UnprepareBuffers();
        stream->Close();
    }

    // Plays everything; false when the buffers did not all come back within the rounds.
    bool Play()
    {
        stream->PrepareBuffers();
        stream->Start();
        if (!stream->StartServiceThread(THREAD_PRIORITY_ABOVE_NORMAL))
            return false;
        // At most 3000 waits of 10 ms, so about 30 seconds or a little more for one second of
        // sound.
        for (int round = 0; round < 3000; ++round) {
            // Both conditions are needed. Before the first buffer is written there is nothing
            // outstanding either, so AllBack alone could end the wait before anything was played.
            if (mDone.load() && AllBack())
                return true;
            ::Sleep(10);
        }
        return false;
    }

    WaveOutPtr stream;
    // Counts the reports that a buffer was written. Atomic because the stream may report from a
    // thread of its own.
    std::atomic<int> reports{0};
    // Fill changes it for the last time before it sets mDone, so a test that got true from Play
    // can read it without a lock.
    std::size_t framesFilled = 0;

private:
    // Fills one device buffer: the next block of every channel goes into its ring, and the
    // conversion then writes the rings to the buffer in the device's format. Returns 1 for a
    // filled buffer, or 0 with stop set when the source is used up.
    int Fill(WAVEHDR* header, bool& stop)
    {
        const std::size_t total = mSource.front().size();
        // With 48000 frames in blocks of 480, a hundred calls fill a buffer and the next one,
        // finding 48000 frames filled, ends the playback.
        if (framesFilled >= total) {
            mDone = true;
            stop = true;
            return 0;
        }
        std::uint32_t channels = 0;
        int format = -1;
        // Asked of the stream instead of assumed, because Open may have settled on another format
        // than the float it tried first.
        stream->GetFormatInfo(&channels, nullptr, nullptr, nullptr, &format);
        // Whole buffers: the source is a multiple of them.
        const std::size_t n = mHost.block;
        for (std::uint32_t c = 0; c < channels; ++c)
            mRings[c]->Write(mSource[c].data() + framesFilled, 1, int(n));
        // The channel count comes from the opened stream and must not exceed the number of rings
        // made in the constructor.
        const PhysicalStreamVector rings(mRings.begin(), mRings.begin() + channels);
        RenderDeviceBuffer(mHost, rings, format, channels, header->dwBufferLength, header->lpData, mScratch);
        framesFilled += n;
        return 1;
    }
    // A buffer counts as outstanding when its user value is set and the driver hasn't marked it
    // done. A header with a user value of 0 doesn't hold up the wait.
    bool AllBack() const
    {
        for (int i = 0; i < stream->GetNumBuffers(); ++i) {
            const WAVEHDR* h = stream->GetHeader(i);
            if (Wave::LoadUser(h) != 0 && !(Wave::LoadFlags(h) & WHDR_DONE))
                return false;
        }
        return true;
    }

    // Indexed by channel first, then by frame. All channels need the same length, since Fill takes
    // the total from the first one.
    std::vector<std::vector<float>> mSource;
    PhysicalStreamVector mRings;
    RenderHost mHost;
    DeviceSampleScratch mScratch;
    // Set in Fill when the source is used up, and polled by Play on the test's thread.
    std::atomic<bool> mDone{false};
};

class WaveOnWine : public ::testing::Test {
protected:
    void SetUp() override
    {
        table = zadtest::LoadEndpointTable();
        ASSERT_TRUE(table.error.empty()) << table.error;
    }
    std::uint32_t WaveId(const char* name)
    {
        const zadtest::EndpointRow* row = table.Find(name);
        // EXPECT and not ASSERT, because a fatal assertion can't be used in a function that
        // returns a value. The test is marked as failed and still gets an id.
        EXPECT_NE(row, nullptr) << name;
        return row ? std::uint32_t(row->waveId) : 0xFFFFu;
    }
    zadtest::EndpointTable table;
};

// --- format records --------------------------------------------------------------------------------

TEST(WaveFormats, RecordsIndexesAndErrorCodes)
{
    WAVEFORMATEXTENSIBLE ext;
    // The fill pattern makes a field that the function forgets to write show up as a wrong value.
    std::memset(&ext, 0xCD, sizeof(ext));
    MakeWaveFormatExtensible(48000, 6, 4, true, ext);
    EXPECT_EQ(ext.Format.wFormatTag, WAVE_FORMAT_EXTENSIBLE);
    EXPECT_EQ(ext.Format.nChannels, 6);
    EXPECT_EQ(ext.Format.nSamplesPerSec, 48000u);
    EXPECT_EQ(ext.Format.wBitsPerSample, 32);
    EXPECT_EQ(ext.Samples.wValidBitsPerSample, 32);
    // 6 channels of 4 bytes make a frame of 24 bytes, and 48000 frames make 1152000 bytes a
    // second. The 22 bytes of cbSize are what the extensible record adds to the plain one, and the
    // mask has one bit for each channel: six low bits give 0x3F.
    EXPECT_EQ(ext.Format.nBlockAlign, 24);
    EXPECT_EQ(ext.Format.nAvgBytesPerSec, 1152000u);
    EXPECT_EQ(ext.Format.cbSize, 22);
    EXPECT_EQ(ext.dwChannelMask, 0x3Fu);
    EXPECT_TRUE(IsEqualGUID(ext.SubFormat, KSDATAFORMAT_SUBTYPE_IEEE_FLOAT));
    MakeWaveFormatExtensible(44100, 2, 3, false, ext);
    EXPECT_TRUE(IsEqualGUID(ext.SubFormat, KSDATAFORMAT_SUBTYPE_PCM));
    // Three bytes a sample are packed without padding, so two channels take 6 bytes and not 8.
    EXPECT_EQ(ext.Format.nBlockAlign, 6);
    EXPECT_EQ(ext.dwChannelMask, 0x3u);
    MakeWaveFormatExtensible(44100, 2, 3, true, ext);
    EXPECT_TRUE(IsEqualGUID(ext.SubFormat, KSDATAFORMAT_SUBTYPE_PCM)) << "float only in 4 bytes";

    WAVEFORMATEX ex;
    std::memset(&ex, 0xCD, sizeof(ex));
    MakeWaveFormatEx(22050, 1, 1, false, ex);
    EXPECT_EQ(ex.wFormatTag, WAVE_FORMAT_PCM);
    EXPECT_EQ(ex.nChannels, 1);
    EXPECT_EQ(ex.wBitsPerSample, 8);
    // One channel of one byte: a frame is a single byte, and the byte rate equals the sample rate.
    EXPECT_EQ(ex.nBlockAlign, 1);
    EXPECT_EQ(ex.nAvgBytesPerSec, 22050u);
    EXPECT_EQ(ex.cbSize, 0);
    MakeWaveFormatEx(48000, 2, 4, true, ex);
    EXPECT_EQ(ex.wFormatTag, WAVE_FORMAT_IEEE_FLOAT);

    // One input for GetSampleFormatIndex. The floatSub field selects the sub-format, which should
    // only count under the extensible tag.
    struct IndexCase {
        WORD tag;
        WORD bits;
        bool floatSub;
        int index;
    };
    // At 32 bits the tag decides between 3 and 4, and under the extensible tag the sub-format
    // does. At 24 bits the index is 2 even under the float tag. Widths of 20 and 64 bits and a
    // foreign tag give -1.
    const IndexCase indexes[] = {
        {WAVE_FORMAT_PCM, 8, false, 0},         {WAVE_FORMAT_PCM, 16, false, 1},
        {WAVE_FORMAT_EXTENSIBLE, 24, false, 2}, {WAVE_FORMAT_PCM, 32, false, 3},
        {WAVE_FORMAT_IEEE_FLOAT, 32, false, 4}, {WAVE_FORMAT_EXTENSIBLE, 32, true, 4},
        {WAVE_FORMAT_EXTENSIBLE, 32, false, 3}, {WAVE_FORMAT_EXTENSIBLE, 20, false, -1},
        {WAVE_FORMAT_ALAW, 32, false, -1},      {WAVE_FORMAT_PCM, 64, false, -1},
        {WAVE_FORMAT_IEEE_FLOAT, 24, false, 2},
    };
    for (const IndexCase& c : indexes) {
        WAVEFORMATEXTENSIBLE f;
        // With everything else zero, the index can rest only on the three fields set below.
        std::memset(&f, 0, sizeof(f));
        f.Format.wFormatTag = c.tag;
        f.Format.wBitsPerSample = c.bits;
        f.SubFormat = c.floatSub ? KSDATAFORMAT_SUBTYPE_IEEE_FLOAT : KSDATAFORMAT_SUBTYPE_PCM;
        EXPECT_EQ(GetSampleFormatIndex(f), c.index) << "tag " << c.tag << ", " << c.bits << " bits";
    }

    // An allocated device and a bad format have codes of their own; the other errors tried here
    // share 26.
    EXPECT_EQ(MapMMSysErrorToErrorCode(MMSYSERR_ALLOCATED), 25);
    EXPECT_EQ(MapMMSysErrorToErrorCode(WAVERR_BADFORMAT), 24);
    EXPECT_EQ(MapMMSysErrorToErrorCode(7), 26);
    EXPECT_EQ(MapMMSysErrorToErrorCode(MMSYSERR_BADDEVICEID), 26);
    EXPECT_EQ(MapMMSysErrorToErrorCode(WAVERR_STILLPLAYING), 26);
}

// --- what reaches the recording files --------------------------------------------------------------

TEST_F(WaveOnWine, Int24RefusesFloatAndRecordsTheConvertedBytesExactly)
{
    const std::string file = RecordingFile("ZAD_INT24_FILE");
    ASSERT_FALSE(file.empty()) << "ZAD_INT24_FILE is not set (run through scripts/wine-run)";
    // Named values (half steps, full scale, beyond it, NaN, infinities) among a ramp.
    const float named[] = {0.5f / 8388608.0f, 1.5f / 8388608.0f, -2.5f / 8388608.0f, 1.0f,  -1.0f,
                           2.0f,              -2.0f,             std::numeric_limits<float>::quiet_NaN(),
                           std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity()};
    // Matches the named values one by one. Halves round to the even neighbour (0.5 to 0, 1.5 to 2,
    // -2.5 to -2). Full scale 1.0 would be 8388608, one too many, and is held at 8388607, while
    // -1.0 fits exactly. Values beyond the range and the infinities end at the limits, and NaN
    // becomes 0.
    const std::int32_t namedBytes[] = {0, 2, -2, 8388607, -8388608, 8388607, -8388608, 0, 8388607, -8388608};
    for (const std::uint32_t rate : {48000u, 44100u}) {
        // One second in buffers of 10 ms, Wine's period.
        const std::size_t frames = rate;
        // 480 frames at 48000 Hz and 441 at 44100 Hz. Both divide the second evenly, as Player
        // needs whole buffers.
        const std::uint32_t period = rate / 100;
        std::vector<std::vector<float>> source(2, std::vector<float>(frames));
        std::vector<std::int32_t> expected(frames * 2);
        for (std::size_t k = 0; k < frames; ++k)
            for (std::size_t c = 0; c < 2; ++c) {
                const std::size_t i = k * 2 + c;
                // The first ten of every 97 samples take the named values. As 97 is odd and a
                // frame has two samples, each named value lands on both channels in turn. The two
                // that become 0, at places 0 and 7, are not neighbours and so never share a frame.
                if (i % 97 < 10) {
                    source[c][k] = named[i % 97];
                    expected[i] = namedBytes[i % 97];
                } else {
                    // Never 0: a frame of the recording that is silent is Wine's.
                    const std::int32_t v = std::int32_t((i * 2654435761u) % 16000000u) - 7999999;
                    // v lies between -7999999 and 8000000, inside the 24-bit range. A float holds
                    // every integer of that size exactly, and dividing by a power of two loses
                    // nothing, so the conversion must return v itself.
                    source[c][k] = float(v) / 8388608.0f;
                    expected[i] = v;
                }
            }
        {
            // The inner block closes the device before the file is read. The spy is declared first
            // and so destroyed last, after the player has finished with the wave functions.
            OpenSpy spy;
            Player player(WaveId("Out: int24"), 2, rate, period, 100.0, source);
            ASSERT_EQ(player.stream->Open(), 0u);
            const auto& attempts = OpenSpy::Attempts();
            // Exactly two opens: the float format, which this device turns down, and then the
            // 24-bit one. A third would mean that the fallback passed through another format.
            ASSERT_EQ(attempts.size(), 2u);
            EXPECT_EQ(attempts[0].result, WAVERR_BADFORMAT) << "float is refused";
            EXPECT_TRUE(IsEqualGUID(attempts[0].format.SubFormat, KSDATAFORMAT_SUBTYPE_IEEE_FLOAT));
            EXPECT_EQ(attempts[1].result, MMSYSERR_NOERROR);
            int index = -1;
            std::uint32_t bytes = 0;
            player.stream->GetFormatInfo(nullptr, &bytes, nullptr, nullptr, &index);
            EXPECT_EQ(index, kSampleFormatInt24);
            EXPECT_EQ(bytes, 3u);
            ASSERT_TRUE(player.Play());
            EXPECT_EQ(player.framesFilled, frames);
        }
        std::vector<std::uint8_t> played;
        // The device's samples are three bytes with the lowest first, so -2 becomes FE FF FF. The
        // shift works on the unsigned value to take the sign bits along as plain bits.
        for (const std::int32_t v : expected)
            for (int b = 0; b < 3; ++b)
                played.push_back(std::uint8_t(std::uint32_t(v) >> (8 * b)));
        EXPECT_TRUE(RecordedAsPlayed(zadtest::ReadFileBytes(file), played, 2 * 3)) << rate << " Hz";
    }
}

TEST_F(WaveOnWine, RecorderGetsTheFloatRampBitExactAndInOrder)
{
    const std::string file = RecordingFile("ZAD_RECORD_FILE");
    ASSERT_FALSE(file.empty()) << "ZAD_RECORD_FILE is not set (run through scripts/wine-run)";
    constexpr std::size_t kFrames = 48000;
    std::vector<std::vector<float>> ramp(2, std::vector<float>(kFrames));
    for (std::size_t k = 0; k < kFrames; ++k) {
        // Multiples of 2 to the power -20 up to 48000 are exact in a float. Each frame has its own
        // value and none is 0, so a lost, repeated or swapped buffer shows. The right channel is
        // the negative of the left, which exposes exchanged channels.
        ramp[0][k] = float(k + 1) * 0x1p-20f;
        ramp[1][k] = -float(k + 1) * 0x1p-20f;
    }
    {
        Player player(WaveId("Out: recorder"), 2, 48000, 480, 100.0, ramp);
        ASSERT_EQ(player.stream->Open(), 0u);
        int index = -1;
        player.stream->GetFormatInfo(nullptr, nullptr, nullptr, nullptr, &index);
        // This device accepts the first format tried, so the samples should arrive without any
        // conversion.
        EXPECT_EQ(index, kSampleFormatFloat32);
        ASSERT_TRUE(player.Play());
    }
    std::vector<std::uint8_t> played(kFrames * 2 * sizeof(float));
    // Interleaves the channels as the device gets them: the sample of channel c in frame k starts
    // at byte (2k + c) * 4, for example 28 for the right channel of frame 3. Copying the bytes
    // keeps the comparison bit exact.
    for (std::size_t k = 0; k < kFrames; ++k)
        for (std::size_t c = 0; c < 2; ++c)
            std::memcpy(&played[(k * 2 + c) * 4], &ramp[c][k], 4);
    EXPECT_TRUE(RecordedAsPlayed(zadtest::ReadFileBytes(file), played, 2 * sizeof(float)));
}

// --- the feed through WaveIn -----------------------------------------------------------------------

TEST_F(WaveOnWine, FeedOpensIn24BitsRequeuesAndHoldsTheSine)
{
    constexpr std::size_t kWanted = 48000;
    // Guards the collected samples and the buffer count, which the stream's thread changes while
    // the test polls them.
    std::mutex mutex;
    std::vector<float> left;
    int buffers = 0;
    RenderHost host;
    const PhysicalStreamVector rings = {new AudioDevicePhysicalStream(), new AudioDevicePhysicalStream()};
    rings[0]->Init(false, 4096, 0);
    rings[1]->Init(false, 4096, 0);
    DeviceSampleScratch scratch;
    scratch.Reserve(2, 1024);
    WaveInPtr stream;
    // Assigned in a separate step because the callback uses the stream variable itself, which it
    // captures by reference.
    stream = new WaveIn(WaveId("In: feed"), 2, 48000, 1024, 100.0, [&](WAVEHDR* header) {
        std::uint32_t channels = 0;
        int format = -1;
        stream->GetFormatInfo(&channels, nullptr, nullptr, nullptr, &format);
        // Takes the recorded bytes and not the buffer's size, since a buffer may come back only
        // partly filled.
        CaptureDeviceBuffer(host, header->lpData, format, channels, header->dwBytesRecorded, rings, scratch);
        std::vector<float> block(rings[0]->GetReadableFrames());
        rings[0]->ReadInterleavedFloat(block.data(), 1, int(block.size()), false, true);
        // The right channel isn't examined, but its ring has to be emptied too: at 1024 frames a
        // buffer, its 4096 frames would be full after four.
        rings[1]->Reset();
        std::lock_guard<std::mutex> lock(mutex);
        left.insert(left.end(), block.begin(), block.end());
        ++buffers;
    });
    ASSERT_EQ(stream->Open(), 0u);
    int index = -1;
    stream->GetFormatInfo(nullptr, nullptr, nullptr, nullptr, &index);
    EXPECT_EQ(index, kSampleFormatInt24);
    const int queued = stream->GetNumBuffers();
    ASSERT_EQ(stream->PrepareBuffers(), 0u);
    stream->Start();
    bool enough = false;
    for (int round = 0; round < 3000 && !enough; ++round) {
        ::Sleep(10);
        // Held only for the comparison and released at the end of each round, so the sleep doesn't
        // block the callback.
        std::lock_guard<std::mutex> lock(mutex);
        enough = left.size() >= kWanted;
    }
    // Once the thread has ended, no callback adds samples or queues a buffer again. Reset and
    // Unprepare can then finish, and the checks below read the results without the lock.
    EXPECT_TRUE(stream->StopCallbackThread());
    stream->Reset();
    stream->UnprepareBuffers();
    EXPECT_EQ(stream->Close(), 0u);
    ASSERT_TRUE(enough) << "captured " << left.size() << " frames";
    // More callbacks than there are buffers is possible only if at least one buffer went back to
    // the device after use.
    EXPECT_GT(buffers, queued) << "the buffers were queued again";
    // The feed is a 1000 Hz sine of amplitude 0.5. The check at 2000 Hz is the counterpart:
    // samples that were damaged or misread would spread energy to other frequencies.
    EXPECT_NEAR(MedianToneLevel(left, 1000.0), 0.5, 0.02);
    EXPECT_LT(MedianToneLevel(left, 2000.0), 0.02);
}

// --- the buffer trace ------------------------------------------------------------------------------

TEST_F(WaveOnWine, BufferTraceOfAFloatOpen)
{
    zuncore::debug::EnableTrace("zunaudiodevice", 6);
    zuncore::debug::TraceCapture trace;
    // The stream is opened but never started, so it can do without callbacks.
    WaveOutPtr stream(new WaveOut(0, 2, 44100, 1024, 120.0, {}, {}, {}, {}));
    ASSERT_EQ(stream->Open(), 0u);
    zuncore::debug::DisableTrace("zunaudiodevice");
    int index = -1;
    stream->GetFormatInfo(nullptr, nullptr, nullptr, nullptr, &index);
    EXPECT_EQ(index, kSampleFormatFloat32);
    // 120 ms at 44100 Hz are 5292 frames, a little over five buffers of 1024, and the count is
    // rounded up to 6. The real latency is therefore 6144 frames or 139.32 ms, which the trace
    // line below reports instead of the 120 asked for.
    EXPECT_EQ(stream->GetNumBuffers(), 6);
    std::vector<std::string> lines;
    for (const std::string& line : trace.Lines())
        if (line.find("IO Buffer Size") != std::string::npos)
            lines.push_back(line);
    ASSERT_EQ(lines.size(), 1u);
    const std::string want = "<zunaudiodevice> <6> IO Buffer Size: 1024, Num Buffers: 6, Buffer Size in Bytes: 8192, "
                             "Total Buffer Size (buffer size * number of buffers): 49152, Total Latency: 139.32 ms, "
                             "Latency per buffer: 23.22 ms.\r\n";
    EXPECT_NE(lines[0].find(want), std::string::npos) << lines[0];
    // 1024 frames of two 4-byte samples.
    EXPECT_EQ(stream->GetHeader(5)->dwBufferLength, 8192u);
    // The buffers lie back to back in one allocation, so the second starts exactly one buffer size
    // after the first.
    EXPECT_EQ(stream->GetHeader(1)->lpData, stream->GetHeader(0)->lpData + 8192);
    EXPECT_EQ(stream->Close(), 0u);
}

// --- the stop protocol -----------------------------------------------------------------------------

TEST_F(WaveOnWine, HundredsOfStartsAndStopsNeverTerminateAThread)
{
    zuncore::debug::EnableTrace("zunaudiodevice", 6);
    zuncore::debug::TraceCapture trace;
    const std::uint32_t device = WaveId("In: default");
    std::atomic<int> data{0};
    for (int cycle = 0; cycle < 300; ++cycle) {
        // A new stream for each cycle. Even cycles only start and stop the thread and never open
        // the device; odd ones open it, and of those every third, such as 3, 9 and 15, also queues
        // buffers and starts recording.
        WaveInPtr stream(new WaveIn(device, 2, 48000, 256, cycle % 2 ? 100.0 : 20.0, [&](WAVEHDR*) { ++data; }));
        if (cycle % 2 == 0) {
            // The stop right behind the start: the thread may not have reached its loop yet.
            ASSERT_TRUE(stream->StartCallbackThread(THREAD_PRIORITY_NORMAL, &WaveIn::CallbackThreadProc));
            ASSERT_TRUE(stream->StopCallbackThread()) << "cycle " << cycle;
            // The one reference left is the variable's own. A thread that kept its reference would
            // keep the stream, and its place in the live table, beyond the cycle.
            EXPECT_EQ(stream->GetRefCount(), 1) << "the thread let its reference go";
            continue;
        }
        ASSERT_EQ(stream->Open(), 0u) << "cycle " << cycle;
        // An input starts its callback thread in Open, without a separate call from the owner.
        ASSERT_TRUE(stream->HasCallbackThread());
        if (cycle % 3 == 0) {
            stream->PrepareBuffers();
            stream->Start();
        }
        // The thread has to be gone before Reset returns the buffers, or the callback side could
        // still queue them again.
        ASSERT_TRUE(stream->StopCallbackThread()) << "cycle " << cycle;
        EXPECT_FALSE(stream->HasCallbackThread());
        stream->Reset();
        stream->UnprepareBuffers();
        ASSERT_EQ(stream->Close(), 0u) << "cycle " << cycle;
        EXPECT_EQ(stream->GetRefCount(), 1) << "the thread let its reference go";
    }
    zuncore::debug::DisableTrace("zunaudiodevice");
    // Searches the whole run for the word the library writes when it ends a thread by force.
    for (const std::string& line : trace.Lines())
        EXPECT_EQ(line.find("terminated"), std::string::npos) << line;
    // No slot leaked: eight streams still find their place.
    std::vector<WaveInPtr> eight;
    for (int i = 0; i < 8; ++i) {
        eight.push_back(new WaveIn(device, 2, 48000, 256, 20.0, {}));
        // All eight are held at once, so each needs a place of its own; one place lost in the 300
        // cycles would leave the last stream unfound.
        EXPECT_TRUE(WaveIn::FindLive(eight.back().get())) << i;
    }
}

TEST_F(WaveOnWine, AStopOnTheStreamsOwnThreadReturnsAtOnce)
{
    std::atomic<int> stops{0};
    std::atomic<bool> answered{false};
    WaveInPtr stream;
    stream = new WaveIn(WaveId("In: default"), 2, 48000, 256, 100.0, [&](WAVEHDR*) {
        // Only the first buffer asks for the stop, and it does so on the thread that is to be
        // stopped. Waiting for that thread here would wait forever, so the call has to return
        // without waiting.
        if (stops++ == 0)
            answered = stream->StopCallbackThread();
    });
    ASSERT_EQ(stream->Open(), 0u);
    const DWORD id = stream->GetThreadId();
    // Opened before recording starts, because the thread may end with the first buffer and its id
    // could then no longer be opened. The separate handle also stays valid whatever the stream
    // does with its own.
    const HANDLE thread = ::OpenThread(SYNCHRONIZE, FALSE, id);
    ASSERT_NE(thread, nullptr);
    stream->PrepareBuffers();
    stream->Start();
    // The thread ends by itself after its own stop: nothing else asks it to.
    EXPECT_EQ(::WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
    ::CloseHandle(thread);
    // The thread has ended by now, so these values can't change any more.
    EXPECT_TRUE(answered.load());
    EXPECT_EQ(stops.load(), 1) << "no buffer after the stop";
    EXPECT_TRUE(stream->IsStopping());
    zuncore::debug::EnableTrace("zunaudiodevice", 6);
    zuncore::debug::TraceCapture trace;
    // A later stop by the owner still succeeds, and it must do so without a trace line, as there
    // is nothing left to wait for or to end.
    EXPECT_TRUE(stream->StopCallbackThread()) << "the owner's stop finds the thread ended";
    zuncore::debug::DisableTrace("zunaudiodevice");
    EXPECT_EQ(trace.Count(), 0u);
    // The stop from inside ended only the thread. The device is still open, and the owner has to
    // go through the usual steps to close it.
    stream->Reset();
    stream->UnprepareBuffers();
    EXPECT_EQ(stream->Close(), 0u);
}

// --- wave helpers ----------------------------------------------------------------------------------

TEST_F(WaveOnWine, DeviceHelpers)
{
    const zadtest::EndpointRow* recorder = table.Find("Out: recorder");
    ASSERT_NE(recorder, nullptr);
    UTF16String guid;
    ASSERT_TRUE(GetWaveDeviceGUIDString(std::uint32_t(recorder->waveId), false, guid));
    EXPECT_EQ(Narrow(guid), recorder->guid);

    UTF16String path = u"untouched";
    ASSERT_TRUE(GetWaveDeviceInterfaceName(0, false, path));
    // 36 characters of GUID and the two braces.
    EXPECT_EQ(path.size(), 38u) << Narrow(path);
    EXPECT_EQ(Narrow(path), "{" + table.render[0].guid + "}");
    path = u"untouched";
    // The device count is the first id that has no device; the refused call must leave the text
    // alone.
    EXPECT_FALSE(GetWaveDeviceInterfaceName(table.waveOutCount, false, path));
    EXPECT_EQ(Narrow(path), "untouched");

    struct RateCase {
        std::uint32_t id;
        bool input;
        std::uint32_t minimum, maximum;
    };
    // Output 0 through DirectSound; Wine's DirectSound maps no device to wave 3 and none to inputs,
    // so these come from the caps (every flag set).
    const RateCase rates[] = {{0, false, 100, 200000}, {3, false, 11025, 96000}, {0, true, 11025, 96000}};
    for (const RateCase& c : rates) {
        // Presets that match none of the expected limits, so a call that reported success without
        // writing would be caught.
        std::uint32_t minimum = 1, maximum = 2;
        EXPECT_EQ(GetWaveDeviceSampleRateRange(c.id, c.input, minimum, maximum), 0u);
        EXPECT_EQ(minimum, c.minimum) << c.id << (c.input ? " in" : " out");
        EXPECT_EQ(maximum, c.maximum) << c.id << (c.input ? " in" : " out");
    }
    std::uint32_t minimum = 1, maximum = 2;
    // An id beyond the devices gives the system's own error code, and the limits stay as they
    // were.
    EXPECT_EQ(GetWaveDeviceSampleRateRange(99, true, minimum, maximum), MMRESULT(MMSYSERR_BADDEVICEID));
    EXPECT_EQ(minimum, 1u);

    EXPECT_TRUE(ProbeWaveOutOpen(0));
    EXPECT_TRUE(ProbeWaveInOpen(0));
    // The counterpart to the two probes above: without it, a probe that answered true for
    // everything would pass.
    EXPECT_FALSE(ProbeWaveOutOpen(99));
    EXPECT_FALSE(ProbeWaveInOpen(99));

    EXPECT_EQ(WaveOut::GetNumDevices(), table.waveOutCount);
    EXPECT_EQ(WaveIn::GetNumDevices(), table.waveInCount);
    // Preset to a value other than the expected 0, so that the call has to write it.
    std::uint32_t preferred = 77;
    EXPECT_EQ(WaveOut::GetPreferredWaveDevice(preferred), 0u);
    EXPECT_EQ(preferred, 0u);
    WAVEOUTCAPSW caps;
    ASSERT_EQ(WaveOut::GetDeviceCaps(std::uint32_t(recorder->waveId), caps), 0u);
    EXPECT_EQ(std::wstring(caps.szPname), L"Out: recorder");

    // The streams take their rate range from the same helper.
    WaveOutPtr out(new WaveOut(0, 2, 48000, 512, 50.0, {}, {}, {}, {}));
    // The range helper works with integers, while the stream hands the limits out as floats.
    float low = 0, high = 0;
    out->GetSampleRateRange(&low, &high);
    EXPECT_EQ(low, 100.0f);
    EXPECT_EQ(high, 200000.0f);
}

// --- live tables -----------------------------------------------------------------------------------

TEST_F(WaveOnWine, ANinthStreamIsNotEnteredAndItsThreadEndsAtOnce)
{
    std::atomic<int> ticks{0};
    std::vector<WaveOutPtr> streams;
    for (int i = 0; i < 9; ++i)
        streams.push_back(new WaveOut(0, 2, 48000, 512, 50.0, [&] { ++ticks; }, {}, {}, {}));
    // Streams enter the table in the order they are made, so the first eight take all its places
    // and the ninth finds none.
    for (int i = 0; i < 8; ++i)
        EXPECT_TRUE(WaveOut::FindLive(streams[std::size_t(i)].get())) << i;
    WaveOut* ninth = streams[8].get();
    EXPECT_FALSE(WaveOut::FindLive(ninth));
    ::SetEvent(ninth->GetEvent()); // a wake-up that would tick a live stream
    // Starting succeeds even for a stream outside the table. Its thread then ends by itself,
    // without serving the event set above.
    ASSERT_TRUE(ninth->StartServiceThread(THREAD_PRIORITY_NORMAL));
    const HANDLE thread = ::OpenThread(SYNCHRONIZE, FALSE, ninth->GetThreadId());
    ASSERT_NE(thread, nullptr);
    EXPECT_EQ(::WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0) << "it ends without being stopped";
    ::CloseHandle(thread);
    EXPECT_EQ(ticks.load(), 0);
    // The owner's stop must also succeed for a thread that has already ended.
    EXPECT_TRUE(ninth->StopCallbackThread());

    // A stream whose count is 0 (not yet held, or already dying) is not handed out.
    streams.clear();
    WaveOut* raw = new WaveOut(0, 2, 48000, 512, 50.0, {}, {}, {}, {});
    // Handing out a reference at count 0 would be harmful: dropping it again would destroy the
    // stream while its maker still holds the bare pointer.
    EXPECT_FALSE(WaveOut::FindLive(raw));
    WaveOutPtr held(raw);
    // The temporary reference is released at the end of this statement, which brings the count
    // back to 1 for the next check.
    EXPECT_EQ(WaveOut::FindLive(raw).get(), raw);
    EXPECT_EQ(raw->GetRefCount(), 1) << "the found reference went with it";
    EXPECT_FALSE(WaveIn::FindLive(raw)) << "each class has its own table";
}

} // namespace
