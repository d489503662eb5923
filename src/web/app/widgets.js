// One component per widget kind of the update records, and the canvas displays with their axes.

import { defineComponent, h, ref, reactive, onMounted, onBeforeUnmount, onUpdated, computed } from "vue";
import { TYPE, METER_FULL } from "./protocol.js";
import { CanvasView, BLOCK_SECONDS, MARGIN_UNITS_PER_SECOND, MPX_TOP_KHZ } from "./displays.js";
import * as store from "./store.js";
import { confirmChange } from "./confirm.js";

// fields: per button that follows a text box on its page, that text box: the button acts on what is typed
// there ("Activate hash" after "New hash").
// questions: the question asked before a change of a guarded control, where it has one of its own.
export const layoutInfo = { confirm: new Set(), questions: {}, classes: {}, captions: {}, fields: {} };

// The text boxes that hold typed text not yet sent, and those whose text went out a moment ago. The
// decoder enables a button such as "Activate hash" only once it has the text, which it gets when the box
// is left: the mouse press on the button leaves the box, and a button drawn disabled until the reply
// would take no click. Such a button takes the click, and its press follows the text to the decoder.
const typing = reactive(new Set());
const settling = reactive(new Set());
const SETTLE_MS = 2000;
// Each box's settling ends SETTLE_MS after its latest text went out: a key typed and sent within that
// time of the one before keeps its own span, which the earlier text's end must not cut short (the press
// that came a moment later found the button disabled and was lost).
const settleEnds = new Map();
function settle(id) {
    clearTimeout(settleEnds.get(id));
    settling.add(id);
    settleEnds.set(id, setTimeout(() => {
        settleEnds.delete(id);
        settling.delete(id);
    }, SETTLE_MS));
}

// Keeps a view of the widget registered while the component is shown.
function useView(id) {
    onMounted(() => store.addView(id));
    onBeforeUnmount(() => store.removeView(id));
    return store.widget(id);
}

const labelOf = (w, fallback = "") => w.label || fallback;

// What a live value shows while the server does not answer: its last value would look current.
const NO_CONNECTION = "No connection";
const lost = () => store.connection.lost;

// Help texts are written as small HTML fragments; they are shown as their text only.
const helpCache = new Map();
function plainHelp(html) {
    if (!helpCache.has(html)) {
        const doc = new DOMParser().parseFromString(html, "text/html");
        for (const li of doc.querySelectorAll("li")) {
            li.prepend("\n\u2022 ");
        }
        helpCache.set(html, (doc.body.textContent || "").trim());
    }
    return helpCache.get(html);
}

function helpText(w) {
    return w.help ? h("details", { class: "form-text sx-help" }, [h("summary", null, "Help"), h("p", null, plainHelp(w.help))]) : null;
}

// The handlers of a text box whose `draft` (a ref, null while nothing is typed) holds what is typed: the
// widget's updates are held from the first key typed until the box loses the focus, Enter commits, and
// `commit` gets the change. A box that only has the focus (given back after a question) follows the updates.
function draftHandlers(id, draft, commit) {
    return {
        onInput: (e) => {
            store.hold(id);
            draft.value = e.target.value;
            if (draft.value !== "") {
                typing.add(id);
            } else {
                typing.delete(id);
            }
        },
        onKeydown: (e) => { if (e.key === "Enter") { e.target.blur(); } },
        onChange: (e) => {
            if (typing.delete(id)) {
                settle(id);
            }
            commit(e);
        },
        onBlur: () => {
            if (draft.value === null) {
                typing.delete(id);
                store.release(id);
            }
        },
    };
}

