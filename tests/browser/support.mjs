// What the browser tests share: the skip rules, the list of failed checks, waiting, free ports,
// starting and stopping the decoder under test with its own HOME, the browser, and the walk through the
// classic GUI's pages.

import { spawn } from "node:child_process";
import { createRequire } from "node:module";
import dgram from "node:dgram";
import fs from "node:fs";
import http from "node:http";
import net from "node:net";
import os from "node:os";
import path from "node:path";

export const SKIP = 77;
export const CHROMIUM = process.env.SONMARIX_CHROMIUM || "/usr/bin/chromium";
// The decoder saves browser changes this long after the last one (no setting shortens it).
export const AUTOSAVE_WAIT_MS = 45000;
export const CHROMIUM_ARGS = ["--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-dev-shm-usage",
                              "--disable-background-networking", "--disable-component-update", "--disable-sync"];

// Skips the test (exit status 77) without Chromium or playwright-core; else gives a `require` that
// loads from `nodeModules`.
export function requireBrowser(nodeModules) {
    if (!fs.existsSync(CHROMIUM)) {
        console.log(`SKIPPED: no Chromium at ${CHROMIUM} (install the Debian package "chromium")`);
        process.exit(SKIP);
    }
    if (!fs.existsSync(path.join(nodeModules, "playwright-core", "package.json"))) {
        console.log(`SKIPPED: no playwright-core in ${nodeModules} (run scripts/setup.sh)`);
        process.exit(SKIP);
    }
    return createRequire(path.join(nodeModules, "x.js"));
}

export const failures = [];
export function check(condition, message) {
    if (!condition) {
        failures.push(message);
        console.log(`FAIL: ${message}`);
    }
    return condition;
}

export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// What Playwright throws when it asks a page or frame that is loading another document meanwhile: a frame
// that reloads itself (a "Server busy" answer's Refresh, a session that is gone) or follows a link.
const NAVIGATING = /Execution context was destroyed|Cannot find context with specified id|Frame was detached|navigat/i;

// The run's one factor for every time bound of a real-time test (scripts/test.sh sets it per stage, for the
// build and for the processor time the run's cores give); unset, or below 1, it is 1.
const TIME_FACTOR = Math.max(1, Number(process.env.SONMARIX_TEST_TIME_FACTOR) || 1);
export const widened = (ms) => Math.round(ms * TIME_FACTOR);

// Asks `condition` until it holds or `limitMs` (widened by the run's factor) has passed. A page or frame the condition asks may be between
// two documents at any moment: that ask counts as "not yet", not as the test's failure. Any other error
// ends the wait at once.
export async function waitFor(condition, limitMs, stepMs = 200) {
    const ask = async () => {
        try {
            return await condition();
        } catch (error) {
            if (NAVIGATING.test(String(error?.message))) {
                return false;
            }
            throw error;
        }
    };
    const deadline = Date.now() + widened(limitMs);
    while (Date.now() < deadline) {
        if (await ask()) {
            return true;
        }
        await sleep(stepMs);
    }
    return await ask();
}

// Whether a page of the single-page GUI has its connection: a reply in, and the connection not given up
// since. On a loaded machine a reply can come late enough that the page gives its connection up for a
// while; its switches then show neither on nor off and its sliders "No connection" until the next reply.
export const guiConnected = (page) => page.evaluate(() => window.SonmarixLink !== undefined &&
    SonmarixLink.state.replies > 0 && !SonmarixLink.state.lost).catch(() => false);

// Scrolls an element into sight without Playwright's wait for it to stand still: a page that loses and
// regains its connection on a loaded machine changes its layout meanwhile, and that wait can run out.
export const scrollIntoSight = (locator) =>
    locator.evaluate((element) => element.scrollIntoView({ block: "nearest" }), undefined, { timeout: 5000 }).catch(() => undefined);

