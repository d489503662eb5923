// The widget states the components show, fed by the update records, and the changes on their way out.

import { reactive, markRaw } from "vue";
import { NOTHING_PLAYED, TYPE, applyValueRecord, floatBits, halves, textNumbers } from "./protocol.js";

export const widgets = reactive({});
// lost: the server does not answer; every live value is then shown as unknown, never as its last value.
export const connection = reactive({ transport: "", live: false, expired: false, lost: false, replies: 0 });

let link = null;
const views = new Map();        // id -> { canvas: CanvasView|null, force, count, onPaint, pictureAt }
const pending = new Map();      // id -> value numbers for the next request
const sentWith = new Map();     // id -> sequence of the request that carried the user's last change
const held = new Set();         // ids the user is dragging or typing into
const deferred = new Map();     // id -> [type, payload] that arrived while held
const zoomSteps = new Map();    // wave display id -> zoom steps for the next request
const behind = new Map();       // id of a press -> the text box whose text must reach the decoder first
let clickCounter = 0;
// Zoom steps travel around this middle value.
const ZOOM_ZERO = 32768;
// How often a display out of sight gets a whole picture.
const OUT_OF_SIGHT_PICTURE_MS = 2000;

function fromScript(id) {
    const w = (window.WIDGET || [])[id];
    const s = {
        id, known: !!w, type: w ? w.type : 0,
        label: w && w.text ? String(w.text.label[0] || "") : "",
        valueText: w && w.text ? String(w.text.value[0] || "") : "",
        enabled: w ? !!w.enabled : false,
        active: w ? !!w.active : false,
        editable: w ? !!w.editable : false,
        help: w && typeof w.help === "string" ? w.help : "",
        value: w && w.value !== undefined && typeof w.value !== "object" ? w.value : 0,
        options: w && Array.isArray(w.options) ? w.options.map((o) => ({ v: o.v, t: String(o.t) })) : [],
        password: w ? !!w.is_password : false,
        maxLength: w && w.max_len > 0 ? w.max_len : 0,
        steps: w && w.steps > 0 ? w.steps : 0,
        position: 0, defaultPosition: 0,
        numberText: w && w.text && w.text.value_number !== undefined ? String(w.text.value_number) : "",
        messages: [], channels: [],
        range: w && w.range !== undefined ? w.range : 0, top: w && w.top !== undefined ? w.top : 0,
        url: w && w.url ? String(w.url) : "",
        maxWidth: w && w.canvas_max_width ? w.canvas_max_width : 1024,
        zoomable: w ? !!w.zoomable : false,
        nothingPlayed: false,
        info: null,
    };
    if (w && w.type === TYPE.SLIDER && s.steps > 0 && typeof w.value === "number") {
        s.position = Math.round(w.value * s.steps);
        s.defaultPosition = Math.round((w.preset_default_value || 0) * s.steps);
    }
    return s;
}

export function widget(id) {
    if (!widgets[id]) {
        widgets[id] = fromScript(id);
    }
    return widgets[id];
}

export function declared(id) {
    return !!(window.WIDGET || [])[id];
}

// A view of a widget on the shown page; canvases bring their CanvasView.
export function addView(id, canvas = null, onPaint = null) {
    const view = views.get(id);
    if (view) {
        view.count += 1;
        if (canvas) {
            view.canvas = markRaw(canvas);
            view.onPaint = onPaint;
        }
        view.force = true;
    } else {
        views.set(id, { canvas: canvas ? markRaw(canvas) : null, onPaint, force: true, count: 1, pictureAt: 0 });
    }
    kick();
}

export function removeView(id) {
    const view = views.get(id);
    if (view && --view.count <= 0) {
        views.delete(id);
    }
}

// A canvas came into sight: its next group asks for the whole picture.
export function reveal(id) {
    const view = views.get(id);
    if (view) {
        view.force = true;
        kick();
    }
}

export function kick() {
    if (link) {
        link.kick();
    }
}

function queue(id, numbers) {
    pending.set(id, numbers);
    kick();
}

export function hold(id) {
    held.add(id);
}

export function release(id) {
    held.delete(id);
    const late = deferred.get(id);
    deferred.delete(id);
    if (late && !pending.has(id)) {
        applyValueRecord(widget(id), late[0], late[1]);
    }
}

// --- changes from the user ---

export function setSwitch(id, on) {
    widget(id).value = on ? 1 : 0;
    queue(id, [on ? 1 : 0]);
}

// A slider position (0 .. steps) as a drag to that place, in the normal step mode.
export function setSliderPosition(id, position) {
    const w = widget(id);
    w.position = position;
    queue(id, [1, floatBits(w.steps > 0 ? Math.min(1, Math.max(0, position / w.steps)) : 0), 0]);
}

export function stepSlider(id, direction) {
    queue(id, [2, floatBits(direction < 0 ? -1 : 1), 0]);
}

// A typed slider value: float sliders take it as action 3, integer sliders as action 2.
export function typeSliderValue(id, text, integer) {
    queue(id, [integer ? 2 : 3, ...textNumbers(text)]);
}

export function setText(id, text) {
    // A secret is not kept: what the decoder sends back for it is all the page holds.
    const w = widget(id);
    w.value = w.password ? "" : text;
    queue(id, [0, ...textNumbers(text)]);
}

