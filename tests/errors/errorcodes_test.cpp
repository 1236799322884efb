/*
 * Checks the error texts, the device strings and the AudioDeviceError type. Texts go from the
 * Localizer into a map when Build runs, and lookups by code read that map, so a translation shows
 * only after the next build. Device strings bypass the map and follow the Localizer directly. The
 * map and the Localizer outlive a single test, so tests that expect texts build first, and the
 * fixture clears translations afterwards.
 */
#include "library/errorcodes_internal.h"

#include <zuncore/config/localizer.h>

#include <gtest/gtest.h>

#include <climits>
#include <exception>
#include <string>
#include <utility>

using namespace zunaudiodevice;
using zuncore::UTF16String;

namespace {

// Brings UTF-16 results to narrow strings, so they can be compared with the plain literals of
// kEnglish and print readably when a check fails.
std::string ToUTF8(const UTF16String& s)
{
    const zuncore::UTF8String u = zuncore::utility::UTF16to8(s);
    return std::string(u.begin(), u.end());
}

// Copies the code units unchanged into the library's string type, so surrogate pairs stay together
// for the conversion above.
std::string ToUTF8(const std::u16string& s)
{
    return ToUTF8(UTF16String(s.begin(), s.end()));
}

// Set once a test of this process has filled the map.
bool gBuilt = false;

// Tests build through this and not through BuildErrorCodeStrings directly: a build that leaves
// gBuilt false would let EmptyBeforeTheFirstBuild run against a filled map and fail.
void Build()
{
    BuildErrorCodeStrings();
    gBuilt = true;
}

class ErrorTexts : public ::testing::Test {
protected:
    // Runs even after a failed assertion, so no translation leaks into the next test. The map is
    // not rebuilt here: texts built from a translation stay in it until the next Build.
    void TearDown() override { zuncore::config::Localizer::Get().ClearTranslations(); }
};

// Ordered by code without gaps, since EnglishTextsOfAllCodes compares each entry's code with its
// index: kDeviceFailedToOpen, for example, must be entry 7.
const std::pair<ErrorCode, const char*> kEnglish[] = {
    {kNoError, "No error"},
    {kUnknown, "An unknown error occurred."},
    {kNotInitialized, "The audio I/O manager has not been initialized."},
    {kNoDeviceAvailable, "No audio device is available."},
    {kNoOutputDeviceAvailable, "No output device is available."},
    {kNoInputDeviceAvailable, "No input device is available."},
    {kSettingsChanged, "The previous audio device configuration is no longer available."},
    {kDeviceFailedToOpen, "The device could not be opened."},
    {kDeviceFailedToCloseProperly, "The device did not close properly."},
    {kDeviceFailedToStart, "The device did not start."},
    {kDeviceFailedToStop, "The device did not stop."},
    {kDeviceExclusivelyTakenByAnotherProcess,
     "The device is currently in use by another process. Close other applications and attempt to select the "
     "device again."},
    {kDeviceMemoryAllocationFailed, "The allocation of device specific memory could not be completed."},
    {kDeviceSampleRateNotSupported, "The sample rate is not supported by the current audio device."},
    {kDeviceFailedToSetIOBuffersize, "The device buffer size could not be set."},
    {kDeviceFailedToSetSampleRate, "The device sample rate could not be set."},
    {kDeviceFailedToRestart, "The device could not be restarted."},
    {kDeviceFailedToSetClockSource, "The device clock source could not be set."},
    {kDeviceFailedToStartIsAlreadyRunning, "The device is already running."},
    {kDeviceUIDInvalid, "The device identifier is invalid."},
    {kDeviceFeatureNotSupported, "Internal Error: The device does not support this feature."},
    {kParameterOutOfRange, "The parameter is out of range."},
    {kCreateOutputDeviceThreadFailed, "The MME callback thread could not be created."},
    {kSetDeviceThreadPriorityFailed, "The MME callback thread priority could not be set."},
    {kMMEDeviceBadWaveFormat, "MME device bad wave format error."},
    {kMMEDeviceAlreadyAllocated, "The device is currently unavailable because it is already in use."},
    {kMMEDeviceGenericError, "MME device internal error."},
    {kMMEDeviceQueryWaveFormatError, "MME device query wave format error."},
    {kWasapiOutputDeviceMustHaveSameSampleRateError,
     "All of the output devices belonging to the same physical sound card must have the same default sample "
     "rate. Please set them in the control panel."},
    {kNoDevicePropertyInfoValuesError, "Device property not found."},
    {kSevereErrorOccurred, "A severe error has occurred. Please restart the application."},
};

} // namespace

