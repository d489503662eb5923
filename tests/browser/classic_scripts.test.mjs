// The classic GUI's own scripts (main.js, ardune.js) without a browser: both run in a Node context with
// a small stand-in for the page, and the tests check the protocol they speak with the server: the value
// numbers each widget type sends, the texts read from record words, the record framing, and which
// refresh function of the page each record reaches with which arguments.
//
// usage: node classic_scripts.test.mjs <folder of main.js and ardune.js>

import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import test from "node:test";
import vm from "node:vm";

const folder = process.argv[2] || path.join(path.dirname(new URL(import.meta.url).pathname),
                                            "../../src/web/files/classic");

// Enough of an element for the scripts' own drawing: children, attributes, classes and its text.
class FakeElement {
    constructor(tag) {
        this.tagName = tag.toUpperCase();
        this.childNodes = [];
        this.attributes = {};
        this.style = {};
        this.className = "";
    }
    // As in a page, a child that is placed again leaves its old place first.
    appendChild(child) {
        return this.insertBefore(child, null);
    }
    insertBefore(child, before) {
        if (child.parentNode) {
            child.parentNode.removeChild(child);
        }
        const at = before ? this.childNodes.indexOf(before) : -1;
        this.childNodes.splice(at < 0 ? this.childNodes.length : at, 0, child);
        child.parentNode = this;
        return child;
    }
    removeChild(child) {
        this.childNodes = this.childNodes.filter((c) => c !== child);
        child.parentNode = null;
        return child;
    }
    get firstChild() {
        return this.childNodes[0] || null;
    }
    get lastChild() {
        return this.childNodes[this.childNodes.length - 1] || null;
    }
    get nextSibling() {
        const siblings = this.parentNode ? this.parentNode.childNodes : [];
        return siblings[siblings.indexOf(this) + 1] || null;
    }
    setAttribute(name, value) {
        this.attributes[name] = String(value);
    }
    getAttribute(name) {
        return name in this.attributes ? this.attributes[name] : null;
    }
    get textContent() {
        return this.childNodes.map((c) => c.textContent).join("");
    }
    set textContent(text) {
        this.childNodes = [{ textContent: String(text) }];
    }
    // The descendants whose tag and (optionally) class match, in document order.
    all(tag, className) {
        const found = [];
        for (const c of this.childNodes) {
            if (c instanceof FakeElement) {
                if (c.tagName === tag.toUpperCase() && (!className || c.className === className)) {
                    found.push(c);
                }
                found.push(...c.all(tag, className));
            }
        }
        return found;
    }
}

// A page with the given widget elements (ids) and widget table; records the refresh calls.
function loadScripts({ widgets = {}, elements = {}, oldstyle = [] } = {}) {
    const calls = [];
    const documentStub = {
        getElementById: (id) => elements[id] || null,
        createElement: (tag) => new FakeElement(tag),
        createTextNode: (text) => ({ textContent: String(text) }),
        getElementsByTagName: () => [{ appendChild() {} }],
        body: { appendChild() {} },
        activeElement: null,
    };
    const context = {
        document: documentStub,
        WIDGET: widgets,
        GUI_INDEX: "7",
        setTimeout: () => 0,
        clearTimeout: () => {},
        calls,
        $: (what) => ({
            ready: () => {},
            each: (fn) => oldstyle.forEach((e) => fn.call(e)),
            what,
        }),
        update_old_slider: (...args) => calls.push(["slider", ...args]),
        update_old_checkbox: (...args) => calls.push(["checkbox", ...args]),
        update_old_button: (...args) => calls.push(["button", ...args]),
        update_old_enum: (...args) => calls.push(["enum", ...args]),
        update_old_string: (...args) => calls.push(["string", ...args]),
        escape, unescape, encodeURIComponent, decodeURIComponent,
    };
    context.window = context;
    vm.createContext(context);
    for (const name of ["main.js", "ardune.js"]) {
        vm.runInContext(fs.readFileSync(path.join(folder, name), "utf8"), context, { filename: name });
    }
    return context;
}

