/*
 * Builds a fake stacked device from up to two member devices and keeps a copy of the latest
 * creation data. CreateDevice stores that record first, then makes the members through the member
 * class in the data, joins them and opens the result. The record and the behaviour switches are
 * static, so they survive from one test to the next until something resets them.
 */
#include "fakestacked.h"

#include <zunaudiodevice/errorcodes.h>

using namespace zunaudiodevice;

namespace zadtest {

namespace {

// A missing member counts as 0 channels. Sample rate and block size come from the output member
// alone, so without one they keep the Config defaults.
TestAudioDevice::Config StackedConfig(const MultiDeviceCreateData& data, const AudioDevicePtr& input,
                                      const AudioDevicePtr& output)
{
    TestAudioDevice::Config config;
    config.uid = data.outputDeviceUID;
    config.name = u"Multi Device";
    config.classID = MakeClassIdentifier('m', 'u', 'l', 't');
    config.inputs = input ? input->GetNumberOfChannels(true) : 0;
    config.outputs = output ? output->GetNumberOfChannels(false) : 0;
    if (output) {
        config.sampleRate = output->GetSampleRate();
        config.blockSize = output->GetIOBlockSize();
    }
    return config;
}

// An empty UID or a missing member class gives an empty pointer, not an error. The caller treats
// that as an absent member.
AudioDevicePtr CreateMember(const MultiDeviceCreateData& data, const zuncore::UTF16String& uid)
{
    AudioDevicePtr member;
    if (uid.empty() || !data.memberClass)
        return member;
    AudioDeviceClass::CreateDeviceData memberData;
    memberData.deviceUID = uid;
    memberData.ioBlockSize = data.ioBlockSize;
    memberData.sampleRate = data.sampleRate;
    memberData.startDevice = true;
    data.memberClass->CreateDevice(member, memberData);
    return member;
}

// Ahead of the library's own stacked class, so that the manager finds this one.
AudioDeviceClassRegistrar sRegistrar(new AudioDeviceClassCreator<FakeStackedClass, false>(),
                                     static_cast<int>(kStackedClassRegistrationOrder) - 1);

} // namespace

// The base class is initialised before mInput and mOutput, so StackedConfig reads both pointers
// before they are moved from.
FakeStackedDevice::FakeStackedDevice(const MultiDeviceCreateData& data, AudioDevicePtr input, AudioDevicePtr output)
    : TestAudioDevice(StackedConfig(data, input, output)), mInput(std::move(input)), mOutput(std::move(output)),
      mMemberClassID(data.memberClass ? data.memberClass->GetClassID() : 0), mInputUID(data.inputDeviceUID),
      mOutputUID(data.outputDeviceUID), mInputName(data.inputDeviceName), mOutputName(data.outputDeviceName),
      mInputIsMaster(data.inputIsMaster)
{
}

FakeStackedClass::Record FakeStackedClass::sRecord;
FakeStackedClass::Behaviour FakeStackedClass::sBehaviour;

FakeStackedClass::FakeStackedClass() : AudioDeviceClass(false) {}
FakeStackedClass::~FakeStackedClass() = default;

std::uint32_t FakeStackedClass::GetClassID() const { return MakeClassIdentifier('m', 'u', 'l', 't'); }

void FakeStackedClass::CreateDevice(AudioDevicePtr& out, const CreateDeviceData& data)
{
    // Cleared first, so that the early returns hand back no device.
    out.reset();
    const auto* stacked = dynamic_cast<const MultiDeviceCreateData*>(&data);
    if (!stacked)
        return;
    Record record;
    record.count = sRecord.count + 1;
    record.memberClassID = stacked->memberClass ? stacked->memberClass->GetClassID() : 0;
    record.inputUID = stacked->inputDeviceUID;
    record.outputUID = stacked->outputDeviceUID;
    record.inputIsMaster = stacked->inputIsMaster;
    record.inputName = stacked->inputDeviceName;
    record.outputName = stacked->outputDeviceName;
    record.ioBlockSize = stacked->ioBlockSize;
    record.sampleRate = stacked->sampleRate;
    record.startDevice = stacked->startDevice;
    // Stored before anything is made, so a creation that yields nothing or throws still counts.
    sRecord = record;
    if (sBehaviour.makeNothing)
        return;

    const AudioDevicePtr input = CreateMember(*stacked, stacked->inputDeviceUID);
    const AudioDevicePtr output = sBehaviour.noOutputMember ? AudioDevicePtr() : CreateMember(*stacked, stacked->outputDeviceUID);
    AudioDevicePtr device(new FakeStackedDevice(*stacked, input, output));
    const ErrorCode opened = device->Open();
    // The out parameter is assigned only after a successful open, so it is still empty when this
    // throws.
    if (opened != kNoError)
        throw AudioDeviceError(opened);
    out = device;
}

} // namespace zadtest
