// Script class "AudioDevice" driven through the engine: its members over the null, a test and a
// stacked device; the meters over a host stream; the rate setter; the selection; the load
// statistics; the current object; the user data.
#include "scriptingtest.h"

#include "classes/multiaudiodevice.h"

#include <zunaudiodevice/audiodeviceobject.h>
#include <zunaudiodevice/audiodevicestream.h>

#include <zunscripting/functionexecutor.h>
#include <zunscripting/propertylistobject.h>

#include <zuncore/proplist/proplist.h>
#include <zuncore/threads/threadid.h>

#include "support/testthreads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <set>
#include <string>
#include <thread>

namespace zadtest {
namespace {

using namespace zunscripting;
using zunaudiodevice::AudioDeviceAccessorPtr;
using zunaudiodevice::AudioDeviceStreamPtr;
using zunaudiodevice::MessageType;

// Frames per device period, used both for what the host writes and for what RunBlocks plays. The
// meter tests depend on its size: one block of 512 stays short of a 720-frame meter period, while
// two blocks, 1024 frames, complete one.
constexpr std::uint32_t kBlock = 512;
// Compared as the whole error text, so a change of wording in the script class has to be made here
// too.
constexpr const char* kNotInitialized = "Audio Device not initialized.";

// Goes through the static property, so it needs no instance and also gives an object before the
// library is initialized; in that state it is the object's members that throw.
ScriptObjectPtr CurrentObject(const ScriptEngine& engine)
{
    return engine.GetStatic("AudioDevice", "currentAudioDevice").GetScriptObject();
}

std::vector<float> Floats(const Value& value) { return value.GetFloatVector(); }

// The cast to a reference throws std::bad_cast when the object is of another class, which fails
// the test at that point. The result does not own the object, so the Value or another holder has
// to outlive its use.
PropertyListObject& AsList(const Value& value)
{
    return dynamic_cast<PropertyListObject&>(*value.GetScriptObject());
}

// A host that writes one block per callback into an output stream of the current test device,
// channel c at levels[c], and a device period that plays what the host wrote.
struct HostOutput {
    TestAudioDevicePtr device;
    AudioDeviceStreamPtr stream;
    std::vector<float> levels;
    int callbacks = 0;

    // The size of the levels fixes the channel count of the stream. A test may later assign other
    // levels to change the signal, but has to keep the same number of them, since the callback
    // writes one channel per level.
    HostOutput(const TestAudioDevicePtr& d, std::vector<float> l, float rate = 48000.0f) : device(d), levels(std::move(l))
    {
        stream = device->CreateStream(false, zunmediatypes::CreateDefaultChannelMap(static_cast<int>(levels.size())),
                                      rate);
        // The callback captures this, so a HostOutput must stay where it was built and not be
        // copied or moved while the callback is set. A call that asks for no output returns before
        // the counter, so callbacks counts produced blocks only.
        device->SetIOCallback([this](std::uint64_t, bool, bool produce) {
            if (!produce)
                return;
            ++callbacks;
            // The sample buffers and the pointer array are separate: Write takes an array of
            // channel pointers, and samples has to stay alive until Write returns.
            std::vector<std::vector<float>> samples;
            std::vector<const float*> channels;
            for (const float level : levels)
                samples.emplace_back(kBlock, level);
            for (const auto& channel : samples)
                channels.push_back(channel.data());
            stream->Write(channels.data(), static_cast<int>(channels.size()), kBlock);
        });
    }
    // The device is shared and can outlive this host, so the callback with its captured this has
    // to be removed before the members go.
    ~HostOutput() { device->SetIOCallback({}); }
    // Each round runs one device period and then reads every output channel. The samples read are
    // thrown away; the reading only takes the output off the device, as playback would. Two blocks
    // therefore move 1024 frames per channel.
    void RunBlocks(int blocks)
    {
        std::vector<float> played(kBlock);
        for (int i = 0; i < blocks; ++i) {
            device->RunBlock(kBlock);
            for (std::uint32_t c = 0; c < device->GetNumberOfChannels(false); ++c)
                device->ReadOutput(c, played.data(), static_cast<int>(kBlock));
        }
    }
};

// Leaves out ordinary streams such as the one HostOutput opens, so tests can run a host and still
// count exactly the streams that the meters hold.
std::size_t MeteringStreams(const TestAudioDevicePtr& device)
{
    std::size_t count = 0;
    for (const auto& stream : device->Streams())
        count += stream->IsMeteringOnly() ? 1 : 0;
    return count;
}

class AudioDeviceScriptTest : public LibraryFixture {
protected:
    // The order matters, because tests pick entries by index: Devices()[1] is QUAD, and the first
    // three entries are the list without IN. IN and OUT each serve one direction, so selecting
    // them as a pair gives a stacked device.
    std::vector<TestAudioDevice::Config> Devices() const override
    {
        auto duplex = MakeDuplexConfig(u"DUPLEX", u"Interface");
        // Two rates are listed so that the rate setter tests have a second one to switch to: they
        // go from 48000 to 44100.
        duplex.availableSampleRates = {44100.0f, 48000.0f};
        duplex.availableIOBlockSizes = {256, 512};
        auto quad = MakeDeviceConfig(u"QUAD", u"Quad", 4, 4);
        return {duplex, quad, MakeOutputConfig(u"OUT", u"Speakers"), MakeInputConfig(u"IN", u"Microphone")};
    }
    Options FixtureOptions() const override
    {
        Options options;
        options.countReleaseWaits = true; // the tests hold devices across selections
        return options;
    }

