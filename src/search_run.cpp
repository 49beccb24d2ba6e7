#include "search.h"

namespace imgcollect {

// Placeholder until the page loop lands.
Result<void> FetchGoogleImages(const Config&, const SearchRunOptions&) { return {}; }

}  // namespace imgcollect
