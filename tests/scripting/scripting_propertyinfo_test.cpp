// "AudioDevicePropertyInfo" as an engine drives it: the record a class fills, as flags and display
// strings, the same under any process locale.
#include "scriptingtest.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdio>
#include <locale>
#include <string>

namespace zadtest {
namespace {

using namespace zunscripting;
using zunaudiodevice::AudioDeviceProperty;
using zunaudiodevice::scripting::AudioDevicePropertyInfoObject;
using Strings = Value::StringVector;

// What the engine reads of one property object.
struct Reading {
    // The initial values here and below are what an object without a record reads as. NoRecord
    // relies on them, so a changed default changes that expectation.
    int property = 0;
    bool shared = false, available = false, mutable_ = false;
    bool hasValue = false, hasDefaultValue = false, hasMinMaxValues = false, hasValueList = false;
    zuncore::UTF16String value, defaultValue;
    Strings minMaxValues, valueList;

    // Compares all fields. A new field has to be added here, in Read and in PrintTo, or a
    // difference in it goes unnoticed.
    bool operator==(const Reading& o) const
    {
        return property == o.property && shared == o.shared && available == o.available && mutable_ == o.mutable_ &&
               hasValue == o.hasValue && hasDefaultValue == o.hasDefaultValue &&
               hasMinMaxValues == o.hasMinMaxValues && hasValueList == o.hasValueList && value == o.value &&
               defaultValue == o.defaultValue && minMaxValues == o.minMaxValues && valueList == o.valueList;
    }
};

// GoogleTest finds this overload through the namespace of Reading and uses it when an EXPECT_EQ
// fails. The flags print as digits, so the sample rate record shows as flags 111 has 1111.
void PrintTo(const Reading& r, std::ostream* os)
{
    // The strings are converted to UTF-8 because the stream takes char.
    const auto list = [&](const Strings& strings) {
        *os << "[";
        for (const auto& s : strings)
            *os << " " << zuncore::utility::UTF16to8(s);
        *os << " ]";
    };
    *os << "{property " << r.property << ", flags " << r.shared << r.available << r.mutable_ << " has " << r.hasValue
        << r.hasDefaultValue << r.hasMinMaxValues << r.hasValueList << ", value \""
        << zuncore::utility::UTF16to8(r.value) << "\", default \"" << zuncore::utility::UTF16to8(r.defaultValue)
        << "\", minmax ";
    list(r.minMaxValues);
    *os << ", list ";
    list(r.valueList);
    *os << "}";
}

// Reads each member by its script name and catches nothing, so a member that raises a script error
// fails the test and does not pass for an empty value.
Reading Read(const ScriptEngine& engine, const ScriptObjectPtr& info)
{
    Reading r;
    r.property = engine.Get(info, "devicePropertyID").GetInt32();
    r.shared = engine.Get(info, "shared").GetBool();
    r.available = engine.Get(info, "available").GetBool();
    r.mutable_ = engine.Get(info, "mutable").GetBool();
    r.hasValue = engine.Get(info, "hasValue").GetBool();
    r.hasDefaultValue = engine.Get(info, "hasDefaultValue").GetBool();
    r.hasMinMaxValues = engine.Get(info, "hasMinMaxValues").GetBool();
    r.hasValueList = engine.Get(info, "hasValueList").GetBool();
    r.value = engine.Get(info, "value").GetString();
    r.defaultValue = engine.Get(info, "defaultValue").GetString();
    r.minMaxValues = engine.Get(info, "minMaxValues").GetStringVector();
    r.valueList = engine.Get(info, "valueList").GetStringVector();
    return r;
}

// The property number comes through even when there is no record, also for 7 or -1; the other
// fields keep their defaults.
Reading NoRecord(int property)
{
    Reading r;
    r.property = property;
    return r;
}

// A decimal comma for the C++ locale, and the German C locale when the system has one.
class GermanLocale {
public:
    GermanLocale()
    {
        // A null argument only asks for the current locale. The result is copied into a string
        // because a later setlocale call may overwrite it.
        const char* old = std::setlocale(LC_ALL, nullptr);
        mOldC = old ? old : "C";
        // The new locale owns the facet and deletes it. Since this locale has no name, the C
        // locale cannot be counted on to follow it and is set separately below.
        std::locale::global(std::locale(std::locale::classic(), new CommaPunct));
        // Locale names differ between systems, so the first one accepted wins. A refused name
        // returns null and changes nothing; if all are refused, name_ stays empty and only the C++
        // locale has the comma.
        for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "German_Germany.1252", "de-DE"})
            if (std::setlocale(LC_ALL, name)) {
                name_ = name;
                break;
            }
    }
    // Both locales belong to the whole process, so both are put back, also when an assertion
    // leaves the test early.
    ~GermanLocale()
    {
        std::setlocale(LC_ALL, mOldC.c_str());
        std::locale::global(mOldGlobal);
    }
    const std::string& Name() const { return name_; }

private:
    struct CommaPunct : std::numpunct<char> {
        // Only the decimal point changes. Digit grouping stays off as in the base class, so 44100
        // would look the same and 0.5 is the kind of value that shows a leak.
        char do_decimal_point() const override { return ','; }
    };
    // A default-constructed std::locale is a copy of the current global one. As a member it is
    // made before the constructor body replaces the global locale, so it holds the old one.
    std::locale mOldGlobal;
    std::string mOldC;
    std::string name_;
};