export function setChoice(id, optionId) {
    widget(id).value = optionId;
    queue(id, halves(optionId));
}

// A press of a button that acts on the text typed beside it (`field`) goes out after that text: the requests
// reach the decoder one at a time and in order, so the text is in place when the press comes, without
// waiting for the decoder to say that it has it.
export function press(id, field) {
    clickCounter += 1;
    if (field !== undefined && pending.has(field)) {
        behind.set(id, field);
    }
    queue(id, [clickCounter]);
}

export function dismiss(id, slot) {
    const before = pending.get(id) || [];
    const w = widget(id);
    w.messages = slot < 0 ? [] : w.messages.filter((m) => m.slot !== slot);
    queue(id, [...before, slot]);
}

// A wave display's span: a positive step shows a longer span, a negative one a shorter.
export function zoom(id, steps) {
    zoomSteps.set(id, (zoomSteps.get(id) || 0) + steps);
    kick();
}

export function listAction(id, action, index) {
    queue(id, [action, ...halves(index)]);
}

// --- the link's side ---

function groups() {
    const sequence = link.state.sequence;
    // While the server does not answer, every request asks for everything: the first that gets through
    // replaces what was shown as unknown meanwhile.
    const forceAll = link.state.lost;
    // A press whose text leaves with this request waits for the next one.
    const waiting = new Set();
    for (const [id, field] of behind) {
        if (pending.has(field)) {
            waiting.add(id);
        } else {
            behind.delete(id);
        }
    }
    let text = "";
    for (const [id, view] of views) {
        if (forceAll) {
            view.force = true;
        }
        let numbers;
        if (view.canvas && !view.canvas.visible) {
            // Out of sight: no columns, but for a whole picture now and then, so that no display of the
            // page is left undrawn or drawn long ago: the page is read whole too (a capture of the whole
            // page, a printout), and a page opened while nothing was played would keep that picture.
            // Coming back into sight asks for a whole picture at once.
            const resized = view.canvas.measure();
            const now = performance.now();
            if (view.force || resized || now - view.pictureAt >= OUT_OF_SIGHT_PICTURE_MS) {
                numbers = [id, 0, view.canvas.width, view.canvas.height, 1];
                view.pictureAt = now;
            } else {
                numbers = [id, 0, 0, 0, 0];
            }
        } else if (view.canvas) {
            const resized = view.canvas.measure();
            numbers = [id, 0, view.canvas.width, view.canvas.height, view.force || resized ? 1 : 0];
            view.pictureAt = performance.now();
            const zoom = zoomSteps.get(id);
            if (zoom) {
                numbers[4] = 1;
                numbers.push(ZOOM_ZERO + zoom);
                zoomSteps.delete(id);
            }
        } else {
            numbers = [id, 0, 0, 0, view.force ? 1 : 0];
        }
        const change = waiting.has(id) ? undefined : pending.get(id);
        if (change) {
            numbers[4] = 1;
            numbers.push(...change);
            pending.delete(id);
            sentWith.set(id, sequence);
        }
        view.force = false;
        text += `${numbers.join(",")}/`;
    }
    // A change made just before its page was left still goes out.
    for (const [id, change] of pending) {
        if (!waiting.has(id)) {
            text += `${[id, 0, 0, 0, 1, ...change].join(",")}/`;
            sentWith.set(id, sequence);
            pending.delete(id);
        }
    }
    return text;
}

function record(type, id, viewIndex, payload, sequence) {
    const view = views.get(id);
    if (view && view.canvas && (type === TYPE.WAVE || type === TYPE.MPX || type === TYPE.SONMARIXRECEIVER)) {
        const info = view.canvas.paint(type, payload);
        if (payload.length >= 4) {
            const w = widget(id);
            w.enabled = payload[2] === 1;
            w.active = (payload[3] & 1) !== 0;
            w.nothingPlayed = (payload[3] & NOTHING_PLAYED) !== 0;
        }
        if (info && view.onPaint) {
            view.onPaint(info);
        }
        return;
    }
    // A reply to a request sent before the user's change carries the old value: it is passed over, and
    // so is everything while the user is still dragging or typing (kept for the moment they let go).
    if ((sentWith.get(id) || 0) > sequence || pending.has(id)) {
        return;
    }
    if (held.has(id)) {
        deferred.set(id, [type, payload]);
        return;
    }
    applyValueRecord(widget(id), type, payload);
}

function replyDone(sequence) {
    connection.transport = link.state.transport;
    connection.replies = link.state.replies;
    connection.expired = link.state.expired;
    connection.lost = link.state.lost;
    connection.live = sequence !== null;
}

// A new session's widget script has run: every widget takes its texts, flags and values from it, and
// every view asks for everything again.
function renewed() {
    for (const id of Object.keys(widgets)) {
        const fresh = fromScript(Number(id));
        if (!fresh.label) {
            delete fresh.label;  // keeps the name a page gave a widget without one
        }
        Object.assign(widgets[id], fresh);
    }
    deferred.clear();
    for (const view of views.values()) {
        view.force = true;
    }
}

export function attach(theLink) {
    link = theLink;
    link.groups = groups;
    link.record = record;
    link.replyDone = replyDone;
    link.renewed = renewed;
}
