// The Windows TUN adapter through the wintun driver's API, loaded from wintun.dll at run time.
// Adapters are created with the tunnel type "Halvik" and a fixed GUID.
#include "tun/windows/wintun.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>

#include "tun/open.h"
#include "tun/wg_device.h"

namespace halvik::tun {
namespace {

const wchar_t kTunnelType[] = L"Halvik";
const GUID kAdapterGUID = {0xD3B53A74, 0x8B28, 0x466F, {0x83, 0x03, 0xB4, 0xBD, 0x0C, 0x96, 0x47, 0x59}};
constexpr DWORD kRingCapacity = 0x800000;  // 8 MiB, the driver's ring size per direction
constexpr int kBatch = 32;

template <class F>
bool load(HMODULE m, const char* name, F& out) {
  out = reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(m, name)));
  return out != nullptr;
}

base::Error lastError(const char* op) { return base::Errorf("{}: windows error {}", op, GetLastError()); }

}  // namespace

base::Result<const WintunAPI*> LoadWintun() {
  static WintunAPI api;
  static base::Error err;
  static std::once_flag once;
  std::call_once(once, [] {
    HMODULE m = LoadLibraryExW(L"wintun.dll", nullptr,
                               LOAD_LIBRARY_SEARCH_APPLICATION_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (!m) {
      err = lastError("load wintun.dll");
      return;
    }
    bool ok = load(m, "WintunCreateAdapter", api.CreateAdapter) &&
              load(m, "WintunCloseAdapter", api.CloseAdapter) &&
              load(m, "WintunGetAdapterLUID", api.GetAdapterLUID) &&
              load(m, "WintunStartSession", api.StartSession) &&
              load(m, "WintunEndSession", api.EndSession) &&
              load(m, "WintunGetReadWaitEvent", api.GetReadWaitEvent) &&
              load(m, "WintunReceivePacket", api.ReceivePacket) &&
              load(m, "WintunReleaseReceivePacket", api.ReleaseReceivePacket) &&
              load(m, "WintunAllocateSendPacket", api.AllocateSendPacket) &&
              load(m, "WintunSendPacket", api.SendPacket);
    if (!ok) err = lastError("wintun.dll");
  });
  if (err) return err;
  return &api;
}

namespace {

class wintunAdapter final : public batchAdapter {
 public:
  wintunAdapter(const WintunAPI* api, WintunAdapterHandle a, WintunSessionHandle s)
      : api_(api), adapter_(a), session_(s), readEvent_(api->GetReadWaitEvent(s)),
        quit_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
  ~wintunAdapter() override {
    Close();
    CloseHandle(quit_);
  }

  base::Error Close() override {
    if (closed_.exchange(true)) return base::ErrClosed;
    SetEvent(quit_);
    std::scoped_lock lock(rmu_, wmu_);
    api_->EndSession(session_);
    api_->CloseAdapter(adapter_);
    return {};
  }

  int BatchSize() const override { return kBatch; }

  base::Result<int> Read(std::span<std::vector<uint8_t>> bufs, std::span<size_t> sizes,
                         size_t offset) override {
    std::lock_guard lock(rmu_);
    for (;;) {
      if (closed_) return base::ErrClosed;
      int n = 0;
      while (n < static_cast<int>(bufs.size())) {
        DWORD size = 0;
        BYTE* pkt = api_->ReceivePacket(session_, &size);
        if (!pkt) break;
        size_t len = std::min<size_t>(size, bufs[n].size() - offset);
        std::memcpy(bufs[n].data() + offset, pkt, len);
        api_->ReleaseReceivePacket(session_, pkt);
        sizes[n++] = len;
      }
      if (n > 0) return n;
      DWORD e = GetLastError();
      if (e != ERROR_NO_MORE_ITEMS) return base::Errorf("read: windows error {}", e);
      HANDLE waits[2] = {readEvent_, quit_};
      if (WaitForMultipleObjects(2, waits, FALSE, INFINITE) != WAIT_OBJECT_0) return base::ErrClosed;
    }
  }

  base::Error Write(std::span<const std::span<const uint8_t>> bufs, size_t offset) override {
    std::lock_guard lock(wmu_);
    if (closed_) return base::ErrClosed;
    for (auto b : bufs) {
      DWORD size = static_cast<DWORD>(b.size() - offset);
      BYTE* pkt = api_->AllocateSendPacket(session_, size);
      if (!pkt) return lastError("write");
      std::memcpy(pkt, b.data() + offset, size);
      api_->SendPacket(session_, pkt);
    }
    return {};
  }

 private:
  const WintunAPI* api_;
  WintunAdapterHandle adapter_;
  WintunSessionHandle session_;
  HANDLE readEvent_;
  HANDLE quit_;
  std::mutex rmu_, wmu_;
  std::atomic<bool> closed_{false};
};

}  // namespace

std::unique_ptr<batchAdapter> NewWintunAdapter(const WintunAPI* api, WintunAdapterHandle a, WintunSessionHandle s) {
  return std::make_unique<wintunAdapter>(api, a, s);
}

namespace {

base::Error setMTU(const NET_LUID& luid, int mtu) {
  for (ADDRESS_FAMILY family : {AF_INET, AF_INET6}) {
    MIB_IPINTERFACE_ROW row;
    InitializeIpInterfaceEntry(&row);
    row.InterfaceLuid = luid;
    row.Family = family;
    if (DWORD e = GetIpInterfaceEntry(&row); e != NO_ERROR) return base::Errorf("mtu: windows error {}", e);
    row.NlMtu = static_cast<ULONG>(mtu);
    row.SitePrefixLength = 0;  // must be zero on set for IPv4
    if (DWORD e = SetIpInterfaceEntry(&row); e != NO_ERROR) return base::Errorf("mtu: windows error {}", e);
  }
  return {};
}

std::string narrow(const wchar_t* w) {
  int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
  std::string s(n > 0 ? n - 1 : 0, '\0');
  if (n > 1) WideCharToMultiByte(CP_UTF8, 0, w, -1, s.data(), n, nullptr, nullptr);
  return s;
}

std::wstring widen(const std::string& s) {
  int n = MultiByteToWideChar(CP_UTF8, 0, s.c_str(), -1, nullptr, 0);
  std::wstring w(n > 0 ? n - 1 : 0, L'\0');
  if (n > 1) MultiByteToWideChar(CP_UTF8, 0, s.c_str(), -1, w.data(), n);
  return w;
}

}  // namespace

base::Result<Opened> Open(const std::string& name, int mtu) {
  auto api = LoadWintun();
  if (!api) return api.error();
  WintunAdapterHandle a = (*api)->CreateAdapter(widen(name).c_str(), kTunnelType, &kAdapterGUID);
  if (!a) return lastError("create adapter");
  NET_LUID luid;
  (*api)->GetAdapterLUID(a, &luid);
  wchar_t alias[IF_MAX_STRING_SIZE + 1] = {};
  if (DWORD e = ConvertInterfaceLuidToAlias(&luid, alias, IF_MAX_STRING_SIZE + 1); e != NO_ERROR) {
    (*api)->CloseAdapter(a);
    return base::Errorf("adapter name: windows error {}", e);  // the call returns its error
  }
  if (auto err = setMTU(luid, mtu)) {
    (*api)->CloseAdapter(a);
    return err;
  }
  WintunSessionHandle s = (*api)->StartSession(a, kRingCapacity);
  if (!s) {
    auto err = lastError("start session");
    (*api)->CloseAdapter(a);
    return err;
  }
  auto dev = std::make_shared<wgDevice>(NewWintunAdapter(*api, a, s));
  return Opened{std::move(dev), narrow(alias)};
}

}  // namespace halvik::tun
