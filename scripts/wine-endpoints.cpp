// wine-endpoints: lists the active audio endpoints and wave devices that Wine offers, one per line:
//   render|capture <TAB> endpoint id <TAB> friendly name
//   waveOut|waveIn <TAB> count
// scripts/setup.sh builds it with mingw-w64, runs it once to check a fresh prefix (the first
// enumeration also fixes the endpoint order of every later one) and leaves it in $ZAD_WINE_ENV/bin.
#include <windows.h>
#include <initguid.h>
#include <mmdeviceapi.h>
#include <mmsystem.h>
#include <functiondiscoverykeys_devpkey.h>
#include <cstdio>
#include <string>

static std::string Utf8(const wchar_t* w) {
  int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
  std::string s(n > 0 ? n - 1 : 0, '\0');
  if (n > 1) WideCharToMultiByte(CP_UTF8, 0, w, -1, s.data(), n, nullptr, nullptr);
  return s;
}

static bool List(IMMDeviceEnumerator* e, EDataFlow flow, const char* label) {
  IMMDeviceCollection* c = nullptr;
  if (FAILED(e->EnumAudioEndpoints(flow, DEVICE_STATE_ACTIVE, &c))) return false;
  UINT n = 0;
  c->GetCount(&n);
  for (UINT i = 0; i < n; ++i) {
    IMMDevice* d = nullptr;
    if (FAILED(c->Item(i, &d))) continue;
    LPWSTR id = nullptr;
    std::string name;
    IPropertyStore* p = nullptr;
    if (SUCCEEDED(d->OpenPropertyStore(STGM_READ, &p))) {
      PROPVARIANT v;
      PropVariantInit(&v);
      if (SUCCEEDED(p->GetValue(PKEY_Device_FriendlyName, &v)) && v.vt == VT_LPWSTR) name = Utf8(v.pwszVal);
      PropVariantClear(&v);
      p->Release();
    }
    if (SUCCEEDED(d->GetId(&id))) {
      std::printf("%s\t%s\t%s\n", label, Utf8(id).c_str(), name.c_str());
      CoTaskMemFree(id);
    }
    d->Release();
  }
  c->Release();
  return true;
}

int main() {
  if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) return 2;
  IMMDeviceEnumerator* e = nullptr;
  HRESULT hr = CoCreateInstance(__uuidof(MMDeviceEnumerator), nullptr, CLSCTX_ALL,
                                __uuidof(IMMDeviceEnumerator), reinterpret_cast<void**>(&e));
  if (FAILED(hr)) {
    std::fprintf(stderr, "wine-endpoints: no device enumerator (0x%08lx)\n", static_cast<unsigned long>(hr));
    return 3;
  }
  bool ok = List(e, eRender, "render") && List(e, eCapture, "capture");
  e->Release();
  std::printf("waveOut\t%u\nwaveIn\t%u\n", waveOutGetNumDevs(), waveInGetNumDevs());
  CoUninitialize();
  return ok ? 0 : 4;
}
