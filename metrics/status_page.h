#pragma once

#include <string>
#include <string_view>

namespace cr::metrics {

// The status page: one self-contained HTML document that shows `state_json` (an object with
// the service's figures, already safe inside a script element: no "<" in it) and refreshes
// itself by fetching "/" again. Pure.
std::string RenderStatusPage(std::string_view state_json);

}  // namespace cr::metrics
