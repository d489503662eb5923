// The single-page GUI in a real browser, against the real decoder fed by a real stream.
//
// Starts sonmarix-decoder with its own HOME (a settings file that moves the web server and the stream
// port to free ports) and sonmarix-streamgen sending tones to it, then drives headless Chromium through
// playwright-core: the dashboard's receiver history and output spectrum move with the stream, every
// route renders without console errors and without "undefined" or "NaN", nothing scrolls sideways at
// 390 x 844, axe-core finds no serious or critical violation, the plain-request fallback works, a first
// socket that could not connect is tried again, a change in one browser shows in another, a decoder
// notification shows and can be dismissed, and the changes reach the settings file once the autosave has
// run. Screenshots of every route at 1366 x 768 and 390 x 844 are kept in the artifact folder; the first
// render time and the page's idle CPU are printed.
//
// usage: node modern_gui.test.mjs <sonmarix-decoder> <sonmarix-streamgen> <node_modules folder> <artifact folder>
// Exit status 0: passed; 1: failed; 77: skipped (no Chromium, playwright-core or axe-core).

import { spawn } from "node:child_process";
import dgram from "node:dgram";
import fs from "node:fs";
import path from "node:path";
import {
    AUTOSAVE_WAIT_MS, CHROMIUM, CHROMIUM_ARGS, JACK_CARD, SKIP, check, decoderHome, fetchJson, failedWith, finishDecoder, guiConnected, httpStatus,
    requireBrowser, pooledJackName, runTest, scrollIntoSight, startDecoder, startJackDummy, stopJack, waitFor, writeAlsaConfig,
    writeSettings,
} from "./support.mjs";
import * as labels from "./labels.mjs";
import { checkLiveness } from "./liveness.mjs";

const [decoderPath, streamgenPath, nodeModules, artifactDir] = process.argv.slice(2).map((arg) => path.resolve(arg));
if (!decoderPath || !streamgenPath || !nodeModules || !artifactDir) {
    console.error("usage: node modern_gui.test.mjs <sonmarix-decoder> <sonmarix-streamgen> <node_modules> <artifact folder>");
    process.exit(1);
}
const { chromium } = requireBrowser(nodeModules)("playwright-core");
const axePath = path.join(nodeModules, "axe-core", "axe.min.js");
if (!fs.existsSync(axePath)) {
    console.log(`SKIPPED: no axe-core in ${nodeModules} (run scripts/setup.sh)`);
    process.exit(SKIP);
}

// --- the decoder ---------------------------------------------------------------------------------------

// The sound card the decoder plays to, so that the output displays have samples: a JACK server of the
// test's own with the dummy driver at 192 kHz, which plays in real time; without JACK, an ALSA null
// device, which takes samples as fast as they come (the decoder then reports lost audio all the time).
// JACK frees the registry entry of a killed server only when a server of the same name starts again: the
// name comes from the pool the other JACK tests take theirs from, so that no run leaves an entry behind and
// runs side by side never meet. SONMARIX_TEST_JACK_SERVER names one instead.
const jackName = process.env.SONMARIX_TEST_JACK_SERVER ? { name: process.env.SONMARIX_TEST_JACK_SERVER, release: () => {} }
    : await pooledJackName();
const JACK_SERVER = jackName.name;

function startJack(home) {
    return startJackDummy(JACK_SERVER, path.join(home, "jackd.txt"));
}

function startDecoderOnCard(home, withJack) {
    return startDecoder(decoderPath, home, { ALSA_CONFIG_PATH: writeAlsaConfig(home, withJack), JACK_NO_START_SERVER: "1",
                                             JACK_DEFAULT_SERVER: JACK_SERVER });
}

// --- the GUI ---------------------------------------------------------------------------------------------

const ID = {
    decoderEnabled: 4646, decoderPort: 4647, tiltSwitch: 461, receiver: 11159, spectrum: 10251, scope: 10252,
    notifications: 11086,
};
const VIEWPORTS = [{ width: 1366, height: 768 }, { width: 390, height: 844 }];

function watchConsole(page, label, errors) {
    const note = (text) => {
        errors.push(text);
        console.log(`console error: ${text}`);
    };
    page.on("pageerror", (error) => note(`${label}: ${error.message}`));
    page.on("console", (message) => {
        if (message.type() === "error" && !message.text().startsWith("Failed to load resource")) {
            note(`${label}: ${message.text()} (${message.location().url})`);
        }
    });
    page.on("response", (response) => {
        if (response.status() >= 400) {
            note(`${label}: ${response.status()} ${response.url()}`);
        }
    });
}

