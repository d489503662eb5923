// The single-page GUI (served as js/dynamic-min.js): every page of the decoder's tree as a route, built
// from layout.json and the widget script; the landing route is the status dashboard.

import { createApp, defineComponent, h, ref, watch, nextTick, onMounted } from "vue";
import { createRouter, createWebHistory, RouterLink, RouterView, useRoute } from "vue-router";
import { TYPE } from "./protocol.js";
import * as store from "./store.js";
import { widgetComponent, Watch, layoutInfo } from "./widgets.js";
import { question } from "./confirm.js";
import { fetchWhileBusy } from "./busy.js";

// Asked for while the widget script still loads.
const layoutRequest = fetchWhileBusy("/layout.json", { cache: "no-store" }).then((r) => {
    if (!r.ok) {
        throw new Error(`the decoder answered ${r.status}`);
    }
    return r.json();
});

const SKINS = [
    { name: "Default", href: "" },
    { name: "Dark", href: "/css/styles_ivrel.css" },
    { name: "Light", href: "/css/styles_zenfa.css" },
    { name: "High contrast", href: "/css/styles_qvr.css" },
];

function applySkin(index) {
    let link = document.getElementById("sx-skin");
    const skin = SKINS[index] || SKINS[0];
    if (!skin.href) {
        if (link) {
            link.remove();
        }
    } else {
        if (!link) {
            link = document.createElement("link");
            link.id = "sx-skin";
            link.rel = "stylesheet";
            document.head.appendChild(link);
        }
        link.href = skin.href;
    }
    document.documentElement.dataset.skin = skin.name;
    const logo = document.getElementById("sx-logo");
    if (logo) {
        logo.src = skin.name === "Light" ? "/images/logo_zenfa.svg" : "/images/logo.svg";
    }
}

function storedSkin() {
    try {
        return Number(localStorage.getItem("sonmarix-skin") || 0);
    } catch {
        return 0;
    }
}

const DISPLAY_TYPES = [TYPE.WAVE, TYPE.MPX, TYPE.SONMARIXRECEIVER];

// A widget without a label of its own is named after the one before: a choice beside a switch is its
// type, a readout beside a lamp tells more of its state. Returns the label the next one would take.
function nameAfter(w, lastLabel) {
    if (w.label) {
        return w.label;
    }
    if (lastLabel && w.type !== TYPE.HEADER) {
        const choice = [TYPE.ENUM, TYPE.ENUMACTION2, TYPE.ENUMACTION2A].includes(w.type);
        w.label = `${lastLabel}: ${choice ? "type" : "details"}`;
    }
    return lastLabel;
}

// The widgets of a page in cards, one per heading.
function sections(ids) {
    const out = [];
    let current = null;
    let lastLabel = "";
    for (const id of ids) {
        const w = store.widget(id);
        lastLabel = nameAfter(w, lastLabel);
        if (w.type === TYPE.HEADER) {
            const empty = current && !current.ids.some((i) => store.declared(i));
            current = { title: w.label, ids: [], before: empty && current.title ? [...current.before, current.title] : [] };
            out.push(current);
            continue;
        }
        if (!current) {
            current = { title: "", ids: [], before: [] };
            out.push(current);
        }
        current.ids.push(id);
    }
    const shown = out.filter((s) => s.ids.some((id) => store.declared(id)));
    // Displays under headings of their own kinds ("Output scope", then "Output spectrum"): the card bears
    // all of them, not only the last.
    for (const s of shown) {
        if (s.before.length > 0 && s.ids.every((id) => !store.declared(id) || DISPLAY_TYPES.includes(store.widget(id).type))) {
            s.title = [...s.before, s.title].join(" \u00b7 ");
        }
    }
    return shown;
}

function card(title, body, extra = {}) {
    return h("section", { class: "card sx-card", ...extra }, [
        title ? h("h2", { class: "card-header h6" }, title) : null,
        h("div", { class: "card-body" }, body),
    ]);
}

function pageTitle(text) {
    return h("h1", { class: "h4 sx-page-title", tabindex: "-1" }, text);
}

// The stream and playing states show as the dashboard's tiles wherever a page holds them.
function pageWidget(id) {
    const tile = STATE_TILES[id];
    return tile ? h("div", { class: "sx-widget", key: id }, [h(StateTile, { id, ...tile }), h(Watch, { id })])
                : widgetComponent(id);
}