const Switch = defineComponent({
    props: { id: Number },
    setup(props) {
        const w = useView(props.id);
        const inputId = `w${props.id}`;
        async function toggle(event) {
            const on = event.target.checked;
            // Turning off a switch that carries the programme asks first.
            const question = layoutInfo.questions[props.id] || `Switch off "${labelOf(w)}"? The programme goes off air.`;
            if (!on && layoutInfo.confirm.has(props.id) && !(await confirmChange(question, event.target))) {
                event.target.checked = true;
                return;
            }
            store.setSwitch(props.id, on);
        }
        return () => {
            // Without a connection the switch's state is unknown: neither on nor off.
            const unknown = lost();
            return h("div", { class: ["sx-widget form-check form-switch", { "sx-disabled": !w.enabled, "sx-unknown": unknown }] }, [
                h("input", {
                    class: "form-check-input", type: "checkbox", role: "switch", id: inputId,
                    checked: !unknown && !!w.value, indeterminate: unknown,
                    disabled: !w.enabled || !w.editable || unknown, onChange: toggle,
                }),
                h("label", { class: "form-check-label", for: inputId }, labelOf(w, "Switch")),
                unknown ? h("span", { class: "sx-value ms-2" }, NO_CONNECTION) : null,
                helpText(w),
            ]);
        };
    },
});

const Lamp = defineComponent({
    props: { id: Number },
    setup(props) {
        const w = useView(props.id);
        return () => h("div", { class: ["sx-widget sx-lamp-row", { "sx-disabled": !w.enabled, "sx-unknown": lost() }] }, [
            h("span", { class: ["sx-lamp", w.value && !lost() ? "sx-lamp-on" : "sx-lamp-off"], "aria-hidden": "true" }),
            h("span", { class: "sx-label" }, labelOf(w, "Status")),
            h("span", { class: "sx-value" }, lost() ? NO_CONNECTION : w.value ? "yes" : "no"),
        ]);
    },
});

const Slider = defineComponent({
    props: { id: Number },
    setup(props) {
        const w = useView(props.id);
        const typed = ref(null);
        const integer = layoutInfo.classes[props.id] === "number";
        const guarded = layoutInfo.confirm.has(props.id);
        const inputId = `w${props.id}`;
        async function allowed(control) {
            return !guarded ||
                await confirmChange(`Change "${labelOf(w)}"? The programme is interrupted while the decoder re-buffers.`,
                                    control);
        }
        function onInput(event) {
            store.hold(props.id);
            if (!guarded) {
                store.setSliderPosition(props.id, Number(event.target.value));
            }
        }
        async function onChange(event) {
            const position = Number(event.target.value);
            if (guarded) {
                if (await allowed(event.target)) {
                    store.setSliderPosition(props.id, position);
                } else {
                    event.target.value = String(w.position);
                }
            } else {
                store.setSliderPosition(props.id, position);
            }
            store.release(props.id);
        }
        async function step(direction, event) {
            if (await allowed(event.currentTarget)) {
                store.stepSlider(props.id, direction);
            }
        }
        async function commitTyped(event) {
            const text = event.target.value.trim();
            typed.value = null;
            store.release(props.id);
            if (text !== "" && text !== w.numberText && await allowed(event.target)) {
                store.typeSliderValue(props.id, text, integer);
            }
        }
        return () => {
            const editable = w.enabled && w.editable && w.steps > 0 && !lost();
            const head = h("div", { class: "sx-slider-head" }, [
                h("label", { class: "sx-label", for: editable ? inputId : undefined }, labelOf(w, "Value")),
                h("output", { class: "sx-value", "aria-live": "off" }, lost() ? NO_CONNECTION : w.valueText),
            ]);
            if (!editable) {
                return h("div", { class: ["sx-widget sx-readout", { "sx-disabled": !w.enabled }] }, [head, helpText(w)]);
            }
            return h("div", { class: "sx-widget sx-slider" }, [
                head,
                h("div", { class: "sx-slider-row" }, [
                    h("button", { class: "btn btn-outline-secondary btn-sm", type: "button",
                                  "aria-label": `${labelOf(w)}: one step down`, onClick: (e) => step(-1, e) }, "\u2212"),
                    h("input", {
                        class: "form-range", type: "range", id: inputId, min: 0, max: w.steps, step: 1,
                        value: w.position, "aria-valuetext": w.valueText,
                        onInput, onChange, onBlur: () => store.release(props.id),
                    }),
                    h("button", { class: "btn btn-outline-secondary btn-sm", type: "button",
                                  "aria-label": `${labelOf(w)}: one step up`, onClick: (e) => step(1, e) }, "+"),
                    h("input", {
                        class: "form-control form-control-sm sx-typed", type: "text", inputmode: "decimal",
                        "aria-label": `${labelOf(w)}: type a value`,
                        value: typed.value !== null ? typed.value : w.numberText,
                        ...draftHandlers(props.id, typed, commitTyped),
                    }),
                ]),
                helpText(w),
            ]);
        };
    },
});

