// Draws the workbench's own pictures into public/assets/: the logo (PNG), the character and the
// example pictures (SVG). Run with `node tools/draw-assets.mjs`; the output is committed.
import { deflateSync } from 'node:zlib';
import { mkdirSync, writeFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';

const out = fileURLToPath(new URL('../public/assets/', import.meta.url));
mkdirSync(out + 'examples', { recursive: true });

// ---- logo: a rounded square in the product's gradient with a white "M" -----------------------
function crc32(buf) {
  let c, crc = 0xffffffff;
  for (let n = 0; n < buf.length; n++) {
    c = (crc ^ buf[n]) & 0xff;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    crc = (crc >>> 8) ^ c;
  }
  return (crc ^ 0xffffffff) >>> 0;
}
function chunk(type, data) {
  const len = Buffer.alloc(4);
  len.writeUInt32BE(data.length);
  const td = Buffer.concat([Buffer.from(type), data]);
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(td));
  return Buffer.concat([len, td, crc]);
}
function png(size, pixel) {
  const raw = Buffer.alloc(size * (size * 4 + 1));
  for (let y = 0; y < size; y++) {
    raw[y * (size * 4 + 1)] = 0;
    for (let x = 0; x < size; x++) {
      const [r, g, b, a] = pixel(x, y);
      const o = y * (size * 4 + 1) + 1 + x * 4;
      raw[o] = r; raw[o + 1] = g; raw[o + 2] = b; raw[o + 3] = a;
    }
  }
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(size, 0); ihdr.writeUInt32BE(size, 4);
  ihdr[8] = 8; ihdr[9] = 6; ihdr[10] = 0; ihdr[11] = 0; ihdr[12] = 0;
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', ihdr), chunk('IDAT', deflateSync(raw, { level: 9 })), chunk('IEND', Buffer.alloc(0)),
  ]);
}
function inPoly(px, py, poly) {
  let inside = false;
  for (let i = 0, j = poly.length - 1; i < poly.length; j = i++) {
    const [xi, yi] = poly[i], [xj, yj] = poly[j];
    if ((yi > py) !== (yj > py) && px < ((xj - xi) * (py - yi)) / (yj - yi) + xi) inside = !inside;
  }
  return inside;
}
function inRounded(x, y, s, r) {
  const cx = Math.min(Math.max(x, r), s - r), cy = Math.min(Math.max(y, r), s - r);
  return (x - cx) ** 2 + (y - cy) ** 2 <= r * r;
}
const S = 256;
// An "M" whose middle dips like a wave: the product's mark.
const M = [[56, 196], [56, 64], [92, 64], [128, 120], [164, 64], [200, 64], [200, 196], [168, 196],
  [168, 118], [138, 164], [118, 164], [88, 118], [88, 196]];
const logo = png(S, (x, y) => {
  let acc = [0, 0, 0, 0];
  for (let sy = 0; sy < 4; sy++) for (let sx = 0; sx < 4; sx++) {
    const px = x + (sx + 0.5) / 4, py = y + (sy + 0.5) / 4;
    if (!inRounded(px, py, S, 56)) continue;
    let c;
    if (inPoly(px, py, M)) c = [255, 255, 255];
    else {
      const t = (px + py) / (2 * S);
      c = [Math.round(108 + t * (255 - 108)), Math.round(76 + t * (122 - 76)), Math.round(255 - t * (255 - 89))];
    }
    acc[0] += c[0]; acc[1] += c[1]; acc[2] += c[2]; acc[3] += 255;
  }
  const n = acc[3] / 255;
  return n ? [Math.round(acc[0] / n), Math.round(acc[1] / n), Math.round(acc[2] / n), Math.round(acc[3] / 16)] : [0, 0, 0, 0];
});
writeFileSync(out + 'malvoss-logo.png', logo);

