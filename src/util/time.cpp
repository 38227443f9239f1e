#include "util/time.hpp"

namespace kavro::util {

std::string format_rfc3339(UtcInstant, UtcSuffix) { return {}; }
Result<UtcInstant> parse_rfc3339(std::string_view) { return fail("not implemented"); }

}  // namespace kavro::util
