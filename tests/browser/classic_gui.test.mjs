// The classic frames GUI in a real browser, against the real decoder.
//
// Starts sonmarix-decoder with its own HOME (a settings file that moves the web server and the stream
// port to free ports), opens "/st" in headless Chromium driven by playwright-core, walks every page of
// the page tree and checks that no script error reaches the console, switches a setting through the
// page's own switch image, and checks that the settings file shows it once the autosave has run.
// A screenshot of the main settings page is kept in the build tree's Testing folder. The settings file
// also holds a delay the decoder cannot take: the notifications of both GUIs must say so, and a dismissal
// on the classic page must reach the single-page GUI.
//
// usage: node classic_gui.test.mjs <sonmarix-decoder> <node_modules folder> <artifact folder>
// Exit status 0: passed; 1: failed; 77: skipped (no Chromium or no playwright-core on this machine).

import fs from "node:fs";
import path from "node:path";
import {
    AUTOSAVE_WAIT_MS, CHROMIUM, CHROMIUM_ARGS, check, decoderHome, failedWith, finishDecoder, httpGetWhileBusy, httpStatus,
    requireBrowser, runTest, sleep, startDecoder, waitFor, writeSettings,
} from "./support.mjs";
import { checkClassicTexts } from "./labels.mjs";

// Pages of this tree number about a dozen; the bound only keeps a broken tree from looping.
const MAX_PAGES = 60;
// The frameset's 1 px separator frame names a page of an optional folder beside the program.
// The heading's open and close images are named by the classic pages but not held by the program: they
// are not found (404), as any file that is not there.
const MISSING_ALLOWED = [/\/html\/Ardune\/white\.html$/, /\/image\/web__widget_(closed|opened)\.png$/];
// A delay below the shortest the decoder plays is raised to it on load, and the operator is told.
const LOAD_NOTICE = "Settings file: Delay=-5 in [Ardune Sonmarix Decoder] is not a value it can take; 0.022 is used";
const NOTIFICATIONS_ID = 11086;

const [decoderPath, nodeModules, artifactDir] = process.argv.slice(2).map((arg) => path.resolve(arg));
if (!decoderPath || !nodeModules || !artifactDir) {
    console.error("usage: node classic_gui.test.mjs <sonmarix-decoder> <node_modules> <artifact folder>");
    process.exit(1);
}
const { chromium } = requireBrowser(nodeModules)("playwright-core");

// --- the pages -----------------------------------------------------------------------------------------

// The page ids the index frame links to, in its order.
async function linkedPages(leftFrame) {
    return leftFrame.$$eval("a[href]", (links) =>
        links.map((a) => /\/left\/(-?\d+)\?/.exec(a.getAttribute("href"))).filter(Boolean).map((m) => Number(m[1])));
}

function frameNamed(page, name) {
    return page.frames().find((f) => f.name() === name);
}

// Waits until the right frame shows the settings page of `pageId` and its update loop has had replies.
async function settledSettingsPage(page, pageId) {
    const shown = await waitFor(async () => {
        const right = frameNamed(page, "right");
        if (!right || !right.url().includes(`/right/${pageId},`)) {
            return false;
        }
        try {
            return await right.evaluate(
                () => typeof SonmarixGui !== "undefined" && SonmarixGui.state.replies >= 2);
        } catch {
            return false;  // the frame is still navigating
        }
    }, 60000);
    return shown ? frameNamed(page, "right") : null;
}

// The widget ids of the page's canvases that are shown with a size but hold no pixel yet.
function unpaintedDisplays() {
    const ids = [];
    for (const canvas of document.querySelectorAll("canvas")) {
        if (!WIDGET[canvas.id] || canvas.clientWidth === 0 || canvas.clientHeight === 0) {
            continue;
        }
        const pixels = canvas.getContext("2d").getImageData(0, 0, canvas.width, canvas.height).data;
        if (!pixels.some((value, i) => i % 4 === 3 && value !== 0)) {
            ids.push(canvas.id);
        }
    }
    return ids;
}

async function clickPageLink(page, pageId) {
    const left = frameNamed(page, "left");
    const link = await left.$(`a[href*="/left/${pageId}?"]`);
    if (!link) {
        return false;
    }
    await Promise.all([left.waitForNavigation({ waitUntil: "load" }).catch(() => null), link.click()]);
    return true;
}

