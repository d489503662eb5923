// Start script of the single-page GUI (served as js/objectsloader-min.js).
//
// Loads the text codec, the application and the widget script "/objects.js" (which opens this
// browser's session and declares WIDGET, GUI_INDEX and WEBSOCKETS_SUPPORTED), then runs the update
// loop: one request at a time, "/update<key>/" followed by one group per widget view the application
// shows. The requests go over a WebSocket when the server offers one, else (or once the socket keeps
// failing) as plain requests. The application supplies the groups and takes the records; this script
// knows only the framing and whether the server answers.
//
// The connection counts as lost when a request gets no reply in time, or a plain request fails or gets
// an answer that is not the decoder's (one is sent at once when the socket closes). The loop then keeps
// asking; when the server answers again and no longer knows this page's session (it was restarted), a
// new session is opened by loading the widget script again, and the page carries on.
//
// Record framing, 16-bit little-endian words: type, length N, widget id, view, N - 1 payload words, 9999.
// A type word with bit 15 set has the high half of N in the next word. A WebSocket reply starts with a
// big-endian status word: 0 when records follow, 409 when the session is no longer active.

import { BUSY_TEXT, fetchWhileBusy } from "./busy.js";

const RECORD_END = 9999;
const STATUS_EXPIRED = 409;
// Pause between a reply and the next request: the server itself holds each reply until new samples
// are there (at most 150 ms; a request that carries a change is answered at once), so this only leaves the
// browser time to paint. A sample source that signals
// often would otherwise drive twenty pictures a second: ten are enough to watch, and halve the CPU.
const PAUSE_MS = 40;
const MIN_PERIOD_MS = 100;
// While the page is hidden nothing is drawn: ask seldom.
const HIDDEN_PAUSE_MS = 1000;
const RETRY_MS = 1000;
// A reply is held by the server for at most 150 ms, or longer while other browsers' requests go first:
// no reply after this long means the server is gone (or cannot be reached).
const NO_REPLY_MS = 2000;
// Sockets that would not open while plain requests were answered: after this many, plain requests only.
const SOCKET_REFUSALS = 3;

const state = {
    key: null,
    transport: "",  // "websocket" or "http"
    replies: 0,
    badReplies: 0,
    expired: false,
    lost: false,
    sessions: 0,  // sessions this page opened: 1 after the start, one more for each renewal
    failures: 0,
    sequence: 0,  // numbers the requests; the application uses it to recognise replies in flight
};

const link = {
    state,
    // Set by the application: () => the groups text of the next request.
    groups: () => "",
    // Set by the application: (type, id, view, payload, sequence) for every record of a reply.
    record: () => {},
    // Set by the application: (sequence) after all records of a reply; (null) on expiry or a lost
    // connection (state.lost).
    replyDone: () => {},
    // Set by the application: () after a new session's widget script has run.
    renewed: () => {},
    // A change waits for the next request: send it now when nothing is on its way.
    kick() {
        if (running && !inFlight) {
            schedule(0);
        }
    },
};
window.SonmarixLink = link;

let socket = null;
let socketWanted = false;
let socketRefusals = 0;
let socketRetry = null;
let timer = null;
let inFlight = false;
let running = false;
let requestStarted = 0;
// The request whose reply is awaited (0: none), its no-reply timer and, for a plain one, its abort.
let awaited = 0;
let noReplyTimer = null;
let abortRequest = null;
// Something broke between this page and the server since the last good reply: a session the server
// no longer knows is then renewed instead of ended.
let interrupted = false;
let renewing = false;