// ---- character: a round companion whose pupils follow the pointer (ids used by the page) -----
writeFileSync(out + 'character.svg', `<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 240 240" role="img" aria-label="Malvoss 小伙伴">
<defs><linearGradient id="body" x1="0" y1="0" x2="1" y2="1"><stop offset="0" stop-color="#7c5cff"/><stop offset="1" stop-color="#ff7a59"/></linearGradient></defs>
<ellipse cx="120" cy="222" rx="70" ry="10" fill="#000" opacity=".12"/>
<path d="M60 70 L48 28 L92 52 Z" fill="#6a4cf0"/><path d="M180 70 L192 28 L148 52 Z" fill="#ff8c6b"/>
<circle cx="120" cy="126" r="92" fill="url(#body)"/>
<ellipse cx="86" cy="116" rx="26" ry="30" fill="#fff"/><ellipse cx="154" cy="116" rx="26" ry="30" fill="#fff"/>
<circle id="pupil-left" cx="86" cy="118" r="11" fill="#1d1740"/><circle id="pupil-right" cx="154" cy="118" r="11" fill="#1d1740"/>
<circle cx="64" cy="158" r="10" fill="#ffb3c1" opacity=".7"/><circle cx="176" cy="158" r="10" fill="#ffb3c1" opacity=".7"/>
<path d="M104 164 Q120 178 136 164" stroke="#1d1740" stroke-width="6" fill="none" stroke-linecap="round"/>
</svg>
`);

