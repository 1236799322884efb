// The MME class and devices through the seams: a scripted wave API (failing opens, a six-channel
// input, a reopen that fails after a stop, the done reports of eight buffers) and a faked
// DirectSound (real wave numbers, names the caps cut short, probe opens that fail) on a system
// without Core Audio, where the endpoint lookups answer nothing.
#include "win/common/winsdk.h"

#include "mmetestutil.h"

#include "support/wavefakes.h"
#include "support/wincomfakes.h"

#include "win/common/platform.h"

#include <zuncore/debug/trace.h>
#include <zuncore/proplist/proplist.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <string>
#include <vector>

using namespace zunaudiodevice;
using zadtest::Narrow;
using zadtest::win::FakeDirectSound;
using zadtest::win::FakeDirectSoundDevice;
using zadtest::win::FakeWaveDevice;
using zuncore::UTF16String;

namespace {

// Opens of a device answer this while it is not 0 (probe opens included).
std::atomic<MMRESULT> sOutputOpenFailure{0};
std::atomic<MMRESULT> sInputOpenFailure{0};

// The MME class over the fakes: no DirectSound device unless a test adds some, so every wave
// device is listed by its caps name.
class MMEFaked : public zadtest::MMEFixture {
protected:
    void SetUp() override
    {
        sOutputOpenFailure = 0;
        sInputOpenFailure = 0;
        FakeWaveDevice out;
        out.name = L"Out: default";
        out.accepts = [](const WAVEFORMATEX&) { return sOutputOpenFailure.load(); };
        wave->outputs = {out};
        FakeWaveDevice six;
        six.name = L"Six";
        six.channels = 6;
        six.accepts = [](const WAVEFORMATEX&) { return sInputOpenFailure.load(); };
        wave->inputs = {six};
        Configure();
        MMEFixture::SetUp();
    }
    void TearDown() override
    {
        MMEFixture::TearDown();
        zuncore::debug::DisableTrace("Dropout");
    }
    // Further fakes before the library starts.
    virtual void Configure() {}
    // The listed record of that UID (an empty record when there is none).
    MMEDeviceRecord Record(const UTF16String& uid)
    {
        DeviceInfoMap map;
        Class().GetDeviceInfoMap(map, kAnyDevice);
        for (const MMEDeviceRecord& record : Class().GetDeviceRecords())
            if (record.deviceUID == uid)
                return record;
        ADD_FAILURE() << "no record " << Narrow(uid);
        return {};
    }

    zadtest::win::FakeWaveScope wave;
    zadtest::win::FakeDirectSoundScope directSound;
};

TEST_F(MMEFaked, FailedOpensAreMappedAndTheSubstituteStaysCurrent)
{
    ASSERT_EQ(SelectDevice(kMMEClassIdentifier, u"Out: default-out"), kNoError);
    ASSERT_NE(CurrentOutput(), nullptr);
    struct OpenCase {
        MMRESULT result;
        ErrorCode code;
    };
    for (const OpenCase& c : {OpenCase{MMSYSERR_ALLOCATED, kMMEDeviceAlreadyAllocated}, OpenCase{WAVERR_BADFORMAT, kMMEDeviceBadWaveFormat},
                              OpenCase{MMSYSERR_NOMEM, kMMEDeviceGenericError}}) {
        ASSERT_EQ(SelectDevice(kNullDeviceClassIdentifier, u"NULL"), kNoError);
        sOutputOpenFailure = c.result;
        EXPECT_EQ(SelectDevice(kMMEClassIdentifier, u"Out: default-out"), c.code) << "wave answer " << c.result;
        EXPECT_TRUE(CurrentIsNullDevice());
        sOutputOpenFailure = 0;
    }
    EXPECT_EQ(int(kMMEDeviceAlreadyAllocated), 25);
    EXPECT_EQ(int(kMMEDeviceBadWaveFormat), 24);
    EXPECT_EQ(int(kMMEDeviceGenericError), 26);
}

TEST_F(MMEFaked, TooManyBuffersDoneWhileAudioRemainsIsOneDropout)
{
    zuncore::debug::EnableTrace("Dropout", 6);
    // 180 ms at 44100 Hz in buffers of 1024 frames: 8 buffers.
    ASSERT_EQ(Class().SetLatency(180), kNoError);
    ASSERT_EQ(SelectDevice(kMMEClassIdentifier, u"Out: default-out"), kNoError);
    auto* output = CurrentOutput();
    ASSERT_NE(output, nullptr);
    ASSERT_EQ(output->GetWave().GetNumBuffers(), 8);
    // Without host streams the device streams silence at once, at its first tick; then its thread
    // is stopped, so the reports below are the only ones.
    // The fake driver signals nothing: the test wakes the service thread.
    ASSERT_TRUE(WaitFor([&] {
        ::SetEvent(output->GetWave().GetEvent());
        return output->GetState() == kMMEDeviceStarted;
    }));
    output->StopCallbackThreads();
    ASSERT_EQ(output->GetState(), std::uint32_t(kMMEDeviceStarted));
    GetDropoutCount();
    Pump();
    GetDropoutCount();

    zuncore::debug::TraceCapture trace;
    output->OnBuffersDone(1024, true, 4);
    Pump();
    EXPECT_EQ(GetDropoutCount(), 0);
    EXPECT_EQ(trace.Count(), 0u);
    output->OnBuffersDone(1024, true, 5);
    Pump();
    EXPECT_EQ(GetDropoutCount(), 1);
    const auto lines = trace.Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("<Dropout> <6> Dropout in Out: default too many buffers done compared to empty."),
              std::string::npos)
        << lines[0];
    // Not written, or not started: no report at all.
    output->OnBuffersDone(1024, false, 8);
    output->SetState(kMMEDeviceStopped);
    output->OnBuffersDone(1024, true, 8);
    Pump();
    EXPECT_EQ(GetDropoutCount(), 0);
}