const TextField = defineComponent({
    props: { id: Number },
    setup(props) {
        const w = useView(props.id);
        const draft = ref(null);
        const inputId = `w${props.id}`;
        function commit(event) {
            const text = event.target.value;
            draft.value = null;
            store.release(props.id);
            store.setText(props.id, text);
        }
        const handlers = draftHandlers(props.id, draft, commit);
        const noteId = `${inputId}-note`;
        return () => {
            const editable = w.enabled && w.editable && !lost();
            if (!editable && !w.password) {
                return h("div", { class: ["sx-widget sx-readout", { "sx-disabled": !w.enabled }] }, [
                    h("span", { class: "sx-label" }, labelOf(w, "Text")),
                    h("span", { class: "sx-value" }, lost() ? NO_CONNECTION : w.value === "" ? w.valueText : String(w.value)),
                ]);
            }
            // The decoder sends nothing of a secret: the text it sends for one is what it did with the text
            // last sent from the box ("Not taken: ..." beside "New hash"), until a new text is sent. While
            // one is typed, the answer to the one before is not shown.
            const note = w.password && draft.value === null ? String(w.value) : "";
            return h("div", { class: "sx-widget" }, [
                h("label", { class: "form-label sx-label", for: inputId }, labelOf(w, "Text")),
                h("input", {
                    class: "form-control", id: inputId, type: w.password ? "password" : "text",
                    autocomplete: w.password ? "new-password" : "off", disabled: !editable,
                    maxlength: w.maxLength > 0 ? w.maxLength : undefined,
                    value: draft.value !== null ? draft.value : w.password ? "" : String(w.value),
                    "aria-describedby": note ? noteId : undefined,
                    ...handlers,
                }),
                note ? h("div", { class: "form-text text-danger sx-key-note", id: noteId, role: "status" }, note) : null,
                helpText(w),
            ]);
        };
    },
});

const Choice = defineComponent({
    props: { id: Number },
    setup(props) {
        const w = useView(props.id);
        const inputId = `w${props.id}`;
        return () => {
            // Without a connection the choice made is unknown: the list shows that, not its last choice.
            const unknown = lost();
            const known = !unknown && w.options.some((o) => o.v === w.value);
            // The entry of a saved value that no option matches may come without a text.
            const options = w.options.map((o) => h("option", { value: String(o.v) }, o.t || "(not set)"));
            if (!known) {
                options.unshift(h("option", { value: "", disabled: true }, unknown ? NO_CONNECTION : w.valueText || "(not set)"));
            }
            const shown = known ? w.options.find((o) => o.v === w.value).t || "(not set)"
                : unknown ? NO_CONNECTION : w.valueText || "(not set)";
            return h("div", { class: ["sx-widget", { "sx-disabled": !w.enabled, "sx-unknown": unknown }] }, [
                h("label", { class: "form-label sx-label", for: inputId }, labelOf(w, "Choice")),
                // A select shows its choice on one line and cuts it at its edge, and a sound card's name
                // can be longer than a card of the page is wide. The choice is shown whole by a face that
                // wraps; the select lies over it, transparent, and takes the clicks and keys.
                h("div", { class: "sx-choice" }, [
                    h("select", {
                        class: "form-select sx-choice-select", id: inputId, disabled: !w.enabled || unknown,
                        value: known ? String(w.value) : "",
                        onFocus: () => store.hold(props.id), onBlur: () => store.release(props.id),
                        onChange: (e) => store.setChoice(props.id, Number(e.target.value)),
                    }, options),
                    h("div", { class: "form-select sx-choice-face", "aria-hidden": "true" }, shown),
                ]),
                helpText(w),
            ]);
        };
    },
});