class ScriptPropertyInfoTest : public LibraryFixture {
protected:
    // Gives the four properties different mixes of flags, values and types, so that a mix-up
    // between them shows. Expected has to be kept in step with these numbers.
    void Configure(TestDeviceClassConfig& config) const override
    {
        config.sampleRateRecord.shared = true;
        config.sampleRateRecord.value = 44100.0f;
        config.sampleRateRecord.defaultValue = 0.5f;
        // The first number is larger than the second, so the expected strings also show that the
        // pair is passed on as given and not sorted.
        config.sampleRateRecord.minMax = {{0.1f, 1e-5f}};
        // Mixes whole numbers, a fraction, a very small number and one with more digits than a
        // float can hold.
        config.sampleRateRecord.valueList = {{44100.0f, 192000.0f, 0.1f, 1e-5f, 123456789.0f}};
        config.ioBlockSizeRecord.mutable_ = false;
        config.ioBlockSizeRecord.value = 512;
        config.ioBlockSizeRecord.minMax = {{-16, 8192}};
        config.ioBlockSizeRecord.valueList = {{64, 128}};
        config.defaultIOBlockSize = 1024; // the block-size default
        // The record is optional and has to be created before the arrow lines can write into it.
        // It gets a value but no default, limits or list, so just one of its has flags is expected
        // to be set.
        config.latencyRecord = TestPropertyRecord<int>{};
        config.latencyRecord->available = false;
        config.latencyRecord->value = 12;
        config.exclusiveModeRecord = TestPropertyRecord<bool>{};
        config.exclusiveModeRecord->value = true;
        config.exclusiveModeRecord->defaultValue = false;
        config.exclusiveModeRecord->minMax = {{false, true}};
        config.exclusiveModeRecord->valueList = {{true, false}};
    }

    // Asks the class again at each call. An object made after SetConfig shows the new
    // configuration, while one made earlier keeps what it read.
    ScriptObjectPtr PropertyInfo(std::uint32_t classId, int property) const
    {
        return engine.Call(ScriptClassObject(classId), "propertyInfo", {Value(property)}).GetScriptObject();
    }

