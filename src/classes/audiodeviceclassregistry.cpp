// The registry of device-class creators, filled by the static registrars of the class sources.
#include <zunaudiodevice/audiodeviceclass.h>

#include <algorithm>

namespace zunaudiodevice {

AudioDeviceClassCreatorBase::~AudioDeviceClassCreatorBase() = default;

AudioDeviceClassRegistry& AudioDeviceClassRegistry::GetInstance()
{
    // Made on first use, so registrars in any source may run in any order at load; never
    // destroyed, so it outlives every static registrar and keeps the creators it was given
    // reachable until the process ends.
    static AudioDeviceClassRegistry* const sRegistry = new AudioDeviceClassRegistry();
    return *sRegistry;
}

AudioDeviceClassRegistry::~AudioDeviceClassRegistry() = default;

void AudioDeviceClassRegistry::Register(AudioDeviceClassCreatorBase* creator)
{
    Register(creator, kAppendedClassRegistrationOrder);
}

void AudioDeviceClassRegistry::Register(AudioDeviceClassCreatorBase* creator, int order)
{
    if (!creator)
        return;
    std::lock_guard<std::mutex> lock(mMutex);
    if (std::find(mCreators.begin(), mCreators.end(), creator) != mCreators.end())
        return;
    // Static initialization order across sources is unspecified; the keys make the order fixed.
    const auto position = std::upper_bound(mOrders.begin(), mOrders.end(), order) - mOrders.begin();
    mCreators.insert(mCreators.begin() + position, creator);
    mOrders.insert(mOrders.begin() + position, order);
}

void AudioDeviceClassRegistry::Unregister(AudioDeviceClassCreatorBase* creator)
{
    std::lock_guard<std::mutex> lock(mMutex);
    const auto found = std::find(mCreators.begin(), mCreators.end(), creator);
    if (found == mCreators.end())
        return;
    mOrders.erase(mOrders.begin() + (found - mCreators.begin()));
    mCreators.erase(found);
}

void AudioDeviceClassRegistry::CreateDeviceClasses(std::vector<AudioDeviceClassPtr>& out,
                                                   const std::function<bool(std::uint32_t const& classId)>& predicate)
{
    Creators creators;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        creators = mCreators;
    }
    for (AudioDeviceClassCreatorBase* creator : creators) {
        AudioDeviceClassPtr created = creator->Create();
        if (!created)
            continue;
        const std::uint32_t classId = created->GetClassID();
        if (predicate(classId))
            out.push_back(created);
        // A rejected class goes here, right after its constructor ran.
    }
}

AudioDeviceClassRegistry::Creators::const_iterator AudioDeviceClassRegistry::Begin() const { return mCreators.begin(); }
AudioDeviceClassRegistry::Creators::const_iterator AudioDeviceClassRegistry::End() const { return mCreators.end(); }

AudioDeviceClassRegistrar::AudioDeviceClassRegistrar(AudioDeviceClassCreatorBase* creator)
{
    AudioDeviceClassRegistry::GetInstance().Register(creator);
}

AudioDeviceClassRegistrar::AudioDeviceClassRegistrar(AudioDeviceClassCreatorBase* creator, int order)
{
    AudioDeviceClassRegistry::GetInstance().Register(creator, order);
}

} // namespace zunaudiodevice