    // A failed ASSERT here leaves only this helper, not the calling test, which then goes on with
    // the device that was current before. Pump comes after the selection so that its queued work
    // is done when the caller looks at the device.
    void Select(const zuncore::UTF16String& uid)
    {
        ASSERT_EQ(zunaudiodevice::SelectDevice(kTestDeviceClassID, uid), zunaudiodevice::kNoError);
        Pump();
    }

    // Runs call on a worker while this thread pumps the loop until it returns.
    template <class F>
    void OnWorker(F call)
    {
        // Calls that hop to the UI thread need this thread's loop to run, so joining at once would
        // leave both threads waiting. The flag and call are used by reference, which holds because
        // join comes before they go out of scope. An exception that escapes call ends the process,
        // so a call that may throw has to catch inside its own lambda.
        std::atomic<bool> done{false};
        std::thread worker([&] {
            call();
            // Set before the wake-up call, so that the loop finds the flag already true when it
            // tests the condition again. In the other order it could wake, see false and go back
            // to waiting.
            done = true;
            DirectVoidCallOnUIThread([] {}); // wakes the loop to look at done
        });
        // The limit of 20000 bounds the pumping only; the join that follows still waits for as
        // long as the worker runs.
        zuncore::threads::EventLoop::RunUntil([&] { return done.load(); }, 20000);
        worker.join();
    }

