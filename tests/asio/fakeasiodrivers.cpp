/*
 * Builds the driver list from scripted registrations and, when a driver is to be loaded, creates
 * the test engine's driver for the class identifier asked for, whatever its place in the list.
 */
#include "asio/fakeasiodrivers.h"

#include "asiodriver/testdriverengine.h"

namespace zadtest::asio {

namespace zasio = zunaudiodevice::asio;

FakeAsioDrivers::FakeAsioDrivers(const std::vector<FakeRegistration>& registrations)
{
    for (const FakeRegistration& registration : registrations) {
        zuncore::utility::Guid classID;
        // A registration whose identifier is empty or can't be parsed is still listed, under its
        // name alone.
        const bool has = !registration.classID.empty() &&
                         zuncore::utility::Guid::StringToGUID(registration.classID.c_str(), classID);
        AddDriver(registration.name, has ? &classID : nullptr);
    }
}

std::unique_ptr<zasio::AsioDriver> FakeAsioDrivers::CreateDriver(std::int32_t, const zuncore::utility::Guid& classID)
{
    for (const auto& [text, index] : {std::pair{kZadAsioClassA, 0}, std::pair{kZadAsioClassB, 1}}) {
        zuncore::utility::Guid served;
        if (zuncore::utility::Guid::StringToGUID(text, served) && served == classID)
            return std::make_unique<zadasio::EngineDriver<zasio::AsioDriver>>(index);
    }
    return nullptr;
}

} // namespace zadtest::asio
