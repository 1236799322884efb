// A script thread reads every member of the three classes while the main thread changes the device
// list and selects devices. Runs under ThreadSanitizer too.
#include "scriptingtest.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

namespace zadtest {
namespace {

using namespace zunscripting;

// Lets a script thread read classes, devices and property infos through its own engine while the
// main thread removes a device, brings it back and switches the selection. Every round of the
// reader starts again from the class objects, so it meets the list in changing states. An error
// saying that the device is gone is expected and only counted; any other error from a member read
// fails the test. The atomic rounds tells the main thread how far the reader has come, and stop
// ends it.
const char* const kDeviceMembers[] = {"name", "uid", "numberOfInputChannels", "numberOfOutputChannels",
                                      "availableIOBlockSizes", "availableSampleRates"};
const char* const kPropertyMembers[] = {"devicePropertyID", "shared", "available", "mutable",
                                        "hasValue", "hasDefaultValue", "hasMinMaxValues", "hasValueList",
                                        "value", "defaultValue", "minMaxValues", "valueList"};

class ScriptingThreadsTest : public LibraryFixture {
protected:
    // The order matters: the test takes the devices by index, and leaving out index 1 removes OUT.
    std::vector<TestAudioDevice::Config> Devices() const override
    {
        return {MakeDuplexConfig(u"DUPLEX", u"Interface"), MakeOutputConfig(u"OUT", u"Speakers"),
                MakeInputConfig(u"IN", u"Microphone")};
    }
    // One record gets a value list and the other a range, so the property reads meet both forms.
    void Configure(TestDeviceClassConfig& config) const override
    {
        config.sampleRateRecord.value = 48000.0f;
        config.sampleRateRecord.valueList = {{44100.0f, 48000.0f}};
        config.ioBlockSizeRecord.minMax = {{64, 4096}};
    }
};

TEST_F(ScriptingThreadsTest, AScriptThreadReadsWhileTheMainThreadChangesDevices)
{
    std::atomic<bool> stop{false};
    std::atomic<int> rounds{0};
    std::atomic<int> goneReads{0};
    std::atomic<int> unexpected{0};
    // Not atomic: the script thread writes it at most once, and the main thread reads it only
    // after the join.
    std::string firstUnexpected;

    std::thread script([&] {
        ScriptEngine engine;
        const auto read = [&](const ScriptObjectPtr& object, const char* member) {
            const std::string error = ScriptErrorOf([&] { engine.Get(object, member); });
            if (error == "Audio Device is not valid.") {
                ++goneReads;
            } else if (!error.empty() && unexpected++ == 0) {
                // The post-increment lets only the first error store its text, while unexpected
                // goes on counting.
                firstUnexpected = std::string(member) + ": " + error;
            }
        };
        while (!stop.load()) {
            for (const ScriptObjectPtr& deviceClass : ScriptClasses(engine)) {
                read(deviceClass, "classID");
                read(deviceClass, "className");
                for (const char* list : {"inputDevices", "outputDevices"}) {
                    const Value devices = engine.Get(deviceClass, list);
                    for (const ScriptObjectPtr& device : devices.GetScriptObjectVector())
                        for (const char* member : kDeviceMembers)
                            read(device, member);
                }
                for (int property = 0; property < 4; ++property) {
                    const ScriptObjectPtr info =
                        engine.Call(deviceClass, "propertyInfo", {Value(property)}).GetScriptObject();
                    for (const char* member : kPropertyMembers)
                        read(info, member);
                }
            }
            ++rounds;
        }
    });

    // At least 200 changes, and on until the script thread has done 50 rounds.
    const auto all = Devices();
    int changes = 0;
    // The cap of 200000 ends the loop even when the reader is too slow to reach 50 rounds, which
    // is why only one round is demanded afterwards.
    for (; changes < 200 || (rounds.load() < 50 && changes < 200000); ++changes) {
        // DUPLEX is present throughout, so step 1 can select it while OUT is missing; step 3 needs
        // step 2 to have restored OUT.
        switch (changes % 4) {
        case 0: // a device goes
            TestDeviceClass::SetDevices({all[0], all[2]});
            testClass->SendListChanged();
            break;
        case 1:
            EXPECT_EQ(zunaudiodevice::SelectDevice(kTestDeviceClassID, u"DUPLEX"), zunaudiodevice::kNoError);
            break;
        case 2: // and comes back
            TestDeviceClass::SetDevices(all);
            testClass->SendListChanged();
            break;
        case 3:
            EXPECT_EQ(zunaudiodevice::SelectDevice(kTestDeviceClassID, u"OUT"), zunaudiodevice::kNoError);
            break;
        }
        Pump();
    }
    // The reader looks at stop only between rounds, so the join waits for a full round.
    stop = true;
    script.join();
    EXPECT_GE(rounds.load(), 1);
    EXPECT_EQ(unexpected.load(), 0) << firstUnexpected;
    RecordProperty("changes", changes);
    RecordProperty("rounds", rounds.load());
    RecordProperty("goneReads", goneReads.load());
}

} // namespace
} // namespace zadtest
