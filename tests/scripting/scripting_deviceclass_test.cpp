// "AudioDeviceClass" as an engine drives it: the class list, names, devices, equality.
#include "scriptingtest.h"

#include <gtest/gtest.h>

namespace zadtest {
namespace {

using namespace zunscripting;
using zunaudiodevice::scripting::AudioDeviceClassObject;

// Drives device class objects through a ScriptEngine and compares what they give with the
// library's own class list and names. The fixture tests run on the three devices below, while the
// two lifetime tests at the end do without the fixture because they start and shut down the
// library themselves. A test that changes the devices calls SetDevices, SendListChanged and Pump
// in that order before it reads again. The script objects themselves are kept across such changes,
// so a stale answer would show.
class ScriptDeviceClassTest : public LibraryFixture {
protected:
    // UID order A-IN, B-DUPLEX, C-OUT; listed in another order.
    std::vector<TestAudioDevice::Config> Devices() const override
    {
        // With no sorting the inputs would read B-DUPLEX, A-IN and the outputs C-OUT, B-DUPLEX,
        // and the order test would fail.
        return {MakeOutputConfig(u"C-OUT", u"Speakers"), MakeDuplexConfig(u"B-DUPLEX", u"Interface"),
                MakeInputConfig(u"A-IN", u"Microphone")};
    }

    // Keeps the order of the script array. It also checks ownership and class of each object on
    // the way, so it suits devices of the test class only.
    std::vector<zuncore::UTF16String> UIDs(const Value& devices) const
    {
        std::vector<zuncore::UTF16String> uids;
        for (const ScriptObjectPtr& device : devices.GetScriptObjectVector()) {
            EXPECT_TRUE(device->IsObjectOwner());
            EXPECT_EQ(AsDevice(device).GetClassID(), kTestDeviceClassID);
            uids.push_back(engine.Get(device, "uid").GetString());
        }
        return uids;
    }

