// AudioDeviceChannelMapStream: channel operations over shared physical streams, resampling
// set-up, meter levels, marks and the inert state after its physical streams are taken.
#include <zunaudiodevice/audiodevicestream.h>

#include <gtest/gtest.h>

#include <climits>
#include <vector>

using namespace zunaudiodevice;
using zunmediatypes::ChannelMap;

namespace {

// Builds a ring with clip depth 0, which bounds nothing, and registers one user. A new physical
// stream starts with no users, so callers that share the result add one for each further stream.
AudioDevicePhysicalStreamPtr MakePhysical(bool overwrite, int size)
{
    AudioDevicePhysicalStreamPtr p(new AudioDevicePhysicalStream());
    p->Init(overwrite, size, 0);
    p->AddUser();
    return p;
}

// A stream the way a device sets one up: physical streams given, then resampling set up.
AudioDeviceChannelMapStreamPtr MakeDeviceStream(bool isInput, int channels, float rate, float deviceRate,
                                                std::uint32_t block)
{
    // Rates and block go in here, but resamplers are only made by the later SetupResampling call.
    // The buffer is three blocks, so a block of 64 gives 192 frames.
    AudioDeviceChannelMapStreamPtr s(new AudioDeviceChannelMapStream(
        isInput, ChannelMap::CreateDefaultChannelMap(channels), rate, deviceRate, block, 3 * block));
    // An input ring is created overwriting and an output ring is not, so a full input ring loses
    // its oldest frames and a full output ring turns new ones away.
    AudioDeviceChannelMapStream::PhysicalStreams physical;
    for (int i = 0; i < channels; ++i)
        physical.push_back(MakePhysical(isInput, int(3 * block)));
    // The order matters: resamplers are kept by the physical streams, so SetupResampling has
    // nothing to equip until these are in place.
    s->SetPhysicalStreams(physical);
    s->SetupResampling(deviceRate, block);
    return s;
}

// Returns one entry per physical stream, in channel order. A missing stream or a missing resampler
// gives null, so indexes still match channels. The pointers are for comparing identity and hold no
// reference.
std::vector<AudioDeviceResamplerBase*> Resamplers(const AudioDeviceChannelMapStream& s)
{
    std::vector<AudioDeviceResamplerBase*> out;
    for (const AudioDevicePhysicalStreamPtr& p : s.GetPhysicalStreams())
        out.push_back(p ? p->GetResampler().get() : nullptr);
    return out;
}

// The resampler choice sits in a registry shared by the whole process. The destructor puts it back
// even when a failed ASSERT leaves the test early, so later tests don't inherit it.
class RegistryChoiceGuard {
public:
    RegistryChoiceGuard() : mSaved(AudioDeviceResamplerRegistry::GetInstance().GetResamplerToUse()) {}
    ~RegistryChoiceGuard() { AudioDeviceResamplerRegistry::GetInstance().SetResamplerToUse(mSaved); }

private:
    unsigned mSaved;
};

} // namespace

