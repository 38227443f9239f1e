// Temporary: filled in by the context's real sources.
#include "app_context.hpp"

namespace kavro {
// Each function returns a fixed value, mostly an empty or refusing one, whatever its arguments.
// context.cpp and icon.cpp define the same functions, so a program can link either this set or
// theirs, not both.
bool PermissionSet::grants(const std::string&, const std::string&, const std::string&) const {
  return false;
}
bool PermissionSet::url_in_scope(std::string_view) const { return false; }
std::size_t PermissionSet::operation_count() const { return 0; }
ServedFile AppContext::serve(std::string_view) const { return {}; }
AppContext app_context() { return {}; }
std::span<const EmbeddedFile> embedded_files() { return {}; }
std::string content_type_for(std::string_view) { return "text/plain"; }
bool brotli_decompress(const std::uint8_t*, std::size_t, std::size_t, std::string&) {
  return false;
}
Icon render_icon(int) { return {}; }
std::string encode_png(const Icon&) { return {}; }
}  // namespace kavro