// Needs a process in which nothing has built the texts yet (ctest runs each test on its own).
TEST_F(ErrorTexts, EmptyBeforeTheFirstBuild)
{
    // The map cannot be emptied again from here, so when another test of the process came first
    // this one is skipped, not failed.
    if (gBuilt)
        GTEST_SKIP() << "the texts were built earlier in this process";
    // A lookup in the unfilled map gives an empty string, for a real error as well as for
    // kNoError.
    EXPECT_TRUE(GetDisplayStringFromErrorCode(kDeviceFailedToOpen).empty());
    EXPECT_TRUE(GetDisplayStringFromErrorCode(kNoError).empty());
    EXPECT_TRUE(GetErrorCodeStringMap().empty());
}

TEST_F(ErrorTexts, EnglishTextsOfAllCodes)
{
    Build();
    const auto map = GetErrorCodeStringMap();
    ASSERT_EQ(map.size(), 31u);
    int expectedCode = 0;
    for (const auto& [code, text] : map) // ordered: exactly 0 .. 30
        EXPECT_EQ(code, expectedCode++);
    // Ties the table to the map size checked above: a code added to only one of them breaks either
    // the compilation or the size check.
    static_assert(std::size(kEnglish) == 31);
    int index = 0;
    for (const auto& [code, english] : kEnglish) {
        EXPECT_EQ(code, index++);
        EXPECT_EQ(ToUTF8(GetDisplayStringFromErrorCode(code)), english) << "code " << code;
        // The map and the lookup function must agree on each code. A missing key makes at() throw,
        // which ends the test as a failure.
        EXPECT_EQ(ToUTF8(map.at(code)), english) << "code " << code;
    }
}

TEST_F(ErrorTexts, BufferSizeAndSampleRateTextsAreNotSwapped)
{
    Build();
    // The codes are given as numbers on purpose: 14 and 15 pin the numeric values too, which the
    // enumerator names alone would not do.
    EXPECT_EQ(ToUTF8(GetDisplayStringFromErrorCode(ErrorCode(14))), "The device buffer size could not be set.");
    EXPECT_EQ(ToUTF8(GetDisplayStringFromErrorCode(ErrorCode(15))), "The device sample rate could not be set.");
}

TEST_F(ErrorTexts, ValuesOutsideTheCodesHaveNoText)
{
    // With the map filled, an empty result can only come from the value itself. 31 is the first
    // value past the last code, 30.
    Build();
    for (int value : {31, 32, -1, -31, INT_MAX, INT_MIN})
        EXPECT_TRUE(GetDisplayStringFromErrorCode(static_cast<ErrorCode>(value)).empty()) << value;
}