// The bytes of a reply made of records given as [type, id, view, payload words], little-endian.
function reply(records, { corruptLast = false } = {}) {
    const words = [];
    records.forEach(([type, id, view, payload], i) => {
        words.push(type, payload.length + 1, id, view, ...payload);
        words.push(corruptLast && i === records.length - 1 ? 9998 : 9999);
    });
    const buffer = new ArrayBuffer(words.length * 2);
    const data = new DataView(buffer);
    words.forEach((w, i) => data.setUint16(i * 2, w & 0xFFFF, true));
    return buffer;
}

// Text as record words: two bytes per word, the first in the high half.
function textWords(bytes) {
    const words = [];
    for (let i = 0; i < bytes.length; i += 2) {
        words.push((bytes[i] << 8) | (bytes[i + 1] || 0));
    }
    return words;
}

const T = { WAVE: 1, SLIDER: 10, BOOL_CHECK: 11, HEX: 12, DEC: 13, STRING: 14, ENUM: 15, BOOL_SWITCH: 16,
            ENUMACTION2: 17, BUTTON: 20 };

test("value numbers sent for each widget type", () => {
    const widgets = {};
    const cases = [
        // [type, value handed over by the page, numbers after the forced flag]
        [T.SLIDER, escape(0.5), [1, 0x3F000000, 0]],
        [T.SLIDER, "1.5", [1, 0x3F800000, 0]],          // kept within the range
        [T.SLIDER, "0", [1, 0, 0]],
        [T.BOOL_CHECK, 1, [1]],
        [T.BOOL_SWITCH, 0, [0]],
        [T.ENUM, escape("300000"), [37856, 4]],
        [T.ENUM, escape("-9999"), [55537, 65535]],      // negative ids travel as their 32-bit pattern
        [T.ENUMACTION2, "-1", [65535, 65535]],
        [T.HEX, escape("1f"), [0, 0x31, 0x66]],
        [T.DEC, escape("-12"), [0, 0x2D, 0x31, 0x32]],
        [T.STRING, "a\u00e9", [0, 0x61, 0xC3, 0xA9]],    // texts go out as UTF-8 bytes
        [T.STRING, "", [0]],
    ];
    cases.forEach(([type], i) => { widgets[100 + i] = { type }; });
    const page = loadScripts({ widgets });
    cases.forEach(([, value, expected], i) => {
        assert.deepEqual([...page.Ardune.valueNumbers(widgets[100 + i], value)], expected, `case ${i}`);
    });
    // A right-button step on a slider is one single step in its direction, not a position.
    Object.assign(page, { down_right: 1, down_right_id: 100, down_right_motion: -1 });
    assert.deepEqual([...page.Ardune.valueNumbers({ type: T.SLIDER, id: 100 }, "0.4")], [2, 0xBF800000, 1]);
    assert.deepEqual([...page.Ardune.valueNumbers({ type: T.SLIDER, id: 101 }, "0.4")], [1, 0x3ECCCCCD, 0]);
    page.down_right = 0;
    // Not a number: nothing is sent.
    assert.equal(page.Ardune.valueNumbers({ type: T.SLIDER }, "x"), null);
    assert.equal(page.Ardune.valueNumbers({ type: T.ENUM }, "x"), null);
    // Every click of a button is a new number, so the server presses once per click.
    assert.deepEqual([...page.Ardune.valueNumbers({ type: T.BUTTON }, 0)], [1]);
    assert.deepEqual([...page.Ardune.valueNumbers({ type: T.BUTTON }, 0)], [2]);
});

test("long texts are cut so that the group stays within 2,048 numbers", () => {
    const page = loadScripts();
    const numbers = page.Ardune.valueNumbers({ type: T.STRING }, "x".repeat(5000));
    assert.equal(numbers.length, 1 + 2042);
});

test("texts read from record words", () => {
    const page = loadScripts();
    const cases = [
        // [words, byte count (-1: up to the first zero byte), text]
        [[0x6162, 0x6300], -1, "abc"],
        [[0x6162, 0x6300], 3, "abc"],
        [[0x6100, 0x6200], -1, "a"],
        [textWords([0xC3, 0xA9]), 2, "\u00e9"],
        // A lone 0xB5 (the status texts' micro sign) is not UTF-8: read as one character per byte.
        [textWords([0x31, 0x20, 0xB5, 0x73]), 4, "1 \u00b5s"],
        [[], 0, ""],
    ];
    for (const [words, count, text] of cases) {
        assert.equal(page.Ardune.wordsToText(words, 0, count), text);
    }
});

