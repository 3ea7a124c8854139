// A stand-in for wintun.dll with the driver's exported functions, for tests of the adapter code:
// received packets are queued by the test, sent packets are kept for it to read back, and every
// call is counted. Exports beginning with "Standin" are the test's controls.
#include <windows.h>
#include <ifdef.h>

#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace {

struct standin {
  std::mutex mu;
  HANDLE readEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);  // set while packets wait
  std::deque<std::vector<BYTE>> incoming;
  std::map<const BYTE*, std::vector<BYTE>> held, allocated;
  std::vector<std::vector<BYTE>> sent;
  std::map<std::string, int> calls;
  std::wstring name, tunnelType;
  GUID guid{};
  bool failAllocate = false;
};

standin& st() {
  static standin* s = new standin;
  return *s;
}

void count(const char* fn) { st().calls[fn]++; }

int adapterToken, sessionToken;  // the handles given out

}  // namespace

extern "C" {

__declspec(dllexport) void* WINAPI WintunCreateAdapter(LPCWSTR name, LPCWSTR tunnelType, const GUID* guid) {
  std::lock_guard lock(st().mu);
  count("CreateAdapter");
  st().name = name;
  st().tunnelType = tunnelType;
  if (guid) st().guid = *guid;
  return &adapterToken;
}

__declspec(dllexport) void WINAPI WintunCloseAdapter(void* a) {
  std::lock_guard lock(st().mu);
  count(a == &adapterToken ? "CloseAdapter" : "CloseAdapter(bad handle)");
}

__declspec(dllexport) void WINAPI WintunGetAdapterLUID(void*, NET_LUID* luid) {
  std::lock_guard lock(st().mu);
  count("GetAdapterLUID");
  luid->Value = 0x0123456789ABCDEFull;  // no interface of the machine has it
}

__declspec(dllexport) void* WINAPI WintunStartSession(void* a, DWORD) {
  std::lock_guard lock(st().mu);
  count("StartSession");
  return a == &adapterToken ? &sessionToken : nullptr;
}

__declspec(dllexport) void WINAPI WintunEndSession(void* s) {
  std::lock_guard lock(st().mu);
  count(s == &sessionToken ? "EndSession" : "EndSession(bad handle)");
}

__declspec(dllexport) HANDLE WINAPI WintunGetReadWaitEvent(void*) { return st().readEvent; }

__declspec(dllexport) BYTE* WINAPI WintunReceivePacket(void*, DWORD* size) {
  std::lock_guard lock(st().mu);
  count("ReceivePacket");
  if (st().incoming.empty()) {
    ResetEvent(st().readEvent);
    SetLastError(ERROR_NO_MORE_ITEMS);
    return nullptr;
  }
  std::vector<BYTE> p = std::move(st().incoming.front());
  st().incoming.pop_front();
  *size = DWORD(p.size());
  BYTE* data = p.data();
  st().held[data] = std::move(p);
  return data;
}

__declspec(dllexport) void WINAPI WintunReleaseReceivePacket(void*, const BYTE* p) {
  std::lock_guard lock(st().mu);
  count(st().held.erase(p) ? "ReleaseReceivePacket" : "ReleaseReceivePacket(unknown)");
}

__declspec(dllexport) BYTE* WINAPI WintunAllocateSendPacket(void*, DWORD size) {
  std::lock_guard lock(st().mu);
  count("AllocateSendPacket");
  if (st().failAllocate) {
    SetLastError(ERROR_BUFFER_OVERFLOW);
    return nullptr;
  }
  std::vector<BYTE> p(size ? size : 1);
  BYTE* data = p.data();
  st().allocated[data] = std::move(p);
  return data;
}

__declspec(dllexport) void WINAPI WintunSendPacket(void*, const BYTE* p) {
  std::lock_guard lock(st().mu);
  auto it = st().allocated.find(p);
  if (it == st().allocated.end()) {
    count("SendPacket(unknown)");
    return;
  }
  count("SendPacket");
  st().sent.push_back(std::move(it->second));
  st().allocated.erase(it);
}

// ---- controls ----

// Queues a packet for the adapter to receive and signals the read event.
__declspec(dllexport) void StandinPush(const BYTE* data, DWORD size) {
  std::lock_guard lock(st().mu);
  st().incoming.emplace_back(data, data + size);
  SetEvent(st().readEvent);
}

// The number of calls of a function ("EndSession", "ReleaseReceivePacket(unknown)", ...).
__declspec(dllexport) int StandinCalls(const char* fn) {
  std::lock_guard lock(st().mu);
  auto it = st().calls.find(fn);
  return it == st().calls.end() ? 0 : it->second;
}

// The packets sent so far: copies packet i into out (up to cap bytes) and returns its size,
// or -1 past the last.
__declspec(dllexport) int StandinSent(int i, BYTE* out, int cap) {
  std::lock_guard lock(st().mu);
  if (i < 0 || size_t(i) >= st().sent.size()) return -1;
  const auto& p = st().sent[size_t(i)];
  std::memcpy(out, p.data(), std::min<size_t>(p.size(), size_t(cap)));
  return int(p.size());
}

__declspec(dllexport) void StandinFailAllocate(BOOL fail) {
  std::lock_guard lock(st().mu);
  st().failAllocate = fail;
}

// The arguments of the last WintunCreateAdapter.
__declspec(dllexport) void StandinCreated(wchar_t* name, wchar_t* tunnelType, int cap, GUID* guid) {
  std::lock_guard lock(st().mu);
  wcsncpy(name, st().name.c_str(), size_t(cap));
  wcsncpy(tunnelType, st().tunnelType.c_str(), size_t(cap));
  *guid = st().guid;
}

// Forgets every packet and count.
__declspec(dllexport) void StandinReset() {
  std::lock_guard lock(st().mu);
  st().incoming.clear();
  st().sent.clear();
  st().calls.clear();
  st().failAllocate = false;
  ResetEvent(st().readEvent);
}

}  // extern "C"