export const HAVE_JACK = fs.existsSync("/usr/bin/jackd") && fs.existsSync("/usr/bin/jack_wait");
// The card a JACK server gives the decoder, as the decoder names it.
export const JACK_CARD = "system (JACK Audio Connection Kit)";

function runJackQuiet(program, args) {
    return new Promise((resolve) => {
        const child = spawn(program, args, { stdio: ["ignore", "pipe", "ignore"], env: { ...process.env, JACK_NO_START_SERVER: "1" } });
        let out = "";
        child.stdout.on("data", (chunk) => { out += chunk; });
        child.on("error", () => resolve({ code: -1, out }));
        child.on("exit", (code) => resolve({ code, out }));
    });
}

// A sound card that plays in real time, as the station's does: a JACK server of the test's own with the
// dummy driver at 192 kHz, under the name the test chose (see each test for why that name). null without
// JACK on the machine or when the server is not up within 15 s. logFlags "a" keeps what an earlier server
// of the same test wrote to logPath.
// JACK frees the registry entry of a killed server only when a server of the same name starts again, and
// holds eight: the server takes its name from the pool the other JACK tests use, each name held by a
// lock for the life of the test (a `flock` process that ends with this one).
export async function pooledJackName() {
    for (let round = 0; round < 1200; round++) {
        for (let n = 0; n < 5; n++) {
            const lock = `/tmp/sonmarix-jack-${process.getuid()}-${n}.lock`;
            // flock holds the lock itself (-o) and its sleeping child ends with it. Which of the two came is
            // told by the holder itself: a word once it has the lock, or its end when another test has it.
            // A time limit cannot tell them apart: on a loaded machine flock can take seconds to start.
            const holder = spawn("/usr/bin/setpriv", ["--pdeathsig", "KILL", "/usr/bin/flock", "-n", "-o", lock,
                                                      "/usr/bin/setpriv", "--pdeathsig", "KILL", "/bin/sh", "-c",
                                                      "echo held && exec /usr/bin/sleep infinity"],
                                 { stdio: ["ignore", "pipe", "ignore"] });
            const held = await new Promise((resolve) => {
                let out = "";
                holder.stdout.on("data", (chunk) => {
                    out += chunk;
                    if (out.includes("held")) {
                        resolve(true);
                    }
                });
                holder.on("error", () => resolve(false));
                holder.on("exit", () => resolve(out.includes("held")));
            });
            if (held && holder.exitCode === null) {
                holder.stdout.destroy();
                holder.unref();
                return { name: `sonmarix-test-${n}`, release: () => holder.kill("SIGKILL") };
            }
        }
        await sleep(100);
    }
    return { name: `sonmarix-test-${process.pid}`, release: () => {} };
}
export async function startJackDummy(serverName, logPath, logFlags = "w") {
    if (!HAVE_JACK) {
        return null;
    }
    const log = fs.openSync(logPath, logFlags);
    // The server ends with this process however it ends (setpriv's death signal). Long periods in
    // synchronous mode, as the real-time suites use: a dummy card with short ones misses most of its cycles
    // on a loaded machine, and its clients wake eight times as often for nothing.
    const jack = spawn("/usr/bin/setpriv", ["--pdeathsig", "TERM", "/usr/bin/jackd", "--no-realtime", "-n", serverName,
                                            "--sync", "-d", "dummy", "-r", "192000", "-p", "8192"],
                       { stdio: ["ignore", log, log], env: { ...process.env, JACK_NO_START_SERVER: "1" } });
    jack.exited = new Promise((resolve) => jack.on("exit", () => resolve()));
    const up = await waitFor(async () => {
        const { code, out } = await runJackQuiet("/usr/bin/jack_wait", ["-s", serverName, "-c"]);
        return jack.exitCode === null && code === 0 && /running/.test(out) && !/not running/.test(out);
    }, 15000, 300);
    if (!up) {
        jack.kill("SIGKILL");
        return null;
    }
    return jack;
}

