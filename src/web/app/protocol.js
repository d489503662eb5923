// What the update records mean, kept apart from Vue: record payloads in, widget state and canvas
// pictures out, and the value numbers a change goes out as.

export const TYPE = {
    WAVE: 1, MPX: 2, DISPLAYONE: 5, DISPLAYTWO: 6, SLIDER: 10, BOOL_CHECK: 11, HEX: 12, DEC: 13,
    STRING: 14, ENUM: 15, BOOL_SWITCH: 16, ENUMACTION2: 17, BUTTON: 20, ENUMACTION2A: 22,
    ARDUNEKOEKERROR: 23, SONMARIXRECEIVER: 24, HEADER: 25, DISPLAYDBS: 26, LINK: 27, BOOL_STATUS: 28,
    LISTMANAGER: 29,
};

// A bit of a wave or spectrum record's flags word: nothing is being played into what the display shows
// (its sound card is closed or lost); the record's picture is empty.
export const NOTHING_PLAYED = 4;

// A group carries at most 2,048 numbers; a text takes what is left after the six in front of it.
const MAX_TEXT_BYTES = 2042;
// Meter fractions: 16,384 is full scale; a word above twice that means "no reading".
export const METER_FULL = 16384;

const floatBuffer = new Float32Array(1);
const floatBitsView = new Uint32Array(floatBuffer.buffer);

// The unsigned decimal of a single-precision float's bit pattern.
export function floatBits(x) {
    floatBuffer[0] = x;
    return floatBitsView[0];
}

export function signed16(word) {
    return word >= 32768 ? word - 65536 : word;
}

export function unsigned32(low, high) {
    return low + high * 65536;
}

const strictUtf8 = new TextDecoder("utf-8", { fatal: true });

// The length of the UTF-8 sequence that starts at bytes[i], or 0 when none does.
function utf8Length(bytes, i) {
    const b = bytes[i];
    const n = b < 0x80 ? 1 : b >= 0xc2 && b <= 0xdf ? 2 : b >= 0xe0 && b <= 0xef ? 3 : b >= 0xf0 && b <= 0xf4 ? 4 : 0;
    if (n <= 1 || i + n > bytes.length) {
        return n === 1 ? 1 : 0;
    }
    try {
        strictUtf8.decode(bytes.subarray(i, i + n));
        return n;
    } catch {
        return 0;
    }
}

// The server's texts are UTF-8 (its units such as "\u00b5s" are two bytes, 0xC2 0xB5). A byte that starts
// no valid sequence is taken as the character of that number (a single 0xB5 is the micro sign), so that
// a text of another encoding still shows its characters and never a replacement character.
function bytesToText(bytes) {
    try {
        return strictUtf8.decode(bytes);
    } catch {
        let text = "";
        for (let i = 0; i < bytes.length;) {
            const n = utf8Length(bytes, i);
            if (n === 0) {
                text += String.fromCharCode(bytes[i]);
                i += 1;
            } else {
                text += strictUtf8.decode(bytes.subarray(i, i + n));
                i += n;
            }
        }
        return text;
    }
}

// Two bytes per word, the first in the high half. Zero bytes are dropped. byteCount < 0: up to the first
// zero.
export function wordsToText(words, from, byteCount) {
    const bytes = [];
    for (let i = 0; byteCount < 0 || i < byteCount; i++) {
        const word = words[from + (i >> 1)];
        if (word === undefined) {
            break;
        }
        const b = (i & 1) ? (word & 0xff) : (word >> 8);
        if (b === 0) {
            if (byteCount < 0) {
                break;
            }
            continue;
        }
        bytes.push(b);
    }
    return bytesToText(new Uint8Array(bytes));
}

const encoder = new TextEncoder();

export function textNumbers(text) {
    const bytes = [];
    for (const b of encoder.encode(String(text))) {
        if (b === 0 || bytes.length >= MAX_TEXT_BYTES) {
            break;
        }
        bytes.push(b);
    }
    return bytes;
}

// A 32-bit id as its low and high unsigned halves.
export function halves(value) {
    const bits = value >>> 0;
    return [bits & 0xffff, bits >>> 16];
}

// Applies one record to a widget's state object. Returns false for a record whose values the user
// is setting just now (the caller keeps it for later).
export function applyValueRecord(w, type, p) {
    switch (type) {
        case TYPE.SLIDER: {
            w.enabled = p[2] === 1;
            w.active = (p[3] & 1) !== 0;
            w.editable = (p[3] & 2) !== 0;
            w.steps = unsigned32(p[4], p[5]);
            w.position = unsigned32(p[6], p[7]);
            w.defaultPosition = unsigned32(p[8], p[9]);
            const valueLength = p[10];
            w.valueText = wordsToText(p, 11, valueLength);
            const numberAt = 11 + ((valueLength + 1) >> 1);
            w.numberText = wordsToText(p, numberAt + 1, p[numberAt] || 0);
            break;
        }
        case TYPE.BOOL_CHECK:
        case TYPE.BOOL_SWITCH:
            w.enabled = p[2] === 1;
            w.active = (p[3] & 1) !== 0;
            w.editable = (p[3] & 2) !== 0;
            w.value = p[4] ? 1 : 0;
            break;
        case TYPE.HEX:
        case TYPE.DEC:
        case TYPE.STRING:
        case TYPE.LISTMANAGER:
            w.enabled = p[2] === 1;
            w.active = (p[3] & 1) !== 0;
            w.value = wordsToText(p, 4, -1);
            break;
        case TYPE.ENUM:
        case TYPE.ENUMACTION2:
        case TYPE.ENUMACTION2A:
            w.enabled = p[0] === 1;
            w.value = (p[2] | (p[3] << 16)) | 0;
            break;
        case TYPE.BUTTON:
        case TYPE.HEADER:
        case TYPE.DISPLAYDBS:
            w.enabled = p[0] === 1;
            w.active = (p[1] & 1) !== 0;
            break;
        case TYPE.ARDUNEKOEKERROR:
            w.enabled = p[2] === 1;
            w.messages = readMessages(p);
            break;
        case TYPE.DISPLAYONE:
        case TYPE.DISPLAYTWO:
            w.enabled = p[2] === 1;
            w.active = (p[3] & 1) !== 0;
            w.alignRight = p[5] === 1;
            if (type === TYPE.DISPLAYONE) {
                // main, overlay (peak mark), colour code 0 to 5 (65,535: none)
                w.channels = [{ main: p[6], peak: p[8], colour: p[10] === 65535 ? -1 : p[10] }];
            } else {
                // the colour flag of a channel turns its bar to the warning colour
                w.channels = [{ main: p[6], peak: p[14] ? 65535 : p[10], colour: p[15] ? 3 : 0 },
                              { main: p[7], peak: p[14] ? 65535 : p[11], colour: p[16] ? 3 : 0 }];
            }
            break;
        default:
            break;
    }
    return true;
}

// The notification list: per message slot its number, count and, for a count above 0, the text.
function readMessages(p) {
    const messages = [];
    let at = 4;
    while (at + 1 < p.length) {
        const slot = p[at];
        const count = p[at + 1];
        at += 2;
        if (count > 0) {
            const length = p[at] || 0;
            messages.push({ slot, count, text: wordsToText(p, at + 1, length) });
            at += 1 + (length >> 1);
        }
    }
    return messages;
}