test("records reach the page's refresh functions", () => {
    const elements = {};
    for (const id of [10, 11, 12, 13, 14]) {
        elements[id] = { id: String(id) };
    }
    elements.slider_12 = { options: [{ value: "5" }, { value: "7" }] };
    const widgets = {
        10: { type: T.SLIDER, text: { value: [] } },
        11: { type: T.BOOL_SWITCH, text: { value: [] } },
        12: { type: T.ENUM, text: { value: [] } },
        13: { type: T.BUTTON, text: { value: [] } },
        14: { type: T.STRING, text: { value: [] } },
    };
    const page = loadScripts({ widgets, elements });
    const valueText = [...Buffer.from("<3 dB")];
    const numberText = [...Buffer.from("3")];
    const slider = [0, 0, 1, 3, 100, 0, 25, 0, 50, 0, valueText.length, ...textWords(valueText),
                    numberText.length, ...textWords(numberText)];
    const ok = page.SonmarixGui.applyRecords(reply([
        [T.SLIDER, 10, 0, slider],
        [T.BOOL_SWITCH, 11, 0, [0, 0, 1, 3, 1]],
        [T.ENUM, 12, 0, [1, 3, 7, 0]],
        [T.BUTTON, 13, 0, [0, 1]],
        [T.STRING, 14, 0, [0, 0, 1, 3, ...textWords([...Buffer.from("abc")])]],
    ]), 0);
    assert.equal(ok, true);
    assert.deepEqual(JSON.parse(JSON.stringify(page.calls)), [
        ["slider", 10, 1, "&lt;3 dB", 0.25],   // the page shows the value text as HTML: it is escaped
        ["checkbox", 11, 1, 1],
        ["enum", 12, 1, 7, false, false],
        ["button", 13, 0],
        ["string", 14, 1, "abc"],
    ]);
    assert.equal(widgets[10].text.value_number, "3");
    assert.equal(widgets[12].value, 7);
});

test("a value set on the page is not overwritten by a reply that was already on its way", () => {
    const elements = { 11: { id: "11" } };
    const widgets = { 11: { type: T.BOOL_CHECK, text: { value: [] } } };
    const page = loadScripts({ widgets, elements, oldstyle: [{ id: "11", tagName: "DIV" }] });
    page.Ardune.scanPage();
    page.on_receive(undefined, { id: 11, value: 1 });
    page.SonmarixGui.applyRecords(reply([[T.BOOL_CHECK, 11, 0, [0, 0, 1, 3, 0]]]), 0);
    assert.equal(page.calls.length, 0);
    // The next request carries the value with the forced flag; its reply is applied.
    assert.equal(page.Ardune.buildGroups(), "11,0,0,0,1,1/");
    page.SonmarixGui.applyRecords(reply([[T.BOOL_CHECK, 11, 0, [0, 0, 1, 3, 1]]]), 0);
    assert.deepEqual(JSON.parse(JSON.stringify(page.calls)), [["checkbox", 11, 1, 1]]);
    // Later requests ask only for changes.
    assert.equal(page.Ardune.buildGroups(), "11,0,0,0,0/");
});

test("an option the list does not offer reloads the page, a known one does not", () => {
    const elements = { 12: { id: "12" }, slider_12: { options: [{ value: "5" }] } };
    const widgets = { 12: { type: T.ENUM, text: { value: [] } } };
    const page = loadScripts({ widgets, elements });
    const storage = {};
    page.sessionStorage = { getItem: (k) => storage[k] || null, setItem: (k, v) => { storage[k] = v; } };
    page.SonmarixGui.applyRecords(reply([[T.ENUM, 12, 0, [1, 3, 5, 0]], [T.ENUM, 12, 0, [1, 3, 6, 0]],
                                         [T.ENUM, 12, 0, [1, 3, 6, 0]]]), 0);
    // The second reload within the guard time is held back: a list that never offers the value
    // must not reload the page in a loop.
    assert.deepEqual(page.calls.map((c) => c[4]), [false, true, false]);
});

