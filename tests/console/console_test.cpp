// The library's console commands run through the core library's command registry: registration
// with Initialize and Shutdown, the running device numbers over two classes, the replies to good,
// missing, extra and malformed arguments, and the percent decoding of device UIDs.
#include "manager/consolecommands.h"
#include "diagnostics/diagfixture.h"

#include <zunaudiodevice/audiodeviceresampler.h>

#include <zuncore/console/commandregistry.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <string>

using namespace zunaudiodevice;
using namespace zadtest;
using zuncore::UTF16String;
using zuncore::UTF8String;

namespace {

constexpr std::uint32_t kSecondClassID = MakeClassIdentifier('t', 's', 't', '2');

// Devices listed in an order other than their UIDs', so that the UID order shows.
std::vector<TestAudioDevice::Config> FirstClassDevices()
{
    std::vector<TestAudioDevice::Config> devices = {MakeDuplexConfig(u"C-3", u"Gamma"),
                                                    MakeDuplexConfig(u"A-1", u"Alpha"),
                                                    MakeDuplexConfig(u"B-2", u"Beta")};
    // Both rates are offered because the sample rate tests start at 48000 and switch to 44100.
    for (auto& d : devices)
        d.availableSampleRates = {44100.0f, 48000.0f};
    return devices;
}

std::vector<TestAudioDevice::Config> SecondClassDevices()
{
    std::vector<TestAudioDevice::Config> devices = {MakeDuplexConfig(u"Z-6", u"Zeta"), MakeDuplexConfig(u"X-4", u"Xi"),
                                                    MakeDuplexConfig(u"Y-5", u"Ypsilon")};
    for (auto& d : devices) {
        // The devices report the class id from their config, and the tests compare it after a
        // selection, so it must be the second class's id here.
        d.classID = kSecondClassID;
        d.availableSampleRates = {44100.0f, 48000.0f};
    }
    return devices;
}

// A second class of three devices.
class SecondDeviceClass : public AudioDeviceClass {
public:
    SecondDeviceClass() : AudioDeviceClass(false) {}
    std::uint32_t GetClassID() const override { return kSecondClassID; }
    UTF16String GetClassName() const override { return u"Second Test Devices"; }
    // Adds the devices that pass the filter to the map without clearing it first. Entries are
    // stored under their UID, so the order Z, X, Y of the list plays no part: the tests expect X-4
    // before Y-5 and Z-6.
    void GetDeviceInfoMap(DeviceInfoMap& out, InputOutputType filter) override
    {
        for (const auto& config : SecondClassDevices()) {
            DeviceInfo info = TestDeviceClass::MakeDeviceInfo(config);
            if (PassesInputOutputFilter(info, filter))
                out[config.uid] = info;
        }
    }
    void CreateDeviceInstance(AudioDevicePtr& out, const CreateDeviceData& data) override
    {
        // Cleared first, so a UID that this class does not have leaves a null device for the
        // caller. The UIDs are distinct, so at most one config matches and the loop needs no
        // break.
        out.reset();
        for (const auto& config : SecondClassDevices())
            if (config.uid == data.deviceUID)
                out = new TestAudioDevice(config);
    }
};

// Static because the registry is given its address, which must stay valid across the tests.
AudioDeviceClassCreator<SecondDeviceClass, false> sSecondCreator;

// A second resampler kind, so that the numbering of the list shows.
class TestResamplerCreator : public AudioDeviceResamplerCreatorBase {
public:
    // In the name text the part behind the equals sign is what the console shows, "Test
    // Resampler"; the part before it does not appear in the replies. The id is the one that the
    // SetResampler test expects to find in the registry.
    TestResamplerCreator() : AudioDeviceResamplerCreatorBase(false, 0x74737420, "$$$/zadtest/TestResampler=Test Resampler") {}
    // Gives no resampler. This kind exists to be listed and chosen, not to convert audio, so a
    // test must not leave it selected for code that needs a working one.
    AudioDeviceResamplerPtr Create(int, float, float) const override { return nullptr; }
};
TestResamplerCreator sTestResamplerCreator;
// Objects of static storage in one file that are initialized at run time are built in the order of
// their definition, so the creator must stay above the registrar that receives its address.
const AudioDeviceResamplerRegistrar sTestResamplerRegistrar(&sTestResamplerCreator);

// In the order in which the commands must be registered; the registration test compares against
// this array, so rearranging it changes what is tested.
const char16_t* const kCommandNames[] = {
    u"zunaudiodevice.SelectDevice",   u"zunaudiodevice.SelectMultiDevice",
    u"zunaudiodevice.GetResamplerList", u"zunaudiodevice.SetResampler",
    u"IO.Audio.SetSampleRate",        u"zunaudiodevice.SelectSingleDeviceAndSetSampleRate",
};

// Runs before each fixture test with the same creators. The expected numbers 1 to 6 hold only
// while registering a creator again adds no further devices.
void RegisterBothClasses()
{
    RegisterTestClassOnce();
    AudioDeviceClassRegistry::GetInstance().Register(&sSecondCreator);
}

// The console takes a class id as a decimal number and not as its four characters.
UTF16String Decimal(std::uint32_t value) { return zuncore::utility::UTF8to16(std::to_string(value)); }

class ConsoleTest : public DiagLibraryFixture {
protected:
    void SetUp() override
    {
        // Both classes must be in the registry before the base fixture sets itself up, so this
        // call comes first.
        RegisterBothClasses();
        DiagLibraryFixture::SetUp();
    }
    void TearDown() override
    {
        // The chosen resampler lives in a singleton that outlasts the fixture. The SetResampler
        // test ends with the test kind chosen, whose Create returns null, and without this reset
        // the choice would carry over into later tests.
        AudioDeviceResamplerRegistry::GetInstance().SetResamplerToUse(0);
        DiagLibraryFixture::TearDown();
    }
    // Supplies the first class alone. The second class builds its devices from its own fixed list,
    // so replacing devices through TestDeviceClass::SetDevices leaves numbers 4 to 6 as they are.
    std::vector<TestAudioDevice::Config> Devices() const override { return FirstClassDevices(); }

