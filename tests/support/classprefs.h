#pragma once
// What the tests of the Windows classes' preferences share: the common fields of a stored record,
// their comparison, and default-device answers that say which one was asked for and count the
// questions.
#include <zunaudiodevice/audiodeviceclass.h>

#include <zuncore/utility/strings.h>

#include <boost/function.hpp>

#include <gtest/gtest.h>

namespace zadtest {

// The devices ("In: mic", "Out: speakers" with the UIDs given), input as master, 96000 Hz.
inline void SetStoredCommonPrefs(zunaudiodevice::AudioDeviceClassPrefs& prefs, const char16_t* inputUID,
                                 const char16_t* outputUID)
{
    prefs.inputDeviceUID = inputUID;
    prefs.inputDeviceName = u"In: mic";
    prefs.outputDeviceUID = outputUID;
    prefs.outputDeviceName = u"Out: speakers";
    prefs.inputIsMaster = true;
    prefs.sampleRate = 96000.0f;
}

inline void ExpectSameCommonPrefs(const zunaudiodevice::AudioDeviceClassPrefs& a,
                                  const zunaudiodevice::AudioDeviceClassPrefs& b)
{
    EXPECT_EQ(a.inputDeviceUID, b.inputDeviceUID);
    EXPECT_EQ(a.inputDeviceName, b.inputDeviceName);
    EXPECT_EQ(a.outputDeviceUID, b.outputDeviceUID);
    EXPECT_EQ(a.outputDeviceName, b.outputDeviceName);
    EXPECT_EQ(a.inputIsMaster, b.inputIsMaster);
    EXPECT_EQ(a.sampleRate, b.sampleRate);
}

// Defaults "default-in-uid", "default-out-name" and so on; asked counts the calls.
struct CountedDefaults {
    int asked = 0;
    boost::function<zuncore::UTF16String(bool isInput, bool isUID)> Function()
    {
        return [this](bool isInput, bool isUID) {
            ++asked;
            return zuncore::UTF16String(isInput ? u"default-in-" : u"default-out-") + (isUID ? u"uid" : u"name");
        };
    }
};

} // namespace zadtest