// The 1000 requested frames become a ring of 1024 per channel, of which 1023 are writable because
// one slot stays free. GetBufferSize still reports the request, not the ring size.
TEST(ChannelMapStream, CreateMakesOnePhysicalStreamPerChannel)
{
    for (bool isInput : {false, true}) {
        AudioDeviceChannelMapStreamPtr s = AudioDeviceChannelMapStream::Create(isInput, ChannelMap::CreateDefaultChannelMap(3), 1000);
        ASSERT_TRUE(s);
        EXPECT_EQ(s->GetNumberOfChannels(), 3u);
        EXPECT_EQ(s->IsInput(), isInput);
        EXPECT_EQ(s->GetSampleRate(), 0.0f);
        EXPECT_FALSE(s->IsResampling());
        EXPECT_EQ(s->GetRequestedBufferSize(), 1000u);
        EXPECT_EQ(s->GetBufferSize(), 1000u);
        EXPECT_EQ(s->GetWritableFrames(), 1023u);
        EXPECT_TRUE(s->GetChannelMap() == ChannelMap::CreateDefaultChannelMap(3));
        const AudioDeviceChannelMapStream::PhysicalStreams physical = s->GetPhysicalStreams();
        ASSERT_EQ(physical.size(), 3u);
        for (const AudioDevicePhysicalStreamPtr& p : physical) {
            EXPECT_EQ(p->GetSize(), 1024);
            // RemoveUser returns the users that remain. The count doesn't own the ring: the stream
            // keeps its pointers and goes on working below with the count at zero.
            EXPECT_EQ(p->RemoveUser(), 0u); // exactly one user
        }

        // No clip levels; an input stream overwrites, an output stream keeps its oldest frames.
        std::vector<float> c0(1100), c1(1100, 2.5f), c2(1100, -3.0f);
        // Each sample equals its frame number, so the first value read back tells which frames the
        // ring kept.
        for (std::size_t i = 0; i < c0.size(); ++i)
            c0[i] = float(i);
        const float* in[3] = {c0.data(), c1.data(), c2.data()};
        s->Write(in, 3, 1100);
        EXPECT_EQ(s->GetReadableFrames(), 1023u);
        std::vector<float> o0(4), o1(4), o2(4);
        float* out[3] = {o0.data(), o1.data(), o2.data()};
        EXPECT_EQ(s->ReadChannels(out, 3, 4, false, true), 4u);
        // Writing 1100 frames into room for 1023 loses 77. The overwriting input ring dropped
        // frames 0 to 76 and starts at 77; the output ring refused the last 77 and still starts at
        // 0.
        EXPECT_EQ(o0[0], isInput ? 77.0f : 0.0f);
        EXPECT_EQ(o1[0], 2.5f);
        EXPECT_EQ(o2[3], -3.0f);
    }
}

// Two streams hold the same physical ring, so frames written by one are read and consumed by the
// other.
TEST(ChannelMapStream, StreamsMappingOneDeviceChannelShareItsRing)
{
    AudioDevicePhysicalStreamPtr left = MakePhysical(false, 64);
    AudioDevicePhysicalStreamPtr right = MakePhysical(false, 64);
    ChannelMap stereo = ChannelMap::CreateDefaultChannelMap(2);
    ChannelMap mono;
    // The map's only entry is device channel 1, so index 0 of this stream means the right-hand
    // ring.
    mono.AddChannel(1);
    AudioDeviceChannelMapStreamPtr a(new AudioDeviceChannelMapStream(false, stereo, 0, 48000, 16, 64));
    AudioDeviceChannelMapStreamPtr b(new AudioDeviceChannelMapStream(false, mono, 0, 48000, 16, 64));
    a->SetPhysicalStreams({left, right});
    // SetPhysicalStreams leaves user counts alone, so the second holder is registered by hand. The
    // count is then 2, and the RemoveUser at the end returns 1.
    right->AddUser();
    b->SetPhysicalStreams({right});

    const float l[3] = {1, 2, 3}, r[3] = {4, 5, 6};
    const float* in[2] = {l, r};
    a->Write(in, 2, 3);
    EXPECT_EQ(b->GetReadableFrames(), 3u);
    float got[3] = {};
    EXPECT_EQ(b->ReadChannel(got, 0, 3, true), 3u);
    EXPECT_EQ(got[2], 6.0f);
    // A stream reports the readable frames of its first channel only, so it says 3 here although
    // its second ring has just been emptied through the other stream.
    EXPECT_EQ(a->GetReadableFrames(), 3u); // the first channel is still full
    EXPECT_EQ(right->GetReadableFrames(), 0u);
    EXPECT_EQ(right->RemoveUser(), 1u);
}