const Button = defineComponent({
    props: { id: Number },
    setup(props) {
        const w = useView(props.id);
        const field = layoutInfo.fields[props.id];
        const typed = () => field !== undefined && (typing.has(field) || settling.has(field));
        function click() {
            if (w.enabled || typed()) {
                store.press(props.id, field);
            }
        }
        return () => h("div", { class: "sx-widget" }, [
            h("button", { class: "btn btn-primary", type: "button",
                          disabled: lost() || (!w.enabled && !typed()),
                          onClick: click }, labelOf(w, "Run")),
        ]);
    },
});

const Readout = defineComponent({
    props: { id: Number },
    setup(props) {
        const w = useView(props.id);
        return () => h("div", { class: "sx-widget sx-readout" }, [
            h("span", { class: "sx-label" }, labelOf(w, `Widget ${props.id}`)),
            h("span", { class: "sx-value" }, lost() ? NO_CONNECTION : w.valueText),
        ]);
    },
});

const LinkWidget = defineComponent({
    props: { id: Number },
    setup(props) {
        const w = store.widget(props.id);
        return () => h("div", { class: "sx-widget" }, [h("a", { href: w.url }, labelOf(w, w.url))]);
    },
});

const ListManager = defineComponent({
    props: { id: Number },
    setup(props) {
        const w = useView(props.id);
        const index = ref("0");
        const inputId = `w${props.id}`;
        const act = (action) => store.listAction(props.id, action, parseInt(index.value, 10) || 0);
        return () => h("div", { class: "sx-widget" }, [
            h("div", { class: "sx-slider-head" }, [h("span", { class: "sx-label" }, labelOf(w, "List")),
                                                   h("span", { class: "sx-value" }, `Current: ${w.value}`)]),
            h("div", { class: "sx-slider-row" }, [
                h("label", { class: "visually-hidden", for: inputId }, "Entry number"),
                h("input", { class: "form-control form-control-sm sx-typed", id: inputId, inputmode: "numeric",
                             value: index.value, onInput: (e) => { index.value = e.target.value; } }),
                h("button", { class: "btn btn-outline-primary btn-sm", type: "button", disabled: !w.enabled,
                              onClick: () => act(2) }, "Activate"),
                h("button", { class: "btn btn-outline-danger btn-sm", type: "button", disabled: !w.enabled,
                              onClick: () => act(1) }, "Remove"),
            ]),
        ]);
    },
});

// Meter colour codes: normal, warn, high, over, info, off.
const METER_COLOURS = ["var(--sx-meter-0)", "var(--sx-meter-1)", "var(--sx-meter-2)", "var(--sx-meter-3)",
                       "var(--sx-meter-4)", "var(--sx-meter-5)"];

