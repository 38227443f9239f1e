// The application context: identity, the hidden main window, the icon, the permission set and
// the serving of embedded files with its fallbacks.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "app_context.hpp"
#include "shell/shell_support.hpp"

namespace kavro {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty string.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The folder the build embedded: dist/ when it holds a page, else the placeholder.
fs::path embedded_root() {
  const char* source = std::getenv("KAVRO_SOURCE_DIR");
  // Without the variable the working directory is taken as the source root.
  const fs::path root = source != nullptr ? source : ".";
  std::error_code ec;
  // With the error_code overload a missing dist folder counts as no page instead of throwing.
  if (fs::is_regular_file(root / "dist" / "index.html", ec)) return root / "dist";
  return root / "app" / "placeholder";
}

TEST(ContextTest, IdentityAndMainWindow) {
  const AppContext context = app_context();
  EXPECT_EQ(context.product_name, "Kavro");
  EXPECT_EQ(context.version, "0.1.4");
  EXPECT_EQ(context.authors, "kavro");
  EXPECT_EQ(context.identifier, "org.kavro.Kavro");
  const WindowOptions& main = context.main_window;
  EXPECT_EQ(main.label, "main");
  EXPECT_EQ(main.url, "index.html");
  EXPECT_EQ(main.title, "Kavro");
  EXPECT_EQ(main.width, 800);
  EXPECT_EQ(main.height, 600);
  EXPECT_FALSE(main.visible);
  EXPECT_TRUE(main.skip_taskbar);
  EXPECT_TRUE(main.decorated);
  EXPECT_TRUE(main.resizable);
  EXPECT_FALSE(main.always_on_top);
}

TEST(ContextTest, EveryEmbeddedFileIsServedByteExact) {
  const AppContext context = app_context();
  const fs::path root = embedded_root();
  // Counting the files on disk checks the other direction: the loop shows that each of them is
  // served, and equal totals show that nothing else was embedded.
  std::size_t on_disk = 0;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    ++on_disk;
    // generic_string uses forward slashes, so a nested file becomes a request such as
    // /assets/app.js.
    const std::string path = "/" + fs::relative(entry.path(), root).generic_string();
    const ServedFile served = context.serve(path);
    // An unknown path would be answered with a fallback page, so the path shows that the file
    // itself was found.
    EXPECT_EQ(served.path, path);
    EXPECT_EQ(served.bytes, read_file(entry.path())) << path;
    EXPECT_EQ(served.content_type, content_type_for(path)) << path;
  }
  EXPECT_EQ(context.files.size(), on_disk);
  // An empty folder would pass the loop and the comparison of totals without checking anything.
  EXPECT_GT(on_disk, 0u);
}

TEST(ContextTest, LookupFallbacks) {
  const AppContext context = testing::context_with_files({
      {"/index.html", "page"},
      {"/about.html", "about"},
      {"/docs/index.html", "docs"},
      {"/assets/app.js", "script"},
  });
  // An exact match comes first. Otherwise /about finds /about.html, and /docs, with or without its
  // trailing slash, finds /docs/index.html. Whatever matches none of these gets the root page,
  // even a missing script.
  const struct {
    const char* request;
    const char* served;
  } cases[] = {
      {"/assets/app.js", "/assets/app.js"},  {"/about", "/about.html"},
      {"/about.html", "/about.html"},        {"/docs", "/docs/index.html"},
      {"/docs/", "/docs/index.html"},        {"/", "/index.html"},
      {"/assets/missing.js", "/index.html"}, {"/nothing/here", "/index.html"},
  };
  for (const auto& c : cases) {
    const ServedFile served = context.serve(c.request);
    EXPECT_EQ(served.path, c.served) << c.request;
    EXPECT_EQ(served.bytes, context.serve(c.served).bytes) << c.request;
  }
  // The type follows the file that was served, not the one requested, so the fallback page is not
  // labelled as a script.
  EXPECT_EQ(context.serve("/assets/missing.js").content_type, "text/html");
}

