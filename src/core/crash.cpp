// The crash report of the previous run: recorded once, at the first start after the crash, and
// the crash file made ready for this run.
#include <fstream>

#include "core/crash_capture.h"
#include "core/engine.h"

namespace halvik::core {

void Engine::catchCrashes() {
  if (o.DataDir.empty()) return;
  const std::string path = o.DataDir + "/" + std::string(kCrashFile);
  std::string report(kCrashReportMax, '\0');
  {
    std::ifstream in(path, std::ios::binary);
    in.read(report.data(), static_cast<std::streamsize>(report.size()));
    report.resize(in ? report.size() : static_cast<size_t>(std::max<std::streamsize>(in.gcount(), 0)));
  }
  if (!report.empty() && (logs || o.OnEvent)) event("crash", {{"stack", report}, {"state", kCrashOrigin}});
  if (base::Error e = captureCrashes(path)) logf("crash capture: {}", e);
}

}  // namespace halvik::core
