// Start script of the single-page GUI (served as js/objectsloader-min.js).
//
// Loads the text codec, the application and the widget script "/objects.js" (which opens this
// browser's session and declares WIDGET, GUI_INDEX and WEBSOCKETS_SUPPORTED), then runs the update
// loop: one request at a time, "/update<key>/" followed by one group per widget view the application
// shows. The requests go over a WebSocket when the server offers one, else (or once the socket keeps
// failing) as plain requests. The application supplies the groups and takes the records; this script
// knows only the framing.
//
// Record framing, 16-bit little-endian words: type, length N, widget id, view, N - 1 payload words, 9999.
// A type word with bit 15 set has the high half of N in the next word. A WebSocket reply starts with a
// big-endian status word: 0 when records follow, 409 when the session is no longer active.

const RECORD_END = 9999;
const STATUS_EXPIRED = 409;
// Pause between a reply and the next request: the server itself holds each reply until new samples
// are there (at most 150 ms), so this only leaves the browser time to paint. A sample source that signals
// often would otherwise drive twenty pictures a second: ten are enough to watch, and halve the CPU.
const PAUSE_MS = 40;
const MIN_PERIOD_MS = 100;
// While the page is hidden nothing is drawn: ask seldom.
const HIDDEN_PAUSE_MS = 1000;
const RETRY_MS = 1000;

const state = {
    key: null,
    transport: "",  // "websocket" or "http"
    replies: 0,
    badReplies: 0,
    expired: false,
    failures: 0,
    sequence: 0,  // numbers the requests; the application uses it to recognise replies in flight
};

const link = {
    state,
    // Set by the application: () => the groups text of the next request.
    groups: () => "",
    // Set by the application: (type, id, view, payload, sequence) for every record of a reply.
    record: () => {},
    // Set by the application: (sequence) after all records of a reply; (null) on expiry or failure.
    replyDone: () => {},
    // A change waits for the next request: send it now when nothing is on its way.
    kick() {
        if (running && !inFlight) {
            schedule(0);
        }
    },
};
window.SonmarixLink = link;

let socket = null;
let socketFailures = 0;
let timer = null;
let inFlight = false;
let running = false;
let requestStarted = 0;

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

function expire() {
    state.expired = true;
    running = false;
    inFlight = false;
    link.replyDone(null);
}

function finished(ok, sequence) {
    inFlight = false;
    if (ok) {
        state.replies += 1;
        state.failures = 0;
        link.replyDone(sequence);
    } else {
        state.failures += 1;
    }
    const sinceStart = performance.now() - requestStarted;
    schedule(ok ? (document.hidden ? HIDDEN_PAUSE_MS : Math.max(PAUSE_MS, MIN_PERIOD_MS - sinceStart)) : RETRY_MS);
}

function target() {
    return `/update${state.key}/${link.groups()}`;
}

// The header shows the server that the request comes from its own page: a page of another site cannot
// send it, and a request that changes a setting is refused without it.
const OWN_PAGE_HEADERS = { "X-Requested-With": "XMLHttpRequest" };

function sendOverHttp(path, sequence) {
    fetch(path, { cache: "no-store", headers: OWN_PAGE_HEADERS }).then((response) => {
        if (response.status === STATUS_EXPIRED) {
            expire();
            return null;
        }
        if (!response.ok) {
            finished(false, sequence);
            return null;
        }
        return response.arrayBuffer().then((buffer) => {
            applyRecords(buffer, 0, sequence);
            finished(true, sequence);
        });
    }).catch(() => finished(false, sequence));
}

let socketSequence = 0;

function openSocket() {
    const scheme = window.location.protocol === "https:" ? "wss://" : "ws://";
    let opened = false;
    try {
        socket = new WebSocket(`${scheme}${window.location.host}/websocket`);
    } catch {
        socket = null;
        useHttp();
        return;
    }
    socket.binaryType = "arraybuffer";
    socket.onopen = () => {
        opened = true;
        socketFailures = 0;
        schedule(0);
    };
    socket.onmessage = (event) => {
        if (!(event.data instanceof ArrayBuffer) || event.data.byteLength < 2) {
            finished(false, socketSequence);
            return;
        }
        const status = new DataView(event.data).getUint16(0, false);
        if (status === STATUS_EXPIRED) {
            expire();
            socket.close();
            return;
        }
        if (status !== 0) {
            finished(false, socketSequence);
            return;
        }
        applyRecords(event.data, 2, socketSequence);
        finished(true, socketSequence);
    };
    socket.onclose = () => {
        socket = null;
        inFlight = false;
        if (state.expired) {
            return;
        }
        // A socket that never opened, or keeps closing, is given up for plain requests.
        socketFailures += 1;
        if (!opened || socketFailures >= 3) {
            useHttp();
        } else {
            setTimeout(openSocket, RETRY_MS);
        }
    };
}

function useHttp() {
    state.transport = "http";
    schedule(0);
}

function sendRequest() {
    timer = null;
    if (!running || inFlight) {
        return;
    }
    if (state.transport === "websocket" && (socket === null || socket.readyState !== 1)) {
        return;  // the socket's open or close handler goes on
    }
    state.sequence += 1;
    const sequence = state.sequence;
    const path = target();
    inFlight = true;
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

function showFailure(text) {
    const note = document.getElementById("boot-failure");
    if (note) {
        note.textContent = text;
        note.hidden = false;
    }
}

Promise.all([load("/js/encoding.js"), load("/js/dynamic-min.js"), load("/objects.js")]).then(() => {
    if (typeof window.GUI_INDEX === "undefined" || typeof window.WIDGET === "undefined" || !window.SonmarixApp) {
        showFailure("The decoder did not hand out a session. Reload the page.");
        return;
    }
    state.key = String(window.GUI_INDEX);
    window.SonmarixApp.start(link);
    running = true;
    if (window.WEBSOCKETS_SUPPORTED && window.WebSocket) {
        state.transport = "websocket";
        openSocket();
    } else {
        useHttp();
    }
}, (error) => showFailure(`${error.message}. Reload the page.`));