// A stream rate of 0 means the stream follows the device. Like a rate equal to the device's, it
// makes no resampler, and the physical streams still learn the device rate.
TEST(ChannelMapStream, EqualOrZeroRateNeverResamples)
{
    for (float rate : {0.0f, 44100.0f}) {
        AudioDeviceChannelMapStreamPtr s = MakeDeviceStream(false, 2, rate, 44100, 256);
        EXPECT_FALSE(s->IsResampling()) << rate;
        EXPECT_EQ(s->GetResamplerLatency(), 0);
        for (const AudioDevicePhysicalStreamPtr& p : s->GetPhysicalStreams()) {
            EXPECT_FALSE(p->GetResampler());
            EXPECT_EQ(p->GetSampleRate(), 44100.0f);
        }
    }
}

// Walks one stream through repeated set-up calls and compares resampler pointers to see whether
// they were kept or replaced. Replacing them needlessly would throw away their state.
TEST(ChannelMapStream, ResamplersAreRebuiltOnlyWhenRateBlockOrOneIsMissing)
{
    RegistryChoiceGuard guard;
    AudioDeviceResamplerRegistry::GetInstance().SetResamplerToUse(0);
    for (bool isInput : {false, true}) {
        AudioDeviceChannelMapStreamPtr s = MakeDeviceStream(isInput, 2, 48000, 44100, 512);
        EXPECT_TRUE(s->IsResampling());
        EXPECT_EQ(s->GetResamplerLatency(), 1);
        const std::vector<AudioDeviceResamplerBase*> first = Resamplers(*s);
        for (AudioDeviceResamplerBase* r : first) {
            ASSERT_NE(r, nullptr);
            EXPECT_EQ(r->GetIOBlockSize(), 512);
            // The device side runs at the device rate.
            EXPECT_EQ(r->GetInputSampleRate(), isInput ? 44100.0f : 48000.0f);
            EXPECT_EQ(r->GetOutputSampleRate(), isInput ? 48000.0f : 44100.0f);
        }
        // Each channel needs a resampler of its own, since a resampler carries state from one
        // block to the next.
        EXPECT_NE(first[0], first[1]);
        // 720 frames at 48000 Hz last 15 ms; the same time at the device's 44100 Hz would be about
        // 661 frames.
        for (const AudioDevicePhysicalStreamPtr& p : s->GetPhysicalStreams())
            EXPECT_EQ(p->GetMeterPeriod(), 720); // metered at the stream rate

        // Same device rate and same block: the existing resamplers stay.
        EXPECT_EQ(s->SetupResampling(44100, 512), kNoError);
        EXPECT_EQ(Resamplers(*s), first);

        // A new block size alone is enough to replace them, even at an unchanged rate.
        EXPECT_EQ(s->SetupResampling(44100, 256), kNoError);
        const std::vector<AudioDeviceResamplerBase*> second = Resamplers(*s);
        EXPECT_NE(second[0], first[0]);
        EXPECT_EQ(second[0]->GetIOBlockSize(), 256);

        s->SetupResampling(96000, 256);
        const std::vector<AudioDeviceResamplerBase*> third = Resamplers(*s);
        EXPECT_NE(third[1], second[1]);
        // The ratio is input rate over output rate. For an input stream the device feeds the
        // resampler, 96000 / 48000 = 2.0; for an output stream the stream does, 48000 / 96000 =
        // 0.5.
        EXPECT_EQ(third[1]->GetRatio(), isInput ? 2.0 : 0.5);

        // Rate and block stay the same from here, so the missing resampler is the only reason left
        // to rebuild.
        s->GetPhysicalStreams()[1]->SetResampler(nullptr);
        s->SetupResampling(96000, 256);
        const std::vector<AudioDeviceResamplerBase*> fourth = Resamplers(*s);
        EXPECT_NE(fourth[1], nullptr);
        EXPECT_NE(fourth[0], third[0]); // all of them are made again

        // Back to the stream's own rate: no resampler, and the stream no longer resamples.
        s->SetupResampling(48000, 256);
        EXPECT_FALSE(s->IsResampling());
        EXPECT_EQ(Resamplers(*s), (std::vector<AudioDeviceResamplerBase*>{nullptr, nullptr}));
    }
}

