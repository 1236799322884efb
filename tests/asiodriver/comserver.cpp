// The test driver as an in-process COM server: one class factory per class identifier, objects
// with the driver's COM interface over the engine, DllGetClassObject and DllCanUnloadNow.
#include <windows.h>
#include <objbase.h>

#include "win/asio/asiodriverinterface.h"

#include "asiodriver/testdriverengine.h"

#include <atomic>
#include <new>

namespace {

// kZadAsioClassA and kZadAsioClassB.
const CLSID kClassA = {0x5A51D0A1, 0x0000, 0x4000, {0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xA1}};
const CLSID kClassB = {0x5A51D0B1, 0x0000, 0x4000, {0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xB1}};

// Counts LockServer(TRUE) calls not yet undone. DllCanUnloadNow needs this and the engine's count
// of live objects both at zero.
std::atomic<long> sServerLocks{0};

// Adds identity and reference counting to the engine's driver. A new object already holds one
// reference, which belongs to whoever created it.
class ComDriver final : public zadasio::EngineDriver<zunaudiodevice::win::IAsioDriver> {
public:
    ComDriver(std::int32_t classIndex, const CLSID& clsid) : EngineDriver(classIndex), mClassID(clsid) {}

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override
    {
        if (!out)
            return E_POINTER;
        // The driver's interface identifier is its class identifier.
        if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, mClassID)) {
            *out = static_cast<zunaudiodevice::win::IAsioDriver*>(this);
            AddRef();
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return static_cast<ULONG>(++mReferences); }
    ULONG STDMETHODCALLTYPE Release() override
    {
        // The new count is kept in a local because the object, and mReferences with it, may be
        // gone by the time it is returned.
        const long left = --mReferences;
        if (left == 0)
            delete this;
        return static_cast<ULONG>(left);
    }

private:
    // Being private, the destructor can be reached only through Release, so the object cannot live
    // on the stack or be deleted from outside.
    ~ComDriver() = default;

    const CLSID mClassID;
    std::atomic<long> mReferences{1};
};

// Both factories are static objects whose reference counts are fixed numbers. Holding a factory
// therefore does not keep the DLL loaded; a client that needs that calls LockServer.
class Factory final : public IClassFactory {
public:
    Factory(std::int32_t classIndex, const CLSID& clsid) : mClassIndex(classIndex), mClassID(clsid) {}

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override
    {
        if (!out)
            return E_POINTER;
        if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_IClassFactory)) {
            *out = static_cast<IClassFactory*>(this);
            AddRef();
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    // The factories live as long as the DLL.
    ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }

    HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID iid, void** out) override
    {
        if (!out)
            return E_POINTER;
        *out = nullptr;
        if (outer)
            return CLASS_E_NOAGGREGATION;
        ComDriver* driver = new (std::nothrow) ComDriver(mClassIndex, mClassID);
        if (!driver)
            return E_OUTOFMEMORY;
        // On success the count goes from 1 to 2 and the Release below brings it back to 1, the
        // caller's own. For an unknown interface it goes from 1 to 0, which deletes the object
        // while `out` stays null.
        const HRESULT result = driver->QueryInterface(iid, out);
        driver->Release();
        return result;
    }
    HRESULT STDMETHODCALLTYPE LockServer(BOOL lock) override
    {
        sServerLocks += lock ? 1 : -1;
        return S_OK;
    }

private:
    const std::int32_t mClassIndex;
    const CLSID mClassID;
};

// The index is what the engine's log records as the class, so it has to match the order A, B.
Factory sFactoryA(0, kClassA);
Factory sFactoryB(1, kClassB);

} // namespace

extern "C" HRESULT STDAPICALLTYPE DllGetClassObject(REFCLSID clsid, REFIID iid, void** out)
{
    if (!out)
        return E_POINTER;
    *out = nullptr;
    if (IsEqualCLSID(clsid, kClassA))
        return sFactoryA.QueryInterface(iid, out);
    if (IsEqualCLSID(clsid, kClassB))
        return sFactoryB.QueryInterface(iid, out);
    return CLASS_E_CLASSNOTAVAILABLE;
}

extern "C" HRESULT STDAPICALLTYPE DllCanUnloadNow()
{
    // With one object alive and no locks this gives S_FALSE; once the object is released it gives
    // S_OK.
    return zad_asio_live_objects() == 0 && sServerLocks.load() == 0 ? S_OK : S_FALSE;
}
