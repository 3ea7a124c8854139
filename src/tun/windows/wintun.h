// The wintun driver's API, looked up in wintun.dll at run time, and the batch adapter over one
// of its sessions.
#pragma once

#include <winsock2.h>
#include <ws2ipdef.h>
#include <windows.h>
#include <iphlpapi.h>
#include <netioapi.h>

#include <memory>

#include "base/result.h"
#include "tun/wg_device.h"

namespace halvik::tun {

using WintunAdapterHandle = void*;
using WintunSessionHandle = void*;

struct WintunAPI {
  WintunAdapterHandle(WINAPI* CreateAdapter)(LPCWSTR name, LPCWSTR tunnelType, const GUID* guid);
  void(WINAPI* CloseAdapter)(WintunAdapterHandle);
  void(WINAPI* GetAdapterLUID)(WintunAdapterHandle, NET_LUID*);
  WintunSessionHandle(WINAPI* StartSession)(WintunAdapterHandle, DWORD capacity);
  void(WINAPI* EndSession)(WintunSessionHandle);
  HANDLE(WINAPI* GetReadWaitEvent)(WintunSessionHandle);
  BYTE*(WINAPI* ReceivePacket)(WintunSessionHandle, DWORD* size);
  void(WINAPI* ReleaseReceivePacket)(WintunSessionHandle, const BYTE*);
  BYTE*(WINAPI* AllocateSendPacket)(WintunSessionHandle, DWORD size);
  void(WINAPI* SendPacket)(WintunSessionHandle, const BYTE*);
};

// Loads wintun.dll from the program's folder or System32 once per process and looks up every
// function; a missing DLL or function is an error (the same one on every later call).
base::Result<const WintunAPI*> LoadWintun();

// The adapter over session s of adapter a: a read returns every packet that is ready, up to the
// batch size, and blocks on the session's read event otherwise. Close wakes a blocked read, then
// ends the session and closes the adapter.
std::unique_ptr<batchAdapter> NewWintunAdapter(const WintunAPI* api, WintunAdapterHandle a, WintunSessionHandle s);

}  // namespace halvik::tun