// A JACK server that does not end on its own within a few seconds is left to its death signal.
export async function stopJack(jack) {
    if (jack) {
        jack.kill("SIGTERM");
        await Promise.race([jack.exited, sleep(5000)]);
    }
}

// Whether a socket of the kind can be bound to `port` on every address now.
function bindable(kind, port) {
    return new Promise((resolve) => {
        const socket = kind === "udp" ? dgram.createSocket("udp4") : net.createServer();
        socket.unref();
        socket.once("error", () => resolve(false));
        const bound = () => socket.close(() => resolve(true));
        if (kind === "udp") {
            socket.bind(port, "0.0.0.0", bound);
        } else {
            socket.listen(port, "0.0.0.0", bound);
        }
    });
}

// A port free a moment ago for both TCP and UDP, for a server the test starts. Never the system's own
// choice: the system hands out the range it takes every connection's local port from, and a browser's
// flood of requests takes thousands of those a second, one of them between the look and the server's bind.
// Below that range nobody but the tests takes ports, each one at random and checked (as the C++ tests'
// testsupport::freePort does).
export async function freePort() {
    const LOWEST = 10000;
    let end = 32768;
    try {
        end = Number(fs.readFileSync("/proc/sys/net/ipv4/ip_local_port_range", "utf8").trim().split(/\s+/)[0]) || end;
    } catch {
        // Not Linux, or no /proc: the usual range.
    }
    for (let attempt = 0; attempt < 1000 && end - LOWEST >= 1000; ++attempt) {
        const port = LOWEST + Math.floor(Math.random() * (end - LOWEST));
        if (await bindable("tcp", port) && await bindable("udp", port)) {
            return port;
        }
    }
    throw new Error("no free port below the system's own range");
}

export function httpStatus(url) {
    return new Promise((resolve) => {
        const request = http.get(url, (response) => {
            response.resume();
            resolve(response.statusCode);
        });
        request.on("error", () => resolve(0));
        request.setTimeout(2000, () => {
            request.destroy();
            resolve(0);
        });
    });
}

// A GET as a program sends it (no browser headers): the status (0 when it failed) and the body.
export function httpGet(url, headers = {}) {
    return new Promise((resolve) => {
        const request = http.get(url, { headers }, (response) => {
            let body = "";
            response.setEncoding("utf8");
            response.on("data", (chunk) => { body += chunk; });
            response.on("end", () => resolve({ status: response.statusCode, body }));
        });
        request.on("error", (error) => resolve({ status: 0, body: String(error) }));
        request.setTimeout(5000, () => request.destroy(new Error("time-out")));
    });
}

// A GET asked again while the decoder answers 503 "Server busy, try again", for up to a minute, as a
// remote program does: on a loaded machine a request can wait over the server's 2 s for its turn, and
// such an answer comes before anything was read or changed.
export async function httpGetWhileBusy(url, headers = {}) {
    const until = Date.now() + 60000;
    for (;;) {
        const reply = await httpGet(url, headers);
        if (reply.status !== 503 || !reply.body.includes("Server busy") || Date.now() > until) {
            return reply;
        }
        console.log(`"Server busy" from ${url.split("/").slice(0, 4).join("/")}: asked again`);
        await sleep(500);
    }
}

// The parsed JSON a GET returns; null when it failed or is no JSON.
export async function fetchJson(url) {
    const { status, body } = await httpGetWhileBusy(url);
    try {
        return status === 200 ? JSON.parse(body) : null;
    } catch {
        return null;
    }
}

// A site of another origin, served by the test on a port of its own under `hostName` (which the browser
// maps to `address`, a loopback address): page(name, html) serves the page and returns its address.
export async function foreignSite(hostName, address = "127.0.0.1") {
    const port = await freePort();
    const pages = new Map();
    const server = http.createServer((request, response) => {
        const body = pages.get(request.url.split("?")[0]);
        response.writeHead(body ? 200 : 404, { "Content-Type": "text/html; charset=UTF-8" });
        response.end(body || "");
    });
    await new Promise((resolve) => server.listen(port, address, resolve));
    const base = `http://${hostName}:${port}`;
    return {
        base,
        page(name, body) {
            pages.set(`/${name}.html`, body);
            return `${base}/${name}.html`;
        },
        count: () => pages.size,
        close: () => server.close(),
    };
}