test("record framing: a missing terminator stops the reading", () => {
    const elements = { 11: { id: "11" } };
    const widgets = { 11: { type: T.BOOL_CHECK, text: { value: [] } } };
    const page = loadScripts({ widgets, elements });
    const good = [T.BOOL_CHECK, 11, 0, [0, 0, 1, 3, 1]];
    assert.equal(page.SonmarixGui.applyRecords(reply([good, good], { corruptLast: true }), 0), false);
    assert.equal(page.calls.length, 1);
    assert.equal(page.SonmarixGui.state.badReplies, 1);
    // A WebSocket reply: the records follow the two status bytes.
    const framed = new Uint8Array(2 + reply([good]).byteLength);
    framed.set(new Uint8Array(reply([good])), 2);
    assert.equal(page.SonmarixGui.applyRecords(framed.buffer, 2), true);
    assert.equal(page.calls.length, 2);
    // Records of widgets the table does not know are passed over.
    assert.equal(page.SonmarixGui.applyRecords(reply([[T.BOOL_CHECK, 999, 0, [0, 0, 1, 3, 1]]]), 0), true);
    assert.equal(page.calls.length, 2);
});

// A canvas of the given shown size whose drawing lands in an image the test can read.
function canvasElement(id, width, height) {
    const element = { id: String(id), tagName: "CANVAS", clientWidth: width, clientHeight: height, shown: null };
    element.getContext = () => ({
        createImageData: (w, h) => ({ width: w, height: h, data: new Uint8ClampedArray(w * h * 4) }),
        putImageData: (image) => { element.shown = image; },
    });
    return element;
}

const pixel = (image, x, y) => [...image.data.slice((y * image.width + x) * 4, (y * image.width + x) * 4 + 3)];

test("display records are painted column by column", () => {
    const mpx = canvasElement(30, 3, 60);
    const wave = canvasElement(31, 4, 20);
    const widgets = { 30: { type: 2, background: "#808080", canvas_max_width: 1024 },
                      31: { type: 1, background: "#808080", canvas_max_width: 2048, zoomable: false } };
    const page = loadScripts({ widgets, oldstyle: [mpx, wave] });
    page.Ardune.scanPage();
    // The first request asks for every view with its canvas size, forced.
    assert.equal(page.Ardune.buildGroups(), "30,0,3,60,1/31,0,4,20,1/");

    const empty = [9999, 9999, 9999, 10000, 10000, 10000];
    // Column 0 holds only an outer band from row 10 to row 50, as the server fills it in.
    page.SonmarixGui.applyRecords(reply([[2, 30, 0, [2, 60, 1, 1, 10, 10, 10, 11, 11, 51, ...empty]]]), 0);
    const grey = [128, 128, 128];
    const inner = pixel(mpx.shown, 0, 10);
    const outer = pixel(mpx.shown, 0, 30);
    assert.deepEqual(pixel(mpx.shown, 0, 9), grey);
    assert.notDeepEqual(inner, grey);
    assert.notDeepEqual(outer, grey);
    assert.notDeepEqual(inner, outer);
    assert.deepEqual(pixel(mpx.shown, 0, 50), outer);
    assert.deepEqual(pixel(mpx.shown, 0, 51), grey);
    assert.deepEqual(pixel(mpx.shown, 1, 30), grey);   // an empty column
    assert.deepEqual(pixel(mpx.shown, 2, 30), grey);   // beyond the builder's column count

    // A full scope picture with a trace at row 5 in column 3, then one that scrolls it left by 2 and
    // brings the last column new: the trace moves to column 1.
    const trace = [5, 5, 5, 6, 6, 6, 0, 9999];
    const blank = [...empty, 0, 9999];
    page.SonmarixGui.applyRecords(reply([[1, 31, 0, [4, 20, 1, 1, 0, 0, 0, 51, ...blank, ...blank, ...blank, ...trace]]]), 0);
    assert.deepEqual(pixel(wave.shown, 3, 5), [255, 255, 255]);
    page.SonmarixGui.applyRecords(reply([[1, 31, 0, [4, 20, 1, 1, 0, 2, 3, 51, ...blank]]]), 0);
    assert.deepEqual(pixel(wave.shown, 1, 5), [255, 255, 255]);
    assert.notDeepEqual(pixel(wave.shown, 3, 5), [255, 255, 255]);
    assert.equal(widgets[31].display_seconds, 51 / 2048);
    // A record without columns (display off) leaves the picture alone.
    const before = wave.shown;
    page.SonmarixGui.applyRecords(reply([[1, 31, 0, [4, 20, 0, 1]]]), 0);
    assert.equal(wave.shown, before);
});