// Only an extension in the last part of the path counts: /dir.js/file has none and gets the
// general binary type, as does an unknown extension.
TEST(ContextTest, ContentTypesByExtension) {
  const struct {
    const char* path;
    const char* type;
  } cases[] = {
      {"/index.html", "text/html"},
      {"/assets/index-Swy3g-72.js", "text/javascript"},
      {"/assets/x.css", "text/css"},
      {"/kavrologo.png", "image/png"},
      {"/favicon.svg", "image/svg+xml"},
      {"/data.bin", "application/octet-stream"},
      {"/dir.js/file", "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(content_type_for(c.path), c.type) << c.path;
}

TEST(ContextTest, DamagedStreamServesNothingRatherThanGarbage) {
  // Static storage lets both arrays outlive the context, whatever it keeps of them.
  static const std::uint8_t garbage[] = {0xff, 0x00, 0x12, 0x34};
  static const EmbeddedFile files[] = {{"/index.html", garbage, sizeof garbage, 100}};
  AppContext context = app_context();
  context.files = files;
  const ServedFile served = context.serve("/");
  // The entry is found but cannot be unpacked; the answer is then an empty plain-text body, not
  // part of the damaged data.
  EXPECT_TRUE(served.bytes.empty());
  EXPECT_EQ(served.content_type, "text/plain");
}

TEST(ContextTest, PermissionSetGrantsTheSameRightsToTheThreeWindowsOnly) {
  // Binding a reference to a member of a temporary keeps the whole temporary alive, so this holds
  // even if app_context returns by value.
  const PermissionSet& permissions = app_context().permissions;
  // The exact total notices a right that is added or dropped outside the samples below, so it has
  // to change together with the permission set.
  EXPECT_EQ(permissions.operation_count(), 122u);
  for (const char* label : {"main", "popup", "settings"}) {
    EXPECT_TRUE(permissions.grants(label, "event", "listen")) << label;
    EXPECT_TRUE(permissions.grants(label, "window", "start_dragging")) << label;
    EXPECT_TRUE(permissions.grants(label, "dialog", "open")) << label;
    EXPECT_TRUE(permissions.grants(label, "opener", "open_url")) << label;
    EXPECT_TRUE(permissions.grants(label, "notification", "on_action")) << label;
  }
  // The refusals cover an unknown window, a label that differs only in case, and operations
  // outside the set for a window that does hold other rights.
  const struct {
    const char* window;
    const char* service;
    const char* op;
  } refused[] = {
      {"other", "event", "listen"},     {"Popup", "event", "listen"},
      {"popup", "window", "set_size"},  {"popup", "window", "set_position"},
      {"popup", "window", "set_title"}, {"popup", "window", "minimize"},
      {"popup", "window", "create"},    {"popup", "shell", "execute"},
      {"popup", "fs", "read_file"},
  };
  for (const auto& r : refused) {
    EXPECT_FALSE(permissions.grants(r.window, r.service, r.op))
        << r.window << " " << r.service << "." << r.op;
  }
}

TEST(ContextTest, OpenerScope) {
  const PermissionSet& permissions = app_context().permissions;
  // Web, mail and phone addresses pass. A bare https: shows that the scheme alone is not enough,
  // and a plain path or an empty text has no scheme to match.
  const struct {
    const char* url;
    bool allowed;
  } cases[] = {
      {"https://example.com/", true},
      {"http://example.com/a?b", true},
      {"mailto:someone@example.com", true},
      {"tel:+4912345", true},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"ftp://example.com/", false},
      {"/home/user", false},
      {"", false},
      {"https:", false},
  };
  for (const auto& c : cases) EXPECT_EQ(permissions.url_in_scope(c.url), c.allowed) << c.url;
}

TEST(ContextTest, DefaultIconIs32By32RgbaAndEncodesAsPng) {
  const Icon icon = app_context().default_icon;
  ASSERT_EQ(icon.width, 32);
  ASSERT_EQ(icon.height, 32);
  // 32 × 32 pixels with four bytes each make 4096.
  ASSERT_EQ(icon.rgba.size(), 4096u);
  const std::string png = encode_png(icon);
  // The stream borrows the bytes of png without copying them, so the string has to stay alive
  // until decoding is done.
  GInputStream* stream = g_memory_input_stream_new_from_data(png.data(), png.size(), nullptr);
  GdkPixbuf* decoded = gdk_pixbuf_new_from_stream(stream, nullptr, nullptr);
  g_object_unref(stream);
  ASSERT_NE(decoded, nullptr);
  EXPECT_EQ(gdk_pixbuf_get_width(decoded), 32);
  EXPECT_EQ(gdk_pixbuf_get_n_channels(decoded), 4);
  const guchar* pixels = gdk_pixbuf_get_pixels(decoded);
  // A decoded row may be padded beyond its 32 × 4 = 128 bytes of pixels. Rows are therefore
  // compared one by one: row 1 is bytes 128 to 255 of the icon against the 128 bytes that start at
  // one stride.
  const int stride = gdk_pixbuf_get_rowstride(decoded);
  bool same = true;
  for (int y = 0; y < 32; ++y) {
    same = same && std::equal(icon.rgba.begin() + y * 128, icon.rgba.begin() + (y + 1) * 128,
                              pixels + y * stride);
  }
  EXPECT_TRUE(same);
  g_object_unref(decoded);
}

}  // namespace
}  // namespace kavro