// The GUI places the decoder keeps.
export const GUI_PLACES = 13;

// The GUI places free now, as a program finds them: it opens sessions and asks with each (a load of a page
// with the key is no use of it) until the decoder answers that every place is in use, then gives them all
// back. The sessions it opens take, for a moment, the places it counts: nothing of the operator's is
// checked meanwhile.
export async function freePlaces(local) {
    const proof = { "X-Requested-With": "test" };
    const keys = [];
    let free = 0;
    while (keys.length <= GUI_PLACES) {
        const opened = await httpGetWhileBusy(`${local}/st`, proof);
        const key = (/left\/\?(\d+)/.exec(opened.body) || [])[1];
        if (opened.status !== 200 || key === undefined) {
            break;
        }
        keys.push(key);
        if ((await httpGetWhileBusy(`${local}/update${key}/`, proof)).status === 200) {
            free += 1;
        }
    }
    for (const key of keys) {
        await httpGetWhileBusy(`${local}/leave/?${key}`, proof);
    }
    return free;
}

// --- the decoder ---------------------------------------------------------------------------------------

// Runs the decoder in `home` with a bare environment plus `extraEnv`; the sanitizers' options pass through.
export function startDecoder(decoderPath, home, extraEnv = {}) {
    const env = { HOME: home, TZ: "UTC0", PATH: "/usr/bin:/bin", ...extraEnv };
    for (const name of ["ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS", "LSAN_OPTIONS"]) {
        if (process.env[name] !== undefined) {
            env[name] = process.env[name];
        }
    }
    // Appended to: a decoder started again in the same folder must not wipe what the one before it said
    // on its way out (a sanitizer's report, the last lines of its shut-down).
    const out = fs.openSync(path.join(home, "stdout.txt"), "a");
    const err = fs.openSync(path.join(home, "stderr.txt"), "a");
    // The decoder ends with this process however it ends (setpriv's death signal): one left running would
    // join the next JACK server of its pooled name, and a later test would hear it instead of its own.
    const child = spawn("/usr/bin/setpriv", ["--pdeathsig", "KILL", decoderPath], { cwd: home, env, stdio: ["ignore", out, err] });
    child.exited = new Promise((resolve) => child.on("exit", (code, signal) => resolve(signal ? 128 : code)));
    return child;
}

export async function stopDecoder(child) {
    if (child.exitCode !== null || child.signalCode !== null) {
        return child.exitCode;
    }
    child.kill("SIGTERM");
    const code = await Promise.race([child.exited, sleep(30000).then(() => null)]);
    if (code === null) {
        child.kill("SIGKILL");
        await child.exited;
    }
    return code;
}

// The end of the log, and the start of standard error, where a sanitizer report begins.
export function showDecoderOutput(home) {
    const show = (name, pick, what) => {
        const file = path.join(home, name);
        if (fs.existsSync(file)) {
            console.log(`--- decoder ${name} (${what}) ---\n${pick(fs.readFileSync(file, "utf8"))}`);
        }
    };
    show("stdout.txt", (text) => text.slice(-3000), "last 3000 characters");
    show("stderr.txt", (text) => text.slice(0, 12000), "first 12000 characters");
}

// A fresh HOME for the decoder (named from `prefix`), the artifact folder, free ports for the decoder's
// web server and stream, and the path of its settings file.
export async function decoderHome(prefix, artifactDir) {
    const home = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
    fs.mkdirSync(artifactDir, { recursive: true });
    const webPort = await freePort();
    const streamPort = await freePort();
    return { home, webPort, streamPort, settingsFile: path.join(home, "Sonmarix_Decoder.ini") };
}