    // The position in the vector is the property number, which the tests use as the index.
    static std::vector<Reading> Expected()
    {
        Reading rate;
        rate.property = 0;
        rate.shared = rate.available = rate.mutable_ = true;
        rate.hasValue = rate.hasDefaultValue = rate.hasMinMaxValues = rate.hasValueList = true;
        rate.value = u"44100";
        rate.defaultValue = u"0.5";
        // The floats are written with up to 12 significant digits and no trailing zeros. The float
        // nearest to 0.1 is 0.100000001490116, which gives 0.10000000149, and 1e-5 gives
        // 9.99999974738e-06 in the same way.
        rate.minMaxValues = {u"0.10000000149", u"9.99999974738e-06"};
        // 123456789 does not fit a float exactly; the nearest one is 123456792, and that is what
        // the string shows.
        rate.valueList = {u"44100", u"192000", u"0.10000000149", u"9.99999974738e-06", u"123456792"};

        Reading block;
        block.property = 1;
        block.available = true;
        block.hasValue = block.hasDefaultValue = block.hasMinMaxValues = block.hasValueList = true;
        block.value = u"512";
        // This default comes from defaultIOBlockSize in the configuration, as the block size
        // record sets none of its own.
        block.defaultValue = u"1024";
        block.minMaxValues = {u"-16", u"8192"};
        block.valueList = {u"64", u"128"};

        // The value is there although available is false: the has flags do not depend on the other
        // flags.
        Reading latency;
        latency.property = 2;
        latency.mutable_ = true;
        latency.hasValue = true;
        latency.value = u"12";

        Reading exclusive;
        exclusive.property = 3;
        exclusive.available = exclusive.mutable_ = true;
        exclusive.hasValue = exclusive.hasDefaultValue = exclusive.hasMinMaxValues = exclusive.hasValueList = true;
        exclusive.value = u"true";
        exclusive.defaultValue = u"false";
        exclusive.minMaxValues = {u"false", u"true"};
        // Inside the list a bool reads as 1 or 0, while value, default and limits read as true or
        // false.
        exclusive.valueList = {u"1", u"0"};
        return {rate, block, latency, exclusive};
    }

    ScriptEngine engine;
};

TEST_F(ScriptPropertyInfoTest, RecordsReadAsFlagsAndStrings)
{
    const std::vector<Reading> expected = Expected();
    for (int property = 0; property < 4; ++property) {
        SCOPED_TRACE(property);
        const ScriptObjectPtr info = PropertyInfo(kTestDeviceClassID, property);
        ASSERT_TRUE(info);
        EXPECT_TRUE(info->IsObjectOwner());
        EXPECT_EQ(Read(engine, info), expected[property]);
    }
}

TEST_F(ScriptPropertyInfoTest, TheStringsIgnoreTheProcessLocale)
{
    const std::vector<Reading> expected = Expected();
    // Has to live until the end of the loop, as its destructor puts the old locales back.
    GermanLocale german;
    if (!german.Name().empty()) {
        char text[16];
        // Proves that the comma is really in force, or the loop below could pass without testing
        // anything. On a system without a German locale this check is skipped and the C++ locale
        // alone is tested.
        std::snprintf(text, sizeof text, "%.1f", 0.5);
        EXPECT_STREQ(text, "0,5") << "the C locale " << german.Name() << " is in force";
    }
    for (int property = 0; property < 4; ++property) {
        SCOPED_TRACE(property);
        EXPECT_EQ(Read(engine, PropertyInfo(kTestDeviceClassID, property)), expected[property]);
    }
}

TEST_F(ScriptPropertyInfoTest, WithoutARecordEverythingIsEmpty)
{
    EXPECT_EQ(Read(engine, PropertyInfo(kNoSuchClassID, 0)), NoRecord(0)) << "an unknown class";
    EXPECT_EQ(Read(engine, PropertyInfo(kTestDeviceClassID, 7)), NoRecord(7)) << "an unknown property";
    EXPECT_EQ(Read(engine, PropertyInfo(kTestDeviceClassID, -1)), NoRecord(-1)) << "a negative property";
    // This object reads property 0, the number of the sample rate, yet has none of that record's
    // values.
    EXPECT_EQ(Read(engine, ScriptObjectFactory::CreateObject("AudioDevicePropertyInfo")), NoRecord(0))
        << "made by the default constructor, never initialized";

    // A class that leaves the record as it was made.
    TestDeviceClassConfig config = TestDeviceClass::GetConfig();
    // Starts from the current configuration because SetConfig replaces the whole of it. Property 3
    // had all its has flags set before, so an empty reading comes from the reset.
    config.exclusiveModeRecord.reset();
    TestDeviceClass::SetConfig(config);
    EXPECT_EQ(Read(engine, PropertyInfo(kTestDeviceClassID, 3)), NoRecord(3));
}