const PageView = defineComponent({
    props: { page: Object },
    setup(props) {
        const ids = props.page.widgets.filter((w) => w.id !== undefined).map((w) => w.id);
        const parts = sections(ids);
        return () => h("div", { class: "sx-page" }, [
            pageTitle(props.page.label),
            parts.length === 0 ? h("p", null, "This page holds no settings of its own; its sub-pages are in the menu.") : null,
            h("div", { class: "sx-grid" }, parts.map((s) => card(s.title, s.ids.map(pageWidget)))),
        ]);
    },
});

// The state numbers shown as tiles, with their words by number: the page list brings them from the
// decoder, whose classic GUI shows the same words.
const STATE_TILES = {};

const StateTile = defineComponent({
    props: { id: Number, title: String, names: Array, good: Number, off: String },
    setup(props) {
        const w = store.widget(props.id);
        return () => {
            // Without a connection the last value is not the state: unknown, however it looked.
            const lost = store.connection.lost;
            const n = parseInt(w.numberText !== "" ? w.numberText : w.valueText, 10);
            const known = !lost && Number.isInteger(n) && n >= 0 && n < props.names.length;
            const state = lost ? "unknown" : !w.enabled ? "off"
                : known ? (n === props.good ? "good" : n === 0 ? "idle" : "bad") : "idle";
            return h("div", { class: `sx-tile sx-tile-${state}`, "data-state": known ? n : -1 }, [
                h("span", { class: ["sx-lamp", state === "good" ? "sx-lamp-on" : state === "bad" ? "sx-lamp-bad" : "sx-lamp-off"],
                            "aria-hidden": "true" }),
                h("div", null, [h("div", { class: "sx-tile-title" }, props.title),
                                h("div", { class: "sx-tile-value" },
                                  lost ? "No connection" : !w.enabled ? props.off
                                      : known ? props.names[n] : "Waiting for the decoder")]),
            ]);
        };
    },
});

const Dashboard = defineComponent({
    props: { page: Object, dashboard: Array },
    setup(props) {
        return () => {
            const cards = [];
            const watched = [];
            for (const section of props.dashboard) {
                if (section.shownWhen >= 0) {
                    watched.push(h(Watch, { id: section.shownWhen, key: `watch${section.shownWhen}` }));
                    if (!store.widget(section.shownWhen).value) {
                        continue;
                    }
                }
                const ids = section.ids.filter((id) => store.declared(id));
                if (ids.length === 0) {
                    continue;
                }
                ids.reduce((lastLabel, id) => nameAfter(store.widget(id), lastLabel), "");
                let body;
                const tileIds = ids.filter((id) => STATE_TILES[id]);
                if (tileIds.length > 0) {
                    const tiles = tileIds.map((id) => h(StateTile, { id, ...STATE_TILES[id], key: `t${id}` }));
                    body = [h("div", { class: "sx-tiles" }, tiles),
                            ...ids.filter((id) => !STATE_TILES[id]).map(widgetComponent),
                            ...tileIds.map((id) => h(Watch, { id, key: `w${id}` }))];
                } else {
                    body = ids.map(widgetComponent);
                }
                cards.push(card(section.title, body, { "data-section": section.title, key: section.title,
                                                       class: ["card sx-card", { "sx-wide": ids.length === 1 }] }));
            }
            return h("div", { class: "sx-page" }, [
                pageTitle("Status"),
                h("div", { class: "sx-grid" }, cards),
                ...watched,
                props.page && props.page.widgets.some((w) => w.id !== undefined)
                    ? h(PageView, { page: props.page }) : null,
            ]);
        };
    },
});

const NotFound = defineComponent({
    setup() {
        return () => h("div", { class: "sx-page" }, [pageTitle("Page not found"),
                                                      h(RouterLink, { to: "/" }, () => "Back to the status page")]);
    },
});