// IsResampling tells that the rates differ, not that a resampler exists. With none available,
// audio still flows, at the wrong speed, instead of going silent.
TEST(ChannelMapStream, WithoutARegisteredKindSamplesPassUnconverted)
{
    RegistryChoiceGuard guard;
    AudioDeviceResamplerRegistry::GetInstance().SetResamplerToUse(0x6E6F6E65); // 'none'
    AudioDeviceChannelMapStreamPtr s = MakeDeviceStream(false, 1, 48000, 44100, 64);
    EXPECT_TRUE(s->IsResampling());
    EXPECT_FALSE(s->GetPhysicalStreams()[0]->GetResampler());
    std::vector<float> samples(100, 0.5f);
    const float* in[1] = {samples.data()};
    s->Write(in, 1, 100);
    // All 100 frames arrive one for one; a conversion from 48000 to 44100 Hz would have left about
    // 92.
    EXPECT_EQ(s->GetReadableFrames(), 100u);
}

TEST(ChannelMapStream, WritesThroughTheResamplerAtTheStreamRate)
{
    RegistryChoiceGuard guard;
    AudioDeviceResamplerRegistry::GetInstance().SetResamplerToUse(0);
    // An output stream at 48000 Hz on a 96000 Hz device: the host's frames are doubled.
    AudioDeviceChannelMapStreamPtr s = MakeDeviceStream(false, 1, 48000, 96000, 128);
    std::vector<float> samples(128, 0.5f);
    const float* in[1] = {samples.data()};
    s->Write(in, 1, 128);
    // Readable frames of an output stream count at the device rate: 128 × 96000 / 48000 = 256,
    // which fits the 384-frame ring.
    EXPECT_EQ(s->GetReadableFrames(), 256u);
}

// A caller must pass exactly as many channels as the stream has. Any other count makes the call do
// nothing: no partial transfer, no frames consumed and the caller's buffers left as they were.
TEST(ChannelMapStream, ChannelCountMismatchIsIgnored)
{
    AudioDeviceChannelMapStreamPtr s = AudioDeviceChannelMapStream::Create(false, ChannelMap::CreateDefaultChannelMap(4), 64);
    std::vector<float> c(8, 1.0f);
    const float* in2[2] = {c.data(), c.data()};
    s->Write(in2, 2, 8);
    EXPECT_EQ(s->GetReadableFrames(), 0u);
    const float* in4[4] = {c.data(), c.data(), c.data(), c.data()};
    s->Write(in4, 4, 8);
    ASSERT_EQ(s->GetReadableFrames(), 8u);

    std::vector<float> a(8, 9.0f), b(8, 9.0f);
    float* out2[2] = {a.data(), b.data()};
    EXPECT_EQ(s->ReadChannels(out2, 2, 8, false, true), 0u);
    EXPECT_EQ(a[0], 9.0f);
    EXPECT_EQ(s->ReadChannels(nullptr, 4, 8, false, true), 0u);
    EXPECT_EQ(s->GetReadableFrames(), 8u);

    RingRegions regions[2];
    // A sentinel: with a wrong channel count the region calls don't even clear the array. With the
    // right count but no physical streams they do set empty regions.
    regions[0].firstFrames = 42;
    s->GetReadRegions(regions, 2, 8);
    s->GetWriteRegions(regions, 2, 8);
    EXPECT_EQ(regions[0].firstFrames, 42);
    // Valid indexes run from 0 to 3, so 4 is the first one past the end.
    EXPECT_EQ(s->ReadChannel(a.data(), 4, 8, true), 0u);
    EXPECT_EQ(s->ReadChannel(a.data(), -1, 8, true), 0u);
    EXPECT_EQ(s->GetReadableFrames(), 8u);
}