TEST_F(ScriptPropertyInfoTest, InitializeForAnUnknownClassKeepsTheRecordAndCopiesShareIt)
{
    const std::vector<Reading> expected = Expected();
    const ScriptObjectPtr made = ScriptObjectFactory::CreateObject("AudioDevicePropertyInfo");
    auto& info = dynamic_cast<AudioDevicePropertyInfoObject&>(*made);
    info.Initialize(kTestDeviceClassID, zunaudiodevice::kPropertySampleRate);
    // Made while the record is filled, so both objects refer to the same one from here on.
    const ScriptObjectPtr copy(new AudioDevicePropertyInfoObject(info));

    // The class changes its answer: the record was read once.
    TestDeviceClass::SetConfig(TestDeviceClassConfig());
    EXPECT_EQ(Read(engine, copy), expected[0]);

    // Three calls in all: the first fills the record, this one finds no class and leaves it alone,
    // and the next one replaces it.
    info.Initialize(kNoSuchClassID, zunaudiodevice::kPropertySampleRate);
    EXPECT_EQ(info.GetValue(), u"44100") << "the old record stays";
    info.Initialize(kTestDeviceClassID, zunaudiodevice::kPropertySampleRate);
    // The default configuration has no sample rate value, so a false here shows that the class was
    // asked again.
    EXPECT_FALSE(info.HasValue()) << "a known class gives a fresh record";
    // Initialize therefore has to put a new record in place and must not write into the old one,
    // which the copy still uses.
    EXPECT_EQ(Read(engine, copy), expected[0]) << "the copy keeps the record it shares";
}

TEST_F(ScriptPropertyInfoTest, EqualObjectsGiveTheSameStringsForTheSameProperty)
{
    // Block size and latency with the same values.
    TestDeviceClassConfig config = TestDeviceClass::GetConfig();
    config.latencyRecord = config.ioBlockSizeRecord;
    // The block size default is not part of the copied record, so it is set by hand to make all
    // strings of the two properties equal.
    config.latencyRecord->defaultValue = 1024;
    TestDeviceClass::SetConfig(config);

    const ScriptObjectPtr block = PropertyInfo(kTestDeviceClassID, 1);
    const ScriptObjectPtr latency = PropertyInfo(kTestDeviceClassID, 2);
    // Makes sure the strings really match, so that the property number is what tells the two
    // objects apart in the table.
    ASSERT_EQ(engine.Get(block, "value"), engine.Get(latency, "value"));
    ASSERT_EQ(engine.Get(block, "valueList"), engine.Get(latency, "valueList"));

    // Changed just long enough to make otherBlock. The value then goes back to 512 with available
    // off, so the first row of the table compares objects that differ in a flag and still expects
    // them to be equal.
    config.ioBlockSizeRecord.value = 256;
    TestDeviceClass::SetConfig(config);
    const ScriptObjectPtr otherBlock = PropertyInfo(kTestDeviceClassID, 1);
    config.ioBlockSizeRecord.value = 512;
    config.ioBlockSizeRecord.available = false; // flags are not compared
    TestDeviceClass::SetConfig(config);

    // Without records the property number alone decides: 1 and 9 differ, while 1 and 1 are equal.
    ExpectEqualities({
        {"the same class and property", block, PropertyInfo(kTestDeviceClassID, 1), true},
        {"a copy", block,
         ScriptObjectPtr(new AudioDevicePropertyInfoObject(dynamic_cast<AudioDevicePropertyInfoObject&>(*block))), true},
        {"properties 1 and 2 with equal strings", block, latency, false},
        {"another value", block, otherBlock, false},
        {"two objects without record", PropertyInfo(kNoSuchClassID, 1), PropertyInfo(kTestDeviceClassID, 9), false},
        {"no records, one property", PropertyInfo(kNoSuchClassID, 1), PropertyInfo(kNoSuchClassID, 1), true},
        {"a class object", block, ScriptClassObject(kTestDeviceClassID), false},
        {"nothing", block, ScriptObjectPtr(), false},
    });
}

} // namespace
} // namespace zadtest