const replies = (page) => page.evaluate(() => (window.SonmarixLink ? window.SonmarixLink.state.replies : 0));

// Waits until the page has had `count` more update replies than now.
async function moreReplies(page, count, limitMs = 15000) {
    const start = await replies(page);
    return waitFor(async () => (await replies(page)) >= start + count, limitMs, 100);
}

// The number of pictures a display painted, and a checksum of its pixels.
function displayState(id) {
    const canvas = document.getElementById(`display-${id}`);
    if (!canvas || !canvas.sonmarixView || canvas.width === 0) {
        return { painted: 0, sum: 0 };
    }
    const data = canvas.getContext("2d").getImageData(0, 0, canvas.width, canvas.height).data;
    let sum = 0;
    for (let i = 0; i < data.length; i += 4) {
        sum = (sum * 31 + data[i] + data[i + 1] * 3 + data[i + 2] * 7) % 1000000007;
    }
    return { painted: canvas.sonmarixView.painted, sum };
}

// A display "moves" when it painted several new pictures and its pixels changed.
async function displayMoves(page, id, limitMs) {
    // Displays out of sight are not fed.
    await scrollIntoSight(page.locator(`#display-${id}`));
    const first = await page.evaluate(displayState, id);
    return waitFor(async () => {
        await scrollIntoSight(page.locator(`#display-${id}`));
        const now = await page.evaluate(displayState, id);
        return now.painted >= first.painted + 3 && now.sum !== first.sum;
    }, limitMs, 250);
}

function pageText(page) {
    return page.evaluate(() => document.body.innerText);
}

async function seriousViolations(page) {
    await page.addScriptTag({ path: axePath });
    const violations = await page.evaluate(async () => {
        const result = await window.axe.run(document, { resultTypes: ["violations"] });
        return result.violations.map((v) => ({ id: v.id, impact: v.impact, nodes: v.nodes.map((n) => n.target.join(" ")) }));
    });
    return violations.filter((v) => v.impact === "serious" || v.impact === "critical");
}