async function main() {
    const { home, webPort, streamPort, settingsFile } = await decoderHome("sonmarix-browser-", artifactDir);
    writeSettings(settingsFile, webPort, streamPort, "Delay=-5\n");
    const base = `http://127.0.0.1:${webPort}`;

    const decoder = startDecoder(decoderPath, home);
    let context = null;
    try {
        if (!check(await waitFor(async () => (await httpStatus(`${base}/st`)) === 200, 60000, 250),
                   `the decoder's web server did not answer on ${base}/st`)) {
            return;
        }

        context = await chromium.launchPersistentContext(path.join(home, "browser-profile"), {
            executablePath: CHROMIUM,
            headless: true,
            viewport: { width: 1280, height: 900 },
            args: CHROMIUM_ARGS,
        });
        const page = context.pages()[0] || await context.newPage();

        const scriptErrors = [];
        const failedLoads = [];
        page.on("pageerror", (error) => scriptErrors.push(`${error.message}`));
        page.on("console", (message) => {
            // Failed loads are listed from the responses below, with their addresses.
            if (message.type() === "error" && !message.text().startsWith("Failed to load resource")) {
                scriptErrors.push(`${message.text()} (${message.location().url})`);
            }
        });
        page.on("response", (response) => {
            if (response.status() >= 400 && !MISSING_ALLOWED.some((re) => re.test(response.url()))) {
                failedLoads.push(`${response.status()} ${response.url()}`);
            }
        });
        // The browser drops the loads of a page that its frame leaves with ERR_ABORTED: on a loaded machine the
        // walk opens the next page before the last one's images are in. Such an address is asked for again at
        // the end, and counts as failed only if the decoder does not serve it then.
        const abortedLoads = new Set();
        page.on("requestfailed", (request) => {
            if (MISSING_ALLOWED.some((re) => re.test(request.url()))) {
                return;
            }
            const error = request.failure()?.errorText;
            // A page's own update request, ended as its frame leaves, is no load to ask for again: the
            // decoder answers it only with the page's proof, which a plain request does not carry (403).
            if (error === "net::ERR_ABORTED" && /^\/update-?\d+\/$/.test(new URL(request.url()).pathname)) {
                return;
            }
            if (error === "net::ERR_ABORTED" && request.method() === "GET") {
                abortedLoads.add(request.url());
            } else {
                failedLoads.push(`failed ${request.url()} (${error})`);
            }
        });

        await page.goto(`${base}/st`, { waitUntil: "load" });
        check(await waitFor(async () => !!frameNamed(page, "left") &&
                                        (await linkedPages(frameNamed(page, "left"))).length > 0, 15000),
              "the index frame shows no page links");

        // Walk the tree: every page link, including those that appear when a page opens its sub-pages.
        const toVisit = await linkedPages(frameNamed(page, "left"));
        const visited = new Set();
        const widgetsPerPage = {};
        const pageTexts = [];
        const notificationPages = [];
        while (toVisit.length > 0 && visited.size < MAX_PAGES) {
            const pageId = toVisit.shift();
            if (visited.has(pageId)) {
                continue;
            }
            visited.add(pageId);
            if (!check(await clickPageLink(page, pageId), `no link to page ${pageId} in the index frame`)) {
                continue;
            }
            const right = await settledSettingsPage(page, pageId);
            if (!check(right !== null, `page ${pageId}: the settings frame did not load or got no update reply`)) {
                continue;
            }
            const summary = await right.evaluate(() => ({
                widgets: document.querySelectorAll(".oldstyle, canvas").length,
                key: String(GUI_INDEX),
                transport: SonmarixGui.state.transport,
                badReplies: SonmarixGui.state.badReplies,
                expired: SonmarixGui.state.expired,
                notifications: document.querySelector(".errorlist") !== null,
            }));
            widgetsPerPage[pageId] = summary.widgets;
            if (summary.notifications) {
                notificationPages.push(pageId);
            }
            pageTexts.push(await right.evaluate(() => document.body.innerText));
            // Every display that has a size on screen gets its picture from the update records.
            const unpainted = await waitFor(async () => (await right.evaluate(unpaintedDisplays)).length === 0, 30000)
                ? [] : await right.evaluate(unpaintedDisplays);
            check(unpainted.length === 0, `page ${pageId}: displays without a picture: ${unpainted.join(", ")}`);
            await page.screenshot({ path: path.join(artifactDir, `classic_page_${pageId}.png`) });
            check(!summary.expired, `page ${pageId}: the session was reported expired`);
            check(summary.badReplies === 0, `page ${pageId}: ${summary.badReplies} update replies were badly framed`);
            check(summary.transport === "websocket", `page ${pageId}: updates went over "${summary.transport}"`);
            for (const id of await linkedPages(frameNamed(page, "left"))) {
                if (!visited.has(id) && !toVisit.includes(id)) {
                    toVisit.push(id);
                }
            }
        }
        console.log(`pages walked: ${JSON.stringify(widgetsPerPage)}`);
        check(visited.size >= 2, `only ${visited.size} page(s) found in the page tree`);
        checkClassicTexts(pageTexts, check);
        check(Object.values(widgetsPerPage).some((n) => n > 0), "no page showed any widget");

        // The main settings page (the first page of the tree that holds settings), kept as an artifact.
        const mainId = [...visited].find((id) => widgetsPerPage[id] > 0) ?? [...visited][0];
        await clickPageLink(page, mainId);
        if (await settledSettingsPage(page, mainId)) {
            await sleep(500);
            await page.screenshot({ path: path.join(artifactDir, "classic_main_settings.png") });
        }

        // Without WebSocket support the page keeps itself current with plain requests.
        const plain = await context.newPage();
        plain.on("pageerror", (error) => scriptErrors.push(`(without WebSocket) ${error.message}`));
        await plain.addInitScript(() => { delete window.WebSocket; });
        await plain.goto(`${base}/right/${mainId},900`, { waitUntil: "load" });
        const overHttp = await waitFor(() => plain.evaluate(
            () => SonmarixGui.state.transport === "http" && SonmarixGui.state.replies >= 2), 15000);
        check(overHttp, "without WebSocket the page got no update replies over plain requests");
        check(await plain.evaluate(() => SonmarixGui.state.badReplies) === 0, "badly framed replies over plain requests");
        await plain.close();

        // The About page names the running decoder's version, as its banner does.
        const about = await context.newPage();
        await about.goto(`${base}/files/AboutSonmarixDecoder.html`, { waitUntil: "load" });
        const banner = /This is Sonmarix (\S+)\/build/.exec(fs.readFileSync(path.join(home, "stdout.txt"), "utf8"));
        check(await waitFor(async () => banner !== null &&
                                        (await about.textContent("#version")) === banner[1], 10000),
              `the About page shows the version "${await about.textContent("#version")}", ` +
              `the decoder "${banner && banner[1]}"`);
        await about.close();

        // The correction made on load, in the notifications the operator reads on the dashboard.
        const dashboard = await context.newPage();
        dashboard.on("pageerror", (error) => scriptErrors.push(`(dashboard) ${error.message}`));
        await dashboard.goto(`${base}/`, { waitUntil: "load" });
        const notice = dashboard.locator('[data-section="Notifications"] li', { hasText: LOAD_NOTICE });
        check(await waitFor(async () => (await notice.count()) === 1, 15000),
              `the dashboard's notifications do not show "${LOAD_NOTICE}" once; they list ` +
              JSON.stringify(await dashboard.evaluate(() => [...document.querySelectorAll(
                  '[data-section="Notifications"] li')].map((li) => li.textContent))));

        // The classic GUI shows the same list where its widget sits in the page tree, and a dismissal there
        // reaches the other GUI.
        check(notificationPages.length === 1, `the notification list shows on the classic pages ${JSON.stringify(notificationPages)}`);
        if (notificationPages.length > 0) {
            // Opened in the settings frame directly: the index frame shows only the pages near the one shown.
            const key = await frameNamed(page, "right").evaluate(() => String(GUI_INDEX));
            await frameNamed(page, "right").goto(`${base}/right/${notificationPages[0]},1000?${key}`, { waitUntil: "load" });
            const right = await settledSettingsPage(page, notificationPages[0]);
            const entry = right && right.locator(`#errorlist_${NOTIFICATIONS_ID} li`, { hasText: LOAD_NOTICE });
            const listed = () => right.evaluate((id) => [...document.querySelectorAll(`#errorlist_${id} li`)]
                .map((li) => li.textContent), NOTIFICATIONS_ID);
            if (check(right !== null && await waitFor(async () => (await entry.count()) === 1, 10000),
                      `the classic notification list does not show "${LOAD_NOTICE}" once: ` +
                      JSON.stringify(right && await listed()))) {
                await right.locator(`#errorlist_${NOTIFICATIONS_ID}`).scrollIntoViewIfNeeded();
                await page.screenshot({ path: path.join(artifactDir, "classic_notifications.png") });
                // Another entry comes: a text activated as a key that is none. A change to another entry
                // must leave this entry's button where it is: one drawn anew between a press and its release
                // loses the click.
                const button = await entry.locator("button", { hasText: "Dismiss" }).elementHandle();
                const before = JSON.stringify(await listed());
                await httpGetWhileBusy(`${base}/json-1/${encodeURIComponent('{"11286":{"new_value":"0x"},"11287":{}}')}`, { "X-Requested-With": "node" });
                check(await waitFor(async () => JSON.stringify(await listed()) !== before, 15000),
                      `the classic notification list did not change within 15 s: ${before}`);
                check(await button.evaluate((b) => b.isConnected),
                      `a change to another notification drew the Dismiss button of "${LOAD_NOTICE}" anew: ` +
                      JSON.stringify(await listed()));
                await entry.locator("button", { hasText: "Dismiss" }).click();
                check(await waitFor(async () => (await notice.count()) === 0, 10000),
                      "the notification dismissed on the classic page stays on the dashboard");
                // Replies that were on their way when the dismissal went out do not bring it back.
                const replies = () => right.evaluate(() => SonmarixGui.state.replies);
                const repliesThen = await replies();
                await waitFor(async () => (await replies()) >= repliesThen + 3, 10000, 100);
                check(await entry.count() === 0, `the dismissed notification is still listed: ${JSON.stringify(await listed())}`);
            }
        }
        await dashboard.close();

        // Switch a saved setting from the page: the FM tilt correction, off by default.
        const fmPage = await (async () => {
            for (const id of visited) {
                await clickPageLink(page, id);
                const right = await settledSettingsPage(page, id);
                const switchId = right && await right.evaluate(() => {
                    for (const key of Object.keys(WIDGET)) {
                        const w = WIDGET[key];
                        if (w && w.text && w.text.label[0] === "Correction enabled" && document.getElementById(key)) {
                            return Number(key);
                        }
                    }
                    return null;
                });
                if (switchId) {
                    return { right, switchId };
                }
            }
            return null;
        })();
        if (check(fmPage !== null, 'no page shows the switch "Correction enabled"')) {
            const { right, switchId } = fmPage;
            const before = await right.evaluate((id) => v[id], switchId);
            // The switch's label lies over its images and takes the click, as it would for a user.
            await right.click(`#external_${switchId} .box-text-checkbox`);
            const wanted = before ? 0 : 1;
            check(await waitFor(() => right.evaluate(({ id, want }) => WIDGET[id].value === want &&
                                        document.getElementById(`button_${id}_R`).src.includes(want ? "_on" : "_off"),
                                        { id: switchId, want: wanted }), 10000),
                  "the switch did not show the new state reported by the decoder");

            // A slider on the same page: a left click at three quarters of its width sets the position
            // that the bar's 90 % span gives there, and the value text follows the decoder.
            const slider = await right.evaluate(() => Object.keys(WIDGET).map(Number).find((id) =>
                WIDGET[id].type === WIDGETTYPE.SLIDER && WIDGET[id].text.label[0].startsWith("Volume") &&
                document.getElementById(`slider_${id}`)));
            if (check(slider !== undefined, 'no "Volume" slider on the page of the switch')) {
                const textBefore = await right.textContent(`#text_value_${slider}`);
                const box = await right.locator(`#slider_${slider}`).boundingBox();
                await page.mouse.click(box.x + box.width * 0.75, box.y + box.height / 2);
                const expected = (0.75 - 0.5) / 0.9 + 0.5;
                check(await waitFor(() => right.evaluate(({ id, want }) => Math.abs(WIDGET[id].value - want) < 0.01,
                                                         { id: slider, want: expected }), 10000) &&
                      (await right.textContent(`#text_value_${slider}`)) !== textBefore,
                      `the slider did not move to ${expected.toFixed(3)} or its value text stayed "${textBefore}"`);
            }

            const key = "Tilt correction - Enabled=";
            const saved = await waitFor(() => {
                const text = fs.existsSync(settingsFile) ? fs.readFileSync(settingsFile, "utf8") : "";
                const line = text.split("\n").find((l) => l.startsWith(key));
                return line !== undefined && line.slice(key.length).trim() === String(wanted);
            }, AUTOSAVE_WAIT_MS, 500);
            check(saved, `the settings file does not show "${key}${wanted}" after the autosave:\n` +
                         (fs.existsSync(settingsFile) ? fs.readFileSync(settingsFile, "utf8") : "(no file)"));
        }

        for (const url of abortedLoads) {
            const { status } = await httpGetWhileBusy(url);
            console.log(`a load the browser aborted, asked again: ${status} ${url}`);
            if (status !== 200) {
                failedLoads.push(`failed ${url} (net::ERR_ABORTED, then ${status} when asked again)`);
            }
        }
        check(scriptErrors.length === 0, `script errors in the console:\n  ${scriptErrors.join("\n  ")}`);
        check(failedLoads.length === 0, `failed loads:\n  ${[...new Set(failedLoads)].join("\n  ")}`);
    } catch (error) {
        await failedWith(error, context, artifactDir);
    } finally {
        if (context) {
            await context.close();
        }
        await finishDecoder(decoder, home);
    }
}

runTest(main, "classic GUI browser test passed");