// Regions give direct access to ring memory, and the advance calls then move every channel's index
// together, which keeps the channels aligned.
TEST(ChannelMapStream, RegionsAndAdvanceCoverEveryChannel)
{
    AudioDeviceChannelMapStreamPtr s = AudioDeviceChannelMapStream::Create(false, ChannelMap::CreateDefaultChannelMap(2), 8);
    RingRegions regions[2];
    s->GetWriteRegions(regions, 2, 5);
    for (int ch = 0; ch < 2; ++ch) {
        ASSERT_EQ(regions[ch].firstFrames, 5);
        for (int i = 0; i < 5; ++i)
            regions[ch].first[i] = float(10 * ch + i);
    }
    // Frames filled in through the regions count as written only once the write index moves past
    // them.
    s->AdvanceWriteIndex(5);
    s->GetReadRegions(regions, 2, 8);
    EXPECT_EQ(regions[1].firstFrames, 5);
    EXPECT_EQ(regions[1].first[4], 14.0f);
    // Skips frames 0 and 1 in both channels, leaving 2, 3, 4 in the first and 12, 13, 14 in the
    // second.
    s->AdvanceReadIndex(2);
    std::vector<float> a(3), b(3);
    float* out[2] = {a.data(), b.data()};
    EXPECT_EQ(s->ReadChannels(out, 2, 3, false, false), 3u);
    EXPECT_EQ(a[0], 2.0f);
    EXPECT_EQ(b[2], 14.0f);
    s->Reset();
    EXPECT_EQ(s->GetReadableFrames(), 0u);
    EXPECT_EQ(s->GetPhysicalStreams()[1]->GetReadableFrames(), 0u);
}

// The rings are filled directly and unevenly, 4 frames against 2, to show which channel the result
// comes from.
TEST(ChannelMapStream, ReadChannelsMixesAndReportsTheLastChannel)
{
    AudioDeviceChannelMapStreamPtr s = AudioDeviceChannelMapStream::Create(true, ChannelMap::CreateDefaultChannelMap(2), 16);
    const float x[4] = {1, 2, 3, 4};
    s->GetPhysicalStreams()[0]->Write(x, 1, 4);
    s->GetPhysicalStreams()[1]->Write(x, 1, 2);
    std::vector<float> a(4, 0.5f), b(4, 0.5f);
    float* out[2] = {a.data(), b.data()};
    // The result is 2, the last channel's count, though the first delivered 4. Mixing adds to the
    // 0.5 already there, so 4 becomes 4.5, while frames the second ring couldn't supply end as 0,
    // not 0.5.
    EXPECT_EQ(s->ReadChannels(out, 2, 4, true, true), 2u);
    EXPECT_EQ(a[3], 4.5f);
    EXPECT_EQ(b[1], 2.5f);
    EXPECT_EQ(b[2], 0.0f);
}

// Reading a meter hands its peak over and restarts it. An index listed several times must
// therefore get the value of the first reading, or the repeats would show 0.
TEST(ChannelMapStream, MeterLevelsReadEachChannelOncePerCall)
{
    AudioDeviceChannelMapStreamPtr s = AudioDeviceChannelMapStream::Create(true, ChannelMap::CreateDefaultChannelMap(2), 1024);
    s->EnableMetering(true);
    EXPECT_TRUE(s->IsMeteringEnabled());
    std::vector<float> loud(512, 0.25f), clipped(512, 0.0f);
    // Peaks are absolute values, so this negative sample gives 0.5.
    loud[17] = -0.5f;
    clipped[5] = 1.0f;
    clipped[6] = 1.0f;
    clipped[7] = 1.0f; // unbounded ring: nothing clips
    const float* in[2] = {loud.data(), clipped.data()};
    s->Write(in, 2, 512);

    // Channel 0 comes back after channel 1, so remembering only the previous entry would not be
    // enough.
    const int channels[4] = {0, 0, 1, 0};
    float peaks[4] = {9, 9, 9, 9};
    std::uint32_t clips[4] = {9, 9, 9, 9};
    EXPECT_TRUE(s->GetMeterLevels(peaks, clips, 4, channels));
    EXPECT_EQ(peaks[0], 0.5f);
    EXPECT_EQ(peaks[1], 0.5f);
    EXPECT_EQ(peaks[3], 0.5f);
    EXPECT_EQ(clips[1], clips[0]);
    EXPECT_EQ(peaks[2], 1.0f);
    EXPECT_EQ(clips[2], 0u);

    // Handed over: the next call starts from zero.
    EXPECT_FALSE(s->GetMeterLevels(peaks, nullptr, 4, channels));
    EXPECT_EQ(peaks[0], 0.0f);
    EXPECT_EQ(peaks[2], 0.0f);
}

