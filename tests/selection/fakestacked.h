/*
 * Answers queries about a stacked device from values copied at creation and from two members that
 * a test can replace. The class fills its static record on each stacked creation and obeys its
 * static behaviour switches, so a test sets the switches before selecting and reads the record
 * afterwards.
 */
#pragma once
// A stand-in for the stacked device and its class ('mult'), registered by this test program: the
// class records the creation data it gets and joins two test devices of the member class.
#include "classes/stackeddeviceaccess.h"
#include "support/testaudiodevice.h"

#include <zunaudiodevice/audiodeviceclass.h>

#include <cstdint>

namespace zadtest {

class FakeStackedDevice : public TestAudioDevice, public zunaudiodevice::StackedDeviceAccess {
public:
    FakeStackedDevice(const zunaudiodevice::MultiDeviceCreateData& data, zunaudiodevice::AudioDevicePtr input,
                      zunaudiodevice::AudioDevicePtr output);

    // Either side may be empty, for example when its UID was empty at creation.
    zunaudiodevice::AudioDevicePtr GetMemberDevice(bool input) const override { return input ? mInput : mOutput; }
    std::uint32_t GetMemberClassID() const override { return mMemberClassID; }

    // Both directions give the member class, never 'mult'.
    std::uint32_t GetDeviceClassID(bool) const override { return mMemberClassID; }
    zuncore::UTF16String GetDeviceUID(bool isInput) const override { return isInput ? mInputUID : mOutputUID; }
    zuncore::UTF16String GetDeviceName(bool isInput) const override { return isInput ? mInputName : mOutputName; }
    bool IsInputMaster() const override { return mInputIsMaster; }
    // Compares the UIDs given at creation, so replacing a member with SetMember does not change
    // the answer.
    bool IsSameDevice() const override { return mInputUID == mOutputUID; }

    // Replaces the pointer only. Names, UIDs and the channel counts taken at construction stay as
    // they were.
    void SetMember(bool input, const zunaudiodevice::AudioDevicePtr& member) { (input ? mInput : mOutput) = member; }

private:
    zunaudiodevice::AudioDevicePtr mInput;
    zunaudiodevice::AudioDevicePtr mOutput;
    std::uint32_t mMemberClassID;
    zuncore::UTF16String mInputUID;
    zuncore::UTF16String mOutputUID;
    zuncore::UTF16String mInputName;
    zuncore::UTF16String mOutputName;
    bool mInputIsMaster;
};

class FakeStackedClass : public zunaudiodevice::AudioDeviceClass {
public:
    // The count runs over all stacked creations since the last reset, while the other fields
    // describe only the latest one.
    struct Record {
        int count = 0;
        std::uint32_t memberClassID = 0;
        zuncore::UTF16String inputUID;
        zuncore::UTF16String outputUID;
        bool inputIsMaster = false;
        zuncore::UTF16String inputName;
        zuncore::UTF16String outputName;
        std::uint32_t ioBlockSize = 0;
        float sampleRate = 0.0f;
        bool startDevice = false;
    };
    // What the next creations do.
    struct Behaviour {
        bool makeNothing = false;    // answer no device, without an error
        bool noOutputMember = false; // a device without output member
    };

    FakeStackedClass();
    ~FakeStackedClass() override;

    std::uint32_t GetClassID() const override;
    zuncore::UTF16String GetClassName() const override { return u"Stacked Audio Device"; }
    // Leaves the map as it is, so this class contributes no devices of its own.
    void GetDeviceInfoMap(zunaudiodevice::DeviceInfoMap&, zunaudiodevice::InputOutputType) override {}
    void CreateDevice(zunaudiodevice::AudioDevicePtr& out, const CreateDeviceData& data) override;

    static Record sRecord;
    static Behaviour sBehaviour;
};

} // namespace zadtest