const Meter = defineComponent({
    props: { id: Number },
    setup(props) {
        const w = useView(props.id);
        const fraction = (word) => (word > 2 * METER_FULL ? -1 : word / METER_FULL);
        return () => h("div", { class: "sx-widget" }, [
            h("span", { class: "sx-label" }, labelOf(w, "Level")),
            lost() ? h("p", { class: "sx-empty sx-unknown" }, NO_CONNECTION) : null,
            ...(lost() ? [] : w.channels).map((c, i) => {
                const main = fraction(c.main);
                const peak = fraction(c.peak);
                const pct = (x) => `${Math.max(0, Math.min(1, x)) * 100}%`;
                return h("div", { class: "sx-meter", role: "meter", "aria-label": `${labelOf(w, "Level")} ${i + 1}`,
                                  "aria-valuemin": 0, "aria-valuemax": 100,
                                  "aria-valuenow": main < 0 ? 0 : Math.round(main * 100) }, [
                    main >= 0 ? h("div", { class: "sx-meter-bar", style: {
                        width: pct(main), background: METER_COLOURS[c.colour] || METER_COLOURS[0],
                        marginLeft: w.alignRight ? "auto" : undefined } }) : null,
                    peak >= 0 ? h("div", { class: "sx-meter-peak", style: { left: pct(peak) } }) : null,
                ]);
            }),
        ]);
    },
});

const DbScale = defineComponent({
    props: { id: Number },
    setup(props) {
        const w = useView(props.id);
        return () => {
            const range = Math.abs(w.range) || 60;
            const ticks = [];
            for (let i = 0; i <= 4; i++) {
                ticks.push(h("span", { class: "sx-tick", style: { left: `${i * 25}%` } },
                             `${Math.round(w.top - range * (1 - i / 4))} dB`));
            }
            return h("div", { class: "sx-widget sx-axis-x sx-dbscale" }, ticks);
        };
    },
});

const Notifications = defineComponent({
    props: { id: Number },
    setup(props) {
        const w = useView(props.id);
        // Without a connection the list may have changed meanwhile: its entries are shown as not current
        // and nothing can be dismissed.
        return () => h("div", { class: ["sx-widget sx-notifications", { "sx-unknown": lost() }] }, [
            lost() ? h("p", { class: "sx-empty" }, `${NO_CONNECTION}: the notifications may have changed.`) : null,
            w.messages.length === 0
                ? (lost() ? null : h("p", { class: "sx-empty" }, "No notifications."))
                : h("ul", { class: "list-group sx-note-list", tabindex: "0", "aria-label": "Notifications" },
                    w.messages.map((m) => h("li", {
                    class: ["list-group-item d-flex gap-2 align-items-start", { disabled: lost() }], key: m.slot,
                    "data-slot": m.slot }, [
                    h("span", { class: "sx-note-text flex-grow-1" }, m.text),
                    m.count > 1 ? h("span", { class: "badge text-bg-secondary", title: "times raised" }, `\u00d7${m.count}`) : null,
                    h("button", { class: "btn-close", type: "button", "aria-label": `Dismiss: ${m.text}`, disabled: lost(),
                                  onClick: () => store.dismiss(props.id, m.slot) }),
                ]))),
            w.messages.length > 0 ? h("button", { class: "btn btn-outline-secondary btn-sm mt-2", type: "button",
                                                   disabled: lost(),
                                                   onClick: () => store.dismiss(props.id, -1) }, "Dismiss all") : null,
        ]);
    },
});

function niceStep(span, count) {
    const raw = span / count;
    const p = 10 ** Math.floor(Math.log10(raw));
    for (const m of [1, 2, 5, 10]) {
        if (m * p >= raw) {
            return m * p;
        }
    }
    return 10 * p;
}

function seconds(x) {
    const r = Math.round(x * 1000) / 1000;
    return `${Object.is(r, -0) ? 0 : r} s`;
}

// The axis labels are text placed at fractions of the plot: measured once laid out, each is moved inside its
// axis where it would stick out, and one that would touch a label kept before it is hidden. The ends and
// the strong marks are kept first. Runs again only when the texts or the plot's size change.
const LABEL_GAP_PX = 4;