function applyRecords(buffer, start, sequence) {
    const data = new DataView(buffer);
    const end = buffer.byteLength;
    let pos = start;
    while (pos + 8 <= end) {
        const typeWord = data.getUint16(pos, true);
        let length = data.getUint16(pos + 2, true);
        let head = 4;
        if (typeWord & 0x8000) {
            length += data.getUint16(pos + 4, true) * 65536;
            head = 6;
        }
        const idAt = pos + head;
        const payloadAt = idAt + 4;
        const endAt = payloadAt + (length - 1) * 2;
        if (length < 1 || endAt + 2 > end || data.getUint16(endAt, true) !== RECORD_END) {
            state.badReplies += 1;
            return false;
        }
        const payload = new Uint16Array(length - 1);
        for (let i = 0; i < length - 1; i++) {
            payload[i] = data.getUint16(payloadAt + i * 2, true);
        }
        link.record(typeWord & 0xff, data.getUint16(idAt, true), data.getUint16(idAt + 2, true), payload, sequence);
        pos = endAt + 2;
    }
    return pos === end;
}

// Takes the outcome of the awaited request only: a reply to a request given up comes too late.
function settle(sequence) {
    if (sequence !== awaited) {
        return false;
    }
    awaited = 0;
    inFlight = false;
    abortRequest = null;
    if (noReplyTimer !== null) {
        clearTimeout(noReplyTimer);
        noReplyTimer = null;
    }
    return true;
}

function connectionLost() {
    interrupted = true;
    if (!state.lost) {
        state.lost = true;
        link.replyDone(null);
    }
}

function expire() {
    state.expired = true;
    running = false;
    inFlight = false;
    awaited = 0;
    link.replyDone(null);
}

// The server does not know this page's session. Once the connection broke since the last good reply,
// the server was restarted (or the session was taken while the page could not ask): a new one is
// opened. Otherwise another tab's session took its place, and the page stops.
function sessionGone() {
    if (interrupted) {
        renewSession();
    } else {
        expire();
    }
}

function renewSession() {
    if (renewing) {
        return;
    }
    renewing = true;
    const previous = state.key;
    // "?0" asks for a new session, and keeps the browser from reusing an earlier answer.
    loadWidgetTable(`/objects.js?0&${Date.now()}`).then((table) => {
        runScript(table);
        renewing = false;
        if (typeof window.GUI_INDEX === "undefined" || String(window.GUI_INDEX) === previous) {
            schedule(RETRY_MS);
            return;
        }
        state.key = String(window.GUI_INDEX);
        state.sessions += 1;
        link.renewed();
        schedule(0);
    }, (error) => {
        renewing = false;
        connectionLost();
        // Every place holds a page in use: asking at once gains nothing.
        schedule(error instanceof PlacesFull ? PLACES_RETRY_MS : RETRY_MS);
    });
}

function finished(ok, sequence) {
    if (!settle(sequence)) {
        return;
    }
    if (ok) {
        state.replies += 1;
        state.failures = 0;
        state.lost = false;
        interrupted = false;
        link.replyDone(sequence);
    } else {
        state.failures += 1;
    }
    const sinceStart = performance.now() - requestStarted;
    schedule(ok ? (document.hidden ? HIDDEN_PAUSE_MS : Math.max(PAUSE_MS, MIN_PERIOD_MS - sinceStart)) : RETRY_MS);
}

// No reply in time: the server is gone or cannot be reached. A socket that stays silent is given up.
function noReply(sequence) {
    noReplyTimer = null;
    if (sequence !== awaited) {
        return;
    }
    const abort = abortRequest;
    settle(sequence);
    connectionLost();
    if (abort) {
        abort();
    }
    if (state.transport === "websocket" && socket !== null) {
        dropSocket();
    }
    schedule(RETRY_MS);
}

function target() {
    return `/update${state.key}/${link.groups()}`;
}

// The header shows the server that the request comes from its own page: a page of another site cannot
// send it, and a request that changes a setting is refused without it.
const OWN_PAGE_HEADERS = { "X-Requested-With": "XMLHttpRequest" };

