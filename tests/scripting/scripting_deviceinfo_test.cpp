// "AudioDeviceInfo" as an engine drives it: validity looked up afresh at every read, every field
// as the class lists it.
#include "scriptingtest.h"

#include <gtest/gtest.h>

#include <atomic>

namespace zadtest {
namespace {

using namespace zunscripting;
using zunaudiodevice::DeviceInfo;
using zunaudiodevice::scripting::AudioDeviceInfoObject;

// Reads device info objects through the script engine and compares them with the record the class
// lists at that moment. Listed fetches the record, ExpectReadsAsListed checks an object that has
// one, and ExpectInvalid checks that reads of an object without one fail. The tests move an object
// between the two states by changing the device list, and one test takes the device away in the
// middle of a read. ExpectInvalid walks through the member names below, so a name added here is
// covered there as well.
const char* const kMembers[] = {"name", "uid", "numberOfInputChannels", "numberOfOutputChannels",
                                "availableIOBlockSizes", "availableSampleRates"};

class ScriptDeviceInfoTest : public LibraryFixture {
protected:
    std::vector<TestAudioDevice::Config> Devices() const override
    {
        // OUT-1 gets 4 inputs and 6 outputs, so that a mix-up of the two counts shows.
        auto duplex = MakeDuplexConfig(u"OUT-1", u"Interface");
        duplex.inputs = 4;
        duplex.outputs = 6;
        duplex.sampleRate = 96000.0f;
        duplex.availableSampleRates = {44100.0f, 96000.0f};
        duplex.availableIOBlockSizes = {64, 128, 4096};
        return {duplex, MakeOutputConfig(u"OUT-2", u"Headphones")};
    }

    // at() throws for a UID that is not listed, so call it only for a listed device. The record is
    // returned by value because the map is local.
    static DeviceInfo Listed(const zuncore::UTF16String& uid)
    {
        zunaudiodevice::DeviceInfoMap devices;
        zunaudiodevice::GetDeviceInfoMap(kTestDeviceClassID, devices, zunaudiodevice::kAnyDevice);
        return devices.at(uid);
    }

    // Every member reads the record as the class lists it.
    void ExpectReadsAsListed(const ScriptObjectPtr& device, const DeviceInfo& info)
    {
        EXPECT_EQ(engine.Get(device, "name"), Value(info.name));
        EXPECT_EQ(engine.Get(device, "uid"), Value(info.deviceUID));
        // The counts are cast to int to build the same kind of Value that a script reads.
        EXPECT_EQ(engine.Get(device, "numberOfInputChannels"), Value(int(info.numberOfInputChannels)));
        EXPECT_EQ(engine.Get(device, "numberOfOutputChannels"), Value(int(info.numberOfOutputChannels)));
        EXPECT_EQ(engine.Get(device, "availableIOBlockSizes"),
                  Value(std::vector<int>(info.availableIOBlockSizes.begin(), info.availableIOBlockSizes.end())));
        EXPECT_EQ(engine.Get(device, "availableSampleRates"), Value(info.availableSampleRates));
        AudioDeviceInfoObject& typed = AsDevice(device);
        EXPECT_TRUE(typed.IsDeviceValid());
        EXPECT_EQ(typed.GetClassID(), kTestDeviceClassID);
        // The sample rate is not among the script members in kMembers, so it is read through the
        // typed object.
        EXPECT_EQ(typed.GetSampleRate(), info.sampleRate);
        // An object that failed before can come here with the flag set, as in
        // ADeviceThatReturnsReadsAgain, so the flag has to be clear again after good reads.
        EXPECT_FALSE(device->IsInvalidated());
    }

    // IsDeviceValid answers false without an error, while the script members and the two typed
    // getters fail with the same message.
    void ExpectInvalid(const ScriptObjectPtr& device)
    {
        AudioDeviceInfoObject& typed = AsDevice(device);
        EXPECT_FALSE(typed.IsDeviceValid());
        for (const char* member : kMembers) {
            SCOPED_TRACE(member);
            // Cleared before each member, so that each failed read has to set the flag itself and
            // the first one does not cover for the rest.
            device->ClearInvalidated();
            EXPECT_EQ(ScriptErrorOf([&] { engine.Get(device, member); }), "Audio Device is not valid.");
            EXPECT_TRUE(device->IsInvalidated());
        }
        EXPECT_EQ(ScriptErrorOf([&] { typed.GetClassID(); }), "Audio Device is not valid.");
        EXPECT_EQ(ScriptErrorOf([&] { typed.GetSampleRate(); }), "Audio Device is not valid.");
    }

