// Internal to the config module: decoding a parsed document into a Config.
#pragma once

#include <string_view>

#include "common/result.h"
#include "config.h"
#include "config_document.h"

namespace imgcollect::config_internal {

// Fills a Config from the document's root. Errors: "yaml: unmarshal errors:"
// with one line per value that does not fit its field, or the one problem
// that stopped decoding (tags, base64, aliases, merges, excessive aliasing).
Result<Config> DecodeConfig(const Document& doc);

// Whether `key` is the key of a field of the record.
bool IsFieldKey(std::string_view key);

}  // namespace imgcollect::config_internal
