// wine-endpoints: lists the active audio endpoints and wave devices that Wine offers, one per line:
//   render|capture <TAB> endpoint id <TAB> friendly name <TAB> endpoint GUID <TAB> wave id
//   waveOut|waveIn <TAB> count
// The endpoint GUID is PKEY_AudioEndpoint_GUID without braces; the wave id is the waveOut (render)
// or waveIn (capture) device whose caps name is the endpoint's friendly name (cut at 31 characters,
// as winmm cuts it), -1 when none is. scripts/setup.sh builds it with mingw-w64, runs it once to
// check a fresh prefix (the first enumeration also fixes the endpoint order of every later one),
// keeps the listing as $ZAD_WINE_ENV/endpoints.txt and leaves the program in $ZAD_WINE_ENV/bin.
#include <windows.h>
#include <initguid.h>
#include <mmdeviceapi.h>
#include <mmsystem.h>
#include <functiondiscoverykeys_devpkey.h>
#include <cstdio>
#include <string>
#include <vector>

static std::string Utf8(const wchar_t* w) {
  int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
  std::string s(n > 0 ? n - 1 : 0, '\0');
  if (n > 1) WideCharToMultiByte(CP_UTF8, 0, w, -1, s.data(), n, nullptr, nullptr);
  return s;
}

static std::wstring ReadString(IPropertyStore* p, const PROPERTYKEY& key) {
  std::wstring out;
  PROPVARIANT v;
  PropVariantInit(&v);
  if (SUCCEEDED(p->GetValue(key, &v)) && v.vt == VT_LPWSTR && v.pwszVal) out = v.pwszVal;
  PropVariantClear(&v);
  return out;
}

static std::vector<std::wstring> WaveNames(bool input) {
  std::vector<std::wstring> names;
  const UINT n = input ? waveInGetNumDevs() : waveOutGetNumDevs();
  for (UINT i = 0; i < n; ++i) {
    std::wstring name;
    if (input) {
      WAVEINCAPSW caps{};
      if (waveInGetDevCapsW(i, &caps, sizeof(caps)) == MMSYSERR_NOERROR) name = caps.szPname;
    } else {
      WAVEOUTCAPSW caps{};
      if (waveOutGetDevCapsW(i, &caps, sizeof(caps)) == MMSYSERR_NOERROR) name = caps.szPname;
    }
    names.push_back(name);
  }
  return names;
}

static bool List(IMMDeviceEnumerator* e, EDataFlow flow, const char* label) {
  IMMDeviceCollection* c = nullptr;
  if (FAILED(e->EnumAudioEndpoints(flow, DEVICE_STATE_ACTIVE, &c))) return false;
  const std::vector<std::wstring> wave = WaveNames(flow == eCapture);
  UINT n = 0;
  c->GetCount(&n);
  for (UINT i = 0; i < n; ++i) {
    IMMDevice* d = nullptr;
    if (FAILED(c->Item(i, &d))) continue;
    LPWSTR id = nullptr;
    std::wstring name, guid;
    IPropertyStore* p = nullptr;
    if (SUCCEEDED(d->OpenPropertyStore(STGM_READ, &p))) {
      name = ReadString(p, PKEY_Device_FriendlyName);
      guid = ReadString(p, PKEY_AudioEndpoint_GUID);
      p->Release();
    }
    if (guid.size() > 2 && guid.front() == L'{' && guid.back() == L'}') guid = guid.substr(1, guid.size() - 2);
    int waveId = -1;
    const std::wstring capsName = name.substr(0, MAXPNAMELEN - 1);
    for (size_t w = 0; w < wave.size(); ++w)
      if (!capsName.empty() && wave[w] == capsName) { waveId = static_cast<int>(w); break; }
    if (SUCCEEDED(d->GetId(&id))) {
      std::printf("%s\t%s\t%s\t%s\t%d\n", label, Utf8(id).c_str(), Utf8(name.c_str()).c_str(),
                  Utf8(guid.c_str()).c_str(), waveId);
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