// Writes the decoder's settings file: its web server and its stream port on the given ports, then `more`.
// The ALSA configuration of a decoder under test, written to its folder. With a JACK server the decoder
// has JACK's cards alone: ALSA's null device would be listed beside them, and its format check installs a
// buffer of gigabytes, which a sanitized decoder spends seconds marking (on a loaded machine longer than
// the decoder waits for the call, which then cuts its card listing short). Without JACK the null device
// is the card.
export function writeAlsaConfig(home, withJack) {
    const file = path.join(home, "asound.conf");
    fs.writeFileSync(file, `pcm.!default { type ${withJack ? "hw card 0" : "null"} }\nctl.!default { type hw card 0 }\n`);
    return file;
}

export function writeSettings(settingsFile, webPort, streamPort, more = "") {
    fs.writeFileSync(settingsFile,
        `[Web interface]\nPort=${webPort}\n[Ardune Sonmarix Decoder]\nArdune Sonmarix Port=${streamPort}\n` + more,
        { mode: 0o600 });
}

// Stops the decoder (a failed check unless it ends cleanly) and then runs `afterStop`; the decoder's
// folder is removed after a pass and kept, with its output shown, after a failure.
export async function finishDecoder(decoder, home, afterStop = async () => {}) {
    const code = await stopDecoder(decoder);
    check(code === 0, `the decoder ended with status ${decoder.exitCode}, signal ${decoder.signalCode}`);
    await afterStop();
    if (failures.length > 0) {
        showDecoderOutput(home);
        console.log(`the decoder's folder is kept for inspection: ${home}`);
    } else {
        fs.rmSync(home, { recursive: true, force: true });
    }
}

// An error that ends a test's steps early (most often a wait that ran out) counts as a failed check, so
// that the decoder's output is shown and its folder kept as for any other failure. Each page still open
// in `owner` (a browser or a browser context) says where it was and what it showed, in the log and in a
// picture beside the test's others.
export async function failedWith(error, owner, artifactDir) {
    check(false, `${error.stack || error}`);
    if (!owner) {
        return;
    }
    const pages = owner.contexts ? owner.contexts().flatMap((context) => context.pages()) : owner.pages();
    for (const [index, page] of pages.entries()) {
        try {
            const text = await Promise.race([page.evaluate(() => (document.body ? document.body.innerText : "")),
                                             sleep(10000).then(() => "(no answer within 10 s)")]);
            console.log(`--- page ${index} at ${page.url()} showed (first 2000 characters) ---\n${text.slice(0, 2000)}`);
            await page.screenshot({ path: path.join(artifactDir, `failure_page_${index}.png`), fullPage: true, timeout: 10000 });
        } catch (pageError) {
            console.log(`--- page ${index} at ${page.url()} could not be read: ${pageError.message}`);
        }
    }
}

// Whether the decoder's web server answers `url` within a minute; a failed check if not.
export async function webServerAnswers(url) {
    return check(await waitFor(async () => (await httpStatus(url)) === 200, 60000, 250),
                 `the decoder's web server did not answer on ${url}`);
}

// Headless Chromium with the tests' arguments. Each name of `toLoopback` (the machine's own, a foreign
// site's) resolves to the loopback address, or to the one it names as "name=address", so that pages reach
// the decoder and the test's sites by name, as a station's browser does. With `popupBlocker` the browser
// blocks windows that a page opens without a click, and with `backForwardCache` it keeps pages that are
// left for the way back and slows the timers of background tabs, as a station's browser does (Playwright
// turns all three off unless told).
export function launchChromium(chromium, toLoopback = [], { popupBlocker = false, backForwardCache = false } = {}) {
    const rule = (entry) => {
        const [name, address = "127.0.0.1"] = entry.split("=");
        return `MAP ${name} ${address}`;
    };
    const args = toLoopback.length === 0 ? CHROMIUM_ARGS
        : [...CHROMIUM_ARGS, `--host-resolver-rules=${toLoopback.map(rule).join(", ")}`];
    const ignoreDefaultArgs = [
        ...(popupBlocker ? ["--disable-popup-blocking"] : []),
        ...(backForwardCache ? ["--disable-back-forward-cache", "--disable-background-timer-throttling"] : []),
    ];
    return chromium.launch({ executablePath: CHROMIUM, headless: true, args, ignoreDefaultArgs });
}