// ---- example pictures: 30 in seven categories ------------------------------------------------
let seed = 20261218;
const rnd = () => ((seed = (seed * 1103515245 + 12345) % 2147483648) / 2147483648);
const pick = (a) => a[Math.floor(rnd() * a.length)];
const palettes = [
  ['#1e1b4b', '#7c5cff', '#ff7a59', '#ffd166'], ['#0b3954', '#087e8b', '#bfd7ea', '#ff5a5f'],
  ['#2b2d42', '#8d99ae', '#ef233c', '#edf2f4'], ['#14213d', '#fca311', '#e5e5e5', '#4ea8de'],
  ['#264653', '#2a9d8f', '#e9c46a', '#f4a261'], ['#3d0066', '#c77dff', '#80ffdb', '#f72585'],
];
const frame = (bg, body) => `<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 400 300"><rect width="400" height="300" fill="${bg}"/>${body}</svg>\n`;
const draw = {
  freeform: (p) => frame(p[0], Array.from({ length: 7 }, () =>
    `<circle cx="${(rnd() * 400) | 0}" cy="${(rnd() * 300) | 0}" r="${(20 + rnd() * 90) | 0}" fill="${pick(p.slice(1))}" opacity="${(0.4 + rnd() * 0.5).toFixed(2)}"/>`).join('') +
    `<path d="M40 240 C120 ${(120 + rnd() * 80) | 0} 260 ${(260 + rnd() * 30) | 0} 360 120" stroke="${p[3]}" stroke-width="10" fill="none" stroke-linecap="round"/>`),
  image: (p) => frame(p[2], `<circle cx="${(260 + rnd() * 80) | 0}" cy="80" r="36" fill="${p[3]}"/>` +
    `<path d="M0 300 L0 ${(180 + rnd() * 40) | 0} L${(80 + rnd() * 60) | 0} ${(90 + rnd() * 40) | 0} L${(200 + rnd() * 40) | 0} 220 L${(280 + rnd() * 30) | 0} ${(130 + rnd() * 40) | 0} L400 ${(200 + rnd() * 30) | 0} L400 300 Z" fill="${p[1]}"/>` +
    `<path d="M0 300 L0 250 Q100 ${(200 + rnd() * 30) | 0} 200 250 T400 240 L400 300 Z" fill="${p[0]}"/>`),
  video: (p) => frame(p[0], `<rect x="30" y="40" width="340" height="190" rx="14" fill="${p[1]}"/>` +
    `<path d="M0 ${(150 + rnd() * 40) | 0} Q200 ${(60 + rnd() * 60) | 0} 400 170" stroke="${p[2]}" stroke-width="18" fill="none" opacity=".6"/>` +
    `<circle cx="200" cy="135" r="42" fill="${p[3]}"/><path d="M186 112 L186 158 L224 135 Z" fill="${p[0]}"/>` +
    `<rect x="30" y="252" width="340" height="8" rx="4" fill="${p[2]}" opacity=".4"/><rect x="30" y="252" width="${(60 + rnd() * 250) | 0}" height="8" rx="4" fill="${p[3]}"/>`),
  slides: (p) => frame(p[2], `<rect x="30" y="30" width="340" height="240" rx="10" fill="#fff"/>` +
    `<rect x="56" y="56" width="${(150 + rnd() * 100) | 0}" height="22" rx="4" fill="${p[0]}"/>` +
    `<rect x="56" y="92" width="140" height="8" rx="4" fill="${p[1]}" opacity=".5"/><rect x="56" y="110" width="120" height="8" rx="4" fill="${p[1]}" opacity=".5"/>` +
    Array.from({ length: 4 }, (_, i) => { const h = (30 + rnd() * 100) | 0; return `<rect x="${220 + i * 32}" y="${240 - h}" width="22" height="${h}" rx="3" fill="${i % 2 ? p[3] : p[1]}"/>`; }).join('') +
    `<circle cx="110" cy="200" r="40" fill="${p[3]}"/><path d="M110 200 L110 160 A40 40 0 0 1 148 212 Z" fill="${p[1]}"/>`),
  website: (p) => frame(p[2], `<rect x="24" y="24" width="352" height="252" rx="12" fill="#fff"/><rect x="24" y="24" width="352" height="26" rx="12" fill="${p[0]}"/>` +
    `<circle cx="42" cy="37" r="5" fill="#ff5f57"/><circle cx="58" cy="37" r="5" fill="#febc2e"/><circle cx="74" cy="37" r="5" fill="#28c840"/>` +
    `<rect x="44" y="66" width="312" height="${(80 + rnd() * 30) | 0}" rx="8" fill="${p[1]}"/><rect x="64" y="90" width="${(120 + rnd() * 80) | 0}" height="16" rx="4" fill="#fff"/>` +
    `<rect x="64" y="116" width="70" height="18" rx="9" fill="${p[3]}"/>` +
    [0, 1, 2].map((i) => `<rect x="${44 + i * 108}" y="196" width="96" height="60" rx="8" fill="${pick(p)}" opacity=".8"/>`).join('')),
  data: (p) => {
    const pts = Array.from({ length: 8 }, (_, i) => `${50 + i * 44},${(70 + rnd() * 150) | 0}`).join(' ');
    return frame(p[0], `<g stroke="${p[2]}" stroke-opacity=".25">${[80, 130, 180, 230].map((y) => `<line x1="40" x2="370" y1="${y}" y2="${y}"/>`).join('')}</g>` +
      Array.from({ length: 8 }, (_, i) => { const h = (20 + rnd() * 90) | 0; return `<rect x="${40 + i * 44}" y="${250 - h}" width="26" height="${h}" fill="${p[1]}" opacity=".7"/>`; }).join('') +
      `<polyline points="${pts}" fill="none" stroke="${p[3]}" stroke-width="5" stroke-linejoin="round"/>` +
      `<rect x="40" y="250" width="330" height="3" fill="${p[2]}"/>`);
  },
  hardware: (p) => frame(p[0], `<rect x="60" y="50" width="280" height="200" rx="12" fill="${p[1]}"/>` +
    Array.from({ length: 9 }, () => { const x = (80 + rnd() * 240) | 0, y = (70 + rnd() * 160) | 0; return `<path d="M${x} ${y} H${(x + 60 * (rnd() - 0.5)) | 0} V${(y + 50 * (rnd() - 0.5)) | 0}" stroke="${p[3]}" stroke-width="3" fill="none"/><circle cx="${x}" cy="${y}" r="4" fill="${p[3]}"/>`; }).join('') +
    `<rect x="160" y="110" width="80" height="80" rx="6" fill="${p[0]}"/>` +
    Array.from({ length: 6 }, (_, i) => `<rect x="${166 + i * 12}" y="100" width="6" height="10" fill="${p[2]}"/><rect x="${166 + i * 12}" y="190" width="6" height="10" fill="${p[2]}"/>`).join('')),
};
const counts = { freeform: 5, image: 5, video: 4, slides: 4, website: 4, data: 4, hardware: 4 };
for (const [cat, n] of Object.entries(counts)) {
  for (let i = 1; i <= n; i++) writeFileSync(`${out}examples/${cat}-${i}.svg`, draw[cat](pick(palettes)));
}
