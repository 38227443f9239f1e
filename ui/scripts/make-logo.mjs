// Draws the Kavro logo (600 x 600, transparent background) and writes it as a PNG using only
// node's zlib, so the picture can be rebuilt anywhere: node scripts/make-logo.mjs [out.png]
import { writeFileSync } from 'node:fs';
import { deflateSync } from 'node:zlib';

const SIZE = 600;
const SAMPLES = 4; // per axis, for smooth edges

function roundedRect(x, y, x0, y0, x1, y1, r) {
  const cx = Math.min(Math.max(x, x0 + r), x1 - r);
  const cy = Math.min(Math.max(y, y0 + r), y1 - r);
  const inCore = x >= x0 && x <= x1 && y >= y0 && y <= y1;
  return inCore && (x - cx) ** 2 + (y - cy) ** 2 <= r * r;
}

function nearSegment(x, y, ax, ay, bx, by, halfWidth) {
  const dx = bx - ax;
  const dy = by - ay;
  const t = Math.min(1, Math.max(0, ((x - ax) * dx + (y - ay) * dy) / (dx * dx + dy * dy)));
  return (x - ax - t * dx) ** 2 + (y - ay - t * dy) ** 2 <= halfWidth * halfWidth;
}

const mix = (a, b, t) => a.map((v, i) => v + (b[i] - v) * t);
const AMBER = [251, 191, 36];
const ORANGE = [245, 158, 11];
const ROSE = [251, 113, 133];
const WHITE = [255, 255, 255];

// Colour of one sample, or null where the logo is transparent.
function sample(x, y) {
  if (!roundedRect(x, y, 40, 40, 560, 560, 128)) return null;
  const arrow =
    nearSegment(x, y, 300, 262, 300, 352, 17) ||
    nearSegment(x, y, 244, 300, 300, 356, 17) ||
    nearSegment(x, y, 356, 300, 300, 356, 17);
  const folder =
    roundedRect(x, y, 150, 180, 290, 280, 22) || roundedRect(x, y, 150, 218, 450, 424, 30);
  if (folder) return arrow ? ORANGE : WHITE;
  const t = (x + y - 80) / 960;
  return t < 0.5 ? mix(AMBER, ORANGE, t * 2) : mix(ORANGE, ROSE, (t - 0.5) * 2);
}

function render() {
  const stride = SIZE * 4 + 1;
  const raw = Buffer.alloc(stride * SIZE);
  for (let py = 0; py < SIZE; py++) {
    raw[py * stride] = 0; // filter: none
    for (let px = 0; px < SIZE; px++) {
      let r = 0, g = 0, b = 0, hits = 0;
      for (let sy = 0; sy < SAMPLES; sy++) {
        for (let sx = 0; sx < SAMPLES; sx++) {
          const c = sample(px + (sx + 0.5) / SAMPLES, py + (sy + 0.5) / SAMPLES);
          if (c) { r += c[0]; g += c[1]; b += c[2]; hits++; }
        }
      }
      const o = py * stride + 1 + px * 4;
      if (hits) {
        raw[o] = Math.round(r / hits);
        raw[o + 1] = Math.round(g / hits);
        raw[o + 2] = Math.round(b / hits);
        raw[o + 3] = Math.round((255 * hits) / (SAMPLES * SAMPLES));
      }
    }
  }
  return raw;
}

const CRC_TABLE = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});

function crc32(buf) {
  let c = 0xffffffff;
  for (const byte of buf) c = CRC_TABLE[(c ^ byte) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

function chunk(type, data) {
  const head = Buffer.alloc(8);
  head.writeUInt32BE(data.length, 0);
  head.write(type, 4, 'latin1');
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(Buffer.concat([head.subarray(4), data])), 0);
  return Buffer.concat([head, data, crc]);
}

function png(raw) {
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(SIZE, 0);
  ihdr.writeUInt32BE(SIZE, 4);
  ihdr[8] = 8; // bit depth
  ihdr[9] = 6; // RGBA
  const signature = Buffer.from([137, 80, 78, 71, 13, 10, 26, 10]);
  return Buffer.concat([
    signature,
    chunk('IHDR', ihdr),
    chunk('IDAT', deflateSync(raw, { level: 9 })),
    chunk('IEND', Buffer.alloc(0)),
  ]);
}

const out = process.argv[2] ?? new URL('../public/kavrologo.png', import.meta.url);
writeFileSync(out, png(render()));
