// Build step: writes the packaging icons (PNG sizes, an ICO and an ICNS holding PNG images)
// from the same drawing as the default window icon.
//   kavro_icons <output folder>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "app_context.hpp"

namespace {

void put_le(std::string& out, std::uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>(value >> (8 * i)));
}

void put_be32(std::string& out, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(value >> shift));
}

// An ICO file whose images are PNG streams (allowed since Windows Vista).
std::string make_ico(const std::vector<std::pair<int, std::string>>& images) {
  std::string out;
  put_le(out, 0, 2);
  put_le(out, 1, 2);
  put_le(out, static_cast<std::uint32_t>(images.size()), 2);
  std::uint32_t offset = 6 + 16 * static_cast<std::uint32_t>(images.size());
  for (const auto& [size, png] : images) {
    out.push_back(static_cast<char>(size >= 256 ? 0 : size));
    out.push_back(static_cast<char>(size >= 256 ? 0 : size));
    put_le(out, 0, 2);
    put_le(out, 1, 2);   // colour planes
    put_le(out, 32, 2);  // bits per pixel
    put_le(out, static_cast<std::uint32_t>(png.size()), 4);
    put_le(out, offset, 4);
    offset += static_cast<std::uint32_t>(png.size());
  }
  for (const auto& image : images) out += image.second;
  return out;
}

// An ICNS file with PNG entries: ic07 is 128 px, ic08 256 px.
std::string make_icns(const std::string& png128, const std::string& png256) {
  std::string body;
  for (const auto& [type, png] : {std::pair{"ic07", &png128}, std::pair{"ic08", &png256}}) {
    body.append(type, 4);
    put_be32(body, static_cast<std::uint32_t>(png->size() + 8));
    body += *png;
  }
  std::string out = "icns";
  put_be32(out, static_cast<std::uint32_t>(body.size() + 8));
  return out + body;
}

bool write(const std::filesystem::path& file, const std::string& bytes) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << bytes;
  return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: kavro_icons <output folder>\n");
    return 2;
  }
  const std::filesystem::path folder = argv[1];
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  const std::string png32 = kavro::encode_png(kavro::render_icon(32));
  const std::string png128 = kavro::encode_png(kavro::render_icon(128));
  const std::string png256 = kavro::encode_png(kavro::render_icon(256));
  const bool ok = write(folder / "32x32.png", png32) && write(folder / "128x128.png", png128) &&
                  write(folder / "128x128@2x.png", png256) &&
                  write(folder / "icon.icns", make_icns(png128, png256)) &&
                  write(folder / "icon.ico", make_ico({{32, png32}, {128, png128}, {256, png256}}));
  if (!ok) std::fprintf(stderr, "[icons] cannot write into %s\n", argv[1]);
  return ok ? 0 : 1;
}