function fitAxis(axis, horizontal) {
    const ticks = [...axis.querySelectorAll(":scope > .sx-tick")];
    const size = horizontal ? axis.clientWidth : axis.clientHeight;
    const placed = ticks.map((t) => {
        t.style.visibility = "";
        const extent = horizontal ? t.offsetWidth : t.offsetHeight;
        const at = horizontal ? t.offsetLeft : t.offsetTop;
        const start = Math.max(0, Math.min(at - extent / 2, size - extent));
        t.style.transform = horizontal ? `translateX(${start - at}px)` : `translateY(${start - at}px)`;
        return { t, start, end: start + extent, strong: t.classList.contains("sx-strong") };
    });
    const order = [placed[0], placed[placed.length - 1], ...placed.filter((p) => p.strong), ...placed].filter(Boolean);
    const kept = [];
    for (const p of order) {
        if (kept.includes(p)) {
            continue;
        }
        if (kept.some((k) => p.start < k.end + LABEL_GAP_PX && k.start < p.end + LABEL_GAP_PX)) {
            p.t.style.visibility = "hidden";
        } else {
            kept.push(p);
        }
    }
}

// A mark's text stands right of its line, or left of it where the plot ends first; a text that would
// touch one placed before it goes a line lower.
function fitMarks(box) {
    const width = box.clientWidth;
    const rows = [];
    for (const text of box.querySelectorAll(".sx-mark-text")) {
        text.classList.remove("sx-mark-text-left");
        text.style.top = "";
        const line = text.parentElement.offsetLeft;
        let left = line + text.offsetLeft;
        if (left + text.offsetWidth > width) {
            text.classList.add("sx-mark-text-left");
            left = line + text.offsetLeft;
        }
        const right = left + text.offsetWidth;
        let row = 0;
        while ((rows[row] || []).some(([l, r]) => left < r + LABEL_GAP_PX && l < right + LABEL_GAP_PX)) {
            row += 1;
        }
        (rows[row] = rows[row] || []).push([left, right]);
        if (row > 0) {
            text.style.top = `${text.offsetTop + row * text.offsetHeight}px`;
        }
    }
}

function fitLabels(figure) {
    for (const axis of figure.querySelectorAll(".sx-axis-x")) {
        fitAxis(axis, true);
    }
    for (const axis of figure.querySelectorAll(".sx-axis-y")) {
        fitAxis(axis, false);
    }
    for (const box of figure.querySelectorAll(".sx-canvas-box")) {
        fitMarks(box);
    }
}

// What the receiver history draws, in the colours the canvas uses (the skins set both).
const RECEIVER_LEGEND = [
    ["--sx-plot-normal", "dot", "a packet: its time left before playout (above 0: in time)"],
    ["--sx-plot-reset", "dot", "a key packet (the decoder may start there)"],
    ["--sx-plot-recovered", "dot", "a packet rebuilt from recovery packets"],
    ["--sx-plot-silence", "column", "a block played as silence (nothing to play in time)"],
    ["--sx-plot-recovery", "foot", "recovery packets received (height: how many)"],
    ["--sx-plot-grid", "line", "whole seconds of time left; the line at 0 is the playout"],
];

function receiverLegend() {
    return h("ul", { class: "sx-legend", "aria-label": "Legend" }, RECEIVER_LEGEND.map(([colour, shape, text]) =>
        h("li", { key: colour }, [h("span", { class: `sx-swatch sx-swatch-${shape}`, style: { background: `var(${colour})` },
                                              "aria-hidden": "true" }), text])));
}

// Said over a display of the FM output while its card is closed or lost: the picture is then empty.
const NOTHING_PLAYED_TEXT = "Nothing is being played";

