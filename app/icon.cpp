// The default icon, drawn by our own code: an amber rounded square holding a white tray with a
// downward arrow (files dropping into place). Also a minimal PNG writer for the tray's file and
// the packaging icons, so no image library is needed at build or run time.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <string>

#include "app_context.hpp"

namespace kavro {
namespace {

// Draws the icon by computing the colour at sample points of the unit square and averaging them
// into pixels, so the same shapes serve every size. The result is rows of RGBA bytes from the top
// down, with colour not multiplied by alpha, which is the layout the PNG writer takes. The writer
// puts the rows into uncompressed zlib blocks and wraps them in checksummed chunks. The only state
// kept between calls is the CRC table, built on first use.
struct Rgba {
  double r, g, b, a;
};

// Signed distance to a rounded box centred at (cx, cy) with half extents (hx, hy).
double rounded_box(double x, double y, double cx, double cy, double hx, double hy, double r) {
  // Measures to a box shrunk by the radius, then subtracts the radius, which rounds the corners.
  // For the background at x = 0.97, y = 0.5: qx = 0.47 - 0.47 + 0.2 = 0.2 and qy = -0.27, so the
  // result is 0.2 + 0 - 0.2 = 0, exactly on the edge. Negative means inside.
  const double qx = std::abs(x - cx) - hx + r;
  const double qy = std::abs(y - cy) - hy + r;
  const double outside = std::hypot(std::max(qx, 0.0), std::max(qy, 0.0));
  return outside + std::min(std::max(qx, qy), 0.0) - r;
}

// The point is inside when it lies on the same side of all three edges. Mixed signs mean outside;
// a zero counts for neither side, so points on an edge are inside, and the corners may be given in
// either turning direction.
bool inside_triangle(double x, double y, double ax, double ay, double bx, double by, double cx,
                     double cy) {
  const auto side = [](double px, double py, double qx, double qy, double rx, double ry) {
    return (px - rx) * (qy - ry) - (qx - rx) * (py - ry);
  };
  const double d1 = side(x, y, ax, ay, bx, by);
  const double d2 = side(x, y, bx, by, cx, cy);
  const double d3 = side(x, y, cx, cy, ax, ay);
  const bool negative = d1 < 0 || d2 < 0 || d3 < 0;
  const bool positive = d1 > 0 || d2 > 0 || d3 > 0;
  return !(negative && positive);
}

// The colour at one point of the unit square.
Rgba shade(double x, double y) {
  // Leaving early for points outside the square keeps the corners fully transparent, and no white
  // shape can spill over the edge.
  if (rounded_box(x, y, 0.5, 0.5, 0.47, 0.47, 0.2) > 0) return {0, 0, 0, 0};
  const double t = y;  // a gentle top-to-bottom gradient, amber to deep orange
  Rgba colour{0.984 - 0.1 * t, 0.749 - 0.2 * t, 0.141 - 0.1 * t, 1.0};
  const bool tray_base = rounded_box(x, y, 0.5, 0.74, 0.3, 0.07, 0.04) <= 0;
  const bool tray_left = rounded_box(x, y, 0.235, 0.64, 0.035, 0.14, 0.03) <= 0;
  const bool tray_right = rounded_box(x, y, 0.765, 0.64, 0.035, 0.14, 0.03) <= 0;
  const bool arrow_stem = rounded_box(x, y, 0.5, 0.33, 0.06, 0.14, 0.03) <= 0;
  const bool arrow_head = inside_triangle(x, y, 0.33, 0.44, 0.67, 0.44, 0.5, 0.62);
  if (tray_base || tray_left || tray_right || arrow_stem || arrow_head) colour = {1, 1, 1, 1};
  return colour;
}

// Samples per pixel along each axis: 4 x 4 = 16 in all, so edge opacity moves in steps of 1/16.
constexpr int kSubsamples = 4;

std::array<std::uint32_t, 256> crc_table() {
  std::array<std::uint32_t, 256> table{};
  for (std::uint32_t n = 0; n < 256; ++n) {
    std::uint32_t c = n;
    // The CRC is computed low bit first, hence the right shifts; crc32 must consume its bytes in
    // the same direction.
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    table[n] = c;
  }
  return table;
}

std::uint32_t crc32(const std::string& bytes) {
  static const auto table = crc_table();
  std::uint32_t c = 0xFFFFFFFFu;
  for (unsigned char byte : bytes) c = table[(c ^ byte) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

void put_u32(std::string& out, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(value >> shift));
}

// The length field counts only the data, while the checksum covers type and data. An empty chunk
// such as IEND therefore still takes 12 bytes: length, type and checksum. The type must have at
// least four characters.
void put_chunk(std::string& out, const char* type, const std::string& data) {
  put_u32(out, static_cast<std::uint32_t>(data.size()));
  std::string typed(type, 4);
  typed += data;
  out += typed;
  put_u32(out, crc32(typed));
}

// zlib stream of stored (uncompressed) deflate blocks: the icons are tiny.
std::string zlib_stored(const std::string& raw) {
  std::string out = "\x78\x01";
  std::size_t offset = 0;
  // The body runs at least once, so empty input still yields the final block that a deflate stream
  // must have. A block's length field has 16 bits, hence the 65535 limit: a 256-pixel icon has 256
  // * 1025 = 262400 raw bytes and takes four full blocks and one of 260.
  do {
    const std::size_t length = std::min<std::size_t>(raw.size() - offset, 65535);
    const bool last = offset + length == raw.size();
    out.push_back(last ? 1 : 0);
    out.push_back(static_cast<char>(length & 0xFF));
    out.push_back(static_cast<char>(length >> 8));
    // A stored block repeats its length with all bits inverted, low byte first like the length
    // itself; readers reject the block if the two disagree.
    out.push_back(static_cast<char>(~length & 0xFF));
    out.push_back(static_cast<char>((~length >> 8) & 0xFF));
    out.append(raw, offset, length);
    offset += length;
  } while (offset < raw.size());
  // The Adler-32 checksum runs over the raw bytes, not the block headers. Reducing at every step
  // keeps both sums below 65521, so each fits its 16-bit half of the result, which is written high
  // byte first.
  std::uint32_t a = 1, b = 0;
  for (unsigned char byte : raw) {
    a = (a + byte) % 65521;
    b = (b + a) % 65521;
  }
  put_u32(out, (b << 16) | a);
  return out;
}

}  // namespace

Icon render_icon(int size) {
  Icon icon{size, size, std::vector<std::uint8_t>(static_cast<std::size_t>(size) * size * 4)};
  for (int py = 0; py < size; ++py) {
    for (int px = 0; px < size; ++px) {
      Rgba sum{0, 0, 0, 0};
      for (int sy = 0; sy < kSubsamples; ++sy) {
        for (int sx = 0; sx < kSubsamples; ++sx) {
          // Samples sit in the middle of their sub-cells: for the first one at size 32, x = (0 +
          // 0.5 / 4) / 32, about 0.0039.
          const double x = (px + (sx + 0.5) / kSubsamples) / size;
          const double y = (py + (sy + 0.5) / kSubsamples) / size;
          const Rgba c = shade(x, y);
          // Weighting colour by alpha keeps transparent samples from darkening the edges. With 8
          // of 16 samples covered at red 0.9, the sum is 7.2; 7.2 / 16 / 0.5 gives 0.9 again, at
          // half opacity.
          sum = {sum.r + c.r * c.a, sum.g + c.g * c.a, sum.b + c.b * c.a, sum.a + c.a};
        }
      }
      const double n = kSubsamples * kSubsamples;
      const double alpha = sum.a / n;
      const auto channel = [&](double premultiplied) {
        const double value = alpha > 0 ? premultiplied / n / alpha : 0;
        return static_cast<std::uint8_t>(std::lround(std::clamp(value, 0.0, 1.0) * 255));
      };
      std::uint8_t* pixel = &icon.rgba[(static_cast<std::size_t>(py) * size + px) * 4];
      pixel[0] = channel(sum.r);
      pixel[1] = channel(sum.g);
      pixel[2] = channel(sum.b);
      pixel[3] = static_cast<std::uint8_t>(std::lround(alpha * 255));
    }
  }
  return icon;
}

std::string encode_png(const Icon& icon) {
  std::string out = "\x89PNG\r\n\x1a\n";
  std::string header;
  put_u32(header, static_cast<std::uint32_t>(icon.width));
  put_u32(header, static_cast<std::uint32_t>(icon.height));
  // The explicit length is needed because the bytes include zeros, at which a plain C string would
  // end.
  header += std::string("\x08\x06\x00\x00\x00", 5);  // 8-bit RGBA, deflate, no filter, no interlace
  put_chunk(out, "IHDR", header);
  std::string raw;
  const std::size_t row = static_cast<std::size_t>(icon.width) * 4;
  for (int y = 0; y < icon.height; ++y) {
    raw.push_back(0);  // filter type none
    // Reads width * 4 bytes per row without a check, so rgba must hold width * height * 4 bytes.
    raw.append(reinterpret_cast<const char*>(icon.rgba.data()) + y * row, row);
  }
  put_chunk(out, "IDAT", zlib_stored(raw));
  put_chunk(out, "IEND", "");
  return out;
}

}  // namespace kavro
