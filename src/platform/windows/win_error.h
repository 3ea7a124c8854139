// Win32 error codes as error values.
#pragma once

#include <windows.h>

#include <string>

#include "base/error.h"

namespace halvik::platform {

// A Win32 error code with the system's message for it, optionally prefixed by an operation.
class WinError : public base::ErrorImpl {
 public:
  WinError(DWORD code, std::string op) : code_(code), op_(std::move(op)) {}
  DWORD code() const { return code_; }
  std::string text() const override;

 private:
  DWORD code_;
  std::string op_;
};

base::Error winError(DWORD code, std::string op = {});

// UTF-8 to UTF-16 and back, for the wide Win32 calls.
std::wstring widen(const std::string& s);
std::string narrow(const std::wstring& s);

}  // namespace halvik::platform
