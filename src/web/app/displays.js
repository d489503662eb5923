// The canvas displays: each keeps an image of the canvas's device pixels and paints the columns that a
// record carries into it. Colours come from the page's style sheet (the skins change them).

import { signed16, TYPE } from "./protocol.js";

// A margin word with this value: no packet of that class in the block.
const NO_MARGIN = 32768;
// Margins arrive in units of 6,000 samples of the 192 kHz stream: 1/32 s.
export const MARGIN_UNITS_PER_SECOND = 32;
// One receiver column is one block of 2,040 samples at 192 kHz.
export const BLOCK_SECONDS = 2040 / 192000;
// The multiplex spectrum spans 0 to 62 kHz over the columns it sends.
export const MPX_TOP_KHZ = 62;

// Pixels are written as whole 32-bit words (R, G, B, A in memory order).
const littleEndian = new Uint8Array(new Uint32Array([1]).buffer)[0] === 1;

function colour(name, fallback) {
    const text = getComputedStyle(document.documentElement).getPropertyValue(name).trim();
    const m = /^#([0-9a-f]{6})$/i.exec(text);
    const v = parseInt(m ? m[1] : fallback, 16);
    const r = (v >> 16) & 255;
    const g = (v >> 8) & 255;
    const b = v & 255;
    return littleEndian ? ((255 << 24) | (b << 16) | (g << 8) | r) >>> 0 : ((r << 24) | (g << 16) | (b << 8) | 255) >>> 0;
}

function palette() {
    return {
        background: colour("--sx-plot-bg", "101820"),
        grid: colour("--sx-plot-grid", "3a4a5a"),
        outer: colour("--sx-plot-outer", "2f6f9f"),
        middle: colour("--sx-plot-middle", "5fa8d8"),
        inner: colour("--sx-plot-inner", "e8f4ff"),
        clip: colour("--sx-plot-clip", "a03030"),
        reset: colour("--sx-plot-reset", "ffd060"),
        normal: colour("--sx-plot-normal", "40e070"),
        recovered: colour("--sx-plot-recovered", "ff9040"),
        silence: colour("--sx-plot-silence", "602828"),
        recovery: colour("--sx-plot-recovery", "5090e0"),
    };
}

function pixels(image) {
    if (!image.words) {
        image.words = new Uint32Array(image.data.buffer);
    }
    return image.words;
}

function fillColumns(image, x0, x1, c) {
    if (x1 <= x0) {
        return;
    }
    const px = pixels(image);
    for (let y = 0; y < image.height; y++) {
        px.fill(c, y * image.width + x0, y * image.width + x1);
    }
}

// Nested bands of one column: rows [b0, b5) outer, [b1, b4) middle, [b2, b3) inner.
function bandColumn(image, x, colours, b, clipEnd, clipStart) {
    const h = image.height;
    const w = image.width;
    const px = pixels(image);
    const middle = h >> 1;
    for (let y = 0; y < h; y++) {
        let c = colours.background;
        if (clipEnd !== undefined && (y < clipEnd || y >= clipStart)) {
            c = colours.clip;
        } else if (clipEnd !== undefined && y === middle) {
            c = colours.grid;
        }
        if (y >= b[0] && y < b[5]) {
            c = colours.outer;
        }
        if (y >= b[1] && y < b[4]) {
            c = colours.middle;
        }
        if (y >= b[2] && y < b[3]) {
            c = colours.inner;
        }
        px[y * w + x] = c;
    }
}

function scrollLeft(image, by) {
    if (by <= 0) {
        return;
    }
    const px = pixels(image);
    const keep = Math.max(0, image.width - by);
    for (let y = 0; y < image.height; y++) {
        const row = y * image.width;
        if (keep > 0) {
            px.copyWithin(row, row + by, row + by + keep);
        }
    }
}

// One canvas view. measure() sizes the backing store to the shown size in device pixels and tells
// whether it changed (then the next request asks for a full picture).
export class CanvasView {
    constructor(canvas, maxWidth) {
        this.canvas = canvas;
        this.maxWidth = maxWidth || 1024;
        this.width = 0;
        this.height = 0;
        this.image = null;
        this.colours = palette();
        this.painted = 0;  // pictures painted, for the tests and the axes
        this.visible = true;
    }

