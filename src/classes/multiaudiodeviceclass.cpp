// The stacked device class 'mult': makes stacked devices from MultiDeviceCreateData, lists no
// devices, and answers rate and latency questions through the class of the current members.
#include "manager/audiodevicemgrimpl.h"
#include "classes/multiaudiodevice.h"
#include "classes/nullaudiodevice.h"

#include <zunaudiodevice/audiodevicemgr.h>

#include <zuncore/config/localizer.h>

#include <mutex>

namespace zunaudiodevice {

namespace {

constexpr const char* kClassNameKey = "$$$/Quorbend/IO/Audio/MultiAudioDeviceClass/MultiAudioDevice=Stacked Audio Device";

std::mutex& ClassNameMutex()
{
    static std::mutex sMutex;
    return sMutex;
}

zuncore::UTF16String& ClassName()
{
    static zuncore::UTF16String sName;
    return sName;
}

// The class the current device's members come from: a stacked device's output member (its input
// member without one), a null device's substituted class. Any other device: its own class when
// ownClassOtherwise, else none.
AudioDeviceClassAccessorPtr FindMemberClass(bool ownClassOtherwise)
{
    const AudioDeviceAccessorPtr current = GetCurrentDevice();
    if (!current)
        return {};
    if (const auto* stacked = dynamic_cast<const MultiAudioDevice*>(current.get())) {
        AudioDevicePtr member = stacked->GetOutputMember();
        if (!member)
            member = stacked->GetInputMember();
        return member ? zunaudiodevice::GetDeviceClass(member->GetClassID()) : AudioDeviceClassAccessorPtr();
    }
    if (const auto* null = dynamic_cast<const NullAudioDevice*>(current.get())) {
        std::uint32_t classId = null->GetSubstitutedClassID();
        if (classId == 0)
            classId = null->GetClassID();
        return zunaudiodevice::GetDeviceClass(classId);
    }
    return ownClassOtherwise ? zunaudiodevice::GetDeviceClass(current->GetClassID()) : AudioDeviceClassAccessorPtr();
}

// Registered first among the classes (see AudioDeviceClassRegistry's order keys).
class MultiAudioDeviceClassRegistrar : public AudioDeviceClassCreator<MultiAudioDeviceClass, false> {};

MultiAudioDeviceClassRegistrar sMultiClassCreator;
AudioDeviceClassRegistrar sMultiClassRegistrar(&sMultiClassCreator, kStackedClassRegistrationOrder);

} // namespace

MultiAudioDeviceClass::MultiAudioDeviceClass() : AudioDeviceClass(false)
{
    zuncore::UTF16String name = zuncore::config::Localizer::Get().GetLocalizedString(kClassNameKey);
    std::lock_guard<std::mutex> lock(ClassNameMutex());
    ClassName() = std::move(name);
}

MultiAudioDeviceClass::~MultiAudioDeviceClass()
{
    // Before this class's members go: its devices must not reach it any more.
    DisconnectDevices();
}

std::uint32_t MultiAudioDeviceClass::GetClassID() const { return kMultiDeviceClassIdentifier; }

zuncore::UTF16String MultiAudioDeviceClass::GetClassName() const
{
    std::lock_guard<std::mutex> lock(ClassNameMutex());
    return ClassName();
}

void MultiAudioDeviceClass::GetDeviceInfoMap(DeviceInfoMap&, InputOutputType) {}

ErrorCode MultiAudioDeviceClass::GetDefaultSampleRate(const zuncore::UTF16String& uid, float* out)
{
    const AudioDeviceAccessorPtr current = GetCurrentDevice();
    const auto* stacked = dynamic_cast<const MultiAudioDevice*>(current.get());
    if (!stacked)
        return kUnknown;
    // A stacked device without output member is normal: ask the class of the member there is.
    AudioDevicePtr member = stacked->GetOutputMember();
    if (!member)
        member = stacked->GetInputMember();
    if (!member)
        return kUnknown;
    const AudioDeviceClassAccessorPtr memberClass = zunaudiodevice::GetDeviceClass(member->GetClassID());
    if (!memberClass || memberClass.get() == this)
        return kUnknown;
    return memberClass->GetDefaultSampleRate(uid, out);
}

ErrorCode MultiAudioDeviceClass::GetLatency(std::uint32_t* ms)
{
    const AudioDeviceClassAccessorPtr memberClass = FindMemberClass(false);
    if (memberClass && memberClass.get() != this)
        return memberClass->GetLatency(ms);
    return kDeviceFeatureNotSupported;
}

ErrorCode MultiAudioDeviceClass::SetLatency(int ms)
{
    const AudioDeviceClassAccessorPtr memberClass = FindMemberClass(true);
    if (memberClass && memberClass.get() != this)
        return memberClass->SetLatency(ms);
    return kDeviceFeatureNotSupported;
}

void MultiAudioDeviceClass::CreateDeviceInstance(AudioDevicePtr& out, const AudioDeviceClass::CreateDeviceData& data)
{
    out.reset();
    const auto* stacked = dynamic_cast<const MultiAudioDeviceClass::CreateDeviceData*>(&data);
    if (!stacked)
        return;
    out = AudioDevicePtr(new MultiAudioDevice(stacked->memberClass, stacked->inputDeviceUID, stacked->outputDeviceUID,
                                              stacked->inputIsMaster, stacked->ioBlockSize, stacked->sampleRate,
                                              stacked->inputDeviceName, stacked->outputDeviceName));
}

AudioDevicePtr CreateMultiAudioDevice(const MultiAudioDeviceClass::CreateDeviceData& data)
{
    // The class of the manager's list: when the init configuration disabled 'mult' there is none.
    const AudioDeviceMgrPtr manager = GetManager();
    const AudioDeviceClassPtr stackedClass = manager ? manager->FindClass(kMultiDeviceClassIdentifier) : AudioDeviceClassPtr();
    if (!stackedClass)
        return {};
    AudioDevicePtr device;
    stackedClass->CreateDevice(device, data);
    return device;
}

} // namespace zunaudiodevice
