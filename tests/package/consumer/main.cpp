// A host outside the tree, in C++17, built against the installed package only: it includes
// everything the library exports, initializes the library on its main thread, lists the device
// classes, reads them again through the scripting engine, finds the library's self-test suite in
// the test registry, runs the null device until its timer has called the host a few times, and
// shuts down.
// It prints one line and exits with 0 when all of that worked, else with 1 after a line that
// says what failed.
#include <zunaudiodevice/zunaudiodevice.h>

#include <zunscripting/scriptengine.h>

#include <zuncore/threads/eventloop.h>
#include <zuncore/utility/strings.h>
#include <zununittesting/testregistry.h>

#ifdef _WIN32
#include <objbase.h> // a host's main thread is a single-threaded apartment
#endif

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace {

int Fail(const char* what)
{
    std::printf("consumer: %s\n", what);
    std::fflush(stdout);
    return 1;
}

std::string Narrow(const zuncore::UTF16String& text)
{
    const zuncore::UTF8String narrow = zuncore::utility::UTF16to8(text);
    return std::string(narrow.begin(), narrow.end());
}

std::string ClassCode(std::uint32_t id)
{
    std::string code;
    for (int shift = 24; shift >= 0; shift -= 8)
        code.push_back(static_cast<char>((id >> shift) & 0xFF));
    return code;
}

int Run()
{
    // A host converts text it holds as char* as well as const char*.
    char buffer[] = "Null";
    char* text = buffer;
    const char* constText = buffer;
    if (zuncore::utility::UTF8to16(text) != zuncore::utility::UTF8to16(constText) ||
        zuncore::utility::UTF8to16(text) != zuncore::UTF16String(u"Null"))
        return Fail("UTF8to16 gives different texts for char* and const char*");

    zuncore::threads::AdaptCurrentEventLoopAsExecutor(true);
    zunaudiodevice::Initialize(16, 8192);
    if (!zunaudiodevice::IsInitialized())
        return Fail("the library did not initialize");

    std::vector<unsigned> classes;
    zunaudiodevice::GetDeviceClassList(classes);
    std::string listed;
    bool hasNull = false;
    for (unsigned id : classes) {
        const std::string name = Narrow(zunaudiodevice::GetDeviceClassName(id));
        listed += (listed.empty() ? "" : ", ") + ClassCode(id) + " \"" + name + "\"";
        hasNull = hasNull || (id == zunaudiodevice::kNullDeviceClassIdentifier && !name.empty());
    }
    if (!hasNull)
        return Fail("the class list has no named null device class");
    if (zununittesting::TestRegistry::FindTest(zunaudiodevice::AudioDeviceTests::kSuiteName) !=
        &zunaudiodevice::AudioDeviceTests::CreateTest)
        return Fail("the library's self-test suite is not registered");

    // The script engine's "audioDeviceClasses" lists the same classes with the same names.
    zunscripting::ScriptEngine engine;
    const zunscripting::Value scripted = engine.GetStatic("AudioDeviceClass", "audioDeviceClasses");
    const zunscripting::ScriptObjectVector& objects = scripted.GetScriptObjectVector();
    if (objects.size() != classes.size())
        return Fail("the scripting engine lists another number of device classes");
    for (std::size_t i = 0; i < objects.size(); ++i) {
        if (engine.Get(objects[i], "classID").GetUInt32() != classes[i] ||
            engine.Get(objects[i], "className").GetString() != zunaudiodevice::GetDeviceClassName(classes[i]))
            return Fail("a device class reads otherwise through the scripting engine");
    }

    // Whatever device the library started with, releasing it leaves the null device.
    zunaudiodevice::ReleaseCurrentDevice();
    if (!zunaudiodevice::IsNullAudioDevice(false))
        return Fail("releasing the current device did not leave the null device");

    std::atomic<int> calls{0};
    {
        zunaudiodevice::AudioDeviceAccessorPtr device = zunaudiodevice::GetCurrentDevice();
        // The third call wakes the main loop, which then sees the count.
        device->SetIOCallback([&calls](std::uint64_t, bool, bool) {
            if (++calls == 3)
                zuncore::threads::AsyncCallFromMainThread([] {});
        });
        if (device->Start() != zunaudiodevice::kNoError)
            return Fail("the null device did not start");
        zuncore::threads::EventLoop::RunUntil([&calls] { return calls.load() >= 3; }, 20000);
        device->Stop();
        device->SetIOCallback({});
    }
    zunaudiodevice::Shutdown();
    if (zunaudiodevice::IsInitialized())
        return Fail("the library is still initialized after Shutdown");
    if (calls.load() < 3)
        return Fail("the null device did not call the host three times");

    std::printf("consumer: C++ %ld, classes %s (%zu through the scripting engine); the null device called the host "
                "%d times\n",
                static_cast<long>(__cplusplus), listed.c_str(), objects.size(), calls.load());
    return 0;
}

} // namespace

int main()
{
#ifdef _WIN32
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
#endif
    const int result = Run();
#ifdef _WIN32
    CoUninitialize();
#endif
    return result;
}