function sendOverHttp(path, sequence) {
    const abort = new AbortController();
    abortRequest = () => abort.abort();
    fetch(path, { cache: "no-store", headers: OWN_PAGE_HEADERS, signal: abort.signal }).then((response) => {
        if (response.status === STATUS_EXPIRED) {
            if (settle(sequence)) {
                sessionGone();
            }
            return null;
        }
        if (!response.ok) {
            // Only the decoder's busy answer comes from the decoder: any other (a proxy's "Bad Gateway"
            // while the decoder is stopped) says that the decoder was not reached.
            return response.text().then((body) => {
                if (response.status === 503 && body.startsWith(BUSY_TEXT)) {
                    finished(false, sequence);
                } else if (settle(sequence)) {
                    connectionLost();
                    schedule(RETRY_MS);
                }
            });
        }
        return response.arrayBuffer().then((buffer) => {
            if (sequence === awaited) {
                applyRecords(buffer, 0, sequence);
            }
            finished(true, sequence);
        });
    }).catch(() => {
        // No answer at all: nobody listens, or the connection broke.
        if (settle(sequence)) {
            connectionLost();
            schedule(RETRY_MS);
        }
    });
}

let socketSequence = 0;

function openSocket() {
    socketRetry = null;
    if (socket !== null || !running) {
        return;
    }
    const scheme = window.location.protocol === "https:" ? "wss://" : "ws://";
    let opened = false;
    let own;
    try {
        own = new WebSocket(`${scheme}${window.location.host}/websocket`);
    } catch {
        socketWanted = false;
        useHttp();
        return;
    }
    socket = own;
    own.binaryType = "arraybuffer";
    own.onopen = () => {
        opened = true;
        socketRefusals = 0;
        state.transport = "websocket";
        if (!inFlight) {
            schedule(0);
        }
    };
    own.onmessage = (event) => {
        if (!(event.data instanceof ArrayBuffer) || event.data.byteLength < 2) {
            finished(false, socketSequence);
            return;
        }
        const status = new DataView(event.data).getUint16(0, false);
        if (status === STATUS_EXPIRED) {
            if (settle(socketSequence)) {
                sessionGone();
            }
            return;
        }
        if (status !== 0) {
            finished(false, socketSequence);
            return;
        }
        if (socketSequence === awaited) {
            applyRecords(event.data, 2, socketSequence);
        }
        finished(true, socketSequence);
    };
    own.onclose = () => {
        if (socket !== own) {
            return;  // given up before
        }
        socket = null;
        socketClosed(opened);
    };
}

// Gives the socket up without waiting for its close (a peer that is gone may never answer it).
function dropSocket() {
    const old = socket;
    socket = null;
    old.close();
    socketClosed(true);
}

// The socket closed or was given up: a plain request goes out at once and tells whether the server is
// still there; the socket is tried again meanwhile.
function socketClosed(opened) {
    if (state.transport === "websocket") {
        settle(awaited);
    }
    if (state.expired || !running) {
        return;
    }
    interrupted = true;
    if (!opened && !state.lost) {
        // The socket would not open while the server was not known to be gone. A busy server's handshake
        // can fail once as well as a proxy without sockets always does: only a few refusals in a row leave
        // the page on plain requests.
        socketRefusals += 1;
    }
    state.transport = "http";
    if (!inFlight) {
        schedule(0);
    }
    if (socketWanted && socketRefusals < SOCKET_REFUSALS && socketRetry === null) {
        socketRetry = setTimeout(openSocket, RETRY_MS);
    }
}

function useHttp() {
    state.transport = "http";
    schedule(0);
}

function sendRequest() {
    timer = null;
    if (!running || inFlight || renewing) {
        return;
    }
    if (state.transport === "websocket" && (socket === null || socket.readyState !== 1)) {
        return;  // the socket's open or close handler goes on
    }
    state.sequence += 1;
    const sequence = state.sequence;
    const path = target();
    inFlight = true;
    awaited = sequence;
    noReplyTimer = setTimeout(() => noReply(sequence), NO_REPLY_MS);
    requestStarted = performance.now();
    if (state.transport === "websocket") {
        socketSequence = sequence;
        socket.send(path);
    } else {
        sendOverHttp(path, sequence);
    }
}

function schedule(delay) {
    if (timer !== null) {
        clearTimeout(timer);
    }
    timer = setTimeout(sendRequest, delay);
}

document.addEventListener("visibilitychange", () => {
    if (!document.hidden) {
        link.kick();
    }
});

