// Where the service keeps its files: the data folder and the control socket inside it.
#pragma once

#include <string>
#include <string_view>

namespace halvik::platform {

// The data folder of the Windows service: programData (the ProgramData environment variable)
// joined with "Halvik", or "C:\ProgramData\Halvik" when it is empty.
std::string windowsDataDir(std::string_view programData);

// This platform's data folder. Linux: the environment variable HALVIK_DATA_DIR when set and
// not empty, else /var/lib/halvik. Windows: windowsDataDir of ProgramData.
std::string DataDir();

// The control socket in the data folder: "helper.sock".
std::string SocketPath(const std::string& dataDir);

}  // namespace halvik::platform
