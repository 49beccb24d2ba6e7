// imgcollect: reads config.yaml from the working directory and collects the
// images of a web image search into a folder named after the search terms.
#include "config.h"
#include "platform/platform.h"
#include "report.h"
#include "search.h"
#include "web.h"

int main() {
  using namespace imgcollect;
  // Before anything is opened: no file or socket of the run may take a
  // standard descriptor.
  platform::OpenMissingStandardDescriptors();
  // An interruption removes the temporary file of the image on its way.
  platform::RemovePendingFileOnInterruption();
  platform::KeepFreedMemoryForReuse();
  try {
    Result<Config> config = LoadConfig(kConfigFileName);
    if (!config) {
      ReportWriter().Line("❌ Error loading config: " + config.error().description);
      return 0;
    }
    const ReportWriter out(config->GoogleAPIKey);
    SearchRunOptions options;
    options.out = &out;
    WebClient web;  // the connection pool and caches of the whole run
    Result<void> run = FetchGoogleImages(config.value(), web, options);
    if (!run) out.Line("❌ Error: " + run.error().description);
  } catch (...) {
    // The exit status is 0 on every path.
  }
  return 0;
}
