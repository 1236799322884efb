// The structured-exception guard of the operations that open devices: a hardware fault inside a
// class is reported and the operation returns 30 (Windows; elsewhere the guard only calls through).
#include "support/libraryfixture.h"

#include <zuncore/utility/exceptions.h>

#include <atomic>
#include <cstring>
#include <string>

using namespace zunaudiodevice;
using namespace zadtest;

namespace {

// The same identifier serves the class and the devices it creates: CreateDeviceInstance puts it
// into each device's config.
constexpr std::uint32_t kFaultingClassID = MakeClassIdentifier('f', 'l', 't', '!');
// Switch for Fault. The class stays registered for every test in the process, so the flag is up
// only around the guarded call; unarmed, the class works like an ordinary one.
std::atomic<bool> sArmed{false};

void Fault()
{
    // The pointer itself is volatile, so the compiler has to read it at run time and cannot treat
    // the store as a known null write and drop it. The write then reaches the processor and raises
    // the access violation.
    static int* volatile sNowhere = nullptr;
    *sNowhere = 1;
}

// Faults in device creation and in reading the older preference string while armed.
class FaultingClass : public AudioDeviceClass {
public:
    FaultingClass() : AudioDeviceClass(false) {}
    std::uint32_t GetClassID() const override { return kFaultingClassID; }
    zuncore::UTF16String GetClassName() const override { return u"Faulting"; }
    // Lists one duplex device, so the stacked class takes it as a member.
    void GetDeviceInfoMap(DeviceInfoMap& out, InputOutputType filter) override
    {
        DeviceInfo info;
        if (GetDeviceInfo(u"F-1", info) && PassesInputOutputFilter(info, filter))
            out[info.deviceUID] = info;
    }
    bool GetDeviceInfo(const zuncore::UTF16String& uid, DeviceInfo& out) override
    {
        // The only known UID is F-1. Any other, the empty one included, returns false and leaves
        // out untouched.
        if (uid != u"F-1")
            return false;
        out.name = u"Faulting";
        out.deviceUID = u"F-1";
        out.numberOfInputChannels = 2;
        out.numberOfOutputChannels = 2;
        out.sampleRate = 48000.0f;
        out.availableSampleRates.assign(1, 48000.0f);
        out.availableIOBlockSizes.assign(1, 512u);
        return true;
    }
    void CreateDeviceInstance(AudioDevicePtr& out, const CreateDeviceData& data) override
    {
        // The fault comes before out is assigned, so an armed call hands no device back.
        if (sArmed.load())
            Fault();
        // An empty UID falls back to F-1; any other is taken over unchecked, unlike in
        // GetDeviceInfo.
        TestAudioDevice::Config config = MakeDuplexConfig(data.deviceUID.empty() ? u"F-1" : data.deviceUID, u"Faulting");
        config.classID = kFaultingClassID;
        out = AudioDevicePtr(new TestAudioDevice(config));
    }
    bool ReadPrefsFromString(const zuncore::UTF16String&) override
    {
        if (sArmed.load())
            Fault();
        return false;
    }
};

// The creator stands before the registrar because objects in one file are initialized in order of
// definition, and the registrar is given the creator's address.
AudioDeviceClassCreator<FaultingClass, false> sFaultingCreator;
AudioDeviceClassRegistrar sFaultingRegistrar(&sFaultingCreator);

struct GuardCase {
    const char* name;
    // The name expected in the report, without a parameter list: both SelectMultiDevice overloads
    // are listed under the same one.
    const char* function;
    // A plain function pointer is enough because the lambdas in the table capture nothing.
    ErrorCode (*call)();
    bool needsStackedClass;
};
void PrintTo(const GuardCase& c, std::ostream* os) { *os << c.name; }

class GuardTest : public LibraryFixture, public ::testing::WithParamInterface<GuardCase> {
protected:
    void TearDown() override
    {
        // Disarms before the base class tears down, in case the test body was left by an exception
        // between arming and disarming.
        sArmed = false;
        LibraryFixture::TearDown();
    }
};

TEST_P(GuardTest, AnAccessViolationInsideReturns30)
{
    const GuardCase& c = GetParam();
#ifndef _WIN32
    GTEST_SKIP() << "structured exceptions exist on Windows only";
#endif
    if (c.needsStackedClass && !manager->FindClass(kMultiDeviceClassIdentifier))
        GTEST_SKIP() << "no stacked class in this build";
    sArmed = true;
    EXPECT_EQ(c.call(), kSevereErrorOccurred);
    // Disarmed before the checks on the report, since a failing ASSERT_TRUE leaves the test at
    // once.
    sArmed = false;

    zuncore::utility::exceptions::SEHReport report;
    ASSERT_TRUE(zuncore::utility::exceptions::GetLastSEHReport(report));
    // 0xC0000005 is the Windows status code of an access violation, which is what the write in
    // Fault raises.
    EXPECT_EQ(report.code, 0xC0000005u);
    EXPECT_STREQ(report.file, "src/audiodevicemgr");
    EXPECT_STREQ(report.function, c.function);
    EXPECT_GT(report.line, 0);
    EXPECT_EQ(report.verdict, zuncore::utility::exceptions::kSEHExecuteHandler);
}

INSTANTIATE_TEST_SUITE_P(
    Operations, GuardTest,
    ::testing::Values(
        GuardCase{"SelectDevice", "zunaudiodevice::SelectDevice",
                  [] { return SelectDevice(kFaultingClassID, u"F-1"); }, false},
        GuardCase{"SetIOSettings", "zunaudiodevice::SetIOSettings",
                  [] { return SetIOSettings(kFaultingClassID, u"qob.io.audio.test.inputdeviceuid;x"); }, false},
        GuardCase{"SelectMultiDevice", "zunaudiodevice::SelectMultiDevice",
                  [] { return SelectMultiDevice(kFaultingClassID, u"F-1", u"F-1", false, u"", u""); }, true},
        GuardCase{"SelectMultiDeviceWithSettings", "zunaudiodevice::SelectMultiDevice",
                  [] { return SelectMultiDevice(kFaultingClassID, u"F-1", u"F-1", false, u"", u"", 512, 48000.0f); }, true}),
    [](const auto& info) { return std::string(info.param.name); });

class GuardPassThroughTest : public LibraryFixture {};

TEST_F(GuardPassThroughTest, GuardedOperationsReturnTheirOwnResultWithoutAFault)
{
    // Nothing is armed here, so the guard has to hand through success and failure alike: kNoError
    // for F-1, kDeviceUIDInvalid for the empty UID. The block size and sample rate set afterwards
    // are the ones GetDeviceInfo lists, and they still succeed after the failed selection.
    EXPECT_EQ(SelectDevice(kFaultingClassID, u"F-1"), kNoError);
    EXPECT_EQ(SelectDevice(kFaultingClassID, u""), kDeviceUIDInvalid);
    EXPECT_EQ(SetIOBlockSize(512), kNoError);
    EXPECT_EQ(SetSampleRate(48000.0f), kNoError);
}

} // namespace