// Runs a test's `steps`, which start their browser with the `launch(toLoopback)` they are given (see
// launchChromium). An error that ends the steps early is a failed check that shows the browser's pages (see
// failedWith); however they end, the browser is closed and then `cleanUp` run (the test's own sites, the
// decoder), so that a failure leaves nothing running behind it.
export async function inBrowser(chromium, artifactDir, steps, cleanUp) {
    let browser = null;
    try {
        await steps(async (toLoopback, options) => (browser = await launchChromium(chromium, toLoopback, options)));
    } catch (error) {
        await failedWith(error, browser, artifactDir);
    } finally {
        if (browser) {
            await browser.close();
        }
        await cleanUp();
    }
}

// A browser context of an operator's screen with a page for each GUI: `page` for the single-page GUI,
// `classic` for the classic one. The script errors of both are listed in `errors`, each with its GUI.
export async function pagesOfBothGuis(browser) {
    const context = await browser.newContext({ viewport: { width: 1366, height: 768 } });
    const page = await context.newPage();
    const classic = await context.newPage();
    const errors = [];
    for (const [p, label] of [[page, "single-page"], [classic, "classic"]]) {
        p.on("pageerror", (error) => errors.push(`${label}: ${error.message}`));
    }
    return { page, classic, errors };
}

// --- the classic GUI -----------------------------------------------------------------------------------

// Walks the classic GUI's page tree in `page`, from /st: clicks each page's link in the index frame (60 pages
// at most) and waits for the settings frame to show that page with two replies. Returns the first settings
// frame of which `stopAt(frame)` holds, or null.
export async function walkClassicPages(page, base, stopAt) {
    await page.goto(`${base}/st`, { waitUntil: "load" });
    const frame = (name) => page.frames().find((f) => f.name() === name);
    const links = async () => (frame("left") ? frame("left").$$eval("a[href]", (list) => list
        .map((a) => /\/left\/(-?\d+)\?/.exec(a.getAttribute("href"))).filter(Boolean).map((m) => Number(m[1]))).catch(() => []) : []);
    await waitFor(async () => (await links()).length > 0, 60000);
    const toVisit = await links();
    const visited = new Set();
    while (toVisit.length > 0 && visited.size < 60) {
        const pageId = toVisit.shift();
        if (visited.has(pageId)) {
            continue;
        }
        visited.add(pageId);
        const left = frame("left");
        const link = await left.$(`a[href*="/left/${pageId}?"]`);
        if (!link) {
            continue;
        }
        await Promise.all([left.waitForNavigation({ waitUntil: "load" }).catch(() => null), link.click()]);
        const found = await waitFor(async () => {
            const right = frame("right");
            try {
                return right && right.url().includes(`/right/${pageId},`) &&
                    await right.evaluate(() => typeof SonmarixGui !== "undefined" && SonmarixGui.state.replies >= 2);
            } catch {
                return false;  // the frame is still navigating
            }
        }, 60000);
        if (found && await stopAt(frame("right"))) {
            return frame("right");
        }
        for (const id of await links()) {
            if (!visited.has(id) && !toVisit.includes(id)) {
                toVisit.push(id);
            }
        }
    }
    return null;
}

// Runs the test's `main` and exits with its verdict.
export function runTest(main, passedMessage, before = () => {}) {
    main().then(() => {
        before();
        if (failures.length > 0) {
            console.log(`${failures.length} check(s) failed`);
            process.exit(1);
        }
        console.log(passedMessage);
        process.exit(0);
    }, (error) => {
        console.log(`FAIL: ${error.stack || error}`);
        process.exit(1);
    });
}