    // The reply of one command line.
    UTF16String Run(const UTF16String& line)
    {
        zuncore::console::ConsoleOutput out;
        // True means that a command took the line, not that it succeeded: bad arguments also give
        // true, and the failure shows just in the reply text.
        EXPECT_TRUE(zuncore::console::CommandRegistry::Instance().Execute(line, out)) << zuncore::utility::UTF16to8(line);
        return out.str();
    }

    // Class and output UID of the current device, "" for a null device.
    std::pair<std::uint32_t, UTF16String> Selected() const
    {
        // A missing device and the null device count alike as nothing selected, so tests need not
        // know which of the two is current. The UID is the output side's; for a stacked device the
        // input side may have another.
        const AudioDevicePtr device = Current();
        if (!device || dynamic_cast<NullAudioDevice*>(device.get()))
            return {0, UTF16String()};
        return {device->GetClassID(), device->GetDeviceUID(false)};
    }
};

// ---------------------------------------------------------------------------------------------
// Registration

TEST(ConsoleRegistrationTest, InitializeRegistersTheSixInOrderAndTheLastShutdownRemovesThem)
{
    zuncore::threads::ManualClock clock;
    auto& registry = zuncore::console::CommandRegistry::Instance();
    // Picks this library's names out of the registry's list and keeps their order, so commands of
    // other origin do not disturb the comparison. A name registered twice would make the list
    // longer than six and fail.
    const auto registeredInOrder = [&] {
        const std::vector<UTF16String> names = registry.GetCommandNames();
        std::vector<UTF16String> ours;
        for (const auto& name : names)
            if (std::find(std::begin(kCommandNames), std::end(kCommandNames), name) != std::end(kCommandNames))
                ours.push_back(name);
        return ours == std::vector<UTF16String>(std::begin(kCommandNames), std::end(kCommandNames));
    };
    const auto noneRegistered = [&] {
        return std::none_of(std::begin(kCommandNames), std::end(kCommandNames),
                            [&](const char16_t* name) { return registry.Find(name) != nullptr; });
    };

    // Relies on earlier tests having shut the library down completely, as the registry is shared
    // by the whole process.
    EXPECT_TRUE(noneRegistered());
    zadtest::InitializeLibrary(16, 8192);
    EXPECT_TRUE(registeredInOrder());
    // Initialized twice without a Shutdown between, so the library needs two Shutdown calls: the
    // first leaves the commands in place and the second removes them.
    zadtest::InitializeLibrary(16, 8192);
    Shutdown();
    EXPECT_TRUE(registeredInOrder()) << "a Shutdown that leaves the library initialized keeps them";
    Shutdown();
    // Lets work that is still queued on the event loop finish before looking, so the check sees
    // the final state.
    zuncore::threads::EventLoop::RunUntilIdle();
    EXPECT_TRUE(noneRegistered());
    // A second full round shows that the commands can be registered again after their removal.
    zadtest::InitializeLibrary(16, 8192);
    EXPECT_TRUE(registeredInOrder());
    Shutdown();
    zuncore::threads::EventLoop::RunUntilIdle();
    EXPECT_TRUE(noneRegistered());
}

TEST(ConsoleRegistrationTest, HelpTextsAreTheFixedOnes)
{
    zuncore::threads::ManualClock clock;
    zadtest::InitializeLibrary(16, 8192);
    auto& registry = zuncore::console::CommandRegistry::Instance();
    const struct {
        const char16_t* name;
        const char16_t* help;
    } cases[] = {
        {u"zunaudiodevice.SelectDevice", u"zunaudiodevice.SelectDevice - Selects an audio device (1-N)"},
        {u"zunaudiodevice.SelectMultiDevice",
         u"zunaudiodevice.SelectMultiDevice index index bool - Creates an aggregated device for input and output"},
        {u"zunaudiodevice.GetResamplerList", u"zunaudiodevice.GetResamplerList - output available resampler"},
        {u"zunaudiodevice.SetResampler", u"zunaudiodevice.SetResampler - Selects a resampler (1-N)"},
        {u"IO.Audio.SetSampleRate", u"IO.Audio.SetSampleRate - Specifies new device sample rate"},
        {u"zunaudiodevice.SelectSingleDeviceAndSetSampleRate",
         u"zunaudiodevice.SelectSingleDeviceAndSetSampleRate - Set sample rate on specific device"},
    };
    for (const auto& c : cases) {
        const zuncore::console::Command* command = registry.Find(c.name);
        // Asserted and not merely expected, because the next checks use the pointer.
        ASSERT_NE(command, nullptr) << zuncore::utility::UTF16to8(UTF16String(c.name));
        EXPECT_EQ(command->GetName(), UTF16String(c.name));
        EXPECT_EQ(command->GetHelpText(), UTF16String(c.help));
    }
    Shutdown();
    zuncore::threads::EventLoop::RunUntilIdle();
}

// ---------------------------------------------------------------------------------------------
// Running numbers

TEST_F(ConsoleTest, DevicesAreNumberedOverBothClassesInUIDOrder)
{
    // Numbers start at 1 and run on from the first class into the second, so X-4 has number 4.
    // Within a class the UID order counts: C-3 is listed first but has number 3. The int limits
    // are there because arithmetic on the index, such as subtracting 1 from the smallest int,
    // would overflow.
    const struct {
        int index;
        bool found;
        std::uint32_t classId;
        const char16_t* uid;
        const char16_t* name;
    } cases[] = {
        {1, true, kTestDeviceClassID, u"A-1", u"Alpha"}, {2, true, kTestDeviceClassID, u"B-2", u"Beta"},
        {3, true, kTestDeviceClassID, u"C-3", u"Gamma"}, {4, true, kSecondClassID, u"X-4", u"Xi"},
        {5, true, kSecondClassID, u"Y-5", u"Ypsilon"},   {6, true, kSecondClassID, u"Z-6", u"Zeta"},
        {7, false, 0, u"", u""},  {0, false, 0, u"", u""}, {-1, false, 0, u"", u""},
        {std::numeric_limits<int>::min(), false, 0, u"", u""}, {std::numeric_limits<int>::max(), false, 0, u"", u""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.index);
        std::uint32_t classId = 0;
        UTF16String uid;
        UTF16String name;
        EXPECT_EQ(FindDeviceByIndex(c.index, classId, uid, name), c.found);
        // For a number without a device just the result is checked; what the outputs hold then is
        // not part of this test.
        if (!c.found)
            continue;
        EXPECT_EQ(classId, c.classId);
        EXPECT_EQ(uid, UTF16String(c.uid));
        EXPECT_EQ(name, UTF16String(c.name));
    }
}

TEST(ConsoleNumberTest, IndicesTruncateTowardZeroAndRejectWhatIsNoIntNumber)
{
    // Tokens are read as floating-point numbers and then cut toward zero: "1e1" is 10, "4.9" is 4
    // and "-0.5" is 0. The whole token must be a decimal number, so "4abc" and "0x10" are refused.
    // The range check must come before the conversion to int, since converting a value that does
    // not fit is undefined in C++; 2147483647 is the last one taken.
    const struct {
        const char16_t* token;
        bool ok;
        int index;
    } cases[] = {
        {u"4", true, 4},          {u"+2", true, 2},          {u"4.9", true, 4},         {u"-0.5", true, 0},
        {u"-3.7", true, -3},      {u"1e1", true, 10},        {u"2147483647", true, 2147483647},
        {u"-2147483648", true, std::numeric_limits<int>::min()},
        {u"2147483648", false, 0}, {u"-2147483649", false, 0}, {u"1e20", false, 0},     {u"-1e20", false, 0},
        {u"1e400", false, 0},     {u"nan", false, 0},        {u"inf", false, 0},        {u"abc", false, 0},
        {u"4abc", false, 0},      {u"", false, 0},           {u"0x10", false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(zuncore::utility::UTF16to8(UTF16String(c.token)));
        // A value that no row expects, so the comparison below also shows that a refused token
        // leaves the caller's index unchanged.
        int index = -99;
        EXPECT_EQ(ParseConsoleIndex(c.token, index), c.ok);
        EXPECT_EQ(index, c.ok ? c.index : -99);
    }
}

TEST(ConsoleNumberTest, SampleRatesMustBeFinitePositiveFloats)
{
    // The value must hold as a float, not just as a double. "1e39" is above the largest float,
    // about 3.4e38, and "1e-50" becomes 0 because it is below the smallest one. There is no limit
    // on what makes a sensible rate, so "1e20" passes here and it is left to the device to refuse
    // it.
    const struct {
        const char16_t* token;
        bool ok;
        float rate;
    } cases[] = {
        {u"44100", true, 44100.0f}, {u"48000.5", true, 48000.5f}, {u"1e20", true, 1e20f},
        {u"0", false, 0}, {u"-0", false, 0}, {u"-48000", false, 0}, {u"1e39", false, 0}, {u"1e-50", false, 0},
        {u"nan", false, 0}, {u"inf", false, 0}, {u"abc", false, 0}, {u"", false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(zuncore::utility::UTF16to8(UTF16String(c.token)));
        // Negative, hence no valid result: a refused token must leave it in place.
        float rate = -1.0f;
        EXPECT_EQ(ParseConsoleSampleRate(c.token, rate), c.ok);
        EXPECT_EQ(rate, c.ok ? c.rate : -1.0f);
    }
}

// ---------------------------------------------------------------------------------------------
// SelectDevice

struct ReplyCase {
    // Becomes part of the generated test's name, so it must be unique within its table and consist
    // of letters, digits and underscores.
    const char* name;
    const char16_t* line;
    const char16_t* reply;
    std::uint32_t classId; // of the device selected afterwards; 0: nothing selected, no message
    const char16_t* uid;
};

// GoogleTest finds this by argument lookup and prints the case's name; without it a failure would
// show the raw bytes of the struct.
inline void PrintTo(const ReplyCase& c, std::ostream* os) { *os << c.name; }

// A class of its own because GoogleTest runs all parameterized tests of a suite with all its
// values; sharing it with SelectMultiDevice would mix the two tables.
class SelectDeviceCommandTest : public ConsoleTest, public ::testing::WithParamInterface<ReplyCase> {};

TEST_P(SelectDeviceCommandTest, RepliesAndSelects)
{
    const ReplyCase& c = GetParam();
    EXPECT_EQ(Run(c.line), UTF16String(c.reply));
    EXPECT_EQ(Selected(), std::make_pair(c.classId, UTF16String(c.uid)));
    // A refused line must not even announce a change to listeners. After a success, messages are
    // expected and their number is not checked here.
    if (c.classId == 0) {
        EXPECT_EQ(recorder.messages.size(), 0u);
    }
}

// The reply to a wrong number of arguments. With the right number but an unusable value the reply
// is "Failed." instead, so the two kinds of mistake stay distinguishable.
constexpr const char16_t* kSelectUsage = u"zunaudiodevice.SelectDevice index\r\n";

// "4294967297" is 2 to the power of 32 plus 1: cut down to 32 bits it would be 1 and select Alpha,
// so its failure shows that the range is checked first. "-0.5" does parse, but to 0, which has no
// device. Blanks behind the number add no token and do no harm.
INSTANTIATE_TEST_SUITE_P(
    Arguments, SelectDeviceCommandTest,
    ::testing::Values(
        ReplyCase{"first", u"zunaudiodevice.SelectDevice 1", u"Selecting Alpha\r\nSuccess.\r\n", kTestDeviceClassID, u"A-1"},
        ReplyCase{"first_of_second_class", u"zunaudiodevice.SelectDevice 4", u"Selecting Xi\r\nSuccess.\r\n",
                  kSecondClassID, u"X-4"},
        ReplyCase{"last", u"zunaudiodevice.SelectDevice 6", u"Selecting Zeta\r\nSuccess.\r\n", kSecondClassID, u"Z-6"},
        ReplyCase{"trailing_blanks", u"zunaudiodevice.SelectDevice 2  ", u"Selecting Beta\r\nSuccess.\r\n",
                  kTestDeviceClassID, u"B-2"},
        // A fraction is cut off, as for every index.
        ReplyCase{"fraction", u"zunaudiodevice.SelectDevice 3.9", u"Selecting Gamma\r\nSuccess.\r\n",
                  kTestDeviceClassID, u"C-3"},
        ReplyCase{"past_the_end", u"zunaudiodevice.SelectDevice 7", u"Failed.\r\n", 0, u""},
        ReplyCase{"zero", u"zunaudiodevice.SelectDevice 0", u"Failed.\r\n", 0, u""},
        ReplyCase{"negative", u"zunaudiodevice.SelectDevice -1", u"Failed.\r\n", 0, u""},
        ReplyCase{"negative_fraction", u"zunaudiodevice.SelectDevice -0.5", u"Failed.\r\n", 0, u""},
        ReplyCase{"huge", u"zunaudiodevice.SelectDevice 1e20", u"Failed.\r\n", 0, u""},
        ReplyCase{"past_int", u"zunaudiodevice.SelectDevice 4294967297", u"Failed.\r\n", 0, u""},
        ReplyCase{"not_a_number", u"zunaudiodevice.SelectDevice abc", u"Failed.\r\n", 0, u""},
        ReplyCase{"nan", u"zunaudiodevice.SelectDevice nan", u"Failed.\r\n", 0, u""},
        ReplyCase{"inf", u"zunaudiodevice.SelectDevice inf", u"Failed.\r\n", 0, u""},
        ReplyCase{"missing", u"zunaudiodevice.SelectDevice", kSelectUsage, 0, u""},
        ReplyCase{"empty_after_blank", u"zunaudiodevice.SelectDevice ", kSelectUsage, 0, u""},
        ReplyCase{"extra", u"zunaudiodevice.SelectDevice 1 2", kSelectUsage, 0, u""},
        // A leading blank makes an empty first token: two tokens.
        ReplyCase{"leading_blank", u"zunaudiodevice.SelectDevice  4", kSelectUsage, 0, u""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ConsoleTest, SelectDeviceReportsTheFailureOfAFoundDevice)
{
    auto devices = FirstClassDevices();
    // Entry 1 of the list is A-1, as the list starts with C-3. In UID order A-1 comes first, which
    // is why the command below asks for number 1.
    devices[1].openResult = kDeviceFailedToStart;
    TestDeviceClass::SetDevices(devices);
    // The name comes out before the device is opened, so the reply holds both lines, unlike for a
    // number without a device, where "Failed." stands alone.
    EXPECT_EQ(Run(u"zunaudiodevice.SelectDevice 1"), UTF16String(u"Selecting Alpha\r\nFailed.\r\n"));
    EXPECT_EQ(Selected().first, 0u);
}

// ---------------------------------------------------------------------------------------------
// SelectMultiDevice

class SelectMultiDeviceCommandTest : public ConsoleTest, public ::testing::WithParamInterface<ReplyCase> {};

// Covers refusals alone, so it compares with an empty selection directly and does not use the
// class and UID columns of the table.
TEST_P(SelectMultiDeviceCommandTest, RefusesBadArgumentsWithoutSelecting)
{
    const ReplyCase& c = GetParam();
    EXPECT_EQ(Run(c.line), UTF16String(c.reply));
    EXPECT_EQ(Selected(), std::make_pair(0u, UTF16String()));
    EXPECT_EQ(recorder.messages.size(), 0u);
}

constexpr const char16_t* kMultiUsage = u"zunaudiodevice.SelectMultiDevice index index input_is_master\r\n";

// The rows with a bad flag use the devices 1 and 2, a pair that works with the flag 0 in the test
// further down, so nothing but the flag can be the cause. In the same way, each row with a bad
// index has one good index beside it.
INSTANTIATE_TEST_SUITE_P(
    Arguments, SelectMultiDeviceCommandTest,
    ::testing::Values(
        // Input of the first class, output of the second: a stacked device has one member class.
        ReplyCase{"two_classes", u"zunaudiodevice.SelectMultiDevice 1 4 0", u"Failed.\r\n", 0, u""},
        ReplyCase{"two_classes_reversed", u"zunaudiodevice.SelectMultiDevice 5 2 1", u"Failed.\r\n", 0, u""},
        ReplyCase{"input_missing", u"zunaudiodevice.SelectMultiDevice 7 2 0", u"Failed.\r\n", 0, u""},
        ReplyCase{"output_missing", u"zunaudiodevice.SelectMultiDevice 1 0 0", u"Failed.\r\n", 0, u""},
        ReplyCase{"index_not_a_number", u"zunaudiodevice.SelectMultiDevice abc 2 0", u"Failed.\r\n", 0, u""},
        ReplyCase{"index_huge", u"zunaudiodevice.SelectMultiDevice 1 1e20 0", u"Failed.\r\n", 0, u""},
        ReplyCase{"index_negative", u"zunaudiodevice.SelectMultiDevice -1 2 0", u"Failed.\r\n", 0, u""},
        ReplyCase{"flag_not_a_number", u"zunaudiodevice.SelectMultiDevice 1 2 abc", u"Failed.\r\n", 0, u""},
        ReplyCase{"flag_nan", u"zunaudiodevice.SelectMultiDevice 1 2 nan", u"Failed.\r\n", 0, u""},
        ReplyCase{"flag_huge", u"zunaudiodevice.SelectMultiDevice 1 2 1e20", u"Failed.\r\n", 0, u""},
        ReplyCase{"missing", u"zunaudiodevice.SelectMultiDevice", kMultiUsage, 0, u""},
        ReplyCase{"too_few", u"zunaudiodevice.SelectMultiDevice 1 2", kMultiUsage, 0, u""},
        ReplyCase{"extra", u"zunaudiodevice.SelectMultiDevice 1 2 0 1", kMultiUsage, 0, u""},
        ReplyCase{"leading_blank", u"zunaudiodevice.SelectMultiDevice  1 2 0", kMultiUsage, 0, u""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ConsoleTest, SelectMultiDeviceMakesAStackedDeviceOfTwoDevicesOfOneClass)
{
    // Without the class for stacked devices the command could not succeed, so its absence is
    // reported here and not as a puzzling "Failed." below.
    ASSERT_TRUE(manager->FindClass(kMultiDeviceClassIdentifier));
    // The order is input, output, flag: A-1 becomes the input side, B-2 the output side, and 0
    // makes the output the master.
    EXPECT_EQ(Run(u"zunaudiodevice.SelectMultiDevice 1 2 0"), UTF16String(u"Success.\r\n"));
    const AudioDevicePtr device = Current();
    ASSERT_TRUE(device);
    EXPECT_EQ(device->GetClassID(), kMultiDeviceClassIdentifier);
    EXPECT_EQ(device->GetDeviceUID(true), UTF16String(u"A-1"));
    EXPECT_EQ(device->GetDeviceUID(false), UTF16String(u"B-2"));
    EXPECT_FALSE(device->IsInputMaster());
}

// ---------------------------------------------------------------------------------------------
// Resamplers

TEST_F(ConsoleTest, GetResamplerListNumbersEveryKindAndIgnoresArguments)
{
    // These are the numbers that SetResampler takes. Extra arguments do not lead to a usage text
    // here, unlike with the other commands tested in this file.
    const UTF16String list = u"1. Linear Interpolator\r\n2. Test Resampler\r\n";
    EXPECT_EQ(Run(u"zunaudiodevice.GetResamplerList"), list);
    EXPECT_EQ(Run(u"zunaudiodevice.GetResamplerList 5 abc"), list);
}

TEST_F(ConsoleTest, SetResamplerChoosesByNumberAndIgnoresNumbersWithoutAKind)
{
    auto& registry = AudioDeviceResamplerRegistry::GetInstance();
    const struct {
        const char16_t* line;
        const char16_t* reply;
        unsigned chosen;
    } cases[] = {
        {u"zunaudiodevice.SetResampler 2", u"Now use Test Resampler\r\n", 0x74737420},
        {u"zunaudiodevice.SetResampler 1", u"Now use Linear Interpolator\r\n", kLinearResamplerID},
        {u"zunaudiodevice.SetResampler 2.5", u"Now use Test Resampler\r\n", 0x74737420},
        {u"zunaudiodevice.SetResampler 3", u"", 0x74737420},
        {u"zunaudiodevice.SetResampler 0", u"", 0x74737420},
        {u"zunaudiodevice.SetResampler -1", u"", 0x74737420},
        {u"zunaudiodevice.SetResampler abc", u"", 0x74737420},
        {u"zunaudiodevice.SetResampler 1e20", u"", 0x74737420},
        {u"zunaudiodevice.SetResampler", u"zunaudiodevice.SetResampler index\r\n", 0x74737420},
        {u"zunaudiodevice.SetResampler 1 2", u"zunaudiodevice.SetResampler index\r\n", 0x74737420},
        {u"zunaudiodevice.SetResampler  1", u"zunaudiodevice.SetResampler index\r\n", 0x74737420},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(zuncore::utility::UTF16to8(UTF16String(c.line)));
        EXPECT_EQ(Run(c.line), UTF16String(c.reply));
        EXPECT_EQ(registry.GetResamplerToUse(), c.chosen);
    }
}

// ---------------------------------------------------------------------------------------------
// Sample rate

TEST_F(ConsoleTest, SetSampleRateChangesTheCurrentDevice)
{
    ASSERT_EQ(SelectDevice(kTestDeviceClassID, u"A-1"), kNoError);
    // The starting rate must differ from the requested 44100, or the change could not be seen.
    ASSERT_EQ(Current()->GetSampleRate(), 48000.0f);
    EXPECT_EQ(Run(u"IO.Audio.SetSampleRate 44100"), UTF16String(u"Success.\r\n"));
    EXPECT_EQ(Current()->GetSampleRate(), 44100.0f);
    EXPECT_EQ(Selected(), std::make_pair(kTestDeviceClassID, UTF16String(u"A-1")));
}

TEST_F(ConsoleTest, SetSampleRateReportsTheFailureOfTheDevice)
{
    ASSERT_EQ(SelectDevice(kTestDeviceClassID, u"A-1"), kNoError);
    // The device cannot be opened again at the new rate.
    auto devices = FirstClassDevices();
    // Entry 1 is A-1, the device selected above. It was opened before this list took effect, so
    // the failure hits the reopening and not the first selection.
    devices[1].openResult = kDeviceFailedToOpen;
    TestDeviceClass::SetDevices(devices);
    EXPECT_EQ(Run(u"IO.Audio.SetSampleRate 44100"), UTF16String(u"Failed.\r\n"));
}

TEST_F(ConsoleTest, SetSampleRateRefusesWhatIsNoFinitePositiveRate)
{
    ASSERT_EQ(SelectDevice(kTestDeviceClassID, u"A-1"), kNoError);
    // Kept so that the comparison at the end shows the very same object, not a new device opened
    // with the same UID and rate.
    const AudioDevicePtr before = Current();
    const char16_t* usage = u"IO.Audio.SetSampleRate <sample rate>\r\n";
    const struct {
        const char16_t* line;
        const char16_t* reply;
    } cases[] = {
        {u"IO.Audio.SetSampleRate abc", u"Failed.\r\n"},   {u"IO.Audio.SetSampleRate nan", u"Failed.\r\n"},
        {u"IO.Audio.SetSampleRate inf", u"Failed.\r\n"},   {u"IO.Audio.SetSampleRate -48000", u"Failed.\r\n"},
        {u"IO.Audio.SetSampleRate 0", u"Failed.\r\n"},     {u"IO.Audio.SetSampleRate 1e39", u"Failed.\r\n"},
        {u"IO.Audio.SetSampleRate 1e-50", u"Failed.\r\n"}, {u"IO.Audio.SetSampleRate", usage},
        {u"IO.Audio.SetSampleRate 44100 48000", usage},    {u"IO.Audio.SetSampleRate  44100", usage},
    };
    // The selection above has already produced messages; without clearing them, a count of 0
    // afterwards could not be expected.
    recorder.Clear();
    for (const auto& c : cases) {
        SCOPED_TRACE(zuncore::utility::UTF16to8(UTF16String(c.line)));
        EXPECT_EQ(Run(c.line), UTF16String(c.reply));
    }
    // Nothing reached the device: no group change, the same device at its rate.
    EXPECT_EQ(recorder.messages.size(), 0u);
    EXPECT_EQ(Current(), before);
    EXPECT_EQ(Current()->GetSampleRate(), 48000.0f);
}

TEST_F(ConsoleTest, SelectSingleDeviceAndSetSampleRateDecodesTheUIDAndSetsTheRate)
{
    // The arguments are class id, UID and rate. "B%2D2" is decoded to "B-2", and a UID without
    // escapes passes unchanged. The second row starts from the state the first one left, so it
    // also covers changing class and rate together.
    const struct {
        UTF16String line;
        std::uint32_t classId;
        const char16_t* uid;
        float rate;
    } cases[] = {
        {u"zunaudiodevice.SelectSingleDeviceAndSetSampleRate " + Decimal(kTestDeviceClassID) + u" B%2D2 44100",
         kTestDeviceClassID, u"B-2", 44100.0f},
        {u"zunaudiodevice.SelectSingleDeviceAndSetSampleRate " + Decimal(kSecondClassID) + u" Y-5 48000.0",
         kSecondClassID, u"Y-5", 48000.0f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(zuncore::utility::UTF16to8(c.line));
        EXPECT_EQ(Run(c.line), UTF16String(u"Success.\r\n"));
        EXPECT_EQ(Selected(), std::make_pair(c.classId, UTF16String(c.uid)));
        EXPECT_EQ(Current()->GetSampleRate(), c.rate);
    }
}

TEST_F(ConsoleTest, SelectSingleDeviceAndSetSampleRateFailsForAnUnknownDevice)
{
    const UTF16String prefix = u"zunaudiodevice.SelectSingleDeviceAndSetSampleRate ";
    // First a known class without such a UID, then a class id that is not registered. Both
    // arguments are well formed, so the failure comes from the lookup.
    EXPECT_EQ(Run(prefix + Decimal(kTestDeviceClassID) + u" NOPE 44100"), UTF16String(u"Failed.\r\n"));
    EXPECT_EQ(Run(prefix + u"1234 A-1 44100"), UTF16String(u"Failed.\r\n"));
    EXPECT_EQ(Selected().first, 0u);
}

TEST_F(ConsoleTest, SelectSingleDeviceAndSetSampleRateChecksEveryArgumentBeforeSelecting)
{
    // Ends with the one blank that separates the command from its arguments. The row that adds
    // another blank therefore has an empty first token, four in all, and gets the usage text.
    const UTF16String prefix = u"zunaudiodevice.SelectSingleDeviceAndSetSampleRate ";
    const UTF16String id = Decimal(kTestDeviceClassID);
    // Compared character by character, including the two blanks before the last argument.
    const UTF16String usage = u"zunaudiodevice.SelectSingleDeviceAndSetSampleRate classID[four carachter code as "
                              u"number] deviceUID[decoded string]  sampleRate[number]\r\n";
    const struct {
        UTF16String arguments;
        UTF16String reply;
    } cases[] = {
        {u"abc A-1 44100", u"Failed.\r\n"},     {u"-5 A-1 44100", u"Failed.\r\n"},
        {u"1e20 A-1 44100", u"Failed.\r\n"},    {u"nan A-1 44100", u"Failed.\r\n"},
        {id + u" A-1 nan", u"Failed.\r\n"},     {id + u" A-1 0", u"Failed.\r\n"},
        {id + u" A-1 -44100", u"Failed.\r\n"},  {id + u" A-1 abc", u"Failed.\r\n"},
        {id + u" A-1 1e39", u"Failed.\r\n"},    {id + u" A-1", usage},
        {id + u" A-1 44100 1", usage},          {u" " + id + u" A-1 44100", usage},
    };
    // The rows with a bad rate name a class and a device that exist. If the device were selected
    // before the rate was checked, A-1 would be current afterwards.
    for (const auto& c : cases) {
        SCOPED_TRACE(zuncore::utility::UTF16to8(c.arguments));
        EXPECT_EQ(Run(prefix + c.arguments), c.reply);
    }
    EXPECT_EQ(Run(u"zunaudiodevice.SelectSingleDeviceAndSetSampleRate"), usage);
    // One check behind the loop is enough, as nothing in between resets the selection or the
    // messages.
    EXPECT_EQ(Selected().first, 0u);
    EXPECT_EQ(recorder.messages.size(), 0u);
}

// ---------------------------------------------------------------------------------------------
// Percent decoding

TEST(PercentDecodeTest, EveryPercentAndUpToTwoCharactersBecomeOneByte)
{
    // A percent sign takes up to two following characters with it, whatever they are, and the hex
    // digits at their start make the byte. In "%4G" the G ends the number at 4 and is swallowed.
    // In "%%41" the second percent sign and the 4 are taken, giving 0, and just the "1" is left.
    // The expected zero bytes are built by count because a plain literal would end at the zero.
    const struct {
        UTF8String in;
        UTF8String out;
    } cases[] = {
        {"A%2DB", "A-B"},
        {"%41%42", "AB"},
        {"%4G", UTF8String(1, '\x04')},
        {"x%4Gy", UTF8String("x\x04y")},
        {"%4", UTF8String(1, '\x04')},
        {"%ff%FF", UTF8String("\xFF\xFF")},
        // Decoded bytes are not read again.
        {"%2541", "%41"},
        // Without a hex digit the byte is 0.
        {"%", UTF8String(1, '\0')},
        {"ab%", UTF8String("ab") + UTF8String(1, '\0')},
        {"%GZ1", UTF8String(1, '\0') + UTF8String("1")},
        {"%%41", UTF8String(1, '\0') + UTF8String("1")},
        {"plain", "plain"},
        {"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(PercentDecode(c.in), c.out);
    }
}

TEST(PercentDecodeTest, DeviceUIDsAreDecodedAsUTF8)
{
    // Braces and hyphens may be escaped or written plainly in the same UID; both forms give the
    // same text.
    EXPECT_EQ(DecodeDeviceUID(u"{0.0.1.00000000}.%7Babc%2Ddef%7D"), UTF16String(u"{0.0.1.00000000}.{abc-def}"));
    // The bytes are decoded first and read as UTF-8 afterwards, so the two bytes C3 and A9 become
    // the single character U+00E9. Turning each byte into a character of its own would give two.
    EXPECT_EQ(DecodeDeviceUID(u"caf%C3%A9"), UTF16String(u"caf\u00E9"));
    // A character outside ASCII that is not escaped survives beside an escape. Writing the blank
    // as "%20" matters on the console, where a plain blank would split the UID into two arguments.
    EXPECT_EQ(DecodeDeviceUID(u"\u00E9%20x"), UTF16String(u"\u00E9 x"));
}

} // namespace