    ScriptEngine engine;
};

TEST_F(ScriptDeviceClassTest, TheClassesComeInListOrderWithTheirNames)
{
    std::vector<unsigned> classIds;
    // Stops on an empty class list, with which the loop below would compare nothing and still
    // pass.
    ASSERT_GT(zunaudiodevice::GetDeviceClassList(classIds), 0);
    const ScriptObjectVector classes = ScriptClasses(engine);
    // Has to hold before the loop, which uses positions in classes to index classIds.
    ASSERT_EQ(classes.size(), classIds.size());
    for (std::size_t i = 0; i < classes.size(); ++i) {
        EXPECT_TRUE(classes[i]->IsObjectOwner());
        EXPECT_EQ(engine.Get(classes[i], "classID"), Value(classIds[i]));
        EXPECT_EQ(engine.Get(classes[i], "className"), Value(zunaudiodevice::GetDeviceClassName(classIds[i])));
        EXPECT_FALSE(engine.Get(classes[i], "className").GetString().empty());
    }
    // An unknown class reads as an empty name, not as a script error.
    EXPECT_EQ(engine.Get(ScriptClassObject(kNoSuchClassID), "className"), Value(u"")) << "an unknown class";
}

TEST_F(ScriptDeviceClassTest, DevicesComeInUIDOrderAndADuplexDeviceInBothLists)
{
    const ScriptObjectPtr test = ScriptClassObject(kTestDeviceClassID);
    EXPECT_EQ(UIDs(engine.Get(test, "inputDevices")), (std::vector<zuncore::UTF16String>{u"A-IN", u"B-DUPLEX"}));
    EXPECT_EQ(UIDs(engine.Get(test, "outputDevices")), (std::vector<zuncore::UTF16String>{u"B-DUPLEX", u"C-OUT"}));

    // A class without devices, and a class nobody has.
    for (const std::uint32_t classId : {kNullClassID, kNoSuchClassID}) {
        const ScriptObjectPtr empty = ScriptClassObject(classId);
        // Neither class raises an error: both lists compare equal to an empty object array.
        EXPECT_EQ(engine.Get(empty, "inputDevices"), Value(ScriptObjectVector{}));
        EXPECT_EQ(engine.Get(empty, "outputDevices"), Value(ScriptObjectVector{}));
    }

    // The list is read afresh each time.
    TestDeviceClass::SetDevices({MakeDuplexConfig(u"D-NEW", u"New")});
    testClass->SendListChanged();
    Pump();
    EXPECT_EQ(UIDs(engine.Get(test, "inputDevices")), std::vector<zuncore::UTF16String>{u"D-NEW"});
}

TEST_F(ScriptDeviceClassTest, EqualObjectsNameTheSameClass)
{
    const ScriptObjectPtr test = ScriptClassObject(kTestDeviceClassID);
    // A separate object with the same content, so that equality by address would fail.
    const ScriptObjectPtr copy(new AudioDeviceClassObject(dynamic_cast<AudioDeviceClassObject&>(*test)));
    const ScriptObjectVector listed = ScriptClasses(engine);
    ScriptObjectPtr listedTest;
    // Looks the class up by its ID, since the test does not rely on its position in the list.
    for (const ScriptObjectPtr& object : listed)
        if (engine.Get(object, "classID") == Value(kTestDeviceClassID))
            listedTest = object;
    ASSERT_TRUE(listedTest);
    // at(0) is B-DUPLEX, the first output by UID. It reports the same class ID as the class
    // object, so the row that uses it shows that the kind of object counts too.
    const ScriptObjectPtr device = engine.Get(test, "outputDevices").GetScriptObjectVector().at(0);

    ExpectEqualities({
        {"itself", test, test, true},
        {"a copy", test, copy, true},
        {"the listed object of the class", test, listedTest, true},
        {"another class", test, ScriptClassObject(kNullClassID), false},
        {"a class nobody has", test, ScriptClassObject(kNoSuchClassID), false},
        {"a device of the class", test, device, false},
        {"nothing", test, ScriptObjectPtr(), false},
    });
}

// --- without the fixture: before Initialize and after Shutdown ----------------------------------

void ExpectNotInitialized(const ScriptEngine& engine, const ScriptObjectPtr& test)
{
    // The three list reads raise the same error before the first start and after a shutdown.
    EXPECT_EQ(ScriptErrorOf([&] { ScriptClasses(engine); }), "Audio Device not initialized.");
    EXPECT_EQ(ScriptErrorOf([&] { engine.Get(test, "inputDevices"); }), "Audio Device not initialized.");
    EXPECT_EQ(ScriptErrorOf([&] { engine.Get(test, "outputDevices"); }), "Audio Device not initialized.");
    // Name and ID still answer without the library: the name falls back to empty as for an unknown
    // class, and the ID is the one the object was made with.
    EXPECT_EQ(engine.Get(test, "className"), Value(u""));
    EXPECT_EQ(engine.Get(test, "classID"), Value(kTestDeviceClassID));
    // propertyInfo checks nothing; the class is not there to fill a record.
    const ScriptObjectPtr info = engine.Call(test, "propertyInfo", {Value(0)}).GetScriptObject();
    ASSERT_TRUE(info);
    EXPECT_EQ(engine.Get(info, "available"), Value(false));
}

// One object made before the start lives through all three phases. Its className goes from empty
// to "Test Devices" and back to empty, so it must not be remembered in the object.
TEST(ScriptDeviceClassLifetime, BeforeInitializeAndAfterShutdownTheListThrows)
{
    zuncore::threads::AdaptCurrentEventLoopAsExecutor(true);
    ScriptEngine engine;
    const ScriptObjectPtr test = ScriptClassObject(kTestDeviceClassID);
    // A library left running by an earlier test would make the checks that follow meaningless.
    ASSERT_FALSE(zunaudiodevice::IsInitialized());
    ExpectNotInitialized(engine, test);

    InitializeLibrary();
    EXPECT_FALSE(ScriptClasses(engine).empty());
    EXPECT_EQ(engine.Get(test, "className"), Value(u"Test Devices"));
    zunaudiodevice::Shutdown();
    zuncore::threads::EventLoop::RunUntilIdle();
    ExpectNotInitialized(engine, test);
    // The configuration outlives this test, so it is emptied for the tests that run later in the
    // same process.
    zuncore::config::lazyloader::SetInitializeConfig({});
}

TEST(ScriptDeviceClassLifetime, ADisabledClassIsNotListed)
{
    zuncore::threads::AdaptCurrentEventLoopAsExecutor(true);
    ScriptEngine engine;
    // Call it only between InitializeLibrary and Shutdown; at other times listing the classes
    // raises an error.
    const auto listedIds = [&] {
        std::vector<Value> ids;
        for (const ScriptObjectPtr& object : ScriptClasses(engine))
            ids.push_back(engine.Get(object, "classID"));
        return ids;
    };
    InitializeLibrary();
    const std::vector<Value> all = listedIds();
    zunaudiodevice::Shutdown();
    InitializeLibrary(16, 8192, {{"mult-Enabled", false}});
    const std::vector<Value> fewer = listedIds();
    zunaudiodevice::Shutdown();
    zuncore::threads::EventLoop::RunUntilIdle();
    zuncore::config::lazyloader::SetInitializeConfig({});

    // The expectation is the full list minus the stacked class, so the test does not depend on
    // which other classes are present.
    std::vector<Value> expected;
    for (const Value& id : all)
        if (id != Value(kStackedClassID))
            expected.push_back(id);
    // Had the stacked class been missing from the first list, expected would equal all and the
    // comparison below would prove nothing.
    EXPECT_EQ(all.size(), expected.size() + 1) << "the stacked class was listed before";
    EXPECT_EQ(fewer, expected) << "the others in the same order";
}

} // namespace
} // namespace zadtest