// A canvas display with its axes, drawn as text around and lines over the picture.
const Display = defineComponent({
    props: { id: Number, type: Number, tall: Boolean },
    setup(props) {
        const w = store.widget(props.id);
        const canvas = ref(null);
        const info = reactive({ seconds: 0, columns: 0, width: 0, zeroRow: 0, height: 0, painted: 0 });
        let view = null;
        let observer = null;
        const figure = ref(null);
        let fitted = "";
        let resized = null;
        const refit = (force) => {
            const f = figure.value;
            if (!f) {
                return;
            }
            const plot = f.querySelector(".sx-plot");
            const key = `${plot.clientWidth}x${plot.clientHeight}:${f.querySelector(".sx-plot").textContent}`;
            if (force || key !== fitted) {
                fitted = key;
                fitLabels(f);
            }
        };
        onUpdated(() => refit(false));
        onMounted(() => {
            refit(true);
            if (window.ResizeObserver) {
                resized = new ResizeObserver(() => refit(false));
                resized.observe(figure.value.querySelector(".sx-plot"));
            }
            view = new CanvasView(canvas.value, w.maxWidth);
            canvas.value.sonmarixView = view;
            store.addView(props.id, view, (i) => {
                Object.assign(info, i);
                info.width = view.width;
                info.painted = view.painted;
            });
            if (window.IntersectionObserver) {
                observer = new IntersectionObserver((entries) => {
                    const visible = entries[entries.length - 1].isIntersecting;
                    if (visible && !view.visible) {
                        view.visible = true;
                        store.reveal(props.id);
                    }
                    view.visible = visible;
                });
                observer.observe(canvas.value);
            }
        });
        onBeforeUnmount(() => {
            if (observer) {
                observer.disconnect();
            }
            if (resized) {
                resized.disconnect();
            }
            store.removeView(props.id);
        });
        const axes = computed(() => {
            const x = [];
            const y = [];
            const marks = [];
            let xTitle = "";
            let yTitle = "";
            if (props.type === TYPE.MPX) {
                const usable = info.columns > 1 && info.width > 0 ? (info.columns - 1) / info.width : 1;
                const at = (f) => `${(f / MPX_TOP_KHZ) * usable * 100}%`;
                for (const f of [0, 10, 19, 30, 38, 50, 57]) {
                    const pilot = f === 19 || f === 38 || f === 57;
                    x.push({ at: at(f), text: `${f}`, strong: pilot });
                    if (pilot) {
                        marks.push({ at: at(f), text: `${f} kHz` });
                    }
                }
                xTitle = "Frequency (kHz)";
                for (const d of [0, -30, -60, -90]) {
                    y.push({ at: `${(-d / 90) * 100}%`, text: `${d}` });
                }
                yTitle = "dB";
            } else if (props.type === TYPE.WAVE) {
                const span = info.seconds > 0 ? info.seconds : 0;
                for (let i = 0; i <= 4; i++) {
                    x.push({ at: `${i * 25}%`, text: span > 0 ? seconds(-span * (1 - i / 4)) : "" });
                }
                xTitle = "Time (s, 0 = now)";
                y.push({ at: "0%", text: "+1" }, { at: "50%", text: "0" }, { at: "100%", text: "\u22121" });
                yTitle = "Level";
            } else {
                const width = info.width > 0 ? info.width : 0;
                const span = width * BLOCK_SECONDS;
                if (span > 0) {
                    const stepSize = niceStep(span, 5);
                    for (let t = 0; t <= span + 1e-9; t += stepSize) {
                        x.push({ at: `${100 - (t / span) * 100}%`, text: seconds(-t) });
                    }
                }
                xTitle = "Time (s, 0 = now)";
                if (info.height > 0) {
                    for (let k = -20; k <= 20; k++) {
                        const row = info.zeroRow - k * MARGIN_UNITS_PER_SECOND;
                        if (row >= 0 && row <= info.height) {
                            y.push({ at: `${(row / info.height) * 100}%`, text: `${k}` });
                        }
                    }
                }
                yTitle = "Margin (s)";
            }
            return { x, y, marks, xTitle, yTitle };
        });
        const caption = layoutInfo.captions[props.id] || w.label || "";
        return () => h("figure", { class: ["sx-widget sx-display", { "sx-tall": props.tall, "sx-unknown": lost() }], ref: figure,
                                   "data-painted": info.painted }, [
            caption ? h("figcaption", { class: "sx-display-name" }, caption) : null,
            h("div", { class: "sx-plot" }, [
                h("div", { class: "sx-axis-y", "aria-hidden": "true" },
                  axes.value.y.map((t) => h("span", { class: "sx-tick", style: { top: t.at } }, t.text))),
                h("div", { class: "sx-canvas-box" }, [
                    h("canvas", { ref: canvas, id: `display-${props.id}`, role: "img",
                                  "aria-label": `${caption || "Display"}: ${axes.value.xTitle}, ${axes.value.yTitle}` }),
                    ...axes.value.marks.map((m) => h("span", { class: "sx-mark", style: { left: m.at } },
                                                     h("span", { class: "sx-mark-text" }, m.text))),
                    w.nothingPlayed && w.enabled && !lost() ? h("p", { class: "sx-plot-note" }, NOTHING_PLAYED_TEXT) : null,
                ]),
                h("div", { class: "sx-axis-corner" }),
                h("div", { class: "sx-axis-x", "aria-hidden": "true" },
                  axes.value.x.map((t) => h("span", { class: ["sx-tick", { "sx-strong": t.strong }],
                                                      style: { left: t.at } }, t.text))),
            ]),
            props.type === TYPE.WAVE && w.zoomable ? h("div", { class: "sx-zoom" }, [
                h("button", { class: "btn btn-outline-secondary btn-sm", type: "button",
                              onClick: () => store.zoom(props.id, -4) }, "Shorter span"),
                h("button", { class: "btn btn-outline-secondary btn-sm", type: "button",
                              onClick: () => store.zoom(props.id, 4) }, "Longer span"),
            ]) : null,
            h("div", { class: "sx-axis-titles" }, [
                h("span", null, `Across: ${axes.value.xTitle}`), h("span", null, `Up: ${axes.value.yTitle}`),
            ]),
            props.type === TYPE.SONMARIXRECEIVER ? receiverLegend() : null,
            lost() ? h("p", { class: "sx-empty" }, NO_CONNECTION)
                : !w.enabled && w.known ? h("p", { class: "sx-empty" }, "This display is off.") : null,
        ]);
    },
});

