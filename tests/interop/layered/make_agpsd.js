// Writes ag-psd_layers.psd: layers with blend modes, opacities, a mask, a
// clipped layer, a pass-through and an isolated group, a hidden layer; the
// composite is computed here (W3C source-over with the blend functions),
// since ag-psd stores whatever composite its caller gives.
const fs = require('fs');
const { writePsdBuffer } = require('ag-psd');
const W = 40, H = 24;

function image(w, h, f) {
  const data = new Uint8ClampedArray(w * h * 4);
  for (let y = 0; y < h; y++) for (let x = 0; x < w; x++) {
    const p = f(x, y); const i = 4 * (y * w + x);
    data[i] = p[0]; data[i + 1] = p[1]; data[i + 2] = p[2]; data[i + 3] = p[3];
  }
  return { width: w, height: h, data };
}
const layer = (name, left, top, w, h, f, extra = {}) =>
  ({ name, left, top, right: left + w, bottom: top + h, imageData: image(w, h, f), ...extra });

const background = layer('Background', 0, 0, W, H, (x, y) => [x * 6, y * 10, 200 - x * 4, 255]);
const multiply = layer('Multiply', 4, 2, 20, 12, (x, y) => [220, 120 + x * 4, 60, 255],
                       { blendMode: 'multiply' });
const screen = layer('Screen 50%', 16, 6, 20, 14, (x, y) => [40, 80, 220, 200],
                     { blendMode: 'screen', opacity: 128 / 255 });
const overlay = layer('Overlay', 0, 12, 30, 10, (x, y) => [200, 40 + y * 10, 120, 255],
                      { blendMode: 'overlay' });
const base = layer('Base', 24, 2, 12, 10, (x, y) => [250, 250, 250, x < 6 ? 255 : 128]);
const clipped = layer('Clipped', 20, 0, 20, 20, (x, y) => [200, 20, 20, 255],
                      { blendMode: 'multiply', clipping: true });
const maskData = image(10, 8, (x, y) => { const v = x * 25; return [v, v, v, 255]; });
const masked = layer('Masked', 2, 14, 14, 8, (x, y) => [30, 200, 90, 255],
                     { mask: { left: 4, top: 14, right: 14, bottom: 22, imageData: maskData,
                               defaultColor: 255 } });
const hidden = layer('Hidden', 0, 0, W, H, () => [255, 0, 0, 255], { hidden: true });
const inPass = layer('Darken in pass-through', 6, 4, 10, 16, () => [90, 90, 250, 255],
                     { blendMode: 'darken' });
const inIsolated = layer('Difference in group', 28, 12, 12, 12, () => [255, 255, 255, 255],
                         { blendMode: 'difference' });
const underIsolated = layer('Normal in group', 26, 14, 10, 10, () => [10, 140, 60, 255]);
const pass = { name: 'Pass-through', blendMode: 'pass through', opacity: 200 / 255,
               children: [inPass], opened: true };
const isolated = { name: 'Group', blendMode: 'normal', opacity: 1, opened: true,
                   children: [underIsolated, inIsolated] };
const children = [background, multiply, screen, overlay, base, clipped, masked, hidden, pass,
                  isolated];

// ---- The composite, worked out here. ----
const B = {
  normal: (b, s) => s,
  multiply: (b, s) => b * s,
  screen: (b, s) => b + s - b * s,
  overlay: (b, s) => b <= 0.5 ? 2 * b * s : 1 - 2 * (1 - b) * (1 - s),
  darken: (b, s) => Math.min(b, s),
  difference: (b, s) => Math.abs(b - s),
};
const blank = () => Array.from({ length: W * H }, () => [0, 0, 0, 0]);
// Source-over; within a clipping group the base's coverage k bounds it: the
// backdrop's alpha is taken as a share of k and the result scaled back by k
// (source-atop over a base of full fill).
function over(dst, x, y, c, a, mode, k = 1) {
  if (a <= 0 || k <= 0) return;
  const d = dst[y * W + x], ab = Math.min(1, d[3] / k);
  const cs = c.map((v, i) => (1 - ab) * v + ab * B[mode](d[i], v));
  const ao = a + ab * (1 - a);
  for (let i = 0; i < 3; i++) d[i] = (a * cs[i] + (1 - a) * ab * d[i]) / ao;
  d[3] = ao * k;
}
function own(l, x, y) {  // the layer's colour and alpha (mask applied) at document x, y
  const lx = x - l.left, ly = y - l.top;
  if (lx < 0 || ly < 0 || lx >= l.imageData.width || ly >= l.imageData.height) return null;
  const i = 4 * (ly * l.imageData.width + lx), p = l.imageData.data;
  let a = p[i + 3] / 255;
  if (l.mask) {
    const m = l.mask, mx = x - m.left, my = y - m.top;
    a *= (mx >= 0 && my >= 0 && mx < m.imageData.width && my < m.imageData.height)
      ? m.imageData.data[4 * (my * m.imageData.width + mx)] / 255 : m.defaultColor / 255;
  }
  return [[p[i] / 255, p[i + 1] / 255, p[i + 2] / 255], a];
}
function render(list, dst) {
  for (let i = 0; i < list.length; i++) {
    const l = list[i];
    const clippedAbove = [];
    while (i + 1 < list.length && list[i + 1].clipping) clippedAbove.push(list[++i]);
    if (l.hidden) continue;
    const opacity = l.opacity === undefined ? 1 : l.opacity;
    if (l.children && l.blendMode === 'pass through') {
      const before = dst.map(p => p.slice());
      render(l.children, dst);
      for (let k = 0; k < W * H; k++) {
        const b = before[k], d = dst[k], a = b[3] + (d[3] - b[3]) * opacity;
        for (let c = 0; c < 3; c++)
          d[c] = a > 0 ? (b[c] * b[3] + (d[c] * d[3] - b[c] * b[3]) * opacity) / a : 0;
        d[3] = a;
      }
      continue;
    }
    const mine = blank();
    if (l.children) render(l.children, mine);
    for (let y = 0; y < H; y++) for (let x = 0; x < W; x++) {
      if (!l.children) { const o = own(l, x, y); if (o) mine[y * W + x] = [...o[0], o[1]]; }
    }
    const coverage = mine.map(p => p[3]);
    for (const c of clippedAbove) {
      if (c.hidden) continue;
      for (let y = 0; y < H; y++) for (let x = 0; x < W; x++) {
        const o = own(c, x, y);
        if (o) over(mine, x, y, o[0], o[1] * (c.opacity === undefined ? 1 : c.opacity),
                    c.blendMode || 'normal', coverage[y * W + x]);
      }
    }
    for (let y = 0; y < H; y++) for (let x = 0; x < W; x++) {
      const p = mine[y * W + x];
      over(dst, x, y, p.slice(0, 3), p[3] * opacity, l.blendMode || 'normal');
    }
  }
}
const out = blank();
render(children, out);
const composite = image(W, H, (x, y) => {
  const p = out[y * W + x];
  return [Math.round(p[0] * 255), Math.round(p[1] * 255), Math.round(p[2] * 255),
          Math.round(p[3] * 255)];
});
const psd = { width: W, height: H, children, imageData: composite };
fs.writeFileSync(process.argv[2], writePsdBuffer(psd, { generateThumbnail: false }));