// The keys held down, and those of them that were already down when the question opened. The answer is
// taken only from a click or a key pressed after the dialog opened: the Enter that commits a typed value
// (and opens the question) must not also press the button that has the focus by then, nor may its
// auto-repeat. A click that no pointer made (a key's, or an assistive tool's) counts once no such key is down.
const keysDown = new Set();
const keysBeforeQuestion = new Set();
window.addEventListener("keydown", (e) => {
    if (!e.repeat) {
        keysBeforeQuestion.delete(e.code);
    }
    keysDown.add(e.code);
}, true);
window.addEventListener("keyup", (e) => {
    keysDown.delete(e.code);
    keysBeforeQuestion.delete(e.code);
}, true);
window.addEventListener("blur", () => {
    keysDown.clear();
    keysBeforeQuestion.clear();
});

const ConfirmDialog = defineComponent({
    setup() {
        const no = ref(null);
        const box = ref(null);
        const focusables = () => (box.value ? [...box.value.querySelectorAll("button:not([disabled])")] : []);
        // Tab and Shift+Tab go round the dialog's buttons; Escape answers no.
        function onKeydown(e) {
            if (e.key === "Escape") {
                e.preventDefault();
                question.answer(false);
                return;
            }
            if (e.key === "Tab") {
                const all = focusables();
                if (all.length > 0) {
                    e.preventDefault();
                    const at = all.indexOf(document.activeElement);
                    const next = at < 0 ? (e.shiftKey ? all.length - 1 : 0) : (at + (e.shiftKey ? all.length - 1 : 1)) % all.length;
                    all[next].focus();
                }
            }
        }
        // A press outside the dialog (on the backdrop) would take the focus to the page, where Escape and
        // Tab no longer reach the dialog: the focus stays where it is.
        function holdFocus(e) {
            if (box.value && !box.value.contains(e.target)) {
                e.preventDefault();
            }
        }
        // The focus stays in the dialog while it is open.
        function keepFocus(e) {
            if (question.open && box.value && !box.value.contains(e.target) && no.value) {
                no.value.focus();
            }
        }
        function answer(e, yes) {
            if (question.answer && (e.detail > 0 || keysBeforeQuestion.size === 0)) {
                question.answer(yes);
            }
        }
        watch(() => question.open, async (open) => {
            keysBeforeQuestion.clear();
            if (open) {
                for (const code of keysDown) {
                    keysBeforeQuestion.add(code);
                }
                document.addEventListener("focusin", keepFocus);
                await nextTick();
                // The focus starts on the answer that changes nothing.
                if (no.value) {
                    no.value.focus();
                }
            } else {
                document.removeEventListener("focusin", keepFocus);
            }
        });
        return () => question.open ? h("div", { class: "sx-backdrop", onMousedown: holdFocus }, [
            // A press on the dialog's text gives the focus to the dialog itself, not to the page.
            h("div", { class: "sx-dialog card", role: "alertdialog", "aria-modal": "true", ref: box, tabindex: "-1",
                       "aria-labelledby": "sx-confirm-text", onKeydown }, [
                h("div", { class: "card-body" }, [
                    h("p", { id: "sx-confirm-text" }, question.text),
                    h("div", { class: "d-flex gap-2 justify-content-end flex-wrap" }, [
                        h("button", { class: "btn btn-secondary", type: "button", ref: no, onClick: (e) => answer(e, false) }, "Cancel"),
                        h("button", { class: "btn btn-danger", type: "button", "data-confirm": "yes",
                                      onClick: (e) => answer(e, true) }, "Yes, change it"),
                    ]),
                ]),
            ]),
        ]) : null;
    },
});