// Here the ring has a 16-bit clip depth, so a sample beyond full scale counts as clipped and the
// repeated entry must carry that count as well as the peak.
TEST(ChannelMapStream, MeterCacheRepeatsTheClipCountToo)
{
    AudioDevicePhysicalStreamPtr p(new AudioDevicePhysicalStream());
    p->Init(true, 1024, 16);
    AudioDeviceChannelMapStreamPtr s(new AudioDeviceChannelMapStream(true, ChannelMap::CreateDefaultChannelMap(1), 0, 0, 0, 1024));
    s->SetPhysicalStreams({p});
    s->EnableMetering(true);
    std::vector<float> samples(512, 0.1f);
    samples[3] = 1.5f;
    p->Write(samples.data(), 1, 512);
    const int channels[2] = {0, 0};
    float peaks[2] = {};
    // The second entry starts at an unlikely value, so a repeat that copied only the peak would
    // show up.
    std::uint32_t clips[2] = {0, 1234};
    EXPECT_TRUE(s->GetMeterLevels(peaks, clips, 2, channels));
    // A clipped channel reports the fixed peak 5.0, not the 1.5 that was written.
    EXPECT_EQ(peaks[0], 5.0f);
    EXPECT_EQ(peaks[1], 5.0f);
    EXPECT_EQ(clips[0], 1u);
    EXPECT_EQ(clips[1], 1u);
}

// Bad indexes give zeros for their own entries and don't stop the rest of the list. The value -1
// comes first, before any channel has been read.
TEST(ChannelMapStream, EveryNegativeOrTooLargeIndexReadsZero)
{
    AudioDeviceChannelMapStreamPtr s = AudioDeviceChannelMapStream::Create(true, ChannelMap::CreateDefaultChannelMap(2), 1024);
    s->EnableMetering(true);
    std::vector<float> samples(512, 0.75f);
    const float* in[2] = {samples.data(), samples.data()};
    s->Write(in, 2, 512);
    const int channels[6] = {-1, -2, INT_MIN, 2, INT_MAX, 1};
    float peaks[6] = {9, 9, 9, 9, 9, 9};
    std::uint32_t clips[6] = {9, 9, 9, 9, 9, 9};
    // True because the last entry names a real channel with a level, despite five bad ones before
    // it.
    EXPECT_TRUE(s->GetMeterLevels(peaks, clips, 6, channels));
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(peaks[i], 0.0f) << "entry " << i;
        EXPECT_EQ(clips[i], 0u) << "entry " << i;
    }
    EXPECT_EQ(peaks[5], 0.75f);
    // No entries, or no channel list, gives false.
    EXPECT_FALSE(s->GetMeterLevels(peaks, clips, 0, channels));
    EXPECT_FALSE(s->GetMeterLevels(peaks, clips, 2, nullptr));
}

// Enabling reaches every physical stream, but the stream counts as metered only while all of them
// are. One switched off directly is enough to turn the answer to false.
TEST(ChannelMapStream, MeteringNeedsEveryPhysicalStream)
{
    AudioDeviceChannelMapStreamPtr s = AudioDeviceChannelMapStream::Create(true, ChannelMap::CreateDefaultChannelMap(2), 64);
    EXPECT_FALSE(s->IsMeteringEnabled());
    s->EnableMetering(true);
    EXPECT_TRUE(s->IsMeteringEnabled());
    s->GetPhysicalStreams()[1]->EnableMetering(false);
    EXPECT_FALSE(s->IsMeteringEnabled());
}

