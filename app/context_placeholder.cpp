// Replaced by the application context (identity, icons, embedded files).
namespace kavro::app_context {
int placeholder() { return 0; }
}  // namespace kavro::app_context
