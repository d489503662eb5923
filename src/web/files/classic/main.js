/*
 * Start script of the classic settings frame.
 *
 * Once the page is parsed it fetches the widget table "/objects.js" of the page's session and runs it,
 * then keeps the widgets current with an endless loop of update requests, one at a time: "/update<key>/"
 * followed by one group per widget view.
 * The requests go over a WebSocket when the server offers one (WEBSOCKETS_SUPPORTED), else, or when the
 * socket fails, as plain HTTP requests. Each reply is a run of records; ardune.js applies them.
 *
 * Record framing (16-bit little-endian words): type, length N, widget id, view index, N - 1 payload words,
 * 9999. A type word with bit 15 set is followed by the high half of N. A WebSocket reply starts with a
 * big-endian status word: 0 when records follow, 409 when the session is no longer active.
 *
 * A request without a reply in time, or a plain request that fails (one goes out at once when the socket
 * closes), means the decoder does not answer: a bar says so and the widgets are greyed, so that their last
 * values do not pass for current ones, until a reply comes again. A decoder that was restarted meanwhile
 * no longer knows the page's session: the frames are then loaded anew, with a new session.
 */

var SonmarixGui = (function () {
    "use strict";

    var RECORD_END = 9999;
    var STATUS_EXPIRED = 409;
    var STATUS_BUSY = 503;
    // How long the start asks again for its widget table while the server answers "busy".
    var BUSY_GIVE_UP_MS = 60000;
    // Pause between a reply and the next request; the server itself paces the replies to new audio data.
    var PAUSE_MS = 40;
    // Pause before a failed request is tried again.
    var RETRY_MS = 1000;
    // The server holds a reply for at most 150 ms, longer only while other requests go first.
    var NO_REPLY_MS = 2000;

    var state = {
        key: null,            // the session key, as the widget table names it
        transport: "",        // "websocket" or "http"
        replies: 0,           // replies applied so far
        badReplies: 0,        // replies whose framing did not hold
        expired: false,
        lost: false,
        running: false
    };
    var socket = null;
    var socketFailures = 0;
    var timer = null;
    var inFlight = false;
    var noReplyTimer = null;
    var requestNumber = 0;      // numbers the requests: a reply to one given up is passed over
    var interrupted = false;    // the connection broke since the last good reply

    // A bar stays at the top of the frame; the page moves down by its height, so that at the top of the
    // page it covers no heading.
    function makeRoomFor(bar) {
        document.body.style.paddingTop = bar.offsetHeight + "px";
    }

    function showLost(lost) {
        if (state.lost === lost) {
            return;
        }
        state.lost = lost;
        var note = document.getElementById("connection_lost");
        if (lost && note === null) {
            note = document.createElement("div");
            note.id = "connection_lost";
            note.setAttribute("role", "status");
            note.style.cssText = "position:fixed; left:0; top:0; right:0; padding:6px; z-index:100; " +
                "background-color:#803030; color:#FFFFFF; font-family:Arial,Helvetica,sans-serif; font-size:12px;";
            note.appendChild(document.createTextNode(
                "No connection to the decoder: the values shown are not current."));
            document.body.appendChild(note);
            makeRoomFor(note);
        } else if (!lost && note !== null) {
            note.parentNode.removeChild(note);
            document.body.style.paddingTop = "";
        }
        // The widgets themselves go grey while their values are unknown.
        $(".oldstyle, canvas").css({ opacity: lost ? 0.35 : "", filter: lost ? "grayscale(1)" : "" });
    }

    function connectionLost() {
        interrupted = true;
        showLost(true);
    }

    // Whether this page is a frame of the classic frameset, at whatever address the frameset was opened
    // ("/st", "/st/", with a query, behind an instance prefix).
    function inFrameset() {
        try {
            return window.top !== window && window.top.SonmarixFrameset !== undefined;
        } catch (e) {
            return false;  // a page of another site frames this one
        }
    }

    // The page's name for itself among the pages of its key (the same key may be shown in several tabs):
    // a page that leaves ends only what it asked itself. The frames of a frameset name none, as the
    // frameset's leave does, which so gives back what they asked; a page opened in a tab of its own draws
    // its own name. Only this document knows it: a tab duplicated with its session storage is a page of
    // its own.
    var PAGE_ID = (function () {
        if (inFrameset() || !window.crypto) {
            return "";
        }
        var words = new Uint32Array(2);
        window.crypto.getRandomValues(words);
        return words[0].toString(16) + ("0000000" + words[1].toString(16)).slice(-8);
    }());

    // The server no longer knows the session: after a broken connection it was restarted, and the frames,
    // or a page shown by itself, are loaded anew with a session of their own; otherwise the session was
    // taken by another tab.
    function sessionGone() {
        inFlight = false;
        if (interrupted && !inFrameset()) {
            window.location.replace(window.location.pathname + "?0");
            return;
        }
        if (interrupted) {
            // The index frame of the new frameset opens this page again.
            var page = /^\/right\/(-?\d+)/.exec(window.location.pathname);
            try {
                if (page) {
                    window.sessionStorage.setItem("sonmarix_reopen", page[1]);
                }
            } catch (e) {
                // without session storage the frames start on their start page
            }
            window.top.location.reload();
            return;
        }
        showExpired();
    }

    // The key in the page's own address ("...?<key>"), used before the widget table has named it.
    function keyFromAddress() {
        var m = /\?(-?\d+)/.exec(window.location.search || "");
        return m ? m[1] : "";
    }

    function showExpired() {
        if (state.expired) {
            return;
        }
        state.expired = true;
        state.running = false;
        var note = document.createElement("div");
        note.id = "session_expired";
        note.style.cssText = "position:fixed; left:0; top:0; right:0; padding:6px; z-index:100; " +
            "background-color:#803030; color:#FFFFFF; font-family:Arial,Helvetica,sans-serif; font-size:12px;";
        note.appendChild(document.createTextNode(
            "This page's session is no longer active: reload the page to continue."));
        document.body.appendChild(note);
        makeRoomFor(note);
    }

    // --- records -----------------------------------------------------------------------------------------

    // Reads the records of buffer from byte `start` and hands each to ardune.js. Stops at the first record
    // whose terminator is missing: what follows could not be trusted.
    function applyRecords(buffer, start) {
        var data = new DataView(buffer);
        var end = buffer.byteLength;
        var pos = start;
        while (pos + 8 <= end) {
            var typeWord = data.getUint16(pos, true);
            var length = data.getUint16(pos + 2, true);
            var head = 4;
            if (typeWord & 0x8000) {
                if (pos + 6 > end) {
                    break;
                }
                length += data.getUint16(pos + 4, true) * 65536;
                head = 6;
            }
            var idAt = pos + head;
            var payloadAt = idAt + 4;
            var endAt = payloadAt + (length - 1) * 2;
            if (length < 1 || endAt + 2 > end || data.getUint16(endAt, true) !== RECORD_END) {
                state.badReplies += 1;
                return false;
            }
            var payload = new Array(length - 1);
            for (var i = 0; i < length - 1; i++) {
                payload[i] = data.getUint16(payloadAt + i * 2, true);
            }
            Ardune.applyRecord(typeWord & 0xFF, data.getUint16(idAt, true), data.getUint16(idAt + 2, true), payload);
            pos = endAt + 2;
        }
        return pos === end;
    }

    // True when number is the request whose reply is awaited; it is then no longer awaited.
    function settle(number) {
        if (!inFlight || number !== requestNumber) {
            return false;
        }
        inFlight = false;
        if (noReplyTimer !== null) {
            clearTimeout(noReplyTimer);
            noReplyTimer = null;
        }
        return true;
    }

    function replyDone(ok, number) {
        if (!settle(number)) {
            return;
        }
        if (ok) {
            state.replies += 1;
            interrupted = false;
            showLost(false);
        }
        schedule(ok ? PAUSE_MS : RETRY_MS);
    }

    function noReply(number) {
        noReplyTimer = null;
        if (!settle(number)) {
            return;
        }
        // Its reply, should it still come, is passed over.
        Ardune.askForEverything();
        connectionLost();
        if (state.transport === "websocket" && socket !== null) {
            // A socket whose peer is gone may never close by itself.
            var old = socket;
            socket = null;
            old.onclose = null;
            old.close();
            socketLost(true);
        }
        schedule(RETRY_MS);
    }

    // --- transports --------------------------------------------------------------------------------------

    function requestTarget() {
        return "/update" + state.key + "/" + Ardune.buildGroups();
    }

    // The decoder refuses a request only as busy ("Server busy, try again"); the session's end (409) is
    // told apart before.
    function decodersOwnRefusal(xhr) {
        var BUSY_TEXT = "Server busy";
        if (xhr.status !== STATUS_BUSY || !xhr.response) {
            return false;
        }
        var bytes = new Uint8Array(xhr.response, 0, Math.min(BUSY_TEXT.length, xhr.response.byteLength));
        return String.fromCharCode.apply(null, bytes) === BUSY_TEXT;
    }

    function sendOverHttp(number) {
        var xhr = new XMLHttpRequest();
        xhr.open("GET", requestTarget(), true);
        // Shows the server that the request comes from its own page (a page of another site cannot send
        // it): a request that changes a setting is refused without it.
        xhr.setRequestHeader("X-Requested-With", "XMLHttpRequest");
        if (PAGE_ID !== "") {
            xhr.setRequestHeader("X-GUI-Page", PAGE_ID);
        }
        xhr.responseType = "arraybuffer";
        function notReached() {
            if (settle(number)) {
                Ardune.askForEverything();
                connectionLost();
                schedule(RETRY_MS);
            }
        }
        xhr.onload = function () {
            if (xhr.status === STATUS_EXPIRED) {
                if (settle(number)) {
                    sessionGone();
                }
                return;
            }
            if (xhr.status !== 200 && !decodersOwnRefusal(xhr)) {
                // Not the decoder's answer (a proxy's "Bad Gateway" while the decoder is stopped): the
                // decoder was not reached.
                notReached();
                return;
            }
            if (xhr.status !== 200 || !xhr.response) {
                replyDone(false, number);
                return;
            }
            if (number === requestNumber) {
                applyRecords(xhr.response, 0);
            }
            replyDone(true, number);
        };
        xhr.onerror = notReached;
        xhr.send(null);
    }

    function openSocket() {
        var scheme = window.location.protocol === "https:" ? "wss://" : "ws://";
        var opened = false;
        try {
            socket = new WebSocket(scheme + window.location.host + "/websocket" + (PAGE_ID !== "" ? "?page=" + PAGE_ID : ""));
        } catch (e) {
            socket = null;
            useHttp();
            return;
        }
        socket.binaryType = "arraybuffer";
        socket.onopen = function () {
            opened = true;
            socketFailures = 0;
            // A connection's first request asks for every value: the server may have given the session a
            // place again, whose slot never sent this page anything.
            Ardune.askForEverything();
            schedule(0);
        };
        socket.onmessage = function (event) {
            if (!(event.data instanceof ArrayBuffer) || event.data.byteLength < 2) {
                replyDone(false, requestNumber);
                return;
            }
            var status = new DataView(event.data).getUint16(0, false);
            if (status === STATUS_EXPIRED) {
                if (settle(requestNumber)) {
                    sessionGone();
                }
                return;
            }
            if (status !== 0) {
                replyDone(false, requestNumber);
                return;
            }
            if (inFlight) {
                applyRecords(event.data, 2);
            }
            replyDone(true, requestNumber);
        };
        socket.onclose = function () {
            socket = null;
            socketLost(opened);
        };
    }

    // The socket closed: a plain request goes out at once and tells whether the server is still there.
    function socketLost(opened) {
        if (state.transport === "websocket" && settle(requestNumber)) {
            Ardune.askForEverything();
        }
        if (state.expired) {
            return;
        }
        interrupted = true;
        // A socket that never opened, or keeps closing, is given up for plain requests.
        socketFailures += 1;
        var retry = opened && socketFailures < 3;
        useHttp();
        if (retry) {
            setTimeout(function () {
                if (socket === null && state.running) {
                    state.transport = "websocket";
                    openSocket();
                }
            }, RETRY_MS);
        }
    }

    function useHttp() {
        state.transport = "http";
        schedule(0);
    }

    function sendRequest() {
        timer = null;
        if (!state.running || state.expired || inFlight) {
            return;
        }
        if (state.transport === "websocket" && (socket === null || socket.readyState !== 1)) {
            return;  // the socket's open or close handler goes on
        }
        requestNumber += 1;
        var number = requestNumber;
        inFlight = true;
        noReplyTimer = setTimeout(function () { noReply(number); }, NO_REPLY_MS);
        if (state.transport === "websocket") {
            socket.send(requestTarget());
        } else {
            sendOverHttp(number);
        }
    }

    function schedule(delay) {
        if (timer !== null) {
            clearTimeout(timer);
        }
        timer = setTimeout(sendRequest, delay);
    }

    // --- start ---------------------------------------------------------------------------------------------

    function start() {
        if (typeof GUI_INDEX === "undefined" || typeof WIDGET === "undefined") {
            showExpired();
            return;
        }
        state.key = String(GUI_INDEX);
        Ardune.scanPage();
        state.running = true;
        if (typeof WEBSOCKETS_SUPPORTED !== "undefined" && WEBSOCKETS_SUPPORTED && window.WebSocket) {
            state.transport = "websocket";
            openSocket();
        } else {
            useHttp();
        }
    }

    // The widget table of the page's session (WIDGET_TABLE_KEY, written by the page; else the session in
    // the page's address, a new one when the address names none). The server hands it out only with the
    // header that shows the request comes from its own pages, so it is fetched with that header and run
    // as a script of this page. A server that another request holds longer than it waits answers 503
    // ("Server busy, try again"), as on a machine whose every core is busy or while the decoder looks
    // for its sound cards: the page asks again for a while before it gives its session up.
    function loadWidgetTableThenStart(since) {
        if (typeof WIDGET !== "undefined" && typeof GUI_INDEX !== "undefined") {
            start();
            return;
        }
        since = since || Date.now();
        var key = typeof WIDGET_TABLE_KEY !== "undefined" ? String(WIDGET_TABLE_KEY) : keyFromAddress();
        var request = new XMLHttpRequest();
        request.open("GET", "/objects.js" + (key !== "" ? "?" + key : ""), true);
        request.setRequestHeader("X-Requested-With", "XMLHttpRequest");
        request.onload = function () {
            if (request.status === STATUS_BUSY && Date.now() - since < BUSY_GIVE_UP_MS) {
                setTimeout(function () { loadWidgetTableThenStart(since); }, RETRY_MS);
                return;
            }
            if (request.status !== 200) {
                showExpired();
                return;
            }
            var script = document.createElement("script");
            script.text = request.responseText;
            document.getElementsByTagName("head")[0].appendChild(script);
            start();
        };
        request.onerror = showExpired;
        request.send();
    }

    // A settings page shown by itself (not in the frameset) gives back what it asked as soon as it is left,
    // also when the browser keeps it for the way back; shown again from there, it opens its page anew. Each
    // such page says so with its own name, whoever opened it (a link opened in a new tab, a tab duplicated,
    // a settings frame's link opened by itself): the server then ends only its own claim, and gives the
    // place back once no page of the key asks. A page whose address opened a session of its own gives the
    // key up with it. A link to another page of the session followed in this tab hands the session on to
    // that page; a link opened in another tab (a middle click, or a click with a modifier key) leaves this
    // page as it was. The page it hands on to names the key in its address: a reload or a step in the
    // history shows that address again, and another tab may show it too, so when left it gives back its
    // claim but not the key (the server keeps the key for a page that still shows it or comes back). The
    // frameset gives back what its frames asked itself; a page that cannot name itself names no page, as
    // the frames do, and so leaves the place to the page that opened it.
    var OWNED_KEY = "sonmarix_owned_key";
    function ownsSession() {
        if (inFrameset()) {
            return false;
        }
        var named = keyFromAddress();
        if (named === "" || named === "0") {
            return true;
        }
        try {
            return window.sessionStorage.getItem(OWNED_KEY) === named;
        } catch (e) {
            return false;
        }
    }
    var owner = false;
    function ownKey() {
        return state.key !== null ? state.key : typeof WIDGET_TABLE_KEY !== "undefined" ? String(WIDGET_TABLE_KEY) : "";
    }
    var handedOn = false;
    function followedHere(event, link) {
        return event.button === 0 && !event.ctrlKey && !event.metaKey && !event.shiftKey && !event.altKey && !link.target;
    }
    function listenForLeaving() {
        if (inFrameset()) {
            return;
        }
        owner = ownsSession();
        document.addEventListener("click", function (event) {
            var link = event.target && event.target.closest ? event.target.closest("a[href]") : null;
            var key = ownKey();
            if (link === null || key === "" || !followedHere(event, link) || !new RegExp("\\?" + key + "$").test(link.href)) {
                return;
            }
            handedOn = true;
            if (owner) {
                try {
                    window.sessionStorage.setItem(OWNED_KEY, key);
                } catch (e) {
                    // the next page gives back its own claim all the same
                }
            }
        }, true);
        window.addEventListener("pagehide", function () {
            var key = ownKey();
            if (key === "" || !navigator.sendBeacon || (PAGE_ID === "" && !owner)) {
                return;
            }
            var keepsKey = handedOn || keyFromAddress() === key;
            navigator.sendBeacon("/leave/?" + key + (keepsKey ? "&may-return" : "") +
                                 (PAGE_ID !== "" ? "&page=" + PAGE_ID : ""));
        });
        window.addEventListener("pageshow", function (event) {
            if (!event.persisted) {
                return;
            }
            if (keyFromAddress() === ownKey()) {
                window.location.reload();
            } else {
                window.location.replace(window.location.pathname + "?0");
            }
        });
    }

    $(document).ready(function () {
        listenForLeaving();
        loadWidgetTableThenStart();
    });

    return {
        state: state,
        applyRecords: applyRecords,
        // A value waits for the next request: send it now when nothing is on its way.
        kick: function () {
            if (state.running && !inFlight) {
                schedule(0);
            }
        }
    };
}());