export function widgetComponent(id) {
    const w = store.widget(id);
    switch (w.type) {
        case TYPE.BOOL_CHECK:
        case TYPE.BOOL_SWITCH: return h(layoutInfo.classes[id] === "lamp" ? Lamp : Switch, { id, key: id });
        case TYPE.BOOL_STATUS: return h(Lamp, { id, key: id });
        case TYPE.SLIDER: return h(Slider, { id, key: id });
        case TYPE.HEX:
        case TYPE.DEC:
        case TYPE.STRING: return h(TextField, { id, key: id });
        case TYPE.ENUM:
        case TYPE.ENUMACTION2:
        case TYPE.ENUMACTION2A: return h(Choice, { id, key: id });
        case TYPE.BUTTON: return h(Button, { id, key: id });
        case TYPE.WAVE:
        case TYPE.MPX:
        case TYPE.SONMARIXRECEIVER: return h(Display, { id, key: id, type: w.type, tall: w.type === TYPE.SONMARIXRECEIVER });
        case TYPE.DISPLAYONE:
        case TYPE.DISPLAYTWO: return h(Meter, { id, key: id });
        case TYPE.DISPLAYDBS: return h(DbScale, { id, key: id });
        case TYPE.ARDUNEKOEKERROR: return h(Notifications, { id, key: id });
        case TYPE.LISTMANAGER: return h(ListManager, { id, key: id });
        case TYPE.LINK: return h(LinkWidget, { id, key: id });
        case TYPE.HEADER: return null;
        default: return store.declared(id) ? h(Readout, { id, key: id }) : null;
    }
}

// Keeps a widget's state current without showing it (a section that depends on a switch).
export const Watch = defineComponent({
    props: { id: Number },
    setup(props) {
        useView(props.id);
        return () => null;
    },
});