    ScriptEngine engine;
};

// --- the members -----------------------------------------------------------------------------

struct MemberCase {
    const char* name;
    // Takes the engine as well as the object so that properties, methods with arguments and static
    // members all fit the same table; the static audioDeviceSettings row ignores the object.
    std::function<Value(const ScriptEngine&, const ScriptObjectPtr&)> read;
    std::function<Value(const AudioDeviceAccessorPtr&)> expected; // null: only the kind is compared
    ValueKind kind;
};

// Each row pairs a read through the script engine with the same value taken straight from the
// device accessor, so the two paths check each other. The three meterInfo rows must not touch the
// accessor they are given: the test before Initialize calls their expected function with null.
std::vector<MemberCase> MemberCases()
{
    // The returned lambda keeps the bare pointer, not a copy of the name, so member has to be a
    // string literal or something else that lives as long as the table.
    const auto get = [](const char* member) {
        return [member](const ScriptEngine& e, const ScriptObjectPtr& o) { return e.Get(o, member); };
    };
    const auto names = [](bool input) {
        return [input](const AudioDeviceAccessorPtr& d) {
            std::vector<zuncore::UTF16String> out;
            d->GetChannelNames(input, out);
            return Value(out);
        };
    };
    // Block sizes come as unsigned values but the script sees an int vector, so they are converted
    // one by one to give a Value of the same kind as the one read.
    const auto sizes = [](const AudioDeviceAccessorPtr& d) {
        std::vector<int> out;
        for (const std::uint32_t size : d->GetAvailableIOBlockSizes())
            out.push_back(static_cast<int>(size));
        return Value(out);
    };
    using D = const AudioDeviceAccessorPtr&;
    return {
        {"inputDeviceClassID", get("inputDeviceClassID"), [](D d) { return Value(d->GetDeviceClassID(true)); },
         ValueKind::kUInt32},
        {"outputDeviceClassID", get("outputDeviceClassID"), [](D d) { return Value(d->GetDeviceClassID(false)); },
         ValueKind::kUInt32},
        {"inputDeviceClassName", get("inputDeviceClassName"),
         [](D d) { return Value(zunaudiodevice::GetDeviceClassName(d->GetDeviceClassID(true))); }, ValueKind::kString},
        {"outputDeviceClassName", get("outputDeviceClassName"),
         [](D d) { return Value(zunaudiodevice::GetDeviceClassName(d->GetDeviceClassID(false))); },
         ValueKind::kString},
        {"inputDeviceName", get("inputDeviceName"), [](D d) { return Value(d->GetDeviceName(true)); },
         ValueKind::kString},
        {"outputDeviceName", get("outputDeviceName"), [](D d) { return Value(d->GetDeviceName(false)); },
         ValueKind::kString},
        {"inputDeviceInfo", get("inputDeviceInfo"), nullptr, ValueKind::kObject},
        {"outputDeviceInfo", get("outputDeviceInfo"), nullptr, ValueKind::kObject},
        {"numberOfInputChannels", get("numberOfInputChannels"),
         [](D d) { return Value(static_cast<int>(d->GetNumberOfChannels(true))); }, ValueKind::kInt32},
        {"numberOfOutputChannels", get("numberOfOutputChannels"),
         [](D d) { return Value(static_cast<int>(d->GetNumberOfChannels(false))); }, ValueKind::kInt32},
        {"inputChannelNames", get("inputChannelNames"), names(true), ValueKind::kStringVector},
        {"outputChannelNames", get("outputChannelNames"), names(false), ValueKind::kStringVector},
        {"sampleRate", get("sampleRate"), [](D d) { return Value(d->GetSampleRate()); }, ValueKind::kFloat},
        {"sampleRatesMatch", get("sampleRatesMatch"), [](D d) { return Value(d->SampleRatesMatch()); },
         ValueKind::kBool},
        {"getDeviceLoadStatistics", [](const ScriptEngine& e, const ScriptObjectPtr& o) {
             return e.Call(o, "getDeviceLoadStatistics"); }, nullptr, ValueKind::kObject},
        {"isAlive", get("isAlive"), [](D d) { return Value(d->IsAlive()); }, ValueKind::kBool},
        {"isDeviceRunning", get("isDeviceRunning"), [](D d) { return Value(d->IsRunning(false)); }, ValueKind::kBool},
        {"isResampling", get("isResampling"), [](D d) { return Value(d->IsResampling()); }, ValueKind::kBool},
        {"inputLatency", get("inputLatency"), [](D d) { return Value(static_cast<int>(d->GetLatency(true))); },
         ValueKind::kInt32},
        {"outputLatency", get("outputLatency"), [](D d) { return Value(static_cast<int>(d->GetLatency(false))); },
         ValueKind::kInt32},
        {"ioBlockSize", get("ioBlockSize"), [](D d) { return Value(static_cast<int>(d->GetIOBlockSize())); },
         ValueKind::kInt32},
        {"availableIOBlockSizes", get("availableIOBlockSizes"), sizes, ValueKind::kIntVector},
        {"availableSampleRates", get("availableSampleRates"), [](D d) { return Value(d->GetAvailableSampleRates()); },
         ValueKind::kFloatVector},
        {"propertyInfo", [](const ScriptEngine& e, const ScriptObjectPtr& o) {
             return e.Call(o, "propertyInfo", {Value(0)}); }, nullptr, ValueKind::kObject},
        {"meterInfoUseChannelMapping", get("meterInfoUseChannelMapping"), [](D) { return Value(true); },
         ValueKind::kBool},
        {"meterInfoOutput", get("meterInfoOutput"), [](D) { return Value(std::vector<float>()); },
         ValueKind::kFloatVector},
        {"meterInfoInput", get("meterInfoInput"), [](D) { return Value(std::vector<float>()); },
         ValueKind::kFloatVector},
        {"audioDeviceSettings", [](const ScriptEngine& e, const ScriptObjectPtr&) {
             return e.GetStatic("AudioDevice", "audioDeviceSettings"); }, nullptr, ValueKind::kObject},
    };
}

TEST_F(AudioDeviceScriptTest, EveryMemberReadsTheCurrentDevice)
{
    // The selections run in this order and the last one stays in force: the checks after the loop
    // rely on the stacked device with IN and OUT still being current.
    const std::function<void()> selections[] = {
        [] {}, // the null device Initialize leaves
        [this] { Select(u"DUPLEX"); },
        [this] {
            ASSERT_EQ(zunaudiodevice::SelectMultiDevice(kTestDeviceClassID, u"IN", u"OUT", true, u"", u""),
                      zunaudiodevice::kNoError);
            Pump();
        },
    };
    const char* const names[] = {"null device", "test device", "stacked device"};
    for (int s = 0; s < 3; ++s) {
        SCOPED_TRACE(names[s]);
        selections[s]();
        // Accessor and script object are fetched anew after each selection, so the expected values
        // come from the device just chosen and not from the one before it.
        const AudioDeviceAccessorPtr device = zunaudiodevice::GetCurrentDevice();
        const ScriptObjectPtr object = CurrentObject(engine);
        ASSERT_TRUE(object);
        EXPECT_EQ(object->GetScriptClassName(), "AudioDevice");
        for (const MemberCase& member : MemberCases()) {
            SCOPED_TRACE(member.name);
            const Value got = member.read(engine, object);
            EXPECT_EQ(got.GetKind(), member.kind);
            // Rows without an expected value are objects that have no plain value to compare, so
            // for them it is enough that the kind is right and the object is not null.
            if (member.expected) {
                EXPECT_EQ(got, member.expected(device));
            } else if (member.kind == ValueKind::kObject) {
                EXPECT_TRUE(got.GetScriptObject());
            }
        }
    }
    // The info objects name the device's UIDs.
    const ScriptObjectPtr object = CurrentObject(engine);
    EXPECT_EQ(engine.Get(engine.Get(object, "inputDeviceInfo").GetScriptObject(), "uid"), Value(u"IN"));
    EXPECT_EQ(engine.Get(engine.Get(object, "outputDeviceInfo").GetScriptObject(), "uid"), Value(u"OUT"));
    // The stacked device has a class ID of its own, yet asked per direction it gives the class of
    // the device beneath. The script members follow the per-direction answer.
    EXPECT_EQ(zunaudiodevice::GetCurrentDevice()->GetClassID(), kStackedClassID);
    EXPECT_EQ(engine.Get(object, "outputDeviceClassID"), Value(kTestDeviceClassID));
}

// Uses plain TEST and not the fixture, because the library has to be uninitialized here. The
// assertion below stops the test if that does not hold.
TEST(AudioDeviceScriptBeforeInitialize, MembersThrowOrAnswerEmpty)
{
    // A host's main thread exists before it initializes the library.
    zuncore::threads::SetMainThread();
    ASSERT_FALSE(zunaudiodevice::IsInitialized());
    ScriptEngine engine;
    const ScriptObjectPtr object = CurrentObject(engine);
    ASSERT_TRUE(object);
    // The members that work without a device. Every other row must throw, so a new row in
    // MemberCases that answers before Initialize has to be named here as well.
    const std::set<std::string> answering = {"meterInfoUseChannelMapping", "meterInfoOutput", "meterInfoInput",
                                             "audioDeviceSettings"};
    for (const MemberCase& member : MemberCases()) {
        SCOPED_TRACE(member.name);
        Value got;
        // ScriptErrorOf gives the text of the script error, or an empty string when nothing was
        // thrown, and got then holds the value read.
        const std::string error = ScriptErrorOf([&] { got = member.read(engine, object); });
        if (answering.count(member.name) == 0) {
            EXPECT_EQ(error, kNotInitialized);
            continue;
        }
        EXPECT_EQ(error, "");
        if (member.kind == ValueKind::kObject)
            EXPECT_FALSE(got.GetScriptObject()) << "no settings without a manager";
        else
            EXPECT_EQ(got, member.expected(nullptr));
    }
    EXPECT_EQ(ScriptErrorOf([&] { engine.Set(object, "sampleRate", Value(44100.0f)); }), kNotInitialized);
    EXPECT_EQ(engine.Set(object, "meterInfoUseChannelMapping", Value(false)), Value(true));
    const ScriptObjectPtr info = ScriptDeviceObject(kTestDeviceClassID, u"DUPLEX");
    // Selection differs from the rate setter here: without an initialized library it answers false
    // and does not throw.
    EXPECT_EQ(engine.CallStatic("AudioDevice", "setCurrentAudioDevice", {Value(info), Value(info), Value(true)}),
              Value(false));
}

// --- metering --------------------------------------------------------------------------------

TEST_F(AudioDeviceScriptTest, OutputMeterGivesEachPeriodsPeaksOnce)
{
    Select(u"DUPLEX");
    HostOutput host(CurrentTestDevice(), {0.5f, 0.25f});
    const ScriptObjectPtr object = CurrentObject(engine);
    EXPECT_TRUE(Floats(engine.Get(object, "meterInfoOutput")).empty()) << "the first read opens the stream";
    host.RunBlocks(1);
    EXPECT_TRUE(Floats(engine.Get(object, "meterInfoOutput")).empty()) << "512 frames: no 720-frame period yet";
    // The second block brings the total to 1024 frames, past the 720 of one period, so exactly one
    // set of peaks is ready: one value per channel, in channel order.
    host.RunBlocks(1);
    EXPECT_EQ(Floats(engine.Get(object, "meterInfoOutput")), (std::vector<float>{0.5f, 0.25f}));
    EXPECT_TRUE(Floats(engine.Get(object, "meterInfoOutput")).empty()) << "handed over once";

    host.levels = {1.5f, 0.25f};
    // Two more blocks complete one further period whether or not the 304 frames left over from
    // before count towards it, since both 1024 and 1328 lie between 720 and 1440. Its peak on
    // channel 0 is 1.5, above full scale, and is reported as 5.0; channel 1 stays at its true
    // 0.25.
    host.RunBlocks(2);
    EXPECT_EQ(Floats(engine.Get(object, "meterInfoOutput")), (std::vector<float>{5.0f, 0.25f})) << "clipped";
    EXPECT_EQ(host.callbacks, 4);
}

TEST_F(AudioDeviceScriptTest, MappingFollowsTheDeviceChannelMapOrThePhysicalChannels)
{
    Select(u"QUAD");
    HostOutput host(CurrentTestDevice(), {0.1f, 0.2f, 0.3f, 0.4f});
    zunmediatypes::ChannelMap remapped;
    // The order of the calls is the order of the meter values: channel 3 first and then channel 1,
    // so levels 0.1, 0.2, 0.3, 0.4 are read as 0.4, 0.2 while mapping is on.
    remapped.AddChannel(3);
    remapped.AddChannel(1);
    zunaudiodevice::SetDeviceChannelMaps(zunmediatypes::ChannelMap(), remapped);
    Pump();
    const ScriptObjectPtr object = CurrentObject(engine);
    const auto meter = [&] {
        // The result of this first read is dropped. It is there to open a metering stream when
        // none is open, because blocks played before the stream exists are not measured.
        engine.Get(object, "meterInfoOutput");
        host.RunBlocks(2);
        return Floats(engine.Get(object, "meterInfoOutput"));
    };
    EXPECT_EQ(meter(), (std::vector<float>{0.4f, 0.2f})) << "mapping on";
    EXPECT_EQ(engine.Set(object, "meterInfoUseChannelMapping", Value(false)), Value(true));
    EXPECT_EQ(MeteringStreams(CurrentTestDevice()), 0u) << "the toggle released the stream";
    EXPECT_EQ(meter(), (std::vector<float>{0.1f, 0.2f, 0.3f, 0.4f})) << "mapping off";
    // The setter answers true even though the value does not change, so the answer cannot tell
    // whether the stream was released; the stream count below does.
    EXPECT_EQ(engine.Set(object, "meterInfoUseChannelMapping", Value(false)), Value(true));
    EXPECT_EQ(MeteringStreams(CurrentTestDevice()), 1u) << "the same value keeps the stream";
}

TEST_F(AudioDeviceScriptTest, EndHookResetsWhenTheStreamsMapWouldChangeOnly)
{
    Select(u"QUAD");
    const TestAudioDevicePtr device = CurrentTestDevice();
    const ScriptObjectPtr object = CurrentObject(engine);
    // Opens both meter streams first, so each case starts from two, then makes the change and
    // counts what is left on the same device. A result of 2 means the streams were kept, 0 that
    // both were released.
    const auto streamsAfterBracket = [&](const std::function<void()>& change) {
        engine.Get(object, "meterInfoInput");
        engine.Get(object, "meterInfoOutput");
        EXPECT_EQ(MeteringStreams(device), 2u);
        change();
        Pump();
        return MeteringStreams(device);
    };
    // The bracket object is destroyed as soon as the lambda ends, so begin and end are signalled
    // back to back with nothing changed in between.
    const auto listBracket = [] { zunaudiodevice::ScSignalBeginEnd list(MessageType::kDeviceListChanged, u""); };
    const auto emptyGroup = [] { zunaudiodevice::ScSignalBeginEnd group(MessageType::kGroupChange, u"INVALID"); };
    zunmediatypes::ChannelMap remapped;
    remapped.AddChannel(2);
    remapped.AddChannel(3);
    const auto remap = [&] { zunaudiodevice::SetDeviceChannelMaps(zunmediatypes::ChannelMap(), remapped); };

    EXPECT_EQ(streamsAfterBracket(listBracket), 2u) << "mapping on: nothing changed";
    EXPECT_EQ(streamsAfterBracket(remap), 0u) << "mapping on: a remap";
    engine.Set(object, "meterInfoUseChannelMapping", Value(false));
    EXPECT_EQ(streamsAfterBracket(listBracket), 2u) << "mapping off, four inputs: nothing changed";
    EXPECT_EQ(streamsAfterBracket(remap), 2u) << "mapping off: a remap leaves the physical channels";
    // A group change reopens the device: the next read opens a stream on the new one.
    emptyGroup();
    Pump();
    const TestAudioDevicePtr reopened = CurrentTestDevice();
    // The old device is still held by this test, so the new one cannot have been given the same
    // address and the comparison does prove a reopened device.
    ASSERT_NE(reopened, device);
    EXPECT_EQ(MeteringStreams(reopened), 0u);
    engine.Get(object, "meterInfoOutput");
    EXPECT_EQ(MeteringStreams(reopened), 1u);
}

TEST_F(AudioDeviceScriptTest, ANewDeviceGivesItsChannelCount)
{
    Select(u"DUPLEX");
    const TestAudioDevicePtr first = CurrentTestDevice();
    const ScriptObjectPtr object = CurrentObject(engine);
    engine.Get(object, "meterInfoOutput");
    EXPECT_EQ(MeteringStreams(first), 1u);
    Select(u"QUAD");
    // Has to come after the selection, since the host attaches to the device that is current at
    // this moment; built earlier, it would feed DUPLEX while the meter reads QUAD.
    HostOutput host(CurrentTestDevice(), {0.1f, 0.2f, 0.3f, 0.4f});
    engine.Get(object, "meterInfoOutput");
    host.RunBlocks(2);
    EXPECT_EQ(Floats(engine.Get(object, "meterInfoOutput")).size(), 4u);
    EXPECT_EQ(MeteringStreams(CurrentTestDevice()), 1u);
}

TEST_F(AudioDeviceScriptTest, AStoppedDeviceGivesNothingAndKeepsTheStream)
{
    Select(u"DUPLEX");
    const TestAudioDevicePtr device = CurrentTestDevice();
    ASSERT_EQ(device->Stop(), zunaudiodevice::kNoError);
    const ScriptObjectPtr object = CurrentObject(engine);
    // Reading several times shows that an empty answer does not make the getter open another
    // stream: after three reads there is still one, with metering enabled.
    for (int read = 0; read < 3; ++read)
        EXPECT_TRUE(Floats(engine.Get(object, "meterInfoOutput")).empty());
    ASSERT_EQ(MeteringStreams(device), 1u);
    EXPECT_TRUE(device->Streams().front()->IsMeteringEnabled());
}

TEST_F(AudioDeviceScriptTest, InsideAGroupChangeAReadFindsTheSubstitutesEmptyRings)
{
    Select(u"DUPLEX");
    const ScriptObjectPtr object = CurrentObject(engine);
    {
        zunaudiodevice::ScSignalBeginEnd group(MessageType::kGroupChange, u"INVALID");
        ASSERT_TRUE(CurrentIsNullDevice());
        // During the group change a null device stands in for the real one. Its stream count is
        // taken before the reads, so a stream left open on the substitute would show as a
        // difference.
        const auto substitute = Current();
        const std::size_t before = substitute->GetNumberOfStreams();
        for (const char* member : {"meterInfoOutput", "meterInfoInput"})
            EXPECT_TRUE(Floats(engine.Get(object, member)).empty()) << member;
        EXPECT_EQ(substitute->GetNumberOfStreams(), before) << "nothing kept open";
    }
    // Has to follow the closing brace: the real device comes back only once the bracket has ended.
    Pump();
    EXPECT_FALSE(CurrentIsNullDevice());
    engine.Get(object, "meterInfoOutput");
    EXPECT_EQ(MeteringStreams(CurrentTestDevice()), 1u) << "the reopened device gets its stream";
}

TEST_F(AudioDeviceScriptTest, TogglesAndSwitchesLeaveAtMostTwoMeteringStreams)
{
    const ScriptObjectPtr object = CurrentObject(engine);
    const zuncore::UTF16String devices[] = {u"DUPLEX", u"QUAD"};
    // Every 50th round switches the device, 20 times in all, starting with DUPLEX; the last
    // switch, in round 950, selects QUAD. The mapping flips between rounds, so the streams are
    // released and reopened throughout, and a stream that leaked would push the count above two.
    for (int round = 0; round < 1000; ++round) {
        if (round % 50 == 0)
            Select(devices[(round / 50) % 2]);
        engine.Set(object, "meterInfoUseChannelMapping", Value(round % 2 == 0));
        engine.Get(object, "meterInfoInput");
        engine.Get(object, "meterInfoOutput");
    }
    const TestAudioDevicePtr device = CurrentTestDevice();
    EXPECT_EQ(device->Streams().size(), 2u);
    EXPECT_EQ(MeteringStreams(device), 2u);
    EXPECT_FALSE(engine.Get(object, "isResampling").GetBool());
}

// --- the rate setter -------------------------------------------------------------------------

TEST_F(AudioDeviceScriptTest, RateSetterRunsOnTheUIThread)
{
    Select(u"DUPLEX");
    const ScriptObjectPtr object = CurrentObject(engine);
    Value answer;
    std::string error;
    // The error is caught inside the worker's lambda, since an exception must not leave the
    // thread. OnWorker keeps this thread's loop running, which the setter needs to get its work
    // done on the UI thread.
    OnWorker([&] { error = ScriptErrorOf([&] { answer = engine.Set(object, "sampleRate", Value(44100.0f)); }); });
    EXPECT_EQ(error, "");
    EXPECT_EQ(answer, Value(true));
    EXPECT_EQ(engine.Get(object, "sampleRate"), Value(44100.0f));

    // Zero and a negative rate are refused with the answer false, without an exception, and the
    // 44100 set before stays in force.
    for (const float refused : {0.0f, -48000.0f}) {
        OnWorker([&] { error = ScriptErrorOf([&] { answer = engine.Set(object, "sampleRate", Value(refused)); }); });
        EXPECT_EQ(error, "") << "a refused rate throws nothing";
        EXPECT_EQ(answer, Value(false));
        EXPECT_EQ(engine.Get(object, "sampleRate"), Value(44100.0f));
    }
}

TEST_F(AudioDeviceScriptTest, RateSetterTimesOutOnAStuckUIThreadAndNeverRunsLater)
{
    Select(u"DUPLEX");
    const ScriptObjectPtr object = CurrentObject(engine);
    std::atomic<bool> finished{false};
    int type = -1;
    // Started by hand and not through OnWorker, because this thread must not run its loop while
    // the setter waits. type is a plain int: it is written before finished is set and read only
    // after join. It stays -1 if nothing is thrown.
    std::thread worker([&] {
        try {
            engine.Set(object, "sampleRate", Value(44100.0f));
        } catch (const ScriptException& e) {
            type = e.GetType();
        }
        finished = true;
    });
    // Moves the test clock forward until the setter gives up, with 200000 ms as the upper bound.
    // The setter has to wait at least 10000 ms before it throws.
    const unsigned advancedMs = AdvanceUntil(clock, [&] { return finished.load(); }, 200000);
    worker.join();
    EXPECT_EQ(type, kScriptExceptionUIThreadTimeout);
    EXPECT_GE(advancedMs, 10000u);
    // Only now does the loop run again. A call still waiting in the queue would be carried out
    // here and change the rate to 44100, so the unchanged 48000 shows it was withdrawn.
    Pump();
    EXPECT_EQ(engine.Get(object, "sampleRate"), Value(48000.0f)) << "the cancelled call never ran";
}

// --- selection -------------------------------------------------------------------------------

TEST_F(AudioDeviceScriptTest, SetCurrentAudioDeviceSelectsAPairOfOneClass)
{
    Select(u"DUPLEX");
    struct Case {
        const char* name;
        ScriptObjectPtr input;
        ScriptObjectPtr output;
        bool selects;
    };
    // The refused cases come first, because each of them expects DUPLEX to be current still. The
    // valid pair changes the device and so has to stay last.
    const Case cases[] = {
        {"two classes", ScriptDeviceObject(kTestDeviceClassID, u"IN"), ScriptDeviceObject(kNullClassID, u"OUT"), false},
        {"an unlisted device", ScriptDeviceObject(kTestDeviceClassID, u"GONE"),
         ScriptDeviceObject(kTestDeviceClassID, u"OUT"), false},
        {"not an info object", ScriptClassObject(kTestDeviceClassID), ScriptDeviceObject(kTestDeviceClassID, u"OUT"),
         false},
        {"a valid pair", ScriptDeviceObject(kTestDeviceClassID, u"IN"), ScriptDeviceObject(kTestDeviceClassID, u"OUT"),
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Cleared for each case, and after the first Select, so that a selection message found
        // below can only come from the call under test.
        recorder.Clear();
        Value answer;
        OnWorker([&] {
            answer = engine.CallStatic("AudioDevice", "setCurrentAudioDevice",
                                       {Value(c.input), Value(c.output), Value(false)});
        });
        EXPECT_EQ(answer, Value(c.selects));
        EXPECT_EQ(recorder.OfType(MessageType::kNewDeviceSelected).empty(), !c.selects);
        if (c.selects) {
            EXPECT_EQ(Current()->GetClassID(), kStackedClassID);
            EXPECT_EQ(Current()->GetDeviceUID(true), u"IN");
            EXPECT_EQ(Current()->GetDeviceUID(false), u"OUT");
        } else {
            EXPECT_EQ(CurrentUID(), u"DUPLEX");
        }
    }

    // A device that was listed when its object was made and is unplugged since.
    const ScriptObjectPtr unplugged = ScriptDeviceObject(kTestDeviceClassID, u"IN");
    const auto all = Devices();
    // Replacing the list does not announce it; SendListChanged and Pump have to follow before the
    // library takes note. IN is the selected input at this point, so the recorder is cleared
    // afterwards to leave out whatever its loss set off.
    TestDeviceClass::SetDevices({all[0], all[1], all[2]}); // without IN
    testClass->SendListChanged();
    Pump();
    recorder.Clear();
    EXPECT_EQ(engine.CallStatic("AudioDevice", "setCurrentAudioDevice",
                                {Value(unplugged), Value(ScriptDeviceObject(kTestDeviceClassID, u"OUT")), Value(true)}),
              Value(false));
    EXPECT_TRUE(recorder.OfType(MessageType::kNewDeviceSelected).empty());
}

// The threads the selection's messages came on.
class SelectionThreads : public zunaudiodevice::AudioDeviceMessageReceiver {
public:
    SelectionThreads() : AudioDeviceMessageReceiver(false) { StartListening(); }
    // Stops the messages while the override and the vector still exist. Left to the base class
    // destructor, it would come after both are gone.
    ~SelectionThreads() override { Disconnect(); }
    std::vector<std::uint64_t> threads;

protected:
    void OnAudioIOBeginMessage(bool, MessageType type, int, const zuncore::UTF16String&,
                               const zuncore::UTF16String&) override
    {
        if (type == MessageType::kNewDeviceSelected)
            threads.push_back(zuncore::threads::GetCurrentThreadID());
    }
};

TEST_F(AudioDeviceScriptTest, SetCurrentAudioDeviceRunsTheSelectionOnTheMainThread)
{
    SelectionThreads selection;
    Value answer;
    OnWorker([&] {
        answer = engine.CallStatic("AudioDevice", "setCurrentAudioDevice",
                                   {Value(ScriptDeviceObject(kTestDeviceClassID, u"IN")),
                                    Value(ScriptDeviceObject(kTestDeviceClassID, u"OUT")), Value(true)});
    });
    EXPECT_EQ(answer, Value(true));
    // Comparing the whole vector checks two things at once: that the selection was announced
    // exactly once, and that this happened on the main thread although the call came from a
    // worker.
    EXPECT_EQ(selection.threads, (std::vector<std::uint64_t>{zuncore::threads::GetMainThreadID()}));
}

// --- load statistics, the current object, IsEqual, the user data ----------------------------

TEST_F(AudioDeviceScriptTest, LoadStatisticsAreTheDevicesValuesAtTheCall)
{
    Select(u"DUPLEX");
    HostOutput host(CurrentTestDevice(), {0.5f, 0.5f});
    const ScriptObjectPtr object = CurrentObject(engine);
    const Value first = engine.Call(object, "getDeviceLoadStatistics");
    for (int round = 0; round < 3; ++round) {
        host.RunBlocks(5);
        const Value statistics = engine.Call(object, "getDeviceLoadStatistics");
        // The same object is handed out by each call and filled anew, so a script that keeps an
        // earlier result sees the later numbers in it.
        EXPECT_EQ(statistics.GetScriptObject(), first.GetScriptObject()) << "the same object";
        double avg = 0, min = 0, max = 0, dev = 0;
        // Read straight after the script call with no block run in between, so the device's
        // figures cannot have moved and can be compared exactly.
        Current()->GetLoadStatistics(&avg, &min, &max, &dev);
        PropertyListObject& list = AsList(statistics);
        EXPECT_EQ(list.GetKeys(), (Value::StringVector{u"avg", u"max", u"min", u"stdDev"}));
        EXPECT_EQ(list.GetValue(u"avg"), Value(avg));
        EXPECT_EQ(list.GetValue(u"min"), Value(min));
        EXPECT_EQ(list.GetValue(u"max"), Value(max));
        EXPECT_EQ(list.GetValue(u"stdDev"), Value(dev));
    }
}

TEST_F(AudioDeviceScriptTest, CurrentAudioDeviceIsOneObjectPerManager)
{
    Select(u"DUPLEX");
    const ScriptObjectPtr first = CurrentObject(engine);
    for (int read = 0; read < 100; ++read) {
        const ScriptObjectPtr again = CurrentObject(engine);
        EXPECT_EQ(again, first);
        engine.Get(again, "meterInfoOutput");
        engine.Get(again, "meterInfoInput");
    }
    EXPECT_EQ(MeteringStreams(CurrentTestDevice()), 2u) << "one stream per direction";

    zunaudiodevice::Shutdown();
    Pump();
    InitializeLibrary();
    // The fixture's manager is replaced by the new one, as the one it held belongs to the library
    // run that was shut down.
    manager = zunaudiodevice::GetManager();
    const ScriptObjectPtr renewed = CurrentObject(engine);
    // first is still held, so its address cannot have been reused and the inequality means that a
    // new object was made.
    EXPECT_NE(renewed, first);
    EXPECT_EQ(CurrentObject(engine), renewed);
}

TEST_F(AudioDeviceScriptTest, IsEqualComparesTheCachedInfoObjects)
{
    Select(u"DUPLEX");
    // Made through the factory because currentAudioDevice would give the same object twice. Each
    // object keeps the info objects it has read, and IsEqual compares those and not the current
    // device.
    const ScriptObjectPtr a = ScriptObjectFactory::CreateObject("AudioDevice");
    const ScriptObjectPtr b = ScriptObjectFactory::CreateObject("AudioDevice");
    ExpectEqualities({{"no info read", a, b, true}, {"another class", a, ScriptClassObject(kTestDeviceClassID), false}});
    engine.Get(a, "outputDeviceInfo");
    ExpectEqualities({{"one side read", a, b, false}});
    engine.Get(b, "outputDeviceInfo");
    ExpectEqualities({{"both read the same device", a, b, true}});
    Select(u"QUAD");
    // Only b is read again, so it now holds QUAD's info while a still holds DUPLEX's.
    engine.Get(b, "outputDeviceInfo");
    ExpectEqualities({{"another device", a, b, false}});

    // The cached device goes from the class's list.
    TestDeviceClass::SetDevices({Devices()[1]});
    testClass->SendListChanged();
    Pump();
    // The list now has QUAD alone, so the info cached in a refers to a device that is gone. The
    // comparison then throws and does not answer false.
    EXPECT_EQ(ScriptErrorOf([&] { a->IsEqual(b); }), "Audio Device is not valid.");
}

TEST_F(AudioDeviceScriptTest, AudioDeviceSettingsFollowTheManagersUserData)
{
    const auto settings = [&] { return engine.GetStatic("AudioDevice", "audioDeviceSettings"); };
    const Value object = settings();
    ASSERT_TRUE(object.GetScriptObject());
    EXPECT_EQ(AsList(object).GetPropList(), zunaudiodevice::GetUserData());

    // SetIOSettings with user data replaces the manager's list: the object shows the new one.
    zunaudiodevice::GetUserData()->SetBool("script.edit", true);
    // Taken after the edit above, so the text carries script.edit. Handing it back to
    // SetIOSettings is what makes the manager replace its list.
    const zuncore::UTF16String text = zunaudiodevice::GetIOSettings();
    ASSERT_EQ(zunaudiodevice::SetIOSettings(kTestDeviceClassID, text), zunaudiodevice::kNoError);
    Pump();
    // Kept in a variable because it is needed again after Shutdown, when there is no manager left
    // to ask for it.
    const auto replaced = zunaudiodevice::GetUserData();
    EXPECT_EQ(settings().GetScriptObject(), object.GetScriptObject()) << "the same object";
    EXPECT_EQ(AsList(object).GetPropList(), replaced);
    // The object gives access to the manager's own list and not to a copy, so a value set through
    // it turns up in the next GetIOSettings.
    AsList(object).GetPropList()->SetBool("script.second", true);
    EXPECT_NE(zunaudiodevice::GetIOSettings().find(u"script.second"), zuncore::UTF16String::npos)
        << "an edit through the object is saved";

    // After the last Shutdown: the object as it was; after Initialize: the new manager's list.
    zunaudiodevice::Shutdown();
    Pump();
    EXPECT_EQ(AsList(settings()).GetPropList(), replaced);
    InitializeLibrary();
    manager = zunaudiodevice::GetManager();
    EXPECT_EQ(AsList(settings()).GetPropList(), zunaudiodevice::GetUserData());
}

} // namespace
} // namespace zadtest