TEST(ChannelMapStream, ChannelMarks)
{
    AudioDeviceChannelMapStreamPtr s = AudioDeviceChannelMapStream::Create(false, ChannelMap::CreateDefaultChannelMap(3), 64);
    s->MarkChannel(1);
    EXPECT_FALSE(s->IsChannelMarked(0));
    EXPECT_TRUE(s->IsChannelMarked(1));
    s->MarkChannel(3);  // outside: ignored
    s->MarkChannel(-1);
    EXPECT_FALSE(s->IsChannelMarked(3));
    // The result is the number of channels, 3, not the number of marks that were set.
    EXPECT_EQ(s->ClearChannelMarks(), 3u);
    EXPECT_FALSE(s->IsChannelMarked(1));
    s->MarkChannel(2);
    // Even setting the same physical streams again drops the marks.
    s->SetPhysicalStreams(s->GetPhysicalStreams()); // new streams start unmarked
    EXPECT_FALSE(s->IsChannelMarked(2));
}

// Taking the physical streams moves them out and leaves null entries. Each later call must cope
// with those nulls and must not touch the rings, which now belong to the taker.
TEST(ChannelMapStream, ReleasedStreamDoesNothing)
{
    AudioDeviceChannelMapStreamPtr s = MakeDeviceStream(true, 2, 48000, 44100, 64);
    s->EnableMetering(true);
    const AudioDeviceChannelMapStream::PhysicalStreams taken = s->TakePhysicalStreams();
    ASSERT_EQ(taken.size(), 2u);
    ASSERT_TRUE(taken[0] && taken[1]);
    EXPECT_EQ(s->GetPhysicalStreams(), (AudioDeviceChannelMapStream::PhysicalStreams{nullptr, nullptr}));
    // The channel count survives, so calls with two channels pass the count check and reach the
    // null entries.
    EXPECT_EQ(s->GetNumberOfChannels(), 2u);

    std::vector<float> samples(32, 0.5f);
    const float* in[2] = {samples.data(), samples.data()};
    s->Write(in, 2, 32);
    EXPECT_EQ(taken[0]->GetReadableFrames(), 0u);
    EXPECT_EQ(s->GetReadableFrames(), 0u);
    EXPECT_EQ(s->GetWritableFrames(), 0u);
    // The buffer size is the stream's own stored value, 3 × 64 = 192, so it outlives the rings,
    // unlike the readable and writable counts.
    EXPECT_EQ(s->GetBufferSize(), 192u);
    EXPECT_EQ(s->GetResamplerLatency(), 0);

    taken[0]->Write(samples.data(), 1, 32);
    // The taken ring still has its resampler, so 32 written frames needn't give 32 readable ones.
    // The count is noted here and compared after the calls below.
    const std::uint32_t held = taken[0]->GetReadableFrames();
    ASSERT_GT(held, 0u);
    std::vector<float> a(4, 3.0f), b(4, 3.0f);
    float* out[2] = {a.data(), b.data()};
    EXPECT_EQ(s->ReadChannels(out, 2, 4, false, true), 0u);
    EXPECT_EQ(s->ReadChannel(a.data(), 0, 4, true), 0u);
    s->AdvanceReadIndex(4);
    s->Reset();
    EXPECT_EQ(taken[0]->GetReadableFrames(), held);
    RingRegions regions[2];
    regions[0].firstFrames = 5;
    s->GetReadRegions(regions, 2, 4);
    // The count matches this time, so the missing stream yields an empty region in place of the 5.
    EXPECT_EQ(regions[0].firstFrames, 0);

    const int channels[2] = {0, 1};
    float peaks[2] = {9, 9};
    EXPECT_FALSE(s->GetMeterLevels(peaks, nullptr, 2, channels));
    EXPECT_EQ(peaks[0], 0.0f);
    // Succeeds with nothing to set up. The taken stream keeps the resampler made for 44100 Hz,
    // which shows that the new 96000 Hz rate never reached it.
    EXPECT_EQ(s->SetupResampling(96000, 64), kNoError);
    ASSERT_TRUE(taken[0]->GetResampler());
    EXPECT_EQ(taken[0]->GetResampler()->GetInputSampleRate(), 44100.0f);
}