// --- the classic frames, as an operator opens and clicks them ------------------------------------------

export const frameNamed = (page, name) => page.frames().find((f) => f.name() === name);

// Opens `route` (the classic start page as typed or linked) in a new tab, `beforeLoad(page)` run first:
// the reply's status, the response, and the tab with its session key once the index frame lists its pages.
export async function classicTab(context, base, { route = "/st", beforeLoad = async () => {} } = {}) {
    const page = await context.newPage();
    await beforeLoad(page);
    const response = await page.goto(`${base}${route}`, { waitUntil: "load" });
    const status = response ? response.status() : 0;
    if (status !== 200) {
        return { page, status, response, key: "" };
    }
    const listed = await waitFor(async () => (await frameNamed(page, "left")?.$('a[href*="/left/"]')) != null, 60000);
    const left = frameNamed(page, "left");
    const key = listed && left ? (/\?(-?\d+)/.exec(left.url()) || [])[1] || "" : "";
    return { page, status, response, key };
}

// The update replies the settings frame of a classic tab got: -1 before its script runs, -2 once its session
// ended.
export const classicReplies = (page) => frameNamed(page, "right")?.evaluate(
    () => (typeof SonmarixGui === "undefined" ? -1 : SonmarixGui.state.expired ? -2 : SonmarixGui.state.replies))
    .catch(() => -1) ?? Promise.resolve(-1);

// Clicks the index link whose text matches `label`; true once the settings frame it opens updates.
export async function openClassicPage(page, label) {
    const left = frameNamed(page, "left");
    const links = left ? await left.$$('a[href*="/left/"]') : [];
    let link = null;
    for (const l of links) {
        if (label.test(await l.innerText())) {
            link = l;
        }
    }
    if (!check(link !== null, `no index link matches ${label}`)) {
        return false;
    }
    await link.click();
    return waitFor(async () => (await classicReplies(page)) >= 2, 60000);
}

// What the classic frameset in `page` shows, read through the frameset itself: Playwright loses a page's
// frames once the back/forward cache gave the page back. Its key, and for each of its index and settings
// frames the address, the key that address names, the text at its top and (settings frame) the update
// replies it got, -1 before its script runs, -2 once its session ended. null when the page shows no frameset.
export const framesetState = (page) => page.evaluate(() => {
    if (window.SonmarixFrameset === undefined) {
        return null;
    }
    const frame = (name) => {
        try {
            const w = window.frames[name];
            const gui = w.SonmarixGui;
            return {
                url: w.location.href,
                key: (/\?(-?\d+)$/.exec(w.location.search) || [])[1] || "",
                text: w.document.body ? w.document.body.innerText.slice(0, 200) : "",
                replies: gui === undefined ? -1 : gui.state.expired ? -2 : gui.state.replies,
            };
        } catch (error) {
            return { url: "", key: "", text: String(error), replies: -1 };
        }
    };
    return { key: window.SonmarixFrameset.key, left: frame("left"), right: frame("right") };
}).catch(() => null);

// Clicks the classic index frame's link to the page `pageId`, through the frameset (see framesetState);
// false when the index frame shows no such link.
export const clickIndexLink = (page, pageId) => page.evaluate((id) => {
    try {
        const link = window.frames.left.document.querySelector(`a[href*="/left/${id}?"]`);
        if (link === null) {
            return false;
        }
        link.click();
        return true;
    } catch {
        return false;
    }
}, pageId).catch(() => false);

// Whether a classic frameset's state (see framesetState) shows the page `pageId` live: both frames on the
// frameset's key, the settings frame on that page with two update replies in.
export const showsLive = (state, pageId) => state !== null && state.left.key === state.key &&
    state.right.key === state.key && state.right.url.includes(`/right/${pageId},`) && state.right.replies >= 2;
export const framesetShows = async (page, pageId) => showsLive(await framesetState(page), pageId);