function makeApp(layout) {
    const App = defineComponent({
        setup() {
            const route = useRoute();
            const menuOpen = ref(false);
            const skin = ref(storedSkin());
            applySkin(skin.value);
            watch(() => route.fullPath, async () => {
                menuOpen.value = false;
                const page = layout.pages.find((p) => p.path === route.path);
                document.title = `${page && page.level > 0 ? page.label : "Status"} \u2013 Sonmarix decoder`;
                await nextTick();
                const title = document.querySelector(".sx-page-title");
                if (title && document.activeElement && document.activeElement.closest("nav")) {
                    title.focus();
                }
            }, { immediate: true });
            onMounted(() => document.documentElement.classList.add("sx-ready"));
            return () => h("div", { class: "sx-app" }, [
                h("a", { class: "visually-hidden-focusable sx-skip", href: "#sx-main" }, "Skip to content"),
                h("header", { class: "sx-header" }, [
                    h("img", { id: "sx-logo", src: skin.value === 2 ? "/images/logo_zenfa.svg" : "/images/logo.svg",
                               alt: "", width: 36, height: 36 }),
                    h("span", { class: "sx-brand" }, "Sonmarix decoder"),
                    h("span", { class: ["sx-connection", store.connection.live ? "sx-live"
                                                  : store.connection.lost ? "sx-lost" : "sx-stale"],
                                role: "status", "data-transport": store.connection.transport },
                      store.connection.expired ? "Session ended: reload the page"
                          : store.connection.lost ? "Connection lost"
                          : store.connection.live ? (store.connection.transport === "websocket" ? "Live" : "Live (polling)")
                          : "Connecting\u2026"),
                    h("button", { class: "btn btn-sm sx-menu-button", type: "button", "aria-controls": "sx-nav",
                                  "aria-expanded": String(menuOpen.value),
                                  onClick: () => { menuOpen.value = !menuOpen.value; } }, "Menu"),
                ]),
                h("div", { class: "sx-body" }, [
                    h("nav", { id: "sx-nav", class: ["sx-nav", { "sx-nav-open": menuOpen.value }], "aria-label": "Pages" }, [
                        h("ul", null, layout.pages.map((p) => h("li", { key: p.path, class: `sx-level-${p.level}` },
                            h(RouterLink, { to: p.path, class: "sx-nav-link" },
                              () => (p.level === 0 ? "Status" : p.label))))),
                        h("div", { class: "sx-skin" }, [
                            h("label", { for: "sx-skin-select", class: "form-label" }, "Appearance"),
                            h("select", { id: "sx-skin-select", class: "form-select form-select-sm",
                                          onChange: (e) => {
                                              skin.value = Number(e.target.value);
                                              applySkin(skin.value);
                                              try { localStorage.setItem("sonmarix-skin", String(skin.value)); } catch { /* private mode */ }
                                          } },
                              SKINS.map((s, i) => h("option", { value: i, selected: i === skin.value }, s.name))),
                        ]),
                        h("p", { class: "sx-classic" }, [h("a", { href: "/st" }, "Classic interface"), " \u00b7 ",
                                                         h("a", { href: "/log/" }, "Log files")]),
                    ]),
                    h("main", { id: "sx-main", class: "sx-main" }, [
                        // A page's widget list is fixed when it is set up: each route gets its own instance.
                        h(RouterView, null, {
                            default: ({ Component, route: shown }) => (Component ? h(Component, { key: shown.path }) : null),
                        }),
                    ]),
                ]),
                h(ConfirmDialog),
            ]);
        },
    });

    const routes = layout.pages.map((page) => page.level === 0
        ? { path: page.path, component: Dashboard, props: { page, dashboard: layout.dashboard } }
        : { path: page.path, component: PageView, props: { page } });
    routes.push({ path: "/:rest(.*)*", component: NotFound });
    const router = createRouter({ history: createWebHistory(), routes });
    const app = createApp(App);
    app.use(router);
    return app;
}

window.SonmarixApp = {
    start(link) {
        store.attach(link);
        layoutRequest.then((layout) => {
            for (const id of layout.confirm) {
                layoutInfo.confirm.add(id);
            }
            Object.assign(layoutInfo.questions, layout.questions || {});
            for (const { id, title, names, good } of layout.states || []) {
                STATE_TILES[id] = { title, names, good, off: layout.stateOff };
            }
            for (const page of layout.pages) {
                page.widgets.forEach((w, i) => {
                    const before = page.widgets[i - 1];
                    if (w.class === "button" && before && before.class === "text") {
                        layoutInfo.fields[w.id] = before.id;
                    }
                });
                for (const w of page.widgets) {
                    if (w.id !== undefined) {
                        layoutInfo.classes[w.id] = w.class;
                        if (w.caption) {
                            layoutInfo.captions[w.id] = w.caption;
                        }
                    }
                }
            }
            const boot = document.getElementById("boot");
            if (boot) {
                boot.remove();
            }
            makeApp(layout).mount("#app");
        }, () => {
            const note = document.getElementById("boot-failure");
            if (note) {
                note.textContent = "The page list (layout.json) could not be loaded. Reload the page.";
                note.hidden = false;
            }
        });
    },
    store,
};