// The list query after the output's wave device went marks that member of the current stacked
// device dead and reports a list change; the input member, still listed, stays alive.
TEST_F(MMEFaked, AListQueryMarksTheStackedMemberNoLongerListedDead)
{
    ASSERT_EQ(SelectMultiDevice(kMMEClassIdentifier, u"Six-in", u"Out: default-out", false, u"", u""), kNoError);
    Pump();
    const auto* stacked = dynamic_cast<MultiAudioDevice*>(Current().get());
    ASSERT_NE(stacked, nullptr);
    const AudioDevicePtr input = stacked->GetInputMember();
    const AudioDevicePtr output = stacked->GetOutputMember();
    ASSERT_TRUE(input && output);
    ASSERT_TRUE(input->IsAlive() && output->IsAlive());
    recorder.Clear();
    wave->outputs.clear();
    Class().SetDeviceListDirty();
    DeviceInfoMap map;
    Class().GetDeviceInfoMap(map, kAnyDevice);
    EXPECT_FALSE(output->IsAlive());
    EXPECT_TRUE(input->IsAlive());
    EXPECT_TRUE(Class().IsDeviceListDirty());
    Pump();
    const auto list = recorder.OfType(MessageType::kDeviceListChanged);
    ASSERT_FALSE(list.empty());
    EXPECT_EQ(list.front().phase(), zadtest::Begin(MessageType::kDeviceListChanged));

    // A second query finds nothing more to mark.
    recorder.Clear();
    map.clear();
    Class().GetDeviceInfoMap(map, kAnyDevice);
    Pump();
    EXPECT_TRUE(recorder.OfType(MessageType::kDeviceListChanged).empty());
}

TEST_F(MMEFaked, ASixChannelInputOpensTwoChannels)
{
    DeviceInfoMap map;
    Class().GetDeviceInfoMap(map, kAnyDevice);
    ASSERT_EQ(map.count(u"Six-in"), 1u);
    EXPECT_EQ(map[u"Six-in"].numberOfInputChannels, 6u);
    const MMEAudioDevicePtr input = CreateMMEDevice(Record(u"Six-in"), 200, 1024, 0.0f);
    ASSERT_TRUE(input);
    wave->ClearCalls();
    ASSERT_EQ(input->Open(), kNoError);
    EXPECT_EQ(input->GetNumberOfChannels(true), 2u);
    EXPECT_EQ(input->GetNumberOfChannels(false), 0u);
    const auto opens = wave->Calls("waveInOpen");
    ASSERT_FALSE(opens.empty());
    EXPECT_EQ(opens.back().format.Format.nChannels, 2);
    EXPECT_EQ(input->Close(), kNoError);
}

TEST_F(MMEFaked, AStartWhoseReopenFailsReportsTheOpenErrorAndDoesNotRun)
{
    const MMEAudioDevicePtr input = CreateMMEDevice(Record(u"Six-in"), 200, 1024, 0.0f);
    ASSERT_TRUE(input);
    ASSERT_EQ(input->Start(), kNoError) << "opens first";
    EXPECT_TRUE(input->IsRunning(true));
    EXPECT_EQ(input->GetState(), std::uint32_t(kMMEDeviceStarted));
    ASSERT_EQ(input->Stop(), kNoError);
    EXPECT_FALSE(input->IsRunning(true));
    EXPECT_FALSE(input->IsOpen()) << "a stopped input is closed";

    sInputOpenFailure = MMSYSERR_ALLOCATED;
    EXPECT_EQ(input->Start(), kMMEDeviceAlreadyAllocated);
    EXPECT_FALSE(input->IsRunning(true));
    EXPECT_EQ(input->GetState(), std::uint32_t(kMMEDeviceStopped));
    sInputOpenFailure = 0;
    EXPECT_EQ(input->Start(), kNoError) << "and a later start opens it";
    EXPECT_TRUE(input->IsRunning(true));
    EXPECT_EQ(input->Stop(), kNoError);
}