TEST_F(ErrorTexts, RebuildingReplacesTextsWithoutAddingEntries)
{
    auto& localizer = zuncore::config::Localizer::Get();
    Build();
    // Only two of the 31 texts are translated, so the checks below can also show that an
    // untranslated code keeps its English text.
    localizer.SetTranslation("$$$/Quorbend/IO/Audio/DeviceFailedToSetIOBuffersize", u"Puffergröße");
    localizer.SetTranslation("$$$/Quorbend/IO/Audio/SevereErrorOccurred", u"Schwerer Fehler");
    // The map keeps the old text until the next build.
    EXPECT_EQ(ToUTF8(GetDisplayStringFromErrorCode(kDeviceFailedToSetIOBuffersize)),
              "The device buffer size could not be set.");
    // The second build overwrites the entries in place: the size stays 31 while both translated
    // texts appear.
    Build();
    EXPECT_EQ(GetErrorCodeStringMap().size(), 31u);
    EXPECT_EQ(GetDisplayStringFromErrorCode(kDeviceFailedToSetIOBuffersize), UTF16String(u"Puffergröße"));
    EXPECT_EQ(GetDisplayStringFromErrorCode(kSevereErrorOccurred), UTF16String(u"Schwerer Fehler"));
    EXPECT_EQ(ToUTF8(GetDisplayStringFromErrorCode(kDeviceFailedToSetSampleRate)),
              "The device sample rate could not be set.");

    // Clearing alone would leave the translated texts in the map. The build after it brings the
    // English ones back.
    localizer.ClearTranslations();
    Build();
    EXPECT_EQ(GetErrorCodeStringMap().size(), 31u);
    EXPECT_EQ(ToUTF8(GetDisplayStringFromErrorCode(kDeviceFailedToSetIOBuffersize)),
              "The device buffer size could not be set.");
}

TEST_F(ErrorTexts, DeviceStrings)
{
    // No Build is needed here. The leading blank is part of the text.
    EXPECT_EQ(GetAudioDeviceString(kNotWorkingDeviceString), UTF16String(u" (Not working)"));
    EXPECT_EQ(GetAudioDeviceString(kMultiDeviceString), UTF16String(u"Multi Device"));
    EXPECT_EQ(GetAudioDeviceString(kInternalClockString), UTF16String(u"Internal"));
    // Values that name no device string give an empty one.
    for (int value : {3, -1, 100})
        EXPECT_TRUE(GetAudioDeviceString(static_cast<AudioDeviceStringType>(value)).empty()) << value;

    // Localized on every call: a new translation shows at once.
    zuncore::config::Localizer::Get().SetTranslation("$$$/Quorbend/IO/Audio/AudioDeviceString/MultiDevice",
                                                     u"Mehrfachgerät");
    EXPECT_EQ(GetAudioDeviceString(kMultiDeviceString), UTF16String(u"Mehrfachgerät"));
    // The translation of one string leaves the others as they were.
    EXPECT_EQ(GetAudioDeviceString(kInternalClockString), UTF16String(u"Internal"));
}

TEST(AudioDeviceErrorTest, FieldsCopiesAndCatching)
{
    // Without a text argument the error string is empty.
    const AudioDeviceError plain(kDeviceFailedToStart);
    EXPECT_EQ(plain.GetErrorCode(), kDeviceFailedToStart);
    EXPECT_TRUE(plain.GetErrorString().empty());

    const AudioDeviceError withText(kCreateOutputDeviceThreadFailed, u"thread");
    const AudioDeviceError copy(withText);
    EXPECT_EQ(copy.GetErrorCode(), kCreateOutputDeviceThreadFailed);
    EXPECT_EQ(copy.GetErrorString(), UTF16String(u"thread"));

    // Starts with another code and no text, so the checks show that assignment replaces both
    // fields.
    AudioDeviceError assigned(kNoError);
    assigned = withText;
    EXPECT_EQ(assigned.GetErrorCode(), kCreateOutputDeviceThreadFailed);
    EXPECT_EQ(assigned.GetErrorString(), UTF16String(u"thread"));

    // Thrown by value and caught through its base, as the manager does.
    try {
        throw AudioDeviceError(kDeviceFailedToOpen);
    } catch (const std::exception& e) {
        // The pointer form of the cast gives null for a foreign exception, which the assertion can
        // report, where the reference form would throw.
        const auto* error = dynamic_cast<const AudioDeviceError*>(&e);
        ASSERT_NE(error, nullptr);
        EXPECT_EQ(error->GetErrorCode(), kDeviceFailedToOpen);
    }
}