function slugOf(route) {
    return route === "/" ? "status" : route.slice(1).replace(/\//g, "_");
}

// Opens a route through the menu, as a user would.
async function openRoute(page, route, narrow) {
    if (narrow) {
        const button = page.locator(".sx-menu-button");
        if (await button.isVisible() && (await button.getAttribute("aria-expanded")) !== "true") {
            await button.click();
        }
    }
    await page.click(`#sx-nav a[href="${route}"]`);
    return waitFor(() => page.evaluate((r) => window.location.pathname === r &&
                                             document.querySelector(".sx-page-title") !== null, route), 10000, 100);
}

// A page opened in a new tab loads the whole application again: on a machine with every core busy the
// browser's renderer can take longer than Playwright's 30 s for that.
async function newContext(browser, viewport) {
    const context = await browser.newContext({ viewport });
    context.setDefaultNavigationTimeout(90000);
    return context;
}

const started = Date.now();
const phase = (what) => console.log(`[${((Date.now() - started) / 1000).toFixed(1)} s] ${what}`);

async function main() {
    const { home, webPort, streamPort, settingsFile } = await decoderHome("sonmarix-modern-", artifactDir);
    let jack = await startJack(home);
    const withJack = jack !== null;
    console.log(jack ? `the decoder plays to the JACK server ${JACK_SERVER}` : "no JACK server: the decoder plays to ALSA's null device");
    writeSettings(settingsFile, webPort, streamPort, jack ? `[FM output sound card]\nDevice ID=${JACK_CARD}\n` : "");
    const base = `http://127.0.0.1:${webPort}`;
    const errors = [];

    let decoder = startDecoderOnCard(home, withJack);
    const streamgen = spawn(streamgenPath, ["--port", String(streamPort), "--tones", "1000,3000", "--seconds", "600"],
                            { stdio: "ignore" });
    // Held by the test so that the decoder cannot bind it: moving the stream there raises a notification.
    const blocker = dgram.createSocket("udp4");
    const blockedPort = await new Promise((resolve) => blocker.bind(0, "0.0.0.0", () => resolve(blocker.address().port)));
    let browser = null;
    try {
        if (!check(await waitFor(async () => (await httpStatus(`${base}/`)) === 200, 60000, 250),
                   `the decoder's web server did not answer on ${base}/`)) {
            return;
        }
        const layout = await fetchJson(`${base}/layout.json`);
        const routes = layout.pages.map((p) => p.path);
        check(routes.length >= 5 && routes[0] === "/", `layout.json names the routes ${routes.join(", ")}`);

        browser = await chromium.launch({
            executablePath: CHROMIUM,
            headless: true,
            args: CHROMIUM_ARGS,
        });
        const first = await newContext(browser, VIEWPORTS[0]);
        const page = await first.newPage();
        watchConsole(page, "first browser", errors);

        phase("decoder up");
        // --- the dashboard with the stream ---
        await page.goto(`${base}/`, { waitUntil: "commit" });
        await page.waitForSelector('[data-section="Stream"]', { timeout: 60000 });
        const firstRenderMs = await page.evaluate(() => performance.now());
        console.log(`first render of the dashboard: ${firstRenderMs.toFixed(0)} ms after navigation start`);
        check(await moreReplies(page, 2), "the dashboard got no update replies");
        check(await page.evaluate(() => window.SonmarixLink.state.transport) === "websocket",
              "the dashboard's updates did not go over the WebSocket");
        check(await waitFor(() => page.evaluate(() =>
            document.querySelector('[data-section="Stream"] .sx-tile[data-state="1"]') !== null), 20000),
              'the dashboard does not show the stream as "Receiving"');
        // The displays are fed by the sound card's callback: the receiver history and the spectrum show what
        // the card took. A loaded machine can hold up the card's opening (the sound library's calls return
        // late, and the decoder opens the card again once they have): the wait allows for that.
        for (const [id, what] of [[ID.receiver, "the receiver history"], [ID.spectrum, "the output spectrum"]]) {
            check(await displayMoves(page, id, 90000), `${what} does not move with the stream`);
        }
        const axis = await page.evaluate(() => document.querySelector(".sx-axis-x")?.parentElement?.innerText || "");
        check(/19 kHz/.test(await pageText(page)) && /38 kHz/.test(await pageText(page)) && /57 kHz/.test(await pageText(page)),
              "the spectrum's 19, 38 and 57 kHz marks are missing");
        check(/ s\b/.test(axis), `the receiver history's time axis shows no seconds: "${axis}"`);

        // The scope's span follows its zoom buttons, and its time axis with it.
        const scope = page.locator(`figure:has(#display-${ID.scope})`);
        const spanText = () => scope.locator(".sx-axis-x .sx-tick").first().textContent();
        await scrollIntoSight(page.locator(`#display-${ID.scope}`));
        await waitFor(async () => /s$/.test(await spanText()), 10000);
        const spanBefore = await spanText();
        await scope.locator("button", { hasText: "Longer span" }).click();
        check(await waitFor(async () => (await spanText()) !== spanBefore && /s$/.test(await spanText()), 10000),
              `the scope's time axis stayed at "${spanBefore}" after "Longer span"`);

        // The GUI's own CPU while it only follows the updates, with the displays in sight and without.
        const cdp = await first.newCDPSession(page);
        await cdp.send("Performance.enable");
        const busy = async () => (await cdp.send("Performance.getMetrics")).metrics.find((m) => m.name === "TaskDuration").value;
        const cpuShare = async (what) => {
            const busyStart = await busy();
            const wallStart = Date.now();
            const repliesStart = await replies(page);
            await moreReplies(page, 20, 8000);
            const share = (await busy() - busyStart) / ((Date.now() - wallStart) / 1000);
            const rate = (await replies(page) - repliesStart) / ((Date.now() - wallStart) / 1000);
            console.log(`main-thread CPU of the page, ${what}: ${(share * 100).toFixed(1)} % ` +
                        `(${rate.toFixed(1)} update replies per second)`);
        };
        await page.evaluate(() => window.scrollTo(0, 0));
        await cpuShare("dashboard, receiver history in sight");
        await scrollIntoSight(page.locator(`#display-${ID.spectrum}`));
        await cpuShare("dashboard, spectrum and scope in sight");
        await page.evaluate(() => window.scrollTo(0, 0));

        // A second load, with the files in the browser's cache.
        await page.reload({ waitUntil: "commit" });
        await page.waitForSelector('[data-section="Stream"]', { timeout: 60000 });
        console.log(`first render of the dashboard on a reload: ${(await page.evaluate(() => performance.now())).toFixed(0)} ms`);
        await moreReplies(page, 2);

        const dashboardViolations = await seriousViolations(page);
        check(dashboardViolations.length === 0,
              `axe-core on the dashboard: ${JSON.stringify(dashboardViolations)}`);

        // Switching the decoder off asks first; cancelling leaves it on. The switch is read while the page has
        // its connection: without it the switch shows neither on nor off.
        const enabledBefore = await waitFor(async () => await guiConnected(page) &&
                                                       await page.isChecked(`#w${ID.decoderEnabled}`, { timeout: 1000 }).catch(() => false),
                                            60000, 250);
        if (check(enabledBefore, "the decoder's enable switch is not on")) {
            await page.click(`label[for="w${ID.decoderEnabled}"]`);
            check(await waitFor(() => page.isVisible(".sx-dialog"), 5000), "switching the decoder off asked nothing");
            await page.click(".sx-dialog .btn-secondary");
            check(await page.isChecked(`#w${ID.decoderEnabled}`), "the cancelled switch-off changed the switch");
        }
        await labels.checkConfirmation(page, check);

        phase("dashboard checked");
        // The page list comes from the decoder's tree: every page and widget it names is one the widget
        // script declares.
        const undeclared = await page.evaluate((pages) => pages.flatMap((p) => [p.id, ...p.widgets.map((w) => w.id)])
            .filter((id) => id !== undefined && !window.WIDGET[id]), layout.pages);
        check(undeclared.length === 0, `layout.json names ids the widget script does not declare: ${undeclared.join(", ")}`);

        // The menu is reached and used from the keyboard. Tab goes on from the delay field the question
        // left the focus on, through whatever the dashboard holds after it (a loaded machine's notifications
        // add their buttons), and round to the menu: once round every element that takes the focus.
        await page.evaluate(() => document.activeElement && document.activeElement.blur());
        const tabStops = await page.evaluate(() => document.querySelectorAll(
            'a[href], button, input, select, textarea, [tabindex]:not([tabindex="-1"])').length);
        let reached = false;
        for (let i = 0; i < tabStops + 2 && !reached; i++) {
            await page.keyboard.press("Tab");
            reached = await page.evaluate(() => document.activeElement?.getAttribute("href") === "/web-interface");
        }
        if (check(reached, "Tab does not reach the menu entry of /web-interface")) {
            await page.keyboard.press("Enter");
            check(await waitFor(() => page.evaluate(() => window.location.pathname === "/web-interface"), 5000),
                  "Enter on the menu entry did not open its page");
        }

        // --- a change in a second browser shows in the first; the change is saved ---
        const second = await newContext(browser, VIEWPORTS[0]);
        const other = await second.newPage();
        watchConsole(other, "second browser", errors);
        await other.goto(`${base}/fm-output`, { waitUntil: "load" });
        await openRoute(page, "/fm-output", false);
        await other.waitForSelector(`#w${ID.tiltSwitch}`, { timeout: 60000 });
        await page.waitForSelector(`#w${ID.tiltSwitch}`, { timeout: 60000 });
        await moreReplies(other, 2);
        const tiltBefore = await other.isChecked(`#w${ID.tiltSwitch}`);
        await other.click(`label[for="w${ID.tiltSwitch}"]`);
        check(await waitFor(async () => (await page.isChecked(`#w${ID.tiltSwitch}`)) === !tiltBefore, 10000),
              "the switch changed in the second browser did not change in the first");
        await second.close();

        phase("second browser checked");
        // --- a notification from the decoder: the stream port moved to a port the decoder cannot bind ---
        // The list holds 64 messages and takes no more when full (an unpaced null sound card loses audio
        // often), so it is emptied first: "Dismiss all" is checked on the way.
        await openRoute(page, "/", false);
        const listed = page.locator('[data-section="Notifications"] li');
        await page.waitForSelector('[data-section="Notifications"] :is(li, .sx-empty)', { timeout: 60000 });
        if (await listed.count() > 0) {
            const before = await listed.count();
            await page.click('[data-section="Notifications"] button:has-text("Dismiss all")');
            check(await waitFor(async () => (await listed.count()) < before || (await listed.count()) === 0, 5000),
                  '"Dismiss all" left the notifications in place');
        }
        check(await openRoute(page, "/qelv", false), "the route /qelv did not open from the menu");
        if (!(await page.waitForSelector(`#w${ID.decoderPort}`, { timeout: 60000 }).catch(() => null))) {
            await page.screenshot({ path: path.join(artifactDir, "modern_qelv_without_port_field.png") });
            console.log(await pageText(page));
        }
        const portField = page.locator(`#w${ID.decoderPort}`);
        await portField.fill(String(blockedPort));
        await portField.press("Enter");
        await openRoute(page, "/", false);
        const note = page.locator('[data-section="Notifications"] li', { hasText: "Could not bind" });
        if (check(await waitFor(async () => (await note.count()) > 0, 15000),
                  "no notification about the port that could not be bound: " +
                  await page.evaluate(() => `${document.querySelector('[data-section="Notifications"]')?.innerText} ` +
                                            `(${JSON.stringify(window.SonmarixLink.state)} at ${new Date().toISOString()})`))) {
            await page.screenshot({ path: path.join(artifactDir, "modern_notification.png") });
            await note.first().locator(".btn-close").click();
            check(await waitFor(async () => (await note.count()) === 0, 10000), "the dismissed notification stayed");
            await moreReplies(page, 3);
            check(await note.count() === 0, "the dismissed notification came back");
        }

        phase("notification checked");
        // --- every route at both sizes (the autosave counts down meanwhile) ---
        for (const viewport of VIEWPORTS) {
            const narrow = viewport.width < 500;
            await page.setViewportSize(viewport);
            for (const route of routes) {
                if (!check(await openRoute(page, route, narrow), `the route ${route} did not open from the menu`)) {
                    continue;
                }
                await moreReplies(page, 2);
                const text = await pageText(page);
                check(!/\bundefined\b|\bNaN\b/.test(text), `${route} at ${viewport.width} px shows "undefined" or "NaN"`);
                const sideways = await page.evaluate(() => document.documentElement.scrollWidth -
                                                           document.documentElement.clientWidth);
                check(sideways <= 0, `${route} at ${viewport.width} px scrolls sideways by ${sideways} px`);
                await labels.checkRoute(page, route, viewport, check);
                await page.screenshot({ path: path.join(artifactDir,
                                                        `modern_${slugOf(route)}_${viewport.width}x${viewport.height}.png`),
                                        fullPage: true });
            }
        }
        await page.setViewportSize(VIEWPORTS[0]);
        await openRoute(page, "/qelv", false);
        const settingsViolations = await seriousViolations(page);
        check(settingsViolations.length === 0, `axe-core on /qelv: ${JSON.stringify(settingsViolations)}`);

        phase("routes walked");
        // A page address opened directly is answered with the application, which shows that page.
        const direct = await first.newPage();
        watchConsole(direct, "direct address", errors);
        const deepRoute = routes[routes.length - 1];
        await direct.goto(`${base}${deepRoute}`, { waitUntil: "load" });
        const deepLabel = layout.pages[layout.pages.length - 1].label;
        check(await waitFor(async () => (await direct.textContent(".sx-page-title").catch(() => "")) === deepLabel, 10000),
              `${deepRoute} opened directly does not show the page "${deepLabel}"`);
        await direct.close();

        // --- without WebSocket support the GUI keeps itself current with plain requests ---
        const plainContext = await newContext(browser, VIEWPORTS[1]);
        const plain = await plainContext.newPage();
        watchConsole(plain, "without WebSocket", errors);
        await plain.addInitScript(() => { delete window.WebSocket; });
        await plain.goto(`${base}/`, { waitUntil: "load" });
        check(await waitFor(() => plain.evaluate(() => window.SonmarixLink && window.SonmarixLink.state.transport === "http" &&
                                                     window.SonmarixLink.state.replies >= 3), 15000),
              "without WebSocket the GUI got no update replies over plain requests");
        check(await plain.evaluate(() => window.SonmarixLink.state.badReplies) === 0, "badly framed plain replies");
        await plainContext.close();

        // --- a socket that fails before it ever opened is tried again, not given up for good ---
        // The page's first socket goes to a port nobody listens on; its next ones go to the decoder.
        const retryContext = await newContext(browser, VIEWPORTS[1]);
        const retry = await retryContext.newPage();
        await retry.addInitScript(() => {
            const Real = window.WebSocket;
            let first = true;
            window.WebSocket = function (url, protocols) {
                const to = first ? "ws://127.0.0.1:9/websocket" : url;
                first = false;
                return new Real(to, protocols);
            };
            window.WebSocket.prototype = Real.prototype;
        });
        // The first socket's refusal is expected here, so the page's traffic is kept apart from the errors
        // and shown only when the page does not get on.
        const retryStart = Date.now();
        const retryTraffic = [];
        const noteRetry = (text) => retryTraffic.push(`${((Date.now() - retryStart) / 1000).toFixed(1)} s ${text}`);
        retry.on("console", (message) => noteRetry(`console ${message.type()}: ${message.text()}`));
        retry.on("pageerror", (error) => noteRetry(`page error: ${error.message}`));
        retry.on("response", (response) => noteRetry(`${response.status()} ${response.url()}`));
        retry.on("requestfailed", (request) => noteRetry(`failed: ${request.url()} (${request.failure()?.errorText})`));
        await retry.goto(`${base}/`, { waitUntil: "load" });
        // The page asks a busy decoder again for up to a minute before it gives its start up (app/busy.js):
        // the wait is that minute and a little more, so that only a page that does not get on fails here.
        if (!check(await waitFor(() => retry.evaluate(() => window.SonmarixLink && window.SonmarixLink.state.transport === "websocket"), 75000),
                   `after a first socket that could not connect the GUI stayed on "${await retry.evaluate(() =>
                       window.SonmarixLink && window.SonmarixLink.state.transport)}"`)) {
            const note = await retry.evaluate(() => document.getElementById("boot-failure")?.textContent ?? "").catch(() => "");
            console.log(`the page's note: "${note}"; its traffic:\n  ${retryTraffic.join("\n  ")}`);
        }
        await retryContext.close();

        phase("fallback checked");
        // --- the settings file after the autosave ---
        const want = [`Tilt correction - Enabled=${tiltBefore ? 0 : 1}`, `Ardune Sonmarix Port=${blockedPort}`];
        const saved = await waitFor(() => {
            const lines = fs.existsSync(settingsFile) ? fs.readFileSync(settingsFile, "utf8").split("\n").map((l) => l.trim()) : [];
            return want.every((w) => lines.includes(w));
        }, AUTOSAVE_WAIT_MS, 500);
        phase("autosave checked");
        check(saved, `the settings file does not show ${want.join(" and ")} after the autosave:\n` +
                     (fs.existsSync(settingsFile) ? fs.readFileSync(settingsFile, "utf8") : "(no file)"));
        check(await page.evaluate(() => window.SonmarixLink.state.badReplies) === 0, "badly framed WebSocket replies");
        check(errors.length === 0, `console errors or failed loads:\n  ${[...new Set(errors)].join("\n  ")}`);
        ({ decoder, jack } = await checkLiveness({ page, browser, base, webPort, decoder, jack, artifactDir, home,
                                                  startDecoder: () => startDecoderOnCard(home, withJack), startJack: () => startJack(home) }));
    } catch (error) {
        await failedWith(error, browser, artifactDir);
    } finally {
        if (browser) {
            await browser.close();
        }
        streamgen.kill("SIGTERM");
        blocker.close();
        // The decoder's shut-down waits for a sound card listing that a browser request started and that
        // may still be inside a slow sound library: once the browsers are gone, the library is given time
        // to fall quiet, so that the stop's own time limit is not spent on a listing.
        const stdoutFile = path.join(home, "stdout.txt");
        const soundLines = () => ((fs.existsSync(stdoutFile) ? fs.readFileSync(stdoutFile, "utf8") : "")
            .match(/[Ss]ound library call|Unknown audio device/g) || []).length;
        let seen = soundLines();
        let quietSince = Date.now();
        await waitFor(() => {
            const now = soundLines();
            if (now !== seen) {
                seen = now;
                quietSince = Date.now();
            }
            return Date.now() - quietSince >= 4000;
        }, 15000, 250);
        await finishDecoder(decoder, home, () => stopJack(jack));
    }
}

runTest(main, "single-page GUI browser test passed",
        () => console.log(`run time ${((Date.now() - started) / 1000).toFixed(1)} s`));
