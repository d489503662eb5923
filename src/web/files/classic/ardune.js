/*
 * Widget behaviour of the classic settings frame.
 *
 * The settings page writes its widgets with the builder functions of its own head script (BoxIn,
 * WidgetSlider, ...) and loads the widget table "/objects.js" last. This file knows what the update
 * stream means for each widget type:
 *   - it lists the widgets on the page (every element of class "oldstyle" and every canvas whose id is
 *     a widget id) and turns them into the groups of an update request;
 *   - it takes the values the page hands over through on_receive() and puts them into the next request
 *     in the form the server reads for that widget type;
 *   - it applies each record of a reply: the refresh functions of the page for the value widgets,
 *     its own drawing for the canvases (scope traces, multiplex spectrum, packet arrivals, meters).
 * The transport (session, WebSocket or HTTP, record framing) lives in main.js.
 *
 * Plain ES5 so that every browser that can show the frames can run it.
 */

var Ardune = (function () {
    "use strict";

    // Widget type numbers of the update records (the same numbers as WIDGETTYPE of "/objects.js",
    // repeated here because records may be read before that script is loaded).
    var TYPE = {
        WAVE: 1, MPX: 2, DISPLAYONE: 5, DISPLAYTWO: 6, SLIDER: 10, BOOL_CHECK: 11, HEX: 12, DEC: 13,
        STRING: 14, ENUM: 15, BOOL_SWITCH: 16, ENUMACTION2: 17, BUTTON: 20, ENUMACTION2A: 22,
        ARDUNEKOEKERROR: 23, SONMARIXRECEIVER: 24, HEADER: 25, DISPLAYDBS: 26, BOOL_STATUS: 28,
        LISTMANAGER: 29
    };

    // A group carries at most 2,048 numbers; a text takes what is left after the six in front of it.
    var MAX_TEXT_BYTES = 2042;
    // Zoom requests travel as step counts around this middle value.
    var ZOOM_ZERO = 32768;
    // A margin word with this value means "no packet of this class".
    var NO_MARGIN = 32768;
    // A bit of a wave or spectrum record's flags word: nothing is being played into what the display shows
    // (its sound card is closed or lost); the record's picture is empty.
    var NOTHING_PLAYED = 4;
    var NOTHING_PLAYED_TEXT = "Nothing is being played";
    // Samples of the stream per margin row: one row is 1/32 s.
    var ROWS_PER_SECOND = 32;
    // A meter level of 1.0 (full scale) arrives as this number.
    var METER_FULL = 16384;
    // Never reload the page for a changed option list more often than this.
    var RELOAD_GUARD_MS = 10000;

    var views = [];            // the widget views of the page, in page order
    var pending = {};          // widget id -> value numbers waiting for the next request
    var zoomSteps = {};        // widget id -> zoom steps waiting for the next request
    var clickCounter = 0;      // numbers the button clicks of this page: a repeated request is not a new click
    var firstRequest = true;

    var floatBuffer = new Float32Array(1);
    var floatBitsView = new Uint32Array(floatBuffer.buffer);

    // --- small helpers -----------------------------------------------------------------------------

    function widget(id) {
        return typeof WIDGET !== "undefined" ? WIDGET[id] : undefined;
    }

    function signed16(word) {
        return word >= 32768 ? word - 65536 : word;
    }

    function unsigned32(low, high) {
        return low + high * 65536;
    }

    // The 32-bit pattern of a single-precision float, as an unsigned decimal number.
    function floatBits(x) {
        floatBuffer[0] = x;
        return floatBitsView[0];
    }

    // Texts travel as their UTF-8 bytes; a zero byte would end them, so none is sent.
    function utf8Bytes(text) {
        var encoded = unescape(encodeURIComponent(String(text)));
        var bytes = [];
        for (var i = 0; i < encoded.length && bytes.length < MAX_TEXT_BYTES; i++) {
            var b = encoded.charCodeAt(i);
            if (b === 0) {
                break;
            }
            bytes.push(b);
        }
        return bytes;
    }

    // Two bytes per word, the first in the high half; a zero byte ends the text. The server's texts are
    // UTF-8; a text that is not (a name cut inside a character) is read one character per byte rather
    // than lost.
    function wordsToText(words, from, byteCount) {
        var raw = "";
        for (var i = 0; byteCount < 0 || i < byteCount; i++) {
            var word = words[from + (i >> 1)];
            if (word === undefined) {
                break;
            }
            var b = (i & 1) ? (word & 0xFF) : (word >> 8);
            if (b === 0) {
                if (byteCount < 0) {
                    break;
                }
                continue;
            }
            raw += String.fromCharCode(b);
        }
        try {
            return decodeURIComponent(escape(raw));
        } catch (e) {
            return raw;
        }
    }

    function escapeHtml(text) {
        return String(text).replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;")
            .replace(/"/g, "&quot;").replace(/'/g, "&#39;");
    }

    function onPage(id) {
        return document.getElementById(String(id)) !== null;
    }

    function callIfDefined(name, args) {
        var fn = window[name];
        if (typeof fn === "function") {
            fn.apply(window, args);
        }
    }

    // --- the views of the page ---------------------------------------------------------------------

    // One view per widget element; canvases are the display widgets and carry their pixel size.
    function scanPage() {
        views = [];
        var seen = {};
        $(".oldstyle, canvas").each(function () {
            if (!/^\d+$/.test(this.id)) {
                return;
            }
            var id = parseInt(this.id, 10);
            if (seen[id] || widget(id) === undefined) {
                return;
            }
            seen[id] = true;
            var view = { id: id, element: this, canvas: this.tagName.toLowerCase() === "canvas", width: 0, height: 0,
                         image: null, force: true };
            views.push(view);
            if (view.canvas && widget(id).zoomable) {
                listenForZoom(view);
            }
        });
        return views.length;
    }

    function listenForZoom(view) {
        view.element.addEventListener("wheel", function (event) {
            event.preventDefault();
            // Down (away from the user) shows a longer span, up a shorter one.
            var step = event.deltaY > 0 ? 1 : (event.deltaY < 0 ? -1 : 0);
            if (step !== 0) {
                zoomSteps[view.id] = (zoomSteps[view.id] || 0) + step;
                if (window.SonmarixGui) {
                    SonmarixGui.kick();
                }
            }
        }, false);
    }

    // The canvas's backing store follows its shown size in device pixels, within the widget's limit.
    function measureCanvas(view) {
        var w = widget(view.id) || {};
        var ratio = window.devicePixelRatio || 1;
        var width = Math.round(view.element.clientWidth * ratio);
        var height = Math.round(view.element.clientHeight * ratio);
        var maxWidth = w.canvas_max_width || 1024;
        width = Math.max(0, Math.min(width, maxWidth));
        height = Math.max(0, Math.min(height, 1023));
        if (width !== view.width || height !== view.height) {
            view.width = width;
            view.height = height;
            if (width > 0 && height > 0) {
                view.element.width = width;
                view.element.height = height;
            }
            view.image = null;
            view.force = true;
        }
    }

    // The groups of the next update request: "id,view,width,height,forced[,values...]/" per view.
    function buildGroups() {
        var groups = "";
        for (var i = 0; i < views.length; i++) {
            var view = views[i];
            var numbers;
            if (view.canvas) {
                measureCanvas(view);
                numbers = [view.id, 0, view.width, view.height, view.force || firstRequest ? 1 : 0];
                if (zoomSteps[view.id]) {
                    numbers[4] = 1;
                    numbers.push(ZOOM_ZERO + zoomSteps[view.id]);
                    delete zoomSteps[view.id];
                }
            } else {
                numbers = [view.id, 0, 0, 0, view.force || firstRequest ? 1 : 0];
                if (pending.hasOwnProperty(view.id)) {
                    numbers[4] = 1;
                    numbers = numbers.concat(pending[view.id]);
                    delete pending[view.id];
                }
            }
            view.force = false;
            groups += numbers.join(",") + "/";
        }
        firstRequest = false;
        return groups;
    }

    // The records of a request were not applied (no reply in time, or none at all): the server took them
    // as delivered, and a display that gets no new samples would never be drawn again. The next request
    // asks for everything.
    function askForEverything() {
        firstRequest = true;
    }

    // --- values from the page -------------------------------------------------------------------------

    // The value numbers the server reads for each widget type.
    function valueNumbers(w, value) {
        switch (w.type) {
            case TYPE.SLIDER: {
                // A right-button step goes out as one single step in its direction (sub-command 2, count's
                // float bits, mode 1): as a position it would be snapped back to the coarser drag grid.
                if (typeof down_right !== "undefined" && down_right && down_right_id === w.id &&
                    down_right_motion !== 0) {
                    return [2, floatBits(down_right_motion < 0 ? -1 : 1), 1];
                }
                // Position: sub-command 1, the position's float bits, step mode 0 (the drag grid).
                var position = parseFloat(unescape(String(value)));
                if (!isFinite(position)) {
                    return null;
                }
                position = Math.min(1, Math.max(0, position));
                return [1, floatBits(position), 0];
            }
            case TYPE.BOOL_CHECK:
            case TYPE.BOOL_SWITCH:
            case TYPE.BOOL_STATUS:
                return [Number(value) ? 1 : 0];
            case TYPE.BUTTON:
                // A click is new when its number differs from the last one the server took.
                clickCounter += 1;
                return [clickCounter];
            case TYPE.ENUM:
            case TYPE.ENUMACTION2:
            case TYPE.ENUMACTION2A: {
                var optionId = parseInt(unescape(String(value)), 10);
                if (isNaN(optionId)) {
                    return null;
                }
                var bits = optionId >>> 0;
                return [bits & 0xFFFF, bits >>> 16];
            }
            case TYPE.HEX:
            case TYPE.DEC:
                return [0].concat(utf8Bytes(unescape(String(value))));
            case TYPE.STRING:
                return [0].concat(utf8Bytes(value));
            default:
                return null;
        }
    }

    function queueValue(id, value) {
        var w = widget(id);
        if (w === undefined) {
            return;
        }
        var numbers = valueNumbers(w, value);
        if (numbers === null) {
            return;
        }
        pending[id] = numbers;
        if (window.SonmarixGui) {
            SonmarixGui.kick();
        }
    }

    // --- records of value widgets ----------------------------------------------------------------------

    // A value the user has just set, or a slider held under the mouse, is not overwritten by a reply
    // that was on its way before the new value went out.
    function userOwns(id) {
        if (pending.hasOwnProperty(id)) {
            return true;
        }
        return typeof down_left !== "undefined" && down_left && down_left_id === id;
    }

    function applySlider(id, p, w) {
        var steps = unsigned32(p[4], p[5]);
        var position = unsigned32(p[6], p[7]);
        var valueLength = p[10];
        var valueText = wordsToText(p, 11, valueLength);
        var numberAt = 11 + ((valueLength + 1) >> 1);
        var numberText = wordsToText(p, numberAt + 1, p[numberAt] || 0);
        var relative = steps > 0 ? Math.min(1, Math.max(0, position / steps)) : 0;
        w.value = relative;
        w.steps = steps;
        w.text.value[0] = valueText;
        w.text.value_number = numberText;
        if (onPage(id) && !userOwns(id)) {
            callIfDefined("update_old_slider", [id, p[2], escapeHtml(valueText), relative]);
        }
    }

    function applyEnum(id, p, w, type) {
        var optionId = (p[2] | (p[3] << 16)) | 0;
        w.value = optionId;
        if (!onPage(id) || userOwns(id)) {
            return;
        }
        // A value the list does not offer means the options changed: the page is written again.
        var select = document.getElementById("slider_" + id);
        var offered = true;
        if (select && select.options) {
            offered = false;
            for (var i = 0; i < select.options.length; i++) {
                if (select.options[i].value === String(optionId)) {
                    offered = true;
                }
            }
        }
        var reload = !offered && select && select.options.length > 0 && reloadAllowed();
        callIfDefined("update_old_enum", [id, p[0], optionId, reload, false]);
        void type;
    }

    function reloadAllowed() {
        try {
            var last = parseInt(window.sessionStorage.getItem("sonmarix_reload") || "0", 10);
            var now = new Date().getTime();
            if (now - last < RELOAD_GUARD_MS) {
                return false;
            }
            window.sessionStorage.setItem("sonmarix_reload", String(now));
            return true;
        } catch (e) {
            return false;
        }
    }

    function applyErrorList(p, w) {
        // Per message slot: id, count, and for a count above 0 the text length and the text.
        // The decoder sends the messages newest first; the list shows them in that order.
        var errors = w.errors || [];
        var order = [];
        var at = 4;
        while (at + 1 < p.length) {
            var slot = p[at];
            var count = p[at + 1];
            at += 2;
            var text = "";
            if (count > 0) {
                var length = p[at] || 0;
                text = wordsToText(p, at + 1, length);
                at += 1 + (length >> 1);
            }
            if (slot < 64) {
                errors[slot] = { text: text, id: slot, count: count, dirty: 1 };
                order.push(slot);
            }
        }
        w.errors = errors;
        w.errorOrder = order;
    }

    // --- the notification list -------------------------------------------------------------------------

    function element(tag, className, text) {
        var e = document.createElement(tag);
        if (className) {
            e.className = className;
        }
        if (text !== undefined) {
            e.appendChild(document.createTextNode(text));
        }
        return e;
    }

    function shownMessages(w) {
        var shown = [];
        var errors = w.errors || [];
        var order = w.errorOrder || [];
        for (var i = 0; i < order.length; i++) {
            var m = errors[order[i]];
            if (m && m.count > 0) {
                shown.push(m);
            }
        }
        return shown;
    }

    // The dismissed slots go out with the next request; until its reply they are shown as gone.
    function dismissMessages(id, slots) {
        var w = widget(id);
        if (w === undefined || slots.length === 0) {
            return;
        }
        for (var i = 0; i < slots.length; i++) {
            if (w.errors && w.errors[slots[i]]) {
                w.errors[slots[i]].count = 0;
            }
        }
        pending[id] = (pending[id] || []).concat(slots);
        drawErrorList(id, w);
        if (window.SonmarixGui) {
            SonmarixGui.kick();
        }
    }

    // Each message with its count and a dismiss of its own, and one that dismisses the messages shown
    // (never one that arrived after the list was drawn). An entry that stays is changed where it stands, not
    // drawn anew: a message whose text moves every second (the time without packets) would otherwise
    // replace every other entry's button under the pointer, and a click pressed on one and released on its
    // successor dismisses nothing.
    function drawErrorList(id, w) {
        var box = document.getElementById("errorlist_" + id);
        if (!box) {
            return;
        }
        var shown = shownMessages(w);
        var list = null;
        var all = null;
        for (var c = box.firstChild; c; c = c.nextSibling) {
            if (c.className === "errorlist-entries") {
                list = c;
            } else if (c.className === "errorlist-dismiss-all") {
                all = c;
            }
        }
        if (shown.length === 0 || !list || !all) {
            while (box.firstChild) {
                box.removeChild(box.firstChild);
            }
            if (shown.length === 0) {
                box.appendChild(element("div", "errorlist-empty", "No notifications."));
                return;
            }
            list = box.appendChild(element("ul", "errorlist-entries"));
            all = box.appendChild(element("button", "errorlist-dismiss-all", "Dismiss all"));
            all.type = "button";
        }
        var kept = {};
        for (var li = list.firstChild; li; li = li.nextSibling) {
            kept[li.getAttribute("data-slot")] = li;
        }
        var slots = [];
        for (var i = 0; i < shown.length; i++) {
            var m = shown[i];
            slots.push(m.id);
            var item = kept[String(m.id)];
            delete kept[String(m.id)];
            if (!item) {
                item = element("li", "errorlist-entry");
                item.setAttribute("data-slot", String(m.id));
                item.appendChild(element("span", "errorlist-text", ""));
                var dismiss = element("button", "errorlist-dismiss", "Dismiss");
                dismiss.type = "button";
                dismiss.onclick = dismissHandler(id, [m.id]);
                item.appendChild(dismiss);
            }
            drawEntry(item, m);
            if (list.childNodes[i] !== item) {
                list.insertBefore(item, list.childNodes[i] || null);
            }
        }
        for (var gone in kept) {
            if (Object.prototype.hasOwnProperty.call(kept, gone)) {
                list.removeChild(kept[gone]);
            }
        }
        all.onclick = dismissHandler(id, slots);
    }

    // An entry's text, its count and its button's name, each touched only when it changed.
    function drawEntry(item, m) {
        var text = item.firstChild;
        if (text.textContent !== m.text) {
            text.textContent = m.text;
        }
        var dismiss = item.lastChild;
        var label = "Dismiss: " + m.text;
        if (dismiss.getAttribute("aria-label") !== label) {
            dismiss.setAttribute("aria-label", label);
        }
        var count = text.nextSibling !== dismiss ? text.nextSibling : null;
        if (m.count > 1) {
            if (!count) {
                count = element("span", "errorlist-count", "");
                count.title = "times raised";
                item.insertBefore(count, dismiss);
            }
            if (count.textContent !== "\u00d7" + m.count) {
                count.textContent = "\u00d7" + m.count;
            }
        } else if (count) {
            item.removeChild(count);
        }
    }

    function dismissHandler(id, slots) {
        return function () {
            dismissMessages(id, slots);
            return false;
        };
    }

    // --- canvases ----------------------------------------------------------------------------------------

    var COLOURS = {
        outer: [150, 166, 182], middle: [200, 216, 232], inner: [255, 255, 255],
        red: [150, 60, 60], grid: [112, 112, 112],
        reset: [255, 224, 96], normal: [64, 224, 112], recovered: [255, 144, 64],
        silence: [96, 40, 40], recovery: [80, 140, 220]
    };

    function parseColour(text) {
        var m = /^#([0-9a-fA-F]{6})$/.exec(text || "");
        if (!m) {
            return [128, 128, 128];
        }
        var v = parseInt(m[1], 16);
        return [(v >> 16) & 255, (v >> 8) & 255, v & 255];
    }

    function imageFor(view, w) {
        var ctx = view.element.getContext("2d");
        if (!ctx || view.width <= 0 || view.height <= 0) {
            return null;
        }
        if (!view.image || view.image.width !== view.width || view.image.height !== view.height) {
            view.image = ctx.createImageData(view.width, view.height);
            view.background = parseColour(w.background);
            fillRect(view.image, 0, view.width, view.background);
        }
        return { ctx: ctx, image: view.image };
    }

    function setPixel(data, offset, c) {
        data[offset] = c[0];
        data[offset + 1] = c[1];
        data[offset + 2] = c[2];
        data[offset + 3] = 255;
    }

    function fillRect(image, x0, x1, c) {
        for (var y = 0; y < image.height; y++) {
            for (var x = x0; x < x1; x++) {
                setPixel(image.data, (y * image.width + x) * 4, c);
            }
        }
    }

    // One column of nested bands: rows [a, d1) outer, [b, e1) middle, [c, f1) inner; the red zones of a
    // scope column lie above row redEnd and from row redStart down.
    function drawBandColumn(image, x, background, b, redEnd, redStart) {
        var h = image.height;
        var middleRow = h >> 1;
        for (var y = 0; y < h; y++) {
            var c = background;
            if (redEnd !== undefined && (y < redEnd || y >= redStart)) {
                c = COLOURS.red;
            } else if (redEnd !== undefined && y === middleRow) {
                c = COLOURS.grid;
            }
            if (y >= b[0] && y < b[5]) {
                c = COLOURS.outer;
            }
            if (y >= b[1] && y < b[4]) {
                c = COLOURS.middle;
            }
            if (y >= b[2] && y < b[3]) {
                c = COLOURS.inner;
            }
            setPixel(image.data, (y * image.width + x) * 4, c);
        }
    }

    // Moves the picture left by `by` columns; the columns that come free are redrawn by the caller.
    function scrollImage(image, by) {
        if (by <= 0) {
            return;
        }
        var rowBytes = image.width * 4;
        var keep = Math.max(0, image.width - by) * 4;
        for (var y = 0; y < image.height; y++) {
            var row = y * rowBytes;
            if (keep > 0) {
                image.data.set(image.data.subarray(row + by * 4, row + by * 4 + keep), row);
            }
        }
    }

    // The picture displays: a record without column words (display off, not active, no size) leaves the
    // picture as it was; otherwise the painter draws into the view's image, which is then shown.
    function withColumns(paint) {
        return function (view, w, p) {
            if (p.length <= 4) {
                return;
            }
            var target = imageFor(view, w);
            if (target) {
                paint(view, w, p, target.image);
                target.ctx.putImageData(target.image, 0, 0);
                if ((p[3] & NOTHING_PLAYED) !== 0) {
                    sayOver(target.ctx, view, NOTHING_PLAYED_TEXT);
                }
            }
        };
    }

    // A line of text in the middle of a picture, on a plate of its own so that it reads on any trace.
    function sayOver(ctx, view, text) {
        ctx.font = "12px sans-serif";
        ctx.textAlign = "center";
        ctx.textBaseline = "middle";
        var width = ctx.measureText(text).width + 12;
        ctx.fillStyle = "#000000";
        ctx.fillRect(view.width / 2 - width / 2, view.height / 2 - 10, width, 20);
        ctx.fillStyle = "#FFFFFF";
        ctx.fillText(text, view.width / 2, view.height / 2);
    }

    // Scope trace: the record carries the columns from start_data_x on, after the picture has been
    // moved left by scroll_x; the span in seconds comes as a multiple of 1/2048.
    function drawWave(view, w, p, image) {
        w.display_seconds = p[7] / 2048;
        var width = Math.min(p[0], view.width);
        scrollImage(image, p[5]);
        for (var x = p[6], at = 8; x < width && at + 7 < p.length; x++, at += 8) {
            drawBandColumn(image, x, view.background, p.slice(at, at + 6), signed16(p[at + 6]), signed16(p[at + 7]));
        }
    }

    function drawMpx(view, w, p, image) {
        var columns = Math.min(p[0], view.width);
        for (var x = 0, at = 4; x < columns && at + 5 < p.length; x++, at += 6) {
            drawBandColumn(image, x, view.background, p.slice(at, at + 6));
        }
        fillRect(image, columns, view.width, view.background);
    }

    // Packet arrivals per block: a dot per packet class at its arrival margin (above the zero line when
    // in time), a dark red column for a block played without stream audio, a blue foot for recovery packets.
    function drawReceiver(view, w, p, image) {
        var h = image.height;
        var zero = Math.floor(h * 2 / 3);
        var columns = Math.min(p[0], view.width);
        fillRect(image, 0, view.width, view.background);
        for (var x = 0, at = 4; x < columns && at + 3 < p.length; x++, at += 4) {
            var silence = (p[at + 3] & 0x8000) !== 0;
            var recoveries = p[at + 3] & 0x7FFF;
            for (var y = 0; y < h; y++) {
                var c = silence ? COLOURS.silence : view.background;
                if (y === zero || (y - zero) % ROWS_PER_SECOND === 0) {
                    c = COLOURS.grid;
                }
                if (recoveries > 0 && y >= h - Math.min(recoveries, h >> 2)) {
                    c = COLOURS.recovery;
                }
                setPixel(image.data, (y * image.width + x) * 4, c);
            }
            var classes = [[p[at], COLOURS.reset], [p[at + 1], COLOURS.normal], [p[at + 2], COLOURS.recovered]];
            for (var k = 0; k < classes.length; k++) {
                if (classes[k][0] === NO_MARGIN) {
                    continue;
                }
                var row = zero - signed16(classes[k][0]);
                for (var dy = 0; dy < 2; dy++) {
                    if (row + dy >= 0 && row + dy < h) {
                        setPixel(image.data, ((row + dy) * image.width + x) * 4, classes[k][1]);
                    }
                }
            }
        }
    }

    // Level meters: one bar per channel, the grey peak mark behind it; 65,535 means no reading.
    function drawMeters(view, w, levels) {
        var ctx = view.element.getContext("2d");
        if (!ctx || view.width <= 0 || view.height <= 0) {
            return;
        }
        var bg = parseColour(w.background);
        ctx.fillStyle = "rgb(" + bg.join(",") + ")";
        ctx.fillRect(0, 0, view.width, view.height);
        var barHeight = view.height / levels.length;
        for (var i = 0; i < levels.length; i++) {
            var pair = levels[i];
            for (var k = 0; k < pair.length; k++) {
                if (pair[k] > METER_FULL) {
                    continue;
                }
                ctx.fillStyle = k === 0 ? "#40E070" : "#A0A0A0";
                ctx.fillRect(0, i * barHeight + 2, view.width * pair[k] / METER_FULL, barHeight - 4);
            }
        }
    }

    // The canvas widgets, by record type. Meter words: actual and grey levels per channel.
    var PAINTERS = {};
    PAINTERS[TYPE.WAVE] = withColumns(drawWave);
    PAINTERS[TYPE.MPX] = withColumns(drawMpx);
    PAINTERS[TYPE.SONMARIXRECEIVER] = withColumns(drawReceiver);
    PAINTERS[TYPE.DISPLAYONE] = function (view, w, p) {
        if (p.length >= 8) {
            drawMeters(view, w, [[p[6], p[7]]]);
        }
    };
    PAINTERS[TYPE.DISPLAYTWO] = function (view, w, p) {
        if (p.length >= 10) {
            drawMeters(view, w, [[p[6], p[8]], [p[7], p[9]]]);
        }
    };

    // --- one record -----------------------------------------------------------------------------------------

    // type: record type; id: widget id; p: the payload words (after the id and view words).
    function applyRecord(type, id, viewIndex, p) {
        var w = widget(id);
        if (w === undefined) {
            return;
        }
        if (PAINTERS.hasOwnProperty(type)) {
            for (var i = 0; i < views.length; i++) {
                if (views[i].id === id && views[i].canvas) {
                    PAINTERS[type](views[i], w, p);
                }
            }
            return;
        }
        switch (type) {
            case TYPE.SLIDER:
                w.enabled = p[2] === 1;
                w.editable = (p[3] & 2) !== 0;
                w.active = (p[3] & 1) !== 0;
                applySlider(id, p, w);
                break;
            case TYPE.BOOL_CHECK:
            case TYPE.BOOL_SWITCH:
                w.enabled = p[2] === 1;
                w.value = p[4];
                if (onPage(id) && !userOwns(id)) {
                    callIfDefined("update_old_checkbox", [id, p[2], p[4]]);
                }
                break;
            case TYPE.HEX:
            case TYPE.DEC:
                // Hex and decimal fields keep what the user typed: only the table follows the server.
                w.enabled = p[2] === 1;
                w.value = wordsToText(p, 4, -1);
                break;
            case TYPE.STRING: {
                w.enabled = p[2] === 1;
                w.value = wordsToText(p, 4, -1);
                var input = document.getElementById("string_" + id);
                // Text being typed is left alone until the field is left.
                if (onPage(id) && !userOwns(id) && !(input && input === document.activeElement)) {
                    callIfDefined("update_old_string", [id, p[2], w.value]);
                }
                break;
            }
            case TYPE.ENUM:
            case TYPE.ENUMACTION2:
            case TYPE.ENUMACTION2A:
                w.enabled = p[0] === 1;
                applyEnum(id, p, w, type);
                break;
            case TYPE.BUTTON:
                w.enabled = p[0] === 1;
                if (onPage(id)) {
                    callIfDefined("update_old_button", [id, p[0]]);
                }
                break;
            case TYPE.HEADER:
                w.enabled = p[0] === 1;
                w.active = (p[1] & 1) !== 0;
                break;
            case TYPE.LISTMANAGER:
                w.enabled = p[2] === 1;
                w.value = wordsToText(p, 4, -1);
                break;
            case TYPE.ARDUNEKOEKERROR:
                // A list sent before a dismissal went out would bring the dismissed messages back.
                if (!userOwns(id)) {
                    applyErrorList(p, w);
                    drawErrorList(id, w);
                }
                break;
            case TYPE.DISPLAYDBS:
                w.enabled = p[0] === 1;
                break;
            default:
                break;
        }
        void viewIndex;
    }

    return {
        TYPE: TYPE,
        scanPage: scanPage,
        buildGroups: buildGroups,
        askForEverything: askForEverything,
        queueValue: queueValue,
        dismissMessages: dismissMessages,
        applyRecord: applyRecord,
        // for tests and diagnostics
        floatBits: floatBits,
        wordsToText: wordsToText,
        valueNumbers: valueNumbers
    };
}());

// Called by the page's input handlers with data = {id: widget id, value: new value}.
function on_receive(event, data) {
    if (data && data.id !== undefined) {
        Ardune.queueValue(parseInt(data.id, 10), data.value);
    }
}