TEST_F(MMEFaked, PropertiesLatencyAndItsBrackets)
{
    MMEAudioDeviceClass& mme = Class();
    AudioDevicePropertyInfoValues<float> rate;
    EXPECT_EQ(mme.GetPropertyInfo(kPropertySampleRate, &rate), kNoError);
    EXPECT_TRUE(rate.shared && rate.available && !rate.mutable_);
    EXPECT_TRUE(rate.hasDefaultValue);
    EXPECT_EQ(rate.defaultValue, 44100.0f);
    AudioDevicePropertyInfoValues<int> latency;
    EXPECT_EQ(mme.GetPropertyInfo(kPropertySampleRate, &latency), kNoDevicePropertyInfoValuesError);
    for (const AudioDeviceProperty id : {kPropertyIOBlockSize, kPropertyExclusiveMode}) {
        AudioDevicePropertyInfoValues<int> info;
        info.available = true;
        EXPECT_EQ(mme.GetPropertyInfo(id, &info), kNoDevicePropertyInfoValuesError) << id;
        EXPECT_FALSE(info.available || info.shared || info.mutable_) << id;
    }
    EXPECT_EQ(mme.GetPropertyInfo(kPropertyLatencyInMilliseconds, &rate), kNoDevicePropertyInfoValuesError);
    ASSERT_EQ(mme.GetPropertyInfo(kPropertyLatencyInMilliseconds, &latency), kNoError);
    EXPECT_TRUE(!latency.shared && latency.available && latency.mutable_);
    EXPECT_TRUE(latency.hasValue && latency.hasDefaultValue);
    EXPECT_EQ(latency.value, 200);
    EXPECT_EQ(latency.defaultValue, 200);

    zuncore::proplist::PropList defaults;
    defaults.SetInt32("stale", 1);
    mme.GetPropertyDefaults(defaults);
    EXPECT_EQ(defaults.size(), 1u);
    std::int32_t value = 0;
    EXPECT_TRUE(defaults.GetInt32(kKeyPropertiesDefaultsKey_LatencyInMilliseconds, value));
    EXPECT_EQ(value, 200);

    // The change is bracketed: the latency change inside a group change, both successful (the
    // inner one closed first).
    recorder.Clear();
    EXPECT_EQ(mme.SetLatency(120), kNoError);
    Pump();
    std::uint32_t ms = 0;
    EXPECT_EQ(mme.GetLatency(&ms), kNoError);
    EXPECT_EQ(ms, 120u);
    const std::vector<zadtest::Phase> phases = recorder.Phases();
    EXPECT_EQ(phases, (std::vector<zadtest::Phase>{{MessageWhat::kBegin, MessageType::kGroupChange, 0},
                                                   {MessageWhat::kBegin, MessageType::kDeviceClassLatencyChanged, 0},
                                                   {MessageWhat::kChange, MessageType::kDeviceClassLatencyChanged, 120},
                                                   {MessageWhat::kChange, MessageType::kGroupChange, 0},
                                                   {MessageWhat::kEnd, MessageType::kDeviceClassLatencyChanged, 1},
                                                   {MessageWhat::kEnd, MessageType::kGroupChange, 1}}));

    // A latency no u32 of milliseconds holds is not answered.
    for (const double bad : {-5.0, std::nan(""), 1e300}) {
        mme.GetMMEPrefs().latency = bad;
        ms = 7;
        EXPECT_EQ(mme.GetLatency(&ms), kParameterOutOfRange) << bad;
        EXPECT_EQ(ms, 7u);
        AudioDevicePropertyInfoValues<int> info;
        EXPECT_EQ(mme.GetPropertyInfo(kPropertyLatencyInMilliseconds, &info), kNoError);
        EXPECT_FALSE(info.hasValue) << bad;
    }
}

// --- DirectSound with real wave numbers, without Core Audio ------------------------------------------

const GUID kGuidA = {0xA1A1A1A1, 0x0001, 0x4000, {0x80, 0, 0, 0, 0, 0, 0, 0x0A}};
const GUID kGuidB = {0xb2b2b2b2, 0x0002, 0x4000, {0x80, 0, 0, 0, 0, 0, 0, 0x0B}};
const GUID kGuidC = {0xC3C3C3C3, 0x0003, 0x4000, {0x80, 0, 0, 0, 0, 0, 0, 0x0C}};
const GUID kGuidD = {0xD4D4D4D4, 0x0004, 0x4000, {0x80, 0, 0, 0, 0, 0, 0, 0x0D}};

