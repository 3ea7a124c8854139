#include "platform/atomic_file.h"

#include "platform/windows/win_error.h"

namespace halvik::platform {

base::Error WriteFileAtomic(const std::string& path, std::string_view data) {
  const std::wstring target = widen(path), tmp = widen(path + ".tmp");
  // Access follows the data folder's inherited rule.
  HANDLE h = CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return winError(GetLastError(), "create " + path + ".tmp");
  DWORD written = 0;
  BOOL ok = WriteFile(h, data.data(), static_cast<DWORD>(data.size()), &written, nullptr) &&
            written == data.size() && FlushFileBuffers(h);
  DWORD err = ok ? 0 : GetLastError();
  CloseHandle(h);
  if (!ok) {
    DeleteFileW(tmp.c_str());
    return winError(err, "write " + path + ".tmp");
  }
  if (!MoveFileExW(tmp.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    err = GetLastError();
    DeleteFileW(tmp.c_str());
    return winError(err, "rename " + path + ".tmp");
  }
  return {};
}

}  // namespace halvik::platform