    measure() {
        const ratio = window.devicePixelRatio || 1;
        const width = Math.max(0, Math.min(Math.round(this.canvas.clientWidth * ratio), this.maxWidth));
        const height = Math.max(0, Math.min(Math.round(this.canvas.clientHeight * ratio), 1023));
        if (width === this.width && height === this.height) {
            return false;
        }
        this.width = width;
        this.height = height;
        if (width > 0 && height > 0) {
            this.canvas.width = width;
            this.canvas.height = height;
        }
        this.image = null;
        return true;
    }

    target() {
        if (this.width <= 0 || this.height <= 0) {
            return null;
        }
        if (!this.image) {
            this.colours = palette();
            this.image = new ImageData(this.width, this.height);
            fillColumns(this.image, 0, this.width, this.colours.background);
        }
        return this.image;
    }

    show() {
        this.canvas.getContext("2d").putImageData(this.image, 0, 0);
        this.painted += 1;
    }

    // The record of a display; returns what the axes need to know (span, columns), or null.
    paint(type, p) {
        if (p.length <= 4) {
            return null;  // display off, not active or no size: the picture stays
        }
        const image = this.target();
        if (!image) {
            return null;
        }
        let info = null;
        if (type === TYPE.WAVE) {
            info = this.wave(image, p);
        } else if (type === TYPE.MPX) {
            info = this.mpx(image, p);
        } else if (type === TYPE.SONMARIXRECEIVER) {
            info = this.receiver(image, p);
        }
        this.show();
        return info;
    }

    // Scope: the picture moves left by the scroll count, then the columns from the first one sent on
    // are drawn; the span arrives in units of 1/2,048 s.
    wave(image, p) {
        const width = Math.min(p[0], image.width);
        scrollLeft(image, p[5]);
        for (let x = p[6], at = 8; x < width && at + 7 < p.length; x++, at += 8) {
            bandColumn(image, x, this.colours, p.subarray(at, at + 6), signed16(p[at + 6]), signed16(p[at + 7]));
        }
        return { seconds: p[7] / 2048 };
    }

    mpx(image, p) {
        const columns = Math.min(p[0], image.width);
        for (let x = 0, at = 4; x < columns && at + 5 < p.length; x++, at += 6) {
            bandColumn(image, x, this.colours, p.subarray(at, at + 6));
        }
        fillColumns(image, columns, image.width, this.colours.background);
        return { columns };
    }

    // Packet arrivals per block: a dot per packet class at its margin (above the zero line when it came
    // ahead of playout), a dark column for a block played as silence, a foot for recovery packets.
    receiver(image, p) {
        const h = image.height;
        const w = image.width;
        const px = pixels(image);
        const zero = Math.floor(h * 2 / 3);
        const columns = Math.min(p[0], w);
        const c = this.colours;
        fillColumns(image, columns, w, c.background);
        for (let x = 0, at = 4; x < columns && at + 3 < p.length; x++, at += 4) {
            const silence = (p[at + 3] & 0x8000) !== 0;
            const recoveries = p[at + 3] & 0x7fff;
            const base = silence ? c.silence : c.background;
            const foot = recoveries > 0 ? h - Math.min(recoveries, h >> 2) : h;
            for (let y = 0; y < h; y++) {
                let k = base;
                if (y >= foot) {
                    k = c.recovery;
                } else if ((y - zero) % MARGIN_UNITS_PER_SECOND === 0) {
                    k = c.grid;
                }
                px[y * w + x] = k;
            }
            for (const [margin, k] of [[p[at], c.reset], [p[at + 1], c.normal], [p[at + 2], c.recovered]]) {
                if (margin === NO_MARGIN) {
                    continue;
                }
                const row = zero - signed16(margin);
                for (let dy = 0; dy < 2; dy++) {
                    if (row + dy >= 0 && row + dy < h) {
                        px[(row + dy) * w + x] = k;
                    }
                }
            }
        }
        return { columns, zeroRow: zero, height: h };
    }
}
