#pragma once

#include <string>
#include <vector>

namespace elvora::cli {

// Applies each --set KEY=VALUE over the current settings. User-editable settings pass through
// check_setting; any other setting is read by its kind. Throws ValidationError on the first
// refusal, before later ones are applied.
void apply_set_options(const std::vector<std::string>& assignments);

}  // namespace elvora::cli