// The notification list's payload: the record's four head words, then per slot its number, its count
// and, for a count above 0, the text's even byte length and the text.
function errorList(messages) {
    const words = [0, 0, 1, 0];
    for (let slot = 0; slot < 64; slot++) {
        const m = messages[slot];
        words.push(slot, m ? m.count : 0);
        if (m && m.count > 0) {
            const bytes = [...Buffer.from(m.text)];
            if (bytes.length % 2) {
                bytes.push(0);
            }
            words.push(bytes.length, ...textWords(bytes));
        }
    }
    return words;
}

test("the notification list: each message with its count, dismissed one by one or all shown at once", () => {
    const ID = 11086;
    const box = new FakeElement("div");
    const page = loadScripts({ widgets: { [ID]: { type: 23 } }, elements: { [ID]: { id: String(ID) }, [`errorlist_${ID}`]: box },
                               oldstyle: [{ id: String(ID), tagName: "DIV" }] });
    page.Ardune.scanPage();
    assert.equal(page.Ardune.buildGroups(), `${ID},0,0,0,1/`);
    const shown = () => box.all("li").map((li) => [li.attributes["data-slot"], li.all("span", "errorlist-text")[0].textContent,
                                                   li.all("span", "errorlist-count").map((c) => c.textContent).join("")]);
    const button = (slot, all = false) => (all ? box.all("button", "errorlist-dismiss-all")[0]
        : box.all("li").find((li) => li.attributes["data-slot"] === String(slot)).all("button")[0]);

    const first = { count: 1, text: "12:00:01 Delay=-5 is not a value it can take" };
    const second = { count: 2, text: "12:00:02 Audio lost: 3 blocks <b>" };   // odd length, markup as text
    const both = errorList({ 0: first, 3: second, 5: { count: 0, text: "dismissed before" } });
    page.SonmarixGui.applyRecords(reply([[23, ID, 0, both]]), 0);
    assert.deepEqual(shown(), [["0", first.text, ""], ["3", second.text, "\u00d72"]]);
    assert.equal(button(0, true).textContent, "Dismiss all");

    // A dismissal shows at once and goes out with the next request; a list that was on its way before
    // does not bring the message back, the reply to the request does.
    button(3).onclick();
    assert.deepEqual(shown().map((e) => e[0]), ["0"]);
    page.SonmarixGui.applyRecords(reply([[23, ID, 0, both]]), 0);
    assert.deepEqual(shown().map((e) => e[0]), ["0"]);
    assert.equal(page.Ardune.buildGroups(), `${ID},0,0,0,1,3/`);
    const kept = button(0);
    page.SonmarixGui.applyRecords(reply([[23, ID, 0, errorList({ 0: first, 7: { count: 1, text: "new" } })]]), 0);
    assert.deepEqual(shown().map((e) => e[0]), ["0", "7"]);

    // A message that changes (the time without packets moves every second) is changed where it stands, and
    // the others' buttons stay: one drawn anew between a press and its release would lose the click.
    page.SonmarixGui.applyRecords(reply([[23, ID, 0, errorList({ 0: first, 7: { count: 3, text: "newer" } })]]), 0);
    assert.deepEqual(shown(), [["0", first.text, ""], ["7", "newer", "\u00d73"]]);
    assert.equal(button(7).attributes["aria-label"], "Dismiss: newer");
    assert.equal(button(0), kept);

    // "Dismiss all" names every message shown, so that one arriving meanwhile is not dismissed unseen.
    button(0, true).onclick();
    assert.equal(box.textContent, "No notifications.");
    assert.equal(page.Ardune.buildGroups(), `${ID},0,0,0,1,0,7/`);
    assert.equal(page.Ardune.buildGroups(), `${ID},0,0,0,0/`);
});