// A page that is left gives its GUI place back at once: its socket closes, and the word goes out for a
// page that asks with plain requests. So does a page that the browser keeps for the way back: it stands
// still there, and its place would be taken for as long as the tab keeps it (a tab keeps several, and Back
// and Forward in quick succession load new ones). Shown again from there, it takes a new session.
let keptWithoutPlace = false;
window.addEventListener("pagehide", (event) => {
    if (state.key === null || !running) {
        return;
    }
    running = false;
    keptWithoutPlace = event.persisted;
    if (socket !== null) {
        const old = socket;
        socket = null;
        old.close();
    }
    if (navigator.sendBeacon) {
        navigator.sendBeacon(`/leave/?${state.key}`);
    }
});
window.addEventListener("pageshow", (event) => {
    if (!event.persisted || !keptWithoutPlace) {
        return;
    }
    keptWithoutPlace = false;
    // A request on its way as the page was left is not waited for: its reply was lost with the socket.
    settle(awaited);
    running = true;
    state.transport = "http";
    renewSession();
    if (socketWanted) {
        openSocket();
    }
});

// Scripts added this way run in the order they were added, while all three load at once.
function load(src) {
    return new Promise((resolve, reject) => {
        const script = document.createElement("script");
        script.src = src;
        script.async = false;
        script.onload = resolve;
        script.onerror = () => reject(new Error(`could not load ${src}`));
        document.head.appendChild(script);
    });
}

// The server hands the widget script only to a request that shows it comes from the decoder's own pages
// (a page of another site would otherwise run it and read every setting): it is fetched with the header
// that shows so, and run as a script of this page.
function loadWidgetTable(src) {
    const failed = (why) => {
        throw new Error(`could not load ${src} (${why})`);
    };
    return fetchWhileBusy(src, { headers: { "X-Requested-With": "XMLHttpRequest" }, cache: "no-store" })
        .then((response) => {
            if (response.ok) {
                return response.text();
            }
            if (placesFull(response)) {
                throw new PlacesFull();
            }
            return failed(`the decoder answered ${response.status}`);
        }, () => failed("no answer from the decoder"));
}

// Every GUI place holds a page in use: no page is ended for this one, which asks again until one is free.
const PLACES_RETRY_MS = 15000;
class PlacesFull extends Error {
    constructor() {
        super("All GUI places are in use: the decoder keeps 13, and a GUI page in use holds each of them. " +
              "This page asks again every 15 seconds; a place is free as soon as a GUI page is closed.");
    }
}
const placesFull = (response) => response.status === 503 && response.headers.has("X-GUI-Places");

function loadWidgetTableWhenPlaced(src) {
    return loadWidgetTable(src).catch((error) => {
        if (!(error instanceof PlacesFull)) {
            throw error;
        }
        showFailure(error.message);
        return new Promise((resolve) => setTimeout(resolve, PLACES_RETRY_MS))
            .then(() => loadWidgetTableWhenPlaced(src));
    });
}

function runScript(text) {
    const script = document.createElement("script");
    script.text = text;
    document.head.appendChild(script);
}

function showFailure(text) {
    const note = document.getElementById("boot-failure");
    if (note) {
        note.textContent = text;
        note.hidden = false;
    }
}

const widgetTable = loadWidgetTableWhenPlaced("/objects.js");
Promise.all([load("/js/encoding.js"), load("/js/dynamic-min.js"), widgetTable]).then(([, , table]) => {
    const note = document.getElementById("boot-failure");
    if (note) {
        note.hidden = true;
    }
    runScript(table);
    if (typeof window.GUI_INDEX === "undefined" || typeof window.WIDGET === "undefined" || !window.SonmarixApp) {
        showFailure("The decoder did not hand out a session. Reload the page.");
        return;
    }
    state.key = String(window.GUI_INDEX);
    state.sessions = 1;
    window.SonmarixApp.start(link);
    running = true;
    if (window.WEBSOCKETS_SUPPORTED && window.WebSocket) {
        state.transport = "websocket";
        socketWanted = true;
        openSocket();
    } else {
        useHttp();
    }
}, (error) => showFailure(`${error.message}. Reload the page.`));
