#pragma once
// The fake ASIO host layer of the native tests: a driver list over scripted registrations whose
// drivers are the test driver's engine (asiodriver/testdriverengine.h) behind the host layer's
// AsioDriver. The engine answers from its configuration, logs every call with its thread, fails
// calls on demand and calls the host back from its own thread; a test configures it through the
// functions of asiodriver/testdriver.h, called directly.
#include "asiohost/asiohost.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace zadtest::asio {

struct FakeRegistration {
    std::string name;
    std::string classID; // empty: none
};

class FakeAsioDrivers : public zunaudiodevice::asio::AsioDrivers {
public:
    explicit FakeAsioDrivers(const std::vector<FakeRegistration>& registrations);

    // The class identifiers the engine serves: {5A51D0A1-...} (class 0) and {5A51D0B1-...} (1); a
    // registration of another class cannot be loaded.
protected:
    std::unique_ptr<zunaudiodevice::asio::AsioDriver> CreateDriver(std::int32_t index,
                                                                   const zuncore::utility::Guid& classID) override;
};

} // namespace zadtest::asio