class MMEFakedDirectSound : public MMEFaked {
protected:
    void Configure() override
    {
        // Wave 0: a name the caps cut to 31 characters; wave 1: an ordinary name; wave 2: no entry
        // and a probe open that fails; wave 3: an entry whose probe open fails.
        FakeWaveDevice cut;
        cut.name = L"Out: averyveryverylongdevicenam";
        FakeWaveDevice plain;
        plain.name = L"Out: plain";
        FakeWaveDevice refusing;
        refusing.name = L"Out: refusing";
        refusing.accepts = [](const WAVEFORMATEX&) { return MMRESULT(MMSYSERR_ALLOCATED); };
        FakeWaveDevice refusingListed = refusing;
        refusingListed.name = L"Out: refusing listed";
        wave->outputs = {cut, plain, refusing, refusingListed};
        FakeDirectSound().render = {{kGuidB, 1, L"Plain description", L"\\\\?\\plain"},
                                    {kGuidA, 0, L"Out: a very very very long device name", L"\\\\?\\long"},
                                    {kGuidC, 3, L"Refusing", L"\\\\?\\refusing"}};
        FakeDirectSound().capture = {{kGuidD, 0, L"Six description", L"\\\\?\\six"}};
        platform->GetMajorVersion = [] { return DWORD(5); };
    }
    zunaudiodevice::win::PlatformOverride platform;
};

TEST_F(MMEFakedDirectSound, EntriesByWaveNumberNamesCutByTheCapsAndFailingProbes)
{
    ASSERT_FALSE(support::IsCoreAudioVistaAvailable());
    DeviceInfoMap map;
    Class().GetDeviceInfoMap(map, kAnyDevice);
    const std::vector<MMEDeviceRecord> records = Class().GetDeviceRecords();
    std::vector<std::string> uids;
    for (const MMEDeviceRecord& record : records)
        uids.push_back(Narrow(record.deviceUID));
    EXPECT_EQ(uids, (std::vector<std::string>{"00000000-0000-0000-0000-00000000", "A1A1A1A1-0001-4000-8000-00000000000A",
                                              "B2B2B2B2-0002-4000-8000-00000000000B",
                                              "D4D4D4D4-0004-4000-8000-00000000000D"}));
    ASSERT_EQ(records.size(), 4u);
    // Without an endpoint name the cut caps name gives way to the DirectSound description.
    EXPECT_EQ(Narrow(records[1].name), "Out: a very very very long device name");
    EXPECT_EQ(Narrow(records[1].interfaceName), "\\\\?\\long");
    EXPECT_EQ(records[1].waveDeviceId, 0u);
    EXPECT_EQ(records[1].sampleRate, 0.0f) << "no endpoint format";
    EXPECT_FALSE(records[1].withoutEndpoint);
    EXPECT_EQ(Narrow(records[2].name), "Out: plain") << "a name the caps did not cut stays";
    EXPECT_EQ(records[2].waveDeviceId, 1u);
    // Waves 2 and 3 fail their probe opens (without Core Audio an entry needs one too); the
    // capture entry of wave 0 names the six-channel input.
    EXPECT_EQ(Narrow(records[3].deviceUID), "D4D4D4D4-0004-4000-8000-00000000000D");
    EXPECT_EQ(records[3].numberOfInputChannels, 6u);
    EXPECT_EQ(Narrow(records[3].name), "Six");

    // Found in any case, by the stored text.
    DeviceInfo info;
    EXPECT_TRUE(Class().GetDeviceInfo(u"b2b2b2b2-0002-4000-8000-00000000000b", info));
    EXPECT_EQ(Narrow(info.deviceUID), "B2B2B2B2-0002-4000-8000-00000000000B");
}

TEST_F(MMEFaked, AUIDMadeFromANameIsFoundAndSelectedInAnyCase)
{
    DeviceInfo info;
    EXPECT_TRUE(Class().GetDeviceInfo(u"OUT: DEFAULT-OUT", info));
    EXPECT_EQ(Narrow(info.deviceUID), "Out: default-out") << "the stored text is kept";
    EXPECT_TRUE(Class().GetDeviceInfo(u"out: default-out", info));
    EXPECT_FALSE(Class().GetDeviceInfo(u"Out: default", info));
    float rate = 1.0f;
    EXPECT_EQ(Class().GetDefaultSampleRate(u"OUT: DEFAULT-OUT", &rate), kUnknown) << "exact UIDs only";
    EXPECT_EQ(Class().GetDefaultSampleRate(u"Out: default-out", &rate), kNoError);
    ASSERT_EQ(SelectDevice(kMMEClassIdentifier, u"OUT: DEFAULT-OUT"), kNoError);
    ASSERT_NE(CurrentOutput(), nullptr);
    EXPECT_EQ(Narrow(Current()->GetDeviceUID(false)), "Out: default-out");
}

} // namespace