    ScriptEngine engine;
};

TEST_F(ScriptDeviceInfoTest, ValidityFollowsTheClassList)
{
    struct Case {
        const char* what;
        zuncore::UTF16String uid;
        bool shutDown;
        bool valid;
        int inputs; // of a valid device
    };
    const Case cases[] = {
        {"a listed duplex device", u"OUT-1", false, true, 4},
        {"a device without inputs", u"OUT-2", false, true, 0},
        {"an unknown UID", u"OUT-3", false, false, 0},
        {"a UID that differs in case", u"out-1", false, false, 0},
        {"an empty UID", u"", false, false, 0},
        {"a listed device while the layer is not initialized", u"OUT-1", true, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Nothing in the loop starts the library again, so the case that shuts it down has to stay
        // last in the table.
        if (c.shutDown)
            zunaudiodevice::Shutdown();
        // Creating the object works for an unlisted UID and after the shutdown too; the failure
        // comes with the reads.
        const ScriptObjectPtr device = ScriptDeviceObject(kTestDeviceClassID, c.uid);
        if (c.valid) {
            // Listed is called for valid cases only, as it would throw for the others.
            ExpectReadsAsListed(device, Listed(c.uid));
            // A fixed number besides the listed record: if the list itself carried a wrong count,
            // the comparison above would still agree.
            EXPECT_EQ(engine.Get(device, "numberOfInputChannels"), Value(c.inputs));
        } else
            ExpectInvalid(device);
        // A failed read changes nothing of the object.
        EXPECT_TRUE(device->IsEqual(ScriptDeviceObject(kTestDeviceClassID, c.uid)));
    }
}

TEST_F(ScriptDeviceInfoTest, ADeviceThatReturnsReadsAgain)
{
    // The outputs come as OUT-1, OUT-2, so at(1) is the headphones. This one object is used
    // through the whole test and not fetched again.
    const ScriptObjectPtr device = engine.Get(ScriptClassObject(kTestDeviceClassID), "outputDevices")
                                       .GetScriptObjectVector()
                                       .at(1);
    // Taken before the device goes, so that the returned device is compared with its original
    // values.
    const DeviceInfo before = Listed(u"OUT-2");
    const auto all = Devices();
    // Leaves OUT-1 alone in the list, which makes OUT-2 invalid.
    TestDeviceClass::SetDevices({all[0]});
    testClass->SendListChanged();
    Pump();
    ExpectInvalid(device);

    TestDeviceClass::SetDevices(all);
    testClass->SendListChanged();
    Pump();
    ExpectReadsAsListed(device, before);
}

// The UID goes between the validity check and the read of the record: the read gives an empty
// value, not an exception.
TEST_F(ScriptDeviceInfoTest, AUIDThatGoesDuringAReadGivesEmptyValues)
{
    const ScriptObjectPtr device = ScriptDeviceObject(kTestDeviceClassID, u"OUT-1");
    const auto all = Devices();
    std::atomic<int> listings{0};
    // Restores the list before each read; the second listing of a read finds the device gone.
    const auto read = [&](const std::function<void()>& body) {
        TestDeviceClass::SetDevices(all);
        listings = 0;
        TestDeviceClass::SetListingHook([&] {
            // At the first listing OUT-1 is still there and passes the validity check. At the
            // second the list shrinks to OUT-2, and the lookup of the record comes back empty.
            if (++listings == 2)
                TestDeviceClass::SetDevices({all[1]});
        });
        body();
        // The hook refers to locals of this test, so it must not stay installed. Removing it also
        // keeps later listings out of the count.
        TestDeviceClass::SetListingHook({});
    };
    // If the record came from the first listing, these reads would give "Interface", 4 and 6 in
    // place of the empty values.
    read([&] { EXPECT_EQ(engine.Get(device, "name"), Value(u"")); });
    read([&] { EXPECT_EQ(engine.Get(device, "numberOfInputChannels"), Value(0)); });
    read([&] { EXPECT_EQ(engine.Get(device, "numberOfOutputChannels"), Value(0)); });
    read([&] { EXPECT_EQ(engine.Get(device, "availableIOBlockSizes"), Value(std::vector<int>{})); });
    read([&] { EXPECT_EQ(engine.Get(device, "availableSampleRates"), Value(std::vector<float>{})); });
    read([&] { EXPECT_EQ(AsDevice(device).GetSampleRate(), 0.0f); });
    // These need one listing only.
    read([&] { EXPECT_EQ(engine.Get(device, "uid"), Value(u"OUT-1")); });
    read([&] { EXPECT_EQ(AsDevice(device).GetClassID(), kTestDeviceClassID); });
    // Counts the GetClassID read alone, because read sets the counter back to 0 each time.
    EXPECT_EQ(listings.load(), 1);
}

TEST_F(ScriptDeviceInfoTest, EqualObjectsNameTheSameDeviceOfTheSameClass)
{
    // Class and whole UID decide: OUT-1 is a prefix of OUT-10 and still differs from it. Some rows
    // name devices that are not listed, so comparing has to work without a valid device.
    const ScriptObjectPtr device = ScriptDeviceObject(kTestDeviceClassID, u"OUT-1");
    ExpectEqualities({
        {"the same class and UID", device, ScriptDeviceObject(kTestDeviceClassID, u"OUT-1"), true},
        {"a copy", device, ScriptObjectPtr(new AudioDeviceInfoObject(AsDevice(device))), true},
        {"the listed object", device,
         engine.Get(ScriptClassObject(kTestDeviceClassID), "outputDevices").GetScriptObjectVector().at(0), true},
        {"a UID that differs in case", device, ScriptDeviceObject(kTestDeviceClassID, u"out-1"), false},
        {"a longer UID", device, ScriptDeviceObject(kTestDeviceClassID, u"OUT-10"), false},
        {"another device", device, ScriptDeviceObject(kTestDeviceClassID, u"OUT-2"), false},
        {"the same UID in another class", device, ScriptDeviceObject(kNullClassID, u"OUT-1"), false},
        {"the class object", device, ScriptClassObject(kTestDeviceClassID), false},
        {"nothing", device, ScriptObjectPtr(), false},
    });
}

} // namespace
} // namespace zadtest
